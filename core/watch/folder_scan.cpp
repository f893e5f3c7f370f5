#include "core/watch/folder_scan.hpp"

namespace tovrel::watch {

Result<std::vector<WatchScanEntry>> scan_watch_roots(const std::filesystem::path& folder) {
  (void)folder;
  return std::vector<WatchScanEntry>{};
}

async::Task<Result<std::vector<WatchScanEntry>>> scan_watch_roots_task(
    std::filesystem::path folder) {
  co_return scan_watch_roots(folder);
}

}  // namespace tovrel::watch
