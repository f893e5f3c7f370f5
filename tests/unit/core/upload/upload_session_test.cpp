/*
 * Tests run_upload_session against a fake server that the fixture drives through control requests.
 * Each test builds a session of generated files, optionally queues faults (failures or holds on a
 * route), runs the session, and then checks the server's request log, the returned outcome, the
 * in-memory resume state and the state saved on disk with its journal. Tests that inspect a run
 * midway start it on a second thread, wait until a held request shows up, look at the saved state,
 * and then release it. WatchBatchSessionTest seeds a state that already names a transfer and the
 * web route, and can run the session under a stop flag. Looped cases clear the log and faults
 * between cases so that request counts belong to one case.
 */
#include "core/upload/upload_session.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/async/until_stopped.hpp"
#include "core/limits/transfer_limits.hpp"
#include "tests/unit/core/upload/session_fixture.hpp"

namespace tovrel::upload {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// kCreate is the route that creates a transfer, and its body carries only the creationRequestId.
// kFinalizeAny's star matches any transfer id.
constexpr const char* kCreate = "/api/desktop/v1/transfers";
constexpr const char* kFinalizeAny = "/api/transfers/*/finalize";

// Adds checks against the fake server's stored files and a count of finalize requests to the
// shared session fixture.
class UploadSessionTest : public testing::SessionTest {
 protected:
  // Every file of the session is stored, complete, with its content's CRC-32.
  void expect_all_stored(const testing::Session& s) {
    // An ASSERT in a void helper returns only from this helper; the calling test goes on, but the
    // failure is recorded.
    ASSERT_TRUE(s.state.transferId);
    // Only the names the server marks complete are collected; a file that is registered but
    // unfinished counts as missing.
    const auto stored =
        control("GET", testing::path_of("/transfers/", *s.state.transferId, "/files"))["files"];
    std::set<std::string> complete;
    for (const auto& f : stored) {
      if (f["complete"] == true) {
        complete.insert(f["name"].get<std::string>());
      }
    }
    // s.files, s.contents and s.state.files share their indices, so entry i of each describes the
    // same file.
    for (std::size_t i = 0; i < s.files.size(); ++i) {
      EXPECT_TRUE(complete.contains(s.files[i].relativePath)) << s.files[i].relativePath;
      const auto& c = s.contents[i];
      // The expected value is a CRC-32 over the whole content, starting from 0, so a partial or
      // resent part would show here as a mismatch.
      EXPECT_EQ(s.state.files[i].completedCrc32, crc32_update(0, c.data(), c.size()));
      EXPECT_TRUE(s.state.files[i].uploadId);
    }
  }

  // Counts finalize POSTs to any transfer in the request log.
  std::size_t finalize_count() { return requests("POST", kFinalizeAny).size(); }
};

TEST_F(UploadSessionTest, ANewPushCreatesItsTransferUploadsEveryFileAndFinalizes) {
  // Three files of 1000 bytes, which is why done_bytes must reach 3000 below.
  testing::Session s = new_session(3, 1000);
  auto outcome = run_session(s);
  ASSERT_TRUE(outcome) << format_core_error(outcome.error());
  ASSERT_TRUE(s.state.transferId && s.state.senderToken && s.state.slug);
  // Exactly one creation, with nothing in its body but the session's creationRequestId.
  const auto created = requests("POST", kCreate);
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0]["body"], json({{"creationRequestId", s.state.creationRequestId}}));
  EXPECT_EQ(outcome->slug, *s.state.slug);
  // The returned link must end with "/t/" followed by the slug saved in the state.
  const std::string link_tail = testing::path_of("/t/", *s.state.slug, "");
  EXPECT_TRUE(outcome->link.ends_with(link_tail)) << outcome->link;
  EXPECT_EQ(finalize_count(), 1u);
  expect_all_stored(s);
  // Saved before the finalize request: the transfer, every CRC-32 and the attempt itself.
  const UploadResumeState saved = saved_state(s);
  EXPECT_EQ(saved.transferId, s.state.transferId);
  EXPECT_TRUE(saved.finalizeAttempted);
  for (std::size_t i = 0; i < saved.files.size(); ++i) {
    EXPECT_EQ(saved.files[i].completedCrc32, s.state.files[i].completedCrc32);
  }
  // After a successful run no journal file is left next to the state file.
  EXPECT_FALSE(std::filesystem::exists(upload_journal_path(s.state_path)));
  EXPECT_EQ(context_->files_done(), 3u);
  EXPECT_EQ(context_->done_bytes(), 3000u);
  const auto events = sink_->events();
  ASSERT_FALSE(events.empty());
  // Finalizing is the last phase reported to the sink.
  EXPECT_EQ(events.back().phase, "finalizing");
}

