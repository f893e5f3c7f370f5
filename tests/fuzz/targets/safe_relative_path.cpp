// The local path of a manifest entry. Bit 0 of the first byte says whether the entry has a
// relativePath; the rest is that path, a NUL byte, then the fileName (without a NUL, the rest is
// the one text the entry has). Whatever the service sends, the result must be a relative path of
// plain, valid UTF-8 names that are neither device names nor the engine's own file names.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/api/manifest.hpp"
#include "core/base/unicode.hpp"
#include "core/download/local_paths.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

using namespace tovrel;

std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return out;
}

bool is_device_name(std::string_view name) {
  static constexpr std::array<std::string_view, 22> kDevices = {
      "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
      "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
  const std::string base = upper_ascii(name.substr(0, name.find('.')));
  for (const std::string_view device : kDevices) {
    if (base == device) {
      return true;
    }
  }
  return false;
}

void check_component(const std::string& name) {
  fuzz::check(!name.empty(), "empty component");
  fuzz::check(name != "." && name != "..", "dot component", name);
  fuzz::check(name.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos,
              "separator or NUL in a component", name);
  fuzz::check(is_valid_utf8(name), "component is not valid UTF-8", name);
  fuzz::check(!is_device_name(name), "device name", name);
  fuzz::check(upper_ascii(name.substr(0, 8)) != ".TOVREL-", "engine file name", name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::take_selector(fuzz::as_text(data, size));
  if (!input) {
    return 0;
  }
  const auto [flags, text] = *input;
  api::ManifestFile file;
  const auto cut = text.find('\0');
  if ((flags & 1) != 0) {
    file.relativePath = std::string(text.substr(0, cut));
    file.fileName =
        cut == std::string_view::npos ? std::string() : std::string(text.substr(cut + 1));
  } else {
    file.fileName = std::string(text);
  }
  const auto path = download::safe_relative_path(file);
  fuzz::check(!path.empty(), "no component");
  for (const std::string& name : path) {
    check_component(name);
  }
  return 0;
}
