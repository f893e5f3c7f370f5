#pragma once
// Reading and writing a small file in one piece.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/platform/unique_fd.hpp"

namespace tovrel::platform {

// Writes every byte, repeating short and interrupted writes. A write that accepts nothing fails
// with "failed to write whole buffer". Errors are Io with the system's text.
VoidResult write_all(int fd, std::string_view bytes);

// Writes every byte at `offset` without moving the descriptor's position; otherwise as write_all.
VoidResult write_all_at(int fd, std::string_view bytes, std::uint64_t offset);
// Reads from the descriptor to the end; more than max_bytes fails with "file too large". Errors
// are Io with the system's text.
Result<std::string> read_all(int fd, std::size_t max_bytes);
// Io "not a regular file" unless the descriptor is one (its stat in `st` when given); Io with the
// system's text when it cannot be looked at.
VoidResult require_regular_file(int fd, struct stat* st = nullptr);

// Opens path with `flags` (O_RDONLY, O_WRONLY, O_RDWR) and requires a regular file: a final link
// is refused (O_NOFOLLOW), and a FIFO gives an error instead of a wait (O_NONBLOCK). The stat of
// the opened file goes to `st` when given. Errors are Io.
Result<UniqueFd> open_regular_no_follow(const std::filesystem::path& path, int flags,
                                        struct stat* st = nullptr);

// Reads the whole of a regular file. Anything else (a FIFO would block, a directory cannot be
// read) is refused, and so is a file larger than max_bytes. Errors are Io.
Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

// Creates the file with the given mode, or truncates an existing one, and writes the bytes
// straight into it (no temporary file). Errors are Io with the system's text.
VoidResult write_file_in_place(const std::filesystem::path& path, std::string_view bytes,
                               mode_t create_mode);

}  // namespace tovrel::platform
