#include "core/platform/durable_append.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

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

}  // namespace
}  // namespace tovrel::platform
