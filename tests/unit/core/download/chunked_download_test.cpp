/*
 * Exercises the chunked, resumable ranged download against the storage service that the base
 * fixture runs, steered through `control()` requests that hold, release, cut or fail storage GETs.
 * One test covers `hash_file_blocking` on regular and non-regular paths. The `ChunkedDownloadTest`
 * fixture seeds one file of pattern bytes, opens a partial file for it, and can first leave an
 * earlier partial plus a resume sidecar listing chunks with their CRCs. It then runs
 * `download_file_ranges` and checks the returned CRC, the partial's bytes, the sidecar record,
 * which chunks the storage GETs asked for, and the progress events collected by `PhaseSink`.
 * Downloads that must be observed mid-flight are spawned onto the runtime as futures while the
 * test thread holds and releases requests.
 */
#include "core/download/chunked_download.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/base/crc32.hpp"
#include "core/download/local_ids.hpp"
#include "core/download/resume_sidecar.hpp"
#include "core/platform/unique_fd.hpp"
#include "core/platform/whole_file.hpp"
#include "core/progress/transfer_context.hpp"
#include "tests/unit/core/download/shared_manifest_fixture.hpp"

namespace tovrel::download {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::pattern_bytes;

// Default chunk size, 65536 bytes.
constexpr std::uint64_t kChunk = 64 * 1024;

// Keeps every progress event. The mutex lets the test thread read events while the download may
// still be emitting them.
class PhaseSink final : public progress::ProgressSink {
 public:
  void emit(const progress::ProgressEvent& event) override {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
  }
  std::vector<progress::ProgressEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Counts events of one phase, for example how many times `verifying` was reported.
  std::size_t count(std::string_view phase) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::ranges::count_if(
        events_, [phase](const progress::ProgressEvent& e) { return e.phase == phase; }));
  }

 private:
  mutable std::mutex mutex_;
  std::vector<progress::ProgressEvent> events_;
};

// Stands in for `tuning_.sleep` so retries go ahead without waiting.
async::Task<void> no_wait(async::Clock::duration) {
  co_return;
}

// The chunk a storage GET asked for, from its "Range: bytes=a-b" header.
std::uint64_t chunk_of(const json& get, std::uint64_t chunk_size) {
  const std::string range = get["headers"]["Range"].get<std::string>();
  return std::stoull(range.substr(6, range.find('-') - 6)) / chunk_size;
}

TEST(HashFileBlocking, HashesRegularFilesOnly) {
  tovrel::testing::TempDir dir;
  // 3 MiB plus 11 bytes, so a range can start at an odd offset well inside the file.
  const std::string bytes = pattern_bytes(3 * 1024 * 1024 + 11, 5);
  const auto file = dir.path() / "data";
  ASSERT_TRUE(platform::write_file_in_place(file, bytes, 0600));
  const auto fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto link = dir.path() / "link";
  std::filesystem::create_symlink(file, link);
  // This flag is set before hashing starts so its case ends cancelled; the `{}` flags in the other
  // cases stay unset.
  StopFlag stopped;
  stopped.set();
  struct Case {
    std::filesystem::path path;
    std::uint64_t offset, length;
    StopFlag stop;
    Result<std::uint32_t> expected;
  };
  // Offset `size - 10` with length 11 asks for one byte past the end, which gives the EOF error.
  // The FIFO, the symlink and the missing path each fail with their own error before any bytes are
  // hashed.
  const std::vector<Case> cases = {
      {file, 0, bytes.size(), {}, crc32_update(0, bytes.data(), bytes.size())},
      {file,
       1024 * 1024 + 3,
       2 * 1024 * 1024,
       {},
       crc32_update(0, bytes.data() + 1024 * 1024 + 3, 2 * 1024 * 1024)},
      {file,
       bytes.size() - 10,
       11,
       {},
       fail(core_error_from_io_text("unexpected EOF while hashing"))},
      {file, 0, bytes.size(), stopped, fail(CoreError::cancelled())},
      {fifo, 0, 1, {}, fail(core_error_from_io_text("not a regular file"))},
      {link, 0, 1, {}, fail(core_error_from_errno(ELOOP))},
      {dir.path() / "missing", 0, 1, {}, fail(core_error_from_errno(ENOENT))},
  };
  // `block_on` runs each hash to completion on this two-thread runtime.
  async::Runtime rt(2);
  for (const auto& c : cases) {
    EXPECT_EQ(rt.block_on(hash_file_blocking(c.path, c.stop, c.offset, c.length)), c.expected)
        << c.path << " " << c.offset << "+" << c.length;
  }
}