TEST_F(UploadSessionTest, OneFailedFileStopsTheUnstartedFilesAndIsTheSessionsError) {
  // Forty files of 700 bytes each, so the batch runs past the in-flight bound.
  testing::Session s = new_session(40, 700);
  // Files 3 and 39 change after they were queued. File 3 fails once file 0 gives its start
  // permit on, while 24 files are in flight and none has finished; file 39 never starts.
  write_file(s.files[3].path, std::string(701, 'x'));
  write_file(s.files[39].path, std::string(702, 'y'));
  auto outcome = run_session(s);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(),
            CoreError::other("upload source size changed from 700 to 701: f3.bin"));
  ASSERT_TRUE(s.state.transferId);
  // The other files in flight ran to their end; files 24-39 sent nothing.
  std::set<std::string> in_flight;
  // The first kMaxSessionFilesInFlight files are the ones that started. File 3 failed before it
  // got an upload id, and each of the others finished with a CRC-32.
  for (std::size_t i = 0; i < kMaxSessionFilesInFlight; ++i) {
    if (i == 3) {
      EXPECT_FALSE(s.state.files[i].uploadId);
      continue;
    }
    in_flight.insert(s.state.files[i].fileId);
    EXPECT_TRUE(s.state.files[i].completedCrc32) << i;
  }
  // The server's registered files are exactly those in-flight ids, so file 3 never registered and
  // no later file did either.
  EXPECT_EQ(registered_file_ids(*s.state.transferId), in_flight);
  for (std::size_t i = kMaxSessionFilesInFlight; i < 40; ++i) {
    EXPECT_FALSE(s.state.files[i].uploadId) << i;
  }
  // One init per registered file shows that the failed file sent no init.
  EXPECT_EQ(requests("POST", "/api/desktop/v1/uploads/init").size(), in_flight.size());
  EXPECT_EQ(finalize_count(), 0u);
  // The state handed back is also what the journal holds.
  EXPECT_EQ(saved_state(s).files, s.state.files);
}

TEST_F(UploadSessionTest, FinalizeRetriesTransientErrorsAndClearsTheAttemptOnlyForOptionErrors) {
  // Per case: the status and code the finalize route fails with, how many times it fails, the
  // finalize requests expected, the backoff arguments recorded, and whether finalizeAttempted
  // stays set.
  struct Case {
    int status;
    const char* code;
    int times;
    std::size_t requests;
    std::vector<std::uint32_t> waits;
    bool attempted;
  };
  // A 503 that fails five times gives five requests with backoffs 1, 2, 3 and 4 between them
  // before the error ends the run. The three option errors clear the attempt.
  // TRANSACTIONAL_EMAIL_OFF keeps it although it shares status 422 with
  // TRANSACTIONAL_EMAIL_DISABLED, so the code decides, not the status.
  const std::vector<Case> cases = {
      {503, "UNAVAILABLE", 5, 5, {1, 2, 3, 4}, true},
      {422, "TRANSACTIONAL_EMAIL_DISABLED", 1, 1, {}, false},
      {400, "INVALID_EXPIRY", 1, 1, {}, false},
      {400, "FINALIZE_OPTIONS_INVALID", 1, 1, {}, false},
      {422, "TRANSACTIONAL_EMAIL_OFF", 1, 1, {}, true},
      {409, "CONFLICT", 1, 1, {}, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    control("POST", "/log/clear", json::object());
    // A fresh Backoffs per case keeps seen() to this case's waits only.
    finalize_waits_ = std::make_shared<testing::Backoffs>();
    tuning_.backoff = std::bind_front(&testing::record_backoff, finalize_waits_);
    // path_of joins its parts, so the cases are named fin1, fin2, and so on.
    testing::Session s = new_session(1, 10, testing::path_of("fin", std::to_string(++n), ""));
    fail_route("POST", kFinalizeAny, c.status, c.times, c.code);
    auto outcome = run_session(s);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().status, c.status);
    EXPECT_EQ(outcome.error().code, c.code);
    expect_no_token(outcome.error(), s.state);
    EXPECT_EQ(finalize_count(), c.requests);
    EXPECT_EQ(finalize_waits_->seen(), c.waits);
    EXPECT_EQ(s.state.finalizeAttempted, c.attempted);
    EXPECT_EQ(saved_state(s).finalizeAttempted, c.attempted);
    // Clears whatever failures are left so that they cannot reach the next case.
    control("POST", "/faults/clear", json::object());
  }
}

