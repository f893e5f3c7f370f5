/*
 * Exercises how a download chooses its partial file. prepare_partial_file looks at the destination
 * folder's names for the file's key and reuses the newest leftover whose resume sidecar fits the
 * file's size and chunk size. It removes leftovers, sidecars and temporaries that no run can
 * resume, and otherwise creates a fresh, empty partial. It returns an ActivePathClaim that holds
 * the path in the active-path registry together with a flock-locked descriptor. is_partial_name_of
 * decides which names belong to a key, and a PartialNameCache can stand in for listing the folder,
 * listing it once and adding the run's own partials.
 */
#include "core/download/partial_files.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/base/crc32.hpp"
#include "core/download/local_ids.hpp"
#include "core/download/resume_sidecar.hpp"
#include "tests/unit/core/platform/temp_dir.hpp"

namespace tovrel::download {
namespace {

namespace fs = std::filesystem;
using tovrel::testing::read_file;
using tovrel::testing::TempDir;
using tovrel::testing::write_file;

// kChunk is the chunk size a sidecar must carry for a leftover to fit; the sidecars written with 8
// are the incompatible ones in these tests.
constexpr const char* kDownloadId = "dl-1";
constexpr const char* kTaskId = "receive";
constexpr std::uint64_t kChunk = 4;

std::string sidecar_of(const std::string& partial) {
  // Cuts the five characters of ".part" and appends the sidecar ending, so ".tovrel-f1.part" gives
  // ".tovrel-f1.resume.json"; the name must end in ".part".
  return partial.substr(0, partial.size() - 5) + ".resume.json";
}

// What a name holds, so that "left untouched" can be checked: kind, bytes or link target.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const auto name = entry.path().filename().string();
    // Links are checked first because the FIFO and directory checks follow links, and a link must
    // be recorded as its own target text.
    if (entry.is_symlink()) {
      out[name] = "link:" + fs::read_symlink(entry.path()).string();
    } else if (entry.is_fifo()) {
      out[name] = "fifo";
    } else if (entry.is_directory()) {
      out[name] = "dir";
    } else {
      out[name] = "file:" + read_file(entry.path());
    }
  }
  return out;
}

bool is_locked_elsewhere(const fs::path& path) {
  // Opens a separate description and tries a non-blocking exclusive flock. flock locks belong to
  // an open description, so a lock held through any other descriptor, even in this process, makes
  // this fail with EWOULDBLOCK. A missing file counts as unlocked, and a lock gained here ends
  // with the close.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return locked;
}

class PartialFiles : public ::testing::Test {
 public:
  // The registry outlives each fixture, so claims left by an earlier test would be counted here.
  void SetUp() override { ASSERT_EQ(active_path_count(), 0u); }

  // The manifest entry of key f1 whose partials the tests prepare; only its size changes between
  // tests.
  api::ManifestFile file(std::uint64_t size) const {
    api::ManifestFile f;
    f.fileId = "f1";
    f.fileName = "file.bin";
    f.sizeBytes = size;
    return f;
  }

  // Serialized sidecar contents for key f1; a leftover fits when size and chunk match the file and
  // kChunk.
  static std::string state_bytes(std::uint64_t size, std::uint64_t chunk,
                                 std::vector<DownloadResumeChunk> completed = {}) {
    DownloadResumeState state;
    state.fileKey = "f1";
    state.fileSize = size;
    state.chunkSize = chunk;
    state.completed = std::move(completed);
    return *serialize_download_resume_state(state);
  }

  // A leftover of `bytes` length with a sidecar (when given) and the last-write time age seconds
  // in the past.
  void leftover(const std::string& name, std::size_t bytes, std::optional<std::string> sidecar,
                int age = 0) {
    write_file(dir_ / name, std::string(bytes, 'x'));
    if (sidecar) {
      write_file(dir_ / sidecar_of(name), *sidecar);
    }
    // UTIME_OMIT keeps the access time, and the modification time is set age seconds back; this is
    // how the tests order leftovers from newest to oldest.
    const timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - age, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / name).c_str(), times, 0), 0);
  }

  std::string new_name() const {
    // The first name a new partial gets: the sanitized download id, "-p" and this process's pid,
    // the CRC-32 in hex of the seven bytes of kTaskId, then the file's key.
    return ".tovrel-" + sanitize_local_id(kDownloadId) + "-p" + std::to_string(::getpid()) + "-" +
           crc32_hex(crc32_update(0, kTaskId, 7)) + "-f1.part";
  }

  bool is_random_name(const std::string& name) const {
    // Eight is the length of "-f1.part"; the random form puts '-' and a 36-character UUID between
    // this head and that ending.
    const std::string head = new_name().substr(0, new_name().size() - 8);  // before "-f1.part"
    return name.size() == head.size() + 1 + 36 + 8 && name.starts_with(head + "-") &&
           name.ends_with("-f1.part");
  }

  Result<ActivePathClaim> prepare(std::uint64_t size) {
    // Opens the destination through the blocking folder preparation, then chooses a partial on a
    // fresh runtime; a null cache_ means the folder is listed directly.
    auto folder = prepare_destination_folders_blocking(dir_.path(), {"file.bin"});
    EXPECT_TRUE(folder.has_value());
    async::Runtime runtime(2);
    return runtime.block_on(
        prepare_partial_file(*folder, kDownloadId, kTaskId, kChunk, file(size), cache_));
  }

  TempDir dir_;
  // When set, the folder's names come from this cache (a run's own).
  std::shared_ptr<PartialNameCache> cache_;
};

// What stays on disk besides the chosen partial, and which partial is chosen.
enum class Chosen { Named, New, Random };

struct ChoiceCase;

