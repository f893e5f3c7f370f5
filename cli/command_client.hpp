#pragma once
// The one ApiClient of a command.

#include <memory>
#include <optional>
#include <string>

#include "core/api/api_client.hpp"

namespace tovrel::cli {

// Resolves and creates the configuration directory (a failure only warns) and loads the session
// for the server override, else the server of "config.json", else the public origin. Never
// fails: a refused server address is reported by the first service call.
std::shared_ptr<api::ApiClient> make_api_client(const std::optional<std::string>& server_override);

}  // namespace tovrel::cli
