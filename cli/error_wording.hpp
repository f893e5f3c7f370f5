#pragma once
// The sentences a user reads when a command fails.

#include <string_view>

#include "cli/cli_error.hpp"
#include "core/base/error.hpp"

namespace tovrel::cli {

// The failure of a step the command performs itself (sign-in check, file selection, a direct
// service call), worded by its kind or by the service's normalised error code. The result holds
// exactly one message.
CommandError user_error_message(CoreError error);

// The sentence for an error text, chosen by the first group of fragments it contains (ASCII case
// ignored); used for a failed transfer's final event and for Other errors. The returned text is a
// constant that lives as long as the program.
std::string_view friendly_error_text(std::string_view text);

}  // namespace tovrel::cli
