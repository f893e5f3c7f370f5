/*
 * Derives the resume lock file's name from the server URL and file identities, creates the
 * sessions folder and takes the lock without waiting. compute_upload_lock_identity hashes a
 * hand-built JSON text from identity_text. Its strings pass through append_string, so they are
 * escaped as the state files escape them. acquire_upload_resume_lock opens and tries the lock in
 * one blocking call, and acquire_upload_resume_lock_task runs that call on the blocking pool.
 */
#include "core/upload/resume_lock.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "core/async/runtime.hpp"
#include "core/base/sha256.hpp"
#include "core/json/compact_json.hpp"
#include "core/platform/directories.hpp"

namespace tovrel::upload {

namespace {

// Puts what in front of e's text and replaces its kind, keeping the error's other fields.
CoreError prefixed(std::string_view what, CoreError e, CoreError::Kind kind) {
  std::string text(what);
  text += e.text;
  e.text = std::move(text);
  e.kind = kind;
  return e;
}

// Appends s as a JSON string, escaped as every state file escapes it.
VoidResult append_string(std::string& out, std::string_view s) {
  // A failure of the checked compact serializer becomes the identity error, so the whole name
  // computation fails.
  auto quoted = json::to_compact_json_checked(nlohmann::json(std::string(s)));
  if (!quoted) {
    return fail(prefixed("serialize upload lock identity: ", std::move(quoted.error()),
                         CoreError::Kind::Other));
  }
  out += *quoted;
  return {};
}

// Members in a fixed order that no JSON object type keeps, so the text is written by hand.
Result<std::string> identity_text(std::string_view server_url,
                                  const std::vector<UploadFileIdentity>& files) {
  std::string out = "[";
  if (auto url = append_string(out, server_url); !url) {
    return fail(std::move(url.error()));
  }
  out += ",[";
  for (std::size_t i = 0; i < files.size(); ++i) {
    const UploadFileIdentity& file = files[i];
    if (i > 0) {
      out += ',';
    }
    out += "{\"canonicalPath\":";
    if (auto p = append_string(out, file.canonicalPath); !p) {
      return fail(std::move(p.error()));
    }
    out += ",\"name\":";
    if (auto n = append_string(out, file.name); !n) {
      return fail(std::move(n.error()));
    }
    out += ",\"size\":";
    // Numbers are written as decimal text, and a missing modification time becomes the JSON
    // literal null.
    out += std::to_string(file.size);
    out += ",\"modifiedUnixNanos\":";
    out += file.modifiedUnixNanos ? std::to_string(*file.modifiedUnixNanos) : "null";
    out += '}';
  }
  out += "]]";
  return out;
}

}  // namespace

Result<std::string> compute_upload_lock_identity(std::string_view serverUrl,
                                                 const std::vector<UploadFileIdentity>& files) {
  auto text = identity_text(serverUrl, files);
  if (!text) {
    return fail(std::move(text.error()));
  }
  const char zero = 0;
  Sha256 hash;
  // The hashed bytes are the label, one zero byte, then the JSON text, so a new label gives every
  // identity a different lock name.
  hash.update(kUploadResumeLockLabel).update(&zero, 1).update(*text);
  auto hex = std::move(hash).hex_digest();
  if (!hex) {
    return fail(prefixed("serialize upload lock identity: ", std::move(hex.error()),
                         CoreError::Kind::Other));
  }
  std::string name = ".";
  name += *hex;
  name += ".lock";
  return name;
}

VoidResult create_upload_sessions_folder(const std::filesystem::path& folder) {
  return platform::create_directories(folder, 0700);
}

Result<UploadResumeLock> acquire_upload_resume_lock(const std::filesystem::path& path) {
  auto opened = platform::FileLock::open(path);
  if (!opened) {
    return fail(
        prefixed("open upload resume lock: ", std::move(opened.error()), CoreError::Kind::Io));
  }
  // On any failure the descriptor closes with `opened`: a failed attempt leaves nothing behind.
  auto attempt = opened->try_lock();
  // A failed lock attempt is an Io error, and only HeldByOther yields the busy error.
  if (!attempt) {
    return fail(
        prefixed("lock upload resume state: ", std::move(attempt.error()), CoreError::Kind::Io));
  }
  if (*attempt == platform::LockAttempt::HeldByOther) {
    return fail(CoreError::other(std::string(kUploadResumeLockBusy)));
  }
  // The open lock moves into the returned guard, which keeps it held until released.
  return UploadResumeLock(std::move(*opened));
}

async::Task<Result<UploadResumeLock>> acquire_upload_resume_lock_task(std::filesystem::path path) {
  // The job reads path from the coroutine frame, which outlives the co_await.
  auto job = [&path] { return acquire_upload_resume_lock(path); };
  auto done = co_await async::run_blocking(job);
  // done fails only when the job itself dies, and a lock error comes back inside *done.
  if (!done) {
    std::string text = "upload resume lock task panicked: ";
    text += done.error();
    co_return fail(CoreError::other(std::move(text)));
  }
  co_return std::move(*done);
}

}  // namespace tovrel::upload
