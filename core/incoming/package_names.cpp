#include "core/incoming/package_names.hpp"

namespace tovrel::incoming {

bool is_safe_windows_name(std::string_view) noexcept {
  return false;
}

std::string package_folder_candidate(std::string_view base, unsigned) {
  return std::string(base);
}

}  // namespace tovrel::incoming
