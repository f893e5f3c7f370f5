/*
 * Tests the download driver: first the runner that starts per-index work under a limit, then whole
 * transfers against a local test service seeded through the shared fixture. DownloadTransferTest
 * builds a DownloadJob from its fields, runs download_transfer or run_download_command, and
 * inspects the destination tree, the ledger beside it, the service's request log and the progress
 * events gathered by EventSink. The tuning's sleep hook returns at once, so any waits it drives
 * take no time. Several tests run a transfer twice, clearing the request log in between, to show
 * that a ledger kept or left by the first run lets the second skip files.
 */
#include "core/download/download_transfer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/async/time.hpp"
#include "core/async/until_stopped.hpp"
#include "core/base/crc32.hpp"
#include "core/download/download_ledger.hpp"
#include "core/limits/transfer_limits.hpp"
#include "tests/unit/core/download/shared_manifest_fixture.hpp"

namespace tovrel::download {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::pattern_bytes;

// The runner on its own, with stand-in file downloads.

TEST(RunEachToEnd, AtMostTheLimitInFlightStartedInIndexOrder) {
  // Three threads, so several entries can really run at once.
  async::Runtime rt(3);
  std::mutex mutex;
  std::vector<std::size_t> started;
  std::size_t in_flight = 0;
  // in_flight and most change only under the mutex; most keeps the peak.
  std::size_t most = 0;
  std::function<async::Task<VoidResult>(std::size_t)> start =
      [&](std::size_t index) -> async::Task<VoidResult> {
    {
      std::lock_guard lock(mutex);
      started.push_back(index);
      most = std::max(most, ++in_flight);
    }
    // Uneven lengths, so that downloads end out of order.
    co_await async::sleep(std::chrono::milliseconds(100 + (index * 7) % 23));
    {
      std::lock_guard lock(mutex);
      --in_flight;
    }
    co_return VoidResult{};
  };
  // 100 entries with at most 64 in flight.
  const auto result = rt.block_on(run_each_to_end(100, 64, start));
  ASSERT_TRUE(result);
  // The peak must reach the limit exactly, not only stay under it.
  EXPECT_EQ(most, 64u);
  EXPECT_EQ(in_flight, 0u);
  ASSERT_EQ(started.size(), 100u);
  // Start order is index order even though ends are not.
  for (std::size_t i = 0; i < started.size(); ++i) {
    EXPECT_EQ(started[i], i);
  }
}

TEST(RunEachToEnd, FirstFailureToEndWinsAfterEveryOtherEnded) {
  async::Runtime rt(3);
  std::atomic<std::size_t> ended{0};
  std::function<async::Task<VoidResult>(std::size_t)> start =
      [&](std::size_t index) -> async::Task<VoidResult> {
    // Entry 1 fails first, entry 0 later, the rest succeed later still.
    co_await async::sleep(index == 1 ? 10ms : index == 0 ? 60ms : 120ms);
    ended.fetch_add(1);
    if (index < 2) {
      co_return fail(CoreError::other("entry " + std::to_string(index)));
    }
    co_return VoidResult{};
  };
  // Ten entries with a limit of 4.
  const auto result = rt.block_on(run_each_to_end(10, 4, start));
  // All ten ended: a failure does not keep the remaining entries from starting and running.
  EXPECT_EQ(ended.load(), 10u);
  ASSERT_FALSE(result);
  // The result is the failure that ended first, entry 1, not the lowest index.
  EXPECT_EQ(result.error(), CoreError::other("entry 1"));
}

// The receiver's stop: the flag is set and the race around the run cancels it. The downloads
// already started see the flag themselves but may still be publishing a file and writing the
// ledger; the run must not end before they do, or the process leaves a published file that no
// ledger lists. Both while starting more and while waiting for the last ones.
TEST(RunEachToEnd, CancelledFromOutsideStartsNoMoreAndEndsAfterThoseStarted) {
  struct Case {
    std::size_t count;
    std::size_t limit;
  };
  // 10 over 4 stops while entries remain to start; 3 over 4 stops after all have started, while
  // the runner only waits.
  for (const Case c : {Case{10, 4}, Case{3, 4}}) {
    SCOPED_TRACE(::testing::Message() << c.count << " over " << c.limit);
    async::Runtime rt(3);
    StopFlag stop;
    std::atomic<std::size_t> started{0};
    std::atomic<std::size_t> ended{0};
    std::function<async::Task<VoidResult>(std::size_t)> start =
        [&](std::size_t) -> async::Task<VoidResult> {
      // Each download waits for the flag, then 400 ms more, then ends cancelled.
      started.fetch_add(1);
      while (!stop.is_set()) {
        co_await async::sleep(5ms);
      }
      // Well past the 100 ms in which the race sees the flag.
      co_await async::sleep(400ms);
      ended.fetch_add(1);
      co_return fail(CoreError::cancelled());
    };
    auto stopped = [&]() -> async::Task<std::size_t> {
      // until_stopped races the runner against the flag; the outcome must be Cancelled.
      auto result = co_await async::until_stopped(run_each_to_end(c.count, c.limit, start), stop);
      EXPECT_FALSE(result);
      if (!result) {
        EXPECT_TRUE(result.error().is(CoreError::Kind::Cancelled));
      }
      // The count of ended downloads when the race returned shows whether the run waited for them.
      co_return ended.load();
    };
    // Spawned onto the runtime so this thread can poll progress and set the flag.
    auto done = boost::asio::co_spawn(rt.executor(), stopped(), boost::asio::use_future);
    // min(count, limit): 4 for 10 over 4, and 3 for 3 over 4.
    const std::size_t running = std::min(c.count, c.limit);
    // Polls for at most 1000 × 5 ms = 5 s until all of them have started.
    for (int i = 0; i < 1000 && started.load() < running; ++i) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(started.load(), running);
    stop.set();
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
    // Every download already started had ended before the race returned.
    EXPECT_EQ(done.get(), running);
    // No new download started once the flag was set.
    EXPECT_EQ(started.load(), running);
  }
}

// Against the local service.

class EventSink final : public progress::ProgressSink {
 public:
  // The optional callback runs on each emit before the event is recorded, outside the lock.
  explicit EventSink(std::function<void()> on_emit = {}) : on_emit_(std::move(on_emit)) {}
  void emit(const progress::ProgressEvent& event) override {
    if (on_emit_) {
      on_emit_();
    }
    // Guarded because emit can be called from several runtime threads.
    std::lock_guard lock(mutex_);
    events_.push_back(event);
  }
  std::vector<progress::ProgressEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Consecutive equal phases collapse into one: transferring, transferring, done gives
  // transferring, done.
  std::vector<std::string> phases() const {
    std::vector<std::string> out;
    for (const auto& e : events()) {
      if (out.empty() || out.back() != e.phase) {
        out.push_back(e.phase);
      }
    }
    return out;
  }

