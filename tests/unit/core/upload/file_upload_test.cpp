/*
 * Exercises upload_file for the single file of a session whose transfer already exists, against a
 * fake service that logs requests and can be told to fail routes. Per the tests, upload_file
 * hashes the file, registers it with the transfer, initialises an upload on the desktop route or
 * the web route, sends the content, and journals the upload id and then the CRC-32. The fixture
 * creates the transfer, persists the resume state and runs upload_file with a fresh context,
 * leaving every change in s.state. Tests then compare s.state against the request log, the
 * journal, the saved state and the context's counters. Looping tests clear the log and faults
 * between cases and give each case its own file name.
 */
#include "core/upload/file_upload.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/api/transfers.hpp"
#include "core/async/mutex.hpp"
#include "tests/unit/core/upload/session_fixture.hpp"

namespace tovrel::upload {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Init path of the desktop route, which has one fixed path; the web route's path depends on the
// transfer, so web_init builds it.
constexpr const char* kDesktopInit = "/api/desktop/v1/uploads/init";

class FileUploadTest : public testing::SessionTest {
 protected:
  // A session of one file whose transfer exists.
  testing::Session created_session(std::uint64_t size, const std::string& name = "s") {
    testing::Session s = new_session(1, size, name);
    // Creation uses the session's creationRequestId. EXPECT is used rather than ASSERT because
    // gtest's ASSERT macros only work in functions returning void. On failure the ids stay empty
    // and the session is still returned.
    auto created = run(api::create_transfer(api_, s.state.creationRequestId));
    EXPECT_TRUE(created);
    if (created) {
      s.state.transferId = created->transferId;
      s.state.senderToken = created->senderToken;
      s.state.slug = created->slug;
    }
    // The state on disk starts equal to s.state, so saved_state(s) later shows only what
    // upload_file persisted.
    EXPECT_TRUE(run(persist_upload_resume_state(s.state_path, s.state)));
    return s;
  }

  std::string web_init(const testing::Session& s) const {
    // Builds /api/transfers/<transferId>/uploads; it dereferences transferId, so it needs a
    // session whose transfer creation succeeded.
    return testing::path_of("/api/transfers/", *s.state.transferId, "/uploads");
  }

  // Runs upload_file for the session's one file; its changes land in s.state, as in live_state.
  VoidResult upload(testing::Session& s) {
    // A new context on every call makes files_done and done_bytes count this run alone. It is kept
    // in context_ so tests can read those counters afterwards.
    context_ = new_context(s);
    const UploadRun session = session_run(s, api_, StopFlag{});
    FileUpload file{0, s.files[0], s.state, context_};
    // With only one file there is no other writer, so a local lock is enough.
    async::AsyncMutex live_lock;
    return run(upload_file(session, file, live_lock, s.state));
  }
};

TEST_F(FileUploadTest, ANewSmallFileIsHashedInitialisedSentAndRecordedInOrder) {
  testing::Session s = created_session(10);
  ASSERT_TRUE(upload(s));
  const auto init = requests("POST", kDesktopInit);
  ASSERT_EQ(init.size(), 1u);
  const auto& c = s.contents[0];
  // The expected CRC-32 covers the whole content, starting from zero; the init body carries it as
  // hex text.
  const std::uint32_t crc = crc32_update(0, c.data(), c.size());
  EXPECT_EQ(init[0]["body"]["crc32"], crc32_hex(crc));
  EXPECT_EQ(init[0]["body"]["fileId"], s.state.files[0].fileId);
  EXPECT_EQ(init[0]["body"]["planRequestId"], s.state.files[0].planRequestId);
  EXPECT_EQ(requests("POST", "/api/transfers/*/files").size(), 1u);
  // Two journal lines: the upload id, then the CRC-32.
  const auto lines = journal(s);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["file"]["uploadId"], *s.state.files[0].uploadId);
  EXPECT_TRUE(lines[0]["file"]["completedCrc32"].is_null());
  EXPECT_EQ(lines[1]["file"]["completedCrc32"], crc);
  // What was persisted matches the in-memory file records, so nothing recorded in s.state was left
  // unsaved.
  EXPECT_EQ(saved_state(s).files, s.state.files);
  EXPECT_EQ(context_->files_done(), 1u);
  EXPECT_EQ(context_->done_bytes(), 10u);
}