TEST_F(UploadSessionTest, AChangedFinalizeIntentUploadsEveryFileButSendsNoFinalize) {
  testing::Session s = new_session(2, 100);
  // Without the stored finalize body hash, the finalize intent no longer matches the state. The
  // files still upload, but the finalize is refused before any request is sent.
  s.state.finalizeBodySha256.reset();
  auto outcome = run_session(s);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), CoreError::other("resume finalize intent changed after upload began"));
  expect_all_stored(s);
  EXPECT_EQ(finalize_count(), 0u);
  EXPECT_FALSE(s.state.finalizeAttempted);
}

TEST_F(UploadSessionTest, AResumedUploadContinuesWhereTheEarlierRunStopped) {
  // An 11 MiB file, which goes to storage as three PUTs.
  testing::Session s = new_session(1, 11 * 1024 * 1024);
  // The first run stores every part, but its completion is refused for good.
  fail_route("POST", "/api/desktop/v1/uploads/*/complete", 400, 1, "BAD_COMPLETION");
  auto first = run_session(s);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().code, "BAD_COMPLETION");
  ASSERT_TRUE(s.state.files[0].uploadId);
  EXPECT_FALSE(s.state.files[0].completedCrc32);
  const std::string upload_id = *s.state.files[0].uploadId;
  EXPECT_EQ(requests("PUT", "/storage/tovrel-fake/*").size(), 3u);
  // What a later run loads is the saved state with its journal.
  UploadResumeState resumed = saved_state(s);
  EXPECT_EQ(resumed.files[0].uploadId, upload_id);
  // A later run starts from the saved state, which includes the upload id from the journal.
  s.state = resumed;
  // Clearing the log makes every count below refer to the second run alone.
  control("POST", "/log/clear", json::object());

  auto second = run_session(s);
  ASSERT_TRUE(second) << format_core_error(second.error());
  // The transfer is confirmed by its request id; the file is registered again and its upload is
  // asked for, not initialised anew; no part goes to storage again.
  EXPECT_EQ(requests("POST", kCreate).size(), 1u);
  EXPECT_EQ(requests("POST", "/api/transfers/*/files").size(), 1u);
  EXPECT_TRUE(requests("POST", "/api/desktop/v1/uploads/init").empty());
  EXPECT_EQ(
      requests("GET", testing::path_of("/api/desktop/v1/uploads/", upload_id, "/status")).size(),
      1u);
  EXPECT_TRUE(requests("PUT", "/storage/tovrel-fake/*").empty());
  EXPECT_EQ(
      requests("POST", testing::path_of("/api/desktop/v1/uploads/", upload_id, "/complete")).size(),
      1u);
  EXPECT_EQ(s.state.files[0].uploadId, upload_id);
  expect_all_stored(s);
}

TEST_F(UploadSessionTest, SavedFactsAreDurableBeforeTheRequestsThatRelyOnThem) {
  testing::Session s = new_session(1, 1000);
  // Holds the first storage PUT and the finalize POST, the two points at which the saved state is
  // checked.
  queue_fault({{"path", "/storage/tovrel-fake/*"}, {"method", "PUT"}, {"kind", "hold"}});
  queue_fault({{"path", kFinalizeAny}, {"method", "POST"}, {"kind", "hold"}});
  std::optional<Result<UploadOutcome>> outcome;
  // The session runs on its own thread so that this thread can inspect the files while requests
  // are held.
  std::thread pushing([&] { outcome = run_session(s); });

  ASSERT_EQ(wait_held(1), 1u);
  // Sending content: the transfer is saved and the journal holds the upload id.
  {
    const UploadResumeState saved = saved_state(s);
    ASSERT_TRUE(saved.transferId);
    ASSERT_TRUE(saved.files[0].uploadId);
    EXPECT_FALSE(saved.files[0].completedCrc32);
    const auto lines = journal(s);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["file"]["uploadId"], *saved.files[0].uploadId);
  }
  control("POST", "/release", json::object());

  // Waits up to 30s for the finalize POST to reach the log, so that the following wait_held
  // applies to it rather than to the PUT just released.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (requests("POST", kFinalizeAny).empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(wait_held(1), 1u);
  // Finalizing: the attempt and the file's CRC-32 are in the state file.
  {
    const UploadResumeState saved = saved_state(s);
    EXPECT_TRUE(saved.finalizeAttempted);
    EXPECT_TRUE(saved.files[0].completedCrc32);
    EXPECT_TRUE(journal(s).empty());
  }
  control("POST", "/release", json::object());
  pushing.join();
  // outcome is empty if the thread never set it, hence the "none" text.
  ASSERT_TRUE(outcome && *outcome) << (outcome ? format_core_error(outcome->error()) : "none");
}

