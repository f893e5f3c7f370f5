#pragma once
// The saved state of an upload session: one compact JSON document per session, so that an
// interrupted, cancelled or failed push continues with the same transfer and upload ids.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/async/task.hpp"
#include "core/base/error.hpp"
#include "core/json/record.hpp"

namespace tovrel::upload {

// What this program creates and resumes; version 1 is still read.
inline constexpr std::uint8_t kUploadResumeVersion = 2;

// A state is read whole; its size is bounded by the number of files it may list.
inline constexpr std::size_t kUploadStateBaseBytes = 64 * 1024 * 1024;
inline constexpr std::size_t kUploadStateBytesPerFile = 256 * 1024;
std::size_t upload_resume_state_limit(std::size_t selected_files);

struct UploadResumeFile {
  std::string canonicalPath;
  std::string name;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> modifiedUnixNanos;
  std::string fileId;
  std::string planRequestId;
  std::optional<std::string> uploadId;
  std::optional<std::uint32_t> completedCrc32;

  bool operator==(const UploadResumeFile&) const = default;
};

// File entries have no array form.
constexpr auto json_record(std::type_identity<UploadResumeFile>) {
  using R = UploadResumeFile;
  return json::record<R>("UploadResumeFile")
      .field("canonicalPath", &R::canonicalPath)
      .field("name", &R::name)
      .field("size", &R::size)
      .field("modifiedUnixNanos", &R::modifiedUnixNanos)
      .field("fileId", &R::fileId)
      .field("planRequestId", &R::planRequestId)
      .field("uploadId", &R::uploadId)
      .field("completedCrc32", &R::completedCrc32)
      .objects_only();
}

struct UploadResumeState {
  std::uint8_t version = kUploadResumeVersion;
  std::string serverUrl;
  std::string creationRequestId;
  std::optional<std::string> transferId;
  std::optional<std::string> senderToken;
  std::optional<std::string> slug;
  std::string route;                // "desktop" or "web"
  std::optional<bool> hadPassword;  // version 1 only; never written
  std::optional<std::string> finalizeBodySha256;
  bool finalizeAttempted = false;
  std::uint64_t updatedUnixMillis = 0;
  std::vector<UploadResumeFile> files;

  bool operator==(const UploadResumeState&) const = default;
};

// Declaration order is the order of the array form. The document carries the sender token, so
// its reading failures never quote a string.
constexpr auto json_record(std::type_identity<UploadResumeState>) {
  using R = UploadResumeState;
  return json::record<R>("UploadResumeState")
      .field("version", &R::version)
      .field("serverUrl", &R::serverUrl)
      .field("creationRequestId", &R::creationRequestId)
      .field("transferId", &R::transferId)
      .field("senderToken", &R::senderToken)
      .field("slug", &R::slug)
      .field("route", &R::route)
      .field("hadPassword", &R::hadPassword, {.read_only = true})
      .field("finalizeBodySha256", &R::finalizeBodySha256, {.omitted_when_none = true})
      .field("finalizeAttempted", &R::finalizeAttempted, {.defaulted = true})
      .field("updatedUnixMillis", &R::updatedUnixMillis)
      .field("files", &R::files)
      .redacting();
}

// The wall clock in milliseconds since 1970-01-01 UTC; 0 before 1970.
std::uint64_t unix_millis_now();

// Whether every id of the service that the state would put into a request path (transferId,
// each uploadId) is a well-formed resource id. A saved state that fails is not resumed, and a
// state that fails is never written.
bool has_valid_resource_ids(const UploadResumeState& state);
bool has_valid_resource_ids(const UploadResumeFile& file);

// Strict reading of a state document. Failures are Other "{} at line {} column {}".
Result<UploadResumeState> read_upload_resume_state(std::string_view document);
// One file entry, an object.
Result<UploadResumeFile> read_upload_resume_file(std::string_view document);

// The exact bytes of a state file. Other "serialize upload resume state: {}" for a text that is
// not valid UTF-8 or an id that is not a resource id.
Result<std::string> serialize_upload_resume_state(const UploadResumeState& state);

// Blocking. The text of the state file at path: none when nothing is there; a link, anything but
// a regular file, or a file larger than max_bytes (which is then never read) fails with Io.
Result<std::optional<std::string>> read_upload_state_document(const std::filesystem::path& path,
                                                              std::size_t max_bytes);

// Stamps updatedUnixMillis (kept in the caller's record), replaces the file atomically (mode
// 0600) and then removes the journal, which the state now contains. Errors: the serializer's;
// Io "persist upload resume state: {}" or Other "persist upload resume state task panicked: {}"
// from the replace, which leaves the journal untouched; the journal removal's Io. state must
// stay alive until the returned task has finished.
async::Task<VoidResult> persist_upload_resume_state(std::filesystem::path path,
                                                    UploadResumeState& state);

}  // namespace tovrel::upload
