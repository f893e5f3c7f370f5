#pragma once
// One record added to the end of a log file so that it survives a crash once the call returns.

#include <filesystem>
#include <string_view>

#include "core/base/error.hpp"

namespace tovrel::platform {

// Blocking. Opens the file for appending (created with mode 0600 when missing; a link at the
// path or anything but a regular file is refused), writes every byte, syncs the file and closes
// it; the folder is synced too when the file was created, so that its name survives as well.
// Errors are Io with the system's text ("failed to write whole buffer" for a write that accepts
// nothing, "not a regular file").
VoidResult durable_append(const std::filesystem::path& path, std::string_view bytes);

}  // namespace tovrel::platform
