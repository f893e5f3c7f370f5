#include "core/watch/heartbeat.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <string>

#include "core/api/session_loader.hpp"
#include "core/api/watch_sessions.hpp"
#include "core/watch/watch_session_state.hpp"
#include "tests/unit/core/api/fake_service.hpp"

namespace tovrel::watch {
namespace {

using namespace std::chrono_literals;
using async::Clock;
using nlohmann::json;

class HeartbeatTest : public api::testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    control("POST", "/account", {{"plan", "pro"}});
    const std::string link =
        control("POST", "/upload-links", {{"title", "Inbox"}})["token"].get<std::string>();
    api_ = client();
    auto opened = run(api::create_watch_session(api_, std::nullopt, 300, std::nullopt, link));
    ASSERT_TRUE(opened) << opened.error().text;
    opened_ = *opened;
    session_ = make_shared_watch_session(opened_);
    kept_url_ = run(api::get_server_url(api_));
  }

  std::string session_path() const { return "/api/transfers/" + opened_.transferId + "/session"; }
  std::size_t beats() { return requests("POST", session_path()).size(); }

  // Waits until the service has answered n heartbeats.
  void await_beats(std::size_t n) {
    const auto seen = control("POST", "/wait",
                              {{"count", n},
                               {"method", "POST"},
                               {"path", session_path()},
                               {"answered", true},
                               {"timeoutMs", 10000}});
    ASSERT_EQ(seen["count"], n) << seen.dump();
  }

  // Faults for the next heartbeat replies, in order; each serves one reply.
  void next_replies(const json& fault) {
    json f = fault;
    f["method"] = "POST";
    f["path"] = session_path();
    queue_fault(f);
  }

  std::future<void> start(Clock::duration grace, WatchTiming timing) {
    return boost::asio::co_spawn(rt_.executor(),
                                 run_watch_heartbeat(kept_url_, flags_.heartbeat_stop, stop_, api_,
                                                     flags_.session_lost, session_, grace, timing),
                                 boost::asio::use_future);
  }

  // Lets the heartbeat end through heartbeat_stop; true when it then ended promptly.
  bool stop_heartbeat(std::future<void>& running) {
    flags_.heartbeat_stop.set();
    return running.wait_for(2s) == std::future_status::ready;
  }

  // Waits for a heartbeat to end on its own within `limit`; how long it ran.
  Clock::duration run_until_lost(std::future<void>& running, Clock::time_point started,
                                 Clock::duration limit = 10s) {
    if (running.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "the heartbeat did not end";
      stop_heartbeat(running);
    }
    return Clock::now() - started;
  }

  static WatchTiming timing(Clock::duration period, Clock::duration cut = 30s) {
    WatchTiming t;
    t.heartbeat_period = period;
    t.heartbeat_cut = cut;
    return t;
  }

  std::shared_ptr<api::ApiClient> api_;
  api::WatchSession opened_;
  std::shared_ptr<SharedWatchSession> session_;
  std::string kept_url_;
  WatchSessionFlags flags_;
  StopFlag stop_;
};

TEST_F(HeartbeatTest, FirstBeatAtOnceThenEveryPeriodUntilStopped) {
  const auto started = Clock::now();
  auto running = start(300s, timing(10s));
  await_beats(1);
  EXPECT_LT(Clock::now() - started, 2s);
  // The pause polls heartbeat_stop, not the command's stop flag.
  EXPECT_TRUE(stop_heartbeat(running));
  EXPECT_EQ(beats(), 1u);
  EXPECT_FALSE(flags_.session_lost.is_set());
  EXPECT_FALSE(stop_.is_set());

  flags_ = {};
  running = start(300s, timing(100ms));
  await_beats(4);
  EXPECT_TRUE(stop_heartbeat(running));
  EXPECT_FALSE(flags_.session_lost.is_set());
  EXPECT_FALSE(stop_.is_set());
}

