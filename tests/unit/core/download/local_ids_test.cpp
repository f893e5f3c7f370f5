/*
 * Tests how download identifiers are made safe for local use. sanitize_local_id keeps only safe
 * characters and cuts the result to 64 of them. It adds a dash and an eight-hex-digit checksum of
 * the whole original id, so ids that filter to the same text stay apart. download_file_key uses
 * the filtered file id when anything is left of it, else a "legacy-" key made from path, name and
 * size. ledger_file_key adds the manifest index.
 */
#include "core/download/local_ids.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tovrel::download {
namespace {

TEST(SanitizeLocalId, KeepsSafeCharactersAndAppendsTheChecksumOfTheWholeId) {
  struct Case {
    std::string id;
    std::string expected;
  };
  // When nothing usable is left, the prefix "download" is used. The 100-char case cuts to 60 A,
  // "-_", then two b, which makes 64 characters before the suffix.
  const Case cases[] = {
      {"abc", "abc-352441c2"},
      {"", "download-00000000"},
      {"%%%", "download-623059b9"},
      {"\xc3\xa9\xc3\xa9", "download-dcc867da"},  // only non-ASCII letters
      {"\xc3\xab\xc3\xab", "download-3142d298"},  // ... kept apart by the checksum
      {"a/b:c", "abc-2060e75d"},
      {"dl/../x", "dlx-e0ceb2f8"},
      {std::string(100, 'x'), std::string(64, 'x') + "-5e0e5d8f"},
      {std::string(60, 'A') + "-_" + std::string(38, 'b'), std::string(60, 'A') + "-_bb-cb8984c8"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sanitize_local_id(c.id), c.expected) << c.id;
  }
}

// Builds a manifest entry from the parts that can form its identity; the URL is fixed and is the
// same in every case.
api::ManifestFile manifest_file(std::optional<std::string> file_id,
                                std::optional<std::string> relative_path, std::string name,
                                std::uint64_t size) {
  api::ManifestFile f;
  f.fileId = std::move(file_id);
  f.relativePath = std::move(relative_path);
  f.fileName = std::move(name);
  f.sizeBytes = size;
  f.url = "https://storage.example/x?sig=1";
  return f;
}

TEST(DownloadFileKey, FileIdFilteredElseLegacyChecksumOfPathNameAndSize) {
  struct Case {
    api::ManifestFile file;
    std::string expected;
  };
  // Unlike sanitize_local_id, a file id that is kept gets no checksum suffix: "a/b:c" becomes
  // "abc", and 70 k are cut to 64. An absent path and an empty path give the same key, but a
  // backslash path gives a different one.
  const Case cases[] = {
      {manifest_file("a/b:c", "sub/dir", "report.pdf", 12345), "abc"},
      {manifest_file("F_1-x", std::nullopt, "r", 1), "F_1-x"},
      {manifest_file(std::string(70, 'k'), std::nullopt, "r", 1), std::string(64, 'k')},
      // No usable id: the same legacy key whether the id is absent, empty or all dropped.
      {manifest_file(std::nullopt, "sub/dir", "report.pdf", 12345), "legacy-1234f44a"},
      {manifest_file("", "sub/dir", "report.pdf", 12345), "legacy-1234f44a"},
      {manifest_file("/:.", "sub/dir", "report.pdf", 12345), "legacy-1234f44a"},
      // Each part of the identity counts, as given (no trimming, no separator conversion).
      {manifest_file(std::nullopt, std::nullopt, "report.pdf", 12345), "legacy-b5d1f4b2"},
      {manifest_file(std::nullopt, "", "report.pdf", 12345), "legacy-b5d1f4b2"},
      {manifest_file(std::nullopt, "sub/dir", "report.txt", 12345), "legacy-948d0cc5"},
      {manifest_file(std::nullopt, "sub/dir", "report.pdf", 12346), "legacy-8b3da5f0"},
      {manifest_file(std::nullopt, "sub/dir", "report.pdf", 0), "legacy-817908a1"},
      {manifest_file(std::nullopt, "sub\\dir", "report.pdf", 12345), "legacy-41e70c6c"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(download_file_key(c.file), c.expected) << c.file.fileName;
  }
}

// The key is followed by ":" and the file's manifest index, even at index 4096.
TEST(LedgerFileKey, AppendsTheManifestIndex) {
  EXPECT_EQ(ledger_file_key(manifest_file("id-1", std::nullopt, "a", 1), 0), "id-1:0");
  EXPECT_EQ(ledger_file_key(manifest_file(std::nullopt, "sub/dir", "report.pdf", 12345), 4096),
            "legacy-1234f44a:4096");
}

}  // namespace
}  // namespace tovrel::download
