#pragma once
// One record added to the end of a log file so that it survives a crash once the call returns.

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "core/base/error.hpp"
#include "core/platform/unique_fd.hpp"

namespace tovrel::platform {

// Blocking. Opens the file for appending (created with mode 0600 when missing; a link at the
// path or anything but a regular file is refused), writes every byte, syncs the file and closes
// it; the folder is synced too when the file was created, so that its name survives as well.
// Errors are Io with the system's text ("failed to write whole buffer" for a write that accepts
// nothing, "not a regular file").
VoidResult durable_append(const std::filesystem::path& path, std::string_view bytes);

// The same appends to one file, which stays open between them: for a log that takes many
// records, the open and close of each would cost more than its write. Not thread-safe: one
// append at a time.
class DurableAppendLog {
 public:
  explicit DurableAppendLog(std::filesystem::path path) : path_(std::move(path)) {}

  // Blocking; what durable_append does, with its errors. The open file is used again only while
  // the path still names it (the same device and inode at the path, not through a link), so a
  // file removed, replaced or swapped for anything else since the last append is opened again as
  // durable_append would open it. After a failure the file is closed: the next append starts
  // afresh.
  VoidResult append(std::string_view bytes);

  // Closes the file; the next append opens it again.
  void close() noexcept { fd_.reset(); }
  bool is_open() const noexcept { return fd_.valid(); }

 private:
  std::filesystem::path path_;
  UniqueFd fd_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

}  // namespace tovrel::platform
