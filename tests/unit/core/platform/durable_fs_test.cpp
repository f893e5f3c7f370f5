/*
 * Tests replacing a file whole through a temporary file that is then renamed over the target,
 * recognising and sweeping the temporaries that killed replaces leave behind, and renaming with
 * and without overwriting. The replace helper runs the asynchronous replace to completion, while
 * names_in and is_uuid_v4 check what a folder holds afterwards and how a temporary is named. The
 * sweep tests depend on a running replace holding an exclusive flock on its temporary, so they
 * take such a lock themselves to show one still in flight.
 */
#include "core/platform/durable_fs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <initializer_list>
#include <optional>
#include <set>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/platform/unique_fd.hpp"
#include "tests/unit/core/platform/temp_dir.hpp"

namespace tovrel::platform {
namespace {

using tovrel::testing::file_mode;
using tovrel::testing::read_file;
using tovrel::testing::TempDir;
using tovrel::testing::write_file;

// Lists only the top level of the folder, so files inside a subfolder never show up; a missing
// folder throws from the iterator.
std::set<std::string> names_in(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Lower-case hyphenated version 4 UUID.
bool is_uuid_v4(std::string_view text) {
  // The version digit is checked first; the loop then checks the four hyphen positions and
  // requires lower-case hex everywhere else, so an upper-case UUID is rejected.
  if (text.size() != 36 || text[14] != '4') {
    return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = text[i];
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// Each call builds its own two-thread runtime and blocks until the replace task finishes, so a
// test sees the finished result and the folder as the replace left it.
VoidResult replace(const std::filesystem::path& target, std::string bytes, std::string label) {
  async::Runtime runtime(2);
  return runtime.block_on(replace_file_atomically(target, std::move(bytes), std::move(label)));
}

// Besides the content and 0600 mode, the listing proves the temporary was renamed away rather than
// left beside the target.
TEST(ReplaceFileAtomically, WritesANewFileWithPrivateModeAndLeavesNothingElse) {
  TempDir dir;
  const auto target = dir / "state.json";
  // The label only shapes error texts; a successful replace returns an empty value.
  ASSERT_TRUE(replace(target, "{\"version\":1}", "persist upload resume state").has_value());
  EXPECT_EQ(read_file(target), "{\"version\":1}");
  EXPECT_EQ(file_mode(target), 0600u);
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"state.json"}));
}

// A 100000-byte file shrinking to three bytes and then to none shows the new file takes the old
// one's place instead of being written over it.
TEST(ReplaceFileAtomically, ReplacesAnExistingFileWhole) {
  TempDir dir;
  const auto target = dir / "ledger.json";
  write_file(target, std::string(100000, 'o'));
  ASSERT_TRUE(replace(target, "new", "persist download ledger").has_value());
  EXPECT_EQ(read_file(target), "new");
  ASSERT_TRUE(replace(target, "", "persist download ledger").has_value());
  EXPECT_EQ(read_file(target), "");
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"ledger.json"}));
}

// The error is the label, a colon and a space, then the text the ENOENT errno gives, and the
// untouched parent shows no temporary was created anywhere.
TEST(ReplaceFileAtomically, AMissingFolderFailsWithTheLabelAndLeavesNoTemporaryFile) {
  TempDir dir;
  const auto result = replace(dir / "missing" / "state.json", "x", "persist live transfer state");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            CoreError::io("persist live transfer state: " + core_error_from_errno(ENOENT).text));
  EXPECT_TRUE(names_in(dir.path()).empty());
}

// The blocking variant is called directly here, without a runtime.
TEST(ReplaceFileAtomically, AFailedRenameRemovesTheTemporaryFileAndKeepsTheTarget) {
  TempDir dir;
  // A non-empty folder in the target's place: the rename is refused after the temp is written.
  const auto target = dir / "state.json";
  // A file placed inside keeps the folder non-empty, so the rename over it fails rather than
  // replacing it.
  std::filesystem::create_directory(target);
  write_file(target / "inside", "kept");
  const auto result =
      replace_file_atomically_blocking(target, "x", "persist download resume state");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, CoreError::Kind::Io);
  EXPECT_TRUE(result.error().text.starts_with("persist download resume state: "))
      << result.error().text;
  // Only the folder stays: the temporary written before the failed rename has been removed.
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"state.json"}));
  EXPECT_EQ(read_file(target / "inside"), "kept");
}

