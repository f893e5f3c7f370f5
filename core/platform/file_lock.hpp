#pragma once
// Whole-file exclusive lock between processes (and between two descriptors of one process).
// flock is used, not fcntl: fcntl locks belong to the process, so a second descriptor of the same
// process would be granted the lock too.

#include <filesystem>

#include "core/base/error.hpp"
#include "core/platform/unique_fd.hpp"

namespace tovrel::platform {

enum class LockAttempt { Locked, HeldByOther };

class FileLock {
 public:
  // Opens the lock file for reading and writing; creates it with mode 0600 when missing and never
  // truncates it. A symbolic link in its place is refused. Errors are Io with the system's text.
  static Result<FileLock> open(const std::filesystem::path& path);

  // Takes the exclusive lock without waiting. HeldByOther when another descriptor holds it; any
  // other failure is Io with the system's text.
  Result<LockAttempt> try_lock();

  bool locked() const noexcept { return locked_; }
  int fd() const noexcept { return fd_.get(); }

  // Unlocks (an error is ignored) and closes. The destructor does the same.
  void release() noexcept;

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  ~FileLock();

 private:
  explicit FileLock(UniqueFd fd) noexcept : fd_(std::move(fd)) {}
  UniqueFd fd_;
  bool locked_ = false;
};

}  // namespace tovrel::platform