// Runs one table row; a row's arrange step can park claims and locks here so they last exactly as
// long as the choice.
class PartialFileChoice : public PartialFiles {
 public:
  void run(const ChoiceCase& c);
  // Claims and open descriptors a case holds while the choice runs.
  std::vector<ActivePathClaim> held_;
  std::vector<platform::UniqueFd> locks_;
};

struct ChoiceCase {
  const char* label;
  std::uint64_t size;
  std::function<void(PartialFileChoice&, TempDir&)> arrange;
  Chosen chosen;
  std::string chosenName;            // for Named
  std::vector<std::string> removed;  // names that must be gone; everything else untouched
};

void PartialFileChoice::run(const ChoiceCase& c) {
  // Arranges the row, snapshots the folder and prepares. It checks the chosen name, that the
  // partial lies in dir_ and that it is locked. Then the folder must equal the earlier snapshot
  // minus the removed names and minus any new partial.
  SCOPED_TRACE(c.label);
  c.arrange(*this, dir_);
  auto before = snapshot(dir_.path());
  {
    // The claim ends at the closing brace, which frees its registry entry before held_ and locks_
    // are cleared.
    auto claim = prepare(c.size);
    ASSERT_TRUE(claim.has_value()) << claim.error().text;
    const auto chosen = claim->path().filename().string();
    EXPECT_EQ(claim->path().parent_path(), dir_.path());
    switch (c.chosen) {
      case Chosen::Named:
        EXPECT_EQ(chosen, c.chosenName);
        break;
      case Chosen::New:
        EXPECT_EQ(chosen, new_name());
        // A newly made partial starts empty.
        EXPECT_EQ(read_file(claim->path()), "");
        break;
      case Chosen::Random:
        EXPECT_TRUE(is_random_name(chosen)) << chosen;
        EXPECT_EQ(read_file(claim->path()), "");
        break;
    }
    ASSERT_GE(claim->fd(), 0);
    // The claim's own descriptor holds the lock, so a fresh open cannot take it.
    EXPECT_TRUE(is_locked_elsewhere(claim->path()));
    auto after = snapshot(dir_.path());
    // A new partial must not have existed before, and it is dropped from the later snapshot so
    // only leftovers are compared. A reused one stays in both snapshots, unchanged, since nothing
    // is written to it.
    if (c.chosen != Chosen::Named) {
      EXPECT_FALSE(before.contains(chosen));
      after.erase(chosen);
    }
    for (const auto& name : c.removed) {
      // erase returns the count removed, so each listed name must have been there before.
      EXPECT_TRUE(before.erase(name)) << name;
    }
    // Equality shows that nothing else was made, changed or removed.
    EXPECT_EQ(after, before);
  }
  held_.clear();
  locks_.clear();
  // With the row's claims and locks gone, no claim may remain.
  EXPECT_EQ(active_path_count(), 0u);
}