TEST_F(HeartbeatTest, ErrorsAreToleratedOrLoseTheSession) {
  struct Case {
    const char* what;
    json fault;
    bool lost;
  };
  const Case cases[] = {
      {"429", {{"kind", "status"}, {"status", 429}, {"body", {{"code", "RATE"}}}}, false},
      {"500", {{"kind", "status"}, {"status", 500}}, false},
      {"503", {{"kind", "status"}, {"status", 503}}, false},
      {"dropped connection", {{"kind", "close"}}, false},
      {"400", {{"kind", "status"}, {"status", 400}, {"body", {{"code", "BAD"}}}}, true},
      {"401", {{"kind", "status"}, {"status", 401}, {"body", {{"code", "UNAUTHORIZED"}}}}, true},
      {"403", {{"kind", "status"}, {"status", 403}}, true},
      {"404", {{"kind", "status"}, {"status", 404}}, true},
      {"408", {{"kind", "status"}, {"status", 408}}, true},
      {"409", {{"kind", "status"}, {"status", 409}}, true},
      {"410", {{"kind", "status"}, {"status", 410}}, true},
      {"499", {{"kind", "status"}, {"status", 499}}, true},
      {"a reply that is no JSON", {{"kind", "status"}, {"status", 200}, {"bodyText", "ok"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    control("POST", "/log/clear", json::object());
    flags_ = {};
    stop_ = {};
    next_replies(c.fault);
    const auto started = Clock::now();
    auto running = start(300s, timing(50ms));
    if (c.lost) {
      run_until_lost(running, started);
      EXPECT_EQ(beats(), 1u);
      EXPECT_TRUE(flags_.session_lost.is_set());
      EXPECT_TRUE(stop_.is_set());
    } else {
      await_beats(3);
      EXPECT_TRUE(stop_heartbeat(running));
      EXPECT_FALSE(flags_.session_lost.is_set());
      EXPECT_FALSE(stop_.is_set());
    }
  }
}

// Unavailable from the start: lost at the end of the first attempt that ends a grace after the
// start, not before; a success in between restarts the count.
TEST_F(HeartbeatTest, GraceCountsFromTheLastSuccess) {
  queue_fault({{"method", "POST"},
               {"path", session_path()},
               {"kind", "status"},
               {"status", 503},
               {"times", 0}});
  auto started = Clock::now();
  auto running = start(1s, timing(100ms));
  const Clock::duration unavailable = run_until_lost(running, started);
  EXPECT_GE(unavailable, 1s);
  EXPECT_LT(unavailable, 1800ms);
  EXPECT_GE(beats(), 5u);
  EXPECT_TRUE(flags_.session_lost.is_set());
  EXPECT_TRUE(stop_.is_set());

  control("POST", "/faults/clear", json::object());
  flags_ = {};
  stop_ = {};
  next_replies({{"kind", "status"}, {"status", 503}, {"times", 6}});
  next_replies({{"kind", "status"}, {"status", 200}, {"body", {{"ok", true}}}});
  next_replies({{"kind", "status"}, {"status", 503}, {"times", 0}});
  started = Clock::now();
  running = start(1s, timing(100ms));
  const Clock::duration restarted = run_until_lost(running, started);
  // Six failures of at least 100 ms each came before the success.
  EXPECT_GE(restarted, 1600ms);
  EXPECT_TRUE(flags_.session_lost.is_set());
}

// The attempt that starts once the grace has run out still goes out, with an ordinary time to
// answer: a success then keeps the session; only its failure loses it. Times are scaled down: a
// grace of 1 s and a period of 1.5 s put the second attempt past the grace.
TEST_F(HeartbeatTest, TheAttemptPastTheGraceIsSentAndMaySaveTheSession) {
  next_replies({{"kind", "status"}, {"status", 503}});
  // Answered well after the grace ran out, within a period.
  next_replies({{"kind", "delay"}, {"delayMs", 700}});
  auto running = start(1s, timing(1500ms));
  await_beats(3);
  EXPECT_TRUE(stop_heartbeat(running));
  EXPECT_FALSE(flags_.session_lost.is_set());
  EXPECT_FALSE(stop_.is_set());

  // A hung one is still cut, a period after it went out.
  control("POST", "/log/clear", json::object());
  control("POST", "/settings", {{"holdTimeoutSeconds", 20}});
  flags_ = {};
  next_replies({{"kind", "status"}, {"status", 503}});
  next_replies({{"kind", "hold"}});
  const auto started = Clock::now();
  running = start(1s, timing(1500ms));
  const Clock::duration lost_after = run_until_lost(running, started);
  EXPECT_GE(lost_after, 3s);
  EXPECT_LT(lost_after, 6s);
  EXPECT_EQ(beats(), 2u);
  EXPECT_TRUE(flags_.session_lost.is_set());
  EXPECT_TRUE(stop_.is_set());
  release_held();
}

// A hung request is cut and counts as an outage: after the cut limit, and at the latest when the
// grace runs out.
TEST_F(HeartbeatTest, AHungRequestIsCutAfterTheLimit) {
  control("POST", "/settings", {{"holdTimeoutSeconds", 20}});
  next_replies({{"kind", "hold"}});
  const auto started = Clock::now();
  auto running = start(300s, timing(50ms, 300ms));
  await_beats(2);  // the held one is answered only when released
  const Clock::duration next = Clock::now() - started;
  EXPECT_GE(next, 300ms);
  EXPECT_LT(next, 3s);
  EXPECT_TRUE(stop_heartbeat(running));
  EXPECT_FALSE(flags_.session_lost.is_set());
  release_held();
}

TEST_F(HeartbeatTest, AHungRequestCannotOutlastTheGrace) {
  control("POST", "/settings", {{"holdTimeoutSeconds", 20}});
  queue_fault({{"method", "POST"}, {"path", session_path()}, {"kind", "hold"}, {"times", 0}});
  const auto started = Clock::now();
  auto running = start(1s, timing(50ms));
  const Clock::duration lost_after = run_until_lost(running, started, 5s);
  EXPECT_GE(lost_after, 1s);
  EXPECT_LT(lost_after, 3s);
  EXPECT_TRUE(flags_.session_lost.is_set());
  EXPECT_TRUE(stop_.is_set());
  release_held();
}

// The session stops the heartbeat and then drops it, possibly in the middle of a request: that
// is the end of the heartbeat, not a lost session.
TEST_F(HeartbeatTest, DroppedByItsOwnerMidRequestLosesNothing) {
  control("POST", "/settings", {{"holdTimeoutSeconds", 20}});
  next_replies({{"kind", "hold"}});
  auto owner = [this]() -> async::Task<bool> {
    auto beating = [this]() -> async::Task<bool> {
      co_await run_watch_heartbeat(kept_url_, flags_.heartbeat_stop, stop_, api_,
                                   flags_.session_lost, session_, 300s, timing(50ms));
      co_return true;
    };
    const std::optional<bool> ended = co_await async::first_of(beating(), 1s);
    co_return ended.has_value();
  };
  auto running = boost::asio::co_spawn(rt_.executor(), owner(), boost::asio::use_future);
  control("POST", "/wait", {{"count", 1}, {"path", session_path()}, {"timeoutMs", 5000}});
  flags_.heartbeat_stop.set();
  ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
  running.get();
  EXPECT_FALSE(flags_.session_lost.is_set());
  EXPECT_FALSE(stop_.is_set());
  EXPECT_EQ(beats(), 1u);
  release_held();
}

TEST_F(HeartbeatTest, OnlyAStringSenderTokenInAnObjectReplacesTheToken) {
  struct Case {
    const char* what;
    json reply;
    std::string token;  // after one heartbeat
  };
  const std::string kept = opened_.senderToken;
  const Case cases[] = {
      {"a string", {{"ok", true}, {"senderToken", "snd-new"}}, "snd-new"},
      {"the empty string", {{"senderToken", ""}}, ""},
      {"a number", {{"senderToken", 5}}, kept},
      {"null", {{"senderToken", nullptr}}, kept},
      {"an object", {{"senderToken", {{"value", "x"}}}}, kept},
      {"no such key", {{"ok", true}}, kept},
      {"an array", json::array({"senderToken", "x"}), kept},
      {"a string reply", "senderToken", kept},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    control("POST", "/log/clear", json::object());
    session_ = make_shared_watch_session(opened_);
    flags_ = {};
    next_replies({{"kind", "status"}, {"status", 200}, {"body", c.reply}});
    auto running = start(300s, timing(10s));
    await_beats(1);
    EXPECT_TRUE(stop_heartbeat(running));
    EXPECT_FALSE(flags_.session_lost.is_set());
    const api::WatchSession now = run(session_->copy());
    EXPECT_EQ(now, (api::WatchSession{opened_.transferId, c.token, opened_.slug}));
  }
}

// With rotation on, every heartbeat carries the token that the previous reply handed out.
TEST_F(HeartbeatTest, ARenewedTokenIsUsedByTheNextRequest) {
  control("POST", "/settings", {{"rotateSenderTokenOnHeartbeat", true}});
  auto running = start(300s, timing(50ms));
  await_beats(3);
  EXPECT_TRUE(stop_heartbeat(running));
  const auto view = control("GET", "/watch-sessions")["sessions"][0];
  ASSERT_GE(view["actions"].size(), 3u) << view.dump();
  for (const auto& action : view["actions"]) {
    EXPECT_EQ(action["token"], "current") << view.dump();
  }
  EXPECT_NE(run(session_->copy()).senderToken, opened_.senderToken);
}

TEST_F(HeartbeatTest, AChangedServerUrlLosesTheSessionWithoutABeat) {
  run(api::set_server_url(api_, "http://127.0.0.1:9"));
  auto running = start(300s, timing(50ms));
  run_until_lost(running, Clock::now());
  EXPECT_EQ(beats(), 0u);
  EXPECT_TRUE(flags_.session_lost.is_set());
  EXPECT_TRUE(stop_.is_set());
}

TEST_F(HeartbeatTest, NothingIsSentOnceAFlagIsSet) {
  stop_.set();
  auto running = start(300s, timing(50ms));
  EXPECT_EQ(running.wait_for(2s), std::future_status::ready);
  stop_ = {};
  flags_.heartbeat_stop.set();
  running = start(300s, timing(50ms));
  EXPECT_EQ(running.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(beats(), 0u);
  EXPECT_FALSE(flags_.session_lost.is_set());
}

}  // namespace
}  // namespace tovrel::watch
