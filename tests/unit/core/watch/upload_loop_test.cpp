/*
 * Tests the watch upload loop and the helpers it is built from: take_ready_files picks files by
 * comparing a scan with the previous scan and with the identities already uploaded,
 * is_retried_batch_error sorts a failed batch into repeated or loop-ending, and
 * run_watch_upload_loop runs end to end against the fake service of WatchTest. UploadLoopTest
 * opens a watch session in SetUp and builds loop arguments whose waits all return at once. It then
 * starts the loop on the runtime and collects its result through a future. Faults queued on the
 * service shape each batch, and the saved resume state is read back to see what a retry would
 * continue.
 */
#include "core/watch/upload_loop.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/api/session_loader.hpp"
#include "core/api/watch_sessions.hpp"
#include "core/upload/file_upload.hpp"
#include "core/upload/resume_state.hpp"
#include "tests/unit/core/watch/watch_fixture.hpp"

namespace tovrel::watch {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Listed size and identity size always agree, so cases differ only in the numbers given;
// entry("a", 1, 10) is a one-byte file at "/w/a" modified 10 ns after the epoch.
WatchScanEntry entry(const std::string& name, std::uint64_t size, std::int64_t modified_ns) {
  WatchScanEntry e;
  e.file.path = "/w/" + name;
  e.file.relativePath = name;
  e.file.size = size;
  e.identity.size = size;
  e.identity.modified = std::chrono::nanoseconds(modified_ns);
  return e;
}

TEST(WatchReadiness, AFileIsReadyWhenTwoScansAgreeAndItWasNotUploadedAsItIs) {
  // last holds the previous scan, uploaded the identities already sent, scan the current scan, and
  // ready the names expected back, in order.
  struct Case {
    const char* what;
    std::vector<WatchScanEntry> last;
    std::vector<WatchScanEntry> uploaded;
    std::vector<WatchScanEntry> scan;
    std::vector<std::string> ready;
  };
  // In "scan order kept", a and b match the previous scan and were never sent, c matches but was
  // sent as it is, and d is new, so a then b come back in the current scan's order, not the
  // previous b, a, c.
  const std::vector<Case> cases = {
      {"first sight", {}, {}, {entry("a", 1, 10)}, {}},
      {"settled", {entry("a", 1, 10)}, {}, {entry("a", 1, 10)}, {"a"}},
      {"grew", {entry("a", 1, 10)}, {}, {entry("a", 2, 10)}, {}},
      {"touched", {entry("a", 1, 10)}, {}, {entry("a", 1, 11)}, {}},
      {"uploaded as it is", {entry("a", 1, 10)}, {entry("a", 1, 10)}, {entry("a", 1, 10)}, {}},
      {"changed after its upload and settled",
       {entry("a", 2, 20)},
       {entry("a", 1, 10)},
       {entry("a", 2, 20)},
       {"a"}},
      {"changed after its upload, not settled",
       {entry("a", 1, 10)},
       {entry("a", 1, 10)},
       {entry("a", 2, 20)},
       {}},
      {"scan order kept",
       {entry("b", 1, 1), entry("a", 1, 1), entry("c", 1, 1)},
       {entry("c", 1, 1)},
       {entry("a", 1, 1), entry("b", 1, 1), entry("c", 1, 1), entry("d", 1, 1)},
       {"a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WatchIdentities last;
    for (const auto& e : c.last) {
      last[e.file.relativePath] = e.identity;
    }
    WatchIdentities uploaded;
    for (const auto& e : c.uploaded) {
      uploaded[e.file.relativePath] = e.identity;
    }
    // last is passed so that it can be replaced; the checks below read it afterwards.
    const auto ready = take_ready_files(c.scan, last, uploaded);
    std::vector<std::string> names;
    for (const auto& f : ready) {
      names.push_back(f.relativePath);
    }
    EXPECT_EQ(names, c.ready);
    // The scan becomes the previous one, whole: what it did not see is forgotten.
    ASSERT_EQ(last.size(), c.scan.size());
    for (const auto& e : c.scan) {
      EXPECT_EQ(last.at(e.file.relativePath), e.identity);
    }
  }
}

TEST(WatchReadiness, AnIdentityWithoutATimeEqualsOnlyAnotherWithoutOne) {
  // Resetting modified leaves an identity with no time, which is not the same as a time of 0 ns.
  WatchScanEntry timeless = entry("a", 1, 0);
  timeless.identity.modified.reset();
  WatchIdentities last{{"a", timeless.identity}};
  EXPECT_EQ(take_ready_files({timeless}, last, {}).size(), 1u);
  // The fresh entry carries a time of 0 ns, so it differs from the timeless identity in last and
  // is not ready.
  EXPECT_TRUE(take_ready_files({entry("a", 1, 0)}, last, {}).empty());
}

// 401 is repeated as a refused sender token, while CoreError::unauthenticated ends the loop; every
// other 4xx listed ends it too.
TEST(WatchBatchErrors, PassingFailuresAndRefusedSenderTokensAreRetried) {
  EXPECT_TRUE(is_retried_batch_error(CoreError::network("reset")));
  for (const std::uint16_t status : {401, 429, 500, 502, 503, 599}) {
    EXPECT_TRUE(is_retried_batch_error(CoreError::api(status, "X", "x"))) << status;
  }
  for (const std::uint16_t status : {400, 403, 404, 408, 409, 410, 422, 499}) {
    EXPECT_FALSE(is_retried_batch_error(CoreError::api(status, "X", "x"))) << status;
  }
  EXPECT_FALSE(is_retried_batch_error(CoreError::unauthenticated()));
  EXPECT_FALSE(is_retried_batch_error(CoreError::io("disk")));
  EXPECT_FALSE(is_retried_batch_error(CoreError::other("x")));
  EXPECT_FALSE(is_retried_batch_error(CoreError::cancelled()));
}

// Replaces every backoff so that a retry runs at once instead of waiting.
async::Task<void> no_backoff(std::uint32_t) {
  co_return;
}

// Same for the sleeps, so tests are not slowed by real delays.
async::Task<void> no_sleep(async::Clock::duration) {
  co_return;
}

class UploadLoopTest : public testing::WatchTest {
 protected:
  void SetUp() override {
    WatchTest::SetUp();
    auto opened =
        run(api::create_watch_session(api_, std::nullopt, 300, std::nullopt, link_token_));
    ASSERT_TRUE(opened) << opened.error().text;
    opened_ = *opened;
    session_ = make_shared_watch_session(opened_);
  }

  // Every wait inside session creation, per-file calls, content parts and completion is swapped
  // for the no-op coroutines above.
  WatchLoopArgs args() {
    WatchLoopArgs a;
    a.taskId = "watch";
    a.stop = stop_;
    a.api = api_;
    a.keptServerUrl = run(api::get_server_url(api_));
    a.sink = sink_;
    // Canonical, as the scan expects; the watching events are compared with this same canonical
    // path.
    a.folder = std::filesystem::canonical(folder_);
    a.session = session_;
    a.timing = timing_;
    a.sessionTuning.backoff = &no_backoff;
    a.sessionTuning.creation_sleep = &no_sleep;
    a.sessionTuning.file_backoff = &no_backoff;
    a.sessionTuning.file_sleep = &no_sleep;
    a.sessionTuning.content.backoff = &no_backoff;
    a.sessionTuning.content.parts.backoff = &no_backoff;
    a.sessionTuning.content.completion.sleep = &no_sleep;
    return a;
  }

  std::future<VoidResult> start() {
    return boost::asio::co_spawn(rt_.executor(), run_watch_upload_loop(args()),
                                 boost::asio::use_future);
  }

  // If the loop runs past the limit, the failure is recorded and the stop flag is set so that the
  // loop can end and get() can return.
  VoidResult finish(std::future<VoidResult>& running, std::chrono::seconds limit = 20s) {
    if (running.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "the loop did not end";
      stop_.set();
    }
    return running.get();
  }

  std::string transfer_path(std::string_view leaf) const {
    return joined("/api/transfers/", opened_.transferId, leaf);
  }

  std::filesystem::path state_path() const {
    return watch_batch_state_path(config_dir(), opened_.transferId);
  }

  void fail_next(const std::string& method, const std::string& path, int status, int times,
                 const std::string& code = "FAULT") {
    queue_fault({{"method", method},
                 {"path", path},
                 {"kind", "status"},
                 {"status", status},
                 {"times", times},
                 {"body", {{"code", code}}}});
  }

  // One id per logged POST to /files, in the order the service logged them.
  std::vector<std::string> registered_ids() {
    std::vector<std::string> ids;
    const auto logged = requests("POST", transfer_path("/files"));
    for (const auto& r : logged) {
      ids.push_back(r["body"]["fileId"].get<std::string>());
    }
    return ids;
  }

  // The saved state of the batch under way, as a retry would read it.
  upload::UploadResumeState saved_state() {
    std::ifstream in(state_path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto state = upload::read_upload_resume_state(text);
    EXPECT_TRUE(state) << (state ? "" : state.error().text);
    return state.value_or(upload::UploadResumeState{});
  }

  api::WatchSession opened_;
  std::shared_ptr<SharedWatchSession> session_;
};

// Each case writes its own file, fails that file's registration, and checks either that the batch
// is repeated or that the loop ends with the expected error.
TEST_F(UploadLoopTest, FailedBatchesAreRepeatedOrEndTheLoopByTheirError) {
  struct Case {
    const char* what;
    int status;
    std::string code;
    int times;  // a file's own calls retry passing failures this often before the batch fails
    bool retried;
    std::optional<CoreError> error;
  };
  // With times equal to the per-file attempt limit, the file's own retries are used up and the
  // whole batch fails; the batch's repeat then succeeds.
  const int n = static_cast<int>(upload::kMaxFileCallAttempts);
  const std::vector<Case> cases = {
      {"401", 401, "TOKEN_EXPIRED", 1, true, std::nullopt},
      {"429", 429, "SLOW_DOWN", n, true, std::nullopt},
      {"500", 500, "BROKEN", n, true, std::nullopt},
      {"503", 503, "BUSY", n, true, std::nullopt},
      {"400", 400, "BAD_REQUEST", 1, false, CoreError::api(400, "BAD_REQUEST", "BAD_REQUEST")},
      {"403", 403, "FORBIDDEN", 1, false, CoreError::api(403, "FORBIDDEN", "FORBIDDEN")},
      {"sign-in", 401, "SIGN_IN_REQUIRED", 1, false, CoreError::unauthenticated()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    control("POST", "/log/clear", json::object());
    // The previous case set the flag, so each case needs a new one.
    stop_ = StopFlag();
    const std::string name = joined("f-", c.what, ".txt");
    write(name, c.what);
    // After times failures the registration is answered normally.
    fail_next("POST", transfer_path("/files"), c.status, c.times, c.code);
    auto running = start();
    if (c.retried) {
      // Stopped only once the batch has ended: stored first, its state removed after.
      ASSERT_TRUE(eventually([&] {
        const auto names = stored_names(opened_.transferId);
        return std::find(names.begin(), names.end(), name) != names.end() &&
               !std::filesystem::exists(state_path());
      }));
      stop_.set();
      EXPECT_TRUE(finish(running));
      // The repeat registered the same file id again.
      const auto ids = registered_ids();
      // Registrations are the failed ones plus the one that succeeded; for the 401 case that is 1
      // + 1 = 2, all under one file id.
      ASSERT_EQ(ids.size(), static_cast<std::size_t>(c.times) + 1);
      EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u);
      EXPECT_FALSE(std::filesystem::exists(state_path()));
    } else {
      VoidResult ended = finish(running);
      ASSERT_FALSE(ended);
      // The sign-in case is a 401 too, but its code SIGN_IN_REQUIRED makes it unauthenticated and
      // ends the loop, while TOKEN_EXPIRED is repeated.
      EXPECT_EQ(ended.error(), *c.error);
      EXPECT_EQ(registered_ids().size(), 1u);
      // The state stays for the session's end to remove.
      EXPECT_TRUE(std::filesystem::exists(state_path()));
      std::filesystem::remove(state_path());
    }
    // Removing the file keeps each later batch down to that case's own file.
    std::filesystem::remove(folder_ / name);
  }
}

TEST_F(UploadLoopTest, ARetryContinuesTheSavedBatchWithTheSessionsCurrentToken) {
  write("a.bin", std::string(3000, 'a'));
  write("b.bin", std::string(5000, 'b'));
  // The first attempt is held at its first registration and then fails at storage; the retry is
  // held at its first registration again.
  queue_fault({{"method", "POST"}, {"path", transfer_path("/files")}, {"kind", "hold"}});
  // With times 0 the storage fault lasts until the faults are cleared below, so every upload
  // attempt before then fails.
  fail_next("PUT", "/storage/*", 500, 0);
  auto running = start();
  ASSERT_TRUE(eventually([&] { return held_now() == 1; }));
  const upload::UploadResumeState first = saved_state();
  EXPECT_EQ(first.transferId, opened_.transferId);
  EXPECT_EQ(first.senderToken, opened_.senderToken);
  EXPECT_EQ(first.route, "web");
  ASSERT_EQ(first.files.size(), 2u);

  // A heartbeat renews the token meanwhile.
  control("POST", "/settings", {{"rotateSenderTokenOnHeartbeat", true}});
  // A heartbeat sent by hand with rotation on hands out a new token; putting it into the shared
  // session is what the retry should pick up.
  auto rotated = run(api::post_session_action(api_, opened_, "heartbeat"));
  ASSERT_TRUE(rotated);
  const std::string renewed = (*rotated)["senderToken"].get<std::string>();
  ASSERT_NE(renewed, opened_.senderToken);
  run(session_->replace_sender_token(renewed));

  // Queued before the release, so the retry's first registration is held again; the first attempt
  // registered two files, so a third request is the retry's.
  queue_fault({{"method", "POST"}, {"path", transfer_path("/files")}, {"kind", "hold"}});
  control("POST", "/release", json::object());
  ASSERT_TRUE(eventually([&] { return requests("POST", transfer_path("/files")).size() >= 3; }));
  ASSERT_TRUE(eventually([&] { return held_now() == 1; }));
  const upload::UploadResumeState second = saved_state();
  EXPECT_EQ(second.creationRequestId, first.creationRequestId);
  EXPECT_EQ(second.senderToken, renewed);
  ASSERT_EQ(second.files.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(second.files[i].fileId, first.files[i].fileId);
    EXPECT_EQ(second.files[i].planRequestId, first.files[i].planRequestId);
    // The journal of the first attempt was taken into the state: its upload ids stay.
    EXPECT_TRUE(second.files[i].uploadId);
  }
  // Clearing the faults lets the held registration go, and storage takes the files.
  control("POST", "/faults/clear", json::object());
  ASSERT_TRUE(eventually([&] { return stored_names(opened_.transferId).size() == 2; }));
  stop_.set();
  EXPECT_TRUE(finish(running));
  // The retry continued both uploads: one initialisation each, never a second.
  EXPECT_EQ(requests("POST", transfer_path("/uploads")).size(), 2u);
}

// Seventeen files go as a batch of 16 and then a batch of 1.
TEST_F(UploadLoopTest, SeventeenReadyFilesGoAsSixteenThenOneAndAStopBetweenEndsTheLoop) {
  for (int i = 0; i < 17; ++i) {
    write(joined("f", std::to_string(100 + i), ".txt"), std::to_string(i));
  }
  // The files of one batch are registered before the next batch starts.
  auto running = start();
  // Stopped only once the second batch has ended, or the rerun below would resume it.
  ASSERT_TRUE(eventually([&] {
    return stored_names(opened_.transferId).size() == 17 && !std::filesystem::exists(state_path());
  }));
  stop_.set();
  EXPECT_TRUE(finish(running));
  std::vector<std::uint32_t> batch_sizes;
  for (const auto& e : sink_->events()) {
    // Keeps each change of file count among the non-watching events; repeated counts from one
    // batch collapse to one entry.
    if (e.phase != "watching" && (batch_sizes.empty() || batch_sizes.back() != e.fileCount)) {
      batch_sizes.push_back(e.fileCount);
    }
  }
  EXPECT_EQ(batch_sizes, (std::vector<std::uint32_t>{16, 1}));
  const auto registered = requests("POST", transfer_path("/files"));
  ASSERT_EQ(registered.size(), 17u);
  // The numbers 100 to 116 all have three digits, so name order matches number order and f116.txt
  // is registered last.
  EXPECT_EQ(registered[16]["body"]["name"], "f116.txt");

  // Again, with a stop as soon as the first batch is done.
  sink_ = std::make_shared<testing::EventLog>();
  stop_ = StopFlag();
  control("POST", "/log/clear", json::object());
  for (int i = 0; i < 17; ++i) {
    write(joined("f", std::to_string(100 + i), ".txt"), joined("again ", std::to_string(i)));
  }
  StopFlag stop = stop_;
  // The stop flag is set from the sink as soon as the first batch reports all 16 of its files
  // done.
  sink_->on_event([stop](const progress::ProgressEvent& e) {
    if (e.fileCount == 16 && e.filesDone == 16) {
      stop.set();
    }
  });
  running = start();
  EXPECT_TRUE(finish(running));
  // Only the first batch was registered: the stop between batches kept the seventeenth file from
  // going out.
  EXPECT_EQ(requests("POST", transfer_path("/files")).size(), 16u);
}

TEST_F(UploadLoopTest, ADamagedStateFileEndsTheLoopWithTheReadersMessage) {
  write("a.txt", "alpha");
  std::filesystem::create_directories(state_path().parent_path());
  // Cut-off JSON, which the state reader rejects; its error is expected unchanged as the loop's
  // error.
  const std::string damaged = "{\"version\": 2,";
  std::ofstream(state_path()) << damaged;
  const auto expected = upload::read_upload_resume_state(damaged);
  ASSERT_FALSE(expected);
  auto running = start();
  VoidResult ended = finish(running);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), expected.error());
  EXPECT_NE(ended.error().text.find(" at line 1 column "), std::string::npos) << ended.error().text;
  // The state is read before anything is registered, so a damaged file stops the loop with no
  // requests.
  EXPECT_TRUE(requests("POST", transfer_path("/files")).empty());
}

TEST_F(UploadLoopTest, AnEmptyFolderGivesOneWatchingEventPerPassAndNothingElse) {
  // A 100 ms pause between passes gives about five passes in 550 ms; the bounds of 3 to 7 leave
  // room for timing.
  timing_.after_pass = 100ms;
  auto running = start();
  std::this_thread::sleep_for(550ms);
  stop_.set();
  EXPECT_TRUE(finish(running));
  const auto events = sink_->events();
  EXPECT_GE(events.size(), 3u);
  EXPECT_LE(events.size(), 7u);
  for (const auto& e : events) {
    EXPECT_EQ(e.phase, "watching");
    EXPECT_EQ(e.kind, "upload");
    EXPECT_EQ(e.taskId, "watch");
    EXPECT_EQ(e.destDir, std::filesystem::canonical(folder_).string());
  }
  // An empty folder sends no request to any transfer path.
  EXPECT_TRUE(requests("*", "/api/transfers/*").empty());
}

}  // namespace
}  // namespace tovrel::watch
