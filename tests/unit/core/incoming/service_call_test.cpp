/*
 * Tests call_unless_stopped, which runs a service task under a stop flag and the client's refresh
 * lock. A set flag cancels a running call within a poll, and a call whose flag is already set
 * never starts its task. While the refresh lock is held, a stop waits for it up to the grace.
 * start_slow wraps a task that sleeps and returns 7. The last test holds a real token refresh at
 * the fake and checks that its new tokens are still stored after the call is cancelled.
 */
#include "core/incoming/service_call.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "core/api/auth_calls.hpp"
#include "core/api/incoming.hpp"
#include "tests/unit/core/api/fake_service.hpp"

namespace tovrel::incoming {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kRefresh = "/api/desktop/v1/auth/refresh";

// `started` is set before the sleep, so tests can tell whether the task body ran at all.
async::Task<Result<int>> slow_value(std::chrono::milliseconds d, bool& started) {
  started = true;
  co_await async::sleep(d);
  co_return 7;
}

class ServiceCall : public api::testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    control("POST", "/account", {{"plan", "pro"}});
    auto pending = control("POST", "/signin/new", json::object());
    control("POST", "/signin/approve", {{"code", pending["code"]}});
    api_ = client();
    ASSERT_TRUE(run(api::log_in_with_link(api_, pending["pendingToken"].get<std::string>())));
  }
  void TearDown() override {
    if (!control("GET", "/held")["held"].empty()) {
      release_held();
    }
    ServiceTest::TearDown();
  }

  std::future<Result<int>> start_slow(std::chrono::milliseconds d, bool& started,
                                      Clock::duration grace = kRefreshGrace) {
    return boost::asio::co_spawn(rt_.executor(),
                                 call_unless_stopped(slow_value(d, started), stop_, api_, grace),
                                 boost::asio::use_future);
  }

  std::shared_ptr<api::ApiClient> api_;
  StopFlag stop_;
};

TEST_F(ServiceCall, ASetFlagEndsTheCallWithinAPollOrBeforeItStarts) {
  bool started = false;
  auto done = start_slow(10s, started);
  std::this_thread::sleep_for(50ms);
  const auto set_at = Clock::now();
  stop_.set();
  ASSERT_EQ(done.wait_for(2s), std::future_status::ready);
  // A 10 s sleep stopped 50 ms in ends within 250 ms, as cancelled.
  EXPECT_LT(Clock::now() - set_at, 250ms);
  const auto result = done.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), CoreError::cancelled());
  EXPECT_TRUE(started);

  bool started_again = false;
  // The flag is still set, so the call is cancelled without running its task.
  auto again = start_slow(10ms, started_again);
  const auto second = again.get();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), CoreError::cancelled());
  EXPECT_FALSE(started_again);

  StopFlag fresh;
  stop_ = fresh;
  bool ran = false;
  // With a fresh, unset flag the task runs to completion and returns 7.
  EXPECT_EQ(start_slow(10ms, ran).get(), Result<int>(7));
}

TEST_F(ServiceCall, ARefreshUnderWayIsAwaitedForAtMostTheGrace) {
  // Someone holds the refresh lock: the call stays until it is let go, or the grace is over.
  auto guard = api_->refreshLock.try_lock();
  ASSERT_TRUE(guard);
  bool started = false;
  auto done = start_slow(10s, started);
  std::this_thread::sleep_for(50ms);
  stop_.set();
  // A stop alone does not end the call while the lock is held.
  EXPECT_EQ(done.wait_for(400ms), std::future_status::timeout);
  const auto released_at = Clock::now();
  guard->reset();
  ASSERT_EQ(done.wait_for(1s), std::future_status::ready);
  // Once the lock is let go, the pending stop ends the call within 200 ms.
  EXPECT_LT(Clock::now() - released_at, 200ms);
  EXPECT_EQ(done.get().error(), CoreError::cancelled());

  // `held` is never released. With a 300 ms grace, the stop ends the call between 300 and 600 ms
  // after it is set.
  auto held = api_->refreshLock.try_lock();
  ASSERT_TRUE(held);
  StopFlag fresh;
  stop_ = fresh;
  bool started_again = false;
  auto bounded = start_slow(10s, started_again, 300ms);
  std::this_thread::sleep_for(50ms);
  const auto set_at = Clock::now();
  stop_.set();
  ASSERT_EQ(bounded.wait_for(2s), std::future_status::ready);
  const auto took = Clock::now() - set_at;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 600ms);
}

TEST_F(ServiceCall, ARefreshSentBeforeTheStopIsStoredNotCut) {
  std::string old_refresh;
  {
    auto session = run(api_->session.lock());
    old_refresh = *session->refreshToken;
    // An access token aged two hours makes the call refresh before its request.
    session->accessTokenObtainedAt = Clock::now() - 2h;
  }
  queue_fault({{"path", kRefresh}, {"method", "POST"}, {"kind", "hold"}});
  // The call's own request outlasts the stop's next look at the refresh lock, however busy the
  // machine: the stop, not the call's answer, ends the call.
  queue_fault({{"path", "/api/desktop/v1/transfers/tr_anything/live"},
               {"method", "GET"},
               {"kind", "delay"},
               {"delayMs", 3000}});
  auto call = api::get_live_package(api_, "tr_anything");
  auto done = boost::asio::co_spawn(
      rt_.executor(), call_unless_stopped(std::move(call), stop_, api_), boost::asio::use_future);
  // Waits until the fake is holding the refresh request.
  ASSERT_TRUE(control("POST", "/wait", {{"path", kRefresh}, {"fault", "hold"}})["ok"]);
  stop_.set();
  // The held refresh keeps the stopped call waiting.
  EXPECT_EQ(done.wait_for(500ms), std::future_status::timeout);
  release_held();
  ASSERT_EQ(done.wait_for(2s), std::future_status::ready);
  const auto result = done.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), CoreError::cancelled());

  // The refresh that was already sent is stored: the session has a new refresh token obtained
  // within the last 10 s.
  auto session = run(api_->session.lock());
  ASSERT_TRUE(session->refreshToken);
  EXPECT_NE(*session->refreshToken, old_refresh);
  ASSERT_TRUE(session->accessTokenObtainedAt);
  EXPECT_LT(Clock::now() - *session->accessTokenObtainedAt, 10s);
}

}  // namespace
}  // namespace tovrel::incoming