class ChunkedDownloadTest : public testing::DownloadServiceTest {
 protected:
  void SetUp() override {
    DownloadServiceTest::SetUp();
    // The sidecar's path is derived from the partial's, so both must be set together.
    partial_path_ = dir_.path() / ".tovrel-x-key.part";
    sidecar_path_ = resume_sidecar_path(partial_path_);
    // Idle limits for headers, body and error bodies, and the no-wait sleep so retry paths stay
    // fast.
    tuning_.headers_idle = 5s;
    tuning_.body_idle = 5s;
    tuning_.error_body_idle = 2s;
    tuning_.sleep = &no_wait;
  }
  void TearDown() override {
    // Closes the partial's descriptor before the base fixture tears down.
    fd_.reset();
    DownloadServiceTest::TearDown();
  }

  // One file of `size` pattern bytes on the service, and an open, empty partial for it.
  void seed_file(std::size_t size) {
    // Pattern seed 3 fills `content_`; the service gets the same bytes, and `file_` is its
    // manifest entry.
    content_ = pattern_bytes(size, 3);
    seed(json::array({{{"name", "file.bin"}, {"content", content_}}}));
    file_ = shared_->entry(0);
    open_partial();
  }

  void open_partial() {
    // `O_CREAT` without `O_TRUNC` keeps any bytes already on disk. `leave_partial` relies on this
    // when it reopens after writing.
    fd_.reset(::open(partial_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd_.valid());
  }

  // The partial as an earlier run left it, with a sidecar listing `chunks` of the file.
  void leave_partial(const std::string& bytes, const std::vector<DownloadResumeChunk>& chunks,
                     std::uint64_t chunk_size = kChunk) {
    // Writes the old bytes, then a sidecar tied to this file's key and size with the given chunk
    // size and completed list, as an interrupted run would.
    ASSERT_TRUE(platform::write_file_in_place(partial_path_, bytes, 0600));
    DownloadResumeState state;
    state.fileKey = download_file_key(file_);
    state.fileSize = file_.sizeBytes;
    state.chunkSize = chunk_size;
    state.completed = chunks;
    ASSERT_TRUE(run(persist_download_resume_state(sidecar_path_, state)));
    open_partial();
  }

  // The last chunk may be short. With `3 * kChunk + 1000` bytes, index 3 starts at 196608 and has
  // length min(65536, 1000) = 1000.
  DownloadResumeChunk chunk_entry(std::uint64_t index, std::uint64_t chunk_size = kChunk) const {
    const std::uint64_t start = index * chunk_size;
    const std::uint64_t len = std::min<std::uint64_t>(chunk_size, content_.size() - start);
    return {index, crc32_update(0, content_.data() + start, len), len};
  }

  std::vector<DownloadResumeChunk> all_chunks(std::uint64_t count) const {
    std::vector<DownloadResumeChunk> out;
    for (std::uint64_t i = 0; i < count; ++i) {
      out.push_back(chunk_entry(i));
    }
    return out;
  }

  async::Task<Result<std::uint32_t>> download_task(std::uint64_t chunk_size = kChunk) {
    // The chunk count comes from the same chunk size the run is given, so both agree.
    FileFetch file{.index = 0,
                   .entry = file_,
                   .chunkSize = chunk_size,
                   .chunkCount = download_chunk_count(file_, chunk_size),
                   .partial = fd_.get(),
                   .partialPath = partial_path_,
                   .sidecarPath = sidecar_path_};
    return fill_in_run(new_run(context_, stop_, tuning_), std::move(file));
  }

  // The download's frame keeps the run and the file it refers to.
  static async::Task<Result<std::uint32_t>> fill_in_run(std::shared_ptr<DownloadRun> run,
                                                        FileFetch file) {
    co_return co_await download_file_ranges(*run, file);
  }
  // Runs the download to completion on the fixture's runtime.
  Result<std::uint32_t> download(std::uint64_t chunk_size = kChunk) {
    return run(download_task(chunk_size));
  }

  // Empty when no sidecar can be loaded.
  std::optional<DownloadResumeState> sidecar() {
    return run(load_download_resume_state(sidecar_path_));
  }
  std::string partial_bytes() const {
    // Reads at most 64 MiB, enough for every file these tests seed.
    auto bytes = platform::read_regular_file(partial_path_, 64 * 1024 * 1024);
    EXPECT_TRUE(bytes);
    return bytes ? *bytes : std::string();
  }
  // Lists the chunks in the order the service saw the GETs, probe included.
  std::vector<std::uint64_t> requested_chunks(std::uint64_t chunk_size = kChunk) {
    std::vector<std::uint64_t> out;
    for (const auto& get : storage_gets()) {
      out.push_back(chunk_of(get, chunk_size));
    }
    return out;
  }
  // Lets the named held requests go and waits until `answered` held requests (the earlier ones
  // too) have been answered.
  void release_held_named(const std::string& name, std::size_t answered) {
    // Releases only the requests held under `name`.
    control("POST", "/release", {{"name", name}});
    // `answered` counts every held request answered so far, including those released earlier.
    EXPECT_EQ(control("POST", "/wait",
                      {{"path", "/storage/*"},
                       {"fault", "hold"},
                       {"answered", true},
                       {"count", answered},
                       {"timeoutMs", 10000}})["count"],
              answered);
  }
  std::uint32_t content_crc() const { return crc32_update(0, content_.data(), content_.size()); }

  std::filesystem::path partial_path_;
  std::filesystem::path sidecar_path_;
  platform::UniqueFd fd_;
  std::string content_;
  api::ManifestFile file_;
  std::shared_ptr<PhaseSink> sink_ = std::make_shared<PhaseSink>();
  std::shared_ptr<progress::TransferContext> context_ = [this] {
    auto c = progress::new_transfer_context(sink_, "receive", "download", 0, 1);
    return c;
  }();
  RangeTuning tuning_;
  StopFlag stop_;
};

// With 3 × 65536 + 1000 = 197608 bytes, chunks 0–2 are full and chunk 3 is 1000 bytes.
TEST_F(ChunkedDownloadTest, FreshFileArrivesWholeWithEveryChunkRecorded) {
  // Four chunks, the last one short.
  ASSERT_NO_FATAL_FAILURE(seed_file(3 * kChunk + 1000));

  const auto crc = download();

  ASSERT_TRUE(crc) << format_core_error(crc.error());
  EXPECT_EQ(*crc, content_crc());
  EXPECT_EQ(partial_bytes(), content_);
  const auto state = sidecar();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->completed, all_chunks(4));
  EXPECT_EQ(state->chunkSize, kChunk);
  // The probe comes first and alone; each chunk is asked for once.
  auto chunks = requested_chunks();
  // Four GETs in all: the probe's chunk 0 is not asked for again.
  ASSERT_EQ(chunks.size(), 4u);
  EXPECT_EQ(chunks[0], 0u);
  std::ranges::sort(chunks);
  EXPECT_EQ(chunks, (std::vector<std::uint64_t>{0, 1, 2, 3}));
  // Nothing retained still starts the bar, at 0; verifying comes once, at the end.
  const auto events = sink_->events();
  ASSERT_FALSE(events.empty());
  // The first event reports 0 bytes done, since nothing was kept from an earlier run.
  EXPECT_EQ(events.front().phase, "transferring");
  EXPECT_EQ(events.front().doneBytes, 0u);
  EXPECT_EQ(events.back().phase, "verifying");
  EXPECT_EQ(sink_->count("verifying"), 1u);
  EXPECT_EQ(context_->done_bytes(), content_.size());
}

