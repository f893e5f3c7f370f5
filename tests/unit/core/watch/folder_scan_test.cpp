#include "core/watch/folder_scan.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/async/runtime.hpp"
#include "tests/unit/core/platform/temp_dir.hpp"

namespace tovrel::watch {
namespace {

namespace fs = std::filesystem;
using tovrel::testing::TempDir;
using tovrel::testing::write_file;

void make_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  write_file(p, bytes);
}

void make_socket(const fs::path& p) {
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(p.native().size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, p.c_str(), p.native().size());
  ASSERT_EQ(::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ::close(s);
}

// The watch folder as the session passes it: canonical.
fs::path canonical_folder(const TempDir& dir) {
  fs::create_directories(dir / "w");
  return fs::canonical(dir / "w");
}

std::vector<std::string> names(const std::vector<WatchScanEntry>& entries) {
  std::vector<std::string> out;
  for (const WatchScanEntry& e : entries) {
    out.push_back(e.file.relativePath);
  }
  return out;
}

TEST(WatchFolderScan, NothingToSelectIsAnEmptyList) {
  TempDir dir;
  const fs::path w = canonical_folder(dir);
  auto got = scan_watch_roots(w);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_TRUE(got->empty());

  make_file(w / ".DS_Store", "x");
  make_file(w / "sub" / "Thumbs.db", "x");
  got = scan_watch_roots(w);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_TRUE(got->empty());
}

TEST(WatchFolderScan, NamesAreMeasuredFromTheWatchFolder) {
  TempDir dir;
  const fs::path w = canonical_folder(dir);
  make_file(w / "a.txt", "a");
  make_file(w / "sub" / "b.txt", "bb");
  make_file(w / "sub" / "deeper" / "c.txt", "ccc");
  make_file(w / "sub-x", "d");
  // A sibling whose name begins with the folder's must not look inside.
  make_file(dir / "wx" / "other.txt", "o");

  auto got = scan_watch_roots(w);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(names(*got),
            (std::vector<std::string>{"a.txt", "sub-x", "sub/b.txt", "sub/deeper/c.txt"}));
  ASSERT_EQ(got->size(), 4u);
  EXPECT_EQ((*got)[3].file.path, w / "sub" / "deeper" / "c.txt");
  EXPECT_EQ((*got)[3].file.size, 3u);
}

TEST(WatchFolderScan, IdentityIsTheListedPathsSizeAndNanosecondTime) {
  TempDir dir;
  const fs::path w = canonical_folder(dir);
  make_file(w / "a.txt", "12345");
  const timespec times[2] = {{1'000, 0}, {1'700'000'000, 123'456'789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (w / "a.txt").c_str(), times, 0), 0);
  auto got = scan_watch_roots(w);
  ASSERT_TRUE(got) << got.error().text;
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].identity,
            (WatchFileIdentity{5, std::chrono::nanoseconds(1'700'000'000'123'456'789)}));

  // A time before 1970 is kept too.
  const timespec before[2] = {{0, 0}, {-10, 1}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (w / "a.txt").c_str(), before, 0), 0);
  got = scan_watch_roots(w);
  ASSERT_TRUE(got) << got.error().text;
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].identity.modified, std::chrono::nanoseconds(-9'999'999'999));
}

// Nothing but regular files: a FIFO or a socket has no content to send and opening a FIFO would
// block the scan; links are never followed, inside or out.
TEST(WatchFolderScan, OnlyRegularFilesAndNothingIsOpened) {
  TempDir dir;
  const fs::path w = canonical_folder(dir);
  make_file(w / "kept.txt", "k");
  make_file(dir / "outside.txt", "secret");
  make_file(dir / "outside-dir" / "x.txt", "secret");
  ASSERT_EQ(::mkfifo((w / "fifo").c_str(), 0600), 0);
  make_file(w / "sub" / "also-kept.txt", "a");
  ASSERT_EQ(::mkfifo((w / "sub" / "fifo").c_str(), 0600), 0);
  make_socket(w / "sock");
  fs::create_symlink(dir / "outside.txt", w / "link-out");
  fs::create_directory_symlink(dir / "outside-dir", w / "dir-link-out");
  fs::create_symlink(w / "kept.txt", w / "link-in");
  fs::create_symlink(w / "missing", w / "dangling");

  auto got = scan_watch_roots(w);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(names(*got), (std::vector<std::string>{"kept.txt", "sub/also-kept.txt"}));
}

// A folder on the way to the watch folder that is a link: the files resolve elsewhere.
TEST(WatchFolderScan, AFileResolvingOutsideTheFolderFails) {
  TempDir dir;
  make_file(dir / "real" / "w" / "a.txt", "a");
  fs::create_directory_symlink(dir / "real", dir / "via");
  auto got = scan_watch_roots(dir / "via" / "w");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), CoreError::other("Watch path escaped the selected folder."));
}

TEST(WatchFolderScan, AMissingFolderIsIo) {
  TempDir dir;
  auto got = scan_watch_roots(dir / "none");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(CoreError::Kind::Io)) << got.error().text;
}

// Editors and downloads create and delete files all the time: a file that is gone by the time
// the scan looks at it is simply not part of that scan. Many short-lived files make the scan meet
// entries that its listing named but that are gone (ENOENT), and folders that turn into files
// (ENOTDIR).
TEST(WatchFolderScan, ChurnNeverFailsTheScan) {
  TempDir dir;
  const fs::path w = canonical_folder(dir);
  make_file(w / "stable.txt", "s");
  make_file(w / "sub" / "stable.bin", "ss");
  std::jthread files([&w](std::stop_token stop) {
    std::error_code ec;
    while (!stop.stop_requested()) {
      for (int k = 0; k < 200; ++k) {
        write_file(w / ("tmp-" + std::to_string(k)), "x");
      }
      for (int k = 0; k < 200; ++k) {
        fs::remove(w / ("tmp-" + std::to_string(k)), ec);
      }
    }
  });
  std::jthread folders([&w](std::stop_token stop) {
    std::error_code ec;
    for (unsigned i = 0; !stop.stop_requested(); ++i) {
      const fs::path folder = w / "sub" / ("d-" + std::to_string(i % 4));
      fs::create_directories(folder, ec);
      write_file(folder / "f", "y");
      fs::remove_all(folder, ec);
      fs::create_directories(w / "flip", ec);
      write_file(w / "flip" / "g", "z");
      fs::remove_all(w / "flip", ec);
      write_file(w / "flip", "file");
      fs::remove(w / "flip", ec);
    }
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
    auto got = scan_watch_roots(w);
    ASSERT_TRUE(got) << "scan " << i << ": " << got.error().text;
    std::vector<std::string> stable;
    for (const WatchScanEntry& e : *got) {
      if (e.file.relativePath.starts_with("stable") ||
          e.file.relativePath.starts_with("sub/stable")) {
        stable.push_back(e.file.relativePath);
      }
    }
    ASSERT_EQ(stable, (std::vector<std::string>{"stable.txt", "sub/stable.bin"})) << "scan " << i;
  }
}

TEST(WatchFolderScan, RunsOnTheBlockingPool) {
  TempDir dir;
  const fs::path w = canonical_folder(dir);
  make_file(w / "a.txt", "a");
  async::Runtime rt(2);
  auto got = rt.block_on(scan_watch_roots_task(w));
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(names(*got), std::vector<std::string>{"a.txt"});
}

}  // namespace
}  // namespace tovrel::watch
