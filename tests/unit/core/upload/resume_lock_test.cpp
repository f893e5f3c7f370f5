/*
 * Tests the upload resume lock: how a lock file name is derived from a server address and a list
 * of file identities, and how taking that file behaves within one process, across a fork, through
 * the async task and when opening fails. The naming tests pin exact digests, require every
 * identity field, the server text and the file order to change the name, and reject text that is
 * not UTF-8. The fixture creates the upload-sessions folder in SetUp, so each lock test starts
 * inside a private folder. A lock is held until release() or until its guard is destroyed, and the
 * lock file stays on disk afterwards.
 */
#include "core/upload/resume_lock.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/upload/file_selection.hpp"
#include "tests/unit/core/platform/temp_dir.hpp"

namespace tovrel::upload {
namespace {

namespace fs = std::filesystem;
using tovrel::testing::file_mode;
using tovrel::testing::read_file;
using tovrel::testing::TempDir;
using tovrel::testing::write_file;

// Exact text of the error expected when the lock is already held; tests compare it through
// CoreError::other, so any change in wording breaks them.
constexpr char kBusy[] = "these files are already being uploaded by another tovrel process";

// Unwraps the computed name and records a failure on error without aborting the test. The streamed
// error() is only evaluated when the check fails. The empty fallback makes the caller's comparison
// fail too.
std::string lock_name(std::string_view server, const std::vector<UploadFileIdentity>& files) {
  auto name = compute_upload_lock_identity(server, files);
  EXPECT_TRUE(name) << name.error().text;
  return name.value_or("");
}

TEST(UploadLockIdentity, LabelIsFixed) {
  EXPECT_EQ(kUploadResumeLockLabel, "tovrel-upload-resume-lock-v1");
  EXPECT_EQ(kUploadResumeLockLabel.size(), 28u);
}

// Digests computed independently: SHA-256 over the label, a zero byte and the compact JSON
// identity (members in their fixed order, escapes, null for a missing time).
TEST(UploadLockIdentity, NamesTheFileAfterTheDigestOfTheIdentityText) {
  struct Case {
    const char* what;
    std::string server;
    std::vector<UploadFileIdentity> files;
    std::string name;
  };
  // Each case covers one edge of the identity text: an escaped quote and backslash, multibyte
  // UTF-8 with a newline and a control byte, a missing time, an empty file list, and the largest
  // 64-bit size with a time of zero, which must be written as 0 and not as null.
  const Case cases[] = {
      {"escapes, non-ASCII, no modification time",
       "http://127.0.0.1:8080",
       {{"/tmp/a\\b\"c", "x/y.txt", 5, 1'700'000'000'123'456'789ULL},
        {"/tmp/caf\xc3\xa9\n\x01", "z", 0, std::nullopt}},
       ".5d0a9731abc3a0fd0b24c693106a39a8968ff665a8a815d05947b1734897c1d4.lock"},
      {"no files",
       "https://tovrel.example",
       {},
       ".0bd1dbd2f5dd277ea61e3cef42600592d62495500bd3039cf44092a0ff7c43ea.lock"},
      {"largest size, time zero",
       "https://tovrel.example",
       {{"/home/u/a.txt", "a.txt", std::numeric_limits<std::uint64_t>::max(), 0}},
       ".5480a3a5c089bc1bafccde5c17ed072849e64ff3603976fc664ece01defc8fe3.lock"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lock_name(c.server, c.files), c.name) << c.what;
  }
}

// Ten inputs must give ten distinct names: base, a trailing slash on the server, another server,
// the two files swapped, one file dropped, and four single-field edits of the first file,
// including a time made absent. The set collapses duplicates, so any field the name ignored would
// bring the count below 10.
TEST(UploadLockIdentity, EveryFieldServerAndOrderCount) {
  const UploadFileIdentity a{"/d/a.txt", "a.txt", 10, 1'000};
  const UploadFileIdentity b{"/d/b.txt", "b.txt", 20, 2'000};
  const std::string base = lock_name("https://tovrel.example", {a, b});
  // The same input must give the same name again, so the name is deterministic.
  EXPECT_EQ(lock_name("https://tovrel.example", {a, b}), base);

  // Edits a copy of a only and keeps b and the server fixed, so each result differs from base in
  // just the edited field.
  auto changed = [&](std::function<void(UploadFileIdentity&)> edit) {
    UploadFileIdentity copy = a;
    edit(copy);
    return lock_name("https://tovrel.example", {copy, b});
  };
  std::set<std::string> names = {
      base,
      lock_name("https://tovrel.example/", {a, b}),
      lock_name("http://127.0.0.1:1", {a, b}),
      lock_name("https://tovrel.example", {b, a}),
      lock_name("https://tovrel.example", {a}),
      changed([](UploadFileIdentity& f) { f.canonicalPath = "/e/a.txt"; }),
      changed([](UploadFileIdentity& f) { f.name = "A.txt"; }),
      changed([](UploadFileIdentity& f) { f.size = 11; }),
      changed([](UploadFileIdentity& f) { f.modifiedUnixNanos = 1'001; }),
      changed([](UploadFileIdentity& f) { f.modifiedUnixNanos.reset(); }),
  };
  EXPECT_EQ(names.size(), 10u);
  for (const std::string& name : names) {
    // A dot, 64 hex digits of the digest and the ".lock" suffix: 1 + 64 + 5 = 70 characters.
    EXPECT_EQ(name.size(), 1u + 64u + 5u) << name;
    EXPECT_TRUE(name.starts_with('.') && name.ends_with(".lock")) << name;
    // Searching from index 1, the first non-hex character must be the dot of ".lock" at index 65.
    // That proves the digest is entirely lowercase hex.
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 1), 65u) << name;
  }
}

// A name holding a byte that cannot start a UTF-8 sequence makes naming fail rather than be
// escaped. The index in the message counts within the offending string: 0 here, not its offset in
// the whole JSON text.
TEST(UploadLockIdentity, TextThatIsNotUtf8CannotBeSerialised) {
  const auto bad_name = compute_upload_lock_identity("https://tovrel.example",
                                                     {{"/d/a.txt", "\xff.txt", 1, std::nullopt}});
  ASSERT_FALSE(bad_name);
  EXPECT_EQ(bad_name.error().kind, CoreError::Kind::Other);
  EXPECT_EQ(bad_name.error().text,
            "serialize upload lock identity: invalid UTF-8 byte at index 0: 0xFF");

  // A lead byte with nothing after it at the end of the server text also fails. Only the message
  // prefix is pinned for this case.
  const auto bad_server = compute_upload_lock_identity("https://\xc3", {});
  ASSERT_FALSE(bad_server);
  EXPECT_TRUE(bad_server.error().text.starts_with("serialize upload lock identity: "))
      << bad_server.error().text;
}

// The selection sorts and canonicalises, so naming the same files in another order or by another
// spelling takes the same lock; a changed file takes another.
TEST(UploadLockIdentity, SameFilesSelectedAnotherWayShareTheLock) {
  TempDir dir;
  fs::create_directories(dir / "photos" / "sub");
  write_file(dir / "photos" / "x.jpg", "xx");
  write_file(dir / "photos" / "sub" / "y.jpg", "yyy");
  write_file(dir / "notes.txt", "n");
  const std::string d = dir.path().native();

  // Runs the real selection path. collect_upload_files expands the roots, check_upload_source
  // turns the selection into identities, and the name is taken from those. A failure is recorded
  // and replaced by an empty list, so the comparison still fails visibly.
  auto lock_for = [](std::vector<std::string> roots) {
    auto files = collect_upload_files(roots);
    EXPECT_TRUE(files) << files.error().text;
    auto identities = check_upload_source(std::move(files).value_or(std::vector<SelectedFile>{}));
    EXPECT_TRUE(identities) << identities.error().text;
    return lock_name("https://tovrel.example",
                     std::move(identities).value_or(std::vector<UploadFileIdentity>{}));
  };
  const std::string first = lock_for({d + "/photos", d + "/notes.txt"});
  EXPECT_EQ(lock_for({d + "/notes.txt", d + "/photos"}), first);
  // The "./", trailing-slash and "sub/../.." spellings must canonicalise to the same paths.
  EXPECT_EQ(lock_for({d + "/./photos/", d + "/photos/sub/../../notes.txt"}), first);
  // Naming the photos folder and also one of its own files must not list x.jpg twice, since the
  // name matches the one without the duplicate.
  EXPECT_EQ(lock_for({d + "/notes.txt", d + "/photos/.", d + "/photos/x.jpg"}), first);

  // Leaving out notes.txt changes the file list, so the name changes.
  EXPECT_NE(lock_for({d + "/photos"}), first);
  // Rewriting notes.txt with two bytes changes its size, so the same roots now give another name.
  write_file(dir / "notes.txt", "nn");
  EXPECT_NE(lock_for({d + "/photos", d + "/notes.txt"}), first);
}

// lock_path is a fixed file name inside the sessions folder. SetUp asserts that the folder can be
// created, so a failure there stops a test before it touches any lock.
class UploadResumeLockTest : public ::testing::Test {
 protected:
  fs::path sessions() const { return dir / "config" / "upload-sessions"; }
  fs::path lock_path() const { return sessions() / ".lock-under-test.lock"; }

  void SetUp() override { ASSERT_TRUE(create_upload_sessions_folder(sessions())); }

  TempDir dir;
};

TEST_F(UploadResumeLockTest, FolderAndLockFileArePrivate) {
  // The sessions folder is private to its owner, and creating it again when it already exists
  // still succeeds.
  EXPECT_EQ(file_mode(sessions()), 0700u);
  // An existing folder is fine.
  EXPECT_TRUE(create_upload_sessions_folder(sessions()));

  // The first acquire creates an empty regular file with owner-only read and write permission.
  auto lock = acquire_upload_resume_lock(lock_path());
  ASSERT_TRUE(lock) << lock.error().text;
  EXPECT_TRUE(lock->held());
  EXPECT_EQ(file_mode(lock_path()), 0600u);
  EXPECT_TRUE(fs::is_regular_file(lock_path()));
  EXPECT_EQ(fs::file_size(lock_path()), 0u);
}

// A second acquire on a held path returns the busy error instead of waiting, since waiting would
// hang this test. Other lock names stay free, and the same path can be taken again once the holder
// is released or destroyed.
TEST_F(UploadResumeLockTest, SecondLockInThisProcessFailsAtOnceUntilTheFirstIsReleased) {
  auto first = acquire_upload_resume_lock(lock_path());
  ASSERT_TRUE(first) << first.error().text;

  auto second = acquire_upload_resume_lock(lock_path());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), CoreError::other(kBusy));

  // A lock file of other identity is independent.
  EXPECT_TRUE(acquire_upload_resume_lock(sessions() / ".other.lock"));

  // After release() the guard reports not held, and the file is kept rather than removed.
  first->release();
  EXPECT_FALSE(first->held());
  auto third = acquire_upload_resume_lock(lock_path());
  ASSERT_TRUE(third) << third.error().text;
  EXPECT_TRUE(fs::exists(lock_path()));

  // Dropping the guard releases it too, and the file stays.
  { const UploadResumeLock moved = std::move(*third); }
  EXPECT_TRUE(acquire_upload_resume_lock(lock_path()));
  EXPECT_TRUE(fs::exists(lock_path()));
}

// The refusal must also hold for a separate process. The child tries the lock and reports through
// its exit code: 0 for acquired, 3 for busy, 4 for any other error. -1 means the child did not
// exit normally.
TEST_F(UploadResumeLockTest, AnotherProcessIsRefusedWhileHeldAndServedAfter) {
  auto try_in_child = [&]() -> int {
    const pid_t pid = ::fork();
    // The child ends with _exit, which skips the test framework's teardown and exit handlers, so
    // only the parent reports results.
    if (pid == 0) {
      auto lock = acquire_upload_resume_lock(lock_path());
      ::_exit(lock ? 0 : lock.error() == CoreError::other(kBusy) ? 3 : 4);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  auto held = acquire_upload_resume_lock(lock_path());
  ASSERT_TRUE(held) << held.error().text;
  EXPECT_EQ(try_in_child(), 3);
  held->release();
  EXPECT_EQ(try_in_child(), 0);
}

// Acquiring opens the file without truncating it, so existing bytes survive.
TEST_F(UploadResumeLockTest, ExistingContentIsKept) {
  write_file(lock_path(), "left by someone");
  ASSERT_TRUE(acquire_upload_resume_lock(lock_path()));
  EXPECT_EQ(read_file(lock_path()), "left by someone");
}

// Every open failure is an Io error carrying the system message and its error number. Links are
// refused whether they point at a file or at nothing. Afterwards the link target keeps its
// content, and the dangling link's target has not been created.
TEST_F(UploadResumeLockTest, OpenFailuresAreIoAndNeverFollowALink) {
  const fs::path target = dir / "target";
  write_file(target, "keep");
  fs::create_symlink(target, lock_path());
  const fs::path dangling = sessions() / ".dangling.lock";
  fs::create_symlink(dir / "nothing-here", dangling);

  struct Case {
    fs::path path;
    std::string text;
  };
  const Case cases[] = {
      {lock_path(), "open upload resume lock: Too many levels of symbolic links (os error 40)"},
      {dangling, "open upload resume lock: Too many levels of symbolic links (os error 40)"},
      {dir / "missing" / ".x.lock",
       "open upload resume lock: No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    auto lock = acquire_upload_resume_lock(c.path);
    ASSERT_FALSE(lock) << c.path;
    EXPECT_EQ(lock.error(), CoreError::io(c.text)) << c.path;
  }
  EXPECT_EQ(read_file(target), "keep");
  EXPECT_FALSE(fs::exists(dir / "nothing-here"));
}

// The task form is awaited on a two-thread runtime and keeps the same rules: busy while the first
// lock is held, available again after release.
TEST_F(UploadResumeLockTest, TaskRunsOnTheBlockingPool) {
  async::Runtime rt{2};
  auto first = rt.block_on(acquire_upload_resume_lock_task(lock_path()));
  ASSERT_TRUE(first) << first.error().text;
  auto second = rt.block_on(acquire_upload_resume_lock_task(lock_path()));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), CoreError::other(kBusy));
  first->release();
  EXPECT_TRUE(rt.block_on(acquire_upload_resume_lock_task(lock_path())));
}

// A regular file where a parent folder should be makes creation fail with an Io error whose text
// is only the system message, with no prefix.
TEST(UploadSessionsFolder, CreationFailureIsIo) {
  TempDir dir;
  write_file(dir / "config", "a file where the folder should be");
  auto made = create_upload_sessions_folder(dir / "config" / "upload-sessions");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), CoreError::io("Not a directory (os error 20)"));
}

}  // namespace
}  // namespace tovrel::upload
