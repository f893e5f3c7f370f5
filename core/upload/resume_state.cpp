/*
 * Sizes, validates, reads, encodes and saves the upload resume state document.
 * read_upload_state_document fetches the raw text, refusing links and oversized files, and the
 * read_ functions decode it through the header's JSON records. serialize_upload_resume_state
 * refuses a state whose service ids are not resource ids before encoding.
 * persist_upload_resume_state stamps the time, serializes, replaces the file and only then removes
 * the journal.
 */
#include "core/upload/resume_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <utility>

#include "core/api/resource_id.hpp"
#include "core/json/compact_writer.hpp"
#include "core/json/decode.hpp"
#include "core/platform/durable_fs.hpp"
#include "core/platform/unique_fd.hpp"
#include "core/platform/whole_file.hpp"
#include "core/upload/upload_journal.hpp"

namespace tovrel::upload {

namespace {

bool valid_resource_id(const std::optional<std::string>& id) {
  // An absent id passes, and only a present one is checked.
  return !id || api::check_resource_id(*id).has_value();
}

}  // namespace

std::size_t upload_resume_state_limit(std::size_t selected_files) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  // Saturates instead of overflowing: when the sum would exceed size_t, the limit is its maximum.
  // For 10 files it is 64 MiB + 10 × 256 KiB = 69,730,304 bytes.
  if (selected_files > (kMax - kUploadStateBaseBytes) / kUploadStateBytesPerFile) {
    return kMax;
  }
  return kUploadStateBaseBytes + selected_files * kUploadStateBytesPerFile;
}

std::uint64_t unix_millis_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // A clock before 1970 gives a negative count, which is clamped to 0.
  return millis < 0 ? 0 : static_cast<std::uint64_t>(millis);
}

bool has_valid_resource_ids(const UploadResumeFile& file) {
  return valid_resource_id(file.uploadId);
}

bool has_valid_resource_ids(const UploadResumeState& state) {
  if (!valid_resource_id(state.transferId)) {
    return false;
  }
  for (const UploadResumeFile& file : state.files) {
    if (!has_valid_resource_ids(file)) {
      return false;
    }
  }
  return true;
}

Result<UploadResumeState> read_upload_resume_state(std::string_view document) {
  return json::decode_file<UploadResumeState>(document);
}

Result<UploadResumeFile> read_upload_resume_file(std::string_view document) {
  return json::decode_file<UploadResumeFile>(document);
}

Result<std::string> serialize_upload_resume_state(const UploadResumeState& state) {
  std::string message = "serialize upload resume state: ";
  // Ids are checked before encoding, so a state with an invalid id is never written.
  if (!has_valid_resource_ids(state)) {
    message += "Invalid resource id.";
    return fail(CoreError::other(std::move(message)));
  }
  json::CompactWriter w;
  json::encode(w, state);
  auto text = std::move(w).finish();
  if (!text) {
    message += text.error().text;
    return fail(CoreError::other(std::move(message)));
  }
  return text;
}

Result<std::optional<std::string>> read_upload_state_document(const std::filesystem::path& path,
                                                              std::size_t max_bytes) {
  // lstat first, so that a device is never even opened.
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0) {
    if (errno == ENOENT) {
      return std::nullopt;
    }
    return fail(core_error_from_errno(errno));
  }
  if (!S_ISREG(named.st_mode)) {
    return fail(core_error_from_io_text("not a regular file"));
  }
  // Refuses a link or anything but a regular file swapped in since.
  struct stat st {};
  auto fd = platform::open_regular_no_follow(path, O_RDONLY, &st);
  if (!fd) {
    return fail(std::move(fd.error()));
  }
  // The size compared here comes from the opened descriptor's st, not from the earlier lstat.
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
    return fail(core_error_from_io_text("file too large"));
  }
  // max_bytes is passed to read_all as well, bounding the read if the file grew after the size
  // check.
  auto text = platform::read_all(fd->get(), max_bytes);
  if (!text) {
    return fail(std::move(text.error()));
  }
  return std::optional<std::string>(std::move(*text));
}

async::Task<VoidResult> persist_upload_resume_state(std::filesystem::path path,
                                                    UploadResumeState& state) {
  // The stamp lands in the caller's record before serializing, so it stays even when the write
  // fails.
  state.updatedUnixMillis = unix_millis_now();
  auto bytes = serialize_upload_resume_state(state);
  if (!bytes) {
    co_return fail(std::move(bytes.error()));
  }
  std::string label = "persist upload resume state";
  if (auto replaced =
          co_await platform::replace_file_atomically(path, std::move(*bytes), std::move(label));
      !replaced) {
    co_return replaced;
  }
  // The journal is removed only after the replace succeeded, since a failed replace returns above
  // and leaves the journal in place.
  co_return co_await remove_upload_journal(std::move(path));
}

}  // namespace tovrel::upload