TEST_F(UploadSessionTest, AResumedPushConfirmsItsTransferAndUsesTheRotatedSenderToken) {
  // With rotation on, each creation call, including a repeated one, hands out a new sender token.
  control("POST", "/settings", {{"rotateSenderTokenOnCreate", true}});
  testing::Session s = new_session(2, 100);
  // Created in an earlier run that stopped before any file.
  auto created = run(api::create_transfer(api_, s.state.creationRequestId));
  ASSERT_TRUE(created);
  s.state.transferId = created->transferId;
  s.state.senderToken = created->senderToken;
  s.state.slug = created->slug;

  auto outcome = run_session(s);
  ASSERT_TRUE(outcome) << format_core_error(outcome.error());
  // Confirming the transfer by repeating the creation rotated the token. The session uses the new
  // one and saves it.
  EXPECT_NE(s.state.senderToken, created->senderToken);
  EXPECT_EQ(saved_state(s).senderToken, s.state.senderToken);
  expect_all_stored(s);
}

TEST_F(UploadSessionTest, AResumedPushWithAChangedTransferIdentityStartsNoFile) {
  testing::Session s = new_session(1, 100);
  // The server confirms the creationRequestId as a different transfer, so the run stops before
  // registering any file and leaves the stored identity unchanged.
  s.state.transferId = "tr_not_this_one";
  s.state.senderToken = "st_old";
  s.state.slug = "old";
  auto outcome = run_session(s);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), CoreError::other("server changed the resumed transfer identity"));
  EXPECT_EQ(s.state.transferId, "tr_not_this_one");
  EXPECT_TRUE(requests("POST", "/api/transfers/*/files").empty());
}

TEST_F(UploadSessionTest, AStartingFileConfirmsTheTransferAgainOnceTheConfirmationIsOld) {
  control("POST", "/settings", {{"rotateSenderTokenOnCreate", true}});
  struct Case {
    std::chrono::steady_clock::duration max_age;
    std::size_t creations;
  };
  // A one-hour maximum age means the creation at the start of the run is still fresh, giving one
  // creation. An age of zero makes the starting file confirm again, giving two.
  const std::vector<Case> cases = {{3600s, 1}, {0s, 2}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.creations);
    control("POST", "/log/clear", json::object());
    tuning_.confirmation_max_age = c.max_age;
    testing::Session s = new_session(1, 100, testing::path_of("conf", std::to_string(++n), ""));
    auto outcome = run_session(s);
    ASSERT_TRUE(outcome) << format_core_error(outcome.error());
    EXPECT_EQ(requests("POST", kCreate).size(), c.creations);
    // The token of the last creation is the one saved (the older one no longer works).
    EXPECT_EQ(saved_state(s).senderToken, s.state.senderToken);
    expect_all_stored(s);
  }
}

TEST_F(UploadSessionTest, FilesThatStartAfterARouteSwitchTakeTheWebRoute) {
  // One more file than the in-flight bound, so the last file waits for a place.
  testing::Session s = new_session(kMaxSessionFilesInFlight + 1, 100);
  // A single 404 on the desktop init switches the session to the web route for the files that
  // start afterwards.
  fail_route("POST", "/api/desktop/v1/uploads/init", 404, 1);
  auto outcome = run_session(s);
  ASSERT_TRUE(outcome) << format_core_error(outcome.error());
  EXPECT_EQ(s.state.route, "web");
  // The last file starts only after another one finished, so after the switch.
  const std::string last = s.files.back().relativePath;
  for (const auto& entry : requests("POST", "/api/desktop/v1/uploads/init")) {
    EXPECT_NE(entry["body"]["fileName"], last);
  }
  const auto web =
      requests("POST", testing::path_of("/api/transfers/", *s.state.transferId, "/uploads"));
  // The last file must appear exactly once among the web upload requests.
  std::size_t last_on_web = 0;
  for (const auto& entry : web) {
    last_on_web += entry["body"]["fileName"] == last ? 1 : 0;
  }
  EXPECT_EQ(last_on_web, 1u);
  EXPECT_EQ(saved_state(s).route, "web");
  expect_all_stored(s);
}

