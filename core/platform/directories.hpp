#pragma once
// Creating a folder together with its missing parents.

#include <sys/types.h>

#include <filesystem>

#include "core/base/error.hpp"

namespace tovrel::platform {

// Creates path and every missing parent. The last folder is created with mode (before the umask),
// the parents with 0777 (before the umask). A folder that exists already, or appears meanwhile,
// is success; anything else in its place is an error. Errors are Io with the system's text.
VoidResult create_directories(const std::filesystem::path& path, mode_t mode);

}  // namespace tovrel::platform
