#pragma once
// login: sign in through the browser with a one-time link and a short code.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "cli/cli_error.hpp"
#include "core/async/task.hpp"

namespace tovrel::cli {

// Makes the override (when given) the default server, asks for a sign-in link, shows and opens
// its address, polls every 2 s for at most 360 s until the link is approved, stores the tokens and
// the account, and prints "Signed in as {}.". Everything it prints goes to standard output.
async::Task<std::expected<void, CommandError>> run_login(
    std::optional<std::string> server_override);

// True for an address the browser may be sent to: https anywhere, http only to this computer.
bool is_openable_sign_in_address(std::string_view url);

// The address to show and open: the service's own when it is openable, else the server URL
// followed by "/link/" and the code (percent-encoded, so it stays one path segment).
std::string sign_in_address(const std::optional<std::string>& approve_url,
                            std::string_view server_url, std::string_view code);

}  // namespace tovrel::cli
