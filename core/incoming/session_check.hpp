#pragma once
// Whether the command's client still speaks for the server and the account that a receive run
// started with. No request is made.

#include <memory>
#include <string>

#include "core/api/api_client.hpp"
#include "core/async/task.hpp"
#include "core/base/error.hpp"

namespace tovrel::incoming {

// Unauthenticated unless the server URL equals origin byte for byte, the signed-in user has an id
// equal to user_id byte for byte, and the session still holds a refresh token.
async::Task<VoidResult> check_incoming_session(std::shared_ptr<api::ApiClient> api,
                                               std::string origin, std::string user_id);

}  // namespace tovrel::incoming
