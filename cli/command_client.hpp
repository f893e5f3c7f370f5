#pragma once
// The one ApiClient of a command.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "cli/cli_error.hpp"
#include "core/api/api_client.hpp"
#include "core/async/task.hpp"

namespace tovrel::cli {

// Resolves and creates the configuration directory (a failure only warns) and loads the session
// for the server override, else the server of "config.json", else the public origin, on the
// blocking pool (the files and the credential store are read with blocking calls). A refused
// server address is reported by the first service call; this fails only when the HTTP client
// cannot start.
async::Task<std::expected<std::shared_ptr<api::ApiClient>, CommandError>> make_api_client(
    std::optional<std::string> server_override);

}  // namespace tovrel::cli