 private:
  std::function<void()> on_emit_;
  mutable std::mutex mutex_;
  std::vector<progress::ProgressEvent> events_;
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// Every entry below a folder, as relative texts.
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // Folders are listed too, such as "nested" beside "nested/b.bin".
    out.insert(fs::relative(e.path(), root).string());
  }
  return out;
}

class DownloadTransferTest : public testing::DownloadServiceTest {
 protected:
  void SetUp() override {
    DownloadServiceTest::SetUp();
    // The destination lies under the work folder; nothing creates it here.
    dest_ = work_.path() / "out";
    tuning_.headers_idle = 5s;
    tuning_.body_idle = 5s;
    tuning_.error_body_idle = 2s;
    // The sleep hook returns at once.
    tuning_.sleep = [](async::Clock::duration) -> async::Task<void> { co_return; };
  }

  // Seeds the files and creates their download; the manifest as the service lists it.
  void seed_files(const json& files) {
    ASSERT_NO_FATAL_FAILURE(seed(files));
    // The manifest as listed by the service, reused for transfers and path lookups.
    manifest_ = shared_->files();
  }

  std::shared_ptr<progress::TransferContext> new_context() {
    // The context's totals are the sum of manifest sizes and the file count, and it carries the
    // API's limits.
    std::uint64_t total = 0;
    for (const auto& f : manifest_) {
      total += f.sizeBytes;
    }
    auto context = progress::new_transfer_context(sink_, "receive", "download", total,
                                                  static_cast<std::uint32_t>(manifest_.size()));
    context->limits = api_->limits;
    return context;
  }

  async::Task<VoidResult> transfer_task(bool keep_ledger) {
    api::Manifest manifest;
    manifest.files = manifest_;
    // keepLedger decides whether the ledger stays after a successful run; the tests below show it
    // is removed when false.
    DownloadJob job{.taskId = "receive",
                    .downloadId = download_id_,
                    .destination = dest_,
                    .api = api_,
                    .stop = stop_,
                    .keepLedger = keep_ledger,
                    .tuning = tuning_};
    return download_transfer(std::move(manifest), std::move(job), new_context());
  }

