#include "cli/terminal_text.hpp"

#include "core/base/unicode.hpp"

namespace tovrel::cli {

namespace {
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
}  // namespace

std::string terminal_safe_text(std::string_view text) {
  // Repair first: a stray 0x9B byte is a one-byte CSI on some terminals.
  const std::string valid = utf8_lossy(text);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const auto byte = static_cast<unsigned char>(valid[i]);
    if (byte < 0x20 || byte == 0x7F) {
      out += kReplacement;
    } else if (byte == 0xC2 && i + 1 < valid.size() &&
               static_cast<unsigned char>(valid[i + 1]) <= 0x9F) {
      // U+0080-U+009F, the C1 controls (0xC2 is always followed by a continuation byte here).
      out += kReplacement;
      ++i;
    } else {
      out += valid[i];
    }
  }
  return out;
}

}  // namespace tovrel::cli
