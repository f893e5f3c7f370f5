#pragma once
// The incoming receiver's checkpoint: per origin, account and destination folder, which packages
// got which folder, which of their files are saved, which live download is under way and which
// packages are finished. One pretty-printed JSON file in the "incoming" folder of the
// configuration directory, replaced whole after every change.

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/task.hpp"
#include "core/base/error.hpp"
#include "core/config/config_dir.hpp"

namespace tovrel::incoming {

// The live download of a package that is in progress.
struct ActiveDownload {
  std::string download_id;
  std::vector<std::string> file_ids;  // in request order, repeats kept

  bool operator==(const ActiveDownload&) const = default;
};

// What is known of one incoming transfer that has a package folder.
struct PackageReceipt {
  std::string folder;                    // one name directly inside the destination
  std::set<std::string> received;        // file ids saved in the folder
  std::optional<ActiveDownload> active;  // none when no live download is under way
  bool closed = false;  // the sender closed it and every file it listed was received

  bool operator==(const PackageReceipt&) const = default;
};

struct MirrorState {
  std::string origin;                              // the server URL of the run
  std::string user_id;                             // the signed-in user's id
  std::string destination;                         // the canonical destination folder as text
  std::map<std::string, PackageReceipt> packages;  // by transfer id

  bool operator==(const MirrorState&) const = default;
};

// Far above any real checkpoint; a larger file is not read.
inline constexpr std::size_t kMaxLiveStateBytes = 256 * 1024 * 1024;

inline constexpr std::string_view kLiveStateDamaged = "The saved incoming checkpoint is damaged.";

// The folder of the checkpoints: "incoming" in the configuration directory.
std::filesystem::path live_state_folder(const config::AuthStore& store);

// Creates that folder (0700) with its missing parents, on the blocking pool. Io with the system's
// text; Io "background task failed" when the blocking task could not run.
async::Task<VoidResult> create_live_state_folder(std::filesystem::path folder);

// folder / (lower-case hex SHA-256 of "{origin}\n{user_id}\n{destination}") ".json". Every part
// is hashed as the bytes it holds: pass the canonical destination path's own bytes
// (path.native()), not its lossy text, so that two folders whose names differ only in bytes that
// are not UTF-8 never share a checkpoint. Other "SHA-256 is unavailable" when hashing fails.
Result<std::filesystem::path> live_state_path(const std::filesystem::path& folder,
                                              std::string_view origin, std::string_view user_id,
                                              std::string_view destination);

// Reads a checkpoint's content: each record as an object (keys in any order, unknown keys skipped,
// a repeated key refused, every required key present) or as an array of its fields in order;
// `packages` only as an object, where of a repeated transfer id the later entry wins; repeats in
// `received` collapse. Other with the reader's text on any fault.
Result<MirrorState> read_live_state(std::string_view content);

// The exact bytes of the file: two-space pretty JSON, keys in field order, transfer ids and
// received ids in ascending byte order, no line feed at the end. Other "serialize live transfer
// state: {}" when a text is not valid UTF-8.
Result<std::string> serialize_live_state(const MirrorState& state);

// Reads the checkpoint at path on the blocking pool: none when no file is there; Io with the
// system's text when it cannot be read (also when something other than a regular file stands
// there); Other kLiveStateDamaged when read_live_state refuses its content. First removes the
// temporary files of saves of this checkpoint that were killed before their rename (a save that
// is still running holds its temporary file's lock and keeps it).
async::Task<Result<std::optional<MirrorState>>> load_live_state(std::filesystem::path path);

// Replaces the checkpoint whole and atomically (mode 0600) with serialize_live_state of state.
// Errors: Io "persist live transfer state: {}" (the old file stays as it was), Other
// "persist live transfer state task panicked: {}", or the serializer's. state must stay alive
// until the returned task has finished; it is not changed.
async::Task<VoidResult> persist_live_state(std::filesystem::path checkpoint_path,
                                           const MirrorState& state);

}  // namespace tovrel::incoming