// A ranged file of one chunk keeps no sidecar: none is written at its start, none while its only
// request runs, and an old one that does not fit is removed. A file of several chunks keeps its
// record from the start.
class SidecarKeptTest : public ChunkedDownloadTest,
                        public ::testing::WithParamInterface<std::uint64_t> {};

// 65436 and 65536 bytes are one chunk; 65537 bytes are two, the second of one byte.
INSTANTIATE_TEST_SUITE_P(Sizes, SidecarKeptTest,
                         ::testing::Values(kChunk - 100, kChunk, kChunk + 1),
                         [](const auto& info) { return "Bytes" + std::to_string(info.param); });

TEST_P(SidecarKeptTest, OnlyAFileOfSeveralChunksKeepsOne) {
  const std::uint64_t size = GetParam();
  ASSERT_NO_FATAL_FAILURE(seed_file(size));
  // An old sidecar whose chunk size does not fit this run.
  ASSERT_NO_FATAL_FAILURE(leave_partial("old", {}, kChunk / 2));
  // Holding the probe lets the test read the sidecar while the first request is still in flight.
  queue_fault({{"path", "/storage/*"}, {"kind", "hold"}, {"name", "probe"}, {"times", 1}});
  // Spawned as a future so the test thread can steer the service while the download runs.
  auto pending = boost::asio::co_spawn(rt_.executor(), download_task(), boost::asio::use_future);
  ASSERT_EQ(
      control(
          "POST", "/wait",
          {{"path", "/storage/*"}, {"fault", "hold"}, {"count", 1}, {"timeoutMs", 10000}})["count"],
      1);
  // More than one chunk is exactly when the size exceeds `kChunk`.
  const bool several = size > kChunk;
  const auto started = sidecar();
  EXPECT_EQ(started.has_value(), several);
  if (started) {
    EXPECT_TRUE(started->completed.empty());
    EXPECT_EQ(started->chunkSize, kChunk);
  }
  release_held();
  const auto crc = pending.get();

  ASSERT_TRUE(crc) << format_core_error(crc.error());
  EXPECT_EQ(*crc, content_crc());
  EXPECT_EQ(partial_bytes(), content_);
  EXPECT_EQ(std::filesystem::exists(sidecar_path_), several);
}

