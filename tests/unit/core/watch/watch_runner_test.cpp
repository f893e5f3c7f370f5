/*
 * Exercises the watch command from its input checks to the end of a run. Two plain tests pin down
 * the upload-link check and the order in which a lost session, the upload loop's error and the
 * close result decide the outcome. The fixture tests start run_watch_command on the runtime
 * against the local service and steer it with queued faults, held requests and the stop flag. They
 * then read back the service's request log, its watch sessions and the events the sink collected,
 * taking each run's outcome from the last event once the future has finished.
 */
#include "core/watch/watch_runner.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/api/auth_calls.hpp"
#include "core/api/session_loader.hpp"
#include "core/watch/upload_loop.hpp"
#include "core/watch/watch_command.hpp"
#include "tests/unit/core/watch/watch_fixture.hpp"

namespace tovrel::watch {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Forty-eight hex characters, the length the link check takes as a token.
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef";

// A token passes only as exactly 48 hex characters straight after a root "/u/", with an optional
// query or fragment. The origin must match the server's in scheme, host and effective port,
// compared without case, so an explicit :443 and none are the same. A wrong origin has its own
// message, a malformed path gets "Invalid upload link.", and a server with no scheme fails with
// the URL parser's text.
TEST(UploadLinkCheck, AcceptsOnlyTheServersOriginAndAnUploadPath) {
  struct Case {
    std::string link;
    std::string server;
    std::optional<std::string> error;  // none: the token comes back
  };
  // Mixed case is accepted and comes back exactly as written, so the check neither rejects nor
  // folds uppercase hex digits.
  const std::string upper = "0123456789ABCDEF0123456789abcdef0123456789ABCDEF";
  const std::vector<Case> cases = {
      {"https://s.example/u/" + kToken, "https://s.example", std::nullopt},
      {"https://s.example/u/" + upper, "https://s.example", std::nullopt},
      {"https://s.example/u/" + kToken + "?from=mail#x", "https://s.example", std::nullopt},
      {"https://s.example/u/" + kToken, "https://s.example:443", std::nullopt},
      {"HTTPS://S.EXAMPLE:443/u/" + kToken, "https://s.example", std::nullopt},
      {"https://s.example/u/" + kToken + "/", "https://s.example", "Invalid upload link."},
      {"https://s.example/u/" + kToken.substr(1), "https://s.example", "Invalid upload link."},
      {"https://s.example/u/" + kToken + "0", "https://s.example", "Invalid upload link."},
      {"https://s.example/u/" + kToken.substr(1) + "g", "https://s.example",
       "Invalid upload link."},
      {"https://s.example/x/" + kToken, "https://s.example", "Invalid upload link."},
      {"https://s.example/u/u/" + kToken, "https://s.example", "Invalid upload link."},
      {"/u/" + kToken, "https://s.example", "Invalid upload link."},
      {"https://:443/u/" + kToken, "https://s.example", "Invalid upload link."},
      {"http://s.example/u/" + kToken, "https://s.example",
       "The upload link must belong to the selected server."},
      {"https://s.example:8443/u/" + kToken, "https://s.example",
       "The upload link must belong to the selected server."},
      {"https://t.example/u/" + kToken, "https://s.example",
       "The upload link must belong to the selected server."},
      {"ftp://s.example/u/" + kToken, "https://s.example",
       "The upload link must belong to the selected server."},
      {"mailto:x@s.example", "https://s.example",
       "The upload link must belong to the selected server."},
      {"https://s.example/u/" + kToken, "nonsense", "missing URL scheme"},
  };
  // All cases share one loop, so the trace names the link and server of a failing case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link + " against " + c.server);
    Result<std::string> token = check_upload_link(c.link, c.server);
    if (!c.error) {
      ASSERT_TRUE(token) << token.error().text;
      // The expected token is the 48 characters after the first "/u/": for
      // ".../u/<token>?from=mail#x" the query and fragment are left out.
      EXPECT_EQ(*token, c.link.substr(c.link.find("/u/") + 3, 48));
    } else {
      ASSERT_FALSE(token);
      // Errors compare as whole CoreError values, so the kind and the text must both match.
      EXPECT_EQ(token.error(), CoreError::other(*c.error));
    }
  }
}

