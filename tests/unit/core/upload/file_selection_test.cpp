#include "core/upload/file_selection.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "tests/unit/core/platform/temp_dir.hpp"

namespace tovrel::upload {
namespace {

namespace fs = std::filesystem;
using tovrel::testing::TempDir;
using tovrel::testing::write_file;

constexpr char kNotUtf8[] = "\xff";
constexpr char kReplacement[] = "\xef\xbf\xbd";  // U+FFFD

void make_fifo(const fs::path& p) {
  ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << p;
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

void make_file(const fs::path& p, std::size_t size) {
  fs::create_directories(p.parent_path());
  write_file(p, std::string(size, 'x'));
}

TEST(IgnoredSystemFile, Names) {
  struct Case {
    const char* name;
    bool ignored;
  };
  const Case cases[] = {
      {"._photo.jpg", true},
      {"._", true},
      {".", false},
      {"_.x", false},
      {".Trashes", true},
      {".trashes", false},  // exact names are case-sensitive
      {"__MACOSX", true},
      {"__macosx", false},
      {".fseventsd", true},
      {".directory", true},
      {".Spotlight-V100", true},
      {".TemporaryItems", true},
      {".VolumeIcon.icns", true},
      {".com.apple.timemachine.donotpresent", true},
      {"Thumbs.db", true},
      {"THUMBS.DB", true},
      {"thumbs.db.bak", false},
      {".DS_Store", true},
      {".ds_store", true},
      {"Desktop.ini", true},
      {"desktop.ini ", false},
      {".env", false},
      {".hidden", false},
      {"Thumbs.db\xc3\xa9", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_ignored_system_file(c.name), c.ignored) << c.name;
  }
}

// A tree under a fresh folder, the roots (relative to it unless absolute) and the selection.
struct Want {
  std::string path;  // relative to the folder
  std::string relativePath;
  std::uint64_t size;
};

struct Case {
  const char* what;
  std::function<void(const fs::path&)> make;
  std::vector<std::string> roots;
  std::vector<Want> want;  // empty: `error` is expected
  std::string error = {};  // Other text; "{d}" stands for the folder
};

std::string fill(std::string text, const std::string& dir) {
  for (auto at = text.find("{d}"); at != std::string::npos; at = text.find("{d}")) {
    text.replace(at, 3, dir);
  }
  return text;
}

TEST(CollectUploadFiles, Selections) {
  const std::string e_acute = "\xc3\xa9";
  const std::string nihon = "\xe6\x97\xa5\xe6\x9c\xac";
  const std::vector<Case> cases = {
      {"nested folders, depth first, sorted by bytes",
       [](const fs::path& d) {
         make_file(d / "photos" / "x.jpg", 3);
         make_file(d / "photos" / "sub" / "y.jpg", 5);
         make_file(d / "photos" / "sub" / "deeper" / "z", 1);
       },
       {"photos"},
       {{"photos/sub/deeper/z", "photos/sub/deeper/z", 1},
        {"photos/sub/y.jpg", "photos/sub/y.jpg", 5},
        {"photos/x.jpg", "photos/x.jpg", 3}}},
      {"empty folders give nothing, a 0-byte file is selected",
       [](const fs::path& d) {
         fs::create_directories(d / "f" / "empty" / "emptier");
         make_file(d / "f" / "zero", 0);
       },
       {"f"},
       {{"f/zero", "f/zero", 0}}},
      {"spaces and non-ASCII names",
       [&](const fs::path& d) {
         make_file(d / "my docs" / ("r" + e_acute + "sum" + e_acute + " final.txt"), 2);
         make_file(d / "my docs" / (nihon + ".txt"), 4);
         make_file(d / "my docs" / "plain name.txt", 1);
       },
       {"my docs"},
       {{"my docs/plain name.txt", "my docs/plain name.txt", 1},
        {"my docs/r" + e_acute + "sum" + e_acute + " final.txt",
         "my docs/r" + e_acute + "sum" + e_acute + " final.txt", 2},
        {"my docs/" + nihon + ".txt", "my docs/" + nihon + ".txt", 4}}},
      {"links, FIFOs and sockets inside a folder are skipped",
       [](const fs::path& d) {
         make_file(d / "outside" / "t.txt", 1);
         make_file(d / "r" / "real.txt", 2);
         fs::create_symlink(d / "outside" / "t.txt", d / "r" / "to-file");
         fs::create_symlink(d / "outside", d / "r" / "to-folder");
         fs::create_symlink(d / "gone", d / "r" / "dangling");
         make_fifo(d / "r" / "fifo");
         make_socket(d / "r" / "sock");
       },
       {"r"},
       {{"r/real.txt", "r/real.txt", 2}}},
      {"skip rules: system names only, in any folder; ignored folders are not walked",
       [](const fs::path& d) {
         for (const char* name : {".DS_Store", "thumbs.DB", "._photo.jpg", "._", "DESKTOP.INI",
                                  ".Trashes", "__MACOSX/in.txt", "sub/.fseventsd/in.txt",
                                  "sub/.com.apple.timemachine.donotpresent"}) {
           make_file(d / "r" / name, 1);
         }
         for (const char* name : {".env", ".hidden/in.txt", ".trashes", "__macosx/in.txt"}) {
           make_file(d / "r" / name, 2);
         }
       },
       {"r"},
       {{"r/.env", "r/.env", 2},
        {"r/.hidden/in.txt", "r/.hidden/in.txt", 2},
        {"r/.trashes", "r/.trashes", 2},
        {"r/__macosx/in.txt", "r/__macosx/in.txt", 2}}},
      {"ignored roots are skipped whole",
       [](const fs::path& d) {
         make_file(d / "__MACOSX" / "in.txt", 1);
         make_file(d / ".DS_Store", 1);
         make_file(d / "kept.txt", 1);
       },
       {"__MACOSX", ".DS_Store", "kept.txt"},
       {{"kept.txt", "kept.txt", 1}}},
      {"a file named twice is listed once",
       [](const fs::path& d) {
         make_file(d / "a.txt", 1);
         make_file(d / "b.txt", 2);
       },
       {"a.txt", "b.txt", "a.txt", "./a.txt"},
       {{"a.txt", "a.txt", 1}, {"b.txt", "b.txt", 2}}},
      {"folder first: the file keeps the folder's way",
       [](const fs::path& d) { make_file(d / "a" / "x.txt", 1); },
       {"a", "a/x.txt"},
       {{"a/x.txt", "a/x.txt", 1}}},
      {"file first: the folder's way to it is dropped",
       [](const fs::path& d) {
         make_file(d / "a" / "x.txt", 1);
         make_file(d / "a" / "y.txt", 2);
       },
       {"a/x.txt", "a"},
       {{"a/y.txt", "a/y.txt", 2}, {"a/x.txt", "x.txt", 1}}},
      {"a root reached through a linked folder is the same file",
       [](const fs::path& d) {
         make_file(d / "real" / "x.txt", 1);
         fs::create_symlink(d / "real", d / "alias");
       },
       {"alias/x.txt", "real"},
       {{"alias/x.txt", "x.txt", 1}}},
      {"equal names from two roots stay, in root order",
       [](const fs::path& d) {
         make_file(d / "b" / "x.txt", 2);
         make_file(d / "a" / "x.txt", 1);
       },
       {"b/x.txt", "a/x.txt"},
       {{"b/x.txt", "x.txt", 2}, {"a/x.txt", "x.txt", 1}}},
      {"byte order: upper case first, '-' before '/', a prefix first",
       [](const fs::path& d) {
         make_file(d / "r" / "a.txt", 1);
         make_file(d / "r" / "B.txt", 1);
         make_file(d / "r" / "dir-x", 1);
         make_file(d / "r" / "dir" / "y", 1);
         make_file(d / "r" / "ab", 1);
         make_file(d / "r" / "a", 1);
         make_file(d / "r" / "\xc3\xa0", 1);  // non-ASCII after every ASCII letter
       },
       {"r"},
       {{"r/B.txt", "r/B.txt", 1},
        {"r/a", "r/a", 1},
        {"r/a.txt", "r/a.txt", 1},
        {"r/ab", "r/ab", 1},
        {"r/dir-x", "r/dir-x", 1},
        {"r/dir/y", "r/dir/y", 1},
        {"r/\xc3\xa0", "r/\xc3\xa0", 1}}},
      {"root spellings: trailing slash and '.' keep the name, '..' has none",
       [](const fs::path& d) {
         make_file(d / "p" / "a.txt", 1);
         fs::create_directories(d / "p" / "q");
         make_file(d / "s" / "b.txt", 1);
         make_file(d / "t" / "c.txt", 1);
       },
       {"p/q/..", "s/", "t/."},
       {{"p/q/../a.txt", "folder/a.txt", 1},
        {"s/b.txt", "s/b.txt", 1},
        {"t/./c.txt", "t/c.txt", 1}}},
      {"a root below a folder whose name is not UTF-8",
       [](const fs::path& d) { make_file(d / kNotUtf8 / "ok.txt", 3); },
       {std::string(kNotUtf8) + "/ok.txt"},
       {{std::string(kNotUtf8) + "/ok.txt", "ok.txt", 3}}},
      {"same file names under distinct folders whose names are not UTF-8",
       [](const fs::path& d) {
         make_file(d / "\xfe" / "ok.txt", 1);
         make_file(d / kNotUtf8 / "ok.txt", 2);
       },
       {"\xfe/ok.txt", std::string(kNotUtf8) + "/ok.txt"},
       {{"\xfe/ok.txt", "ok.txt", 1}, {std::string(kNotUtf8) + "/ok.txt", "ok.txt", 2}}},
      {"only system files and an empty folder",
       [](const fs::path& d) {
         make_file(d / "r" / ".DS_Store", 1);
         make_file(d / "r" / "Thumbs.db", 1);
         fs::create_directories(d / "r" / "empty");
       },
       {"r"},
       {},
       "no files selected"},
      {"an ignored folder root alone",
       [](const fs::path& d) { make_file(d / "__MACOSX" / "a", 1); },
       {"__MACOSX"},
       {},
       "no files selected"},
      {"no roots", [](const fs::path&) {}, {}, {}, "no files selected"},
      {"an entry whose name is not UTF-8",
       [](const fs::path& d) {
         make_file(d / "r" / "fine.txt", 1);
         make_file(d / "r" / "sub" / (std::string("bad") + kNotUtf8 + ".txt"), 1);
       },
       {"r"},
       {},
       std::string("upload path is not valid Unicode: {d}/r/sub/bad") + kReplacement + ".txt"},
      {"a name that is not UTF-8 fails even where it would be skipped",
       [](const fs::path& d) {
         make_file(d / "r" / "fine.txt", 1);
         make_file(d / "r" / (std::string("._") + kNotUtf8), 1);
       },
       {"r"},
       {},
       std::string("upload path is not valid Unicode: {d}/r/._") + kReplacement},
      {"a root whose own name is not UTF-8",
       [](const fs::path& d) { make_file(d / (std::string("x") + kNotUtf8), 1); },
       {std::string("x") + kNotUtf8},
       {},
       std::string("upload path is not valid Unicode: {d}/x") + kReplacement},
      {"a root link to a file",
       [](const fs::path& d) {
         make_file(d / "t.txt", 1);
         fs::create_symlink(d / "t.txt", d / "link");
       },
       {"link"},
       {},
       "selected upload roots cannot be symlinks: {d}/link"},
      // A trailing slash or "." would make the system follow the link: the link itself is
      // judged, however the root is spelt.
      {"a root link to a folder, with a trailing slash",
       [](const fs::path& d) {
         make_file(d / "t" / "a.txt", 1);
         fs::create_symlink(d / "t", d / "link");
       },
       {"link/"},
       {},
       "selected upload roots cannot be symlinks: {d}/link/"},
      {"a root link to a folder, with two trailing slashes",
       [](const fs::path& d) {
         make_file(d / "t" / "a.txt", 1);
         fs::create_symlink(d / "t", d / "link");
       },
       {"link//"},
       {},
       "selected upload roots cannot be symlinks: {d}/link//"},
      {"a root link to a folder, ending in a dot",
       [](const fs::path& d) {
         make_file(d / "t" / "a.txt", 1);
         fs::create_symlink(d / "t", d / "link");
       },
       {"link/./"},
       {},
       "selected upload roots cannot be symlinks: {d}/link/./"},
      {"a root link to a file, with a trailing slash",
       [](const fs::path& d) {
         make_file(d / "t.txt", 1);
         fs::create_symlink(d / "t.txt", d / "link");
       },
       {"link/"},
       {},
       "selected upload roots cannot be symlinks: {d}/link/"},
      {"a real folder with trailing slashes and dots is walked",
       [](const fs::path& d) {
         make_file(d / "dir" / "a.txt", 1);
         make_file(d / "other" / "b.txt", 2);
       },
       {"dir/", "other//./"},
       {{"dir/a.txt", "dir/a.txt", 1}, {"other//./b.txt", "other/b.txt", 2}}},
      {"a root link to a folder, named badly too",
       [](const fs::path& d) {
         make_file(d / "t" / "a.txt", 1);
         fs::create_symlink(d / "t", d / (std::string("link") + kNotUtf8));
       },
       {std::string("link") + kNotUtf8},
       {},
       std::string("selected upload roots cannot be symlinks: {d}/link") + kReplacement},
      {"a FIFO root",
       [](const fs::path& d) { make_fifo(d / "fifo"); },
       {"fifo"},
       {},
       "upload source must be a regular file or directory: {d}/fifo"},
      {"a socket root",
       [](const fs::path& d) { make_socket(d / "sock"); },
       {"sock"},
       {},
       "upload source must be a regular file or directory: {d}/sock"},
      {"a device root",
       [](const fs::path&) {},
       {"/dev/null"},
       {},
       "upload source must be a regular file or directory: /dev/null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    c.make(dir.path());
    if (HasFatalFailure()) {
      return;
    }
    std::vector<std::string> roots;
    for (const std::string& root : c.roots) {
      roots.push_back(root.starts_with('/') ? root : (dir.path() / root).native());
    }
    auto got = collect_upload_files(roots);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << got->size();
      EXPECT_EQ(got.error(), CoreError::other(fill(c.error, dir.path().native())));
      continue;
    }
    ASSERT_TRUE(got) << got.error().text;
    std::vector<SelectedFile> want;
    for (const Want& w : c.want) {
      want.push_back({dir.path() / w.path, w.relativePath, w.size});
    }
    EXPECT_EQ(*got, want);
  }
}

TEST(CollectUploadFiles, MissingRootIsIoWithThePathAsGiven) {
  TempDir dir;
  make_file(dir / "here.txt", 1);
  const std::string missing = (dir.path() / (std::string("gone") + kNotUtf8)).native();
  const std::vector<std::string> roots = {(dir / "here.txt").native(), missing};
  auto got = collect_upload_files(roots);
  ASSERT_FALSE(got);
  std::string want = dir.path().native();
  want += "/gone";
  want += kReplacement;
  want += ": No such file or directory (os error 2)";
  EXPECT_EQ(got.error(), CoreError::io(want));
}

TEST(CollectUploadFiles, AFileRootSpeltAsAFolderIsNotAFolder) {
  TempDir dir;
  make_file(dir / "t.txt", 1);
  for (const std::string suffix : {"/", "//", "/."}) {
    const std::string root = (dir / "t.txt").native() + suffix;
    auto got = collect_upload_files(std::vector<std::string>{root});
    ASSERT_FALSE(got) << suffix;
    EXPECT_EQ(got.error(), CoreError::io(root + ": Not a directory (os error 20)"));
  }
}

TEST(CollectUploadFiles, UnreadableFolderIsIo) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "permissions do not bind root";
  }
  TempDir dir;
  make_file(dir / "r" / "locked" / "a.txt", 1);
  ASSERT_EQ(::chmod((dir / "r" / "locked").c_str(), 0), 0);
  const std::vector<std::string> roots = {(dir / "r").native()};
  auto got = collect_upload_files(roots);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(),
            CoreError::io((dir / "r" / "locked").native() + ": Permission denied (os error 13)"));
}