// The leftover partial and its sidecar must both go.
TEST_F(ChunkedDownloadTest, EmptyFileIsMadeEmptyWithoutAnyRequest) {
  ASSERT_NO_FATAL_FAILURE(seed_file(0));
  ASSERT_NO_FATAL_FAILURE(leave_partial("left over", {}));

  const auto crc = download();

  ASSERT_TRUE(crc) << format_core_error(crc.error());
  // CRC-32 of no bytes, started from 0, is 0.
  EXPECT_EQ(*crc, 0u);
  EXPECT_EQ(partial_bytes(), "");
  EXPECT_FALSE(std::filesystem::exists(sidecar_path_));
  EXPECT_EQ(storage_gets().size(), 0u);
  EXPECT_EQ(sink_->count("verifying"), 0u);
}

// Without range support the chunk size is the whole file, so there is one chunk, fetched with a
// single plain request.
TEST_F(ChunkedDownloadTest, FileWithoutRangesIsOneRequestAndNoWorkers) {
  ASSERT_NO_FATAL_FAILURE(seed_file(3 * kChunk + 5));
  file_.rangeSupported = false;
  control("POST", "/settings", {{"storageIgnoresRange", true}});

  const auto crc = download(content_.size());

  ASSERT_TRUE(crc) << format_core_error(crc.error());
  EXPECT_EQ(*crc, content_crc());
  EXPECT_EQ(partial_bytes(), content_);
  const auto gets = storage_gets();
  ASSERT_EQ(gets.size(), 1u);
  // 200, not 206: the body is the whole file.
  EXPECT_EQ(gets[0]["status"], 200);
  const auto state = sidecar();
  ASSERT_TRUE(state);
  // The single chunk covers the whole file, so its CRC is the file's CRC.
  EXPECT_EQ(state->completed,
            (std::vector<DownloadResumeChunk>{{0, content_crc(), content_.size()}}));
}

// Nothing is kept, so a full answer to the probe can be taken as the whole file.
TEST_F(ChunkedDownloadTest, ServerIgnoringRangesServesAFreshFileInOneAnswer) {
  ASSERT_NO_FATAL_FAILURE(seed_file(2 * kChunk + 10));
  control("POST", "/settings", {{"storageIgnoresRange", true}});

  const auto crc = download();

  ASSERT_TRUE(crc) << format_core_error(crc.error());
  EXPECT_EQ(*crc, content_crc());
  EXPECT_EQ(partial_bytes(), content_);
  EXPECT_EQ(storage_gets().size(), 1u);
  // The whole answer is no chunk: nothing is recorded, the CRC check decides.
  const auto state = sidecar();
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->completed.empty());
  EXPECT_EQ(sink_->count("verifying"), 1u);
}