TEST_F(PartialFileChoice, TableOfLeftovers) {
  // A sidecar of a 10-byte f1 file at chunk size kChunk with one completed entry recorded.
  const std::string fits = state_bytes(10, kChunk, {{0, 1, 4}});
  // plain carries no tag, while older and newer carry tags of ids a and b: all three are of key f1
  // but distinct.
  const std::string plain = ".tovrel-f1.part";
  const std::string older = ".tovrel-a-p1-00000000-f1.part";
  const std::string newer = ".tovrel-b-p1-00000000-f1.part";
  const std::vector<ChoiceCase> cases = {
      {"the plain reusable name is reused",
       10,
       [&](PartialFileChoice& f, TempDir&) { f.leftover(plain, 10, fits); },
       Chosen::Named,
       plain,
       {}},
      {"the newest of two compatible leftovers",
       10,
       [&](PartialFileChoice& f, TempDir&) {
         // Ages of 10 and 500 seconds: the newer one by modification time wins.
         f.leftover(newer, 10, fits, 10);
         f.leftover(older, 10, fits, 500);
       },
       Chosen::Named,
       newer,
       {}},
      {"the newest, whichever the folder lists first",
       10,
       [&](PartialFileChoice& f, TempDir&) {
         // Made in the other order, so listing order cannot be what picks newer.
         f.leftover(older, 10, fits, 500);
         f.leftover(newer, 10, fits, 10);
       },
       Chosen::Named,
       newer,
       {}},
      {"the other one when the newest is claimed here",
       10,
       [&](PartialFileChoice& f, TempDir& d) {
         f.leftover(newer, 10, fits, 10);
         f.leftover(older, 10, fits, 500);
         // A claim registered here makes newer unavailable, so older is taken.
         f.held_.push_back(*register_active_path(d / newer));
       },
       Chosen::Named,
       older,
       {}},
      {"the other one when the newest is locked by another open file",
       10,
       [&](PartialFileChoice& f, TempDir& d) {
         f.leftover(newer, 10, fits, 10);
         f.leftover(older, 10, fits, 500);
         // A flock held through another descriptor has the same effect as a claim here.
         platform::UniqueFd fd(::open((d / newer).c_str(), O_RDONLY | O_CLOEXEC));
         ASSERT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0);
         f.locks_.push_back(std::move(fd));
       },
       Chosen::Named,
       older,
       {}},
      {"another chunk size: both removed",
       10,
       [&](PartialFileChoice& f, TempDir&) { f.leftover(plain, 10, state_bytes(10, 8)); },
       Chosen::New,
       "",
       {plain, sidecar_of(plain)}},
      {"a sidecar that does not parse: both removed",
       10,
       [&](PartialFileChoice& f, TempDir&) { f.leftover(newer, 10, std::string("{not json")); },
       Chosen::New,
       "",
       {newer, sidecar_of(newer)}},
      {"another size: both removed",
       10,
       [&](PartialFileChoice& f, TempDir&) { f.leftover(plain, 9, state_bytes(10, 8)); },
       Chosen::New,
       "",
       {plain, sidecar_of(plain)}},
      {"another size without a sidecar: removed",
       10,
       [&](PartialFileChoice& f, TempDir&) { f.leftover(newer, 11, std::nullopt); },
       Chosen::New,
       "",
       {newer}},
      {"no sidecar: removed",
       10,
       [&](PartialFileChoice& f, TempDir&) { f.leftover(plain, 10, std::nullopt); },
       Chosen::New,
       "",
       {plain}},
      {"an empty leftover without a sidecar of an empty file: removed",
       0,
       [&](PartialFileChoice& f, TempDir&) { f.leftover(older, 0, std::nullopt); },
       Chosen::New,
       "",
       {older}},
      {"no sidecar, or another size, locked elsewhere: left (a download is writing it)",
       10,
       [&](PartialFileChoice& f, TempDir& d) {
         // Neither would be reused, but each is flocked through another descriptor, so both stay
         // in place.
         f.leftover(plain, 10, std::nullopt);
         f.leftover(newer, 3, fits);
         for (const auto& name : {plain, newer}) {
           platform::UniqueFd fd(::open((d / name).c_str(), O_RDONLY | O_CLOEXEC));
           ASSERT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0);
           f.locks_.push_back(std::move(fd));
         }
       },
       Chosen::New,
       "",
       {}},
      {"no sidecar, or another size, claimed here: left",
       10,
       [&](PartialFileChoice& f, TempDir& d) {
         // Claims made here protect them just as a foreign lock does.
         f.leftover(plain, 10, std::nullopt);
         f.leftover(newer, 3, fits);
         f.held_.push_back(*register_active_path(d / plain));
         f.held_.push_back(*register_active_path(d / newer));
       },
       Chosen::New,
       "",
       {}},
      {"another size with a second link, or with a FIFO at its sidecar name: left",
       10,
       [&](PartialFileChoice& f, TempDir& d) {
         // plain, of another size, also has a hard link at file.bin, and newer has a FIFO at its
         // sidecar name; neither one is removed.
         f.leftover(plain, 3, std::nullopt);
         fs::create_hard_link(d / plain, d / "file.bin");
         f.leftover(newer, 3, std::nullopt);
         ASSERT_EQ(::mkfifo((d / sidecar_of(newer)).c_str(), 0600), 0);
       },
       Chosen::New,
       "",
       {}},
      {"another file's leftovers without a sidecar or of another size: left",
       10,
       [&](PartialFileChoice& f, TempDir&) {
         // Key f2, a ".partial" ending and a name without the dotted prefix: none of these is of
         // key f1, whatever its size or sidecar.
         f.leftover(".tovrel-f2.part", 10, std::nullopt);
         f.leftover(".tovrel-a-p1-00000000-f2.part", 3, state_bytes(10, kChunk));
         f.leftover(".tovrel-a-f1.partial", 3, std::nullopt);
         f.leftover("f1.part", 3, std::nullopt);
       },
       Chosen::New,
       "",
       {}},
      {"a link at a candidate name is not followed",
       10,
       [&](PartialFileChoice& f, TempDir& d) {
         // plain is a link to a 10-byte regular file; with an incompatible sidecar beside it, the
         // link, its target and the sidecar all stay.
         f.leftover("target.bin", 10, std::nullopt);
         fs::create_symlink(d / "target.bin", d / plain);
         write_file(d / sidecar_of(plain), state_bytes(10, 8));
       },
       Chosen::New,
       "",
       {}},
      {"a FIFO at a candidate name",
       10,
       [&](PartialFileChoice&, TempDir& d) {
         // A FIFO at the partial's name stays, and so does its incompatible sidecar.
         ASSERT_EQ(::mkfifo((d / plain).c_str(), 0600), 0);
         write_file(d / sidecar_of(plain), state_bytes(10, 8));
       },
       Chosen::New,
       "",
       {}},
      {"a link at a sidecar name is not followed",
       10,
       [&](PartialFileChoice& f, TempDir& d) {
         // The sidecar name is a link to an incompatible state file. Without a sidecar plain would
         // be removed, but here plain, the link and state.json all stay.
         f.leftover(plain, 10, std::nullopt);
         write_file(d / "state.json", state_bytes(10, 8));
         fs::create_symlink(d / "state.json", d / sidecar_of(plain));
       },
       Chosen::New,
       "",
       {}},
      {"a FIFO at a sidecar name",
       10,
       [&](PartialFileChoice& f, TempDir& d) {
         // A FIFO at the sidecar name likewise keeps plain, which would otherwise go as having no
         // sidecar.
         f.leftover(plain, 10, std::nullopt);
         ASSERT_EQ(::mkfifo((d / sidecar_of(plain)).c_str(), 0600), 0);
       },
       Chosen::New,
       "",
       {}},
      {"a partial with a second link loses only that name",
       10,
       [&](PartialFileChoice& f, TempDir& d) {
         // A fitting pair, but the partial has a second hard link at file.bin. It is not reused;
         // only the name plain is unlinked, so the data stays reachable at file.bin and the
         // sidecar is kept.
         f.leftover(plain, 10, fits);
         fs::create_hard_link(d / plain, d / "file.bin");
       },
       Chosen::New,
       "",
       {plain}},
      {"an incompatible pair claimed here is left alone",
       10,
       [&](PartialFileChoice& f, TempDir& d) {
         // Incompatible by chunk size, yet claimed here, so the pair stays.
         f.leftover(plain, 10, state_bytes(10, 8));
         f.held_.push_back(*register_active_path(d / plain));
       },
       Chosen::New,
       "",
       {}},
      {"an incompatible pair locked elsewhere is left alone",
       10,
       [&](PartialFileChoice& f, TempDir& d) {
         // The same pair, protected by a foreign flock instead of a claim.
         f.leftover(plain, 10, state_bytes(10, 8));
         platform::UniqueFd fd(::open((d / plain).c_str(), O_RDONLY | O_CLOEXEC));
         ASSERT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0);
         f.locks_.push_back(std::move(fd));
       },
       Chosen::New,
       "",
       {}},
      {"an empty file whose sidecar fits stays but is not used",
       0,
       [&](PartialFileChoice& f, TempDir&) { f.leftover(plain, 0, state_bytes(0, kChunk)); },
       Chosen::New,
       "",
       {}},
      {"an empty file whose sidecar does not fit is removed",
       0,
       [&](PartialFileChoice& f, TempDir&) { f.leftover(plain, 0, state_bytes(0, 8)); },
       Chosen::New,
       "",
       {plain, sidecar_of(plain)}},
      {"another file's leftovers are not candidates",
       10,
       [&](PartialFileChoice& f, TempDir&) {
         // The sidecars are incompatible, but the key and the ending are wrong, so these are
         // neither candidates nor removed.
         f.leftover(".tovrel-f2.part", 10, state_bytes(10, 8));
         f.leftover(".tovrel-a-f1.partial", 10, state_bytes(10, 8));
       },
       Chosen::New,
       "",
       {}},
      {"temporary files of killed sidecar saves go, a live one and others stay",
       10,
       [&](PartialFileChoice& f, TempDir& d) {
         // Temporaries of f1 and f2 sidecar saves go, whichever key is being prepared. The f3 one
         // is flocked as if still being written, so it stays, and so does a .tmp file that does
         // not have the engine's form.
         write_file(d / "..tovrel-f1.resume.json.0b0e3c52-4f7a-4d1e-9a3b-51c2d7e8f901.tmp", "half");
         write_file(d / "..tovrel-f2.resume.json.0b0e3c52-4f7a-4d1e-9a3b-51c2d7e8f901.tmp", "half");
         write_file(d / ("..tovrel-f3.resume.json.7c1d2e3f-4a5b-4c6d-8e7f-901a2b3c4d5e.tmp"),
                    "being written");
         platform::UniqueFd fd(::open(
             (d / "..tovrel-f3.resume.json.7c1d2e3f-4a5b-4c6d-8e7f-901a2b3c4d5e.tmp").c_str(),
             O_RDONLY | O_CLOEXEC));
         ASSERT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0);
         f.locks_.push_back(std::move(fd));
         write_file(d / ".notes.txt.0b0e3c52-4f7a-4d1e-9a3b-51c2d7e8f901.tmp", "not the engine's");
       },
       Chosen::New,
       "",
       {"..tovrel-f1.resume.json.0b0e3c52-4f7a-4d1e-9a3b-51c2d7e8f901.tmp",
        "..tovrel-f2.resume.json.0b0e3c52-4f7a-4d1e-9a3b-51c2d7e8f901.tmp"}},
      {"a sidecar whose partial file is gone is removed, of the family only",
       10,
       [&](PartialFileChoice&, TempDir& d) {
         // Sidecars without a partial: those of key f1 go, while one of key f2 and one without the
         // prefix stay.
         write_file(d / sidecar_of(plain), fits);
         write_file(d / sidecar_of(older), fits);
         write_file(d / ".tovrel-f2.resume.json", fits);
         write_file(d / "f1.resume.json", fits);
       },
       Chosen::New,
       "",
       {sidecar_of(plain), sidecar_of(older)}},
      {"a sidecar stays while its partial name is claimed here or is not a regular file",
       10,
       [&](PartialFileChoice& f, TempDir& d) {
         // plain's sidecar stays because plain is claimed here though absent, and newer's because
         // its partial name is a folder. A folder at older's sidecar name stays as well.
         write_file(d / sidecar_of(plain), fits);
         f.held_.push_back(*register_active_path(d / plain));
         write_file(d / sidecar_of(newer), fits);
         fs::create_directory(d / newer);
         fs::create_directory(d / sidecar_of(older));
       },
       Chosen::New,
       "",
       {}},
      {"partial files of keys that end like this one: left, whatever their state",
       10,
       [&](PartialFileChoice& f, TempDir&) {
         // Serializes a sidecar for any key at chunk size kChunk with nothing completed.
         auto of_key = [](const char* key, std::uint64_t size) {
           DownloadResumeState state;
           state.fileKey = key;
           state.fileSize = size;
           state.chunkSize = kChunk;
           return *serialize_download_resume_state(state);
         };
         // Resumable by their own files (key x-f1, of 3 and 10 bytes), not by this one.
         f.leftover(".tovrel-x-f1.part", 3, of_key("x-f1", 3));
         f.leftover(".tovrel-a-p1-00000000-x-f1.part", 10, of_key("x-f1", 10));
         f.leftover(".tovrel-a-p1-00000000-0b0e3c52-4f7a-4d1e-9a3b-51c2d7e8f901-x-f1.part", 3,
                    std::nullopt);
         // Named like this file's partial and like one of key p2-00000000-f1; its sidecar says
         // whose it is.
         f.leftover(".tovrel-a-p1-00000000-p2-00000000-f1.part", 10, of_key("p2-00000000-f1", 10));
       },
       Chosen::New,
       "",
       {}},
      {"files that only look like temporaries of the engine's files stay",
       10,
       [&](PartialFileChoice&, TempDir& d) {
         // Each breaks the temporary form: there is no state suffix, a ".part" base, a space, or
         // an empty base.
         write_file(d / "..tovrel-keep.0b0e3c52-4f7a-4d1e-9a3b-51c2d7e8f901.tmp", "mine");
         write_file(d / "..tovrel-f1.part.0b0e3c52-4f7a-4d1e-9a3b-51c2d7e8f901.tmp", "mine");
         write_file(d / "..tovrel-a b.resume.json.0b0e3c52-4f7a-4d1e-9a3b-51c2d7e8f901.tmp",
                    "mine");
         write_file(d / "..tovrel-.resume.json.0b0e3c52-4f7a-4d1e-9a3b-51c2d7e8f901.tmp", "mine");
       },
       Chosen::New,
       "",
       {}},
      {"a new name that exists on disk gets a random part",
       10,
       [&](PartialFileChoice& f, TempDir& d) { fs::create_directory(d / f.new_name()); },
       Chosen::Random,
       "",
       {}},
  };
  // A run's cache of the folder's names, listed at the first file, chooses as a listing would.
  for (const bool cached : {false, true}) {
    SCOPED_TRACE(cached ? "names from a cache" : "names from a listing");
    for (const auto& c : cases) {
      // A fresh cache per row, so names listed for an earlier row are not carried over.
      cache_ = cached ? std::make_shared<PartialNameCache>() : nullptr;
      run(c);
      // An ASSERT inside run returns only from run, so a fatal failure is checked here to stop the
      // table.
      if (HasFatalFailure()) {
        return;
      }
      // Each row starts from an empty folder.
      for (const auto& entry : fs::directory_iterator(dir_.path())) {
        fs::remove_all(entry.path());
      }
    }
  }
}