// A lost session replaces everything, even a clean loop and close. Otherwise the loop's error
// beats the close's. Only when the loop is clean does the close's failure become the result, an
// unauthenticated one included.
TEST(WatchSessionResult, ALostSessionWinsThenTheLoopsErrorThenTheClose) {
  const VoidResult ok;
  const VoidResult loop_failed = fail(CoreError::api(400, "BAD", "bad"));
  const VoidResult close_failed = fail(CoreError::network("reset"));
  const VoidResult url_changed = fail(CoreError::unauthenticated());
  const VoidResult lost = fail(CoreError::other(std::string(kWatchSessionLost)));
  struct Case {
    bool lost;
    VoidResult loop;
    VoidResult close;
    VoidResult result;
  };
  const std::vector<Case> cases = {
      {true, loop_failed, close_failed, lost},
      {true, ok, ok, lost},
      {false, loop_failed, close_failed, loop_failed},
      {false, loop_failed, ok, loop_failed},
      {false, ok, close_failed, close_failed},
      {false, ok, url_changed, url_changed},
      {false, ok, ok, ok},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(watch_session_result(c.lost, c.loop, c.close), c.result);
  }
}

class WatchRunnerTest : public testing::WatchTest {
 protected:
  // use_future turns the coroutine into a std::future whose get() rethrows anything the run threw.
  std::future<void> start(WatchJob j) {
    return boost::asio::co_spawn(rt_.executor(), run_watch_command(std::move(j), timing_),
                                 boost::asio::use_future);
  }

  // The final event, after the run has ended.
  progress::ProgressEvent finish(std::future<void>& running, std::chrono::seconds limit = 10s) {
    // A run that overstays the limit records a failure, but get() below still blocks until it
    // ends.
    EXPECT_EQ(running.wait_for(limit), std::future_status::ready);
    running.get();
    const auto events = sink_->events();
    EXPECT_FALSE(events.empty());
    // With no events a default-constructed event is returned, so the caller's field checks fail
    // instead of reading an empty vector.
    return events.empty() ? progress::ProgressEvent{} : events.back();
  }

  static void expect_done(const progress::ProgressEvent& e) {
    EXPECT_EQ(e.taskId, "watch");
    EXPECT_EQ(e.kind, "upload");
    EXPECT_EQ(e.phase, "done");
    EXPECT_EQ(e.error, std::nullopt);
  }

  static void expect_error(const progress::ProgressEvent& e, const std::string& text) {
    EXPECT_EQ(e.taskId, "watch");
    EXPECT_EQ(e.kind, "upload");
    EXPECT_EQ(e.phase, "error");
    EXPECT_EQ(e.error, text);
  }

  std::string only_transfer() {
    const auto all = sessions();
    EXPECT_EQ(all.size(), 1u) << all.dump();
    // Returns an empty id when no session exists, after the wrong count has been recorded.
    return all.empty() ? std::string() : all[0]["transferId"].get<std::string>();
  }

  // Only requests whose body action is "close" count; other actions on the same session route are
  // left out.
  std::size_t closes(const std::string& transfer_id) {
    std::size_t n = 0;
    const auto logged = requests("POST", joined("/api/transfers/", transfer_id, "/session"));
    for (const auto& entry : logged) {
      n += entry["body"]["action"] == "close" ? 1 : 0;
    }
    return n;
  }

  std::filesystem::path uploads_folder() const { return config_dir() / "watch-uploads"; }
};