TEST(PushSelectedFile, LengthLimitCountsBytesAfterTheDuplicateCheck) {
  TempDir dir;
  make_file(dir / "a.txt", 4);
  make_file(dir / "b.txt", 5);
  std::unordered_set<std::string> seen;
  std::vector<SelectedFile> list;

  const std::string at_limit(32768, 'n');
  ASSERT_TRUE(push_selected_file(dir / "a.txt", at_limit, 4, seen, list));
  // Reached again with an overlong name: dropped as a duplicate before the length counts.
  EXPECT_TRUE(push_selected_file(dir / "./a.txt", at_limit + "n", 4, seen, list));

  const std::string multibyte_at_limit = std::string(32766, 'n') + "\xc3\xa9";  // 32768 bytes
  EXPECT_TRUE(push_selected_file(dir / "b.txt", multibyte_at_limit, 5, seen, list));
  EXPECT_EQ(list.size(), 2u);

  TempDir other;
  make_file(other / "c.txt", 1);
  const std::string too_long = std::string(32767, 'n') + "\xc3\xa9";  // 32769 bytes
  const auto refused = push_selected_file(other / "c.txt", too_long, 1, seen, list);
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error(),
      CoreError::other("upload path is longer than the server's 32768-byte limit: " + too_long));
  EXPECT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (SelectedFile{dir / "a.txt", at_limit, 4}));

  const auto missing = push_selected_file(dir / "none", "none", 0, seen, list);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            CoreError::io((dir / "none").native() + ": No such file or directory (os error 2)"));
}

