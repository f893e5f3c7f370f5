/*
 * Tests the SIGINT watcher started by spawn_ctrl_c_watcher on a runtime's executor. The first
 * SIGINT sets the StopFlag, writes a notice, and puts back the default handling so a second press
 * ends the process. Stopping or destroying a watcher before any press puts back whatever handling
 * came before it, and a second watcher started while one is active must not disturb the first.
 * Each test raises SIGINT in-process under a SigintGuard, then polls the flag, since the watcher
 * reacts on the runtime's threads.
 */
#include "cli/ctrl_c_watcher.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <sstream>
#include <thread>

#include "core/async/runtime.hpp"

namespace tovrel::cli {
namespace {

using namespace std::chrono_literals;

// Saves SIGINT's handling and puts it back, so a failing test cannot leave the process exposed.
class SigintGuard {
 public:
  // A null new action only reads the current handling into saved_.
  SigintGuard() { ::sigaction(SIGINT, nullptr, &saved_); }
  ~SigintGuard() { ::sigaction(SIGINT, &saved_, nullptr); }

 private:
  struct sigaction saved_ {};
};

// A handler may only safely write a volatile sig_atomic_t; this counter shows whether the handler
// set by set_test_handler ran.
volatile std::sig_atomic_t g_test_handler_calls = 0;
void count_sigint(int) {
  // Written as a plain assignment because ++ on a volatile is deprecated since C++20.
  g_test_handler_calls = g_test_handler_calls + 1;
}

void set_test_handler() {
  struct sigaction sa {};
  sa.sa_handler = count_sigint;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
}

void (*current_sigint_handler())(int) {
  struct sigaction now {};
  ::sigaction(SIGINT, nullptr, &now);
  return now.sa_handler;
}

// Polls every 5 ms until the deadline, then reads the flag once more, so a flag set right at the
// limit still counts.
bool wait_for(const StopFlag& flag, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!flag.is_set() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  return flag.is_set();
}

TEST(CtrlCWatcher, FirstPressPrintsTheNoticeSetsTheFlagAndHandsBackTheDefault) {
  SigintGuard guard;
  std::ostringstream notice;  // outlives the runtime that writes to it
  async::Runtime rt(2);
  StopFlag flag;
  CtrlCWatcher watcher = spawn_ctrl_c_watcher(rt.executor(), flag, notice);

  // Before any press the watcher must already have replaced SIG_DFL, or the raise below would end
  // the test process.
  ASSERT_NE(current_sigint_handler(), SIG_DFL) << "nothing listens for SIGINT";
  ::raise(SIGINT);
  ASSERT_TRUE(wait_for(flag, 5s));
  EXPECT_EQ(notice.str(), "\nStopping\u2026\n");
  // A second press would now end the process.
  EXPECT_EQ(current_sigint_handler(), SIG_DFL);

  watcher.stop();  // after the press: nothing left to undo
  EXPECT_EQ(current_sigint_handler(), SIG_DFL);
}

TEST(CtrlCWatcher, StoppedBeforeAPressRestoresTheEarlierHandling) {
  SigintGuard guard;
  set_test_handler();
  std::ostringstream notice;
  async::Runtime rt(2);
  StopFlag flag;
  {
    CtrlCWatcher watcher = spawn_ctrl_c_watcher(rt.executor(), flag, notice);
    // While the watcher exists, its registration replaces the test handler.
    EXPECT_NE(current_sigint_handler(), &count_sigint);
  }  // destruction ends it
  EXPECT_EQ(current_sigint_handler(), &count_sigint);

  g_test_handler_calls = 0;
  ::raise(SIGINT);
  // raise does not return until the handler has run, so the count can be checked at once.
  EXPECT_EQ(g_test_handler_calls, 1);
  // Gives the runtime's threads time to react, so a stale watcher that wrongly set the flag or
  // wrote the notice would be caught.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(flag.is_set());
  EXPECT_EQ(notice.str(), "");

  // A later watcher listens again.
  StopFlag second_flag;
  CtrlCWatcher second = spawn_ctrl_c_watcher(rt.executor(), second_flag, notice);
  ::raise(SIGINT);
  ASSERT_TRUE(wait_for(second_flag, 5s));
  EXPECT_EQ(notice.str(), "\nStopping\u2026\n");
}

TEST(CtrlCWatcher, OnlyOneWatcherListensAtATime) {
  SigintGuard guard;
  std::ostringstream notice;
  async::Runtime rt(2);
  StopFlag first_flag;
  StopFlag second_flag;
  CtrlCWatcher first = spawn_ctrl_c_watcher(rt.executor(), first_flag, notice);
  CtrlCWatcher second = spawn_ctrl_c_watcher(rt.executor(), second_flag, notice);
  second.stop();  // watches nothing: must not undo the first one's registration
  ::raise(SIGINT);
  ASSERT_TRUE(wait_for(first_flag, 5s));
  std::this_thread::sleep_for(50ms);
  // Only the first watcher reacted, and it wrote the notice exactly once.
  EXPECT_FALSE(second_flag.is_set());
  EXPECT_EQ(notice.str(), "\nStopping\u2026\n");
}

}  // namespace
}  // namespace tovrel::cli
