/*
 * These tests cover lock_incoming_destination, which takes a per-folder lock through a fixed lock
 * file inside the destination and returns a holder with held() and release(). The tests expect
 * several things: the lock file is created owner-only and empty, or reused as it is; a second lock
 * on the same folder in this process fails with kBusy; anything but a regular file at the lock
 * path fails with kUnsafe; and a missing folder fails with an I/O error. Each test makes its own
 * TempDir, so locks and lock files never carry over between tests.
 */
#include "core/incoming/incoming_lock.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "tests/unit/core/platform/temp_dir.hpp"

namespace tovrel::incoming {
namespace {

using tovrel::testing::file_mode;
using tovrel::testing::read_file;
using tovrel::testing::TempDir;
using tovrel::testing::write_file;

// Errors are compared whole, kind and text, so these texts must match the lock code's wording
// exactly.
const CoreError kBusy = CoreError::other("This directory already has an active incoming download.");
const CoreError kUnsafe = CoreError::other("Unsafe incoming download lock file.");

TEST(LockIncomingDestination, CreatesThePrivateFileAndRefusesASecondLockInThisProcess) {
  TempDir dir;
  // The tests rely on the lock file having this fixed name directly inside the locked folder.
  const auto path = dir / ".marrowgate-incoming.lock";
  auto first = lock_incoming_destination(dir.path());
  ASSERT_TRUE(first.has_value()) << first.error().text;
  EXPECT_TRUE(first->held());
  // A newly made lock file is expected to be owner read/write only and to hold no bytes.
  EXPECT_EQ(file_mode(path), 0600u);
  EXPECT_EQ(std::filesystem::file_size(path), 0u);

  EXPECT_EQ(lock_incoming_destination(dir.path()).error(), kBusy);
  // "dir/./" names the same folder through different text, and it must still count as busy: the
  // check goes by the folder, not by the path string.
  EXPECT_EQ(lock_incoming_destination(dir.path() / "." / "").error(), kBusy);

  // release() gives up the lock but leaves the file behind, so the next call below reuses the
  // existing file.
  first->release();
  EXPECT_FALSE(first->held());
  EXPECT_TRUE(std::filesystem::exists(path));
  auto again = lock_incoming_destination(dir.path());
  ASSERT_TRUE(again.has_value()) << again.error().text;
  EXPECT_TRUE(again->held());
}

TEST(LockIncomingDestination, ReusesAnExistingFileWithoutTouchingItsContent) {
  TempDir dir;
  const auto path = dir / ".marrowgate-incoming.lock";
  // The leftover file gets content and mode 0640 (not 0600), so the checks below can tell whether
  // locking truncated it or reset its mode.
  write_file(path, "left by someone");
  ::chmod(path.c_str(), 0640);
  {
    auto lock = lock_incoming_destination(dir.path());
    ASSERT_TRUE(lock.has_value()) << lock.error().text;
    EXPECT_EQ(read_file(path), "left by someone");
  }
  // Destroying the holder gives the lock up and leaves the file as it was.
  EXPECT_EQ(read_file(path), "left by someone");
  EXPECT_EQ(file_mode(path), 0640u);
  EXPECT_TRUE(lock_incoming_destination(dir.path()).has_value());
}

// Each case plants a different non-regular object at the lock path, and every one must be refused
// with kUnsafe. A FIFO is among them, so the test would hang if the lock opened it in a way that
// waits.
TEST(LockIncomingDestination, RefusesAnythingButARegularFileAndNeverWaits) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&, const std::filesystem::path&)> make;
  };
  const Case cases[] = {
      {"folder", [](const TempDir&,
                    const std::filesystem::path& p) { std::filesystem::create_directory(p); }},
      {"link to a regular file",
       [](const TempDir& d, const std::filesystem::path& p) {
         write_file(d / "target", "target");
         std::filesystem::create_symlink(d / "target", p);
       }},
      {"link to nothing",
       [](const TempDir& d, const std::filesystem::path& p) {
         std::filesystem::create_symlink(d / "missing", p);
       }},
      {"link to a folder",
       [](const TempDir& d, const std::filesystem::path& p) {
         std::filesystem::create_directory(d / "folder");
         std::filesystem::create_directory_symlink(d / "folder", p);
       }},
      {"FIFO", [](const TempDir&,
                  const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"socket",
       [](const TempDir&, const std::filesystem::path& p) {
         // A failed ASSERT inside a lambda only returns from the lambda; the loop's checks below
         // then still run.
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         ASSERT_GE(fd, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         // addr{} zeroed sun_path, so copying size() bytes, kept below the buffer size by this
         // assert, leaves a terminating zero.
         ASSERT_LT(p.native().size(), sizeof addr.sun_path);
         std::memcpy(addr.sun_path, p.c_str(), p.native().size());
         // bind creates the socket file at p, and closing the descriptor afterwards leaves that
         // file in place for the lock to find.
         EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
         ::close(fd);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder per case, so one case's object never sits at the path of the next.
    TempDir dir;
    const auto path = dir / ".marrowgate-incoming.lock";
    c.make(dir, path);
    auto lock = lock_incoming_destination(dir.path());
    ASSERT_FALSE(lock.has_value());
    EXPECT_EQ(lock.error(), kUnsafe);
  }
  // A link's target is neither created nor changed.
  TempDir dir;
  // This separate check shows that refusing a link never writes through it to its target.
  write_file(dir / "target", "target");
  std::filesystem::create_symlink(dir / "target", dir / ".marrowgate-incoming.lock");
  ASSERT_FALSE(lock_incoming_destination(dir.path()).has_value());
  EXPECT_EQ(read_file(dir / "target"), "target");
}

TEST(LockIncomingDestination, AMissingDestinationIsAnIoError) {
  TempDir dir;
  // The destination itself does not exist here, which is a different failure from a bad lock file.
  auto lock = lock_incoming_destination(dir / "missing");
  ASSERT_FALSE(lock.has_value());
  // The I/O text carries the OS message and errno 2; the check below shows the failed call created
  // nothing.
  EXPECT_EQ(lock.error(), CoreError::io("No such file or directory (os error 2)"));
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

}  // namespace
}  // namespace tovrel::incoming
