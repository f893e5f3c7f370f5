/*
 * Hands the client to the sign-out call, then prints "Signed out." once that call has completed.
 */
#include "cli/logout_command.hpp"

#include <iostream>

#include "core/api/auth_calls.hpp"

namespace tovrel::cli {

async::Task<void> run_logout(std::shared_ptr<api::ApiClient> api) {
  co_await api::log_out(std::move(api));
  std::cout << "Signed out.\n";
}

}  // namespace tovrel::cli
