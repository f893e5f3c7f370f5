/*
 * Loads, saves and checks the resume sidecar of one partial file. Saving serializes the whole
 * state to compact JSON and hands the bytes to an atomic file replacement. Loading reads a
 * size-capped file and decodes it, and any failure comes out as no state. A loaded state is first
 * tested with resume_state_matches against the current file's key and chunk geometry. Range
 * workers then share it through SharedResumeState, and each finished chunk goes through
 * persist_download_chunk, which changes the list and writes the file under one mutex.
 */
#include "core/download/resume_sidecar.hpp"

#include <algorithm>
#include <limits>

#include "core/async/runtime.hpp"
#include "core/download/state_file.hpp"
#include "core/json/compact_writer.hpp"
#include "core/json/decode.hpp"
#include "core/platform/durable_fs.hpp"

namespace tovrel::download {

namespace {

// Replaces the first entry with the same index, or appends, then sorts by index. Example: indexes
// [0, 3] plus chunk 2 becomes [0, 3, 2] and then [0, 2, 3]; recording 3 again overwrites it in
// place, so no index is added twice.
void record_chunk(DownloadResumeState& state, const DownloadResumeChunk& chunk) {
  auto& list = state.completed;
  auto same = std::find_if(list.begin(), list.end(),
                           [&](const DownloadResumeChunk& c) { return c.index == chunk.index; });
  if (same != list.end()) {
    *same = chunk;
  } else {
    list.push_back(chunk);
  }
  std::stable_sort(
      list.begin(), list.end(),
      [](const DownloadResumeChunk& a, const DownloadResumeChunk& b) { return a.index < b.index; });
}

}  // namespace

std::filesystem::path resume_sidecar_path(const std::filesystem::path& partial_path) {
  std::filesystem::path sidecar = partial_path;
  sidecar.replace_extension("resume.json");
  return sidecar;
}

Result<DownloadResumeState> read_download_resume_state(std::string_view document) {
  return json::decode_file<DownloadResumeState>(document);
}

Result<std::string> serialize_download_resume_state(const DownloadResumeState& state) {
  json::CompactWriter w;
  json::encode(w, state);
  auto text = std::move(w).finish();
  if (!text) {
    std::string message = "serialize download resume state: ";
    message += text.error().text;
    return fail(CoreError::other(std::move(message)));
  }
  return text;
}

std::optional<DownloadResumeState> load_download_resume_state_blocking(
    const std::filesystem::path& path) {
  auto text = read_state_file(path, kMaxResumeSidecarBytes);
  // Both a failed read and no file at all end as no state, the same as a document that does not
  // parse below.
  if (!text || !*text) {
    return std::nullopt;
  }
  auto state = read_download_resume_state(**text);
  if (!state) {
    return std::nullopt;
  }
  return std::move(*state);
}

async::Task<std::optional<DownloadResumeState>> load_download_resume_state(
    std::filesystem::path path) {
  auto stored =
      co_await async::run_blocking([&path] { return load_download_resume_state_blocking(path); });
  if (!stored) {
    co_return std::nullopt;
  }
  co_return std::move(*stored);
}

async::Task<VoidResult> persist_download_resume_state(std::filesystem::path path,
                                                      const DownloadResumeState& state) {
  // Serializing comes before any file work, so a key that is not valid UTF-8 fails without
  // touching the existing sidecar.
  auto bytes = serialize_download_resume_state(state);
  if (!bytes) {
    co_return fail(std::move(bytes.error()));
  }
  std::string label = "persist download resume state";
  co_return co_await platform::replace_file_atomically(std::move(path), std::move(*bytes),
                                                       std::move(label));
}

VoidResult persist_download_resume_state_blocking(const std::filesystem::path& path,
                                                  const DownloadResumeState& state) {
  auto bytes = serialize_download_resume_state(state);
  if (!bytes) {
    return fail(std::move(bytes.error()));
  }
  return platform::replace_file_atomically_blocking(path, *bytes, "persist download resume state");
}

async::Task<VoidResult> persist_download_chunk(std::shared_ptr<SharedResumeState> shared,
                                               std::filesystem::path sidecar_path,
                                               DownloadResumeChunk chunk) {
  // The guard lives in this frame: it is released when the save ends, and also when a cancelled
  // caller unwinds the frame.
  async::AsyncMutex::Guard guard = co_await shared->mutex.lock();
  // The chunk stays in shared->state even when the save below fails, so the next successful save
  // of any chunk writes it too.
  record_chunk(shared->state, chunk);
  // shared->state is passed by reference; the guard and the shared pointer in this frame keep it
  // alive and unchanged until the save finishes.
  co_return co_await persist_download_resume_state(std::move(sidecar_path), shared->state);
}

bool resume_state_matches(const DownloadResumeState& state, std::string_view fileKey,
                          std::uint64_t fileSize, std::uint64_t chunkSize,
                          std::uint64_t chunkCount) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // More entries than chunks cannot all be distinct chunks, so the list is refused before the
  // per-entry checks.
  if (state.version != kDownloadResumeVersion || state.fileKey != fileKey ||
      state.fileSize != fileSize || state.chunkSize != chunkSize ||
      state.completed.size() > chunkCount) {
    return false;
  }
  std::vector<std::uint64_t> indexes;
  indexes.reserve(state.completed.size());
  for (const DownloadResumeChunk& chunk : state.completed) {
    if (chunk.index >= chunkCount) {
      return false;
    }
    // index > max / chunkSize is exactly the case where index * chunkSize would overflow. With
    // chunkSize 0 every start is 0 and every end is 0, so any entry is refused below.
    if (chunkSize != 0 && chunk.index > kMax / chunkSize) {
      return false;
    }
    const std::uint64_t start = chunk.index * chunkSize;
    if (start > fileSize) {
      return false;
    }
    // The end saturates at the 64-bit maximum before being capped at the file size. Example:
    // fileSize 10, chunkSize 4: index 1 needs len 4, and index 2 (start 8, end min(10, 12) = 10)
    // needs len 2.
    const std::uint64_t end =
        std::min(fileSize, chunkSize > kMax - start ? kMax : start + chunkSize);
    // end <= start rejects a chunk starting exactly at the file's end, which would be empty.
    if (end <= start || chunk.len != end - start) {
      return false;
    }
    indexes.push_back(chunk.index);
  }
  // The entries need not be sorted here; duplicates are found in a sorted copy of their indexes.
  std::sort(indexes.begin(), indexes.end());
  return std::adjacent_find(indexes.begin(), indexes.end()) == indexes.end();
}

}  // namespace tovrel::download
