/*
 * Resolves the server override: a given --server is taken as is, otherwise a TOVREL_SERVER value
 * that is valid UTF-8 is used, and a blank candidate gives none.
 */
#include "cli/server_override.hpp"

#include <cstdlib>

#include "core/base/unicode.hpp"

namespace tovrel::cli {

std::optional<std::string> choose_server_override(const std::optional<std::string>& server_flag,
                                                  const char* env_value) {
  std::optional<std::string> candidate;
  if (server_flag) {
    candidate = *server_flag;
  } else if (env_value != nullptr && is_valid_utf8(env_value)) {
    candidate = std::string(env_value);
  }
  // For example, --server "  " yields nullopt and the variable is never consulted, because the
  // flag was present.
  if (!candidate || trim_white_space(*candidate).empty()) {
    return std::nullopt;
  }
  return candidate;
}

std::optional<std::string> server_override_from_environment(
    const std::optional<std::string>& server_flag) {
  // The variable is read only when --server is absent.
  const char* env_value = server_flag ? nullptr : std::getenv("TOVREL_SERVER");
  return choose_server_override(server_flag, env_value);
}

}  // namespace tovrel::cli
