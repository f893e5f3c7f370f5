#pragma once
// Which names a package folder may have: one plain name inside the destination that no system
// treats specially.

#include <cstddef>
#include <string>
#include <string_view>

namespace tovrel::incoming {

inline constexpr std::size_t kMaxPackageFolderName = 160;
// The last suffix tried for a package folder name.
inline constexpr unsigned kMaxPackageFolderSuffix = 9999;

// 1 to 160 bytes, each an ASCII letter, digit or "_", and not a reserved device name (CON, PRN,
// AUX, NUL, COM1-COM9, LPT1-LPT9, in any ASCII case). So no separator, no "..", no absolute path
// and no name of the program's own hidden files can pass.
bool is_safe_windows_name(std::string_view name) noexcept;

// The candidate folder name number `index` for a package whose folder name is base: base itself
// for 0, else "{base}_{index}", with base cut (from its end) so that the whole stays within
// kMaxPackageFolderName bytes. For a base that passes is_safe_windows_name, every candidate does.
std::string package_folder_candidate(std::string_view base, unsigned index);

}  // namespace tovrel::incoming