// Files and folders that appear and disappear as fast as the machine allows, beside stable ones:
// many short-lived files make the walk meet entries that its listing named but that are gone
// (ENOENT), and folders that turn into files (ENOTDIR).
void churn_files(const fs::path& root, std::stop_token stop) {
  std::error_code ec;
  while (!stop.stop_requested()) {
    for (int k = 0; k < 200; ++k) {
      write_file(root / ("churn-" + std::to_string(k)), "x");
    }
    for (int k = 0; k < 200; ++k) {
      fs::remove(root / ("churn-" + std::to_string(k)), ec);
    }
  }
}

void churn_folders(const fs::path& root, std::stop_token stop) {
  std::error_code ec;
  for (unsigned i = 0; !stop.stop_requested(); ++i) {
    const fs::path folder = root / ("dir-" + std::to_string(i % 4));
    fs::create_directories(folder / "deeper", ec);
    write_file(folder / "deeper" / "f", "y");
    fs::remove_all(folder, ec);
    fs::create_directories(root / "flip", ec);
    write_file(root / "flip" / "g", "z");
    fs::remove_all(root / "flip", ec);
    write_file(root / "flip", "now a file");
    fs::remove(root / "flip", ec);
  }
}

TEST(CollectUploadFiles, SkippingVanishedEntriesSurvivesChurn) {
  TempDir dir;
  make_file(dir / "w" / "a.txt", 1);
  make_file(dir / "w" / "sub" / "b.txt", 2);
  const std::vector<std::string> roots = {(dir / "w").native()};
  std::jthread files([&](std::stop_token stop) { churn_files(dir / "w", stop); });
  std::jthread folders([&](std::stop_token stop) { churn_folders(dir / "w", stop); });
  const std::vector<SelectedFile> want = {{dir / "w" / "a.txt", "w/a.txt", 1},
                                          {dir / "w" / "sub" / "b.txt", "w/sub/b.txt", 2}};
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
    auto got = collect_upload_files(roots, {.skip_vanished = true});
    ASSERT_TRUE(got) << "selection " << i << ": " << got.error().text;
    std::vector<SelectedFile> stable;
    for (const SelectedFile& f : *got) {
      if (f.relativePath == "w/a.txt" || f.relativePath == "w/sub/b.txt") {
        stable.push_back(f);
      }
    }
    ASSERT_EQ(stable, want) << "selection " << i;
  }
}

// The option is about entries of walked folders only: what the caller named must exist, and
// other failures still end the selection.
TEST(CollectUploadFiles, SkippingVanishedEntriesKeepsOtherFailures) {
  TempDir dir;
  const std::vector<std::string> missing = {(dir / "none").native()};
  auto got = collect_upload_files(missing, {.skip_vanished = true});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(),
            CoreError::io((dir / "none").native() + ": No such file or directory (os error 2)"));

  make_file(dir / "w" / (std::string("bad") + kNotUtf8), 1);
  const std::vector<std::string> roots = {(dir / "w").native()};
  got = collect_upload_files(roots, {.skip_vanished = true});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), CoreError::other("upload path is not valid Unicode: " +
                                          (dir / "w").native() + "/bad" + kReplacement));

  fs::remove(dir / "w" / (std::string("bad") + kNotUtf8));
  got = collect_upload_files(roots, {.skip_vanished = true});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), CoreError::other("no files selected"));
}

}  // namespace
}  // namespace tovrel::upload