TEST_F(UploadSessionTest, WithFinalizeOffTheSessionReturnsTheSlugAndSendsNoFinalize) {
  // A watch batch: its state already names the transfer and takes the web route.
  auto seeded = control("POST", "/transfers", json::object());
  testing::Session s = new_session(2, 100);
  s.state.transferId = seeded["id"].get<std::string>();
  s.state.senderToken = seeded["senderToken"].get<std::string>();
  s.state.slug = "batch-slug";
  s.state.route = "web";
  s.state.finalizeBodySha256.reset();
  // The false argument turns finalize off, so the outcome carries an empty link and the slug
  // already in the state.
  auto outcome = run_session(s, false);
  ASSERT_TRUE(outcome) << format_core_error(outcome.error());
  // The outcome has an empty link and the slug that was in the state.
  EXPECT_EQ(*outcome, (UploadOutcome{"", "batch-slug"}));
  EXPECT_TRUE(requests("POST", kCreate).empty());
  EXPECT_EQ(finalize_count(), 0u);
  EXPECT_TRUE(requests("POST", "/api/desktop/v1/uploads/init").empty());
  EXPECT_EQ(
      requests("POST", testing::path_of("/api/transfers/", *s.state.transferId, "/uploads")).size(),
      2u);
  expect_all_stored(s);
  for (const auto& event : sink_->events()) {
    EXPECT_NE(event.phase, "finalizing");
  }
}

TEST_F(UploadSessionTest, AFailedTransferCreationStartsNothingAndLeavesTheState) {
  testing::Session s = new_session(1, 100);
  // A copy of the state, to show that a failed creation writes nothing into it.
  const UploadResumeState before = s.state;
  // Five failures: five creation requests with four sleeps between them, and then the 503 is
  // returned.
  fail_route("POST", kCreate, 503, 5);
  auto outcome = run_session(s);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().status, 503);
  EXPECT_EQ(requests("POST", kCreate).size(), 5u);
  EXPECT_EQ(creation_sleeps_->seen().size(), 4u);
  EXPECT_EQ(s.state, before);
}

TEST_F(UploadSessionTest, AStopEndsEveryFileAsCancelledAndSendsNoFinalize) {
  testing::Session s = new_session(3, 100);
  // The flag is set before the run, so every file ends as cancelled before it registers.
  StopFlag stop;
  stop.set();
  auto outcome = run_session(s, true, stop);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), CoreError::cancelled());
  // The transfer is still created: the session itself never reads the flag.
  EXPECT_EQ(requests("POST", kCreate).size(), 1u);
  EXPECT_TRUE(requests("POST", "/api/transfers/*/files").empty());
  EXPECT_EQ(finalize_count(), 0u);
  EXPECT_FALSE(s.state.finalizeAttempted);
}

TEST_F(UploadSessionTest, ProgressIsSampledOnEveryTickWhileFilesAreInFlight) {
  struct Case {
    std::chrono::steady_clock::duration period;
    std::size_t at_least;
    std::size_t at_most;
  };
  // A 250ms period over the 1s window gives 3 to 6 events, which leaves room for scheduling
  // jitter. An hour-long period gives none.
  const std::vector<Case> cases = {{250ms, 3, 6}, {1h, 0, 0}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at_least);
    tuning_.sample_period = c.period;
    testing::Session s = new_session(1, 100, testing::path_of("tick", std::to_string(++n), ""));
    // Holding the registration stops all file progress, so every event counted in the window comes
    // from a tick.
    queue_fault({{"path", "/api/transfers/*/files"}, {"method", "POST"}, {"kind", "hold"}});
    std::optional<Result<UploadOutcome>> outcome;
    std::thread pushing([&] { outcome = run_session(s); });
    ASSERT_EQ(wait_held(1), 1u);
    // Nothing moves while the registration is held: only the ticks report.
    const std::size_t before = sink_->events().size();
    std::this_thread::sleep_for(1s);
    const std::size_t during = sink_->events().size() - before;
    control("POST", "/release", json::object());
    pushing.join();
    ASSERT_TRUE(outcome && *outcome);
    EXPECT_GE(during, c.at_least);
    EXPECT_LE(during, c.at_most);
  }
}