// Two files, one in a subfolder, are each stored exactly once, and a stop must end the run within
// 1 s with a single close.
TEST_F(WatchRunnerTest, UploadsEachSettledFileOnceAndClosesTheSessionOnAStop) {
  write("a.txt", "alpha");
  write("sub/b.txt", "bravo");
  auto running = start(job());
  ASSERT_TRUE(eventually([&] { return sessions().size() == 1; }));
  const std::string transfer = only_transfer();
  ASSERT_TRUE(eventually([&] { return stored_names(transfer).size() == 2; }));

  // A few more passes change nothing.
  std::this_thread::sleep_for(300ms);
  const auto stopped = std::chrono::steady_clock::now();
  stop_.set();
  expect_done(finish(running));
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 1s);

  EXPECT_EQ(stored_names(transfer), (std::vector<std::string>{"a.txt", "sub/b.txt"}));
  EXPECT_EQ(closes(transfer), 1u);
  const auto actions = sessions()[0]["actions"];
  ASSERT_FALSE(actions.empty());
  EXPECT_EQ(actions.back()["action"], "close");
  // The close carries the sender token the service holds as current.
  EXPECT_EQ(actions.back()["token"], "current");
  EXPECT_EQ(sessions()[0]["status"], "closed");
  // The link route sends no Authorization.
  const auto opened = requests("POST", joined("/api/u/", link_token_));
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0]["auth"], nullptr);
  // Nothing of the batches is left, and what there was stayed private.
  struct stat st {};
  // The batch folder is kept but stays owner-only (0700) and is emptied by the end.
  ASSERT_EQ(::stat(uploads_folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(std::filesystem::is_empty(uploads_folder()));
  const auto events = sink_->events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().phase, "watching");
  // The first event reports the canonical folder path, with links and relative parts resolved.
  EXPECT_EQ(events.front().destDir, std::filesystem::canonical(folder_).string());
  // The service logged no protocol violations during the run.
  EXPECT_EQ(control("GET", "/violations")["violations"].size(), 0u)
      << control("GET", "/violations").dump();
}

// A short heartbeat period lets the loss be noticed quickly, while the held registration keeps a
// batch in flight when it comes.
TEST_F(WatchRunnerTest, ALostSessionEndsWithTheLossAfterTheCloseWasTried) {
  timing_.heartbeat_period = 100ms;
  write("a.txt", "alpha");
  // The batch is held at its registration when the loss comes: the loss cuts it.
  queue_fault(
      {{"method", "POST"}, {"path", "/api/transfers/*/files"}, {"kind", "hold"}, {"times", 0}});
  auto running = start(job());
  ASSERT_TRUE(eventually([&] { return sessions().size() == 1; }));
  const std::string transfer = only_transfer();
  // Expiring only once the registration is held guarantees that the loss lands mid-batch.
  ASSERT_TRUE(eventually([&] { return held_now() == 1; }));
  control("POST", "/watch-sessions/expire", json::object());
  // The loss is the result even though a close was still tried once.
  expect_error(finish(running), std::string(kWatchSessionLost));
  EXPECT_EQ(closes(transfer), 1u);
  // The batch state file for the transfer is removed.
  EXPECT_FALSE(std::filesystem::exists(watch_batch_state_path(config_dir(), transfer)));
}

// The first registration fails with 400 and every close with 500: BAD_FILE wins, yet exactly one
// close is still attempted.
TEST_F(WatchRunnerTest, TheLoopsErrorComesBeforeTheCloseResult) {
  write("a.txt", "alpha");
  queue_fault({{"method", "POST"},
               {"path", "/api/transfers/*/files"},
               {"kind", "status"},
               {"status", 400},
               {"body", {{"code", "BAD_FILE"}}}});
  queue_fault({{"method", "POST"},
               {"path", "/api/transfers/*/session"},
               {"kind", "status"},
               {"status", 500},
               {"times", 0},
               {"body", {{"code", "CLOSE_BROKEN"}}}});
  auto running = start(job());
  expect_error(finish(running), "BAD_FILE");
  const std::string transfer = only_transfer();
  EXPECT_EQ(closes(transfer), 1u);
  // The batch's state file went with the session.
  EXPECT_FALSE(std::filesystem::exists(watch_batch_state_path(config_dir(), transfer)));
}

