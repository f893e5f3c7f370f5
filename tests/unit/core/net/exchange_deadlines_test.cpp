/*
 * Checks the deadline helpers that wrap an HTTP exchange, running them against the scripted local
 * server. They cover waiting for response headers, reading body pieces under an idle limit, and
 * reading a short prefix of an error body. Each test starts an exchange through the fixture's
 * client, drives a coroutine to its end with run, and checks the formatted error text, the elapsed
 * time or the bytes received. The idle limit counts from a last-progress instant the caller passes
 * in, so read_all moves that instant forward after each piece. The server's "closed <tag>" events
 * confirm that a dropped or cancelled request closed its connection.
 */
#include "core/net/exchange_deadlines.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "tests/unit/core/net/test_support.hpp"

namespace tovrel::net {
namespace {

using namespace std::chrono_literals;
using testing::CountingSource;
using testing::get;
using testing::ScriptedServer;
using Clock = std::chrono::steady_clock;

class ExchangeDeadlinesTest : public testing::ScriptedServerTest {
 protected:
  // Returns the first server event starting with prefix; tests compare the whole text, so a wait
  // that sees no such event fails the expectation.
  std::string await_event(const std::string& prefix) {
    return testing::await_event(runtime_, client_, *server_, prefix);
  }

  // Reads a body to its end under the deadline, moving the last-progress instant per piece.
  async::Task<Result<std::string>> read_all(HttpExchange& body, Clock::duration limit,
                                            StopFlag stop, std::string text) {
    std::string out;
    // The first window counts from just before the first wait, so a body that never starts times
    // out after limit.
    auto last = Clock::now();
    for (;;) {
      auto c = co_await next_body_chunk_with_deadline(last, limit, body, stop, text);
      if (!c) {
        co_return fail(c.error());
      }
      // An empty optional marks the end of the body, and out then holds every piece read so far.
      if (!*c) {
        co_return out;
      }
      // Moving last after each piece makes this an idle limit rather than a total one: with 350 ms
      // and pieces 200 ms apart, no window ever runs out.
      last = Clock::now();
      out += **c;
    }
  }
};

TEST_F(ExchangeDeadlinesTest, SilentServerEndsWithTheCallersTimeoutText) {
  const auto start = Clock::now();
  auto r = run(await_response_with_deadline(client_.start(get(url("/stall-head/h1"))), 300ms,
                                            StopFlag(), "download response headers timed out"));
  const auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(format_core_error(r.error()), "network error: download response headers timed out");
  // The lower bound shows the deadline was not cut short; the upper bound leaves 400 ms of slack
  // for a loaded machine.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 700ms);
  EXPECT_EQ(await_event("closed h1"), "closed h1");  // the request was dropped

  // The stall-body route sends its head and then holds the body, so the header wait succeeds and
  // the body read fails with its own text.
  auto stalled =
      run(await_response_with_deadline(client_.start(get(url("/stall-body/b1"))), 300ms, StopFlag(),
                                       "download response headers timed out"));
  ASSERT_TRUE(stalled);
  auto body = run(read_all(*stalled, 300ms, StopFlag(), "download response body timed out"));
  ASSERT_FALSE(body);
  EXPECT_EQ(format_core_error(body.error()), "network error: download response body timed out");
}

TEST_F(ExchangeDeadlinesTest, ABodyThatKeepsMovingNeverTimesOut) {
  // Five pieces 200 ms apart: a full second, under an idle limit of 350 ms.
  auto r = run(await_response_with_deadline(
      client_.start(get(url("/slow-body/s1?pieces=5&gap_ms=200"))), 350ms, StopFlag(), "headers"));
  ASSERT_TRUE(r);
  auto body = run(read_all(*r, 350ms, StopFlag(), "body"));
  ASSERT_TRUE(body) << format_core_error(body.error());
  // Five pieces giving 50 bytes means each piece is 10 bytes long.
  EXPECT_EQ(body->size(), 50u);
}

TEST_F(ExchangeDeadlinesTest, StopFlagCancelsAPendingWaitWithinATick) {
  struct Case {
    std::string route;
    bool body_phase;
  };
  // Each case parks its wait in a different phase: c1 never gets a head, while c2 gets its head
  // and then waits on a body that never comes.
  for (const auto& c : std::vector<Case>{{"/stall-head/c1", false}, {"/stall-body/c2", true}}) {
    SCOPED_TRACE(c.route);
    StopFlag stop;
    Clock::time_point set_at;
    // The flag is set 250 ms in, far inside the 30 s limits, so only the stop can end either wait.
    std::thread setter([&] {
      std::this_thread::sleep_for(250ms);
      set_at = Clock::now();
      stop.set();
    });
    auto r = run([](const HttpClient& client, std::string u, bool body_phase,
                    StopFlag stop) -> async::Task<VoidResult> {
      auto head = co_await await_response_with_deadline(client.start(get(u)), 30s, stop, "headers");
      if (!head) {
        co_return fail(head.error());
      }
      if (body_phase) {
        // The stalled body never ends, so this loop can leave only through an error, which is
        // expected to be Cancelled.
        for (;;) {
          auto c = co_await next_body_chunk_with_deadline(Clock::now(), 30s, *head, stop, "body");
          if (!c) {
            co_return fail(c.error());
          }
        }
      }
      co_return VoidResult{};
    }(client_, url(c.route), c.body_phase, stop));
    // ended is read before join, so the measured delay runs from set() to the coroutine returning
    // and excludes the thread teardown.
    const auto ended = Clock::now();
    setter.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CoreError::Kind::Cancelled);
    EXPECT_LT(ended - set_at, 200ms);
    // The tag is the last path segment, e.g. "/stall-body/c2" gives "c2", which matches the
    // server's "closed c2" event.
    const std::string tag = c.route.substr(c.route.rfind('/') + 1);
    EXPECT_EQ(await_event("closed " + tag), "closed " + tag);
  }
}

TEST_F(ExchangeDeadlinesTest, ProgressCounterKeepsASlowUploadAlive) {
  // Eight pieces 200 ms apart: 1.6 s of sending against an idle limit of 800 ms, which leaves a
  // loaded machine 600 ms of slack between two pieces.
  auto slow = [&](bool with_counter) {
    // 8 KiB in 1 KiB pieces 200 ms apart, so handing out the whole body takes about 1.6 s.
    auto source = std::make_shared<CountingSource>(8 * 1024, 1024, 200ms);
    auto exchange = client_.start(
        HttpRequest{HttpMethod::Put, url("/echo"), {}, StreamBody{source, 8 * 1024}});
    // With the counter, each piece the source hands out counts as progress and restarts the 800 ms
    // window; with nullptr, only the response can end the wait, and here it times out.
    return run(await_response_with_deadline(std::move(exchange), 800ms, StopFlag(),
                                            "upload made no progress before storage responded",
                                            with_counter ? &source->handed : nullptr));
  };
  auto alive = slow(true);
  ASSERT_TRUE(alive) << format_core_error(alive.error());
  EXPECT_EQ(alive->status(), 200);

  auto idle = slow(false);
  ASSERT_FALSE(idle);
  EXPECT_EQ(format_core_error(idle.error()),
            "network error: upload made no progress before storage responded");
}

// The head is awaited first, so it is already present; the helper then returns it despite the set
// stop flag, instead of reporting Cancelled.
TEST_F(ExchangeDeadlinesTest, AResponseAlreadyThereIsReturnedEvenWhenStopped) {
  auto exchange = client_.start(get(url("/bytes/10")));
  ASSERT_TRUE(run(exchange.wait_response()));
  StopFlag stop;
  stop.set();
  auto r = run(await_response_with_deadline(std::move(exchange), 1s, stop, "headers"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status(), 200);
}

TEST_F(ExchangeDeadlinesTest, ErrorBodyPrefixIsShortLossyText) {
  struct Case {
    std::string route;
    std::string want;
  };
  // 200 letters built by repeating the alphabet; matching them against the 5000-byte error body
  // shows the prefix is capped at 200 bytes.
  std::string alphabet;
  while (alphabet.size() < 200) {
    alphabet += "abcdefghijklmnopqrstuvwxyz";
  }
  alphabet.resize(200);
  // The cases cover a body longer than the cap, an empty body, and a body the route marks as bad
  // UTF-8, which comes back as lossy text rather than as an error.
  const std::vector<Case> cases = {
      {"/errbody/5000", alphabet},
      {"/errbody/0", ""},
      {"/errbody/12?utf8=bad", "ok\xEF\xBF\xBD\xEF\xBF\xBD(\xEF\xBF\xBDzzzzz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    auto r = run([](const HttpClient& client, std::string u) -> async::Task<Result<std::string>> {
      auto ex = client.start(get(u));
      if (auto h = co_await ex.wait_response(); !h) {
        co_return fail(h.error());
      }
      co_return co_await read_body_prefix_with_deadline(std::move(ex), StopFlag(), "err");
    }(client_, url(c.route)));
    ASSERT_TRUE(r) << format_core_error(r.error());
    EXPECT_EQ(*r, c.want);
  }
}

TEST_F(ExchangeDeadlinesTest, AStalledErrorBodyEndsWithItsTimeoutText) {
  auto r = run([](const HttpClient& client, std::string u) -> async::Task<Result<std::string>> {
    auto ex = client.start(get(u));
    if (auto h = co_await ex.wait_response(); !h) {
      co_return fail(h.error());
    }
    // Only this call passes an explicit limit of 300 ms; the prefix cases above use the helper's
    // default.
    co_return co_await read_body_prefix_with_deadline(
        std::move(ex), StopFlag(), "storage error response body timed out", 300ms);
  }(client_, url("/stall-body/e1")));
  ASSERT_FALSE(r);
  EXPECT_EQ(format_core_error(r.error()), "network error: storage error response body timed out");
}

}  // namespace
}  // namespace tovrel::net
