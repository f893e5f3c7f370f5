/*
 * These tests cover remove_finished_ledgers. It is expected to delete a download ledger only if
 * its file name matches the ledger's own download id and the file id of every completed key is
 * among the received ids. It leaves everything else in place, including symlinks and their
 * targets, and it treats a missing folder as nothing to do.
 */
#include "core/incoming/package_receiver.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/download/download_ledger.hpp"
#include "tests/unit/core/platform/temp_dir.hpp"

namespace tovrel::incoming {
namespace {

namespace fs = std::filesystem;
using tovrel::testing::TempDir;
using tovrel::testing::write_file;

// Each completed entry takes one given key; the other entry fields are fixed, because the removal
// rule reads only the keys.
std::string ledger_bytes(const std::string& download_id, const std::vector<std::string>& keys) {
  download::DownloadTransferResume ledger;
  ledger.downloadId = download_id;
  for (const auto& key : keys) {
    ledger.completed.push_back({key, "f.bin", 1, 0});
  }
  return *download::serialize_download_ledger(ledger);
}

std::string ledger_name(const std::string& download_id) {
  // Passing an empty folder leaves only the file name the ledger code uses for this id.
  return download::download_ledger_path("", download_id).filename().string();
}

struct LedgerCase {
  const char* label;
  std::string name;
  std::string content;
  bool removed;
};

TEST(RemoveFinishedLedgers, OnlyLedgersOfTheirOwnIdWhoseFilesAreAllReceivedGo) {
  // With received ids fil_a and fil_b, the keys "fil_a:0" and "fil_b:1" give file ids that are
  // both received, so that ledger goes. "fil_c:1" names an id not received, so that ledger stays.
  // An empty list, a key with no ":index", content whose id differs from the name, unparsable
  // content, and a name of another pattern all stay.
  const std::vector<LedgerCase> cases = {
      {"every file received", ledger_name("dl_1"), ledger_bytes("dl_1", {"fil_a:0", "fil_b:1"}),
       true},
      {"one file received", ledger_name("dl_2"), ledger_bytes("dl_2", {"fil_a:0"}), true},
      {"a file not received", ledger_name("dl_3"), ledger_bytes("dl_3", {"fil_a:0", "fil_c:1"}),
       false},
      {"no file listed", ledger_name("dl_4"), ledger_bytes("dl_4", {}), false},
      {"the ledger of another id", ledger_name("dl_5"), ledger_bytes("dl_6", {"fil_a:0"}), false},
      {"a key without an index", ledger_name("dl_7"), ledger_bytes("dl_7", {"fil_a"}), false},
      {"not a ledger", ledger_name("dl_8"), "{not json", false},
      {"another kind of name", ".tovrel-dl_9.resume.json", ledger_bytes("dl_9", {"fil_a:0"}),
       false},
  };
  TempDir dir;
  for (const auto& c : cases) {
    write_file(dir / c.name, c.content);
  }
  // A link to a finished ledger stays, and so does its target outside the folder.
  TempDir outside;
  write_file(outside / "target.json", ledger_bytes("dl_10", {"fil_a:0"}));
  fs::create_symlink(outside / "target.json", dir / ledger_name("dl_10"));

  async::Runtime runtime(1);
  // Only the folder's contents afterwards are checked.
  runtime.block_on(remove_finished_ledgers(dir.path(), {"fil_a", "fil_b"}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(fs::exists(dir / c.name), !c.removed);
  }
  EXPECT_TRUE(fs::is_symlink(dir / ledger_name("dl_10")));
  EXPECT_TRUE(fs::exists(outside / "target.json"));
}

TEST(RemoveFinishedLedgers, AMissingFolderIsNoFault) {
  TempDir dir;
  async::Runtime runtime(1);
  runtime.block_on(remove_finished_ledgers(dir / "gone", {"fil_a"}));
  // The call must not create the missing folder.
  EXPECT_FALSE(fs::exists(dir / "gone"));
}

}  // namespace
}  // namespace tovrel::incoming