  VoidResult transfer(bool keep_ledger) { return run(transfer_task(keep_ledger)); }

  fs::path ledger_path() const { return download_ledger_path(dest_, download_id_); }

  DownloadTransferResume ledger() { return run(load_download_ledger(ledger_path(), download_id_)); }

  std::string storage_path(std::size_t index) const {
    // The storage part of the URL, from "/storage/" up to the query: ".../storage/x/y?sig" gives
    // "/storage/x/y"; without '?' it runs to the end.
    const std::string& u = manifest_.at(index).url;
    const auto start = u.find("/storage/");
    return u.substr(start, u.find('?') - start);
  }

  // The bytes the service stores for entry index.
  std::string stored_object(std::size_t index) {
    // The service reports its storage folder and the path prefix; the object file is that folder
    // plus the path with the prefix cut off.
    const auto where = control("GET", "/storage/folder");
    const std::string prefix = where["pathPrefix"].get<std::string>();
    const std::string path = storage_path(index);
    EXPECT_TRUE(path.starts_with(prefix)) << path;
    return read_file(fs::path(where["folder"].get<std::string>()) / path.substr(prefix.size()));
  }

  // GET requests the service logged for that entry's storage path.
  std::size_t gets_of(std::size_t index) { return requests("GET", storage_path(index)).size(); }

  void command(const fs::path& destination) {
    // The job is built positionally with the sink, and the whole command runs, not only the
    // transfer.
    DownloadJob job{"receive", download_id_, destination, sink_, api_, stop_};
    run(run_download_command(std::move(job)));
  }

  tovrel::testing::TempDir work_;
  fs::path dest_;
  std::vector<api::ManifestFile> manifest_;
  std::shared_ptr<EventSink> sink_ = std::make_shared<EventSink>();
  RangeTuning tuning_;
  // One stop flag shared by every job built in a test.
  StopFlag stop_;
};

TEST_F(DownloadTransferTest, DownloadsEveryFileAndRemovesTheLedger) {
  // Over one 32 MiB chunk, so the big file takes two GETs.
  constexpr std::uint64_t kBig = 40 * 1024 * 1024 + 123;  // two 32 MiB chunks
  const std::string a = pattern_bytes(1000, 1);
  const std::string b = pattern_bytes(70000, 2);
  ASSERT_NO_FATAL_FAILURE(seed_files(json::array({
      {{"name", "a.txt"}, {"content", a}},
      {{"name", "nested/deeper/b.bin"}, {"content", b}},
      {{"name", "nested/empty.txt"}, {"content", ""}},
      {{"name", "big.bin"}, {"sizeBytes", kBig}, {"seed", 7}},
  })));

  const auto result = transfer(false);

  ASSERT_TRUE(result) << format_core_error(result.error());
  EXPECT_EQ(tree(dest_),
            (std::set<std::string>{"a.txt", "nested", "nested/deeper", "nested/deeper/b.bin",
                                   "nested/empty.txt", "big.bin"}));
  EXPECT_EQ(read_file(dest_ / "a.txt"), a);
  EXPECT_EQ(read_file(dest_ / "nested/deeper/b.bin"), b);
  EXPECT_EQ(fs::file_size(dest_ / "nested/empty.txt"), 0u);
  const std::string big = read_file(dest_ / "big.bin");
  ASSERT_EQ(big.size(), kBig);
  // The file's CRC matches the manifest, and the bytes match the stored object.
  EXPECT_EQ(crc32_hex(crc32_update(0, big.data(), big.size())), *manifest_[3].crc32);
  EXPECT_TRUE(big == stored_object(3)) << "the big file differs from the stored object";
  EXPECT_EQ(gets_of(3), 2u);
  // The empty file is created without any request.
  EXPECT_EQ(gets_of(2), 0u);
  // Sidecars and partial files went with publishing; the ledger after success.
  EXPECT_FALSE(fs::exists(ledger_path()));
  const auto events = sink_->events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().filesDone, 4u);
  // The last event counts every file and every byte.
  EXPECT_EQ(events.back().doneBytes, a.size() + b.size() + kBig);
}

