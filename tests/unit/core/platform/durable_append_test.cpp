#include "core/platform/durable_append.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/unit/core/platform/temp_dir.hpp"

namespace tovrel::platform {
namespace {

using tovrel::testing::file_mode;
using tovrel::testing::read_file;
using tovrel::testing::TempDir;
using tovrel::testing::write_file;

TEST(DurableAppend, CreatesAPrivateFileAndAddsEachRecordAtTheEnd) {
  TempDir dir;
  const auto path = dir / "log.journal";
  ASSERT_TRUE(durable_append(path, "one\n"));
  EXPECT_EQ(file_mode(path), 0600u);
  ASSERT_TRUE(durable_append(path, "two\n"));
  ASSERT_TRUE(durable_append(path, ""));
  EXPECT_EQ(read_file(path), "one\ntwo\n");
}

TEST(DurableAppend, KeepsWhatAnExistingFileHoldsAndItsMode) {
  TempDir dir;
  const auto path = dir / "log.journal";
  write_file(path, "torn");
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_TRUE(durable_append(path, "x\n"));
  EXPECT_EQ(read_file(path), "tornx\n");
  EXPECT_EQ(file_mode(path), 0640u);
}

// Nothing but a regular file at the path itself is ever written; a FIFO must not block.
TEST(DurableAppend, RefusesLinksAndSpecialFilesWithoutTouchingTheirTargets) {
  TempDir dir;
  const auto target = dir / "target";
  write_file(target, "kept");
  const auto link = dir / "link.journal";
  std::filesystem::create_symlink(target, link);
  const auto dangling = dir / "dangling.journal";
  std::filesystem::create_symlink(dir / "nowhere", dangling);
  const auto fifo = dir / "fifo.journal";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto folder = dir / "folder.journal";
  std::filesystem::create_directory(folder);

  for (const auto& path : {link, dangling, fifo, folder}) {
    SCOPED_TRACE(path.filename().string());
    auto appended = durable_append(path, "x\n");
    ASSERT_FALSE(appended);
    EXPECT_EQ(appended.error().kind, CoreError::Kind::Io);
  }
  EXPECT_EQ(read_file(target), "kept");
  EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
}

TEST(DurableAppend, AMissingFolderIsAnIoErrorWithTheSystemsText) {
  TempDir dir;
  auto appended = durable_append(dir / "missing" / "log.journal", "x\n");
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error(), CoreError::io("No such file or directory (os error 2)"));
}

// The log keeps its file open between appends: whatever happened at the path since, a record
// goes to the regular file that the path names now, never to a file that lost its name.
TEST(DurableAppendLog, EachRecordGoesToTheFileThePathNamesNow) {
  struct Case {
    std::string label;
    std::function<void(const std::filesystem::path& log, const std::filesystem::path& dir)> change;
    std::string want;  // the file at the path after the next append of "b\n"
  };
  const std::vector<Case> cases = {
      {"nothing", [](const auto&, const auto&) {}, "a\nb\n"},
      {"removed", [](const auto& log, const auto&) { std::filesystem::remove(log); }, "b\n"},
      {"replaced by a rename",
       [](const auto& log, const auto& dir) {
         write_file(dir / "other", "x\n");
         std::filesystem::rename(dir / "other", log);
       },
       "x\nb\n"},
      {"cut to nothing", [](const auto& log, const auto&) { write_file(log, ""); }, "b\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const auto path = dir / "log.journal";
    DurableAppendLog log(path);
    ASSERT_TRUE(log.append("a\n"));
    EXPECT_TRUE(log.is_open());
    c.change(path, dir.path());
    ASSERT_TRUE(log.append("b\n"));
    EXPECT_EQ(read_file(path), c.want);
    if (c.label != "replaced by a rename") {
      EXPECT_EQ(file_mode(path), 0600u);
    }
  }
}

// A link or a FIFO swapped in after the first append is refused like at the first open, the
// log closes its file, and an append after the path is clean again starts a new file.
TEST(DurableAppendLog, ASwappedInLinkOrFifoIsRefusedAndTheLogRecovers) {
  TempDir dir;
  const auto target = dir / "target";
  write_file(target, "kept");
  const auto path = dir / "log.journal";
  DurableAppendLog log(path);
  ASSERT_TRUE(log.append("a\n"));
  std::filesystem::remove(path);
  std::filesystem::create_symlink(target, path);
  auto through_link = log.append("b\n");
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error().kind, CoreError::Kind::Io);
  EXPECT_FALSE(log.is_open());
  EXPECT_EQ(read_file(target), "kept");

  std::filesystem::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  auto into_fifo = log.append("b\n");
  ASSERT_FALSE(into_fifo);
  EXPECT_EQ(into_fifo.error().kind, CoreError::Kind::Io);

  std::filesystem::remove(path);
  ASSERT_TRUE(log.append("c\n"));
  ASSERT_TRUE(log.append("d\n"));
  EXPECT_EQ(read_file(path), "c\nd\n");
  log.close();
  EXPECT_FALSE(log.is_open());
  ASSERT_TRUE(log.append("e\n"));
  EXPECT_EQ(read_file(path), "c\nd\ne\n");
}

}  // namespace
}  // namespace tovrel::platform
