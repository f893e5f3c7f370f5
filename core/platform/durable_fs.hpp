#pragma once
// Durable writes and renames: what a state file needs to survive a crash or a power cut.

#include <filesystem>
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
// "resume" when target has no file name), mode 0600, syncs and closes it, renames it over target
// and syncs the folder. The temporary file is removed on failure, and target is then untouched.
// Errors are Io with the system's text.
VoidResult atomic_replace_task(const std::filesystem::path& target, std::string_view bytes);

// atomic_replace_task with the error worded "{label}: {text}", for callers already on the
// blocking pool.
VoidResult replace_file_atomically_blocking(const std::filesystem::path& target,
                                            std::string_view bytes, std::string_view label);

// Runs atomic_replace_task on the blocking pool. Errors: Io "{label}: {text}"; Other
// "{label} task panicked: {text}" when the blocking task itself failed.
async::Task<VoidResult> replace_file_atomically(std::filesystem::path target, std::string bytes,
                                                std::string label);

}  // namespace tovrel::platform
