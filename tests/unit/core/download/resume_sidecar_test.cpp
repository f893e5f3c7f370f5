/*
 * Unit tests for the download resume sidecar: the sidecar path derived from a part file, the check
 * that a stored state fits the file being downloaded, the strict parser for its object and array
 * forms, loading from disk, persisting whole states, and the per-chunk persist that merges entries
 * into a shared state. Coroutine calls run to completion through block_on on a Runtime of one to
 * four threads. The chunk tests share one SharedResumeState among sequential, concurrent and
 * cancelled callers, and check its in-memory state, the file on disk and that its mutex ends up
 * free.
 */
#include "core/download/resume_sidecar.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/this_coro.hpp>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/async/task_group.hpp"
#include "core/async/time.hpp"
#include "tests/unit/core/async/owning_task.hpp"
#include "tests/unit/core/platform/temp_dir.hpp"

namespace tovrel::download {
namespace {

using namespace std::chrono_literals;
using tovrel::testing::file_mode;
using tovrel::testing::read_file;
using tovrel::testing::TempDir;
using tovrel::testing::write_file;

// Largest 64-bit value, used to probe where sizes, indices and chunk ends overflow.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Builds a state with key "k" by default and the version left at its default, which the persist
// test expects to be written as 2; the matching cases rely on that default being accepted.
DownloadResumeState state_of(std::uint64_t file_size, std::uint64_t chunk_size,
                             std::vector<DownloadResumeChunk> completed, std::string key = "k") {
  DownloadResumeState s;
  s.fileKey = std::move(key);
  s.fileSize = file_size;
  s.chunkSize = chunk_size;
  s.completed = std::move(completed);
  return s;
}

// Only the trailing ".part" is swapped for ".resume.json"; the directory and the rest of the name
// stay, and a bare file name with no directory works too.
TEST(ResumeSidecarPath, ReplacesThePartExtension) {
  EXPECT_EQ(resume_sidecar_path("/d/.tovrel-abc-352441c2-p1-00000000-k.part"),
            std::filesystem::path("/d/.tovrel-abc-352441c2-p1-00000000-k.resume.json"));
  EXPECT_EQ(resume_sidecar_path(".tovrel-X.part"), std::filesystem::path(".tovrel-X.resume.json"));
}

// The arguments after the state are the expected key, file size, chunk size and chunk count. Each
// entry's start is index times chunk size, and its len must equal the bytes from there to the
// chunk end, clipped at the file size. For example, 10 bytes in chunks of 4 give lengths 4, 4 and
// 2, so index 2 with len 4 is refused. A zero-length entry, a repeated index, or an index at or
// past the count is refused as well.
TEST(ResumeStateMatches, AcceptsOnlyDistinctCompleteChunksOfTheSameFile) {
  struct Case {
    const char* name;
    DownloadResumeState state;
    std::uint64_t file_size, chunk_size, chunk_count;
    bool expected;
  };
  // Same file and chunk layout as the accepted empty case, so only the version decides the result.
  auto versioned = [](std::uint8_t v) {
    DownloadResumeState s = state_of(10, 4, {});
    s.version = v;
    return s;
  };
  // In "end past 2^64 saturates", the chunk size is 2^63+1, so index 1 starts at 2^63+1 and its
  // end would pass 2^64. The end clips to kMax, giving len 2^63-2, which is (kMax>>1)-1. In "start
  // past 2^64", 4 times 2^62 overflows. In "start wraps exactly to 0", 2 times 2^63 wraps to 0, so
  // both are refused.
  const Case cases[] = {
      {"no chunks", state_of(10, 4, {}), 10, 4, 3, true},
      {"no chunks, no chunk count", state_of(0, 1, {}), 0, 1, 0, true},
      {"10 bytes in 4s", state_of(10, 4, {{0, 7, 4}, {1, 8, 4}, {2, 9, 2}}), 10, 4, 3, true},
      {"any order, any subset", state_of(10, 4, {{2, 0, 2}, {0, 0, 4}}), 10, 4, 3, true},
      {"version 1", versioned(1), 10, 4, 3, false},
      {"version 3", versioned(3), 10, 4, 3, false},
      {"another key", state_of(10, 4, {}, "K"), 10, 4, 3, false},
      {"another size", state_of(10, 4, {}), 11, 4, 3, false},
      {"another chunk size", state_of(10, 4, {}), 10, 5, 2, false},
      {"last chunk too long", state_of(10, 4, {{0, 0, 4}, {2, 0, 4}}), 10, 4, 3, false},
      {"chunk too short", state_of(10, 4, {{1, 0, 3}}), 10, 4, 3, false},
      {"index twice", state_of(10, 4, {{1, 0, 4}, {1, 0, 4}}), 10, 4, 3, false},
      {"index equal to the count", state_of(12, 4, {{2, 0, 4}}), 12, 4, 2, false},
      {"more entries than chunks", state_of(10, 4, {{0, 0, 4}, {1, 0, 4}, {2, 0, 2}, {2, 0, 2}}),
       10, 4, 3, false},
      {"start beyond the file", state_of(10, 4, {{3, 0, 0}}), 10, 4, 5, false},
      {"empty chunk at the end", state_of(8, 4, {{2, 0, 0}}), 8, 4, 3, false},
      {"chunk size 0", state_of(8, 0, {{0, 0, 0}}), 8, 0, 1, false},
      // 64-bit edges: a start that does not fit is refused, an end that does not fit saturates.
      {"whole 64-bit file in one chunk", state_of(kMax, kMax, {{0, 0, kMax}}), kMax, kMax, 1, true},
      {"end past 2^64 saturates", state_of(kMax, (kMax >> 1) + 2, {{1, 0, (kMax >> 1) - 1}}), kMax,
       (kMax >> 1) + 2, 2, true},
      {"start past 2^64", state_of(kMax, std::uint64_t{1} << 62, {{4, 0, std::uint64_t{1} << 62}}),
       kMax, std::uint64_t{1} << 62, 5, false},
      {"start wraps exactly to 0",
       state_of(kMax, std::uint64_t{1} << 63, {{2, 0, std::uint64_t{1} << 63}}), kMax,
       std::uint64_t{1} << 63, 3, false},
  };
  // Streaming the case name makes a failing row identifiable in the test output.
  for (const Case& c : cases) {
    EXPECT_EQ(resume_state_matches(c.state, "k", c.file_size, c.chunk_size, c.chunk_count),
              c.expected)
        << c.name;
  }
}

// Parsing only checks shape and ranges; whether the state fits a file is left to
// resume_state_matches.
TEST(ReadDownloadResumeState, TheStrictRulesInBothForms) {
  // Every accepted document must decode to exactly this state; 4294967295 is the largest crc32
  // that fits in 32 bits.
  const DownloadResumeState two = state_of(10, 4, {{0, 4294967295u, 4}, {2, 0, 2}});
  struct Case {
    const char* name;
    std::string document;
    bool accepted;
  };
  // Accepted: the object form, the positional array form [version, key, size, chunkSize, chunks]
  // with surrounding whitespace, and a mix where chunks may be arrays or objects and unknown
  // members, even nested ones, are skipped. Refused: wrong array arity, missing or repeated keys,
  // numbers outside their field's width (crc32 is 32 bits, version 256 is too large), non-integers
  // such as 4.0, wrong types, and anything after the closing bracket.
  const Case cases[] = {
      {"object form",
       R"({"version":2,"fileKey":"k","fileSize":10,"chunkSize":4,"completed":[{"index":0,"crc32":4294967295,"len":4},{"index":2,"crc32":0,"len":2}]})",
       true},
      {"array form", "\n [2,\"k\",10,4,[[0,4294967295,4],[2,0,2]]] \r\n\t", true},
      {"mixed forms, other members skipped",
       R"({"completed":[[0,4294967295,4],{"len":2,"x":{"len":9},"crc32":0,"index":2}],"chunkSize":4,"fileSize":10,"fileKey":"k","version":2,"y":[]})",
       true},
      {"state array of four", R"([2,"k",10,4])", false},
      {"state array of six", R"([2,"k",10,4,[[0,4294967295,4],[2,0,2]],0])", false},
      {"chunk array of two", R"([2,"k",10,4,[[0,4294967295],[2,0,2]]])", false},
      {"chunk array of four", R"([2,"k",10,4,[[0,4294967295,4,0],[2,0,2]]])", false},
      {"missing len", R"([2,"k",10,4,[{"index":0,"crc32":4294967295},[2,0,2]]])", false},
      {"duplicate index", R"([2,"k",10,4,[{"index":0,"index":0,"crc32":1,"len":4}]])", false},
      {"duplicate version",
       R"({"version":2,"version":2,"fileKey":"k","fileSize":10,"chunkSize":4,"completed":[]})",
       false},
      {"crc32 past 32 bits", R"([2,"k",10,4,[[0,4294967296,4],[2,0,2]]])", false},
      {"crc32 as text", R"([2,"k",10,4,[[0,"ffffffff",4],[2,0,2]]])", false},
      {"index past 64 bits", R"([2,"k",10,4,[[18446744073709551616,0,4],[2,0,2]]])", false},
      {"len negative", R"([2,"k",10,4,[[0,4294967295,-4],[2,0,2]]])", false},
      {"version 256", R"([256,"k",10,4,[[0,4294967295,4],[2,0,2]]])", false},
      {"chunkSize 4.0", R"([2,"k",10,4.0,[[0,4294967295,4],[2,0,2]]])", false},
      {"fileKey null", R"([2,null,10,4,[[0,4294967295,4],[2,0,2]]])", false},
      {"trailing characters", R"([2,"k",10,4,[[0,4294967295,4],[2,0,2]]],)", false},
  };
  for (const Case& c : cases) {
    auto read = read_download_resume_state(c.document);
    EXPECT_EQ(read.has_value(), c.accepted) << c.name;
    // Decoded contents are compared only for rows meant to be accepted, so a wrongly accepted row
    // fails once on has_value and is not compared again.
    if (read && c.accepted) {
      EXPECT_EQ(*read, two) << c.name;
    }
  }
  // Another version still reads; only matching refuses it.
  auto v1 = read_download_resume_state(R"([1,"k",10,4,[]])");
  ASSERT_TRUE(v1);
  EXPECT_EQ(v1->version, 1);
}

// Each call builds its own single-thread runtime, so loads are independent of the runtimes used by
// the other tests.
std::optional<DownloadResumeState> load(const std::filesystem::path& path) {
  async::Runtime rt(1);
  return rt.block_on(load_download_resume_state(path));
}

// A missing file, an unparseable one, one over the size cap, a symlink and a FIFO all produce
// nullopt rather than an error.
TEST(LoadDownloadResumeState, OnlyAReadableRegularFileWithinTheCap) {
  TempDir dir;
  const std::string valid = R"([2,"k",10,4,[[1,5,4]]])";
  const DownloadResumeState stored = state_of(10, 4, {{1, 5, 4}});
  const auto path = dir / ".tovrel-X.resume.json";
  write_file(path, valid);
  EXPECT_EQ(load(path), stored);
  // A trailing non-space character makes the whole document unreadable; it is not simply ignored.
  write_file(path, valid + "x");
  EXPECT_EQ(load(path), std::nullopt);

  // Padding with spaces to exactly kMaxResumeSidecarBytes still loads, and one byte more is
  // refused, so the cap includes its limit.
  write_file(path, valid + std::string(kMaxResumeSidecarBytes - valid.size(), ' '));
  EXPECT_EQ(load(path), stored);
  write_file(path, valid + std::string(kMaxResumeSidecarBytes - valid.size() + 1, ' '));
  EXPECT_EQ(load(path), std::nullopt);

  const auto target = dir / "target.json";
  write_file(target, valid);
  const auto link = dir / "link.resume.json";
  // The link is refused even though its target holds a valid sidecar.
  std::filesystem::create_symlink(target, link);
  EXPECT_EQ(load(link), std::nullopt);
  const auto fifo = dir / "fifo.resume.json";
  // Non-regular files are refused; the FIFO is created with mode 0600 only so the test can make
  // it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(load(fifo), std::nullopt);
  EXPECT_EQ(load(dir / "missing.resume.json"), std::nullopt);
}

// Members are written in the fixed order version, fileKey, fileSize, chunkSize, completed, with no
// whitespace, and the file ends up with mode 0600.
TEST(PersistDownloadResumeState, WritesTheMembersInOrderCompactlyWithPrivateMode) {
  TempDir dir;
  const auto path = dir / ".tovrel-X.resume.json";
  async::Runtime rt(1);
  // The quotes in the key check that strings are JSON-escaped on output.
  const DownloadResumeState empty = state_of(0, 1, {}, "legacy-\"1\"");
  ASSERT_TRUE(rt.block_on(persist_download_resume_state(path, empty)));
  EXPECT_EQ(read_file(path),
            R"({"version":2,"fileKey":"legacy-\"1\"","fileSize":0,"chunkSize":1,"completed":[]})");
  EXPECT_EQ(file_mode(path), 0600u);

