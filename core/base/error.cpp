/*
 * Builds CoreError values through one factory per kind, each setting only that kind's fields, and
 * turns them into text. format_core_error gives the user-facing line, core_error_debug gives a
 * kind-named debug form, and is_transient_error decides from the kind, HTTP status or Io text
 * whether a retry may help. The errno, error_code and text converters all produce Io errors.
 */
#include "core/base/error.hpp"

#include <cstring>
#include <utility>

#include "core/base/quoted.hpp"
#include "core/base/unicode.hpp"

namespace tovrel {

CoreError CoreError::network(std::string text) {
  CoreError e;
  e.kind = Kind::Network;
  e.text = std::move(text);
  return e;
}

CoreError CoreError::api(std::uint16_t status, std::string code, std::string message) {
  CoreError e;
  e.kind = Kind::Api;
  e.status = status;
  e.code = std::move(code);
  e.message = std::move(message);
  return e;
}

CoreError CoreError::io(std::string text) {
  CoreError e;
  e.kind = Kind::Io;
  e.text = std::move(text);
  return e;
}

CoreError CoreError::unauthenticated() {
  CoreError e;
  e.kind = Kind::Unauthenticated;
  return e;
}

CoreError CoreError::cancelled() {
  CoreError e;
  e.kind = Kind::Cancelled;
  return e;
}

CoreError CoreError::other(std::string text) {
  CoreError e;
  e.kind = Kind::Other;
  e.text = std::move(text);
  return e;
}

std::string format_core_error(const CoreError& e) {
  switch (e.kind) {
    case CoreError::Kind::Network:
      return "network error: " + e.text;
    case CoreError::Kind::Api:
      // Api errors show only their code here; status and message appear only in core_error_debug.
      return e.code;
    case CoreError::Kind::Io:
      return "io error: " + e.text;
    case CoreError::Kind::Unauthenticated:
      return "not signed in";
    case CoreError::Kind::Cancelled:
      return "cancelled";
    case CoreError::Kind::Other:
      return e.text;
  }
  // Reached only when kind holds a value outside the enumerators.
  return e.text;
}

namespace {

const char* kind_name(CoreError::Kind k) {
  switch (k) {
    case CoreError::Kind::Network:
      return "Network";
    case CoreError::Kind::Api:
      return "Api";
    case CoreError::Kind::Io:
      return "Io";
    case CoreError::Kind::Unauthenticated:
      return "Unauthenticated";
    case CoreError::Kind::Cancelled:
      return "Cancelled";
    case CoreError::Kind::Other:
      return "Other";
  }
  return "Other";
}

}  // namespace

std::string core_error_debug(const CoreError& e, bool alternate) {
  // Built by appending: GCC 12 at -O3 reports a false -Wrestrict overlap for
  // `"literal" + std::string&&` (a text put in front of a temporary string).
  std::string out = kind_name(e.kind);
  // Network, Io and Other give the kind name followed by the quoted text in parentheses. Api gives
  // a braced status, code and message. The two field-less kinds give only their bare name. With
  // alternate set, each field goes on its own line, indented by four spaces.
  switch (e.kind) {
    case CoreError::Kind::Network:
    case CoreError::Kind::Io:
    case CoreError::Kind::Other:
      out += alternate ? "(\n    " : "(";
      out += quote_literal(e.text);
      out += alternate ? ",\n)" : ")";
      break;
    case CoreError::Kind::Api: {
      const char* const open = alternate ? " {\n    " : " { ";
      const char* const between = alternate ? ",\n    " : ", ";
      out += open;
      out += "status: ";
      out += std::to_string(e.status);
      out += between;
      out += "code: ";
      out += quote_literal(e.code);
      out += between;
      out += "message: ";
      out += quote_literal(e.message);
      out += alternate ? ",\n}" : " }";
      break;
    }
    case CoreError::Kind::Unauthenticated:
    case CoreError::Kind::Cancelled:
      break;
  }
  return out;
}

CoreError core_error_from_errno(int errno_value) {
  char buf[256];
  // GNU strerror_r: returns the message, which may or may not live in buf.
  const char* msg = strerror_r(errno_value, buf, sizeof buf);
  // For errno 2 the text is the system message followed by " (os error 2)".
  return CoreError::io(std::string(msg) + " (os error " + std::to_string(errno_value) + ")");
}

CoreError core_error_from_io(const std::error_code& ec) {
  // Values in the system and generic categories are errno numbers, so they get the errno format;
  // other categories use their own message.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return core_error_from_errno(ec.value());
  }
  return CoreError::io(ec.message());
}

// Unlike core_error_from_errno, the text is kept exactly as given, with no os error suffix.
CoreError core_error_from_io_text(std::string text) {
  return CoreError::io(std::move(text));
}

CoreError core_error_from_http(std::string_view client_text) {
  return CoreError::network(std::string(client_text));
}

bool is_transient_error(const CoreError& e) {
  switch (e.kind) {
    case CoreError::Kind::Network:
      return true;
    case CoreError::Kind::Api:
      // Only 408, 425, 429 and the 5xx range count as transient: 503 is retried, 404 is not.
      return e.status == 408 || e.status == 425 || e.status == 429 ||
             (e.status >= 500 && e.status <= 599);
    case CoreError::Kind::Io: {
      // The text is lower-cased so the fragments match in any case: the "unexpected EOF while
      // hashing" error from compute_file_range_crc32 contains "unexpected eof" and is therefore
      // not retried.
      const std::string lower = ascii_lower(e.text);
      for (const char* fragment : {"no space", "permission denied", "read-only", "unexpected eof",
                                   "operation not supported", "unsupported operation"}) {
        if (lower.find(fragment) != std::string::npos) {
          return false;
        }
      }
      return true;
    }
    case CoreError::Kind::Unauthenticated:
    case CoreError::Kind::Cancelled:
    case CoreError::Kind::Other:
      return false;
  }
  return false;
}

}  // namespace tovrel
