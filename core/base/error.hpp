#pragma once
// The one error value of the core library and its retry rule.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace tovrel {

struct CoreError {
  // Declaration order matters: it is the order callers and tests rely on.
  enum class Kind : std::uint8_t { Network, Api, Io, Unauthenticated, Cancelled, Other };

  Kind kind = Kind::Other;
  std::uint16_t status = 0;  // Api only
  std::string code;          // Api only
  std::string message;       // Api only
  std::string text;          // Network, Io and Other

  static CoreError network(std::string text);
  static CoreError api(std::uint16_t status, std::string code, std::string message);
  static CoreError io(std::string text);
  static CoreError unauthenticated();
  static CoreError cancelled();
  static CoreError other(std::string text);

  bool is(Kind k) const { return kind == k; }
  bool operator==(const CoreError&) const = default;
};

template <class T>
using Result = std::expected<T, CoreError>;
using VoidResult = Result<void>;

inline std::unexpected<CoreError> fail(CoreError e) {
  return std::unexpected<CoreError>(std::move(e));
}

// The display text: "network error: {}", the Api code alone, "io error: {}", "not signed in",
// "cancelled", or Other's text.
std::string format_core_error(const CoreError& e);
// Structural form, e.g. Api { status: 429, code: "X", message: "m" }; the alternate form puts
// each field on its own line.
std::string core_error_debug(const CoreError& e, bool alternate = false);

// Io carrying the system's message with its error number: "Permission denied (os error 13)".
CoreError core_error_from_io(const std::error_code& ec);
CoreError core_error_from_errno(int errno_value);
// Io for an error the program itself made (e.g. "unexpected EOF while hashing").
CoreError core_error_from_io_text(std::string text);

// Network carrying the HTTP client's one-line description of a transport failure. Callers pass
// text that never contains the request URL.
CoreError core_error_from_http(std::string_view client_text);

bool is_transient_error(const CoreError& e);

}  // namespace tovrel
