#pragma once
// Builds the one ApiClient of a command (server origin, stored sign-in, HTTP client, limits), and
// reads and switches the session it holds.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/api/api_client.hpp"
#include "core/async/task.hpp"
#include "core/base/error.hpp"
#include "core/config/config_dir.hpp"
#include "core/config/stored_signin.hpp"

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

// The server URL, or Other "invalid server URL: {}" when the address was refused.
async::Task<Result<std::string>> get_api_base_url(std::shared_ptr<ApiClient> api);
// The server URL for display and identity; never fails (the public origin after a refusal).
async::Task<std::string> get_server_url(std::shared_ptr<ApiClient> api);
async::Task<std::optional<config::StoredUser>> get_current_user(std::shared_ptr<ApiClient> api);
// Switches the client to another (validated) origin. A different origin signs out first and
// erases the stored sign-in; the same origin keeps everything.
async::Task<void> set_server_url(std::shared_ptr<ApiClient> api, std::string url);

}  // namespace tovrel::api
