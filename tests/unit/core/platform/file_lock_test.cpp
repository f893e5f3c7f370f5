/*
 * Tests the advisory lock guard: opening a lock file is separate from trying the lock, a held lock
 * is refused to any other descriptor of the same path, even in one process, and releasing, moving
 * or destroying the guard decides when others can take it.
 */
#include "core/platform/file_lock.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/unit/core/platform/temp_dir.hpp"

namespace tovrel::platform {
namespace {

using tovrel::testing::TempDir;

// Two opens give two independent descriptors, which is why the second one's try fails while the
// first holds the lock.
TEST(FileLock, ExcludesASecondDescriptorOfTheSameProcessUntilReleased) {
  TempDir dir;
  const auto path = dir / ".lock";
  auto first = FileLock::open(path);
  auto second = FileLock::open(path);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());

  // try_lock does not wait: a held lock comes back as HeldByOther at once, and the loser's
  // locked() stays false.
  ASSERT_EQ(first->try_lock(), LockAttempt::Locked);
  EXPECT_EQ(second->try_lock(), LockAttempt::HeldByOther);
  EXPECT_FALSE(second->locked());

  first->release();
  EXPECT_EQ(second->try_lock(), LockAttempt::Locked);
}

// Leaving the scope destroys both the moved-from and the moved-to guard; the lock must be free
// afterwards, while the lock file stays on disk.
TEST(FileLock, ClosingTheHolderReleasesTheLockAndKeepsTheFile) {
  TempDir dir;
  const auto path = dir / ".lock";
  {
    auto holder = FileLock::open(path);
    ASSERT_TRUE(holder.has_value());
    ASSERT_EQ(holder->try_lock(), LockAttempt::Locked);
    // A moved-to guard carries the lock with it.
    FileLock moved = std::move(*holder);
    EXPECT_TRUE(moved.locked());
    auto other = FileLock::open(path);
    EXPECT_EQ(other->try_lock(), LockAttempt::HeldByOther);
  }
  EXPECT_TRUE(std::filesystem::exists(path));
  auto again = FileLock::open(path);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->try_lock(), LockAttempt::Locked);
}

// Opening never truncates an existing file, creates a missing one with mode 0600, refuses a
// symlink, and reports a missing parent folder as the ENOENT error.
TEST(FileLock, OpenCreatesWithoutTruncatingAndRefusesLinksAndMissingFolders) {
  TempDir dir;
  const auto path = dir / "held";
  tovrel::testing::write_file(path, "keep");
  ASSERT_TRUE(FileLock::open(path).has_value());
  EXPECT_EQ(tovrel::testing::read_file(path), "keep");

  const auto fresh = dir / "fresh.lock";
  ASSERT_TRUE(FileLock::open(fresh).has_value());
  EXPECT_EQ(tovrel::testing::file_mode(fresh), 0600u);

  ASSERT_EQ(::symlink(path.c_str(), (dir / "link").c_str()), 0);
  auto through_link = FileLock::open(dir / "link");
  ASSERT_FALSE(through_link.has_value());
  EXPECT_EQ(through_link.error().kind, CoreError::Kind::Io);

  auto missing = FileLock::open(dir / "no-such-folder" / "x.lock");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), core_error_from_errno(ENOENT));
}

}  // namespace
}  // namespace tovrel::platform