// A ledger save killed halfway leaves its temporary file beside the ledger, also where no file
// of the transfer lies; the next download there removes it, and nothing that only looks like it.
TEST_F(DownloadTransferTest, ALedgerTemporaryLeftByAKilledSaveIsRemoved) {
  ASSERT_NO_FATAL_FAILURE(seed_files(json::array({{{"name", "sub/a.txt"}, {"content", "a"}}})));
  fs::create_directories(dest_);
  // The stale name is "." + ledger file name + "." + a UUID + ".tmp", put where no downloaded file
  // goes.
  std::string stale = ".";
  stale += ledger_path().filename().string();
  stale += ".0b0e3c52-4f7a-4d1e-9a3b-51c2d7e8f901.tmp";
  write_file(dest_ / stale, "{\"version\":1,");
  // Same shape, but built on a name that is not the ledger's, so it must survive.
  const std::string users = "..tovrel-keep.0b0e3c52-4f7a-4d1e-9a3b-51c2d7e8f901.tmp";
  write_file(dest_ / users, "the user's");
  const auto result = transfer(false);
  ASSERT_TRUE(result) << format_core_error(result.error());
  // The stale temporary is gone, the user's file stays.
  EXPECT_EQ(tree(dest_), (std::set<std::string>{"sub", "sub/a.txt", users}));
  EXPECT_EQ(read_file(dest_ / users), "the user's");
}

TEST_F(DownloadTransferTest, KeptLedgerListsEveryFileAndARerunFetchesNothing) {
  ASSERT_NO_FATAL_FAILURE(seed_files(json::array({
      {{"name", "a.txt"}, {"content", "alpha"}},
      {{"name", "dir/b.txt"}, {"content", "bravo!"}},
  })));
  // The ledger is kept after success and lists both files by relative path.
  ASSERT_TRUE(transfer(true));

  auto kept = ledger();
  ASSERT_EQ(kept.completed.size(), 2u);
  std::set<std::string> paths;
  for (const auto& f : kept.completed) {
    paths.insert(f.relativePath);
  }
  EXPECT_EQ(paths, (std::set<std::string>{"a.txt", "dir/b.txt"}));

  control("POST", "/log/clear", json::object());
  // The rerun issues no storage GETs, then removes the ledger because it is not kept.
  ASSERT_TRUE(transfer(false));
  EXPECT_TRUE(requests("GET", "/storage/*").empty());
  EXPECT_FALSE(fs::exists(ledger_path()));
  EXPECT_EQ(tree(dest_), (std::set<std::string>{"a.txt", "dir", "dir/b.txt"}));
}

TEST_F(DownloadTransferTest, RerunAfterAFailureFetchesOnlyWhatIsMissing) {
  ASSERT_NO_FATAL_FAILURE(seed_files(json::array({
      {{"name", "a.txt"}, {"content", "alpha"}},
      {{"name", "b.txt"}, {"content", "bravo"}},
      {{"name", "c.txt"}, {"content", "charlie"}},
  })));
  // The service answers 404 for b once, so the first run fails.
  queue_fault({{"path", storage_path(1)}, {"kind", "status"}, {"status", 404}});

  const auto failed = transfer(false);

  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "DOWNLOAD_HTTP_404");
  // a and c were entered before the run failed, and b was never published.
  EXPECT_EQ(ledger().completed.size(), 2u);
  EXPECT_FALSE(fs::exists(dest_ / "b.txt"));

  control("POST", "/log/clear", json::object());
  ASSERT_TRUE(transfer(false));
  // The rerun fetches only b.
  EXPECT_EQ(gets_of(0), 0u);
  EXPECT_EQ(gets_of(1), 1u);
  EXPECT_EQ(gets_of(2), 0u);
  EXPECT_EQ(read_file(dest_ / "b.txt"), "bravo");
  EXPECT_FALSE(fs::exists(ledger_path()));
}

