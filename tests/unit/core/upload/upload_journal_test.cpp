/*
 * Tests the upload journal, a text file next to a saved resume state that records per-file
 * progress one JSON line at a time. The helpers build the same state of N files every time, so a
 * journal line written for one state lines up with a fresh copy of it. Replay applies the
 * journal's complete lines to a loaded state and cuts a torn tail. Append takes the session lock,
 * merges one file's change into the live state, then writes a line that carries the session's
 * route. The tests check that replaying the appended journal over the saved state gives the live
 * state back.
 */
#include "core/upload/upload_journal.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/async/task_group.hpp"
#include "core/async/time.hpp"
#include "core/json/decode.hpp"
#include "tests/unit/core/async/owning_task.hpp"
#include "tests/unit/core/platform/temp_dir.hpp"

namespace tovrel::upload {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tovrel::testing::file_mode;
using tovrel::testing::read_file;
using tovrel::testing::TempDir;
using tovrel::testing::write_file;

// Builds a UUID-shaped id with `kind` as its first character and the decimal `n` right-aligned in
// the last group. For example, id_of(2, 'a') gives "a0000000-0000-4000-8000-000000000002", the
// fileId in the serialization test below.
std::string id_of(std::size_t n, char kind) {
  std::string id = "00000000-0000-4000-8000-000000000000";
  id[0] = kind;
  const std::string digits = std::to_string(n);
  id.replace(id.size() - digits.size(), digits.size(), digits);
  return id;
}

// Every field of entry i depends only on i: name "f<i>", path "/data/f<i>", size 100+i and mtime
// 5000+i. So state_of(k).files[i] is the same for any k > i. No uploadId or CRC is set, so each
// entry stands for a file that has been planned but not started.
UploadResumeState state_of(std::size_t files) {
  UploadResumeState s;
  s.serverUrl = "http://127.0.0.1:1";
  s.creationRequestId = id_of(0, 'c');
  s.route = "desktop";
  for (std::size_t i = 0; i < files; ++i) {
    UploadResumeFile f;
    f.name = "f";
    f.name += std::to_string(i);
    f.canonicalPath = "/data/";
    f.canonicalPath += f.name;
    f.size = 100 + i;
    f.modifiedUnixNanos = 5000 + i;
    f.fileId = id_of(i, 'a');
    f.planRequestId = id_of(i, 'b');
    s.files.push_back(f);
  }
  return s;
}

UploadResumeFile uploading(std::size_t i, std::string upload_id = "up_") {
  // Builds just enough files to reach entry i, then gives it the id prefix plus i. For example,
  // i=2 gives "up_2", and the prefixes ".." and "a/" give "..0" and "a/0".
  UploadResumeFile f = state_of(i + 1).files[i];
  f.uploadId = upload_id + std::to_string(i);
  return f;
}

UploadResumeFile completed(std::size_t i, std::uint32_t crc) {
  UploadResumeFile f = uploading(i);
  f.completedCrc32 = crc;
  return f;
}

std::string line(std::uint64_t index, const UploadResumeFile& file, std::string_view route) {
  // Expects serialization to succeed, so the test helpers never pass input that fails.
  return serialize_upload_journal_line(index, file, route).value();
}

TEST(UploadJournalPath, ReplacesTheStateFilesExtension) {
  EXPECT_EQ(upload_journal_path("/c/upload-sessions/x.json"),
            fs::path("/c/upload-sessions/x.journal"));
  EXPECT_EQ(upload_journal_path("/c/watch-uploads/tr_1.json"),
            fs::path("/c/watch-uploads/tr_1.journal"));
}

TEST(SerializeUploadJournalLine, IsOneCompactRecordAndALineFeed) {
  // Members come out in a fixed order with route last, with no spaces and one trailing line feed.
  EXPECT_EQ(line(2, completed(2, 3421780262u), "web"),
            R"({"index":2,"file":{"canonicalPath":"/data/f2","name":"f2","size":102,)"
            R"("modifiedUnixNanos":5002,"fileId":"a0000000-0000-4000-8000-000000000002",)"
            R"("planRequestId":"b0000000-0000-4000-8000-000000000002","uploadId":"up_2",)"
            R"("completedCrc32":3421780262},"route":"web"})"
            "\n");
  // The byte 0xFF can never appear in UTF-8, so the name fails to serialize. The error names the
  // byte's offset and hex value.
  auto bad = serialize_upload_journal_line(0, UploadResumeFile{.name = "\xff"}, "desktop");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(),
            CoreError::other("serialize upload journal: invalid UTF-8 byte at index 0: 0xFF"));
}

