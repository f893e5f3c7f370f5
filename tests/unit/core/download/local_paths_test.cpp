/*
 * Checks how manifest paths become local download paths. safe_relative_path turns a manifest entry
 * into sanitized path components, and prepare_destination_folders creates and opens the folders
 * those components name beneath a destination. next_free_destination picks a name in that opened
 * folder at which nothing exists, and publish_download renames the partial file onto such a name
 * without replacing anything. Most tests build real files, folders, links and FIFOs in a TempDir
 * and open the folder as a descriptor. The async calls run to completion on a two-thread Runtime
 * through block_on.
 */
#include "core/download/local_paths.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/async/runtime.hpp"
#include "tests/unit/core/platform/temp_dir.hpp"

namespace tovrel::download {
namespace {

namespace fs = std::filesystem;
using tovrel::testing::read_file;
using tovrel::testing::TempDir;
using tovrel::testing::write_file;
using Parts = std::vector<std::string>;

// Gathers the bare names of a folder's direct entries into a set, so a comparison ignores listing
// order; Publish uses it to show that nothing but the published file is left.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Builds a manifest entry with only relativePath and fileName set, the two fields the sanitizing
// rows vary.
api::ManifestFile entry(std::optional<std::string> relative_path, std::string file_name) {
  api::ManifestFile file;
  file.relativePath = std::move(relative_path);
  file.fileName = std::move(file_name);
  return file;
}

struct SafePathCase {
  const char* label;
  std::optional<std::string> relativePath;
  std::string fileName;
  Parts expected;
};

TEST(SafeRelativePath, TurnsManifestPathsIntoPlainComponents) {
  // Worked rows: "a:b?.txt." turns ':' and '?' into '_' and loses the trailing dot, giving
  // "a_b_.txt". "..." strips to nothing and yields "download.bin" without trying fileName. After
  // trailing dots and spaces are stripped, a component whose part before its first dot is a device
  // name in any case gets a leading '_': "aux.tar.gz" and "AUX " are caught, but "con .txt" (space
  // before the dot), "COM0" and "COM10" are not. Invalid UTF-8 bytes become the replacement
  // character, and the byte after a bad lead such as \xc0 is not swallowed, so '/' still splits.
  const std::vector<SafePathCase> cases = {
      {"plain nested path", "photos/2024/a.jpg", "a.jpg", {"photos", "2024", "a.jpg"}},
      {"blank relativePath falls back to fileName", "  ", "a.txt", {"a.txt"}},
      {"absent relativePath falls back to fileName", std::nullopt, "b.txt", {"b.txt"}},
      {"empty relativePath falls back to fileName", "", "c.txt", {"c.txt"}},
      {"absolute path loses its root", "/etc/passwd", "passwd", {"etc", "passwd"}},
      {"parent steps with mixed separators", "..\\../etc\\passwd", "x", {"etc", "passwd"}},
      {"dot and empty components dropped", "a/./b//c/", "c", {"a", "b", "c"}},
      {"backslashes are separators", "dir\\sub\\f.txt", "f.txt", {"dir", "sub", "f.txt"}},
      {"drive letter is no root", "C:\\Windows\\x.dll", "x.dll", {"C_", "Windows", "x.dll"}},
      {"components are trimmed of Unicode white space", " a /\u3000b\u00a0", "b", {"a", "b"}},
      {"forbidden characters and trailing dot", "a:b?.txt.", "x", {"a_b_.txt"}},
      {"quote, star, angles, pipe and controls", "\"*<>|\x01\x1f.txt", "x", {"_______.txt"}},
      {"trailing dots and spaces stripped repeatedly", "name. . .", "x", {"name"}},
      {"only dots leaves nothing: fileName not consulted", "...", "kept.txt", {"download.bin"}},
      {"nothing at all", std::nullopt, "", {"download.bin"}},
      {"device name with extensions", "dir/aux.tar.gz", "x", {"dir", "_aux.tar.gz"}},
      {"device name with trailing space", "dir/AUX ", "x", {"dir", "_AUX"}},
      {"device names in any case",
       "Con/nUl.txt/com1/LpT9.x",
       "x",
       {"_Con", "_nUl.txt", "_com1", "_LpT9.x"}},
      {"not devices",
       "COM0/LPT0/COM10/con .txt/console",
       "x",
       {"COM0", "LPT0", "COM10", "con .txt", "console"}},
      {"engine names in any case",
       ".tovrel-abc.part/.TOVREL-x.download.json",
       "x",
       {"_.tovrel-abc.part", "_.TOVREL-x.download.json"}},
      {"engine prefix only at the start", "a.tovrel-x/.tovrel", "x", {"a.tovrel-x", ".tovrel"}},
      {"engine name as fileName",
       std::nullopt,
       ".ToVrEl-1.resume.json",
       {"_.ToVrEl-1.resume.json"}},
      {"temporaries of engine names, which a sweep may remove, in any case",
       "..tovrel-keep.0b0e3c52-4f7a-4d1e-9a3b-51c2d7e8f901.tmp/..TOVREL-x.download.json",
       "x",
       {"_..tovrel-keep.0b0e3c52-4f7a-4d1e-9a3b-51c2d7e8f901.tmp", "_..TOVREL-x.download.json"}},
      {"the incoming lock file, in any case",
       ".marrowgate-incoming.lock/.Marrowgate-Incoming.LOCK",
       "x",
       {"_.marrowgate-incoming.lock", "_.Marrowgate-Incoming.LOCK"}},
      {"names that only resemble them",
       "...tovrel-x/a..tovrel-x/.marrowgate-incoming.lock.bak/marrowgate-incoming.lock",
       "x",
       {"...tovrel-x", "a..tovrel-x", ".marrowgate-incoming.lock.bak", "marrowgate-incoming.lock"}},
      {"non-ASCII kept", "résumé/日本.txt", "x", {"résumé", "日本.txt"}},
      {"invalid UTF-8 replaced", "a\xff/b\xc3.txt", "x", {"a\xef\xbf\xbd", "b\xef\xbf\xbd.txt"}},
      {"invalid UTF-8 cannot hide a separator", "a\xc0/b", "x", {"a\xef\xbf\xbd", "b"}},
      {"a NUL byte cannot cut the name short", std::string("a\0b.txt", 7), "x", {"a_b.txt"}},
  };
  // Reserved names in the rows match case-insensitively only as a whole leading prefix:
  // ".TOVREL-x.download.json" gets a '_', while "a.tovrel-x" and "...tovrel-x" keep their names.
  for (const auto& c : cases) {
    EXPECT_EQ(safe_relative_path(entry(c.relativePath, c.fileName)), c.expected) << c.label;
  }
}

// Gives each test a fresh TempDir and a way to open a folder as the descriptor that the functions
// under test work relative to.
class LocalPathsTest : public ::testing::Test {
 protected:
  // O_DIRECTORY makes the open fail on anything but a folder; a failed ::open returns -1, which is
  // wrapped as it is.
  platform::UniqueFd open_dir(const fs::path& path) {
    return platform::UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }

  TempDir dir_;
};

using NextFreeDestination = LocalPathsTest;

TEST_F(NextFreeDestination, PicksTheFirstNameAtWhichNothingExists) {
  struct Case {
    const char* label;
    Parts existing;  // files, except names ending in "/" (folders) or "@" (dangling links)
    std::string name;
    std::string expected;
  };
  // Worked rows: with a.txt and a (2).txt present, counting starts at 1 and stops at the first
  // free name, a (1).txt. "a.tar.gz" splits at its last dot into "a.tar" and ".gz". A leading dot
  // starts no extension, so ".env" has none while ".config.json" has ".json".
  const std::vector<Case> cases = {
      {"free name stays", {}, "a.txt", "a.txt"},
      {"taken name gets (1) before the extension", {"a.txt"}, "a.txt", "a (1).txt"},
      {"numbers move on", {"a.txt", "a (1).txt", "a (2).txt"}, "a.txt", "a (3).txt"},
      {"a gap is reused", {"a.txt", "a (2).txt"}, "a.txt", "a (1).txt"},
      {"only the last extension", {"a.tar.gz"}, "a.tar.gz", "a.tar (1).gz"},
      {"no extension", {"README"}, "README", "README (1)"},
      {"leading dot is all stem", {".env"}, ".env", ".env (1)"},
      {"leading dot with extension", {".config.json"}, ".config.json", ".config (1).json"},
      {"a folder is taken", {"d/"}, "d", "d (1)"},
      {"a dangling link is taken", {"l.txt@", "l (1).txt@"}, "l.txt", "l (2).txt"},
  };
  for (const auto& c : cases) {
    // A fresh folder per row keeps one row's names from taking the next row's candidates.
    TempDir dir;
    for (const auto& name : c.existing) {
      if (name.ends_with("/")) {
        fs::create_directory(dir.path() / name.substr(0, name.size() - 1));
      } else if (name.ends_with("@")) {
        // The link points at a name that never exists, so a check that follows links would see
        // nothing there; the expected l (2).txt shows that the link's own name counts as taken.
        fs::create_symlink("missing-target", dir.path() / name.substr(0, name.size() - 1));
      } else {
        write_file(dir.path() / name, "x");
      }
    }
    const auto folder = open_dir(dir.path());
    auto got = next_free_destination(folder.get(), c.name);
    ASSERT_TRUE(got.has_value()) << c.label;
    EXPECT_EQ(*got, c.expected) << c.label;
  }
}

// With f.bin and f (1).bin through f (999).bin taken, no numbered candidate is left, so the name
// falls back to a random UUID between the same brackets.
TEST_F(NextFreeDestination, AfterNineHundredNinetyNineTakenNamesUsesAUuid) {
  write_file(dir_ / "f.bin", "x");
  for (int n = 1; n <= 999; ++n) {
    write_file(dir_ / ("f (" + std::to_string(n) + ").bin"), "x");
  }
  const auto folder = open_dir(dir_.path());
  auto got = next_free_destination(folder.get(), "f.bin");
  ASSERT_TRUE(got.has_value());
  // "f (" is 3 characters, a canonical UUID 36 and ").bin" 5, so the name must be 44 characters
  // long.
  ASSERT_EQ(got->size(), std::string("f (").size() + 36 + std::string(").bin").size()) << *got;
  EXPECT_TRUE(got->starts_with("f (") && got->ends_with(").bin")) << *got;
  const std::string uuid = got->substr(3, 36);
  // In the 8-4-4-4-12 form, index 14 holds the version digit, which is '4' for a random UUID; the
  // hex digits must be lower case.
  EXPECT_EQ(uuid[14], '4') << uuid;
  EXPECT_EQ(uuid.find_first_not_of("0123456789abcdef-"), std::string::npos) << uuid;
}

using PrepareDestinationFolders = LocalPathsTest;

// Runs the async preparation to completion on its own runtime, so a test can treat it as a plain
// call.
Result<DestinationFolder> prepare(const fs::path& destination, Parts parts) {
  async::Runtime runtime(2);
  return runtime.block_on(prepare_destination_folders(destination, std::move(parts)));
}

// The folder that the descriptor refers to is the one at path.
bool same_folder(int fd, const fs::path& path) {
  // Compares device and inode of the descriptor's folder with those at path. lstat does not follow
  // a link at path, so a link never counts as the folder it points to.
  struct stat a {};
  struct stat b {};
  return ::fstat(fd, &a) == 0 && ::lstat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

TEST_F(PrepareDestinationFolders, CreatesNestedFoldersAndOpensTheLast) {
  auto got = prepare(dir_.path(), {"a", "b", "c", "f.txt"});
  ASSERT_TRUE(got.has_value()) << format_core_error(got.error());
  EXPECT_EQ(got->finalPath, dir_.path() / "a" / "b" / "c" / "f.txt");
  EXPECT_TRUE(fs::is_directory(dir_ / "a/b/c"));
  // Only the folders are made: the last component comes back in finalPath, but nothing is created
  // there.
  EXPECT_FALSE(fs::exists(dir_ / "a/b/c/f.txt"));
  // The descriptor returned is the one of the deepest folder, not of the destination.
  EXPECT_TRUE(same_folder(got->folder.get(), dir_ / "a/b/c"));
}

TEST_F(PrepareDestinationFolders, UsesExistingFoldersAndTheDestinationForASingleName) {
  fs::create_directories(dir_ / "a/b");
  write_file(dir_ / "a/b/keep.txt", "kept");
  auto nested = prepare(dir_.path(), {"a", "b", "f.txt"});
  ASSERT_TRUE(nested.has_value()) << format_core_error(nested.error());
  EXPECT_TRUE(same_folder(nested->folder.get(), dir_ / "a/b"));
  EXPECT_EQ(read_file(dir_ / "a/b/keep.txt"), "kept");

  // A single component names only the file, so the destination itself is the opened folder.
  auto flat = prepare(dir_.path(), {"f.txt"});
  ASSERT_TRUE(flat.has_value()) << format_core_error(flat.error());
  EXPECT_EQ(flat->finalPath, dir_.path() / "f.txt");
  EXPECT_TRUE(same_folder(flat->folder.get(), dir_.path()));
}

TEST_F(PrepareDestinationFolders, ADestinationThatIsALinkIsFollowed) {
  fs::create_directory(dir_ / "real");
  // The destination is a link to real. It is followed, finalPath keeps the path as given, and the
  // new folder lands in the link's target.
  fs::create_directory_symlink(dir_ / "real", dir_ / "chosen");
  auto got = prepare(dir_ / "chosen", {"sub", "f.txt"});
  ASSERT_TRUE(got.has_value()) << format_core_error(got.error());
  EXPECT_EQ(got->finalPath, dir_ / "chosen" / "sub" / "f.txt");
  EXPECT_TRUE(fs::is_directory(dir_ / "real/sub"));
}

TEST_F(PrepareDestinationFolders, RefusesAnythingButARealFolderOnTheWay) {
  struct Case {
    const char* label;
    void (*make)(const fs::path& dest, const fs::path& outside);
  };
  const std::vector<Case> cases = {
      {"link to a folder outside",
       [](const fs::path& dest, const fs::path& outside) {
         fs::create_directory_symlink(outside, dest / "a" / "b");
       }},
      {"link to a folder inside",
       [](const fs::path& dest, const fs::path&) {
         fs::create_directory(dest / "a" / "real");
         fs::create_directory_symlink(dest / "a" / "real", dest / "a" / "b");
       }},
      {"dangling link",
       [](const fs::path& dest, const fs::path& outside) {
         fs::create_directory_symlink(outside / "gone", dest / "a" / "b");
       }},
      {"a file in the way",
       [](const fs::path& dest, const fs::path&) { write_file(dest / "a" / "b", "data"); }},
      {"a FIFO in the way",
       [](const fs::path& dest, const fs::path&) {
         ASSERT_EQ(::mkfifo((dest / "a" / "b").c_str(), 0600), 0);
       }},
  };
  for (const auto& c : cases) {
    TempDir dest;
    TempDir outside;
    fs::create_directory(dest / "a");
    c.make(dest.path(), outside.path());
    // a is a real folder in every row and make puts the obstacle at a/b, so c and f.txt lie beyond
    // it.
    auto got = prepare(dest.path(), {"a", "b", "c", "f.txt"});
    ASSERT_FALSE(got.has_value()) << c.label;
    // The error names the full path of the first component that is not a real folder, whatever
    // stands there.
    EXPECT_EQ(got.error(), CoreError::other("download folder component is not a safe directory: " +
                                            (dest.path() / "a" / "b").string()))
        << c.label;
    // Nothing was made through a link, whether in the folder outside or in a/real inside.
    EXPECT_TRUE(fs::is_empty(outside.path())) << c.label;
    EXPECT_FALSE(fs::exists(dest / "a/real/c")) << c.label;
  }
}

TEST_F(PrepareDestinationFolders, AMissingDestinationIsAnIoError) {
  // The destination itself is not created; failing to reach it is an Io error.
  auto got = prepare(dir_ / "missing", {"a", "f.txt"});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, CoreError::Kind::Io);
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

class Publish : public LocalPathsTest {
 protected:
  // Hands publish_download both the descriptor and the path of dir_; the last test shows that the
  // rename itself goes through the descriptor.
  Result<fs::path> publish(const std::string& partial, const std::string& chosen) {
    const auto folder = open_dir(dir_.path());
    async::Runtime runtime(2);
    return runtime.block_on(publish_download(folder.get(), dir_.path(), partial, chosen));
  }
};

TEST_F(Publish, MovesThePartialFileToAFreeName) {
  write_file(dir_ / ".tovrel-x.part", "new");
  auto got = publish(".tovrel-x.part", "a.txt");
  ASSERT_TRUE(got.has_value()) << format_core_error(got.error());
  EXPECT_EQ(*got, dir_ / "a.txt");
  EXPECT_EQ(read_file(dir_ / "a.txt"), "new");
  // Only a.txt is left: the partial was moved, not copied.
  EXPECT_EQ(names_in(dir_.path()), (std::set<std::string>{"a.txt"}));
}

TEST_F(Publish, NeverReplacesAndMovesOnToTheNextFreeName) {
  write_file(dir_ / "a.txt", "old");
  write_file(dir_ / "a (1).txt", "older");
  // A dangling link at a (2).txt still blocks that name, and each taken name keeps its content or
  // target.
  fs::create_symlink("nowhere", dir_ / "a (2).txt");
  write_file(dir_ / ".tovrel-x.part", "new");
  auto got = publish(".tovrel-x.part", "a.txt");
  ASSERT_TRUE(got.has_value()) << format_core_error(got.error());
  EXPECT_EQ(*got, dir_ / "a (3).txt");
  EXPECT_EQ(read_file(dir_ / "a.txt"), "old");
  EXPECT_EQ(read_file(dir_ / "a (1).txt"), "older");
  EXPECT_EQ(fs::read_symlink(dir_ / "a (2).txt"), "nowhere");
  EXPECT_EQ(read_file(dir_ / "a (3).txt"), "new");
}

TEST_F(Publish, TheRenameRefusesATargetThatAppearedAfterTheLook) {
  // Simulates a file appearing between the look and the rename. publish_download_task does one
  // no-replace rename and reports TargetExists as a value, not an error, leaving both the other
  // file and the partial as they were.
  write_file(dir_ / ".tovrel-x.part", "new");
  const auto folder = open_dir(dir_.path());
  auto free_name = next_free_destination(folder.get(), "a.txt");
  ASSERT_TRUE(free_name.has_value());
  write_file(dir_ / *free_name, "someone else's");
  auto renamed = publish_download_task(folder.get(), ".tovrel-x.part", *free_name);
  ASSERT_TRUE(renamed.has_value()) << format_core_error(renamed.error());
  EXPECT_EQ(*renamed, platform::NoReplaceRename::TargetExists);
  EXPECT_EQ(read_file(dir_ / "a.txt"), "someone else's");
  EXPECT_EQ(read_file(dir_ / ".tovrel-x.part"), "new");
}

TEST_F(Publish, AMissingPartialIsAnIoErrorNamingTheCandidate) {
  auto got = publish(".tovrel-gone.part", "a.txt");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, CoreError::Kind::Io);
  // The text names the candidate path the rename aimed at, followed by the system's text for the
  // missing source.
  EXPECT_TRUE(got.error().text.starts_with("publish download without clobbering " +
                                           (dir_ / "a.txt").string() + ": No such file"))
      << got.error().text;
}

TEST_F(Publish, GoesThroughTheOpenedFolderEvenWhenItsPathBecameALink) {
  auto prepared = prepare(dir_.path(), {"sub", "f.txt"});
  ASSERT_TRUE(prepared.has_value()) << format_core_error(prepared.error());
  write_file(dir_ / "sub" / ".tovrel-x.part", "new");
  // The checked folder is moved away and a link to a folder outside takes its name.
  TempDir outside;
  // After sub has been checked and opened, it is moved away and a link to outside takes its name.
  // Publishing through the held descriptor still lands in moved, and outside stays empty, so the
  // path is not resolved again for the rename.
  fs::rename(dir_ / "sub", dir_ / "moved");
  fs::create_directory_symlink(outside.path(), dir_ / "sub");

  const int fd = prepared->folder.get();
  async::Runtime runtime(2);
  auto got = runtime.block_on(
      publish_download(fd, prepared->folder_path(), ".tovrel-x.part", prepared->file_name()));
  ASSERT_TRUE(got.has_value()) << format_core_error(got.error());
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_EQ(read_file(dir_ / "moved" / "f.txt"), "new");
}

}  // namespace
}  // namespace tovrel::download
