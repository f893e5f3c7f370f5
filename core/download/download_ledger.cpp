/*
 * Reads, writes and removes the JSON ledger file of one download id in a destination folder.
 * Loading reads the file on the blocking pool and falls back to a fresh ledger on any failure or
 * mismatch. Saving either serialises the whole ledger or hands over bytes already rendered by
 * DownloadLedgerText; both go to an atomic file replace. DownloadLedgerText keeps the head text
 * and each entry's compact text with its end offset in the joined bytes. A later render with the
 * same head therefore only cuts the bytes back after the last unchanged entry and appends the
 * rest.
 */
#include "core/download/download_ledger.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "core/async/runtime.hpp"
#include "core/download/local_ids.hpp"
#include "core/download/state_file.hpp"
#include "core/json/compact_writer.hpp"
#include "core/json/decode.hpp"
#include "core/platform/durable_fs.hpp"

namespace tovrel::download {

std::filesystem::path download_ledger_path(const std::filesystem::path& folder,
                                           std::string_view downloadId) {
  std::string name = ".tovrel-";
  // For example, folder "out" and an id that sanitises to "abc" give
  // out/.tovrel-abc.download.json.
  name += sanitize_local_id(downloadId);
  name += ".download.json";
  return folder / name;
}

Result<DownloadTransferResume> read_download_ledger(std::string_view document) {
  return json::decode_file<DownloadTransferResume>(document);
}

namespace {

constexpr std::string_view kPersistLabel = "persist download ledger";

// Everything before the first entry: the members in front of "completed" and its "[".
void write_ledger_head(json::CompactWriter& w, const DownloadTransferResume& ledger) {
  json::encode_head(w, ledger, &DownloadTransferResume::completed);
  w.begin_array();
}

// Keeps the writer's message and puts a fixed prefix before it, always as an Other error.
CoreError serialize_failure(const CoreError& writer_error) {
  std::string message = "serialize download ledger: ";
  message += writer_error.text;
  return CoreError::other(std::move(message));
}

}  // namespace

Result<std::string> serialize_download_ledger(const DownloadTransferResume& ledger) {
  json::CompactWriter w;
  json::encode(w, ledger);
  auto text = std::move(w).finish();
  if (!text) {
    return fail(serialize_failure(text.error()));
  }
  return text;
}

Result<std::string_view> DownloadLedgerText::render(const DownloadTransferResume& ledger,
                                                    std::size_t unchanged) {
  json::CompactWriter head_writer;
  write_ledger_head(head_writer, ledger);
  auto head = std::move(head_writer).finish();
  if (!head) {
    return fail(serialize_failure(head.error()));
  }
  const std::vector<DownloadCompletedFile>& completed = ledger.completed;
  // The first place whose text must be made again; the ones before it stay in bytes_.
  std::size_t kept = std::min({unchanged, entries_.size(), completed.size()});
  // The first `kept` places are trusted without a look; the loop then extends them over entries
  // whose stored file still equals the ledger's. For example, unchanged 3 with 5 rendered and 6 in
  // the ledger, where place 3 is equal and place 4 differs, gives kept 4.
  while (kept < entries_.size() && kept < completed.size() &&
         entries_[kept].file == completed[kept]) {
    ++kept;
  }
  // Entries from `kept` on are dropped here and made again below.
  entries_.resize(kept);
  if (*head != head_) {
    // Another head moves every entry: the texts stay, the bytes are joined again.
    head_ = std::move(*head);
    // The joined bytes restart from the new head, with a comma before each entry but the first;
    // each end offset is recorded again because every entry has moved.
    bytes_ = head_;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (i != 0) {
        bytes_ += ',';
      }
      bytes_ += entries_[i].text;
      entries_[i].end = bytes_.size();
    }
  } else {
    // Same head: the bytes are cut back to the end of the last kept entry, or to the head when
    // none is kept, which also drops the old closing "]}".
    bytes_.resize(kept == 0 ? head_.size() : entries_[kept - 1].end);
  }
  for (std::size_t i = kept; i < completed.size(); ++i) {
    json::CompactWriter w;
    json::encode(w, completed[i]);
    auto text = std::move(w).finish();
    if (!text) {
      return fail(serialize_failure(text.error()));
    }
    // Index 0 is the array's first element, so only it goes without a comma, whether or not
    // earlier entries were kept.
    if (i != 0) {
      bytes_ += ',';
    }
    bytes_ += *text;
    entries_.push_back(Entry{completed[i], std::move(*text), bytes_.size()});
  }
  // Closes the "completed" array and then the object, because the head holds every member in front
  // of "completed".
  bytes_ += "]}";
  return std::string_view(bytes_);
}

async::Task<DownloadTransferResume> load_download_ledger(std::filesystem::path path,
                                                         std::string downloadId) {
  auto stored = co_await async::run_blocking([&path]() -> std::optional<DownloadTransferResume> {
    auto text = read_state_file(path, kMaxDownloadLedgerBytes);
    // An error and an absent or empty state file both lead to the fresh ledger below.
    if (!text || !*text) {
      return std::nullopt;
    }
    auto ledger = read_download_ledger(**text);
    if (!ledger) {
      return std::nullopt;
    }
    return std::move(*ledger);
  });
  // The pool job's own result can also fail; that case, like a ledger of another version or
  // download id, yields a fresh ledger.
  if (stored && *stored && (*stored)->version == kDownloadLedgerVersion &&
      (*stored)->downloadId == downloadId) {
    co_return std::move(**stored);
  }
  // A fresh ledger has the current version and no completed files.
  DownloadTransferResume fresh;
  fresh.downloadId = std::move(downloadId);
  co_return fresh;
}

async::Task<VoidResult> persist_download_ledger(std::filesystem::path path,
                                                const DownloadTransferResume& ledger) {
  auto bytes = serialize_download_ledger(ledger);
  if (!bytes) {
    co_return fail(std::move(bytes.error()));
  }
  std::string label(kPersistLabel);
  co_return co_await platform::replace_file_atomically(std::move(path), std::move(*bytes),
                                                       std::move(label));
}

async::Task<VoidResult> persist_download_ledger_bytes(std::filesystem::path path,
                                                      std::string_view bytes) {
  std::string label(kPersistLabel);
  // Only a view is passed on, so the caller's bytes must outlive the await.
  co_return co_await platform::replace_file_atomically_from(std::move(path), bytes,
                                                            std::move(label));
}

VoidResult persist_download_ledger_bytes_blocking(const std::filesystem::path& path,
                                                  std::string_view bytes) {
  return platform::replace_file_atomically_blocking(path, bytes, kPersistLabel);
}

async::Task<void> remove_download_ledger(std::filesystem::path folder, std::string downloadId) {
  const std::filesystem::path path = download_ledger_path(folder, downloadId);
  co_await async::run_blocking([&path] {
    struct stat st {};
    // lstat does not follow a symlink, so only a regular file at the path itself is unlinked;
    // unlink's result is ignored.
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      ::unlink(path.c_str());
    }
  });
}

}  // namespace tovrel::download