VoidResult replay(const fs::path& state_path, UploadResumeState& state) {
  // A one-thread runtime is enough, because replay runs as a single task that the test blocks on.
  async::Runtime rt(1);
  return rt.block_on(replay_upload_journal(state_path, state));
}

// Every case replays a journal over a state of three files. `expect` turns that state into the
// one expected after the replay; `left` is what the journal holds afterwards.
TEST(ReplayUploadJournal, AppliesCompleteLinesAndCutsATornTail) {
  const std::string a = line(0, uploading(0), "desktop");
  const std::string b = line(1, uploading(1), "web");
  const std::string c = line(2, completed(2, 7), "desktop");
  // Cut in the middle of a record with no line feed, to act as the torn last line of a crash.
  const std::string half = c.substr(0, c.size() / 2);
  // The content before the line feed is (a.size()-1) bytes plus (limit-(a.size()-1)) spaces,
  // exactly kMaxUploadJournalLineBytes. The spaces are JSON whitespace, so the record still
  // parses. too_long pads one more space, which makes it limit+1 bytes.
  const std::string longest = a.substr(0, a.size() - 1) +
                              std::string(kMaxUploadJournalLineBytes - (a.size() - 1), ' ') + "\n";
  const std::string too_long = a.substr(0, a.size() - 1) +
                               std::string(kMaxUploadJournalLineBytes - (a.size() - 2), ' ') + "\n";
  // set and both return mutations that build `expect`. set replaces one entry, and both runs two
  // mutations in order.
  auto set = [](std::size_t i, UploadResumeFile f) {
    return [i, f](UploadResumeState& s) { s.files[i] = f; };
  };
  auto both = [](std::function<void(UploadResumeState&)> x,
                 std::function<void(UploadResumeState&)> y) {
    return [x, y](UploadResumeState& s) {
      x(s);
      y(s);
    };
  };
  auto web = [](UploadResumeState& s) { s.route = "web"; };
  auto nothing = [](UploadResumeState&) {};
  UploadResumeFile other_file_id = uploading(1);
  other_file_id.fileId = id_of(9, 'a');
  UploadResumeFile no_time = uploading(1);
  no_time.modifiedUnixNanos.reset();
  UploadResumeFile other_size = uploading(1);
  other_size.size = 1;
  UploadResumeFile dotted = uploading(0, "..");
  UploadResumeFile slashed = uploading(0, "a/");
  // The same record as `a`, written as the array [index, file, route]. The file object is sliced
  // out between "{\"canonicalPath" and ",\"route", and the route is changed to "web".
  const std::string array_line =
      "[0," +
      a.substr(a.find("{\"canonicalPath"), a.find(",\"route") - a.find("{\"canonicalPath")) +
      ",\"web\"]\n";

  struct Case {
    const char* name;
    std::optional<std::string> journal;
    std::function<void(UploadResumeState&)> expect;
    std::string error;                // empty: success
    std::optional<std::string> left;  // none: as before the replay
  };
  // Rules these rows pin down: an unterminated last line is cut, even when it is the only line or
  // longer than the limit; a failing replay leaves the journal byte-for-byte as it was; a later
  // desktop line never turns a web route back. Index 3 is out of range for three files. A file
  // whose size, mtime or fileId differs from the state's, or an unknown route, is an identity
  // mismatch.
  const Case cases[] = {
      {"missing journal", std::nullopt, nothing, "", std::nullopt},
      {"empty journal", "", nothing, "", ""},
      {"one line without its line feed", a.substr(0, a.size() - 1), nothing, "", ""},
      {"three lines and half a fourth", a + b + c + half,
       both(both(set(0, uploading(0)), set(1, uploading(1))), both(set(2, completed(2, 7)), web)),
       "", a + b + c},
      {"the later line of one index wins", c + line(2, completed(2, 9), "desktop"),
       set(2, completed(2, 9)), "", c + line(2, completed(2, 9), "desktop")},
      {"web stays web", b + line(1, completed(1, 3), "desktop"), both(set(1, completed(1, 3)), web),
       "", b + line(1, completed(1, 3), "desktop")},
      {"blank lines are skipped", "\n" + a + "\n\n" + b,
       both(both(set(0, uploading(0)), set(1, uploading(1))), web), "", "\n" + a + "\n\n" + b},
      {"carriage return before the line feed", a.substr(0, a.size() - 1) + "\r\n",
       set(0, uploading(0)), "", a.substr(0, a.size() - 1) + "\r\n"},
      {"array form", array_line, both(set(0, uploading(0)), web), "", array_line},
      {"members in another order with an extra one",
       R"({"route":"web","x":[1],"index":0,"file":)" +
           a.substr(a.find("{\"canonicalPath"), a.find(",\"route") - a.find("{\"canonicalPath")) +
           "}\n",
       both(set(0, uploading(0)), web), "", std::nullopt},
      {"a line of spaces", a + "   \n" + half, nothing,
       "invalid upload resume journal: ", a + "   \n" + half},
      {"not JSON", "x\n", nothing, "invalid upload resume journal: ", "x\n"},
      {"route missing",
       R"({"index":0,"file":{}})"
       "\n",
       nothing, "invalid upload resume journal: ", std::nullopt},
      {"index equal to the file count", line(3, uploading(0), "desktop"), nothing,
       "invalid upload resume journal index", std::nullopt},
      {"another fileId", line(1, other_file_id, "desktop"), nothing,
       "upload resume journal identity mismatch", std::nullopt},
      {"no modification time", line(1, no_time, "desktop"), nothing,
       "upload resume journal identity mismatch", std::nullopt},
      {"another size", line(1, other_size, "desktop"), nothing,
       "upload resume journal identity mismatch", std::nullopt},
      {"unknown route", line(1, uploading(1), "Web"), nothing,
       "upload resume journal identity mismatch", std::nullopt},
      {"dots in an upload id", line(0, dotted, "desktop"), nothing,
       "invalid upload resume journal: Invalid resource id.", std::nullopt},
      {"a slash in an upload id", line(0, slashed, "desktop"), nothing,
       "invalid upload resume journal: Invalid resource id.", std::nullopt},
      {"a line at the length limit", longest, set(0, uploading(0)), "", longest},
      {"a line past the length limit", too_long, nothing,
       "invalid upload resume journal: line longer than 1048576 bytes", too_long},
      {"a torn tail past the length limit", a + std::string(3 * kMaxUploadJournalLineBytes, 'x'),
       set(0, uploading(0)), "", a},
  };
  // Each case gets a fresh temporary directory, so no journal carries over between rows.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir dir;
    const fs::path state_path = dir / "s.json";
    const fs::path journal = dir / "s.journal";
    if (tc.journal) {
      write_file(journal, *tc.journal);
    }
    UploadResumeState state = state_of(3);
    UploadResumeState expected = state_of(3);
    tc.expect(expected);
    auto replayed = replay(state_path, state);
    if (tc.error.empty()) {
      ASSERT_TRUE(replayed) << replayed.error().text;
      EXPECT_EQ(state, expected);
    } else {
      ASSERT_FALSE(replayed);
      EXPECT_EQ(replayed.error().kind, CoreError::Kind::Other);
      // Messages ending in ": " are prefixes followed by decoder detail that the test does not
      // pin. So only the prefix is matched, and some detail must follow it.
      if (tc.error.ends_with(": ")) {
        EXPECT_TRUE(replayed.error().text.starts_with(tc.error)) << replayed.error().text;
        EXPECT_GT(replayed.error().text.size(), tc.error.size());
      } else {
        EXPECT_EQ(replayed.error().text, tc.error);
      }
    }
    // With no explicit `left`, the journal must be unchanged. When neither is set, replay must not
    // have created a journal.
    const std::optional<std::string>& left = tc.left ? tc.left : tc.journal;
    if (left) {
      ASSERT_TRUE(fs::exists(journal));
      EXPECT_TRUE(read_file(journal) == *left)
          << "journal holds " << fs::file_size(journal) << " bytes";
    } else {
      EXPECT_FALSE(fs::exists(journal));
    }
  }
}

