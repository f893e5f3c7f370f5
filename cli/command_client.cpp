#include "cli/command_client.hpp"

#include <utility>

#include "core/api/session_loader.hpp"
#include "core/async/runtime.hpp"
#include "core/config/config_dir.hpp"

namespace tovrel::cli {

async::Task<std::expected<std::shared_ptr<api::ApiClient>, CommandError>> make_api_client(
    std::optional<std::string> server_override) {
  // Borrowing captures: this frame outlives the job, and a coroutine must not pass a lambda that
  // owns its captures as a temporary.
  auto load = [&server_override] {
    std::shared_ptr<const config::AuthStore> store =
        config::ensure_config_dir(config::resolve_config_dir());
    return api::load_session(std::move(store), server_override);
  };
  auto loaded = co_await async::run_blocking(load);
  if (!loaded) {
    co_return std::unexpected(
        CommandError("internal error: loading the session failed: " + loaded.error()));
  }
  if (!*loaded) {
    co_return std::unexpected(CommandError(format_core_error(loaded->error())));
  }
  co_return std::move(**loaded);
}

}  // namespace tovrel::cli
