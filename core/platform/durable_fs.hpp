#pragma once
// Durable writes and renames: what a state file needs to survive a crash or a power cut.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/async/task.hpp"
#include "core/base/error.hpp"

namespace tovrel::platform {

// fsync of an open file. Io on failure.
VoidResult sync_file(int fd);

// fsync of the folder that holds path, so that a rename or a new name in it survives a crash.
// A file system that cannot sync folders (EINVAL) is not an error.
VoidResult sync_parent_directory(const std::filesystem::path& path);

// Renames from over to (replacing it), then syncs to's folder.
VoidResult rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);

enum class NoReplaceRename { Renamed, TargetExists };

// Renames from to to only when to does not exist; an existing to is never touched and gives
// TargetExists. Where the file system refuses RENAME_NOREPLACE, falls back to link + unlink.
Result<NoReplaceRename> rename_no_replace(const std::filesystem::path& from,
                                          const std::filesystem::path& to);
// The fallback itself: link(from, to), then unlink(from). On a failed unlink the new name is
// removed again, so that the outcome is all or nothing.
Result<NoReplaceRename> rename_no_replace_by_link(const std::filesystem::path& from,
                                                  const std::filesystem::path& to);
// The same two with names relative to an open folder (AT_FDCWD: the working folder), so that a
// folder swapped for a link after it was opened is never the one used.
Result<NoReplaceRename> rename_no_replace_at(int folder, const char* from, const char* to);
Result<NoReplaceRename> rename_no_replace_by_link_at(int folder, const char* from, const char* to);

// The blocking body of a replace: writes bytes to ".{name}.{uuid}.tmp" beside target (name is
// "resume" when target has no file name), mode 0600, syncs it, renames it over target and syncs
// the folder. The temporary file is removed on failure, and target is then untouched. From its
// creation to the rename the temporary file is held under an exclusive lock (flock), which tells
// a live replace from one that was killed halfway; a temporary file removed by a sweep before it
// was locked is made again under a new name. Errors are Io with the system's text.
VoidResult atomic_replace_task(const std::filesystem::path& target, std::string_view bytes);

// Whether name has the form of a temporary file of atomic_replace_task: ".{target}.{uuid}.tmp",
// the uuid in its 36-character lower-case form. Gives the target's name (it may be empty).
std::optional<std::string_view> replace_temporary_target(std::string_view name);

// A replace killed between creating its temporary file and the rename leaves that file beside its
// target for good. Removes the entry `name` of the folder open as `folder` when it is such a
// temporary file, a regular file (links are never followed) and no replace holds its lock any
// more. Returns whether it was removed; any failure leaves it where it is.
bool remove_stale_replace_temporary_at(int folder, const std::string& name);

// The same for every entry of folder whose target name begins with target_prefix (empty: every
// target). Failures, a missing or unreadable folder included, are ignored. Returns how many
// temporary files it removed.
std::size_t remove_stale_replace_temporaries(const std::filesystem::path& folder,
                                             std::string_view target_prefix);

// The same for every entry of folder whose whole name `select` accepts (only names of the
// temporary-file form are offered), for folders that also hold files the program did not make.
std::size_t remove_stale_replace_temporaries(const std::filesystem::path& folder,
                                             bool (*select)(std::string_view name));

// atomic_replace_task with the error worded "{label}: {text}", for callers already on the
// blocking pool.
VoidResult replace_file_atomically_blocking(const std::filesystem::path& target,
                                            std::string_view bytes, std::string_view label);

// Runs atomic_replace_task on the blocking pool. Errors: Io "{label}: {text}"; Other
// "{label} task panicked: {text}" when the blocking task itself failed.
async::Task<VoidResult> replace_file_atomically(std::filesystem::path target, std::string bytes,
                                                std::string label);

// The same for bytes the caller owns; they must stay alive until the returned task has finished.
async::Task<VoidResult> replace_file_atomically_from(std::filesystem::path target,
                                                     std::string_view bytes, std::string label);

}  // namespace tovrel::platform