TEST_F(ChunkedDownloadTest, ServerIgnoringRangesAfterAKeptFirstChunkFailsAndForgetsIt) {
  ASSERT_NO_FATAL_FAILURE(seed_file(2 * kChunk + 10));
  // Zeroes from `kChunk` for `kChunk + 10` bytes: all of chunk 1 and chunk 2's 10 bytes. Only
  // chunk 0 is recorded.
  std::string left = content_;
  left.replace(kChunk, kChunk + 10, kChunk + 10, '\0');
  ASSERT_NO_FATAL_FAILURE(leave_partial(left, {chunk_entry(0)}));
  control("POST", "/settings", {{"storageIgnoresRange", true}});

  const auto crc = download();

  ASSERT_FALSE(crc);
  EXPECT_EQ(crc.error(), CoreError::other("server ignored Range request mid-file"));
  auto chunks = requested_chunks();
  // Chunk 0 is kept, so a later chunk is requested, and the service answers it with the whole
  // file.
  EXPECT_EQ(std::ranges::count(chunks, 0u), 0);
  // The next run probes again.
  const auto state = sidecar();
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->completed.empty());
  // The record still fits this file at 3 chunks of `kChunk`, but lists none, so the next run
  // starts with a probe.
  EXPECT_TRUE(resume_state_matches(*state, download_file_key(file_), content_.size(), kChunk, 3));
}

TEST_F(ChunkedDownloadTest, DamagedKeptChunkIsDroppedAndFetchedAgainWithoutAProbe) {
  ASSERT_NO_FATAL_FAILURE(seed_file(3 * kChunk + 1000));
  std::string left = content_;
  // The partial now has chunk 1 zeroed, one bit of chunk 2 flipped and chunk 3 zeroed; the sidecar
  // wrongly lists chunk 2 as done.
  left.replace(kChunk, kChunk, kChunk, '\0');                            // chunk 1 never came
  left[2 * kChunk + 17] = static_cast<char>(left[2 * kChunk + 17] ^ 1);  // chunk 2 spoiled
  left.replace(3 * kChunk, 1000, 1000, '\0');                            // chunk 3 never came
  ASSERT_NO_FATAL_FAILURE(leave_partial(left, {chunk_entry(0), chunk_entry(2)}));
  // Holds the three worker requests for chunks 1, 2 and 3.
  queue_fault({{"path", "/storage/*"}, {"kind", "hold"}, {"name", "w"}, {"times", 3}});

  auto pending = boost::asio::co_spawn(rt_.executor(), download_task(), boost::asio::use_future);
  // Three held at once: with chunk 0 kept, the workers start without a probe.
  EXPECT_EQ(
      control(
          "POST", "/wait",
          {{"path", "/storage/*"}, {"fault", "hold"}, {"count", 3}, {"timeoutMs", 10000}})["count"],
      3);
  // Before any worker ended, the sidecar holds chunk 0 alone.
  const auto reduced = sidecar();
  ASSERT_TRUE(reduced);
  // Chunk 2 failed its CRC check and was removed from the record before any fetch finished.
  EXPECT_EQ(reduced->completed, (std::vector<DownloadResumeChunk>{chunk_entry(0)}));
  release_held();
  const auto crc = pending.get();

  ASSERT_TRUE(crc) << format_core_error(crc.error());
  EXPECT_EQ(*crc, content_crc());
  EXPECT_EQ(partial_bytes(), content_);
  auto chunks = requested_chunks();
  std::ranges::sort(chunks);
  EXPECT_EQ(chunks, (std::vector<std::uint64_t>{1, 2, 3}));
  const auto state = sidecar();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->completed, all_chunks(4));
  // The kept chunk counts at once.
  const auto events = sink_->events();
  ASSERT_FALSE(events.empty());
  // The verified kept chunk counts as done from the first event.
  EXPECT_EQ(events.front().doneBytes, kChunk);
  EXPECT_EQ(context_->done_bytes(), content_.size());
}

