#include "core/watch/folder_scan.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "core/async/runtime.hpp"
#include "core/base/unicode.hpp"
#include "core/upload/file_selection.hpp"

namespace tovrel::watch {

namespace {

using std::filesystem::path;

// Gone since the selection listed it: removed, or a folder on its path replaced by a file.
bool vanished(int err) {
  return err == ENOENT || err == ENOTDIR;
}

// The name components of an absolute path, without the root and empty or "." components.
std::vector<std::string> components(const path& p) {
  std::vector<std::string> out;
  for (const path& part : p.relative_path()) {
    const std::string& text = part.native();
    if (!text.empty() && text != ".") {
      out.push_back(text);
    }
  }
  return out;
}

// The upload name of `canonical` below `folder`, compared by whole components ("/w/ab" is not
// below "/w/a"); none when it does not lie strictly inside.
std::optional<std::string> relative_below(const std::vector<std::string>& folder,
                                          const path& canonical) {
  const std::vector<std::string> parts = components(canonical);
  if (parts.size() <= folder.size()) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < folder.size(); ++i) {
    if (parts[i] != folder[i]) {
      return std::nullopt;
    }
  }
  std::string name;
  for (std::size_t i = folder.size(); i < parts.size(); ++i) {
    if (i > folder.size()) {
      name += '/';
    }
    name += utf8_lossy(parts[i]);
  }
  return name;
}

std::optional<std::chrono::nanoseconds> modified_of(const struct stat& st) {
  using Rep = std::chrono::nanoseconds::rep;
  constexpr Rep kPerSecond = 1'000'000'000;
  const auto seconds = static_cast<Rep>(st.st_mtim.tv_sec);
  Rep nanos = 0;
  if (__builtin_mul_overflow(seconds, kPerSecond, &nanos) ||
      __builtin_add_overflow(nanos, static_cast<Rep>(st.st_mtim.tv_nsec), &nanos)) {
    return std::nullopt;
  }
  return std::chrono::nanoseconds(nanos);
}

}  // namespace

Result<std::vector<WatchScanEntry>> scan_watch_roots(const path& folder) {
  const std::string root = utf8_lossy(folder.native());
  const std::span<const std::string> roots(&root, 1);
  auto selected = upload::collect_upload_files(roots, {.skip_vanished = true});
  if (!selected) {
    if (selected.error().is(CoreError::Kind::Other) &&
        selected.error().text == "no files selected") {
      return std::vector<WatchScanEntry>{};
    }
    return fail(std::move(selected.error()));
  }
  const std::vector<std::string> folder_parts = components(folder);
  std::vector<WatchScanEntry> entries;
  entries.reserve(selected->size());
  for (upload::SelectedFile& file : *selected) {
    // realpath resolves without opening, so a FIFO swapped in meanwhile cannot block the scan.
    const std::unique_ptr<char, decltype(&std::free)> resolved(
        ::realpath(file.path.c_str(), nullptr), &std::free);
    if (!resolved) {
      const int err = errno;
      if (vanished(err)) {
        continue;
      }
      return fail(core_error_from_errno(err));
    }
    std::optional<std::string> relative = relative_below(folder_parts, path(resolved.get()));
    if (!relative) {
      return fail(CoreError::other("Watch path escaped the selected folder."));
    }
    struct stat st {};
    if (::lstat(file.path.c_str(), &st) != 0) {
      const int err = errno;
      if (vanished(err)) {
        continue;
      }
      return fail(core_error_from_errno(err));
    }
    // Whatever it became since the listing (a link, a FIFO, a folder), it is not a file to send.
    if (!S_ISREG(st.st_mode)) {
      continue;
    }
    file.relativePath = std::move(*relative);
    entries.push_back(WatchScanEntry{
        std::move(file),
        WatchFileIdentity{static_cast<std::uint64_t>(st.st_size), modified_of(st)},
    });
  }
  return entries;
}

async::Task<Result<std::vector<WatchScanEntry>>> scan_watch_roots_task(path folder) {
  auto outcome = co_await async::run_blocking([&folder] { return scan_watch_roots(folder); });
  if (!outcome) {
    std::string text = "watch scan task panicked: ";
    text += outcome.error();
    co_return fail(CoreError::other(std::move(text)));
  }
  co_return std::move(*outcome);
}

}  // namespace tovrel::watch
