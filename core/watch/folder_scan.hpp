#pragma once
// One pass's listing of the watch folder: every regular file with the identity that tells the
// upload loop whether it is still changing.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "core/async/task.hpp"
#include "core/base/error.hpp"
#include "core/upload/upload_source.hpp"

namespace tovrel::watch {

// What decides whether a file changed: the size and last-write time of one lstat.
struct WatchFileIdentity {
  std::uint64_t size = 0;
  // st_mtim in nanoseconds since 1970 (negative before); absent only when that count does not
  // fit in 64 bits.
  std::optional<std::chrono::nanoseconds> modified;

  bool operator==(const WatchFileIdentity&) const = default;
};

// One file of a scan. `file.relativePath` is measured from the watch folder itself, "/" between
// components, without the folder's own name; `file.path` and `file.size` are the selection's.
struct WatchScanEntry {
  upload::SelectedFile file;
  WatchFileIdentity identity;

  bool operator==(const WatchScanEntry&) const = default;
};

// Lists the regular files of `folder` (the canonical watch folder) through the upload file
// selection, in its order. A folder with nothing to select gives an empty list. Links, FIFOs,
// sockets and devices are left out and never opened, and so is an entry that disappears (ENOENT,
// ENOTDIR) while it is being looked at. Canonical paths come from realpath; a file whose canonical
// path lies outside `folder` (compared by whole components) fails with Other "Watch path escaped
// the selected folder."; other failures are the selection's errors or Io. Blocking.
Result<std::vector<WatchScanEntry>> scan_watch_roots(const std::filesystem::path& folder);

// scan_watch_roots on the blocking-task pool.
async::Task<Result<std::vector<WatchScanEntry>>> scan_watch_roots_task(
    std::filesystem::path folder);

}  // namespace tovrel::watch
