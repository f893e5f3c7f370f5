#pragma once
// Builds the one ApiClient of a command: server origin, stored sign-in, HTTP client, limits.

#include <memory>
#include <optional>
#include <string>

#include "core/api/api_client.hpp"
#include "core/config/config_dir.hpp"

namespace tovrel::api {

// The User-Agent of every request of the client.
inline constexpr std::string_view kUserAgent = "tovrel-desktop/0.1.24";

// Never fails, writes nothing and prints nothing: every missing, unreadable or malformed input
// gives way to its default, and a refused server address is kept for the first service call to
// report. `serverOverride` comes from --server or TOVREL_SERVER; without it "config.json" names
// the server. Reads its files synchronously on the caller's thread; the HTTP client runs on the
// current runtime's executor.
std::shared_ptr<ApiClient> load_session(std::shared_ptr<const config::AuthStore> store,
                                        std::optional<std::string> serverOverride);

}  // namespace tovrel::api