// A file that finishes hands its place to the next one at once: with ticks an hour apart and
// one file held in flight, the files beyond the in-flight bound still start and finish.
TEST_F(UploadSessionTest, AFinishedFilesPlaceIsTakenWithoutWaitingForATick) {
  // With ticks an hour apart, only a file finishing can start the next one.
  tuning_.sample_period = 1h;
  // Six files beyond the bound: with one file held, the other count − 1 must all finish.
  const std::size_t count = kMaxSessionFilesInFlight + 6;
  testing::Session s = new_session(count, 100);
  queue_fault({{"path", "/api/transfers/*/files"}, {"method", "POST"}, {"kind", "hold"}});
  std::optional<Result<UploadOutcome>> outcome;
  std::thread pushing([&] { outcome = run_session(s); });
  ASSERT_EQ(wait_held(1), 1u);
  // The sink's events, since the context is the pushing thread's.
  auto files_done = [&]() -> std::size_t {
    const auto events = sink_->events();
    return events.empty() ? 0 : events.back().filesDone;
  };
  const auto until = std::chrono::steady_clock::now() + 30s;
  // Polls for up to 30s until every file except the held one has finished.
  while (files_done() < count - 1 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(files_done(), count - 1);
  control("POST", "/release", json::object());
  pushing.join();
  ASSERT_TRUE(outcome && *outcome);
  expect_all_stored(s);
  // The held file also finishes after the release, so the context counts all of them.
  EXPECT_EQ(context_->files_done(), count);
}

// A watch batch: the state names the watch transfer, its sender token and the web route.
class WatchBatchSessionTest : public UploadSessionTest {
 protected:
  // Seeds a transfer on the server and uses its id, sender token and slug. Clearing the finalize
  // hash matches a session run with finalize off.
  testing::Session batch(std::size_t count, std::uint64_t size) {
    auto seeded = control("POST", "/transfers", json::object());
    testing::Session s = new_session(count, size);
    s.state.transferId = seeded["id"].get<std::string>();
    s.state.senderToken = seeded["senderToken"].get<std::string>();
    s.state.slug = seeded["slug"].get<std::string>();
    s.state.route = "web";
    s.state.finalizeBodySha256.reset();
    return s;
  }

  // The session under the stop flag, as a watch runs it; `stop_when_held` sets the flag once
  // that many requests are held. The time from the stop to the end is returned too.
  std::pair<Result<UploadOutcome>, std::chrono::steady_clock::duration> run_until_stopped(
      testing::Session& s, std::shared_ptr<api::ApiClient> api, std::size_t stop_when_held) {
    // Replaces the fixture's context with one for this session.
    context_ = new_context(s);
    StopFlag stop;
    std::chrono::steady_clock::time_point stopped_at;
    // The stopper waits until stop_when_held requests are held, notes the time and sets the flag,
    // so `took` measures how long the stop takes to end the run.
    std::thread stopper([&] {
      wait_held(stop_when_held);
      stopped_at = std::chrono::steady_clock::now();
      stop.set();
    });
    const UploadRun session = session_run(s, std::move(api), stop);
    // until_stopped wraps the session so that the stop flag can end it while a request is held.
    auto outcome = run(
        async::until_stopped(run_upload_session(session, s.files, options_, s.state, false), stop));
    const auto ended = std::chrono::steady_clock::now();
    stopper.join();
    return {std::move(outcome), ended - stopped_at};
  }

  // Clearing the faults lets every held request go.
  std::size_t wait_held_gone() {
    // Polls for up to 10s and returns the number still held, which is 0 once all have gone.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (held_now() > 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    return held_now();
  }

  // Every gate must be back to its full count of permits and no upload may be active, so the
  // cancelled files gave back everything they held.
  static void expect_nothing_held(const api::ApiClient& api) {
    const limits::TransferLimits& l = *api.limits;
    EXPECT_EQ(l.gates.file_starts.available(), limits::kFileStartPermits);
    EXPECT_EQ(l.gates.hash_passes.available(), limits::kHashPassPermits);
    EXPECT_EQ(l.gates.part_puts.available(), limits::kPartPutPermits);
    EXPECT_EQ(l.gates.completions.available(), limits::kCompletionPermits);
    EXPECT_EQ(l.upload->active(), 0u);
  }
};

TEST_F(WatchBatchSessionTest, NeedsNoSignInAndNeverCreatesConfirmsOrFinalizes) {
  // A confirmation of any age would be due for a push; a watch batch never asks for one.
  tuning_.confirmation_max_age = 0s;
  testing::Session s = batch(3, 100);
  context_ = new_context(s);
  control("POST", "/log/clear", json::object());
  // A client that is not signed in: the batch relies on the state's sender token alone.
  auto signed_out = client();
  const UploadRun session = session_run(s, signed_out, {});
  auto outcome = run(run_upload_session(session, s.files, options_, s.state, false));
  ASSERT_TRUE(outcome) << format_core_error(outcome.error());
  EXPECT_TRUE(requests("POST", kCreate).empty());
  EXPECT_TRUE(requests("POST", "/api/desktop/v1/auth/refresh").empty());
  EXPECT_EQ(finalize_count(), 0u);
  EXPECT_TRUE(requests("*", "/api/desktop/*").empty());
  const auto calls = requests("*", testing::path_of("/api/transfers/", *s.state.transferId, "/*"));
  // All calls under the transfer use the sender token, and none go to desktop routes.
  EXPECT_GE(calls.size(), 6u);  // at least a registration and an initialisation per file
  for (const auto& call : calls) {
    EXPECT_EQ(call["auth"], "sender") << call.dump();
  }
  expect_all_stored(s);
}

TEST_F(WatchBatchSessionTest, HandsItsStateBackAfterAFailedFile) {
  testing::Session s = batch(2, 100);
  // The web upload route fails once with a 400, so one of the two files fails and the other
  // completes.
  fail_route("POST", testing::path_of("/api/transfers/", *s.state.transferId, "/uploads"), 400, 1,
             "BAD_UPLOAD");
  auto outcome = run_session(s, false);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().status, 400);
  std::size_t complete = 0;
  for (const auto& file : s.state.files) {
    complete += file.completedCrc32 && file.uploadId ? 1 : 0;
  }
  EXPECT_EQ(complete, 1u);
  // The state the run handed back is the same as what was saved.
  EXPECT_EQ(saved_state(s).files, s.state.files);
}

