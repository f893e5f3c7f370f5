#include "cli/terminal_text.hpp"

#include "core/base/unicode.hpp"

namespace tovrel::cli {

namespace {
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The embeddings and overrides U+202A-U+202E and the isolates U+2066-U+2069, at text[i] of valid
// UTF-8: they reorder what follows, so a name could read as something else than it is.
bool is_bidi_control(std::string_view text, std::size_t i) {
  if (static_cast<unsigned char>(text[i]) != 0xE2 || i + 2 >= text.size()) {
    return false;
  }
  const auto second = static_cast<unsigned char>(text[i + 1]);
  const auto third = static_cast<unsigned char>(text[i + 2]);
  return (second == 0x80 && third >= 0xAA && third <= 0xAE) ||
         (second == 0x81 && third >= 0xA6 && third <= 0xA9);
}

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
    } else if (is_bidi_control(valid, i)) {
      out += kReplacement;
      i += 2;
    } else {
      out += valid[i];
    }
  }
  return out;
}

}  // namespace tovrel::cli
