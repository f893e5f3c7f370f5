#include "cli/command_client.hpp"

#include "core/api/session_loader.hpp"
#include "core/config/config_dir.hpp"

namespace tovrel::cli {

std::shared_ptr<api::ApiClient> make_api_client(const std::optional<std::string>& server_override) {
  std::shared_ptr<const config::AuthStore> store =
      config::ensure_config_dir(config::resolve_config_dir());
  return api::load_session(std::move(store), server_override);
}

}  // namespace tovrel::cli