TEST_F(PartialFiles, NewFileIsCreatedWithTheUmaskAppliedAndLockedUntilReleased) {
  // The expected 0640 shows that the created mode is filtered by umask 027, which clears group
  // write and every bit for others; the old umask is restored right after.
  const mode_t old = ::umask(027);
  auto claim = prepare(10);
  ::umask(old);
  ASSERT_TRUE(claim.has_value()) << claim.error().text;
  EXPECT_EQ(tovrel::testing::file_mode(claim->path()), 0640u);
  const fs::path path = claim->path();
  EXPECT_TRUE(is_locked_elsewhere(path));
  // Releasing drops both the lock and the registry entry.
  release_active_path(std::move(*claim));
  EXPECT_FALSE(is_locked_elsewhere(path));
  EXPECT_EQ(active_path_count(), 0u);
}

TEST_F(PartialFiles, ReusedLeftoverIsOpenForWritingAndLocked) {
  leftover(".tovrel-f1.part", 10, state_bytes(10, kChunk));
  auto claim = prepare(10);
  ASSERT_TRUE(claim.has_value()) << claim.error().text;
  ASSERT_EQ(claim->path(), dir_ / ".tovrel-f1.part");
  // Writing one byte at offset 0 through the claim replaces only that byte: the leftover was
  // opened writable and not truncated.
  EXPECT_EQ(::pwrite(claim->fd(), "y", 1, 0), 1);
  EXPECT_EQ(read_file(claim->path()), "y" + std::string(9, 'x'));
  EXPECT_TRUE(is_locked_elsewhere(claim->path()));
}

