#include "core/incoming/incoming_lock.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string>

namespace tovrel::incoming {

namespace {

CoreError unsafe() {
  return CoreError::other(std::string(kIncomingLockUnsafe));
}

}  // namespace

Result<IncomingLock> lock_incoming_destination(const std::filesystem::path& destination) {
  const std::filesystem::path path = destination / kIncomingLockName;
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0) {
    if (errno != ENOENT) {
      return fail(core_error_from_errno(errno));
    }
  } else if (!S_ISREG(named.st_mode)) {
    // Opening a device can act on it, and a FIFO or socket can never be locked usefully.
    return fail(unsafe());
  }
  // Opened without following a link and without waiting on a FIFO; never truncated.
  auto opened = platform::FileLock::open(path);
  if (!opened) {
    return fail(std::move(opened.error()));
  }
  // Something else may have been put there after the lstat.
  struct stat held {};
  if (::fstat(opened->fd(), &held) != 0) {
    return fail(core_error_from_errno(errno));
  }
  if (!S_ISREG(held.st_mode)) {
    return fail(unsafe());
  }
  auto attempt = opened->try_lock();
  if (!attempt) {
    std::string text = "Cannot lock the incoming download destination: ";
    text += attempt.error().text;
    return fail(CoreError::io(std::move(text)));
  }
  if (*attempt == platform::LockAttempt::HeldByOther) {
    return fail(CoreError::other(std::string(kIncomingLockBusy)));
  }
  return IncomingLock(std::move(*opened));
}

}  // namespace tovrel::incoming