// A close answered with 503 makes its code the result. A held close is cut after close_limit (500
// ms), and the watch ends as done. Both must finish within 1500 ms.
TEST_F(WatchRunnerTest, AFailedCloseIsTheResultOfAStoppedWatchAndAnUnansweredOneIsCut) {
  struct Case {
    json fault;
    std::optional<std::string> error;  // none: the watch ends without error
  };
  const std::vector<Case> cases = {
      {{{"kind", "status"}, {"status", 503}, {"body", {{"code", "CLOSE_BROKEN"}}}}, "CLOSE_BROKEN"},
      {{{"kind", "hold"}}, std::nullopt},
  };
  timing_.close_limit = 500ms;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault.dump());
    // Each case starts over with a new sink, stop flag, service state and link; a stop flag left
    // set would end the next run at once.
    sink_ = std::make_shared<testing::EventLog>();
    stop_ = StopFlag();
    control("POST", "/reset", json::object());
    seed_link();
    auto running = start(job());
    ASSERT_TRUE(eventually([&] { return sessions().size() == 1; }));
    const std::string transfer = only_transfer();
    // Only the close: the first heartbeat has been answered by now.
    ASSERT_TRUE(eventually([&] { return sessions()[0]["heartbeats"] == 1; }));
    // The fault is limited to this transfer's session route and queued after the first heartbeat,
    // so it hits the close.
    json fault = c.fault;
    fault["method"] = "POST";
    fault["path"] = joined("/api/transfers/", transfer, "/session");
    queue_fault(fault);
    const auto stopped = std::chrono::steady_clock::now();
    stop_.set();
    if (c.error) {
      expect_error(finish(running), *c.error);
    } else {
      expect_done(finish(running));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 1500ms);
    EXPECT_EQ(closes(transfer), 1u);
    // Clearing here means the next case's run meets no leftover fault.
    control("POST", "/faults/clear", json::object());
  }
}

TEST_F(WatchRunnerTest, AChangedServerSendsNoClose) {
  // The loop sees it at its next pass, long before the next heartbeat would.
  auto running = start(job());
  // After the first heartbeat: one that starts after the change would lose the session first.
  ASSERT_TRUE(
      eventually([&] { return sessions().size() == 1 && sessions()[0]["heartbeats"] >= 1; }));
  const std::string transfer = only_transfer();
  // Switching the server mid-run leaves the client signed out for it. The run ends with "not
  // signed in", and no close is sent.
  run(api::set_server_url(api_, "https://elsewhere.example"));
  expect_error(finish(running), "not signed in");
  EXPECT_EQ(closes(transfer), 0u);
}

// The service answers the link open with the transferId "../x". The run must stop on it before any
// transfer request, before the batch folder exists and before any watching event.
TEST_F(WatchRunnerTest, AnUnusableTransferIdEndsTheRunBeforeAnythingElse) {
  queue_fault({{"method", "POST"},
               {"path", joined("/api/u/", link_token_)},
               {"kind", "status"},
               {"status", 201},
               {"body", {{"transferId", "../x"}, {"senderToken", "t"}, {"slug", "s"}}}});
  write("a.txt", "alpha");
  auto running = start(job());
  expect_error(finish(running), "Invalid resource id.");
  EXPECT_TRUE(requests("*", "/api/transfers/*").empty());
  EXPECT_FALSE(std::filesystem::exists(uploads_folder()));
  for (const auto& e : sink_->events()) {
    EXPECT_NE(e.phase, "watching");
  }
}

TEST_F(WatchRunnerTest, AStopWhileTheSessionIsRequestedEndsTheWatchAtOnce) {
  // The link open is held, so the stop arrives while the session is being requested; the run ends
  // as done within 500 ms and emits only its final event.
  queue_fault({{"method", "POST"}, {"path", joined("/api/u/", link_token_)}, {"kind", "hold"}});
  auto running = start(job());
  ASSERT_TRUE(eventually([&] { return held_now() == 1; }));
  const auto stopped = std::chrono::steady_clock::now();
  stop_.set();
  expect_done(finish(running));
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 500ms);
  EXPECT_TRUE(requests("*", "/api/transfers/*").empty());
  EXPECT_EQ(sink_->events().size(), 1u);
}