TEST_F(PartialFiles, SameIdsInOneProcessGetFreshRandomNames) {
  // The first call gets the plain new name. While it is claimed, the next two fall back to names
  // with a random UUID, distinct from each other, and all three claims stay held.
  auto first = prepare(10);
  auto second = prepare(10);
  auto third = prepare(10);
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(first->path().filename().string(), new_name());
  EXPECT_TRUE(is_random_name(second->path().filename().string()));
  EXPECT_TRUE(is_random_name(third->path().filename().string()));
  EXPECT_NE(second->path(), third->path());
  EXPECT_EQ(active_path_count(), 3u);
}

TEST_F(PartialFiles, ACacheListsTheFolderOnceAndKeepsTheRunsOwnPartials) {
  cache_ = std::make_shared<PartialNameCache>();
  const std::string fits = state_bytes(10, kChunk);
  // The cache lists the folder at the first prepare and finds this fitting leftover there.
  leftover(".tovrel-f1.part", 10, fits);
  auto first = prepare(10);
  ASSERT_TRUE(first.has_value()) << first.error().text;
  EXPECT_EQ(first->path(), dir_ / ".tovrel-f1.part");
  // Made after the listing: not seen, so a new partial is made instead of reusing it.
  leftover(".tovrel-later-p1-00000000-f1.part", 10, fits);
  auto second = prepare(10);
  ASSERT_TRUE(second.has_value()) << second.error().text;
  EXPECT_EQ(second->path().filename().string(), new_name());
  // The run's own new partial is in the cache: once given up and kept, the next file of that
  // key takes it up again; once gone, its name is passed over.
  const fs::path own = second->path();
  write_file(dir_ / sidecar_of(own.filename().string()), fits);
  // The run's own partial was made empty; growing it to the 10 bytes its sidecar claims makes it
  // resumable.
  ASSERT_EQ(::truncate(own.c_str(), 10), 0);
  release_active_path(std::move(*second));
  auto third = prepare(10);
  ASSERT_TRUE(third.has_value()) << third.error().text;
  EXPECT_EQ(third->path(), own);
  release_active_path(std::move(*third));
  release_active_path(std::move(*first));
  fs::remove(own);
  fs::remove(dir_ / ".tovrel-f1.part");
  auto fourth = prepare(10);
  ASSERT_TRUE(fourth.has_value()) << fourth.error().text;
  EXPECT_EQ(fourth->path().filename().string(), new_name());
}

