#include "core/base/error.hpp"

#include <cstdio>
#include <cstring>
#include <utility>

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
  return e.text;
}

namespace {

void append_escaped_code_point(std::string& out, std::uint32_t cp) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
  out += buf;
}

// A double-quoted literal: quotes, backslashes and control characters escaped; other valid
// UTF-8 kept as it is; bytes that are not UTF-8 shown as \x escapes.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\0':
          out += "\\0";
          break;
        default:
          if (c < 0x20 || c == 0x7f) {
            append_escaped_code_point(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const std::size_t len = utf8_sequence_length(s.substr(i));
    if (len == 0) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
      out += buf;
      ++i;
      continue;
    }
    // C1 controls (U+0080..U+009F) are two-byte sequences starting with 0xC2.
    if (len == 2 && c == 0xc2 && static_cast<unsigned char>(s[i + 1]) < 0xa0) {
      append_escaped_code_point(out, static_cast<unsigned char>(s[i + 1]));
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
  return out;
}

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
  std::string out = kind_name(e.kind);
  switch (e.kind) {
    case CoreError::Kind::Network:
    case CoreError::Kind::Io:
    case CoreError::Kind::Other:
      if (alternate) {
        out += "(\n    " + quoted(e.text) + ",\n)";
      } else {
        out += "(" + quoted(e.text) + ")";
      }
      break;
    case CoreError::Kind::Api: {
      const std::string status = std::to_string(e.status);
      if (alternate) {
        out += " {\n    status: " + status + ",\n    code: " + quoted(e.code) +
               ",\n    message: " + quoted(e.message) + ",\n}";
      } else {
        out += " { status: " + status + ", code: " + quoted(e.code) +
               ", message: " + quoted(e.message) + " }";
      }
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
  return CoreError::io(std::string(msg) + " (os error " + std::to_string(errno_value) + ")");
}

CoreError core_error_from_io(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return core_error_from_errno(ec.value());
  }
  return CoreError::io(ec.message());
}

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
      return e.status == 408 || e.status == 425 || e.status == 429 ||
             (e.status >= 500 && e.status <= 599);
    case CoreError::Kind::Io: {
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