// Watches the folder to see the name of the temporary file while it exists.
TEST(ReplaceFileAtomically, TheTemporaryFileIsNamedAfterTheTargetAndAUuid) {
  // For a target with a file name the temporary is its name behind a dot; a path ending in a slash
  // has none, and the temporary then uses resume inside that folder.
  struct Case {
    std::string target;  // relative to the folder
    std::string prefix;  // then the UUID and ".tmp"
  };
  const std::vector<Case> cases = {
      {"state.json", ".state.json."}, {"sub/", ".resume."},  // no file name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    TempDir dir;
    std::filesystem::create_directory(dir / "sub");
    // Non-blocking, so the read below returns at once instead of waiting when no event came.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    const auto folder = c.target == "sub/" ? dir / "sub" : dir.path();
    // Only creations in the folder the temporary lands in are reported, so the first event names
    // the temporary.
    ASSERT_GE(::inotify_add_watch(watch, folder.c_str(), IN_CREATE), 0);

    (void)atomic_replace_task(dir.path() / c.target, "content");

    // Only the first event in the buffer is examined; its name field follows the fixed header and
    // is null-terminated.
    alignas(inotify_event) char buffer[4096];
    const ssize_t n = ::read(watch, buffer, sizeof buffer);
    ::close(watch);
    ASSERT_GT(n, 0);
    const auto* event = reinterpret_cast<const inotify_event*>(buffer);
    ASSERT_GT(event->len, 0u);
    const std::string name = event->name;
    ASSERT_TRUE(name.starts_with(c.prefix) && name.ends_with(".tmp")) << name;
    // The UUID is what lies between the prefix and the four characters of ".tmp".
    EXPECT_TRUE(is_uuid_v4(name.substr(c.prefix.size(), name.size() - c.prefix.size() - 4)))
        << name;
  }
}

// Appends the parts; chains of + on strings trip a false -Wrestrict at -O3.
std::string joined(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (const auto part : parts) {
    out += part;
  }
  return out;
}

