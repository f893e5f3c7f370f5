/*
 * Tests the whole-file helpers: reading a regular file up to a byte limit, overwriting one in
 * place with a given mode, and creating a folder path level by level. Each test also checks the
 * refusals, so special files, overlong files and paths blocked by a file come back as errors
 * rather than blocking or succeeding.
 */
#include "core/platform/whole_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/platform/directories.hpp"
#include "tests/unit/core/platform/temp_dir.hpp"

namespace tovrel::platform {
namespace {

using tovrel::testing::file_mode;
using tovrel::testing::read_file;
using tovrel::testing::TempDir;
using tovrel::testing::write_file;

// The limit is inclusive: five bytes read with a limit of 5 but fail with 4, and a folder fails
// too.
TEST(ReadRegularFile, ReadsAFileAndRefusesWhatIsNotOneOrTooBig) {
  TempDir dir;
  write_file(dir / "ok", "hello");
  EXPECT_EQ(read_regular_file(dir / "ok", 5), "hello");
  EXPECT_FALSE(read_regular_file(dir / "ok", 4).has_value());
  EXPECT_FALSE(read_regular_file(dir.path(), 100).has_value());
  // A FIFO without a writer would block a plain open.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(read_regular_file(dir / "fifo", 100).has_value());
  auto missing = read_regular_file(dir / "none", 100);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), core_error_from_errno(ENOENT));
}

// A shorter second text leaves no tail of the first, so the file is truncated, not overwritten
// from the start.
TEST(WriteFileInPlace, CreatesWithTheModeAndTruncatesAnExistingFile) {
  TempDir dir;
  const auto path = dir / "config.json";
  ASSERT_TRUE(write_file_in_place(path, "a longer first text", 0600).has_value());
  EXPECT_EQ(file_mode(path), 0600u);
  ASSERT_TRUE(write_file_in_place(path, "short", 0600).has_value());
  EXPECT_EQ(read_file(path), "short");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(write_file_in_place(dir / "fifo", "x", 0600).has_value());
}

TEST(CreateDirectories, CreatesEveryMissingLevelWithTheModeOnTheLast) {
  TempDir dir;
  // A known umask makes the intermediate levels' mode predictable; it is restored before the error
  // cases run.
  const mode_t old_mask = ::umask(022);
  // Doubled and trailing slashes and a "." level must each be handled like the plain form.
  for (const char* relative : {"a/b/c", "d//e/", "f/./g"}) {
    SCOPED_TRACE(relative);
    const auto path = dir.path() / relative;
    ASSERT_TRUE(create_directories(path, 0700).has_value());
    EXPECT_TRUE(std::filesystem::is_directory(path));
    // Existing already: still fine.
    EXPECT_TRUE(create_directories(path, 0700).has_value());
  }
  EXPECT_EQ(file_mode(dir / "a/b/c"), 0700u);
  // 0777 under the umask 022: only the last level gets the requested mode.
  EXPECT_EQ(file_mode(dir / "a/b"), 0755u);
  ::umask(old_mask);

  write_file(dir / "file", "");
  // A regular file in the middle of the path gives ENOTDIR, while the path itself being a file
  // gives EEXIST.
  auto blocked = create_directories(dir / "file" / "sub", 0700);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error(), core_error_from_errno(ENOTDIR));
  auto is_file = create_directories(dir / "file", 0700);
  ASSERT_FALSE(is_file.has_value());
  EXPECT_EQ(is_file.error(), core_error_from_errno(EEXIST));
}

}  // namespace
}  // namespace tovrel::platform
