/*
 * Opens a lock file and takes or drops a flock on it, with locked_ recording whether this object
 * holds the lock, so that release, the move assignment and the destructor unlock only what was
 * taken. Release also closes the descriptor.
 */
#include "core/platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <utility>

namespace tovrel::platform {

Result<FileLock> FileLock::open(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(),
                     O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!fd) {
    return fail(core_error_from_errno(errno));
  }
  return FileLock(std::move(fd));
}

Result<LockAttempt> FileLock::try_lock() {
  // A second call while the lock is held returns Locked at once, without another flock.
  if (locked_) {
    return LockAttempt::Locked;
  }
  while (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) {
      continue;
    }
    if (errno == EWOULDBLOCK) {
      return LockAttempt::HeldByOther;
    }
    return fail(core_error_from_errno(errno));
  }
  locked_ = true;
  return LockAttempt::Locked;
}

void FileLock::release() noexcept {
  if (locked_ && fd_) {
    ::flock(fd_.get(), LOCK_UN);
  }
  locked_ = false;
  fd_.reset();
}

FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::move(other.fd_)), locked_(std::exchange(other.locked_, false)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    // The lock and descriptor this object already holds are let go first, so they are neither
    // leaked nor left locked.
    release();
    fd_ = std::move(other.fd_);
    locked_ = std::exchange(other.locked_, false);
  }
  return *this;
}

FileLock::~FileLock() {
  release();
}

}  // namespace tovrel::platform
