#pragma once
// The checks that an upload source is still the regular file that was selected and queued, and
// the guarded open that every read of a source starts with.

#include <time.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/async/task.hpp"
#include "core/base/error.hpp"
#include "core/platform/unique_fd.hpp"

namespace tovrel::upload {

// One file chosen for upload.
struct SelectedFile {
  std::filesystem::path path;  // as it was reached; not canonical
  std::string relativePath;    // the upload name, "/" between components
  std::uint64_t size = 0;      // at selection

  bool operator==(const SelectedFile&) const = default;
};

// What a queued source must still be. Names the resume lock and decides whether a saved state
// may be continued.
struct UploadFileIdentity {
  std::string canonicalPath;  // realpath, as UTF-8 (ill-formed bytes become U+FFFD)
  std::string name;           // the SelectedFile's relativePath
  std::uint64_t size = 0;
  std::optional<std::uint64_t> modifiedUnixNanos;  // absent before 1970 or past 2^64 - 1 ns

  bool operator==(const UploadFileIdentity&) const = default;
};

// Nanoseconds since 1970-01-01 UTC of a file time; absent before 1970 or when the count does not
// fit in 64 bits.
std::optional<std::uint64_t> unix_nanos_of(const struct timespec& t);

// Looks at a selected file again (metadata without following a link at the path, then its
// canonical path) and gives its identity. Blocking; runs on the caller's thread.
Result<UploadFileIdentity> check_upload_source(SelectedFile file);
// Every file in list order; the first failure ends the walk and is the result.
Result<std::vector<UploadFileIdentity>> check_upload_source(std::vector<SelectedFile> files);

// Is the file at `path` still exactly the queued file: a regular file of the same size, canonical
// path and modification time. Blocking; runs on the caller's thread.
VoidResult recheck_upload_source(std::filesystem::path path, UploadFileIdentity identity);

namespace detail {
// The part of recheck_upload_source that the metadata at the path decides (kind, size, time),
// for a caller that runs the whole recheck after its open: when it passes, the canonical path
// is left to that recheck; when it fails, the whole recheck gives the error it would give.
VoidResult precheck_upload_source(const std::filesystem::path& path,
                                  const UploadFileIdentity& identity);
}  // namespace detail

// The open of open_upload_source_checked alone, blocking and without the rechecks around it:
// the file opened for reading (never through a link, never waiting on a FIFO) and the handle
// compared with the identity. Io with the system's text, or Other "upload source changed while
// it was being opened: {name}".
Result<platform::UniqueFd> open_upload_source_blocking(const std::filesystem::path& path,
                                                       const UploadFileIdentity& identity);

// Rechecks, opens the file for reading (never through a link, never waiting on a FIFO), compares
// the open handle with the identity and rechecks again; the canonical path is resolved once, in
// the recheck after the open, whose failure outweighs a failed open. The open and its fstat run
// on the blocking pool.
async::Task<Result<platform::UniqueFd>> open_upload_source_checked(std::filesystem::path path,
                                                                   UploadFileIdentity identity);

}  // namespace tovrel::upload