// Ways a sidecar whose CRCs match is still not reused: it was saved with a different chunk size,
// or the partial has a second hard link.
struct NotReusedCase {
  std::string name;
  std::uint64_t savedChunkSize;
  bool secondLink;
};

class NotReusedTest : public ChunkedDownloadTest,
                      public ::testing::WithParamInterface<NotReusedCase> {};

INSTANTIATE_TEST_SUITE_P(Partials, NotReusedTest,
                         ::testing::Values(NotReusedCase{"OtherChunkSize", kChunk / 2, false},
                                           NotReusedCase{"SecondLink", kChunk, true}),
                         [](const auto& info) { return info.param.name; });

TEST_P(NotReusedTest, EverythingIsFetchedAgain) {
  ASSERT_NO_FATAL_FAILURE(seed_file(3 * kChunk + 1000));
  const std::uint64_t saved_chunk = GetParam().savedChunkSize;
  std::vector<DownloadResumeChunk> saved;
  // Records every chunk at the saved size with a correct CRC, so only the chunk size or the link
  // count can cause the refetch.
  for (std::uint64_t i = 0; i * saved_chunk < content_.size(); ++i) {
    saved.push_back(chunk_entry(i, saved_chunk));
  }
  ASSERT_NO_FATAL_FAILURE(leave_partial(content_, saved, saved_chunk));
  const auto other_name = dir_.path() / "elsewhere";
  if (GetParam().secondLink) {
    // A second name for the partial raises its link count to 2.
    ASSERT_EQ(::link(partial_path_.c_str(), other_name.c_str()), 0);
  }

  const auto crc = download();

  ASSERT_TRUE(crc) << format_core_error(crc.error());
  EXPECT_EQ(*crc, content_crc());
  EXPECT_EQ(partial_bytes(), content_);
  auto chunks = requested_chunks();
  std::ranges::sort(chunks);
  EXPECT_EQ(chunks, (std::vector<std::uint64_t>{0, 1, 2, 3}));
  const auto state = sidecar();
  ASSERT_TRUE(state);
  // The record is rewritten at this run's chunk size.
  EXPECT_EQ(state->chunkSize, kChunk);
  EXPECT_EQ(state->completed, all_chunks(4));
}

TEST_F(ChunkedDownloadTest, ManyChunksRunAtMost24AtOnceLowestFirst) {
  constexpr std::uint64_t kSmall = 1024;
  // 102400 − 7 = 102393 bytes: 100 chunks of 1024 bytes, the last of 1017.
  ASSERT_NO_FATAL_FAILURE(seed_file(100 * kSmall - 7));
  // The probe, then the first 24 worker requests are held.
  queue_fault({{"path", "/storage/*"}, {"kind", "hold"}, {"name", "probe"}, {"times", 1}});
  queue_fault({{"path", "/storage/*"}, {"kind", "hold"}, {"name", "w"}, {"times", 24}});

  auto pending =
      boost::asio::co_spawn(rt_.executor(), download_task(kSmall), boost::asio::use_future);
  ASSERT_EQ(
      control(
          "POST", "/wait",
          {{"path", "/storage/*"}, {"fault", "hold"}, {"count", 1}, {"timeoutMs", 10000}})["count"],
      1);
  // Gives any early worker time to show up before the check below.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(storage_gets().size(), 1u);  // no worker before the probe has ended
  control("POST", "/release", {{"name", "probe"}});
  // 25 held: the released probe plus 24 workers.
  EXPECT_EQ(control("POST", "/wait",
                    {{"path", "/storage/*"},
                     {"fault", "hold"},
                     {"count", 25},
                     {"timeoutMs", 10000}})["count"],
            25);
  // With 24 held, no 25th worker asks.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(storage_gets().size(), 25u);
  // 25 answered: the probe and the 24 held workers.
  release_held_named("w", 25);
  const auto crc = pending.get();

  ASSERT_TRUE(crc) << format_core_error(crc.error());
  EXPECT_EQ(*crc, content_crc());
  EXPECT_EQ(partial_bytes(), content_);
  const auto chunks = requested_chunks(kSmall);
  ASSERT_EQ(chunks.size(), 100u);
  EXPECT_EQ(chunks[0], 0u);
  // The first 24 workers took the 24 lowest chunks, and nothing was asked for twice.
  std::vector<std::uint64_t> first(chunks.begin() + 1, chunks.begin() + 25);
  std::ranges::sort(first);
  for (std::uint64_t i = 0; i < 24; ++i) {
    EXPECT_EQ(first[i], i + 1);
  }
  // 100 distinct chunks across 100 GETs means no chunk was asked for twice.
  EXPECT_EQ(std::set<std::uint64_t>(chunks.begin(), chunks.end()).size(), 100u);
  const auto state = sidecar();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->completed.size(), 100u);
}

