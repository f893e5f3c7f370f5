#pragma once
// The lock that keeps two pushes of the same files to the same server from continuing one saved
// session at once: an exclusive lock on a file in the sessions folder, named after the server
// URL and the identities of the files.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/async/task.hpp"
#include "core/base/error.hpp"
#include "core/platform/file_lock.hpp"
#include "core/upload/upload_source.hpp"

namespace tovrel::upload {

// Hashed in front of the identity. Every build that must exclude the others uses this text, so it
// never changes; a new identity format gets a new version suffix.
inline constexpr std::string_view kUploadResumeLockLabel = "tovrel-upload-resume-lock-v1";

// The raw error of a lock that another holder has; the push command words it for the user.
inline constexpr std::string_view kUploadResumeLockBusy =
    "these files are already being uploaded by another tovrel process";

// Held from the moment it is taken to the end of the upload run. Releasing unlocks and closes;
// the lock file stays.
class UploadResumeLock {
 public:
  explicit UploadResumeLock(platform::FileLock lock) noexcept : lock_(std::move(lock)) {}
  bool held() const noexcept { return lock_.locked(); }
  void release() noexcept { lock_.release(); }

 private:
  platform::FileLock lock_;
};

// The lock file's name: "." and the lower-case hexadecimal SHA-256 of the label, one zero byte and
// the compact JSON [serverUrl, [{"canonicalPath","name","size","modifiedUnixNanos"}...]] (the
// files in list order; no time is null), then ".lock". Other "serialize upload lock identity: {}"
// when a text is not valid UTF-8.
Result<std::string> compute_upload_lock_identity(std::string_view serverUrl,
                                                 const std::vector<UploadFileIdentity>& files);

// Creates the sessions folder (0700) with its missing parents. Io with the system's text.
VoidResult create_upload_sessions_folder(const std::filesystem::path& folder);

// Opens the lock file (created 0600 when missing, never truncated, never through a link) and
// locks it exclusively without waiting; a second lock on the same file fails at once, also in
// this process. Io "open upload resume lock: {}", Other kUploadResumeLockBusy, or
// Io "lock upload resume state: {}". Blocking.
Result<UploadResumeLock> acquire_upload_resume_lock(const std::filesystem::path& path);

// The same on the blocking pool; a job that dies gives Other "upload resume lock task panicked:
// {}" with its failure text.
async::Task<Result<UploadResumeLock>> acquire_upload_resume_lock_task(std::filesystem::path path);

}  // namespace tovrel::upload