TEST(ReplayUploadJournal, ReplayingACutJournalAgainGivesTheSameState) {
  TempDir dir;
  const fs::path state_path = dir / "s.json";
  const std::string whole = line(0, uploading(0), "desktop") + line(2, completed(2, 1), "web");
  // The trailing "{\"index\":1," is a torn record. The first replay truncates the file to `whole`,
  // so the second replay reads the same complete lines and reaches an equal state.
  write_file(dir / "s.journal", whole + "{\"index\":1,");
  UploadResumeState first = state_of(3);
  ASSERT_TRUE(replay(state_path, first));
  UploadResumeState second = state_of(3);
  ASSERT_TRUE(replay(state_path, second));
  EXPECT_EQ(first, second);
  EXPECT_EQ(read_file(dir / "s.journal"), whole);
}

TEST(ReplayUploadJournal, ALinkOrAFolderAtTheJournalsPathIsAnIoError) {
  TempDir dir;
  write_file(dir / "target", line(0, uploading(0), "desktop"));
  // l.json and d.json map to l.journal (a symlink) and d.journal (a directory). Replay reports
  // both as I/O errors instead of reading through the link, and it leaves the state untouched.
  fs::create_symlink(dir / "target", dir / "l.journal");
  fs::create_directory(dir / "d.journal");
  for (const char* name : {"l.json", "d.json"}) {
    SCOPED_TRACE(name);
    UploadResumeState state = state_of(1);
    auto replayed = replay(dir / name, state);
    ASSERT_FALSE(replayed);
    EXPECT_EQ(replayed.error().kind, CoreError::Kind::Io);
    EXPECT_EQ(state, state_of(1));
  }
}

