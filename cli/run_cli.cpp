/*
 * Sends the parsed command line to the matching command runner and turns the result into an exit
 * code or a CommandError. The server override from --server or TOVREL_SERVER is resolved first.
 * Login takes the override directly; every other command first gets an API client built with it.
 * Commands that complete without a code exit 0 through exit_code_of, while push, get, watch and
 * incoming with --output return their own codes.
 */
#include "cli/run_cli.hpp"

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "cli/command_client.hpp"
#include "cli/get_command.hpp"
#include "cli/incoming_command.hpp"
#include "cli/incoming_list_command.hpp"
#include "cli/login_command.hpp"
#include "cli/logout_command.hpp"
#include "cli/ls_command.hpp"
#include "cli/push_command.hpp"
#include "cli/rm_command.hpp"
#include "cli/server_override.hpp"
#include "cli/upload_links_command.hpp"
#include "cli/watch_command.hpp"

namespace tovrel::cli {

namespace {

using Outcome = std::expected<int, CommandError>;

// Lifts a void result to the int form: success becomes exit code 0, and an error passes through
// unchanged.
Outcome exit_code_of(std::expected<void, CommandError> result) {
  if (!result) {
    return std::unexpected(std::move(result.error()));
  }
  return 0;
}

}  // namespace

async::Task<std::expected<int, CommandError>> run_cli(Cli cli) {
  std::optional<std::string> server_override = server_override_from_environment(cli.server);

  if (std::holds_alternative<Login>(cli.command)) {
    // Login applies the override itself, so that it becomes the saved default server.
    co_return exit_code_of(co_await run_login(std::move(server_override)));
  }

  // Every other command gets its client first, before its own arguments are looked at.
  auto client = co_await make_api_client(std::move(server_override));
  // A client that cannot be built ends the command with its error, so no command below runs and
  // none of their arguments are checked.
  if (!client) {
    co_return std::unexpected(std::move(client.error()));
  }
  std::shared_ptr<api::ApiClient> api = std::move(*client);

  if (std::holds_alternative<Logout>(cli.command)) {
    // Logout completes without a result, so it exits 0 whenever the client was built.
    co_await run_logout(std::move(api));
    co_return 0;
  }
  if (auto* rm = std::get_if<Rm>(&cli.command)) {
    co_return exit_code_of(co_await run_rm(std::move(*rm), std::move(api)));
  }
  if (auto* links = std::get_if<UploadLinks>(&cli.command)) {
    co_return exit_code_of(co_await run_upload_links(std::move(*links), std::move(api)));
  }
  if (auto* ls = std::get_if<Ls>(&cli.command)) {
    co_return exit_code_of(co_await run_ls(std::move(*ls), std::move(api)));
  }
  // Incoming is split on output: without it, only the list runs here; with it, the receive branch
  // further down runs instead, so exactly one of the two checks matches.
  if (auto* incoming = std::get_if<Incoming>(&cli.command); incoming && !incoming->output) {
    co_return exit_code_of(co_await run_incoming_list(std::move(*incoming), std::move(api)));
  }
  if (auto* push = std::get_if<PushArgs>(&cli.command)) {
    co_return co_await run_push(std::move(*push), std::move(api));
  }
  if (auto* get = std::get_if<GetArgs>(&cli.command)) {
    co_return co_await run_get(std::move(*get), std::move(api));
  }
  if (auto* incoming = std::get_if<Incoming>(&cli.command); incoming && incoming->output) {
    // Named first: GCC 12 destroys a temporary argument of a co_await twice.
    std::string destination = std::move(*incoming->output);
    std::optional<std::string> no_transfer;
    co_return co_await run_incoming_cli(std::move(destination), std::move(no_transfer),
                                        std::move(api), incoming->json);
  }
  // Every other command is dispatched above.
  co_return co_await run_watch(std::move(std::get<WatchArgs>(cli.command)), std::move(api));
}

}  // namespace tovrel::cli
