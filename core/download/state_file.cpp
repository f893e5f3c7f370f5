#include "core/download/state_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "core/platform/unique_fd.hpp"
#include "core/platform/whole_file.hpp"

namespace tovrel::download {

namespace {

// Errors that mean nothing readable stands at the path: ELOOP is O_NOFOLLOW meeting a link.
bool means_absent(int err) {
  return err == ENOENT || err == ENOTDIR || err == ELOOP;
}

}  // namespace

Result<std::optional<std::string>> read_state_file(const std::filesystem::path& path,
                                                   std::size_t max_bytes) {
  return read_state_file_at(AT_FDCWD, path.string(), max_bytes);
}

Result<std::optional<std::string>> read_state_file_at(int dir, const std::string& name,
                                                      std::size_t max_bytes) {
  // lstat first, so that a device is never even opened.
  struct stat named {};
  if (::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    if (means_absent(errno)) {
      return std::nullopt;
    }
    return fail(core_error_from_errno(errno));
  }
  if (!S_ISREG(named.st_mode)) {
    return std::nullopt;
  }
  // Something else may be swapped in after the lstat: O_NOFOLLOW refuses a link, O_NONBLOCK keeps
  // a FIFO from waiting for a writer, and fstat must find the very file that lstat saw.
  platform::UniqueFd fd(
      ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    if (means_absent(errno)) {
      return std::nullopt;
    }
    return fail(core_error_from_errno(errno));
  }
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) {
    return fail(core_error_from_errno(errno));
  }
  if (!S_ISREG(opened.st_mode) || opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
    return std::nullopt;
  }
  if (static_cast<std::uintmax_t>(opened.st_size) > max_bytes) {
    return fail(core_error_from_io_text("file too large"));
  }
  return platform::read_all(fd.get(), max_bytes);
}

}  // namespace tovrel::download