TEST_F(PartialFiles, APartialRemovedOnTheWayLeavesTheCache) {
  cache_ = std::make_shared<PartialNameCache>();
  auto first = prepare(10);
  ASSERT_TRUE(first.has_value()) << first.error().text;
  const std::string own = first->path().filename().string();
  release_active_path(std::move(*first));
  // Given up without a sidecar: the next file of the key removes it as one no run can resume.
  auto second = prepare(10);
  ASSERT_TRUE(second.has_value()) << second.error().text;
  const platform::UniqueFd folder(::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The id the cache keys this folder by is taken from the descriptor.
  auto id = PartialNameCache::folder_id(folder.get());
  ASSERT_TRUE(id.has_value());
  // The new partial took the freed name again; the cache holds it once, not the removed one too.
  EXPECT_EQ(second->path().filename().string(), own);
  auto names = cache_->names(*id, folder.get(), "f1");
  ASSERT_TRUE(names.has_value());
  // Only the new partial is given, though the same name was also the removed leftover's.
  EXPECT_EQ(*names, std::vector<std::string>{own});
}

// The cache looked at directly: which names it gives for a key, and in which order.
class PartialNameCacheTest : public ::testing::Test {
 public:
  void SetUp() override {
    // The folder is opened once, and the id taken from it names the folder in every cache call.
    folder_ = platform::UniqueFd(::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder_);
    auto id = PartialNameCache::folder_id(folder_.get());
    ASSERT_TRUE(id.has_value());
    id_ = *id;
  }

  std::vector<std::string> names(std::string_view key) {
    // On failure this records a non-fatal failure and gives an empty list, so the comparison fails
    // too.
    auto got = cache_.names(id_, folder_.get(), key);
    EXPECT_TRUE(got.has_value());
    return got ? *got : std::vector<std::string>{};
  }

  // The folder's names in the order it lists them.
  std::vector<std::string> listing() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      out.push_back(entry.path().filename().string());
    }
    return out;
  }

  TempDir dir_;
  platform::UniqueFd folder_;
  PartialNameCache::FolderId id_;
  PartialNameCache cache_;
};

TEST_F(PartialNameCacheTest, ListedNamesAreGivenForEveryKeyTheirFormFits) {
  const std::string uuid = "0b0e3c52-4f7a-4d1e-9a3b-51c2d7e8f901";
  const std::string tag = "dl-1-p42-89abcdef";
  // A key may itself look like an id and tag: "p2-00000000-abc" ends names of key "abc" too.
  const std::vector<std::string> bodies = {
      "abc",
      "x-abc",
      tag + "-abc",
      tag + "-x-abc",
      tag + "-" + uuid + "-abc",
      tag + "-p2-00000000-abc",
      tag + "-" + uuid + "-p2-00000000-abc",
      "a-p1-00000000-b-p2-00000000-c",
      "dl-p4x-89abcdef-abc",
  };
  // Each body gets a partial and a sidecar. The extra files are a ".partial" name, two temporaries
  // and a name without the prefix.
  for (const auto& body : bodies) {
    write_file(dir_ / (".tovrel-" + body + ".part"), "");
    write_file(dir_ / (".tovrel-" + body + ".resume.json"), "");
  }
  write_file(dir_ / (".tovrel-" + tag + "-abc.partial"), "");
  write_file(dir_ / ("..tovrel-abc.resume.json." + uuid + ".tmp"), "");
  write_file(dir_ / ("..tovrel-q.part." + uuid + ".tmp"), "");
  write_file(dir_ / "abc.part", "");

  // Keys include suffixes of the bodies, forms that look like tag parts, and the empty key.
  std::vector<std::string> keys = {
      "abc",          "bc",          "x-abc", "p2-00000000-abc", "c", "b-p2-00000000-c",
      "00000000-abc", uuid + "-abc", ""};
  keys.insert(keys.end(), bodies.begin(), bodies.end());
  for (const auto& key : keys) {
    std::vector<std::string> expected;
    // The expected list follows listing order, so the cache must keep that order while filtering.
    for (const auto& name : listing()) {
      // Any name with the doubled prefix and the .tmp ending is given for every key, even the one
      // with a .part base.
      const bool temporary = name.starts_with("..tovrel-") && name.ends_with(".tmp");
      // Twelve is the length of ".resume.json"; a sidecar is given when the partial name it
      // belongs to is of the key.
      const bool sidecar = name.ends_with(".resume.json") &&
                           is_partial_name_of(name.substr(0, name.size() - 12) + ".part", key);
      if (temporary || sidecar || is_partial_name_of(name, key)) {
        expected.push_back(name);
      }
    }
    EXPECT_EQ(names(key), expected) << "key " << key;
  }
}