TEST_F(ChunkedDownloadTest, RangeFailingForGoodEndsTheRestAndKeepsRecordedChunks) {
  ASSERT_NO_FATAL_FAILURE(seed_file(3 * kChunk + 1000));
  queue_fault({{"path", "/storage/*"}, {"kind", "hold"}, {"name", "probe"}, {"times", 1}});
  auto pending = boost::asio::co_spawn(rt_.executor(), download_task(), boost::asio::use_future);
  ASSERT_EQ(
      control(
          "POST", "/wait",
          {{"path", "/storage/*"}, {"fault", "hold"}, {"count", 1}, {"timeoutMs", 10000}})["count"],
      1);
  // The first two workers to ask stay held until aborted; the third is refused for good, and
  // its request comes only once the other two are already held.
  queue_fault({{"path", "/storage/*"}, {"kind", "hold"}, {"name", "rest"}, {"times", 2}});
  // The third worker request gets a 404, which counts as a failure for good.
  queue_fault({{"path", "/storage/*"},
               {"kind", "status"},
               {"status", 404},
               {"times", 1},
               {"bodyText", "<Error>NoSuchKey</Error>"}});
  control("POST", "/release", {{"name", "probe"}});

  const auto crc = pending.get();

  ASSERT_FALSE(crc);
  EXPECT_EQ(crc.error(), CoreError::api(404, "DOWNLOAD_HTTP_404", "<Error>NoSuchKey</Error>"));
  // The call returned while two requests were still held; it did not wait for them.
  EXPECT_EQ(control("GET", "/held")["held"].size(), 2u);
  // The probe plus three worker requests.
  EXPECT_EQ(storage_gets().size(), 4u);
  // 3 answered: the earlier probe plus the two held workers.
  release_held_named("rest", 3);
  const auto state = sidecar();
  ASSERT_TRUE(state);
  // Only the probe's chunk 0 finished, and its record and the partial remain for a later run.
  EXPECT_EQ(state->completed, (std::vector<DownloadResumeChunk>{chunk_entry(0)}));
  EXPECT_TRUE(std::filesystem::exists(partial_path_));
  EXPECT_EQ(sink_->count("verifying"), 0u);
}

TEST_F(ChunkedDownloadTest, ManifestChecksumIsComparedOnlyWhenItIsEightHexDigits) {
  ASSERT_NO_FATAL_FAILURE(seed_file(kChunk + 300));
  const std::string real = crc32_hex(content_crc());
  std::string upper = real;
  std::ranges::transform(upper, upper.begin(), [](char c) { return std::toupper(c); });
  // A wrong checksum that can never equal the real one.
  const std::string wrong = real == "12345678" ? "87654321" : "12345678";
  // Upper case, one digit off, with spaces round it.
  std::string near = upper.substr(0, 7);
  near += real[7] == '0' ? '1' : '0';
  const auto text = [](std::initializer_list<std::string_view> parts) {
    std::string out;
    for (std::string_view p : parts) {
      out += p;
    }
    return out;
  };
  const auto mismatch = [&](const std::string& expected) {
    return text({"CRC mismatch for file.bin: expected ", expected, ", got ", real});
  };
  struct Case {
    std::optional<std::string> crc;
    std::optional<std::string> error;
  };
  // Upper case and surrounding white space still match. No checksum, seven digits, and a `0x`
  // prefix (ten characters) are not compared. The last two cases are eight hex digits that differ,
  // so they fail.
  const std::vector<Case> cases = {
      {upper, std::nullopt},
      {text({" \t", real, "\n"}), std::nullopt},
      {std::nullopt, std::nullopt},
      {wrong.substr(0, 7), std::nullopt},
      {text({"0x", wrong}), std::nullopt},
      {wrong, mismatch(wrong)},
      {text({" ", near, " "}), mismatch(near)},
  };
  for (const auto& c : cases) {
    // Without a sidecar each pass starts with no kept chunks; `open_partial` recreates the partial
    // that a mismatch deleted.
    std::filesystem::remove(sidecar_path_);
    ASSERT_NO_FATAL_FAILURE(open_partial());
    file_.crc32 = c.crc;

    const auto crc = download();

    const std::string label = c.crc.value_or("(none)");
    if (c.error) {
      ASSERT_FALSE(crc) << label;
      EXPECT_EQ(crc.error(), CoreError::other(*c.error)) << label;
      // A mismatch removes both the partial and its sidecar.
      EXPECT_FALSE(std::filesystem::exists(partial_path_)) << label;
      EXPECT_FALSE(std::filesystem::exists(sidecar_path_)) << label;
    } else {
      ASSERT_TRUE(crc) << label << ": " << format_core_error(crc.error());
      EXPECT_EQ(*crc, content_crc()) << label;
      EXPECT_EQ(partial_bytes(), content_) << label;
    }
  }
}

