/*
 * Tests the checks made on a file before it is uploaded. unix_nanos_of turns a file time into
 * optional nanoseconds since 1970. check_upload_source turns a selected file, or a list of them,
 * into an UploadFileIdentity holding the canonical path, name, size and time.
 * recheck_upload_source and open_upload_source_checked compare what is at the path now with a
 * queued identity, and the open runs on an async runtime through block_on. Cases cover each kind
 * of entry at the path, changes after selection or queueing, files dated before 1970, and a path
 * swapped while it is being opened.
 */
#include "core/upload/upload_source.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/base/unicode.hpp"
#include "tests/unit/core/platform/temp_dir.hpp"

namespace tovrel::upload {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tovrel::testing::TempDir;
using tovrel::testing::write_file;

// The display name passed to every check; each error text ends with it.
constexpr char kName[] = "album/src.bin";
constexpr char kNotRegular[] =
    "upload source must remain a regular file and cannot be a symlink: album/src.bin";

// Sets the access and modification times to the same value. AT_SYMLINK_NOFOLLOW makes it act on a
// link itself rather than on the link's target.
void set_mtime(const fs::path& p, time_t sec, long nsec) {
  const struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// The io error text expected for a missing path. utf8_lossy turns bytes that are not UTF-8 into
// replacement characters, so the text is always valid UTF-8.
std::string no_such_file(const fs::path& p) {
  return utf8_lossy(p.native()) + ": No such file or directory (os error 2)";
}

std::string text_of(const CoreError& e) {
  return e.text;
}

class UploadSourceTest : public ::testing::Test {
 protected:
  // The file's canonical path as the identity holds it.
  std::string canonical(const fs::path& p) { return utf8_lossy(fs::canonical(p).native()); }

  // A regular file of `bytes` with a fixed modification time, and the identity it has now.
  UploadFileIdentity make_source(const fs::path& p, const std::string& bytes) {
    // The fixed time is 1'700'000'000 s plus 123'456'789 ns, which is 1'700'000'000'123'456'789 ns
    // in the identity.
    write_file(p, bytes);
    set_mtime(p, 1'700'000'000, 123'456'789);
    return {canonical(p), kName, bytes.size(), 1'700'000'000'123'456'789ULL};
  }

  Result<platform::UniqueFd> open_checked(const fs::path& p, const UploadFileIdentity& id) {
    // Runs the async open to its end on rt.
    return rt.block_on(open_upload_source_checked(p, id));
  }

  TempDir dir;
  async::Runtime rt{2};
};

TEST(UnixNanos, FromFileTimes) {
  struct Case {
    time_t sec;
    long nsec;
    std::optional<std::uint64_t> want;
  };
  // The value is sec × 10⁹ + nsec whenever it fits in 64 bits. The largest, 18'446'744'073 s plus
  // 709'551'615 ns, is exactly the maximum uint64; one more nanosecond, or any negative second,
  // gives nullopt.
  const Case cases[] = {
      {0, 0, 0ULL},
      {0, 100, 100ULL},  // 1970-01-01 00:00:00.0000001
      {1'700'000'000, 5, 1'700'000'000'000'000'005ULL},
      {-1, 999'999'999, std::nullopt},  // the last instant before 1970
      {-86'400 * 365, 0, std::nullopt},
      {18'446'744'073, 709'551'615, std::numeric_limits<std::uint64_t>::max()},
      {18'446'744'073, 709'551'616, std::nullopt},
      {18'446'744'074, 0, std::nullopt},
      {std::numeric_limits<time_t>::max(), 999'999'999, std::nullopt},
  };
  for (const Case& c : cases) {
    const struct timespec t = {c.sec, c.nsec};
    EXPECT_EQ(unix_nanos_of(t), c.want) << c.sec << "." << c.nsec;
  }
}

// Each kind of entry at the source path, through the check, the recheck and the checked open.
// `error` empty: all three succeed.
TEST_F(UploadSourceTest, KindsOfSourceThroughEveryCheck) {
  struct Case {
    std::string label;
    fs::path path;
    std::function<void(const fs::path&)> make;
    std::string error;  // the same for all three unless `io` (then built from the path)
    bool io = false;
  };
  const fs::path file = dir / "src.bin";
  const fs::path odd = dir / std::string("caf\xe9-\xff.bin");  // Latin-1 bytes: not UTF-8
  const std::vector<Case> cases = {
      {"regular file", file, [](const fs::path& p) { write_file(p, "hello"); }, ""},
      {"name not UTF-8", odd, [](const fs::path& p) { write_file(p, "hello"); }, ""},
      {"folder", dir / "folder", [](const fs::path& p) { fs::create_directory(p); }, kNotRegular},
      {"fifo", dir / "fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       kNotRegular},
      {"socket", dir / "sock",
       [](const fs::path& p) {
         const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
         ASSERT_GE(s, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         // sun_path must hold the path. The zeroed addr provides the terminating NUL after the
         // copied bytes.
         ASSERT_LT(p.native().size(), sizeof addr.sun_path);
         std::memcpy(addr.sun_path, p.c_str(), p.native().size());
         ASSERT_EQ(::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
         ::close(s);
       },
       kNotRegular},
      {"device", "/dev/null", [](const fs::path&) {}, kNotRegular},
      {"link to a regular file", dir / "link",
       [&](const fs::path& p) {
         write_file(dir / "target.bin", "hello");
         fs::create_symlink(dir / "target.bin", p);
       },
       kNotRegular},
      {"dangling link", dir / "dangling",
       [&](const fs::path& p) { fs::create_symlink(dir / "gone.bin", p); }, kNotRegular},
      {"missing", dir / "missing.bin", [](const fs::path&) {}, "", true},
      {"missing, name not UTF-8", dir / std::string("gone-\xff.bin"), [](const fs::path&) {}, "",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    c.make(c.path);
    // An ASSERT inside make only leaves the lambda, so the test checks for a fatal failure here
    // and stops.
    if (::testing::Test::HasFatalFailure()) {
      return;
    }
    // What a five-byte regular file at the path would have been when it was queued.
    struct stat st {};
    const bool exists = ::stat(c.path.c_str(), &st) == 0;
    // stat follows links, so a link to a regular file takes its target's time. The case is still
    // expected to fail.
    const std::optional<std::uint64_t> mtime =
        exists ? unix_nanos_of(st.st_mtim) : std::optional<std::uint64_t>();
    // A missing path keeps its raw lossy text, because fs::canonical throws when nothing exists at
    // the path.
    const UploadFileIdentity queued{exists ? canonical(c.path) : utf8_lossy(c.path.native()), kName,
                                    5, mtime};

    // Each call runs on a thread of its own, so a call that blocks (a FIFO opened for reading
    // waits for a writer) fails the test instead of hanging it.
    std::packaged_task<void()> calls([&] {
      auto identity = check_upload_source(SelectedFile{c.path, kName, 5});
      auto recheck = recheck_upload_source(c.path, queued);
      auto opened = open_checked(c.path, queued);
      if (c.error.empty() && !c.io) {
        ASSERT_TRUE(identity.has_value()) << text_of(identity.error());
        EXPECT_EQ(identity->canonicalPath, canonical(c.path));
        EXPECT_TRUE(is_valid_utf8(identity->canonicalPath));
        // Each Latin-1 byte, \xe9 and \xff, becomes the three-byte replacement character EF BF BD.
        EXPECT_EQ(identity->canonicalPath.ends_with("caf\xEF\xBF\xBD-\xEF\xBF\xBD.bin"),
                  c.path == odd);
        EXPECT_EQ(identity->name, kName);
        EXPECT_EQ(identity->size, 5u);
        EXPECT_EQ(identity->modifiedUnixNanos, mtime);
        EXPECT_EQ(*identity, queued);
        EXPECT_TRUE(recheck.has_value()) << text_of(recheck.error());
        ASSERT_TRUE(opened.has_value()) << text_of(opened.error());
        char buf[8] = {};
        EXPECT_EQ(::pread(opened->get(), buf, sizeof buf, 0), 5);
        EXPECT_EQ(std::string(buf), "hello");
        // The descriptor must be opened close-on-exec.
        EXPECT_NE(::fcntl(opened->get(), F_GETFD) & FD_CLOEXEC, 0);
        return;
      }
      ASSERT_FALSE(identity.has_value());
      ASSERT_FALSE(recheck.has_value());
      ASSERT_FALSE(opened.has_value());
      if (c.io) {
        EXPECT_EQ(identity.error(), CoreError::io(no_such_file(c.path)));
        EXPECT_EQ(recheck.error(), CoreError::io(no_such_file(c.path)));
        EXPECT_EQ(opened.error(), CoreError::io(no_such_file(c.path)));
      } else {
        EXPECT_EQ(identity.error(), CoreError::other(c.error));
        EXPECT_EQ(recheck.error(), CoreError::other(c.error));
        EXPECT_EQ(opened.error(), CoreError::other(c.error));
      }
    });
    auto done = calls.get_future();
    std::thread runner(std::move(calls));
    const bool finished = done.wait_for(5s) == std::future_status::ready;
    if (!finished) {
      // Release a reader stuck on the FIFO so the thread can be joined.
      const int w = ::open(c.path.c_str(), O_WRONLY | O_NONBLOCK);
      if (w >= 0) {
        ::close(w);
      }
    }
    runner.join();
    EXPECT_TRUE(finished) << "blocked";
  }
}

TEST_F(UploadSourceTest, CheckNamesTheAbsolutePathOfARelativeSource) {
  const fs::path cwd = fs::current_path();
  // The working directory is restored before any ASSERT, so a failure cannot leave it changed for
  // later tests.
  fs::current_path(dir.path());
  auto r = check_upload_source(SelectedFile{"missing.bin", kName, 5});
  fs::current_path(cwd);
  ASSERT_FALSE(r.has_value());
  // The error names the absolute path, dir/missing.bin, even though the source was given as a
  // relative path.
  EXPECT_EQ(r.error(), CoreError::io(no_such_file(dir / "missing.bin")));
}

TEST_F(UploadSourceTest, CheckResolvesLinkedFoldersInTheCanonicalPath) {
  fs::create_directory(dir / "real");
  // A link to a folder is resolved inside the canonical path. Only a link as the last part of the
  // path is refused.
  fs::create_directory_symlink(dir / "real", dir / "via");
  write_file(dir / "real" / "f.bin", "abc");
  auto r = check_upload_source(SelectedFile{dir / "via" / "f.bin", kName, 3});
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(r->canonicalPath, canonical(dir / "real" / "f.bin"));
  // The recheck through the linked folder agrees with it.
  EXPECT_TRUE(recheck_upload_source(dir / "via" / "f.bin", *r).has_value());
}

// A file that changed after it was selected (check) or queued (recheck, open): each moment has
// its own text.
TEST_F(UploadSourceTest, ChangesBetweenCheckAndLaterChecks) {
  // Per case: how the file or the queued identity is changed, the check's error text (nullopt when
  // the check passes), and the error expected from both the recheck and the open.
  struct Case {
    std::string label;
    std::function<void(const fs::path&, UploadFileIdentity&)> change;
    std::optional<std::string> check;  // nullopt: the check passes
    CoreError later;                   // recheck and open
  };
  const fs::path p = dir / "src.bin";
  // A size change fails the check against the selected size of 5 with its own text. A same-size
  // rewrite passes the check, but the recheck sees the new time, even one moved by a single
  // nanosecond. A different canonical path is reported even when the time also moved, so the path
  // is compared first.
  const std::vector<Case> cases = {
      {"grew by one byte", [](const fs::path& f, UploadFileIdentity&) { write_file(f, "hello!"); },
       "selected file changed before upload: album/src.bin",
       CoreError::other("upload source size changed from 5 to 6: album/src.bin")},
      {"shrank", [](const fs::path& f, UploadFileIdentity&) { write_file(f, "hell"); },
       "selected file changed before upload: album/src.bin",
       CoreError::other("upload source size changed from 5 to 4: album/src.bin")},
      {"same size, rewritten",
       [](const fs::path& f, UploadFileIdentity&) {
         write_file(f, "HELLO");
         set_mtime(f, 1'700'000'001, 0);
       },
       std::nullopt,
       CoreError::other(
           "upload source changed after it was queued; select it again: album/src.bin")},
      {"only the time moved by 1 ns",
       [](const fs::path& f, UploadFileIdentity&) { set_mtime(f, 1'700'000'000, 123'456'790); },
       std::nullopt,
       CoreError::other(
           "upload source changed after it was queued; select it again: album/src.bin")},
      {"queued without a time",
       [](const fs::path&, UploadFileIdentity& id) { id.modifiedUnixNanos.reset(); }, std::nullopt,
       CoreError::other(
           "upload source changed after it was queued; select it again: album/src.bin")},
      {"queued under another canonical path",
       [](const fs::path&, UploadFileIdentity& id) { id.canonicalPath += "x"; }, std::nullopt,
       CoreError::other("upload source path changed after it was queued: album/src.bin")},
      {"queued under another canonical path, then touched",
       [](const fs::path& f, UploadFileIdentity& id) {
         id.canonicalPath += "x";
         set_mtime(f, 1'700'000'001, 0);
       },
       std::nullopt,
       CoreError::other("upload source path changed after it was queued: album/src.bin")},
      {"replaced by a folder",
       [](const fs::path& f, UploadFileIdentity&) {
         fs::remove(f);
         fs::create_directory(f);
       },
       kNotRegular, CoreError::other(kNotRegular)},
      {"replaced by a link to an equal file",
       [&](const fs::path& f, UploadFileIdentity&) {
         write_file(dir / "twin.bin", "hello");
         set_mtime(dir / "twin.bin", 1'700'000'000, 123'456'789);
         fs::remove(f);
         fs::create_symlink(dir / "twin.bin", f);
       },
       kNotRegular, CoreError::other(kNotRegular)},
      {"deleted", [](const fs::path& f, UploadFileIdentity&) { fs::remove(f); }, no_such_file(p),
       CoreError::io(no_such_file(p))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Removes everything, including the folder or link left by an earlier case, so that each case
    // starts from a fresh five-byte file.
    fs::remove_all(p);
    fs::remove_all(dir / "twin.bin");
    UploadFileIdentity queued = make_source(p, "hello");
    // Confirms the untouched file matches its identity before the change, so that the later
    // failure comes from the change alone.
    ASSERT_TRUE(recheck_upload_source(p, queued).has_value());
    c.change(p, queued);

    auto checked = check_upload_source(SelectedFile{p, kName, 5});
    if (!c.check) {
      ASSERT_TRUE(checked.has_value()) << checked.error().text;
      // A same-size rewrite passes the check, and its new time becomes the identity's.
      struct stat st {};
      ASSERT_EQ(::lstat(p.c_str(), &st), 0);
      EXPECT_EQ(checked->modifiedUnixNanos, unix_nanos_of(st.st_mtim));
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().text, *c.check);
    }
    auto recheck = recheck_upload_source(p, queued);
    ASSERT_FALSE(recheck.has_value());
    EXPECT_EQ(recheck.error(), c.later);
    auto opened = open_checked(p, queued);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), c.later);
  }
}

TEST_F(UploadSourceTest, FileDatedBefore1970HasNoTime) {
  const fs::path p = dir / "old.bin";
  write_file(p, "abc");
  const struct timespec times[2] = {{-100, 0}, {-100, 0}};
  // With flags 0 the call follows links. Some file systems refuse times before 1970, and on those
  // the test is skipped.
  if (::utimensat(AT_FDCWD, p.c_str(), times, 0) != 0) {
    GTEST_SKIP() << "this file system keeps no times before 1970";
  }
  auto r = check_upload_source(SelectedFile{p, kName, 3});
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(r->modifiedUnixNanos, std::nullopt);
  // Absent matches absent only.
  EXPECT_TRUE(recheck_upload_source(p, *r).has_value());
  EXPECT_TRUE(open_checked(p, *r).has_value());
  UploadFileIdentity dated = *r;
  // A time of 0, the 1970 instant itself, does not match an absent time.
  dated.modifiedUnixNanos = 0;
  EXPECT_EQ(recheck_upload_source(p, dated).error(),
            CoreError::other(
                "upload source changed after it was queued; select it again: album/src.bin"));
}

TEST_F(UploadSourceTest, ListFormKeepsOrderAndStopsAtTheFirstFailure) {
  write_file(dir / "a", "1");
  write_file(dir / "b", "22");
  write_file(dir / "c", "333");
  // The identities come back in the order the files were given, not sorted by name.
  auto all = check_upload_source(
      std::vector<SelectedFile>{{dir / "c", "c", 3}, {dir / "a", "a", 1}, {dir / "b", "b", 2}});
  ASSERT_TRUE(all.has_value()) << all.error().text;
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].name, "c");
  EXPECT_EQ((*all)[1].name, "a");
  EXPECT_EQ((*all)[2].name, "b");
  EXPECT_EQ((*all)[2].canonicalPath, canonical(dir / "b"));

  // The second is missing and the third is a folder: the result is the second's error.
  fs::create_directory(dir / "d");
  // The checks run in order and stop at the missing second entry, so the folder's error is never
  // returned.
  auto r = check_upload_source(std::vector<SelectedFile>{
      {dir / "a", "a", 1}, {dir / "gone", "gone", 1}, {dir / "d", "d", 0}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), CoreError::io(no_such_file(dir / "gone")));

  EXPECT_TRUE(check_upload_source(std::vector<SelectedFile>{}).value().empty());
}

// The path flips between the queued file and a bigger one while it is opened: whatever the
// timing, a descriptor that comes back is the queued file, and a failure has one of the checks'
// texts.
TEST_F(UploadSourceTest, OpenNeverReturnsAFileSwappedInDuringTheOpen) {
  const fs::path p = dir / "src.bin";
  const fs::path a = dir / "a.bin";
  const fs::path b = dir / "b.bin";
  const fs::path tmp = dir / "tmp";
  write_file(a, "hello");
  write_file(b, "hello!");
  set_mtime(a, 1'700'000'000, 123'456'789);
  // p starts as a hard link to a, so it shares a's inode.
  fs::create_hard_link(a, p);
  const UploadFileIdentity queued{canonical(p), kName, 5, 1'700'000'000'123'456'789ULL};
  struct stat sa {};
  ASSERT_EQ(::stat(a.c_str(), &sa), 0);

  std::atomic<bool> done{false};
  std::thread swapper([&] {
    // Links a or b to tmp by turns and renames tmp over p, which replaces the entry at p in one
    // step. Errors are ignored so the loop keeps running.
    for (bool use_b = true; !done.load(); use_b = !use_b) {
      std::error_code ec;
      fs::create_hard_link(use_b ? b : a, tmp, ec);
      fs::rename(tmp, p, ec);
    }
  });
  const std::set<std::string> allowed = {
      "upload source size changed from 5 to 6: album/src.bin",
      "upload source changed while it was being opened: album/src.bin",
  };
  int opened = 0;
  const auto until = std::chrono::steady_clock::now() + 300ms;
  // Opens as often as it can for 300ms while the swapper runs.
  while (std::chrono::steady_clock::now() < until) {
    auto r = open_checked(p, queued);
    if (r.has_value()) {
      struct stat st {};
      ASSERT_EQ(::fstat(r->get(), &st), 0);
      // Every open that succeeds must be a's inode at a's size of 5.
      EXPECT_EQ(st.st_ino, sa.st_ino);
      EXPECT_EQ(st.st_size, 5);
      ++opened;
    } else {
      EXPECT_TRUE(allowed.contains(r.error().text)) << r.error().text;
    }
  }
  done = true;
  swapper.join();
  // The count of successful opens is recorded in the test output; the test does not require any
  // open to succeed.
  RecordProperty("opened", opened);
}

}  // namespace
}  // namespace tovrel::upload
