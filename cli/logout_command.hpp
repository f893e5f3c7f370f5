#pragma once
// logout: sign out on this device.

#include <memory>

#include "core/api/api_client.hpp"
#include "core/async/task.hpp"

namespace tovrel::cli {

// Tells the service (when a refresh token is held; any failure ignored), forgets the sign-in and
// erases the stored one, then prints "Signed out.". Never fails.
async::Task<void> run_logout(std::shared_ptr<api::ApiClient> api);

}  // namespace tovrel::cli
