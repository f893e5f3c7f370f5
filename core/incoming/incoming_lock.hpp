#pragma once
// The lock that lets only one receiver at a time, in any process, receive into a destination
// folder: an exclusive lock on a fixed file inside it, held for the whole run.

#include <filesystem>
#include <string_view>
#include <utility>

#include "core/base/error.hpp"
#include "core/platform/file_lock.hpp"

namespace tovrel::incoming {

inline constexpr std::string_view kIncomingLockName = ".marrowgate-incoming.lock";
inline constexpr std::string_view kIncomingLockBusy =
    "This directory already has an active incoming download.";
inline constexpr std::string_view kIncomingLockUnsafe = "Unsafe incoming download lock file.";

// Held from a successful lock_incoming_destination until released or destroyed; releasing closes
// the file, which gives up the lock. The file itself stays.
class IncomingLock {
 public:
  explicit IncomingLock(platform::FileLock lock) noexcept : lock_(std::move(lock)) {}
  bool held() const noexcept { return lock_.locked(); }
  void release() noexcept { lock_.release(); }

 private:
  platform::FileLock lock_;
};

// Locks destination / kIncomingLockName without waiting. The file is created (0600) when
// missing and never written, truncated or deleted. Failures:
// - Other kIncomingLockUnsafe when anything but a regular file stands there (a folder, a link,
//   a FIFO, a socket or a device), before or after it is opened; a FIFO is never waited on;
// - Other kIncomingLockBusy when another holder has the lock, also one in this process;
// - Io with the system's text when the name cannot be looked at or the file cannot be opened;
// - Io "Cannot lock the incoming download destination: {}" when locking fails otherwise.
// Blocking, but brief.
Result<IncomingLock> lock_incoming_destination(const std::filesystem::path& destination);

}  // namespace tovrel::incoming