TEST_F(PartialNameCacheTest, TheRunsOwnNamesGoByTheirKeyUntilForgotten) {
  const std::string listed = ".tovrel-abc.part";
  write_file(dir_ / listed, "");
  ASSERT_EQ(names("abc"), std::vector<std::string>{listed});
  // By its form this name is also one of key "abc" and of its whole body; made for
  // "p2-00000000-abc", it concerns that key only.
  const std::string own = ".tovrel-dl-1-p42-89abcdef-p2-00000000-abc.part";
  const std::string second = ".tovrel-dl-1-p42-89abcdef-abc.part";
  const std::string third =
      ".tovrel-dl-1-p42-89abcdef-0b0e3c52-4f7a-4d1e-9a3b-51c2d7e8f901-abc.part";
  // Added names go by the key passed here, not by their form, and come after the listed names in
  // the order added: listed, third, second.
  cache_.add(id_, own, "p2-00000000-abc");
  cache_.add(id_, third, "abc");
  cache_.add(id_, second, "abc");
  EXPECT_EQ(names("p2-00000000-abc"), std::vector<std::string>{own});
  EXPECT_EQ(names("abc"), (std::vector<std::string>{listed, third, second}));
  EXPECT_EQ(names("dl-1-p42-89abcdef-p2-00000000-abc"), std::vector<std::string>{});
  // Published or removed: no longer given. Forgetting under another key, or a listed name,
  // changes nothing.
  cache_.forget(id_, own, "abc");
  cache_.forget(id_, listed, "abc");
  EXPECT_EQ(names("p2-00000000-abc"), std::vector<std::string>{own});
  cache_.forget(id_, own, "p2-00000000-abc");
  cache_.forget(id_, third, "abc");
  EXPECT_EQ(names("p2-00000000-abc"), std::vector<std::string>{});
  EXPECT_EQ(names("abc"), (std::vector<std::string>{listed, second}));
  // A folder not listed yet takes no names of the run: its listing shows them when they exist.
  TempDir other;
  const platform::UniqueFd other_fd(
      ::open(other.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto other_id = PartialNameCache::folder_id(other_fd.get());
  ASSERT_TRUE(other_id.has_value());
  cache_.add(*other_id, second, "abc");
  // The first request lists the other folder, which holds nothing, so the earlier add has no
  // effect there.
  auto got = cache_.names(*other_id, other_fd.get(), "abc");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, std::vector<std::string>{});
}

struct DeniedCase {
  const char* label;
  // deny takes the folder and withholds one permission. The expected text is text, a space, the
  // folder joined with path, then the system's text.
  std::function<void(const fs::path&)> deny;
  std::string text;  // the error before ": {system text}"
  std::string path;
  std::size_t length = 10;  // of the leftover, beside a sidecar of another chunk size
};

// The outcome of prepare as "{error text}|{claims left}", or "ok"; as root it runs in a child that
// has given up root, since root is never denied.
std::string denied_outcome(PartialFiles& f) {
  // A kind other than Io is marked so the comparison fails. The registry count after the failure
  // shows whether the claim was released.
  auto describe = [&f] {
    auto claim = f.prepare(10);
    if (claim) {
      return std::string("ok");
    }
    std::string out = claim.error().kind == CoreError::Kind::Io ? "" : "not Io: ";
    out += claim.error().text;
    out += "|" + std::to_string(active_path_count());
    return out;
  };
  // Without root, the permission bits already deny the work in this process.
  if (::geteuid() != 0) {
    return describe();
  }
  constexpr uid_t kNobody = 65534;
  // Hands the folder and everything in it to the unprivileged ids, so the child, as owner, meets
  // the owner bits the case set; lchown changes a link itself, not its target.
  for (const auto& entry : fs::recursive_directory_iterator(f.dir_.path())) {
    ::lchown(entry.path().c_str(), kNobody, kNobody);
  }
  ::lchown(f.dir_.path().c_str(), kNobody, kNobody);
  int fds[2];
  if (::pipe(fds) != 0) {
    return "pipe failed";
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    std::string out = "cannot drop root";
    // Supplementary groups and the group id are dropped before the user id, because after setuid
    // the child can no longer change them. If any step fails, the text says so and the case fails.
    if (::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0) {
      out = describe();
    }
    // The child reports only through the pipe; _exit skips the atexit handlers it inherited from
    // the test process.
    const auto written = ::write(fds[1], out.data(), out.size());
    ::_exit(written == static_cast<ssize_t>(out.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  std::string out;
  char buffer[512];
  // Reads until end of file, which comes once the child exits, because the parent closed its own
  // write end.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return out;
}

TEST_F(PartialFiles, DeniedWorkOnAnIncompatiblePairFailsAndReleasesTheClaim) {
  const std::string plain = ".tovrel-f1.part";
  const std::vector<DeniedCase> cases = {
      {"a read-only folder", [](const fs::path& d) { ::chmod(d.c_str(), 0500); },
       "remove incompatible download partial", plain},
      {"an unreadable sidecar",
       [&](const fs::path& d) { ::chmod((d / sidecar_of(plain)).c_str(), 0); },
       "read incompatible download resume", sidecar_of(plain)},
      {"a read-only folder, a leftover of another size",
       [](const fs::path& d) { ::chmod(d.c_str(), 0500); }, "remove incompatible download partial",
       plain, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each sidecar has chunk size 8, so the pair is incompatible and prepare must read and then
    // remove it.
    leftover(plain, c.length, state_bytes(10, 8));
    c.deny(dir_.path());
    // Error 13 is EACCES, and "|0" shows that no claim outlives the failure.
    EXPECT_EQ(denied_outcome(*this),
              c.text + " " + (dir_ / c.path).string() + ": Permission denied (os error 13)|0");
    // Denied work leaves both files in place.
    EXPECT_TRUE(fs::exists(dir_ / plain));
    EXPECT_TRUE(fs::exists(dir_ / sidecar_of(plain)));
    ::chmod(dir_.path().c_str(), 0700);
    fs::remove_all(dir_ / plain);
    fs::remove_all(dir_ / sidecar_of(plain));
  }
}

TEST(PartialNames, TheFamilyOfAKeyIsExact) {
  const std::string uuid = "0b0e3c52-4f7a-4d1e-9a3b-51c2d7e8f901";
  // A tag is an id, "-p", decimal digits, '-' and eight lower-case hex digits; the id may hold
  // dashes but no space, as "dl-1-0123abcd" does.
  const std::string tag = "dl-1-0123abcd-p42-89abcdef";
  struct Case {
    std::string name;
    const char* key;
    bool expected;
  };
  // A name belongs to a key when, after the prefix, it is the key alone, a tag and the key, or a
  // tag, a lower-case UUID and the key. So ".tovrel-abc-abc.part" is not of abc, since "abc" is no
  // tag. The prefix is case-sensitive and must start the name, the ending must be exactly ".part",
  // and an empty key matches nothing.
  const std::vector<Case> cases = {
      {".tovrel-abc.part", "abc", true},
      {".tovrel-" + tag + "-abc.part", "abc", true},
      {".tovrel-" + tag + "-" + uuid + "-abc.part", "abc", true},
      {".tovrel-download-00000000-p1-00000000-abc.part", "abc", true},
      {".tovrel-x-abc.part", "x-abc", true},
      {".tovrel-" + tag + "-x-abc.part", "x-abc", true},
      // Partial files of key x-abc are not of key abc.
      {".tovrel-x-abc.part", "abc", false},
      {".tovrel-" + tag + "-x-abc.part", "abc", false},
      {".tovrel-" + tag + "-" + uuid + "-x-abc.part", "abc", false},
      {".tovrel-" + tag + "-abc.part", "bc", false},
      // Not of the forms the engine makes.
      {".tovrel--p42-89abcdef-abc.part", "abc", false},
      {".tovrel-dl-p-89abcdef-abc.part", "abc", false},
      {".tovrel-dl-p4x-89abcdef-abc.part", "abc", false},
      {".tovrel-dl-p42-89ABCDEF-abc.part", "abc", false},
      {".tovrel-dl-p42-89abcde-abc.part", "abc", false},
      {".tovrel-d l-p42-89abcdef-abc.part", "abc", false},
      {".tovrel-" + tag + "-0B0E3C52-4f7a-4d1e-9a3b-51c2d7e8f901-abc.part", "abc", false},
      {".tovrel-" + tag + "-" + uuid + "abc.part", "abc", false},
      {".tovrel-abc-abc.part", "abc", false},
      {".TOVREL-abc.part", "abc", false},
      {"x.tovrel-abc.part", "abc", false},
      {".tovrel-abc.partial", "abc", false},
      {".tovrel-abc.resume.json", "abc", false},
      {".tovrel-.part", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_partial_name_of(c.name, c.key), c.expected) << c.name << " of " << c.key;
  }
}

TEST(PartialNames, OnlyTemporariesOfStateFilesAreSwept) {
  const std::string uuid = "0b0e3c52-4f7a-4d1e-9a3b-51c2d7e8f901";
  struct Case {
    std::string name;
    const char* suffix;
    bool expected;
  };
  // A sweepable temporary is the doubled prefix, a non-empty base, exactly the given state suffix,
  // '.', a lower-case UUID and ".tmp" at the very end; a base such as "a b" is refused.
  const std::vector<Case> cases = {
      {"..tovrel-dl-1-0123abcd-p42-89abcdef-f_1.resume.json." + uuid + ".tmp", ".resume.json",
       true},
      {"..tovrel-f1.resume.json." + uuid + ".tmp", ".resume.json", true},
      {"..tovrel-dl-1-0123abcd.download.json." + uuid + ".tmp", ".download.json", true},
      {"..tovrel-dl-1-0123abcd.download.json." + uuid + ".tmp", ".resume.json", false},
      {"..tovrel-f1.resume.json." + uuid + ".tmp", ".download.json", false},
      // What a user may own, or a sender may have delivered before such names were reserved.
      {"..tovrel-keep." + uuid + ".tmp", ".resume.json", false},
      {"..tovrel-keep." + uuid + ".tmp", ".download.json", false},
      {"..tovrel-f1.part." + uuid + ".tmp", ".resume.json", false},
      {"..tovrel-a b.resume.json." + uuid + ".tmp", ".resume.json", false},
      {"..tovrel-.resume.json." + uuid + ".tmp", ".resume.json", false},
      {"..TOVREL-f1.resume.json." + uuid + ".tmp", ".resume.json", false},
      {"..tovrel-f1.resume.json." + uuid + ".tmp.bak", ".resume.json", false},
      {"..tovrel-f1.resume.json.0B0E3C52-4f7a-4d1e-9a3b-51c2d7e8f901.tmp", ".resume.json", false},
      {".tovrel-f1.resume.json", ".resume.json", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_state_file_temporary(c.name, c.suffix), c.expected) << c.name << " " << c.suffix;
  }
}

TEST(ActivePathRegistry, OnePathOneClaimUntilReleased) {
  const fs::path path = "/tmp/x/.tovrel-a.part";
  auto claim = register_active_path(path);
  ASSERT_TRUE(claim.has_value());
  EXPECT_EQ(claim->path(), path);
  // A bare registration holds no descriptor, so fd() is -1.
  EXPECT_EQ(claim->fd(), -1);
  EXPECT_FALSE(register_active_path(path).has_value());
  // The same path with a doubled separator is still refused, so the registry does not compare the
  // raw text.
  EXPECT_FALSE(register_active_path("/tmp/x//.tovrel-a.part").has_value());
  auto other = register_active_path("/tmp/x/.tovrel-b.part");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(active_path_count(), 2u);

  // A moved claim still holds its path; the moved-from one releases nothing.
  ActivePathClaim moved = std::move(*claim);
  claim.reset();
  EXPECT_FALSE(register_active_path(path).has_value());
  // Releasing the moved claim frees the path for a new registration.
  release_active_path(std::move(moved));
  EXPECT_EQ(active_path_count(), 1u);
  auto again = register_active_path(path);
  EXPECT_TRUE(again.has_value());
  // Destroying a claim through reset frees its entry too, bringing the count to zero.
  again.reset();
  other.reset();
  EXPECT_EQ(active_path_count(), 0u);
}

}  // namespace
}  // namespace tovrel::download
