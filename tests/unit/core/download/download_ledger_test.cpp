/*
 * Tests the download ledger: the name of its file, how strictly a stored document is read, and how
 * it is written, rendered from kept text and removed. Each async call runs to the end on its own
 * one-thread runtime through block_on, so every check sees a finished result. Loading never
 * reports an error: a missing, unreadable or refused file gives a fresh ledger with only the
 * requested id. Persisting returns a result whose errors are compared exactly. A successful write
 * leaves one 0600 file at the path and replaces a link rather than following it; a failed write
 * leaves the previous file as it was.
 */
#include "core/download/download_ledger.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/async/runtime.hpp"
#include "tests/unit/core/platform/temp_dir.hpp"

namespace tovrel::download {
namespace {

using tovrel::testing::file_mode;
using tovrel::testing::read_file;
using tovrel::testing::TempDir;
using tovrel::testing::write_file;

// The id that every helper and expectation uses, unless a test passes another one.
constexpr const char* kId = "dl-1";

// A ledger with only the id set and an empty completed list; a refused or missing file loads as
// exactly this, so tests compare against it to detect a refusal.
DownloadTransferResume fresh_ledger() {
  DownloadTransferResume ledger;
  ledger.downloadId = kId;
  return ledger;
}

// Built on fresh_ledger, so an expected value differs from the refused result only in its entries.
DownloadTransferResume ledger_with(std::vector<DownloadCompletedFile> completed) {
  DownloadTransferResume ledger = fresh_ledger();
  ledger.completed = std::move(completed);
  return ledger;
}

// The id defaults to kId, so a stored document written for any other id loads as a fresh ledger.
DownloadTransferResume load(const std::filesystem::path& path, std::string id = kId) {
  async::Runtime rt(1);
  return rt.block_on(load_download_ledger(path, std::move(id)));
}

// Returns the VoidResult itself, so tests can check both success and the exact error.
VoidResult persist(const std::filesystem::path& path, const DownloadTransferResume& ledger) {
  async::Runtime rt(1);
  return rt.block_on(persist_download_ledger(path, ledger));
}

// The ledger is a hidden file inside the given folder, and the id is reduced before use: "../x"
// keeps only "x", so an id cannot lead the name out of the folder. The hexadecimal part is pinned
// as given.
TEST(DownloadLedgerPath, NamesTheFileAfterTheSanitizedId) {
  EXPECT_EQ(download_ledger_path("/dest/folder", "abc"),
            std::filesystem::path("/dest/folder/.tovrel-abc-352441c2.download.json"));
  EXPECT_EQ(download_ledger_path("d", "../x"),
            std::filesystem::path("d/.tovrel-x-1fb8ad98.download.json"));
}

// Every document is loaded from a file for download id "dl-1"; a document the strict rules
// refuse gives a fresh ledger.
TEST(LoadDownloadLedger, AcceptsOnlyWhatTheStrictRulesAllow) {
  // The expected result for every accepted document below; 4294967295 is the largest 32-bit crc32.
  const DownloadTransferResume one = ledger_with({{"f1:0", "a/b.txt", 3, 4294967295u}});
  struct Case {
    const char* name;
    std::string document;
    DownloadTransferResume expected;
  };
  // Accepted shapes: an object with named members in any order, or a positional array [version,
  // id, entries] whose entries are [fileKey, relativePath, fileSize, crc32]. The two shapes may be
  // mixed, such as an object holding array entries. Unknown members are skipped whatever their
  // value, names must match exactly (so "Version" and "Crc32" count as unknown), and escapes are
  // decoded before names and ids are compared.
  const Case cases[] = {
      {"object form",
       R"({"version":1,"downloadId":"dl-1","completed":[{"fileKey":"f1:0","relativePath":"a/b.txt","fileSize":3,"crc32":4294967295}]})",
       one},
      {"members in another order, white space around",
       " \t\r\n{ \"completed\" : [ {\"crc32\":4294967295,\"fileSize\":3,\"relativePath\":"
       "\"a/b.txt\",\"fileKey\":\"f1:0\"} ], \"downloadId\":\"dl-1\", \"version\":1 }\r\n\t ",
       one},
      {"array form", R"([1,"dl-1",[["f1:0","a/b.txt",3,4294967295]]])", one},
      {"array form, empty list", R"([1,"dl-1",[]])", fresh_ledger()},
      {"other members skipped with their values",
       R"({"x":{"version":9,"y":[1,{"z":null}]},"version":1,"downloadId":"dl-1","completed":[{"fileKey":"f1:0","extra":[[]],"relativePath":"a/b.txt","fileSize":3,"crc32":4294967295,"Crc32":"no"}],"Version":"2"})",
       one},
      {"escapes in names and values decoded",
       R"({"\u0076ersion":1,"downloadId":"dl-\u0031","completed":[["k","p",1,1]],"versio\u006e_":0})",
       ledger_with({{"k", "p", 1, 1}})},
      {"largest sizes", R"([1,"dl-1",[["k","p",18446744073709551615,0]]])",
       ledger_with({{"k", "p", 18446744073709551615u, 0}})},
      // Refused: the ledger is fresh (a refused ledger with entries would show them).
      {"version 2", R"([2,"dl-1",[["k","p",1,1]]])", fresh_ledger()},
      {"version 1.0", R"([1.0,"dl-1",[["k","p",1,1]]])", fresh_ledger()},
      {"version as text", R"(["1","dl-1",[["k","p",1,1]]])", fresh_ledger()},
      {"version 256", R"([256,"dl-1",[["k","p",1,1]]])", fresh_ledger()},
      {"version -1", R"([-1,"dl-1",[["k","p",1,1]]])", fresh_ledger()},
      {"version null", R"([null,"dl-1",[["k","p",1,1]]])", fresh_ledger()},
      {"version 1e0", R"([1e0,"dl-1",[["k","p",1,1]]])", fresh_ledger()},
      {"another download id", R"([1,"dl-2",[["k","p",1,1]]])", fresh_ledger()},
      {"id differing in case only", R"([1,"DL-1",[["k","p",1,1]]])", fresh_ledger()},
      {"id as a number", R"([1,1,[["k","p",1,1]]])", fresh_ledger()},
      {"array of two", R"([1,"dl-1"])", fresh_ledger()},
      {"array of four", R"([1,"dl-1",[["k","p",1,1]],0])", fresh_ledger()},
      {"entry array of three", R"([1,"dl-1",[["k","p",1]]])", fresh_ledger()},
      {"entry array of five", R"([1,"dl-1",[["k","p",1,1,1]]])", fresh_ledger()},
      {"duplicate completed",
       R"({"version":1,"downloadId":"dl-1","completed":[["k","p",1,1]],"completed":[]})",
       fresh_ledger()},
      {"duplicate field in an entry",
       R"([1,"dl-1",[{"fileKey":"k","fileKey":"k","relativePath":"p","fileSize":1,"crc32":1}]])",
       fresh_ledger()},
      {"missing downloadId", R"({"version":1,"completed":[]})", fresh_ledger()},
      {"entry without crc32", R"([1,"dl-1",[{"fileKey":"k","relativePath":"p","fileSize":1}]])",
       fresh_ledger()},
      {"crc32 as hexadecimal text", R"([1,"dl-1",[["k","p",1,"0000abcd"]]])", fresh_ledger()},
      {"crc32 past 32 bits", R"([1,"dl-1",[["k","p",1,4294967296]]])", fresh_ledger()},
      {"fileSize past 64 bits", R"([1,"dl-1",[["k","p",18446744073709551616,1]]])", fresh_ledger()},
      {"fileSize negative", R"([1,"dl-1",[["k","p",-1,1]]])", fresh_ledger()},
      {"fileSize with a fraction", R"([1,"dl-1",[["k","p",1.5,1]]])", fresh_ledger()},
      {"fileSize as text", R"([1,"dl-1",[["k","p","1",1]]])", fresh_ledger()},
      {"fileKey as a number", R"([1,"dl-1",[[7,"p",1,1]]])", fresh_ledger()},
      {"relativePath null", R"([1,"dl-1",[["k",null,1,1]]])", fresh_ledger()},
      {"completed as an object", R"([1,"dl-1",{"k":1}])", fresh_ledger()},
      {"trailing characters", R"([1,"dl-1",[["k","p",1,1]]]x)", fresh_ledger()},
      {"a second value", R"([1,"dl-1",[["k","p",1,1]]] [])", fresh_ledger()},
      {"byte-order mark", "\xEF\xBB\xBF[1,\"dl-1\",[[\"k\",\"p\",1,1]]]", fresh_ledger()},
      {"truncated", R"([1,"dl-1",[["k","p",1,1]])", fresh_ledger()},
      {"empty file", "", fresh_ledger()},
      {"a bare value", "1", fresh_ledger()},
  };
  // One file is rewritten for every case, so each load sees only that case's document.
  TempDir dir;
  const auto path = dir / "ledger.json";
  // The refused cases show the rules: version must be the plain integer 1 (not 1.0, 1e0, text,
  // null, -1 or 256); the id must match byte for byte; both kinds of array need their exact
  // length; duplicate members are refused; fileSize and crc32 must be non-negative integers within
  // 64 and 32 bits; the file holds one complete value with only white space around it and no
  // byte-order mark.
  for (const Case& c : cases) {
    write_file(path, c.document);
    // The case name is streamed into the failure message, so a failing case says which one it is.
    EXPECT_EQ(load(path), c.expected) << c.name;
  }
}

// Loading reads only; it must not create the ledger or anything else in the folder.
TEST(LoadDownloadLedger, AMissingFileGivesAFreshLedgerAndCreatesNothing) {
  TempDir dir;
  const auto path = download_ledger_path(dir.path(), kId);
  EXPECT_EQ(load(path), fresh_ledger());
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// Only a regular file reached without following a link is read; anything else, including a path
// that cannot be opened, loads as a fresh ledger and not as an error.
TEST(LoadDownloadLedger, OnlyARegularFileIsRead) {
  TempDir dir;
  const std::string valid = R"([1,"dl-1",[["k","p",1,1]]])";
  const DownloadTransferResume stored = ledger_with({{"k", "p", 1, 1}});
  const auto target = dir / "elsewhere.json";
  write_file(target, valid);
  // ASSERT first proves the document is valid, so the later fresh results come from the kind of
  // file alone.
  ASSERT_EQ(load(target), stored);

  const auto link = dir / "link.json";
  // The link points at a valid ledger, so a fresh result shows that the link itself is refused.
  std::filesystem::create_symlink(target, link);
  EXPECT_EQ(load(link), fresh_ledger());

  // A FIFO with no writer: reading it would wait for ever.
  const auto fifo = dir / "fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(load(fifo), fresh_ledger());

  const auto folder = dir / "folder.json";
  std::filesystem::create_directory(folder);
  // A folder at the path is refused the same way.
  EXPECT_EQ(load(folder), fresh_ledger());

  // A missing parent folder, and a regular file used as a parent, both fail to open; both still
  // give a fresh ledger.
  EXPECT_EQ(load(dir / "missing" / "ledger.json"), fresh_ledger());
  EXPECT_EQ(load(target / "below-a-file.json"), fresh_ledger());
}

TEST(LoadDownloadLedger, AFileLargerThanTheCapIsNotRead) {
  TempDir dir;
  const std::string valid = R"([1,"dl-1",[["k","p",1,1]]])";
  const auto path = dir / "ledger.json";
  // Trailing white space is allowed (the sidecar test reads a file of exactly its cap), so only
  // the size refuses this one.
  write_file(path, valid + std::string(1000, ' '));
  // With 1000 trailing spaces the file stays under the cap and loads.
  ASSERT_EQ(load(path), ledger_with({{"k", "p", 1, 1}}));
  // The file is valid.size() + (kMaxDownloadLedgerBytes - valid.size() + 1) =
  // kMaxDownloadLedgerBytes + 1 bytes, one over the cap, and is not read.
  write_file(path, valid + std::string(kMaxDownloadLedgerBytes - valid.size() + 1, ' '));
  EXPECT_EQ(load(path), fresh_ledger());
}

TEST(PersistDownloadLedger, WritesTheMembersInOrderCompactlyWithPrivateMode) {
  TempDir dir;
  const auto path = download_ledger_path(dir.path(), kId);
  ASSERT_TRUE(persist(path, fresh_ledger()));
  // Members are written compactly in the order version, downloadId, completed, even when the list
  // is empty.
  EXPECT_EQ(read_file(path), R"({"version":1,"downloadId":"dl-1","completed":[]})");
  EXPECT_EQ(file_mode(path), 0600u);

  DownloadTransferResume ledger = ledger_with({
      {"f1:0", "a/b \"q\" \\ \n\t\x01\x1f/\x7f \xc3\xa9.txt", 18446744073709551615u, 4294967295u},
      {"legacy-0000abcd:1", "c", 0, 0},
  });
  // A non-ASCII id is written raw as well.
  ledger.downloadId = "dl-\xe2\x82\xac";
  ASSERT_TRUE(persist(path, ledger));
  EXPECT_EQ(read_file(path),
            "{\"version\":1,\"downloadId\":\"dl-\xe2\x82\xac\",\"completed\":["
            "{\"fileKey\":\"f1:0\",\"relativePath\":\"a/b \\\"q\\\" \\\\ \\n\\t\\u0001\\u001f/"
            "\x7f \xc3\xa9.txt\",\"fileSize\":18446744073709551615,\"crc32\":4294967295},"
            "{\"fileKey\":\"legacy-0000abcd:1\",\"relativePath\":\"c\",\"fileSize\":0,"
            "\"crc32\":0}]}");
  // Reloading with that id gives back the same ledger, so the writer's output passes the strict
  // reader.
  EXPECT_EQ(load(path, ledger.downloadId), ledger);
  EXPECT_EQ(file_mode(path), 0600u);
  // Exactly one entry in the folder: the write leaves no temporary behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(PersistDownloadLedger, OverwritesAStaleLedgerOfAnotherIdUnderTheSameName) {
  TempDir dir;
  const auto path = dir / "ledger.json";
  // A valid ledger for another id, padded with spaces; it loads as fresh for kId, and the write
  // must replace it whole, padding included.
  write_file(path, R"([1,"dl-other",[["k","p",1,1]]])" + std::string(1000, ' '));
  ASSERT_EQ(load(path), fresh_ledger());
  const DownloadTransferResume mine = ledger_with({{"m:0", "m", 2, 3}});
  ASSERT_TRUE(persist(path, mine));
  EXPECT_EQ(
      read_file(path),
      R"({"version":1,"downloadId":"dl-1","completed":[{"fileKey":"m:0","relativePath":"m","fileSize":2,"crc32":3}]})");
}

TEST(PersistDownloadLedger, ALinkAtThePathIsReplacedNotFollowed) {
  TempDir dir;
  const auto target = dir / "target.txt";
  write_file(target, "precious");
  const auto path = dir / "ledger.json";
  // The ledger path is a link to an unrelated file.
  std::filesystem::create_symlink(target, path);
  ASSERT_TRUE(persist(path, fresh_ledger()));
  // The target keeps its bytes and the path becomes a regular file, so the write replaced the link
  // and did not write through it.
  EXPECT_EQ(read_file(target), "precious");
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  EXPECT_EQ(read_file(path), R"({"version":1,"downloadId":"dl-1","completed":[]})");
}

TEST(PersistDownloadLedger, FailuresLeaveThePreviousFile) {
  TempDir dir;
  const auto path = dir / "ledger.json";
  write_file(path, "previous");

  // 0xFF at index 1 of relativePath is not valid UTF-8; serializing fails with an Other error
  // naming the index and byte.
  DownloadTransferResume bad = ledger_with({{"k", "a\xff", 1, 1}});
  EXPECT_EQ(persist(path, bad),
            VoidResult(fail(CoreError::other(
                "serialize download ledger: invalid UTF-8 byte at index 1: 0xFF"))));
  bad.completed.clear();
  // 0xC3 opens a two-byte sequence that never continues, so this id is refused too.
  bad.downloadId = "\xc3";
  EXPECT_FALSE(persist(path, bad));
  // Both failures leave the previous contents, although those are not even a valid ledger.
  EXPECT_EQ(read_file(path), "previous");

  // A missing folder gives an io error whose text is the ENOENT text behind a fixed prefix.
  EXPECT_EQ(persist(dir / "missing" / "ledger.json", fresh_ledger()),
            VoidResult(fail(
                CoreError::io("persist download ledger: " + core_error_from_errno(ENOENT).text))));
  // Still only the original file: failed writes leave no temporary.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

// Takes a folder and an id rather than a path; the result is discarded, and tests only look at the
// file system afterwards.
void remove(const std::filesystem::path& folder, std::string id) {
  async::Runtime rt(1);
  rt.block_on(remove_download_ledger(folder, std::move(id)));
}

// The bytes kept ready between saves are the serializer's after every kind of change a run makes:
// entries appended, removed from the middle, replaced in place, the whole list dropped; and a
// text that cannot be written fails the same way, once, without poisoning the next save.
TEST(DownloadLedgerText, EveryRenderEqualsTheSerializerAfterEachChange) {
  using Change = void (*)(DownloadTransferResume&);
  // The steps run in order on one ledger, each building on the state left by the previous; each
  // name labels its step through SCOPED_TRACE.
  const std::vector<std::pair<const char*, Change>> steps = {
      {"empty", [](DownloadTransferResume&) {}},
      {"first",
       [](DownloadTransferResume& l) {
         l.completed.push_back({"k0:0", "a.bin", 1, 7});
       }},
      {"more",
       [](DownloadTransferResume& l) {
         l.completed.push_back({"k1:1", "d/b \"q\".bin", 2, 8});
         l.completed.push_back({"k2:2", "d/\xc3\xa9.bin", 3, 4294967295u});
         l.completed.push_back({"k3:3", "z.bin", 18446744073709551615u, 0});
       }},
      {"remove middle",
       [](DownloadTransferResume& l) { l.completed.erase(l.completed.begin() + 1); }},
      {"replace size", [](DownloadTransferResume& l) { l.completed[0].fileSize = 99; }},
      {"replace crc", [](DownloadTransferResume& l) { l.completed[1].crc32 = 5; }},
      {"replace path",
       [](DownloadTransferResume& l) { l.completed[2].relativePath = std::string("y.bin"); }},
      {"replace key",
       [](DownloadTransferResume& l) { l.completed[2].fileKey = std::string("k9:9"); }},
      {"re-add",
       [](DownloadTransferResume& l) {
         // Adds back key "k1:1", erased by "remove middle", now with another path.
         l.completed.push_back({"k1:1", "b.bin", 2, 8});
       }},
      {"other id", [](DownloadTransferResume& l) { l.downloadId = std::string("dl-\"2\""); }},
      {"drop all", [](DownloadTransferResume& l) { l.completed.clear(); }},
      {"after drop",
       [](DownloadTransferResume& l) {
         l.completed.push_back({"k5:5", "e", 0, 0});
       }},
  };
  DownloadTransferResume ledger = fresh_ledger();
  // One DownloadLedgerText serves every step, so whatever it keeps from one render must follow
  // each change made to the ledger.
  DownloadLedgerText text;
  for (const auto& [name, change] : steps) {
    SCOPED_TRACE(name);
    change(ledger);
    auto rendered = text.render(ledger);
    ASSERT_TRUE(rendered);
    // Each render must equal the full serializer's bytes and must read back as the same ledger.
    EXPECT_EQ(std::string(*rendered), serialize_download_ledger(ledger).value());
    EXPECT_EQ(read_download_ledger(*rendered).value(), ledger);
  }

  const std::vector<std::pair<const char*, Change>> failing = {
      {"bad entry",
       [](DownloadTransferResume& l) { l.completed[0].relativePath = std::string("\xff"); }},
      {"bad id", [](DownloadTransferResume& l) { l.downloadId = std::string("\xc3"); }},
  };
  for (const auto& [name, change] : failing) {
    SCOPED_TRACE(name);
    // A copy is changed, so ledger stays valid for the render that follows.
    DownloadTransferResume bad = ledger;
    change(bad);
    auto rendered = text.render(bad);
    ASSERT_FALSE(rendered);
    // The failure is the serializer's own error, of kind Other.
    EXPECT_EQ(rendered.error(), serialize_download_ledger(bad).error());
    EXPECT_EQ(rendered.error().kind, CoreError::Kind::Other);
    // Rendering the good ledger right after a failure must give correct bytes again.
    auto again = text.render(ledger);
    ASSERT_TRUE(again);
    EXPECT_EQ(std::string(*again), serialize_download_ledger(ledger).value());
  }
}

TEST(PersistDownloadLedgerBytes, WritesTheBytesLikeTheLedgerWriteAndFailsTheSameWay) {
  TempDir dir;
  async::Runtime rt(1);
  const DownloadTransferResume ledger = ledger_with({{"k:0", "a", 1, 2}});
  const std::string bytes = serialize_download_ledger(ledger).value();
  const auto path = download_ledger_path(dir.path(), kId);
  // The given bytes are written verbatim with mode 0600.
  ASSERT_TRUE(rt.block_on(persist_download_ledger_bytes(path, bytes)));
  EXPECT_EQ(read_file(path), bytes);
  EXPECT_EQ(file_mode(path), 0600u);

  // With a missing parent folder both writers fail, and their errors are equal.
  const auto missing = dir.path() / "gone" / "ledger.json";
  auto by_bytes = rt.block_on(persist_download_ledger_bytes(missing, bytes));
  auto by_ledger = rt.block_on(persist_download_ledger(missing, ledger));
  ASSERT_FALSE(by_bytes);
  ASSERT_FALSE(by_ledger);
  EXPECT_EQ(by_bytes.error(), by_ledger.error());
}

TEST(RemoveDownloadLedger, DeletesOnlyThisIdsRegularFileAndIgnoresFailures) {
  TempDir dir;
  const auto mine = download_ledger_path(dir.path(), kId);
  // Two ids give two names in the same folder.
  const auto other = download_ledger_path(dir.path(), "dl-2");
  write_file(mine, "x");
  write_file(other, "y");
  // Only this id's file goes; the other id's file keeps its bytes.
  remove(dir.path(), kId);
  EXPECT_FALSE(std::filesystem::exists(mine));
  EXPECT_EQ(read_file(other), "y");
  // Each of these removals cannot delete anything; the call still returns and the test goes on.
  remove(dir.path(), kId);       // already gone
  remove(dir / "missing", kId);  // no folder
  remove(other, kId);            // a file in the folder's place

  // Something other than a file at the name stays, and so does what a link points to.
  const auto target = dir / "target.txt";
  write_file(target, "precious");
  // The ledger name is now a link to another file; removal must leave both the link and its
  // target.
  std::filesystem::create_symlink(target, mine);
  remove(dir.path(), kId);
  EXPECT_TRUE(std::filesystem::is_symlink(mine));
  EXPECT_EQ(read_file(target), "precious");
  std::filesystem::remove(mine);
  // A folder at the ledger name also stays.
  std::filesystem::create_directory(mine);
  remove(dir.path(), kId);
  EXPECT_TRUE(std::filesystem::is_directory(mine));
}

}  // namespace
}  // namespace tovrel::download
