#pragma once
// The local names of a downloaded file. The manifest's path is never trusted: it is cut into
// plain components, folders are walked one at a time through descriptors without following links,
// and the finished file is moved to a name at which nothing exists, never over anything.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/manifest.hpp"
#include "core/async/task.hpp"
#include "core/base/error.hpp"
#include "core/platform/durable_fs.hpp"
#include "core/platform/unique_fd.hpp"

namespace tovrel::download {

// One or more plain components (no root, ".", "..", separator, device name or name reserved for
// the engines' own files); the last is the file name. Reserved, in any ASCII case, and so given
// a "_" in front: names beginning ".tovrel-" (partial files, sidecars, ledgers) or "..tovrel-"
// (the temporary files of their atomic replaces), and ".marrowgate-incoming.lock". Taken from
// relativePath when it is not blank, else from fileName; "download.bin" when nothing usable is
// left. Invalid UTF-8 becomes U+FFFD, so that a local name is always text the ledger can record.
// Pure.
std::vector<std::string> safe_relative_path(const api::ManifestFile& file);

// The folder a file lands in, open, and the file's final path beside it.
struct DestinationFolder {
  // Opened component by component without following links; the partial file, the free-name
  // look-ups and the rename go through it, so a folder swapped for a link later is never used.
  platform::UniqueFd folder;
  // The destination as passed in, joined with the safe path's folders and its file name.
  std::filesystem::path finalPath;

  std::filesystem::path folder_path() const { return finalPath.parent_path(); }
  std::string file_name() const { return finalPath.filename().string(); }
};

// Creates the missing folders of safe_path (all but its last component) under destination and
// opens the last one. Errors: Io (the destination or a folder cannot be opened, created or
// canonicalised); Other "download folder component is not a safe directory: {}" (an existing
// component is a file, a link or anything but a folder; nothing is created through it); Other
// "download path escapes the selected folder" (the folder's canonical path is outside the
// destination's). A single name lands in the destination itself, which is then only opened, not
// canonicalised. Blocking.
Result<DestinationFolder> prepare_destination_folders_blocking(
    const std::filesystem::path& destination, const std::vector<std::string>& safe_path);

// The same on the blocking pool. A pool job that failed to run is Io "background task failed".
async::Task<Result<DestinationFolder>> prepare_destination_folders(
    std::filesystem::path destination, std::vector<std::string> safe_path);

// A name in folder at which nothing (not even a dangling link) existed when it looked: name
// itself, else "{stem} ({n}){ext}" for n = 1 to 999, else with a random UUID in place of n
// (unchecked). ".env" is all stem; "a.tar.gz" has the extension ".gz". Fails only when the
// random source does (Io). Blocking.
Result<std::string> next_free_destination(int folder, std::string_view name);

// Moves from_name to to_name, both in folder, without replacing anything: TargetExists when
// something is at to_name. Other errors are Io with the system's text. Blocking.
Result<platform::NoReplaceRename> publish_download_task(int folder, std::string_view from_name,
                                                        std::string_view to_name);

// Publishes the finished partial file partial_name of folder (open, at folder_path) under the
// first free name from chosen_name on, moving on to the next free name while each is taken by
// the time of the rename. Returns the published path (folder_path joined with the name). Errors: Io
// "publish download without clobbering {}: {}" (the candidate path, the system's text), Io from the
// random source, Other "download commit task panicked: {}" when the pool job failed to run.
async::Task<Result<std::filesystem::path>> publish_download(int folder,
                                                            std::filesystem::path folder_path,
                                                            std::string partial_name,
                                                            std::string chosen_name);

// publish_download for callers already on the blocking pool, with the same result and errors
// (but for the panicked pool job).
Result<std::filesystem::path> publish_download_blocking(int folder,
                                                        const std::filesystem::path& folder_path,
                                                        const std::string& partial_name,
                                                        const std::string& chosen_name);

}  // namespace tovrel::download
