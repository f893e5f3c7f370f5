/*
 * Checks package folder names byte by byte and builds numbered alternatives that still fit
 * kMaxPackageFolderName.
 */
#include "core/incoming/package_names.hpp"

#include <array>

#include "core/base/unicode.hpp"

namespace tovrel::incoming {

namespace {

bool is_name_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_reserved_device_name(std::string_view name) {
  static constexpr std::array<std::string_view, 4> kThree = {"CON", "PRN", "AUX", "NUL"};
  // Only 3- or 4-byte names can be reserved, so four bytes suffice; longer names return before
  // this buffer is filled.
  std::array<char, 4> upper{};
  if (name.size() != 3 && name.size() != 4) {
    return false;
  }
  for (std::size_t i = 0; i < name.size(); ++i) {
    upper[i] = ascii_upper(name[i]);
  }
  const std::string_view u(upper.data(), name.size());
  if (u.size() == 3) {
    for (const std::string_view reserved : kThree) {
      if (u == reserved) {
        return true;
      }
    }
    return false;
  }
  // Example: "lpt3" upper-cases to "LPT3" and is reserved; "COM0" and "COMX" are not.
  return (u.starts_with("COM") || u.starts_with("LPT")) && u[3] >= '1' && u[3] <= '9';
}

}  // namespace

bool is_safe_windows_name(std::string_view name) noexcept {
  if (name.empty() || name.size() > kMaxPackageFolderName) {
    return false;
  }
  for (const char c : name) {
    if (!is_name_byte(c)) {
      return false;
    }
  }
  return !is_reserved_device_name(name);
}

std::string package_folder_candidate(std::string_view base, unsigned index) {
  if (index == 0) {
    return std::string(base);
  }
  std::string suffix = "_";
  suffix += std::to_string(index);
  // Example: index 12 gives suffix "_12" (3 bytes), so room is 157 and a 160-byte base keeps its
  // first 157 bytes.
  const std::size_t room =
      suffix.size() < kMaxPackageFolderName ? kMaxPackageFolderName - suffix.size() : 0;
  std::string out(base.substr(0, room));
  out += suffix;
  return out;
}

}  // namespace tovrel::incoming
