/*
 * Turns server-supplied ids into pieces of local names. One filter keeps up to 64 ASCII letters,
 * digits, "-" and "_". sanitize_local_id adds the CRC-32 of the whole id, download_file_key falls
 * back to a CRC-32 of path, name and size, and ledger_file_key appends the entry index.
 */
#include "core/download/local_ids.hpp"

#include "core/base/crc32.hpp"

namespace tovrel::download {

namespace {

constexpr std::size_t kMaxKeptCharacters = 64;

bool is_kept(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

std::string kept_characters(std::string_view id) {
  std::string kept;
  for (const char c : id) {
    // Checked before each character, so scanning stops once 64 are kept; the later characters are
    // still covered by the caller's checksum.
    if (kept.size() == kMaxKeptCharacters) {
      break;
    }
    if (is_kept(c)) {
      kept += c;
    }
  }
  return kept;
}

}  // namespace

std::string sanitize_local_id(std::string_view id) {
  std::string out = kept_characters(id);
  if (out.empty()) {
    out = "download";
  }
  out += '-';
  out += crc32_hex(crc32_update(0, id.data(), id.size()));
  return out;
}

std::string download_file_key(const api::ManifestFile& file) {
  if (file.fileId) {
    std::string key = kept_characters(*file.fileId);
    if (!key.empty()) {
      return key;
    }
  }
  std::string identity = file.relativePath.value_or("");
  // The NUL separators keep a relativePath of "ab" with fileName "c" apart from "a" with "bc".
  identity += '\0';
  identity += file.fileName;
  identity += '\0';
  identity += std::to_string(file.sizeBytes);
  std::string key = "legacy-";
  key += crc32_hex(crc32_update(0, identity.data(), identity.size()));
  return key;
}

std::string ledger_file_key(const api::ManifestFile& file, std::size_t index) {
  std::string key = download_file_key(file);
  key += ':';
  key += std::to_string(index);
  return key;
}

}  // namespace tovrel::download