TEST_F(FileUploadTest, AFileUploadedEarlierIsOnlyVerified) {
  struct Case {
    bool changed;
  };
  int n = 0;
  for (const Case c : {Case{false}, Case{true}}) {
    SCOPED_TRACE(c.changed);
    control("POST", "/log/clear", json::object());
    // Each case gets a distinct file name, so the two sessions never share a file or state.
    testing::Session s = created_session(100, testing::path_of("v", std::to_string(++n), ""));
    const auto& content = s.contents[0];
    // Setting completedCrc32 to the content's CRC marks the file as already uploaded. upload_file
    // should then only hash it again and compare.
    s.state.files[0].completedCrc32 = crc32_update(0, content.data(), content.size());
    if (c.changed) {
      // One byte differs; size and modification time stay those of the queued file.
      struct stat before {};
      ASSERT_EQ(::stat(s.files[0].path.c_str(), &before), 0);
      std::string other = content;
      // Flipping the low bit of byte 50 keeps the length at 100.
      other[50] = static_cast<char>(other[50] ^ 1);
      write_file(s.files[0].path, other);
      // Restoring the access and modification times leaves size and mtime as they were queued, so
      // only the recomputed CRC-32 can show the change.
      const struct timespec times[2] = {before.st_atim, before.st_mtim};
      ASSERT_EQ(::utimensat(AT_FDCWD, s.files[0].path.c_str(), times, 0), 0);
    }
    VoidResult result = upload(s);
    if (c.changed) {
      EXPECT_EQ(result, fail(CoreError::other("local file changed after it was uploaded: f0.bin")));
    } else {
      EXPECT_TRUE(result);
      // A verified file still counts as done, with all 100 of its bytes.
      EXPECT_EQ(context_->done_bytes(), 100u);
      EXPECT_EQ(context_->files_done(), 1u);
    }
    // Neither the match nor the mismatch sends any request or writes a journal line.
    EXPECT_TRUE(requests("*", "/api/transfers/*").empty());
    EXPECT_TRUE(requests("*", "/api/desktop/v1/uploads*").empty());
    EXPECT_TRUE(journal(s).empty());
  }
}

TEST_F(FileUploadTest, TheDesktopInitialisationFallsBackToTheWebRouteOnce) {
  struct Case {
    // Statuses queued for the desktop init, each answered once, in order. The web vector works the
    // same way for the web init.
    std::vector<int> desktop;  // answers before the service's own
    std::vector<int> web;
    std::size_t desktop_requests;
    std::size_t web_requests;
    std::vector<std::uint32_t> waits;
    int error;  // 0: success
  };
  // Trace of the third case: three 503s are retried after backoffs 1, 2 and 3, and the fourth
  // answer, 404, switches to the web route, which succeeds. The desktop route is asked four times
  // and the web route once. In the last case five 503s exhaust the desktop attempts (waits 1-4)
  // and fail with 503 without ever trying web.
  const std::vector<Case> cases = {
      {{404}, {}, 1, 1, {}, 0},
      {{405}, {}, 1, 1, {}, 0},
      {{503, 503, 503, 404}, {}, 4, 1, {1, 2, 3}, 0},
      {{404}, {404}, 1, 1, {}, 404},
      {{503, 503, 503, 404}, {503}, 4, 1, {1, 2, 3}, 503},
      {{503, 503, 503, 503, 404}, {503}, 5, 1, {1, 2, 3, 4}, 503},
      {{503, 503, 503, 503, 503}, {}, 5, 0, {1, 2, 3, 4}, 503},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The label is desktop count times ten plus web count, for example 41 for the fifth case, so
    // each case is told apart.
    SCOPED_TRACE(c.desktop.size() * 10 + c.web.size());
    control("POST", "/log/clear", json::object());
    file_waits_ = std::make_shared<testing::Backoffs>();
    // The backoff hook appends each argument to a fresh per-case recorder instead of waiting.
    tuning_.file_backoff = std::bind_front(&testing::record_backoff, file_waits_);
    testing::Session s = created_session(100, testing::path_of("r", std::to_string(++n), ""));
    for (int status : c.desktop) {
      fail_route("POST", kDesktopInit, status, 1);
    }
    for (int status : c.web) {
      fail_route("POST", web_init(s), status, 1);
    }
    VoidResult result = upload(s);
    if (c.error == 0) {
      EXPECT_TRUE(result) << format_core_error(result.error());
    } else {
      // A web answer ends the file with that answer's status. The web route is never retried after
      // its failure, and the waits stay those of the desktop attempts.
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().status, c.error);
      expect_no_token(result.error(), s.state);
    }
    EXPECT_EQ(requests("POST", kDesktopInit).size(), c.desktop_requests);
    EXPECT_EQ(requests("POST", web_init(s)).size(), c.web_requests);
    EXPECT_EQ(file_waits_->seen(), c.waits);
    // The route switches exactly when any web request was sent.
    const bool switched = c.web_requests > 0;
    EXPECT_EQ(s.state.route, switched ? "web" : "desktop");
    // The switch is in the journal before the first web request relies on it.
    const auto lines = journal(s);
    // The first journal line records the web route before any upload id exists.
    ASSERT_FALSE(switched && lines.empty());
    if (switched) {
      EXPECT_EQ(lines[0]["route"], "web");
      EXPECT_TRUE(lines[0]["file"]["uploadId"].is_null());
    }
    EXPECT_EQ(saved_state(s).route, s.state.route);
    // Faults are cleared so that none queued for this case can answer a request of the next.
    control("POST", "/faults/clear", json::object());
  }
}

TEST_F(FileUploadTest, ASavedWebRouteNeverTriesTheDesktopInitialisation) {
  testing::Session s = created_session(100);
  s.state.route = "web";
  // The route comes from the saved state, so the 404 on web ends the upload and there is no
  // fallback in either direction.
  fail_route("POST", web_init(s), 404, 1);
  VoidResult result = upload(s);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().status, 404);
  EXPECT_TRUE(requests("POST", kDesktopInit).empty());
  EXPECT_EQ(requests("POST", web_init(s)).size(), 1u);
}

