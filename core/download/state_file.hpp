#pragma once
// Reading the download engine's own state files (the ledger, resume sidecars). They lie in the
// user's destination folder, where anything may stand at their names: only a regular file there
// is read, never the target of a link, and a FIFO never blocks the reader.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "core/base/error.hpp"

namespace tovrel::download {

// Blocking. The whole file, or none when no regular file stands at path (missing, a link, a
// folder, a FIFO, a device or a socket). Other failures are Io with the system's text; a file
// larger than max_bytes is Io "file too large".
Result<std::optional<std::string>> read_state_file(const std::filesystem::path& path,
                                                   std::size_t max_bytes);
// The same for the file `name` in the folder open as `dir`.
Result<std::optional<std::string>> read_state_file_at(int dir, const std::string& name,
                                                      std::size_t max_bytes);

}  // namespace tovrel::download