TEST(RemoveUploadJournal, RemovesItAndAMissingOneIsNoError) {
  TempDir dir;
  write_file(dir / "s.journal", "x\n");
  write_file(dir / "s.json", "{}");
  async::Runtime rt(1);
  // The journal path comes from the state path. Only the journal goes; the state file stays. A
  // second removal finds nothing and still succeeds.
  ASSERT_TRUE(rt.block_on(remove_upload_journal(dir / "s.json")));
  EXPECT_FALSE(fs::exists(dir / "s.journal"));
  EXPECT_TRUE(fs::exists(dir / "s.json"));
  EXPECT_TRUE(rt.block_on(remove_upload_journal(dir / "s.json")));
}

// What one file upload hands to the append: the session's state with only its entry.
UploadResumeState working_copy(const UploadResumeFile& file, std::string route) {
  // state_of(0) supplies the session header fields with no files; the single entry is then put in
  // place.
  UploadResumeState s = state_of(0);
  s.route = std::move(route);
  s.files = {file};
  return s;
}

TEST(AppendUploadJournal, UpdatesTheSessionStateAndAppendsOneDurableLinePerChange) {
  TempDir dir;
  const fs::path state_path = dir / "s.json";
  const fs::path journal = dir / "s.journal";
  async::Runtime rt(2);
  async::AsyncMutex lock;
  UploadResumeState live = state_of(3);

  auto append = [&](std::size_t index, const UploadResumeState& copy) {
    // Every append shares the same lock and live state, just as concurrent file uploads of one
    // session would.
    return rt.block_on(append_upload_journal(state_path, index, copy, lock, live));
  };
  ASSERT_TRUE(append(0, working_copy(uploading(0), "desktop")));
  // The journal is created readable and writable by its owner only.
  EXPECT_EQ(file_mode(journal), 0600u);
  ASSERT_TRUE(append(1, working_copy(uploading(1), "web")));
  // A file still on the desktop copy does not turn the session's route back.
  ASSERT_TRUE(append(0, working_copy(completed(0, 42), "desktop")));

  // The third line carries "web", the live session's route after the merge, not the "desktop" of
  // the copy it came from.
  EXPECT_EQ(read_file(journal), line(0, uploading(0), "desktop") + line(1, uploading(1), "web") +
                                    line(0, completed(0, 42), "web"));
  UploadResumeState expected = state_of(3);
  expected.files[0] = completed(0, 42);
  expected.files[1] = uploading(1);
  expected.route = "web";
  EXPECT_EQ(live, expected);

  // The journal brings a saved state to the same point.
  UploadResumeState saved = state_of(3);
  // Replaying the written journal over a fresh state_of(3) must reproduce `live` exactly.
  ASSERT_TRUE(replay(state_path, saved));
  EXPECT_EQ(saved, live);
}