TEST_F(DownloadTransferTest, TakenNameGetsANumberAndStaleEntriesAFreeName) {
  const std::string a = pattern_bytes(300, 3);
  ASSERT_NO_FATAL_FAILURE(seed_files(json::array({{{"name", "a.txt"}, {"content", a}}})));
  fs::create_directories(dest_);
  // An unrelated file already holds the name.
  write_file(dest_ / "a.txt", "someone else's file");

  ASSERT_TRUE(transfer(true));
  EXPECT_EQ(read_file(dest_ / "a.txt"), "someone else's file");
  // The download is published under " (1)" before the extension, and the other file is untouched.
  EXPECT_EQ(read_file(dest_ / "a (1).txt"), a);
  ASSERT_EQ(ledger().completed.size(), 1u);
  // The ledger records the name actually used.
  EXPECT_EQ(ledger().completed[0].relativePath, "a (1).txt");

  // The published file changes under the same size: the entry is stale, the file is fetched
  // again under a free name, and the changed file stays as it is.
  const std::string changed(a.size(), 'x');
  // Same size, other content: the entry no longer matches its file.
  write_file(dest_ / "a (1).txt", changed);
  control("POST", "/log/clear", json::object());
  ASSERT_TRUE(transfer(true));
  EXPECT_EQ(gets_of(0), 1u);
  EXPECT_EQ(read_file(dest_ / "a (1).txt"), changed);
  EXPECT_EQ(read_file(dest_ / "a (2).txt"), a);
  const auto entries = ledger().completed;
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].relativePath, "a (2).txt");
  const auto phases = sink_->phases();
  // A verifying phase was reported, so the check read the file's content and not only its size.
  EXPECT_NE(std::find(phases.begin(), phases.end(), "verifying"), phases.end());
}

TEST_F(DownloadTransferTest, SlotsBoundTheFilesThatTransfer) {
  config::TransferSettings settings;
  settings.maxConcurrentDownloads = 3;
  // Three download slots, taken from the normalized settings.
  api_->limits = limits::normalize_transfer_limits(settings);
  const auto limiter = api_->limits->download;
  std::atomic<std::uint64_t> most{0};
  // Every slot taken is followed by a forced report (the file starts), so the sink sees the peak.
  sink_ = std::make_shared<EventSink>([&] {
    std::uint64_t seen = most.load();
    const std::uint64_t now = limiter->active();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
  });
  json files = json::array();
  for (int i = 0; i < 100; ++i) {
    std::string name = "f";
    name += std::to_string(i);
    name += ".txt";
    files.push_back({{"name", name}, {"content", std::to_string(i)}});
  }
  ASSERT_NO_FATAL_FAILURE(seed_files(files));
  // A delay on storage requests keeps downloads in flight long enough to overlap.
  queue_fault({{"path", "/storage/*"}, {"kind", "delay"}, {"delayMs", 20}, {"times", 0}});

  ASSERT_TRUE(transfer(false));
  // The peak equals the slot count, and every slot is released at the end.
  EXPECT_EQ(most.load(), 3u);
  EXPECT_EQ(limiter->active(), 0u);
  EXPECT_EQ(tree(dest_).size(), 100u);
  EXPECT_EQ(read_file(dest_ / "f42.txt"), "42");
}

TEST_F(DownloadTransferTest, HostileNamesStayInsideTheDestination) {
  ASSERT_NO_FATAL_FAILURE(seed_files(json::array({{{"name", "x.txt"}, {"content", "payload"}}})));
  const std::string ledger_name = ledger_path().filename().string();
  const std::string file_id = manifest_[0].fileId.value();
  json entries = json::array();
  const std::vector<std::string> hostile = {"/etc/evil.txt", "../../escape.txt", "..\\..\\win.txt",
                                            ledger_name, "a/../../../b.txt"};
  for (const auto& path : hostile) {
    // Every entry points at the same stored object with a path of its own.
    entries.push_back({{"@object", file_id},
                       {"fileId", "id" + std::to_string(entries.size())},
                       {"fileName", "x.txt"},
                       {"relativePath", path},
                       {"sizeBytes", 7}});
  }
  control("POST", "/downloads/" + download_id_ + "/entries", {{"manifest", entries}});
  // The manifest is fetched again so that it holds the hostile entries.
  auto manifest = run(api::fetch_manifest_pages(api_, download_id_, api::ManifestKind::Manifest));
  ASSERT_TRUE(manifest);
  manifest_ = manifest->files;

  ASSERT_TRUE(transfer(true));

  // Everything lands under out: the leading slash and parent steps are dropped, backslashes split
  // folders, and the entry named like the ledger becomes "_" + that name, leaving the real ledger
  // beside it.
  EXPECT_EQ(
      tree(work_.path()),
      (std::set<std::string>{"out", "out/etc", "out/etc/evil.txt", "out/escape.txt", "out/win.txt",
                             "out/_" + ledger_name, "out/a", "out/a/b.txt", "out/" + ledger_name}));
  EXPECT_EQ(read_file(dest_ / "escape.txt"), "payload");
  EXPECT_EQ(ledger().completed.size(), 5u);
}

// The runner around the driver: one final event in every case.

