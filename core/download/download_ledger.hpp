#pragma once
// The download ledger: the files of one download id already published into a destination
// folder, so that a restarted download skips them. One compact JSON file in that folder.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/async/task.hpp"
#include "core/base/error.hpp"
#include "core/json/record.hpp"

namespace tovrel::download {

inline constexpr std::uint8_t kDownloadLedgerVersion = 1;
// Far above any real transfer's ledger; a larger file is not read at all.
inline constexpr std::size_t kMaxDownloadLedgerBytes = 64 * 1024 * 1024;

struct DownloadCompletedFile {
  std::string fileKey;       // ledger_file_key of the manifest entry
  std::string relativePath;  // where it was published, relative to the destination
  std::uint64_t fileSize = 0;
  std::uint32_t crc32 = 0;

  bool operator==(const DownloadCompletedFile&) const = default;
};

constexpr auto json_record(std::type_identity<DownloadCompletedFile>) {
  using R = DownloadCompletedFile;
  return json::record<R>("DownloadCompletedFile")
      .field("fileKey", &R::fileKey)
      .field("relativePath", &R::relativePath)
      .field("fileSize", &R::fileSize)
      .field("crc32", &R::crc32);
}

struct DownloadTransferResume {
  std::uint8_t version = kDownloadLedgerVersion;
  std::string downloadId;
  std::vector<DownloadCompletedFile> completed;  // in the order they were entered

  bool operator==(const DownloadTransferResume&) const = default;
};

constexpr auto json_record(std::type_identity<DownloadTransferResume>) {
  using R = DownloadTransferResume;
  return json::record<R>("DownloadTransferResume")
      .field("version", &R::version)
      .field("downloadId", &R::downloadId)
      .field("completed", &R::completed);
}

// A ledger's file bytes kept ready between the saves of one run: each entry is written out once,
// when it is first saved, and a save after entries were added only appends theirs to the bytes
// of the one before, instead of serialising the whole ledger again (a run saves after every file
// it publishes). The bytes are serialize_download_ledger's.
class DownloadLedgerText {
 public:
  // The bytes of `ledger`, valid until the next call; the serializer's error otherwise. The first
  // `unchanged` entries are taken to be as the previous successful call saw them, without a look
  // (0: each entry is compared with what was rendered for its place).
  Result<std::string_view> render(const DownloadTransferResume& ledger, std::size_t unchanged = 0);

 private:
  struct Entry {
    DownloadCompletedFile file;
    std::string text;  // its compact object
    std::size_t end;   // where its text ends in bytes_
  };
  std::string head_;            // the bytes before the first entry
  std::vector<Entry> entries_;  // entry i was made from ledger.completed[i] when it equals it
  std::string bytes_;           // head_, then the entries' texts, then the closing "]}"
};

// folder / ".tovrel-{sanitize_local_id(downloadId)}.download.json"
std::filesystem::path download_ledger_path(const std::filesystem::path& folder,
                                           std::string_view downloadId);

// Strict reading of a ledger document: one record in its object or array form, every field
// present, integers within their type, nothing but white space after it. Other on failure.
Result<DownloadTransferResume> read_download_ledger(std::string_view document);

// The exact bytes of the file: compact, members in declaration order, "version" first. Other
// "serialize download ledger: {}" when a text is not valid UTF-8.
Result<std::string> serialize_download_ledger(const DownloadTransferResume& ledger);

// The ledger stored at path when it is a version 1 ledger of this very download id; otherwise
// (missing, unreadable, not a regular file, malformed, another id) a fresh one. Never fails,
// never writes.
async::Task<DownloadTransferResume> load_download_ledger(std::filesystem::path path,
                                                         std::string downloadId);

// Replaces the file at path whole (atomically, mode 0600). Errors: the serializer's, or Io
// "persist download ledger: {}" from the replace, which then leaves the old file as it was.
// ledger must stay alive until the returned task has finished.
async::Task<VoidResult> persist_download_ledger(std::filesystem::path path,
                                                const DownloadTransferResume& ledger);

// persist_download_ledger for bytes already serialised (DownloadLedgerText); the same errors.
// bytes must stay alive until the returned task has finished.
async::Task<VoidResult> persist_download_ledger_bytes(std::filesystem::path path,
                                                      std::string_view bytes);

// persist_download_ledger_bytes for callers already on the blocking pool: Io "persist download
// ledger: {}".
VoidResult persist_download_ledger_bytes_blocking(const std::filesystem::path& path,
                                                  std::string_view bytes);

// Deletes the ledger of this download id in folder; every failure is ignored, and anything
// there that is not a regular file is left alone.
async::Task<void> remove_download_ledger(std::filesystem::path folder, std::string downloadId);

}  // namespace tovrel::download