TEST(AppendUploadJournal, AFailedAppendKeepsTheChangeInMemoryForTheNextLine) {
  TempDir dir;
  const fs::path state_path = dir / "s.json";
  const fs::path journal = dir / "s.journal";
  // A directory at the journal's path makes the append's file open fail.
  fs::create_directory(journal);
  async::Runtime rt(2);
  async::AsyncMutex lock;
  UploadResumeState live = state_of(2);
  auto failed = rt.block_on(
      append_upload_journal(state_path, 0, working_copy(uploading(0), "web"), lock, live));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, CoreError::Kind::Io);
  // The change has already been merged into `live` when the write fails, so the failure does not
  // roll it back.
  EXPECT_EQ(live.files[0], uploading(0));
  EXPECT_EQ(live.route, "web");

  fs::remove(journal);
  ASSERT_TRUE(rt.block_on(
      append_upload_journal(state_path, 1, working_copy(uploading(1), "desktop"), lock, live)));
  // Only index 1's line is written, and its route is "web", carried over from the failed append.
  // The earlier change is not written again.
  EXPECT_EQ(read_file(journal), line(1, uploading(1), "web"));
  EXPECT_TRUE(lock.try_lock().has_value());  // released on both paths
}

TEST(AppendUploadJournal, RefusesAnUploadIdThatIsNoResourceIdBeforeAnythingChanges) {
  TempDir dir;
  async::Runtime rt(1);
  async::AsyncMutex lock;
  UploadResumeState live = state_of(1);
  for (const char* bad : {"../x", "a/b"}) {
    SCOPED_TRACE(bad);
    // Only the uploadId differs from a valid entry, so the id check alone causes the refusal.
    UploadResumeFile f = state_of(1).files[0];
    f.uploadId = bad;
    auto refused =
        rt.block_on(append_upload_journal(dir / "s.json", 0, working_copy(f, "web"), lock, live));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), CoreError::other("Invalid resource id."));
  }
  // After both refusals, live is unchanged and no journal was created. The id is checked before
  // the merge and the write.
  EXPECT_EQ(live, state_of(1));
  EXPECT_FALSE(fs::exists(dir / "s.journal"));
}

// The lock is held by a save here: the append waits for it before it changes anything.
TEST(AppendUploadJournal, WaitsForTheSessionLock) {
  TempDir dir;
  async::Runtime rt(2);
  async::AsyncMutex lock;
  UploadResumeState live = state_of(1);
  const UploadResumeState copy = working_copy(uploading(0), "desktop");
  auto outcome = rt.block_on([&]() -> async::Task<VoidResult> {
    // The coroutine holds the lock first, in place of a state save.
    auto guard = lock.try_lock();
    EXPECT_TRUE(guard.has_value());
    async::TaskGroup group(rt.executor());
    group.spawn(append_upload_journal(dir / "s.json", 0, copy, lock, live));
    // The sleep gives the spawned append time to run. The two checks below show it changed nothing
    // while it waited for the lock.
    co_await async::sleep(100ms);
    EXPECT_EQ(live, state_of(1));
    EXPECT_FALSE(fs::exists(dir / "s.journal"));
    guard.reset();
    // Releasing the guard lets the append proceed; join returns its result.
    co_return co_await group.join();
  }());
  ASSERT_TRUE(outcome) << outcome.error().text;
  EXPECT_EQ(read_file(dir / "s.journal"), line(0, uploading(0), "desktop"));
}