TEST(ReplaceTemporaryTarget, KnowsTheNamesOfReplaceTemporariesOnly) {
  const std::string uuid = "0b0e3c52-4f7a-4d1e-9a3b-51c2d7e8f901";
  struct Case {
    std::string name;
    std::optional<std::string> target;
  };
  // A target is the name with its leading dot and the trailing ".<uuid>.tmp" taken off:
  // "..tovrel-x.download.json.<uuid>.tmp" gives ".tovrel-x.download.json", and "..<uuid>.tmp"
  // gives an empty target.
  const std::vector<Case> cases = {
      {joined({"..tovrel-x.download.json.", uuid, ".tmp"}), ".tovrel-x.download.json"},
      {joined({".state.json.", uuid, ".tmp"}), "state.json"},
      {joined({".resume.", uuid, ".tmp"}), "resume"},
      {joined({"..", uuid, ".tmp"}), ""},
      {joined({"state.json.", uuid, ".tmp"}), std::nullopt},   // no leading dot
      {joined({".state.json.", uuid, ".TMP"}), std::nullopt},  // other suffix
      {joined({".state.json-", uuid, ".tmp"}), std::nullopt},  // no dot before the uuid
      {".state.json.0B0E3C52-4F7A-4D1E-9A3B-51C2D7E8F901.tmp", std::nullopt},  // upper case
      {".state.json.0b0e3c524f7a4d1e9a3b51c2d7e8f901.tmp", std::nullopt},      // no hyphens
      {joined({".", uuid, ".tmp"}), std::nullopt},                             // too short
      {".tovrel-x.part", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The optional must be empty exactly when the name is not a replace temporary; when it is, the
    // target must match too.
    const auto target = replace_temporary_target(c.name);
    ASSERT_EQ(target.has_value(), c.target.has_value());
    if (target) {
      EXPECT_EQ(*target, *c.target);
    }
  }
}

// A replace that was killed leaves its temporary file unlocked; a live one holds its lock.
TEST(RemoveStaleReplaceTemporaries, RemovesTheLeftoversOfKilledReplacesOnly) {
  // Three regular temporaries, one symlink and one folder carry temporary names; the remaining
  // files are ordinary and must survive every sweep.
  TempDir dir;
  const std::string uuid = "0b0e3c52-4f7a-4d1e-9a3b-51c2d7e8f901";
  const std::string other = "7c1d2e3f-4a5b-4c6d-8e7f-901a2b3c4d5e";
  const std::string stale_ledger = joined({"..tovrel-dl.download.json.", uuid, ".tmp"});
  const std::string stale_state = joined({".state.json.", uuid, ".tmp"});
  const std::string live_ledger = joined({"..tovrel-dl.download.json.", other, ".tmp"});
  const std::string linked = joined({"..tovrel-link.resume.json.", uuid, ".tmp"});
  const std::string folder_named = joined({"..tovrel-dir.resume.json.", other, ".tmp"});
  for (const auto& name : {stale_ledger, stale_state, live_ledger}) {
    write_file(dir / name, "half a state");
  }
  // The symlink points at this file so a sweep that followed links would change or remove it.
  write_file(dir / "victim", "not ours");
  std::filesystem::create_symlink(dir / "victim", dir / linked);
  std::filesystem::create_directory(dir / folder_named);
  write_file(dir / ".tovrel-dl.download.json", "the ledger");
  write_file(dir / "photo.jpg", "user data");

  // Opening read-only is enough for flock, and the exclusive lock marks this temporary as
  // belonging to a replace still running.
  platform::UniqueFd held(::open((dir / live_ledger).c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(held);
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);

  // Only the targets of the prefix: the upload state's temporary stays this time.
  EXPECT_EQ(remove_stale_replace_temporaries(dir.path(), ".tovrel-"), 1u);
  // With the ".tovrel-" prefix only the stale ledger goes: the live ledger is locked, the link and
  // folder are not regular files, and the state's target does not start with the prefix.
  EXPECT_EQ(names_in(dir.path()),
            (std::set<std::string>{stale_state, live_ledger, linked, folder_named, "victim",
                                   ".tovrel-dl.download.json", "photo.jpg"}));
  EXPECT_EQ(read_file(dir / "victim"), "not ours");

  // Every target; the live one is released and goes too.
  held.reset();
  // An empty prefix selects every target, so the stale state and the now unlocked live ledger both
  // go, leaving only the link and the folder among the temporary names.
  EXPECT_EQ(remove_stale_replace_temporaries(dir.path(), ""), 2u);
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{linked, folder_named, "victim",
                                                         ".tovrel-dl.download.json", "photo.jpg"}));
  // A missing folder is not an error: nothing is found and nothing is removed.
  EXPECT_EQ(remove_stale_replace_temporaries(dir / "missing", ""), 0u);
}

// The selection is given the whole file name, its leading dots included, and only accepted,
// unlocked regular temporaries are removed.
TEST(RemoveStaleReplaceTemporaries, ASelectionSeesWholeNamesAndRemovesOnlyWhatItAccepts) {
  TempDir dir;
  const std::string uuid = "0b0e3c52-4f7a-4d1e-9a3b-51c2d7e8f901";
  const std::string chosen = joined({"..tovrel-dl.download.json.", uuid, ".tmp"});
  const std::string lookalike = joined({"..tovrel-keep.", uuid, ".tmp"});
  const std::string held_name = joined({"..tovrel-held.download.json.", uuid, ".tmp"});
  for (const auto& name : {chosen, lookalike, held_name}) {
    write_file(dir / name, "half a state");
  }
  platform::UniqueFd held(::open((dir / held_name).c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(held);
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);

  // The lookalike parses as a temporary but lacks ".download.json.", so the selection turns it
  // down.
  auto ledger_temporaries = [](std::string_view name) {
    return name.starts_with("..tovrel-") && name.find(".download.json.") != std::string_view::npos;
  };
  // The unary plus turns the captureless lambda into a plain function pointer before it is passed.
  EXPECT_EQ(remove_stale_replace_temporaries(dir.path(), +ledger_temporaries), 1u);
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{lookalike, held_name}));
  EXPECT_EQ(read_file(dir / lookalike), "half a state");
}