  // Extreme values check that 64-bit sizes and indices and the 32-bit crc are written as plain
  // decimals, with nothing lost when the file is read back.
  const DownloadResumeState full =
      state_of(kMax, 33554432, {{0, 4294967295u, 33554432}, {kMax, 0, 0}});
  ASSERT_TRUE(rt.block_on(persist_download_resume_state(path, full)));
  EXPECT_EQ(read_file(path),
            R"({"version":2,"fileKey":"k","fileSize":18446744073709551615,"chunkSize":33554432,)"
            R"("completed":[{"index":0,"crc32":4294967295,"len":33554432},)"
            R"({"index":18446744073709551615,"crc32":0,"len":0}]})");
  EXPECT_EQ(read_download_resume_state(read_file(path)), full);

  // A key that is not valid UTF-8 fails at serialization, and the error names the byte's index and
  // value.
  EXPECT_EQ(rt.block_on(persist_download_resume_state(path, state_of(1, 1, {}, "\xff"))),
            VoidResult(fail(CoreError::other(
                "serialize download resume state: invalid UTF-8 byte at index 0: 0xFF"))));
  // A missing parent directory gives an io error that carries the errno text.
  EXPECT_EQ(rt.block_on(persist_download_resume_state(dir / "missing" / "x.resume.json", full)),
            VoidResult(fail(CoreError::io("persist download resume state: " +
                                          core_error_from_errno(ENOENT).text))));
  // Neither failed persist touched the file written before them.
  EXPECT_EQ(read_download_resume_state(read_file(path)), full);
}

// Runs one chunk persist to completion on the caller's runtime.
VoidResult persist_chunk(async::Runtime& rt, const std::shared_ptr<SharedResumeState>& shared,
                         const std::filesystem::path& path, DownloadResumeChunk chunk) {
  return rt.block_on(persist_download_chunk(shared, path, chunk));
}

// Each call inserts or replaces the entry for its index, keeps the list sorted by index, and
// rewrites the whole file.
TEST(PersistDownloadChunk, KeepsOneEntryPerIndexSortedAndSavesEachTime) {
  TempDir dir;
  const auto path = dir / ".tovrel-X.resume.json";
  // Members of other names read from an old sidecar disappear at the next save.
  write_file(path,
             R"({"version":2,"fileKey":"k","fileSize":10,"chunkSize":4,"completed":[],"x":1})");
  auto loaded = load(path);
  ASSERT_TRUE(loaded);
  // The loaded state seeds the shared state, so the stray member "x" is gone from memory before
  // the first save.
  auto shared = std::make_shared<SharedResumeState>(std::move(*loaded));
  async::Runtime rt(2);

  // The first save writes the file without "x" and holds only the one new entry.
  ASSERT_TRUE(persist_chunk(rt, shared, path, {3, 30, 4}));
  EXPECT_EQ(
      read_file(path),
      R"({"version":2,"fileKey":"k","fileSize":10,"chunkSize":4,"completed":[{"index":3,"crc32":30,"len":4}]})");
  ASSERT_TRUE(persist_chunk(rt, shared, path, {0, 0, 4}));
  ASSERT_TRUE(persist_chunk(rt, shared, path, {2, 20, 4}));
  ASSERT_TRUE(persist_chunk(rt, shared, path, {0, 1, 5}));  // retried: the newer values win
  // Entries come out sorted by index even though they were added as 3, 0, 2.
  EXPECT_EQ(read_file(path),
            R"({"version":2,"fileKey":"k","fileSize":10,"chunkSize":4,"completed":[)"
            R"({"index":0,"crc32":1,"len":5},{"index":2,"crc32":20,"len":4},)"
            R"({"index":3,"crc32":30,"len":4}]})");

  // A failed save keeps the chunk in memory; the next save writes it.
  const auto nowhere = dir / "missing" / "x.resume.json";
  // The unwritable path makes this save fail, but index 1 is still added to the shared state.
  EXPECT_FALSE(persist_chunk(rt, shared, nowhere, {1, 10, 4}));
  ASSERT_TRUE(persist_chunk(rt, shared, path, {2, 21, 4}));
  EXPECT_EQ(read_download_resume_state(read_file(path)),
            state_of(10, 4, {{0, 1, 5}, {1, 10, 4}, {2, 21, 4}, {3, 30, 4}}));
  // The lock is free again after every call, including the failed one.
  EXPECT_TRUE(shared->mutex.try_lock().has_value());
}

// Twenty-four persists run at once on four threads; none may lose an entry, and the file must hold
// the final state.
TEST(PersistDownloadChunk, ConcurrentChunksAllEndUpRecorded) {
  TempDir dir;
  const auto path = dir / ".tovrel-X.resume.json";
  constexpr std::uint64_t kChunks = 24;
  // 24 chunks of 4 bytes make a 96-byte file, so each full entry has len 4.
  auto shared = std::make_shared<SharedResumeState>(state_of(kChunks * 4, 4, {}));
  async::Runtime rt(4);
  const VoidResult joined = rt.block_on([&]() -> async::Task<VoidResult> {
    async::TaskGroup group(co_await boost::asio::this_coro::executor);
    // Highest index first, so that every save has to sort.
    for (std::uint64_t i = kChunks; i-- > 0;) {
      // A crc of i*7 gives each entry a distinct value, so a mixed-up index would show.
      DownloadResumeChunk chunk{i, static_cast<std::uint32_t>(i * 7), 4};
      auto task = persist_download_chunk(shared, path, chunk);
      group.spawn(std::move(task));
    }
    co_return co_await group.join();
  }());
  ASSERT_TRUE(joined);
  std::vector<DownloadResumeChunk> all;
  for (std::uint64_t i = 0; i < kChunks; ++i) {
    all.push_back({i, static_cast<std::uint32_t>(i * 7), 4});
  }
  const DownloadResumeState expected = state_of(kChunks * 4, 4, all);
  // Both the in-memory state and the file must hold all 24 entries, sorted.
  EXPECT_EQ(shared->state, expected);
  EXPECT_EQ(read_download_resume_state(read_file(path)), expected);
  EXPECT_TRUE(resume_state_matches(expected, "k", kChunks * 4, 4, kChunks));
  // Only the sidecar is left in the directory, so the saves leave no other files behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

// Cancelling persists, whether they are waiting for the mutex or already inside it, must still
// leave the mutex free and the file readable.
TEST(PersistDownloadChunk, ACancelledCallerReleasesTheMutex) {
  TempDir dir;
  const auto path = dir / ".tovrel-X.resume.json";
  auto shared = std::make_shared<SharedResumeState>(state_of(400, 4, {}));
  async::Runtime rt(4);
  // Cancelled while waiting for the lock, and (by the release racing the cancel) while holding
  // it: either way the lock is free afterwards and what was saved is a valid sidecar.
  for (std::uint64_t round = 0; round < 20; ++round) {
    const VoidResult joined = rt.block_on([&]() -> async::Task<VoidResult> {
      // The test holds the lock first, so the spawned persists have to wait for it.
      auto held = shared->mutex.try_lock();
      EXPECT_TRUE(held.has_value());
      async::TaskGroup group(co_await boost::asio::this_coro::executor);
      for (std::uint64_t i = 0; i < 3; ++i) {
        // Each round uses three new indices, so at most 60 indices appear across all rounds.
        DownloadResumeChunk chunk{round * 3 + i, 1, 4};
        auto task = persist_download_chunk(shared, path, chunk);
        group.spawn(std::move(task));
      }
      // Even rounds let the tasks queue on the lock for 5ms and cancel them while they wait. Odd
      // rounds release the lock first, so a task may get it before the cancel arrives.
      co_await async::sleep(round % 2 == 0 ? 5ms : 0ms);
      if (round % 2 == 1) {
        held.reset();
      }
      group.cancel();
      held.reset();
      co_return co_await group.join();
    }());
    // The join reports cancellation in every round, whichever case the race produced.
    EXPECT_EQ(joined, VoidResult(fail(CoreError::cancelled()))) << round;
    EXPECT_TRUE(shared->mutex.try_lock().has_value()) << round;
  }
  // The file may not exist if no save ever got the lock before its cancel.
  if (std::filesystem::exists(path)) {
    auto saved = read_download_resume_state(read_file(path));
    ASSERT_TRUE(saved);
    // 400 bytes in chunks of 4 give 100 chunks, so indices up to 59 stay within the count.
    EXPECT_TRUE(resume_state_matches(*saved, "k", 400, 4, 100));
  }
}

}  // namespace
}  // namespace tovrel::download