// Appends keep the journal open between lines; a save removes the journal and the next line
// starts a new one, and so does a journal removed or replaced by anything else in between.
TEST(AppendUploadJournal, ALineAfterTheJournalWentAwayStartsTheNewJournal) {
  TempDir dir;
  const fs::path state_path = dir / "s.json";
  const fs::path journal = dir / "s.journal";
  async::Runtime rt(2);
  async::AsyncMutex lock;
  UploadResumeState live = state_of(4);
  auto append = [&](std::size_t index) {
    return rt.block_on(append_upload_journal(state_path, index,
                                             working_copy(uploading(index), "web"), lock, live));
  };
  ASSERT_TRUE(append(0));
  ASSERT_TRUE(rt.block_on(remove_upload_journal(state_path)));
  // The journal the previous append opened was removed, so this append starts a new file with only
  // its own line and the 0600 mode again.
  ASSERT_TRUE(append(1));
  EXPECT_EQ(read_file(journal), line(1, uploading(1), "web"));
  EXPECT_EQ(file_mode(journal), 0600u);

  fs::remove(journal);
  ASSERT_TRUE(append(2));
  EXPECT_EQ(read_file(journal), line(2, uploading(2), "web"));

  write_file(dir / "other", "x\n");
  // The path now names a different file. The append writes after its "x\n", so it writes to the
  // file now at the path and not to the one it had open before.
  fs::rename(dir / "other", journal);
  ASSERT_TRUE(append(3));
  EXPECT_EQ(read_file(journal), "x\n" + line(3, uploading(3), "web"));

  // Released at the end of a session: a later session appends to what is there.
  release_upload_journal(state_path);
  // After release, the next append opens the existing file and appends to it rather than starting
  // over.
  ASSERT_TRUE(append(0));
  EXPECT_EQ(read_file(journal),
            "x\n" + line(3, uploading(3), "web") + line(0, uploading(0), "web"));
}

// Files that finish together give whole lines, one after the other, in the order of the changes.
TEST(AppendUploadJournal, ConcurrentAppendsNeverInterleave) {
  constexpr std::size_t kFiles = 24;
  TempDir dir;
  const fs::path state_path = dir / "s.json";
  async::Runtime rt(4);
  async::AsyncMutex lock;
  UploadResumeState live = state_of(kFiles);
  std::vector<UploadResumeState> copies;
  for (std::size_t i = 0; i < kFiles; ++i) {
    // Only index 5 brings a web route, so the route each line carries shows when that change was
    // merged.
    copies.push_back(
        working_copy(completed(i, static_cast<std::uint32_t>(i)), i == 5 ? "web" : "desktop"));
  }
  auto outcome = rt.block_on([&]() -> async::Task<VoidResult> {
    async::TaskGroup group(rt.executor());
    for (std::size_t i = 0; i < kFiles; ++i) {
      // All 24 appends start at once on four threads and contend for the same lock.
      group.spawn(append_upload_journal(state_path, i, copies[i], lock, live));
    }
    co_return co_await group.join();
  }());
  ASSERT_TRUE(outcome) << outcome.error().text;

  std::istringstream lines(read_file(dir / "s.journal"));
  std::string text;
  std::size_t count = 0;
  bool web_seen = false;
  // Each line must decode as a whole record. Once index 5's line appears, every later line must
  // carry "web", because the live route changed under the lock before that line was written.
  while (std::getline(lines, text)) {
    auto record = json::decode<UploadJournalRecord>(text);
    ASSERT_TRUE(record) << text;
    EXPECT_EQ(record->file, completed(record->index, static_cast<std::uint32_t>(record->index)));
    web_seen = web_seen || record->index == 5;
    EXPECT_EQ(record->route, web_seen ? "web" : "desktop");
    ++count;
  }
  // One line per file: no line was lost or split.
  EXPECT_EQ(count, kFiles);
  UploadResumeState saved = state_of(kFiles);
  ASSERT_TRUE(replay(state_path, saved));
  EXPECT_EQ(saved, live);
  EXPECT_EQ(live.route, "web");
}

}  // namespace
}  // namespace tovrel::upload