// Each bad job ends with a single error event. Across all cases no /api request is made. Grace is
// rejected at 59 and 901, and a symlink to the folder is refused like a plain file. A missing
// folder reports the operating system's error text.
TEST_F(WatchRunnerTest, TheJobIsCheckedBeforeTheServiceIsAsked) {
  write("file.txt", "x");
  std::filesystem::create_symlink(folder_, config_dir() / "link");
  struct Case {
    const char* what;
    std::function<void(WatchJob&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"grace 59", [](WatchJob& j) { j.disconnectGrace = 59; },
       "Connection grace must be 60\u2013900 seconds."},
      {"grace 901", [](WatchJob& j) { j.disconnectGrace = 901; },
       "Connection grace must be 60\u2013900 seconds."},
      {"a file", [&](WatchJob& j) { j.folder = (folder_ / "file.txt").string(); },
       "Choose a regular watch directory."},
      {"a link", [&](WatchJob& j) { j.folder = (config_dir() / "link").string(); },
       "Choose a regular watch directory."},
      {"missing", [&](WatchJob& j) { j.folder = (config_dir() / "none").string(); },
       "io error: No such file or directory (os error 2)"},
      {"another port",
       [&](WatchJob& j) { j.uploadLink = joined("http://127.0.0.1:1/u/", link_token_); },
       "The upload link must belong to the selected server."},
      {"47 digits",
       [&](WatchJob& j) { j.uploadLink = joined(url(), "/u/", link_token_.substr(1)); },
       "Invalid upload link."},
      {"trailing slash", [&](WatchJob& j) { j.uploadLink = joined(upload_link(), "/"); },
       "Invalid upload link."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sink_ = std::make_shared<testing::EventLog>();
    WatchJob j = job();
    c.change(j);
    auto running = start(std::move(j));
    expect_error(finish(running), c.error);
    EXPECT_EQ(sink_->events().size(), 1u);
  }
  EXPECT_TRUE(requests("*", "/api/*").empty());
}

TEST_F(WatchRunnerTest, InTheAccountAStopWaitsForARefreshAlreadySent) {
  auto pending = control("POST", "/signin/new", json::object());
  control("POST", "/signin/approve", {{"code", pending["code"]}});
  // Signs in through the service's approval flow, so the client holds real access and refresh
  // tokens.
  ASSERT_TRUE(run(api::log_in_with_link(api_, pending["pendingToken"].get<std::string>())));
  std::optional<std::string> refresh_token;
  std::optional<config::StoredUser> user;
  {
    auto held = run(api_->session.lock());
    refresh_token = held->refreshToken;
    user = held->user;
  }
  ASSERT_TRUE(refresh_token);
  // A client as a new command has it: the refresh token only, so the watch refreshes first.
  api::SessionState restored;
  restored.refreshToken = refresh_token;
  restored.user = user;
  // A new client built from only the refresh token has to refresh before anything else.
  api_ = client(restored);
  queue_fault({{"method", "POST"}, {"path", "/api/desktop/v1/auth/refresh"}, {"kind", "hold"}});
  timing_.refresh_limit = 5s;
  WatchJob j = job();
  // Without an upload link the watch runs in the account.
  j.uploadLink.reset();
  auto running = start(std::move(j));
  ASSERT_TRUE(eventually([&] { return held_now() == 1; }));
  stop_.set();
  // The stop does not cut a refresh already sent: the run is still going after 300 ms and ends
  // only after the release.
  EXPECT_EQ(running.wait_for(300ms), std::future_status::timeout);
  control("POST", "/release", json::object());
  expect_done(finish(running, 2s));
  // The refreshed sign-in was kept, and no session was opened.
  auto held = run(api_->session.lock());
  // The rotated refresh token and a new access token were stored, and the stop came before any
  // watch session was opened.
  EXPECT_TRUE(held->refreshToken);
  EXPECT_NE(held->refreshToken, refresh_token);
  EXPECT_TRUE(held->accessToken);
  EXPECT_TRUE(requests("POST", "/api/desktop/v1/watch-sessions").empty());
}

// In the account, the session open carries the access token and the job's title, and the stop
// still sends one close.
TEST_F(WatchRunnerTest, InTheAccountTheSessionIsOpenedWithTheAccessToken) {
  auto pending = control("POST", "/signin/new", json::object());
  control("POST", "/signin/approve", {{"code", pending["code"]}});
  ASSERT_TRUE(run(api::log_in_with_link(api_, pending["pendingToken"].get<std::string>())));
  write("a.txt", "alpha");
  WatchJob j = job();
  j.uploadLink.reset();
  j.title = "Camera";
  auto running = start(std::move(j));
  ASSERT_TRUE(eventually([&] { return sessions().size() == 1; }));
  const std::string transfer = only_transfer();
  ASSERT_TRUE(eventually([&] { return stored_names(transfer).size() == 1; }));
  stop_.set();
  expect_done(finish(running));
  const auto opened = requests("POST", "/api/desktop/v1/watch-sessions");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0]["auth"], "access");
  EXPECT_EQ(opened[0]["body"]["title"], "Camera");
  EXPECT_EQ(closes(transfer), 1u);
}

}  // namespace
}  // namespace tovrel::watch
