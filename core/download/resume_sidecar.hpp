#pragma once
// The resume sidecar of a partial file: the chunks already written and verified, so that a
// restarted download fetches only the missing ones. One compact JSON file beside the partial file.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/async/mutex.hpp"
#include "core/async/task.hpp"
#include "core/base/error.hpp"
#include "core/json/record.hpp"

namespace tovrel::download {

inline constexpr std::uint8_t kDownloadResumeVersion = 2;
// A file has at most 4096 chunks, which take about 200 KiB; a larger file is not read at all.
inline constexpr std::size_t kMaxResumeSidecarBytes = 1024 * 1024;

struct DownloadResumeChunk {
  std::uint64_t index = 0;  // bytes [index * chunkSize, min(fileSize, (index + 1) * chunkSize))
  std::uint32_t crc32 = 0;
  std::uint64_t len = 0;

  bool operator==(const DownloadResumeChunk&) const = default;
};

constexpr auto json_record(std::type_identity<DownloadResumeChunk>) {
  using R = DownloadResumeChunk;
  return json::record<R>("DownloadResumeChunk")
      .field("index", &R::index)
      .field("crc32", &R::crc32)
      .field("len", &R::len);
}

struct DownloadResumeState {
  std::uint8_t version = kDownloadResumeVersion;
  std::string fileKey;  // download_file_key, without the manifest index
  std::uint64_t fileSize = 0;
  std::uint64_t chunkSize = 0;
  std::vector<DownloadResumeChunk> completed;  // sorted by index, each index once

  bool operator==(const DownloadResumeState&) const = default;
};

constexpr auto json_record(std::type_identity<DownloadResumeState>) {
  using R = DownloadResumeState;
  return json::record<R>("DownloadResumeState")
      .field("version", &R::version)
      .field("fileKey", &R::fileKey)
      .field("fileSize", &R::fileSize)
      .field("chunkSize", &R::chunkSize)
      .field("completed", &R::completed);
}

// The state of one file that its range workers share: persist_download_chunk changes it only
// under the mutex.
struct SharedResumeState {
  explicit SharedResumeState(DownloadResumeState s) : state(std::move(s)) {}

  async::AsyncMutex mutex;
  DownloadResumeState state;
};

// The partial file's path with its extension replaced: ".tovrel-X.part" has the sidecar
// ".tovrel-X.resume.json".
std::filesystem::path resume_sidecar_path(const std::filesystem::path& partial_path);

// Strict reading of a sidecar document (the ledger's rules). Other on failure.
Result<DownloadResumeState> read_download_resume_state(std::string_view document);

// The exact bytes of the file: compact, members in declaration order, "version" first. Other
// "serialize download resume state: {}" when the key is not valid UTF-8.
Result<std::string> serialize_download_resume_state(const DownloadResumeState& state);

// The state stored in the sidecar at path; none when no regular file is there or it cannot be
// read or parsed.
async::Task<std::optional<DownloadResumeState>> load_download_resume_state(
    std::filesystem::path path);
// The same for callers already on the blocking pool.
std::optional<DownloadResumeState> load_download_resume_state_blocking(
    const std::filesystem::path& path);

// Replaces the sidecar whole (atomically, mode 0600). Errors: the serializer's, or Io
// "persist download resume state: {}" from the replace, which then leaves the old file as it
// was. state must stay alive until the returned task has finished.
async::Task<VoidResult> persist_download_resume_state(std::filesystem::path path,
                                                      const DownloadResumeState& state);
// The same for callers already on the blocking pool, with the same errors.
VoidResult persist_download_resume_state_blocking(const std::filesystem::path& path,
                                                  const DownloadResumeState& state);

// Records one finished chunk (replacing an earlier entry of its index, keeping the list sorted)
// and saves the sidecar, holding the mutex from the change until the file is replaced, so that
// every save holds every chunk recorded before it. The mutex is released on every exit, also
// when the caller is cancelled. A failed save keeps the chunk recorded in memory.
async::Task<VoidResult> persist_download_chunk(std::shared_ptr<SharedResumeState> shared,
                                               std::filesystem::path sidecar_path,
                                               DownloadResumeChunk chunk);

// Whether a saved state fits the download about to run: version 2, same key, size and chunk
// size, and every entry a distinct, complete chunk of the file (arithmetic that cannot
// overflow). The entries' checksums are not looked at.
bool resume_state_matches(const DownloadResumeState& state, std::string_view fileKey,
                          std::uint64_t fileSize, std::uint64_t chunkSize,
                          std::uint64_t chunkCount);

}  // namespace tovrel::download
