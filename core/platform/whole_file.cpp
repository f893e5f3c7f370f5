/*
 * Writes, reads and opens files in one piece over raw descriptors. write_fully drives both
 * write_all and write_all_at through a callback, read_all gathers reads up to a cap, and the open
 * helpers check the file type with fstat after opening, so the check applies to the very file that
 * was opened.
 */
#include "core/platform/whole_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/platform/unique_fd.hpp"

namespace tovrel::platform {

namespace {

// Repeats `write_some(bytes, written so far)` over short and interrupted writes.
template <class WriteSome>
VoidResult write_fully(std::string_view bytes, WriteSome write_some) {
  // written lets the positional writer place each chunk; for example, a 10-byte buffer taken as 4
  // then 6 bytes makes the second pwrite start at offset + 4.
  std::uint64_t written = 0;
  while (!bytes.empty()) {
    const ssize_t n = write_some(bytes, written);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail(core_error_from_errno(errno));
    }
    // A write that accepts zero bytes makes no progress, so failing here stops an endless loop.
    if (n == 0) {
      return fail(core_error_from_io_text("failed to write whole buffer"));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    written += static_cast<std::uint64_t>(n);
  }
  return {};
}

}  // namespace

VoidResult write_all(int fd, std::string_view bytes) {
  return write_fully(bytes, [fd](std::string_view rest, std::uint64_t) {
    return ::write(fd, rest.data(), rest.size());
  });
}

VoidResult write_all_at(int fd, std::string_view bytes, std::uint64_t offset) {
  return write_fully(bytes, [fd, offset](std::string_view rest, std::uint64_t written) {
    return ::pwrite(fd, rest.data(), rest.size(), static_cast<off_t>(offset + written));
  });
}

Result<std::string> read_all(int fd, std::size_t max_bytes) {
  std::string out;
  // Reads in 16 KiB chunks until read returns 0; an empty file gives an empty string.
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail(core_error_from_errno(errno));
    }
    if (n == 0) {
      return out;
    }
    // The file may grow while it is read.
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
      return fail(core_error_from_io_text("file too large"));
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

VoidResult require_regular_file(int fd, struct stat* st) {
  struct stat own {};
  // Without st, the stat goes to a local, so one code path serves both cases.
  struct stat& s = st ? *st : own;
  if (::fstat(fd, &s) != 0) {
    return fail(core_error_from_errno(errno));
  }
  if (!S_ISREG(s.st_mode)) {
    return fail(core_error_from_io_text("not a regular file"));
  }
  return {};
}

Result<UniqueFd> open_regular_no_follow(const std::filesystem::path& path, int flags,
                                        struct stat* st) {
  UniqueFd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    return fail(core_error_from_errno(errno));
  }
  // The type is taken from the opened descriptor rather than a stat of the path beforehand, so a
  // file swapped in between cannot pass the check.
  if (auto regular = require_regular_file(fd.get(), st); !regular) {
    return fail(std::move(regular.error()));
  }
  return fd;
}

Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  // O_NONBLOCK: opening a FIFO for reading must not wait for a writer.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) {
    return fail(core_error_from_errno(errno));
  }
  if (auto regular = require_regular_file(fd.get()); !regular) {
    return fail(std::move(regular.error()));
  }
  return read_all(fd.get(), max_bytes);
}

VoidResult write_file_in_place(const std::filesystem::path& path, std::string_view bytes,
                               mode_t create_mode) {
  // O_NONBLOCK: a FIFO in the file's place must give an error, not a hang.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                     create_mode));
  if (!fd) {
    return fail(core_error_from_errno(errno));
  }
  if (auto written = write_all(fd.get(), bytes); !written) {
    // On a failed write the file stays truncated and holds only the bytes written so far.
    return written;
  }
  // The early return above leaves the close to the destructor, which drops its error; here the
  // close is checked, so a late write failure still fails the call.
  if (const int err = fd.close_checked(); err != 0) {
    return fail(core_error_from_errno(err));
  }
  return {};
}

}  // namespace tovrel::platform