TEST_F(FileUploadTest, TheRegistrationWaitsAfterThrottlingAndBacksOffAfterOtherErrors) {
  struct Case {
    int status;
    int times;
    std::size_t requests;
    std::size_t throttle_waits;
    std::vector<std::uint32_t> backoffs;
    bool ok;
  };
  // Traces: 429 four times, then success, gives five requests and four 30 s sleeps. 429 five times
  // fails after five requests with four sleeps, since no sleep follows the last attempt. 503 uses
  // the backoff hook with waits 1-4 instead. 400 is not retried.
  const std::vector<Case> cases = {
      {429, 4, 5, 4, {}, true},
      {429, 5, 5, 4, {}, false},
      {503, 5, 5, 0, {1, 2, 3, 4}, false},
      {400, 1, 1, 0, {}, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status * 10 + c.times);
    control("POST", "/log/clear", json::object());
    file_waits_ = std::make_shared<testing::Backoffs>();
    tuning_.file_backoff = std::bind_front(&testing::record_backoff, file_waits_);
    file_sleeps_ = std::make_shared<testing::Sleeps>();
    tuning_.file_sleep = std::bind_front(&testing::record_sleep, file_sleeps_);
    testing::Session s = created_session(100, testing::path_of("g", std::to_string(++n), ""));
    fail_route("POST", testing::path_of("/api/transfers/", *s.state.transferId, "/files"), c.status,
               c.times);
    VoidResult result = upload(s);
    EXPECT_EQ(static_cast<bool>(result), c.ok);
    EXPECT_EQ(requests("POST", "/api/transfers/*/files").size(), c.requests);
    EXPECT_EQ(file_sleeps_->seen(), std::vector<async::Clock::duration>(c.throttle_waits, 30s));
    EXPECT_EQ(file_waits_->seen(), c.backoffs);
    if (!c.ok) {
      // Registration comes before initialisation, so a failed registration never reaches the init
      // route.
      EXPECT_TRUE(requests("POST", kDesktopInit).empty());
    }
    control("POST", "/faults/clear", json::object());
  }
}

TEST_F(FileUploadTest, AStatusThatSaysCompleteEndsTheFileWithoutContent) {
  testing::Session s = created_session(100);
  ASSERT_TRUE(upload(s));
  // A later run that lost the CRC-32 line: the service reports the upload complete.
  s.state.files[0].completedCrc32.reset();
  ASSERT_TRUE(run(persist_upload_resume_state(s.state_path, s.state)));
  control("POST", "/log/clear", json::object());
  ASSERT_TRUE(upload(s));
  EXPECT_TRUE(requests("POST", kDesktopInit).empty());
  EXPECT_EQ(requests("GET", "/api/desktop/v1/uploads/*/status").size(), 1u);
  EXPECT_TRUE(requests("PUT", "/storage/*").empty());
  EXPECT_TRUE(requests("POST", "/api/desktop/v1/uploads/*/complete").empty());
  const auto& c = s.contents[0];
  // The CRC-32 is recomputed from the local content, because no content is sent on this path.
  EXPECT_EQ(s.state.files[0].completedCrc32, crc32_update(0, c.data(), c.size()));
  const auto lines = journal(s);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_FALSE(lines[0]["file"]["completedCrc32"].is_null());
}

TEST_F(FileUploadTest, UploadIdsThatAreNoResourceIdsAreNeitherRecordedNorSent) {
  testing::Session s = created_session(100);
  // The init answer is otherwise well formed, so only its uploadId, which contains path
  // separators, causes the refusal.
  queue_fault({{"path", kDesktopInit},
               {"method", "POST"},
               {"kind", "status"},
               {"status", 200},
               {"body",
                {{"uploadId", "../../etc"},
                 {"mode", "s3_single_put"},
                 {"fileSize", "100"},
                 {"partSize", "100"},
                 {"partCount", 1},
                 {"uploadUrl", "http://127.0.0.1:1/x"}}}});
  VoidResult result = upload(s);
  EXPECT_EQ(result, fail(CoreError::other("Invalid resource id.")));
  // The refused id is neither stored in the state nor journalled.
  EXPECT_FALSE(s.state.files[0].uploadId);
  EXPECT_TRUE(journal(s).empty());

  // A saved one is not asked about.
  control("POST", "/faults/clear", json::object());
  control("POST", "/log/clear", json::object());
  // A saved id is checked before use: "up_1.2" fails with the same error before any request is
  // sent.
  s.state.files[0].uploadId = "up_1.2";
  EXPECT_EQ(upload(s), fail(CoreError::other("Invalid resource id.")));
  EXPECT_TRUE(requests("*", "/api/desktop/v1/uploads*").empty());
  EXPECT_TRUE(requests("*", "/api/transfers/*").empty());
}

}  // namespace
}  // namespace tovrel::upload
