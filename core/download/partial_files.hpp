#pragma once
// Which partial file in the destination folder receives a file's bytes: a resumable leftover of
// an earlier run, or a new one. Leftovers that can never be resumed are removed on the way. No
// two downloads ever write into the same partial file: within this process the registry of
// active paths keeps them apart, across processes an exclusive flock on the open partial file.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/api/manifest.hpp"
#include "core/async/task.hpp"
#include "core/base/error.hpp"
#include "core/download/local_paths.hpp"
#include "core/platform/unique_fd.hpp"

namespace tovrel::download {

// Proof that one path is in the process-wide registry, and (once it has one) the partial file's
// open descriptor holding flock(LOCK_EX). Giving it up, on every path, closes the descriptor
// (dropping the lock) and then removes the path from the registry.
class ActivePathClaim {
 public:
  ActivePathClaim(ActivePathClaim&& other) noexcept;
  ActivePathClaim& operator=(ActivePathClaim&& other) noexcept;
  ActivePathClaim(const ActivePathClaim&) = delete;
  ActivePathClaim& operator=(const ActivePathClaim&) = delete;
  ~ActivePathClaim();

  const std::filesystem::path& path() const { return path_; }
  // The open, locked partial file; -1 while the claim holds none.
  int fd() const { return fd_.get(); }
  // Hands the claim an open descriptor of its path; it is closed with the claim.
  void attach(platform::UniqueFd fd) { fd_ = std::move(fd); }

 private:
  friend std::optional<ActivePathClaim> register_active_path(std::filesystem::path path);
  friend void release_active_path(ActivePathClaim claim);
  explicit ActivePathClaim(std::filesystem::path path) : path_(std::move(path)), owns_(true) {}
  void release() noexcept;

  std::filesystem::path path_;
  platform::UniqueFd fd_;
  bool owns_ = false;  // false once moved from or released
};

// A claim on path, or none when another claim of this process holds it (compared component by
// component as written). The registry's mutex is held only for the insertion.
std::optional<ActivePathClaim> register_active_path(std::filesystem::path path);

// Gives the claim up now; the same as letting it go out of scope.
void release_active_path(ActivePathClaim claim);

// The number of paths claimed in this process right now.
std::size_t active_path_count();

// Whether name is a partial file of the file with key fileKey: ".tovrel-{key}.part", or
// ".tovrel-{id}-p{pid}-{crc}-{key}.part" with or without "{uuid}-" before the key, where id is one
// or more ASCII letters, digits, "-" and "_", pid decimal digits, crc 8 and uuid 36 lower-case
// hexadecimal characters (with its four hyphens). Exact: a partial of key "x-abc" is not one of
// key "abc".
bool is_partial_name_of(std::string_view name, std::string_view fileKey);

// Whether name is the temporary file of an atomic replace of an engine state file
// ".tovrel-{id}{suffix}" (suffix ".resume.json" for sidecars, ".download.json" for ledgers), id
// being one or more ASCII letters, digits, "-" and "_". No downloaded file takes such a name, so
// these, and only these, are swept when no replace holds them.
bool is_state_file_temporary(std::string_view name, std::string_view suffix);

// The names of partial files, their sidecars and the sidecars' temporary files (names starting
// ".tovrel-", or temporaries of such names) in each destination folder, as that folder was first
// listed in this run, so that a transfer of many files into one folder lists
// it once, not once per file. A name that goes away later fails its own look; one that another
// process makes later is not seen, as it would not be had it come a moment after a listing.
// The names are kept by the file keys they can belong to, so that each file looks only at its own
// few and not at every name of a folder of thousands. The run's own partials are kept only by the
// key they were made for, and only until their name is gone, so that the cache of a run does not
// grow with the number of files it has published.
class PartialNameCache {
 public:
  // A folder by device and inode.
  using FolderId = std::pair<std::uint64_t, std::uint64_t>;

  // The identity of the folder open as `dir`. Errors: Io with the system's text.
  static Result<FolderId> folder_id(int dir);

  // The folder's cached names (folder `id`, open as `dir`) that can concern the file of key
  // `fileKey`: every name of the listing that is a partial file or sidecar of that key by its form,
  // and every temporary file, in listing order, then the run's own partials made for that key, in
  // the order made. Lists the folder through `dir` the first time. Errors: Io with the system's
  // text.
  Result<std::vector<std::string>> names(const FolderId& id, int dir, std::string_view fileKey);
  // Adds a partial this run made in that folder for the file of key `fileKey`, when the folder is
  // cached.
  void add(const FolderId& id, std::string name, std::string_view fileKey);
  // Drops a partial that this run added for `fileKey` once its name is gone (published or
  // removed); names of the listing stay.
  void forget(const FolderId& id, std::string_view name, std::string_view fileKey);

 private:
  struct Folder {
    std::vector<std::string> names;  // in listing order
    std::vector<std::size_t> temporaries;
    // Each key a listed name belongs to by its form (the whole body after ".tovrel-", and each
    // tail of that body after a "-" that is_partial_name_of accepts) to the names' places in
    // `names`, ascending.
    std::unordered_map<std::string, std::vector<std::size_t>> byKey;
    // The run's own partials that are still on disk, by the key each was made for, in the order
    // made.
    std::unordered_map<std::string, std::vector<std::string>> own;

    void insert(std::string name);
  };

  std::mutex mutex_;
  std::map<FolderId, Folder> folders_;
};

// Chooses and claims the partial file of `file` beside folder.finalPath, working only through
// folder.folder (never following a link, never replacing anything):
// - a leftover of the file (is_partial_name_of its key) of length sizeBytes, with one link
//   and a sidecar that fits key, size and chunk size, newest first, that nobody holds, opened
//   read-write and locked;
// - else a new ".tovrel-{id}-p{pid}-{crc of taskId}-{key}.part", created empty (0666 less the
//   umask) and locked; when that name is held or exists, one with a random UUID after the tag.
// Leftovers of length sizeBytes whose sidecar does not fit are removed with their sidecar (a
// leftover with more than one link loses only that name), and so are leftovers with one link
// that no run can resume: without a sidecar, or of another length (with their sidecar, if any).
// Each goes under a claim and its lock after a second look. Anything else (links, folders, a
// sidecar name that is no regular file, other keys, a sidecar that names another key), and
// anything locked by another process, is left alone. Stale temporaries of sidecar saves
// (is_state_file_temporary) in the folder are removed on the way.
// Errors: Io with the system's text (the folder cannot be listed, the new file cannot be made);
// Io "read incompatible download resume {}: {}", "remove incompatible download partial {}: {}",
// "remove incompatible download resume {}: {}"; Io "background task failed". folder must outlive
// the returned task. With a cache, the folder's names come from it (see PartialNameCache).
async::Task<Result<ActivePathClaim>> prepare_partial_file(
    const DestinationFolder& folder, std::string downloadId, std::string taskId,
    std::uint64_t chunkSize, api::ManifestFile file,
    std::shared_ptr<PartialNameCache> cache = nullptr);

// prepare_partial_file for callers already on the blocking pool, with the same choice and errors
// (but for "background task failed").
Result<ActivePathClaim> prepare_partial_file_blocking(
    const DestinationFolder& folder, const std::string& downloadId, const std::string& taskId,
    std::uint64_t chunkSize, const api::ManifestFile& file, PartialNameCache* cache = nullptr);

}  // namespace tovrel::download
