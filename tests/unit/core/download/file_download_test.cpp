/*
 * Tests the download helpers: chunk sizing, turning a published path into ledger text, checking
 * whether a ledger entry still matches the file on disk, and how ledger changes are versioned and
 * written. The asynchronous calls run to completion through a Runtime's block_on. The ledger tests
 * record or forget entries on a DownloadRun, then call persist_ledger_through with the version
 * that change returned and read back the ledger file at run.ledgerPath.
 */
#include "core/download/file_download.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/base/crc32.hpp"
#include "tests/unit/core/platform/temp_dir.hpp"

namespace tovrel::download {
namespace {

namespace fs = std::filesystem;

// Binary mebibyte; the chunk sizes below are written as multiples of it.
constexpr std::uint64_t kMiB = 1024 * 1024;

// Builds a manifest file carrying only a size and the range flag, the two inputs whose effect on
// download_chunk_size is tested here.
api::ManifestFile sized(std::uint64_t size, std::optional<bool> ranged) {
  api::ManifestFile file;
  file.fileName = "f.bin";
  file.sizeBytes = size;
  file.rangeSupported = ranged;
  return file;
}

// 128 GiB over 32 MiB chunks is exactly 4096 chunks, so that size is the last one that keeps the
// 32 MiB floor.
TEST(DownloadChunkSize, AtLeast32MiBAndAtMost4096Chunks) {
  struct Case {
    std::uint64_t size;
    std::optional<bool> ranged;
    std::uint64_t chunk;
  };
  // Worked cases: 200 GiB (214'748'364'800) / 4096 = 52'428'800 bytes, above the 32 MiB floor;
  // UINT64_MAX / 4096 rounds up to 2^52. With ranges off (false), the chunk is the whole size and
  // never below 1, even for an empty file. An unknown flag (nullopt) gives the same results as
  // true.
  const std::vector<Case> cases = {
      {10 * kMiB, std::nullopt, 32 * kMiB},
      {10 * kMiB, true, 32 * kMiB},
      {0, std::nullopt, 32 * kMiB},
      {128ULL * 1024 * kMiB, std::nullopt, 32 * kMiB},
      // One byte more needs 33 MiB chunks to stay within 4096 of them.
      {128ULL * 1024 * kMiB + 1, std::nullopt, 33 * kMiB},
      {214'748'364'800ULL, std::nullopt, 52'428'800},
      {214'748'364'800ULL, true, 52'428'800},
      {UINT64_MAX, std::nullopt, std::uint64_t{1} << 52},
      // Without ranges the file is one chunk.
      {0, false, 1},
      {1, false, 1},
      {10 * kMiB, false, 10 * kMiB},
      {214'748'364'800ULL, false, 214'748'364'800ULL},
  };
  for (const auto& c : cases) {
    const auto chunk = download_chunk_size(sized(c.size, c.ranged));
    EXPECT_EQ(chunk, c.chunk) << c.size << " ranged " << (c.ranged ? int(*c.ranged) : -1);
    // The 4096-chunk bound is checked only where chunking applies: ranges allowed or unknown and a
    // non-empty file. (size - 1) / chunk + 1 is a ceiling division that cannot overflow, even at
    // UINT64_MAX.
    if (c.size > 0 && c.ranged.value_or(true)) {
      EXPECT_LE((c.size - 1) / chunk + 1, 4096u) << c.size;
    }
  }
}

// The destination is removed whole path component by component, so a trailing slash or a leading
// "." does not matter. A path outside the destination comes back unchanged.
TEST(LedgerRelativeText, StripsTheDestinationComponentByComponent) {
  struct Case {
    fs::path destination, published;
    std::string text;
  };
  const std::vector<Case> cases = {
      {".", "./a.txt", "a.txt"},
      {".", "./dir/sub/a (1).txt", "dir/sub/a (1).txt"},
      {"out", "out/dir/a.txt", "dir/a.txt"},
      {"out/", "out/dir/a.txt", "dir/a.txt"},
      {"/tmp/x/out", "/tmp/x/out/a.txt", "a.txt"},
      // Not a text prefix: "out" is not a folder of "outer".
      {"out", "outer/a.txt", "outer/a.txt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ledger_relative_text(c.destination, c.published), c.text)
        << c.destination << " " << c.published;
  }
}

// Builds dest/dir/a.txt inside a temporary root, plus outside.txt beside dest with the same bytes,
// so a path that escapes dest would find a file that matches.
class LedgerCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dest_ = root_.path() / "dest";
    fs::create_directories(dest_ / "dir");
    write(dest_ / "dir" / "a.txt", content_);
    write(root_.path() / "outside.txt", content_);
  }

  static void write(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
  }

  // Checksum of the whole string, starting from 0; it is the value stored in ledger entries.
  static std::uint32_t crc_of(const std::string& s) { return crc32_update(0, s.data(), s.size()); }

  // Runs check_ledger_entry against dest_ on the fixture's runtime and waits for its Result.
  Result<LedgerCheck> check(const DownloadCompletedFile& entry, const api::ManifestFile& file,
                            StopFlag stop = {}) {
    return rt_.block_on(check_ledger_entry(dest_, entry, file, stop));
  }

  // Ledger entry whose size and checksum match content_, so only the given relative path varies
  // unless a case overrides a field.
  DownloadCompletedFile entry(std::string relative) const {
    return {"key:0", std::move(relative), content_.size(), crc_of(content_)};
  }

  // Manifest crc is an optional string so cases can pass it missing, badly formed or matching.
  api::ManifestFile file(std::optional<std::string> crc) const {
    api::ManifestFile f;
    f.fileName = "a.txt";
    f.sizeBytes = content_.size();
    f.crc32 = std::move(crc);
    return f;
  }

  tovrel::testing::TempDir root_;
  fs::path dest_;
  std::string content_ = "the published bytes";
  async::Runtime rt_{2};
};

TEST_F(LedgerCheckTest, ReusableOnlyWhileTheFileOnDiskStillMatches) {
  const std::string hex = crc32_hex(crc_of(content_));
  std::string upper = hex;
  for (auto& c : upper) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // Flipping the lowest bit gives a checksum that surely differs from the content's.
  const std::string other_hex = crc32_hex(crc_of(content_) ^ 1);

  // Set-ups beside the good file.
  ASSERT_EQ(::symlink((dest_ / "dir" / "a.txt").c_str(), (dest_ / "link.txt").c_str()), 0);
  // A FIFO would block a plain read, so the check has to reject it without opening it to hash.
  ASSERT_EQ(::mkfifo((dest_ / "fifo").c_str(), 0600), 0);
  // "up" links to the temporary root, so "up/outside.txt" reaches a real file outside dest through
  // names that look plain.
  ASSERT_EQ(::symlink(root_.path().c_str(), (dest_ / "up").c_str()), 0);
  fs::create_directories(dest_ / "folder");
  // Same length as content_ but other bytes: only hashing the disk file can tell it apart.
  write(dest_ / "same-size.txt", std::string(content_.size(), 'x'));
  write(dest_ / "longer.txt", content_ + "!");

  struct Case {
    std::string name;
    DownloadCompletedFile entry;
    api::ManifestFile file;
    LedgerCheck expected;
  };
  auto with_size = [&](std::uint64_t size) {
    auto e = entry("dir/a.txt");
    e.fileSize = size;
    return e;
  };
  auto with_crc = [&](std::uint32_t crc) {
    auto e = entry("dir/a.txt");
    e.crc32 = crc;
    return e;
  };
  // Any unusual path form is reported as Stale rather than normalised, even when it would resolve
  // to the good file. An unreadable manifest crc falls back to the entry's own checksum, so "entry
  // crc differs, zz" is still Stale.
  const std::vector<Case> cases = {
      {"match", entry("dir/a.txt"), file(hex), LedgerCheck::Reusable},
      {"no manifest crc", entry("dir/a.txt"), file(std::nullopt), LedgerCheck::Reusable},
      {"upper-case crc", entry("dir/a.txt"), file(upper), LedgerCheck::Reusable},
      {"crc with spaces", entry("dir/a.txt"), file(" " + hex + "\t"), LedgerCheck::Reusable},
      // Forms other than 8 hex digits are not compared: the disk decides.
      {"zz crc", entry("dir/a.txt"), file("zz"), LedgerCheck::Reusable},
      {"prefixed crc", entry("dir/a.txt"), file("0x" + hex), LedgerCheck::Reusable},
      {"manifest crc differs", entry("dir/a.txt"), file(other_hex), LedgerCheck::Stale},
      {"entry size differs", with_size(content_.size() + 1), file(hex), LedgerCheck::Stale},
      {"entry crc differs, zz", with_crc(crc_of(content_) ^ 1), file("zz"), LedgerCheck::Stale},
      {"moved away", entry("dir/gone.txt"), file(hex), LedgerCheck::Stale},
      {"link", entry("link.txt"), file(hex), LedgerCheck::Stale},
      {"fifo", entry("fifo"), file(std::nullopt), LedgerCheck::Stale},
      {"folder", entry("folder"), file(std::nullopt), LedgerCheck::Stale},
      {"same size, other bytes", entry("same-size.txt"), file("zz"), LedgerCheck::Stale},
      {"longer on disk", entry("longer.txt"), file(hex), LedgerCheck::Stale},
      {"empty path", entry(""), file(hex), LedgerCheck::Stale},
      {"absolute", entry((dest_ / "dir" / "a.txt").string()), file(hex), LedgerCheck::Stale},
      {"parent step", entry("../outside.txt"), file(hex), LedgerCheck::Stale},
      {"inner parent step", entry("dir/../dir/a.txt"), file(hex), LedgerCheck::Stale},
      {"dot step", entry("./dir/a.txt"), file(hex), LedgerCheck::Stale},
      {"trailing slash", entry("dir/a.txt/"), file(hex), LedgerCheck::Stale},
      // Plain names, but through a link that leads out of the destination.
      {"outside through a link", entry("up/outside.txt"), file(hex), LedgerCheck::Stale},
  };
  for (const auto& c : cases) {
    const auto result = check(c.entry, c.file);
    // Rejections come back as the Stale value, not as errors; an error here means the check itself
    // failed.
    ASSERT_TRUE(result) << c.name << ": " << format_core_error(result.error());
    EXPECT_EQ(*result, c.expected) << c.name;
  }
  // Nothing was changed on disk.
  std::ifstream in(dest_ / "dir" / "a.txt", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content_);
}

// The flag is set before the call, so hashing is cancelled at once and the result is an error
// rather than a verdict.
TEST_F(LedgerCheckTest, StopFlagEndsTheHashWithCancelled) {
  StopFlag stop;
  stop.set();
  const auto result = check(entry("dir/a.txt"), file(std::nullopt), stop);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), CoreError::cancelled());
}

// A ledger write takes in every change made before it began; a file whose change a write already
// took in does not wait for another; a failed write leaves the changes to the next.
TEST(LedgerWrites, OneWriteCoversEveryChangeMadeBeforeIt) {
  tovrel::testing::TempDir dir;
  async::Runtime runtime(2);
  DownloadTransferResume loaded;
  loaded.downloadId = "dl1";
  // The run starts from the loaded resume state; its ledger file goes under the destination at
  // run.ledgerPath.
  DownloadRun run(DownloadJob{.taskId = "get", .downloadId = "dl1", .destination = dir.path()},
                  nullptr, nullptr, nullptr, loaded);
  // record_ledger_entry returns the version of this change; persist_ledger_through(version) waits
  // until a write covering that version has reached the disk.
  auto change = [&](const std::string& key) { return record_ledger_entry(run, {key, key, 1, 0}); };
  auto persist = [&](std::uint64_t version) {
    return runtime.block_on(persist_ledger_through(run, version));
  };
  auto on_disk = [&] {
    std::vector<std::string> keys;
    for (const auto& f : runtime.block_on(load_download_ledger(run.ledgerPath, "dl1")).completed) {
      keys.push_back(f.fileKey);
    }
    return keys;
  };

  const std::uint64_t a = change("a");
  const std::uint64_t b = change("b");
  // Persisting through a also writes b, since b was recorded before this write began.
  ASSERT_TRUE(persist(a));
  EXPECT_EQ(on_disk(), (std::vector<std::string>{"a", "b"}));
  fs::remove(run.ledgerPath);
  // The ledger file was removed, and it stays absent after persist(b) returns true. This shows b
  // counted as written by the first write and started no new one.
  ASSERT_TRUE(persist(b));
  EXPECT_FALSE(fs::exists(run.ledgerPath)) << "b was on disk already: no second write";

  const std::uint64_t c = change("c");
  // Moving the directory away makes the next write fail, and c stays pending.
  fs::rename(dir.path(), dir.path().string() + ".away");
  EXPECT_FALSE(persist(c));
  fs::rename(dir.path().string() + ".away", dir.path());
  // The retry writes the whole ledger, so a and b come back together with c, although the file had
  // been deleted.
  ASSERT_TRUE(persist(c));
  EXPECT_EQ(on_disk(), (std::vector<std::string>{"a", "b", "c"}));
}

// Entries replaced or forgotten in the middle of the ledger reach the disk as the ledger then
// stands, also when earlier writes were extended in place.
TEST(LedgerWrites, EntriesReplacedOrForgottenAreWrittenAsTheLedgerStands) {
  tovrel::testing::TempDir dir;
  async::Runtime runtime(2);
  DownloadTransferResume loaded;
  loaded.downloadId = "dl1";
  // The loaded ledger already holds two entries for key b.
  loaded.completed = {{"a", "a", 1, 1}, {"b", "b", 2, 2}, {"c", "c", 3, 3}, {"b", "b2", 2, 2}};
  DownloadRun run(DownloadJob{.taskId = "get", .downloadId = "dl1", .destination = dir.path()},
                  nullptr, nullptr, nullptr, loaded);
  auto written = [&] {
    std::ifstream in(run.ledgerPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // Compares the file byte for byte with a serialisation of the loaded state holding only the
  // given entries, so fields other than completed must also survive.
  auto expect_on_disk = [&](const std::vector<DownloadCompletedFile>& entries) {
    DownloadTransferResume want = loaded;
    want.completed = entries;
    EXPECT_EQ(written(), serialize_download_ledger(want).value());
  };

  // With duplicate keys, the first entry found for b is the earlier one.
  EXPECT_EQ(find_ledger_entry(run, "b"), (DownloadCompletedFile{"b", "b", 2, 2}));
  EXPECT_EQ(find_ledger_entry(run, "d"), std::nullopt);
  ASSERT_TRUE(
      runtime.block_on(persist_ledger_through(run, record_ledger_entry(run, {"d", "d", 4, 4}))));
  expect_on_disk(
      {{"a", "a", 1, 1}, {"b", "b", 2, 2}, {"c", "c", 3, 3}, {"b", "b2", 2, 2}, {"d", "d", 4, 4}});
  // Both entries of b go; the new one comes last.
  ASSERT_TRUE(
      runtime.block_on(persist_ledger_through(run, record_ledger_entry(run, {"b", "b3", 2, 9}))));
  expect_on_disk({{"a", "a", 1, 1}, {"c", "c", 3, 3}, {"d", "d", 4, 4}, {"b", "b3", 2, 9}});
  ASSERT_TRUE(runtime.block_on(persist_ledger_through(run, forget_ledger_entry(run, "a"))));
  ASSERT_TRUE(
      runtime.block_on(persist_ledger_through(run, record_ledger_entry(run, {"e", "e", 5, 5}))));
  expect_on_disk({{"c", "c", 3, 3}, {"d", "d", 4, 4}, {"b", "b3", 2, 9}, {"e", "e", 5, 5}});
  EXPECT_EQ(find_ledger_entry(run, "a"), std::nullopt);
  EXPECT_EQ(find_ledger_entry(run, "b"), (DownloadCompletedFile{"b", "b3", 2, 9}));
}

}  // namespace
}  // namespace tovrel::download