TEST_F(WatchBatchSessionTest, AStopCutsEveryHeldStepAtOnceAndGivesBackWhatTheFilesHeld) {
  struct Case {
    std::string method;
    std::string path;  // under the transfer, or storage
    bool upload_started;
  };
  // Holds at registration and at upload init come before any upload id exists. A hold at a storage
  // PUT comes after one has been journaled.
  const std::vector<Case> cases = {
      {"POST", "/files", false},
      {"POST", "/uploads", false},
      {"PUT", "/storage/*", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    testing::Session s = batch(3, 100);
    const std::string path = c.path.starts_with("/storage")
                                 ? c.path
                                 : testing::path_of("/api/transfers/", *s.state.transferId, c.path);
    queue_fault({{"method", c.method}, {"path", path}, {"kind", "hold"}, {"times", 0}});
    // Sets the stop as soon as one request is held.
    auto [outcome, took] = run_until_stopped(s, api_, 1);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), CoreError::cancelled());
    // Ending in under 1s shows that the stop cut the held request instead of waiting for it.
    EXPECT_LT(took, 1s);
    expect_nothing_held(*api_);
    // The state came back with what was journaled before the stop.
    bool any_upload_id = false;
    for (const auto& file : s.state.files) {
      any_upload_id = any_upload_id || file.uploadId.has_value();
    }
    EXPECT_EQ(any_upload_id, c.upload_started);
    EXPECT_EQ(saved_state(s).files, s.state.files);
    // Clears the faults, waits for all held requests to go, and then clears the log, so the next
    // case starts with nothing held and an empty log.
    control("POST", "/faults/clear", json::object());
    EXPECT_EQ(wait_held_gone(), 0u);
    control("POST", "/log/clear", json::object());
  }
}

}  // namespace
}  // namespace tovrel::upload