// A stale temporary for the same target does not get in the way of a new replace, and the replace
// does not remove it either.
TEST(RemoveStaleReplaceTemporaries, AReplaceRunsOnBesideAStaleTemporaryAndLeavesNoneOfItsOwn) {
  TempDir dir;
  const auto target = dir / "state.json";
  const std::string stale = ".state.json.0b0e3c52-4f7a-4d1e-9a3b-51c2d7e8f901.tmp";
  write_file(dir / stale, "killed halfway");
  // The new replace's temporary has a fresh UUID, so it never clashes with the stale one's name.
  ASSERT_TRUE(replace(target, "whole", "persist upload resume state").has_value());
  EXPECT_EQ(read_file(target), "whole");
  // The replace locked its own temporary, so after it a sweep finds only the stale one.
  EXPECT_EQ(remove_stale_replace_temporaries(dir.path(), "state.json"), 1u);
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"state.json"}));
}

using NoReplaceFn = Result<NoReplaceRename> (*)(const std::filesystem::path&,
                                                const std::filesystem::path&);

// Pairs a display name with one of two implementations of the same no-replace rename so one test
// body checks both.
struct NoReplaceWay {
  const char* name;
  NoReplaceFn rename;
};

// Test names and listings show the way, not a function address that changes from run to run.
void PrintTo(const NoReplaceWay& way, std::ostream* os) {
  *os << way.name;
}

// Parameterised fixture: each instantiation hands one NoReplaceWay to the test through GetParam.
class RenameNoReplace : public ::testing::TestWithParam<NoReplaceWay> {};

// An existing target is reported as a TargetExists value, not an error, and leaves both files
// untouched; only a failing system call, such as a missing source, gives an error.
TEST_P(RenameNoReplace, NeverOverwritesAndMovesOtherwise) {
  TempDir dir;
  const auto from = dir / ".partial";
  const auto to = dir / "file.bin";
  write_file(from, "new");
  write_file(to, "old");

  auto refused = GetParam().rename(from, to);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(*refused, NoReplaceRename::TargetExists);
  EXPECT_EQ(read_file(to), "old");
  EXPECT_EQ(read_file(from), "new");

  std::filesystem::remove(to);
  auto moved = GetParam().rename(from, to);
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(*moved, NoReplaceRename::Renamed);
  EXPECT_EQ(read_file(to), "new");
  EXPECT_FALSE(std::filesystem::exists(from));

  // Neither path exists, so the source's ENOENT is what comes back.
  auto missing = GetParam().rename(dir / "nothing", dir / "other");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), core_error_from_errno(ENOENT));
}

// The name generator turns each way's name into the test name suffix, so both runs can be told
// apart and filtered.
INSTANTIATE_TEST_SUITE_P(BothWays, RenameNoReplace,
                         ::testing::Values(NoReplaceWay{"Renameat2", &rename_no_replace},
                                           NoReplaceWay{"LinkThenUnlink",
                                                        &rename_no_replace_by_link}),
                         [](const auto& info) { return std::string(info.param.name); });

// Unlike the no-replace renames, an existing target is overwritten and the source name disappears.
TEST(RenameReplace, ReplacesTheTarget) {
  TempDir dir;
  write_file(dir / "a", "new");
  write_file(dir / "b", "old");
  ASSERT_TRUE(rename_replace(dir / "a", dir / "b").has_value());
  EXPECT_EQ(read_file(dir / "b"), "new");
  EXPECT_FALSE(std::filesystem::exists(dir / "a"));
}

}  // namespace
}  // namespace tovrel::platform