// Chunks longer than a range writer gathers at once. A chunk cut on every attempt after part of
// it was written is not recorded; the next run fetches only that chunk, and the file is exact.
TEST_F(ChunkedDownloadTest, ChunkCutAfterPartOfItWasWrittenIsNotRecordedAndResumesExactly) {
  // 1.5 MiB chunks, two of them.
  constexpr std::uint64_t kBig = 1024 * 1024 + 512 * 1024;
  ASSERT_NO_FATAL_FAILURE(seed_file(2 * kBig));
  // Every request for the range starting at chunk 1 is cut after `kBig - 1000` bytes, five times
  // over.
  queue_fault({{"path", "/storage/*"},
               {"kind", "cut"},
               {"rangeStart", kBig},
               {"cutAfter", kBig - 1000},
               {"times", 5}});

  const auto failed = download(kBig);

  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, CoreError::Kind::Network) << format_core_error(failed.error());
  const auto state = sidecar();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->completed, (std::vector<DownloadResumeChunk>{chunk_entry(0, kBig)}));
  // The probe for chunk 0, then five attempts at chunk 1, all cut.
  EXPECT_EQ(requested_chunks(kBig), (std::vector<std::uint64_t>{0, 1, 1, 1, 1, 1}));

  const auto crc = download(kBig);

  ASSERT_TRUE(crc) << format_core_error(crc.error());
  EXPECT_EQ(*crc, content_crc());
  EXPECT_TRUE(partial_bytes() == content_);
  // The second run adds just one request, for chunk 1; chunk 0 is reused from the record.
  EXPECT_EQ(requested_chunks(kBig), (std::vector<std::uint64_t>{0, 1, 1, 1, 1, 1, 1}));
  const auto saved = sidecar();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->completed,
            (std::vector<DownloadResumeChunk>{chunk_entry(0, kBig), chunk_entry(1, kBig)}));
}

TEST_F(ChunkedDownloadTest, StopFlagEndsTheCallCancelled) {
  ASSERT_NO_FATAL_FAILURE(seed_file(3 * kChunk + 1000));
  // The flag is set before either call starts.
  stop_.set();

  // Fresh: the probe is not even sent.
  const auto fresh = download();
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error(), CoreError::cancelled());
  EXPECT_EQ(storage_gets().size(), 0u);

  // Resumed: checking the kept chunks is stopped too, and their record stays.
  ASSERT_NO_FATAL_FAILURE(leave_partial(content_, {chunk_entry(0), chunk_entry(1)}));
  const auto resumed = download();
  ASSERT_FALSE(resumed);
  EXPECT_EQ(resumed.error(), CoreError::cancelled());
  const auto state = sidecar();
  ASSERT_TRUE(state);
  // Both listed chunks stay recorded although checking them was cut short.
  EXPECT_EQ(state->completed, (std::vector<DownloadResumeChunk>{chunk_entry(0), chunk_entry(1)}));
  EXPECT_EQ(storage_gets().size(), 0u);
}

}  // namespace
}  // namespace tovrel::download
