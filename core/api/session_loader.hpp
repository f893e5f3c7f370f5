#pragma once
// Builds the one ApiClient of a command: server origin, stored sign-in, HTTP client, limits.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/api/api_client.hpp"
#include "core/base/error.hpp"
#include "core/config/config_dir.hpp"

namespace tovrel::api {

// Makes the command's HTTP client; throws when the HTTP library cannot start.
using HttpClientFactory = std::function<std::shared_ptr<net::HttpClient>()>;

// Writes nothing and prints nothing: every missing, unreadable or malformed input gives way to
// its default, and a refused server address is kept for the first service call to report. Fails
// only when the HTTP client cannot start (Other "internal error: cannot start the HTTP client:
// {}"), which nothing the user changes would mend. `serverOverride` comes from --server or
// TOVREL_SERVER; without it "config.json" names the server. The control diagnostics are switched
// on or off here, once, from TOVREL_UPLOAD_DIAGNOSTICS. Reads its files and the credential store
// with blocking calls on the caller's thread (callers on the runtime use the blocking pool); the
// HTTP client runs on the current runtime's executor.
Result<std::shared_ptr<ApiClient>> load_session(std::shared_ptr<const config::AuthStore> store,
                                                std::optional<std::string> serverOverride);
Result<std::shared_ptr<ApiClient>> load_session(std::shared_ptr<const config::AuthStore> store,
                                                std::optional<std::string> serverOverride,
                                                const HttpClientFactory& make_http_client);

}  // namespace tovrel::api