TEST_F(DownloadTransferTest, CommandReportsDoneWithTheDestinationAsGiven) {
  ASSERT_NO_FATAL_FAILURE(seed_files(json::array({
      {{"name", "a.txt"}, {"content", "abc"}},
      {{"name", "b.txt"}, {"content", "defgh"}},
  })));
  const fs::path cwd = fs::current_path();
  // The working folder is changed so "." means the work folder, then restored.
  fs::current_path(work_.path());
  command(".");
  fs::current_path(cwd);

  EXPECT_EQ(read_file(work_.path() / "b.txt"), "defgh");
  const auto events = sink_->events();
  ASSERT_FALSE(events.empty());
  for (const auto& e : events) {
    EXPECT_EQ(e.totalBytes, 8u);
    EXPECT_EQ(e.fileCount, 2u);
    EXPECT_EQ(e.kind, "download");
    EXPECT_EQ(e.taskId, "receive");
  }
  EXPECT_EQ(events.front().phase, "transferring");
  EXPECT_EQ(events.back().phase, "done");
  // The final event reports the destination exactly as given, ".".
  EXPECT_EQ(events.back().destDir, ".");
  EXPECT_EQ(events.back().doneBytes, 8u);
  EXPECT_EQ(events.back().filesDone, 2u);
  EXPECT_FALSE(events.back().error);
  // After success the ledger is removed.
  EXPECT_FALSE(fs::exists(download_ledger_path(work_.path(), download_id_)));
}

TEST_F(DownloadTransferTest, CommandFailuresGiveOneErrorEvent) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;
    std::vector<std::string> phases;
  };
  const std::vector<Case> cases = {
      {"manifest refused",
       [&] {
         // The download expires, so the manifest is refused before any transfer starts.
         control("POST", "/downloads/expire", {{"downloadId", download_id_}});
       },
       "INVALID_DOWNLOAD_ID",
       {"error"}},
      {"no files",
       [&] {
         control("POST", "/downloads/" + download_id_ + "/entries", {{"manifest", json::array()}});
       },
       "transfer has no files",
       {"error"}},
      {"destination is a file",
       [&] { write_file(dest_, "not a folder"); },
       "io error: File exists (os error 17)",
       {"transferring", "error"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from no destination and a new sink.
    fs::remove_all(dest_);
    sink_ = std::make_shared<EventSink>();
    ASSERT_NO_FATAL_FAILURE(seed_files(json::array({{{"name", "a.txt"}, {"content", "abc"}}})));
    c.arrange();
    command(dest_);
    const auto events = sink_->events();
    EXPECT_EQ(sink_->phases(), c.phases);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().error, c.error);
    // No destination is reported on failure.
    EXPECT_FALSE(events.back().destDir);
    // Cases that fail before transferring give exactly one event with zero totals and create no
    // destination.
    if (c.phases.size() == 1) {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].totalBytes, 0u);
      EXPECT_EQ(events[0].fileCount, 0u);
      EXPECT_FALSE(fs::exists(dest_));
    }
  }
}

TEST_F(DownloadTransferTest, StopFlagGivesCancelledAndKeepsTheLedger) {
  ASSERT_NO_FATAL_FAILURE(seed_files(json::array({
      {{"name", "a.txt"}, {"content", "alpha"}},
      {{"name", "b.txt"}, {"content", "bravo"}},
  })));
  // The service holds b's request, so b cannot finish.
  queue_fault({{"path", storage_path(1)}, {"kind", "hold"}});
  DownloadJob job{"receive", download_id_, dest_, sink_, api_, stop_};
  auto done = boost::asio::co_spawn(rt_.executor(), run_download_command(std::move(job)),
                                    boost::asio::use_future);
  // Waits until the service holds that one request.
  EXPECT_EQ(control("POST", "/wait",
                    {{"path", storage_path(1)}, {"fault", "hold"}, {"timeoutMs", 10000}})["count"],
            1);
  // The other file finishes and is entered in the ledger before the stop.
  for (int i = 0; i < 500 && ledger().completed.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(ledger().completed.size(), 1u);
  stop_.set();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  done.get();

  const auto events = sink_->events();
  ASSERT_FALSE(events.empty());
  // The stop ends as cancelled with no error, counts the one finished file and keeps the ledger
  // listing it.
  EXPECT_EQ(events.back().phase, "cancelled");
  EXPECT_FALSE(events.back().error);
  EXPECT_EQ(events.back().filesDone, 1u);
  EXPECT_EQ(ledger().completed.size(), 1u);
  EXPECT_TRUE(fs::exists(ledger_path()));
}

}  // namespace
}  // namespace tovrel::download
