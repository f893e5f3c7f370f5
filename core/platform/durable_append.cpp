/*
 * Appends bytes to a log file and makes them durable: each write is followed by sync_file, and
 * when the file was just created its parent directory is synced too, so the new name survives.
 * durable_append opens, writes and closes on every call. DurableAppendLog::append keeps its
 * descriptor between calls and checks, by device and inode, that the path still names that file.
 */
#include "core/platform/durable_append.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/platform/durable_fs.hpp"
#include "core/platform/whole_file.hpp"

namespace tovrel::platform {

namespace {

struct OpenedLog {
  UniqueFd fd;
  struct stat st {};
  bool created = false;
};

// Opens for appending, creating the file when missing; only a regular file at the path itself.
Result<OpenedLog> open_log(const std::filesystem::path& path) {
  // O_NONBLOCK: a FIFO in the file's place must give an error, not a hang.
  constexpr int kFlags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  OpenedLog log;
  log.fd.reset(::open(path.c_str(), kFlags));
  // The file is created only when missing, exclusively and with mode 0600. created is set only
  // when this call made the file, so a file made by a racing writer is reopened without it.
  if (!log.fd && errno == ENOENT) {
    log.fd.reset(::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0600));
    log.created = log.fd.valid();
    if (!log.fd && errno == EEXIST) {  // another writer created it in between
      log.fd.reset(::open(path.c_str(), kFlags));
    }
  }
  if (!log.fd) {
    return fail(core_error_from_errno(errno));
  }
  if (auto regular = require_regular_file(log.fd.get(), &log.st); !regular) {
    return fail(std::move(regular.error()));
  }
  return log;
}

VoidResult write_and_sync(int fd, std::string_view bytes) {
  if (auto written = write_all(fd, bytes); !written) {
    return written;
  }
  return sync_file(fd);
}

}  // namespace

VoidResult durable_append(const std::filesystem::path& path, std::string_view bytes) {
  auto log = open_log(path);
  if (!log) {
    return fail(std::move(log.error()));
  }
  if (auto synced = write_and_sync(log->fd.get(), bytes); !synced) {
    return synced;
  }
  if (const int err = log->fd.close_checked(); err != 0) {
    return fail(core_error_from_errno(err));
  }
  if (log->created) {
    return sync_parent_directory(path);
  }
  return {};
}

VoidResult DurableAppendLog::append(std::string_view bytes) {
  if (fd_) {
    struct stat named {};
    // The path now names a different file (replaced, renamed away or deleted) or nothing at all:
    // the descriptor is dropped and reopened, so bytes go to the file now at the path.
    if (::lstat(path_.c_str(), &named) != 0 || !S_ISREG(named.st_mode) || named.st_dev != dev_ ||
        named.st_ino != ino_) {
      fd_.reset();
    }
  }
  bool created = false;
  if (!fd_) {
    auto log = open_log(path_);
    if (!log) {
      return fail(std::move(log.error()));
    }
    fd_ = std::move(log->fd);
    dev_ = log->st.st_dev;
    ino_ = log->st.st_ino;
    created = log->created;
  }
  if (auto synced = write_and_sync(fd_.get(), bytes); !synced) {
    // After a failed write or sync the descriptor is dropped, so the next call reopens from the
    // path.
    fd_.reset();
    return synced;
  }
  if (created) {
    if (auto named = sync_parent_directory(path_); !named) {
      fd_.reset();
      return named;
    }
  }
  return {};
}

}  // namespace tovrel::platform
