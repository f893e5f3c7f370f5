#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "core/async/runtime.hpp"
#include "core/net/exchange_deadlines.hpp"
#include "tests/unit/core/net/test_support.hpp"

namespace tovrel::net {
namespace {

using namespace std::chrono_literals;
using testing::get;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMiB = 1024 * 1024;

// True when `piece`, found at `offset` of the body, holds the server's pattern (byte i is i % 251).
bool matches_pattern(std::uint64_t offset, std::string_view piece) {
  static const std::string table = testing::pattern_bytes(251 * 1024);
  while (!piece.empty()) {
    const auto phase = static_cast<std::size_t>(offset % 251);
    const auto n = std::min(piece.size(), table.size() - phase);
    if (std::memcmp(piece.data(), table.data() + phase, n) != 0) {
      return false;
    }
    piece.remove_prefix(n);
    offset += n;
  }
  return true;
}

struct SinkOptions {
  bool keep = false;               // keep the bytes instead of checking them against the pattern
  std::uint64_t first_offset = 0;  // where in the body the sink's first byte lies
  // The call that brings the total to at least this many bytes fails with Io "disk full".
  std::optional<std::uint64_t> fail_after;
  std::chrono::microseconds dwell{0};  // time spent in each call, to widen the windows of races
  // The first call at or after this many bytes takes `linger` (a slow copy, say).
  std::optional<std::uint64_t> linger_at;
  std::chrono::milliseconds linger{0};
};

// A sink that checks, while it is fed, what the contract promises about its calls: pieces in
// order and never empty, one call at a time, always on the same thread, none after it failed,
// none running or starting after close().
class CheckingSink : public BodySink {
 public:
  explicit CheckingSink(SinkOptions options = {})
      : options_(options), offset_(options.first_offset) {}

  VoidResult take(std::string_view piece) override {
    if (busy_.exchange(true)) {
      overlapping_.fetch_add(1);
    }
    if (closed_.load()) {
      late_calls_.fetch_add(1);
    }
    calls_.fetch_add(1);
    bool fail_now = false;
    {
      std::lock_guard lock(mutex_);
      const auto me = std::this_thread::get_id();
      if (!thread_) {
        thread_ = me;
      } else if (*thread_ != me) {
        other_threads_ = true;
      }
      if (piece.empty()) {
        ++empty_pieces_;
      }
      if (failed_) {
        ++calls_after_error_;
        fail_now = true;
      }
      if (options_.keep) {
        kept_ += piece;
      } else if (!mismatch_ && !matches_pattern(offset_, piece)) {
        mismatch_ = offset_;
      }
      offset_ += piece.size();
      if (!failed_ && options_.fail_after &&
          offset_ - options_.first_offset >= *options_.fail_after) {
        failed_ = true;
        fail_now = true;
      }
    }
    const auto total = bytes_.fetch_add(piece.size()) + piece.size();
    if (options_.dwell.count() > 0) {
      std::this_thread::sleep_for(options_.dwell);
    }
    if (options_.linger_at && total >= *options_.linger_at && !lingered_.exchange(true)) {
      lingering_.store(true);
      std::this_thread::sleep_for(options_.linger);
      lingering_.store(false);
    }
    if (closed_.load()) {
      late_calls_.fetch_add(1);  // still running after the point where none may run
    }
    busy_.store(false);
    if (fail_now) {
      return fail(CoreError::io("disk full"));
    }
    return {};
  }

  // From here on no call may run or start.
  void close() {
    closed_.store(true);
    if (busy_.load()) {
      late_calls_.fetch_add(1);
    }
  }

  std::uint64_t bytes() const { return bytes_.load(); }
  bool lingering() const { return lingering_.load(); }
  int calls() const { return calls_.load(); }
  bool busy() const { return busy_.load(); }
  int overlapping() const { return overlapping_.load(); }
  int late_calls() const { return late_calls_.load(); }
  int calls_after_error() const {
    std::lock_guard lock(mutex_);
    return calls_after_error_;
  }
  int empty_pieces() const {
    std::lock_guard lock(mutex_);
    return empty_pieces_;
  }
  std::optional<std::uint64_t> mismatch() const {
    std::lock_guard lock(mutex_);
    return mismatch_;
  }
  std::optional<std::thread::id> thread() const {
    std::lock_guard lock(mutex_);
    return thread_;
  }
  bool other_threads() const {
    std::lock_guard lock(mutex_);
    return other_threads_;
  }
  std::string kept() const {
    std::lock_guard lock(mutex_);
    return kept_;
  }

  // The rules every sink of these tests must have seen kept, whatever the body did.
  void expect_sound_calls() const {
    EXPECT_EQ(mismatch(), std::nullopt) << "bytes out of order or changed";
    EXPECT_EQ(empty_pieces(), 0);
    EXPECT_EQ(overlapping(), 0) << "two calls at once";
    EXPECT_FALSE(other_threads()) << "calls on more than one thread";
    if (const auto t = thread()) {
      EXPECT_NE(*t, std::this_thread::get_id()) << "called on the consumer's thread";
    }
    EXPECT_EQ(calls_after_error(), 0);
    EXPECT_EQ(late_calls(), 0);
  }

 private:
  const SinkOptions options_;
  std::atomic<bool> busy_{false};
  std::atomic<bool> closed_{false};
  std::atomic<int> overlapping_{0};
  std::atomic<int> late_calls_{0};
  std::atomic<int> calls_{0};
  std::atomic<std::uint64_t> bytes_{0};
  std::atomic<bool> lingered_{false};
  std::atomic<bool> lingering_{false};
  mutable std::mutex mutex_;
  std::uint64_t offset_;
  std::optional<std::thread::id> thread_;
  bool other_threads_ = false;
  int empty_pieces_ = 0;
  bool failed_ = false;
  int calls_after_error_ = 0;
  std::optional<std::uint64_t> mismatch_;
  std::string kept_;
};

class BodySinkTest : public testing::ScriptedServerTest {
 protected:
  std::string await_event(const std::string& prefix) {
    return testing::await_event(runtime_, client_, *server_, prefix);
  }

  // Starts a GET and waits for its head.
  HttpExchange started(const std::string& path) {
    auto exchange = client_.start(get(url(path)));
    const auto head = run(exchange.wait_response());
    EXPECT_TRUE(head) << format_core_error(head.error());
    return exchange;
  }

  // The end of wait_body_taken, or Other "hung" when it did not come within `limit`.
  VoidResult body_taken(HttpExchange& exchange, Clock::duration limit = 5s) {
    auto r = run(exchange.wait_body_taken_for(limit));
    if (!r) {
      return fail(CoreError::other("hung: the body was not taken in time"));
    }
    return *r;
  }

  // Waits until the sink has taken at least n bytes.
  static bool until_taken(const CheckingSink& sink, std::uint64_t n) {
    const auto end = Clock::now() + 5s;
    while (sink.bytes() < n) {
      if (Clock::now() > end) {
        return false;
      }
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
};

TEST_F(BodySinkTest, TheWholeBodyReachesTheSinkInOrder) {
  struct Case {
    std::uint64_t size;
    bool read_one_chunk_first;
    std::chrono::milliseconds settle;  // before attaching, so pieces wait in the queue
    std::string what;
  };
  const std::uint64_t big = 3 * kMiB + 12345;
  const std::vector<Case> cases = {
      {big, false, 0ms, "attached at once"},
      {big, false, 150ms, "queue full and the transfer paused at attach"},
      {big, true, 150ms, "one chunk read first, more waiting"},
      {1000, false, 150ms, "whole body received before attach"},
      {1000, true, 150ms, "body read (maybe to its end) before attach"},
      {0, false, 0ms, "empty body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto exchange = started("/bytes/" + std::to_string(c.size));
    std::uint64_t first = 0;
    if (c.read_one_chunk_first) {
      auto chunk = run(exchange.next_chunk());
      ASSERT_TRUE(chunk && *chunk);
      first = (*chunk)->size();
      EXPECT_TRUE(matches_pattern(0, **chunk));
    }
    std::this_thread::sleep_for(c.settle);
    auto sink = std::make_shared<CheckingSink>(SinkOptions{.first_offset = first});
    exchange.attach_sink(sink);
    const auto r = body_taken(exchange);
    ASSERT_TRUE(r) << format_core_error(r.error());
    EXPECT_EQ(sink->bytes(), c.size - first);
    EXPECT_EQ(exchange.body_bytes_taken(), c.size - first);
    sink->expect_sound_calls();
  }
}

// The transfer is over before its head is awaited, so the body is handed over with the head;
// a sink attached then still gets it, in order, from the client's thread.
TEST_F(BodySinkTest, ABodyCompleteWhenItsHeadIsAwaitedStillGoesToTheSinkFromTheClient) {
  for (const std::uint64_t size : {1000u, 300000u}) {
    for (const bool read_one_chunk_first : {false, true}) {
      SCOPED_TRACE(std::to_string(size) + (read_one_chunk_first ? " bytes, one chunk read first"
                                                                : " bytes"));
      auto exchange = client_.start(get(url("/bytes/" + std::to_string(size))));
      std::this_thread::sleep_for(150ms);
      ASSERT_TRUE(run(exchange.wait_response()));
      std::uint64_t first = 0;
      if (read_one_chunk_first) {
        auto chunk = run(exchange.next_chunk());
        ASSERT_TRUE(chunk && *chunk);
        first = (*chunk)->size();
        EXPECT_TRUE(matches_pattern(0, **chunk));
      }
      auto sink = std::make_shared<CheckingSink>(SinkOptions{.first_offset = first});
      exchange.attach_sink(sink);
      const auto r = body_taken(exchange);
      ASSERT_TRUE(r) << format_core_error(r.error());
      EXPECT_EQ(sink->bytes(), size - first);
      EXPECT_EQ(exchange.body_bytes_taken(), size - first);
      sink->expect_sound_calls();
      const auto chunk = run(exchange.next_chunk());
      ASSERT_FALSE(chunk) << "next_chunk handed out a piece the sink owns";
    }
  }
}

TEST_F(BodySinkTest, SinksOfEveryClientOfARuntimeRunOnItsOneIoThread) {
  HttpClient other(runtime_.executor(), ProxyEnvironment{});
  auto a = client_.start(get(url("/bytes/1000000")));
  auto b = other.start(get(url("/bytes/1000001")));
  ASSERT_TRUE(run(a.wait_response()));
  ASSERT_TRUE(run(b.wait_response()));
  auto sink_a = std::make_shared<CheckingSink>();
  auto sink_b = std::make_shared<CheckingSink>();
  a.attach_sink(sink_a);
  b.attach_sink(sink_b);
  ASSERT_TRUE(body_taken(a));
  ASSERT_TRUE(body_taken(b));
  EXPECT_EQ(sink_a->bytes(), 1000000u);
  EXPECT_EQ(sink_b->bytes(), 1000001u);
  sink_a->expect_sound_calls();
  sink_b->expect_sound_calls();
  ASSERT_TRUE(sink_a->thread() && sink_b->thread());
  EXPECT_EQ(*sink_a->thread(), *sink_b->thread());
}

TEST_F(BodySinkTest, BulkExchangesTakeTheRuntimesIoThreadsInTurn) {
  const std::size_t threads = async::io_executors_of(runtime_.executor()).size();
  ASSERT_GE(threads, 2u) << "this runtime has one network I/O thread: nothing to spread";
  std::vector<HttpExchange> exchanges;
  std::vector<std::shared_ptr<CheckingSink>> sinks;
  for (std::size_t i = 0; i < 2 * threads; ++i) {
    HttpRequest request = get(url("/bytes/" + std::to_string(200000 + i)));
    request.bulk = true;
    exchanges.push_back(client_.start(std::move(request)));
  }
  auto service_call = client_.start(get(url("/bytes/1000")));
  exchanges.push_back(std::move(service_call));
  for (auto& exchange : exchanges) {
    ASSERT_TRUE(run(exchange.wait_response()));
    sinks.push_back(std::make_shared<CheckingSink>());
    exchange.attach_sink(sinks.back());
  }
  std::vector<std::thread::id> seen;
  for (std::size_t i = 0; i < exchanges.size(); ++i) {
    ASSERT_TRUE(body_taken(exchanges[i]));
    sinks[i]->expect_sound_calls();
    ASSERT_TRUE(sinks[i]->thread());
    seen.push_back(*sinks[i]->thread());
  }
  // Consecutive bulk exchanges land on different threads, every thread gets its turn, and the
  // service calls keep to the first one, which bulk exchanges share.
  const std::vector<std::thread::id> bulk(seen.begin(), seen.end() - 1);
  EXPECT_EQ(std::set<std::thread::id>(bulk.begin(), bulk.end()).size(), threads);
  for (std::size_t i = 0; i + threads < bulk.size(); ++i) {
    EXPECT_EQ(bulk[i], bulk[i + threads]) << i;
    EXPECT_NE(bulk[i], bulk[i + 1]) << i;
  }
  EXPECT_EQ(std::count(bulk.begin(), bulk.end(), seen.back()), 2);
}

TEST_F(BodySinkTest, ASinkErrorEndsTheExchangeWithThatError) {
  struct Case {
    std::string tag;
    bool with_deadline;
    std::uint64_t fail_after;
    std::chrono::milliseconds settle;  // before attaching; long enough for the transfer to pause
  };
  const std::vector<Case> cases = {
      {"sink-fail-a", false, kMiB, 0ms},
      {"sink-fail-b", true, kMiB, 0ms},
      // Fails on the first piece of those that waited while the transfer was paused.
      {"sink-fail-c", false, 1, 150ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    auto exchange = started("/pour/" + c.tag);
    std::this_thread::sleep_for(c.settle);
    auto sink = std::make_shared<CheckingSink>(SinkOptions{.fail_after = c.fail_after});
    VoidResult r;
    if (c.with_deadline) {
      r = run(receive_body_with_deadline(exchange, sink, 5s, StopFlag(), "body timed out"));
    } else {
      exchange.attach_sink(sink);
      r = body_taken(exchange);
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), CoreError::io("disk full")) << format_core_error(r.error());
    // The server keeps sending; the failed exchange must give up its connection although the
    // caller still holds it.
    EXPECT_EQ(await_event("closed " + c.tag), "closed " + c.tag);
    EXPECT_GE(sink->bytes(), c.fail_after);
    sink->expect_sound_calls();
  }
}

TEST_F(BodySinkTest, NextChunkFailsOnceASinkIsAttached) {
  const std::uint64_t size = 2 * kMiB + 7;
  auto exchange = started("/bytes/" + std::to_string(size));
  auto sink = std::make_shared<CheckingSink>();
  exchange.attach_sink(sink);
  const auto during = run(async::first_of(exchange.next_chunk(), 1s));
  ASSERT_TRUE(during) << "next_chunk hung";
  EXPECT_FALSE(*during) << "next_chunk handed out a piece the sink owns";

  const auto r = body_taken(exchange);
  ASSERT_TRUE(r) << format_core_error(r.error());
  EXPECT_EQ(sink->bytes(), size);
  sink->expect_sound_calls();

  // Not an end of body either: the body went to the sink.
  const auto after = run(async::first_of(exchange.next_chunk(), 1s));
  ASSERT_TRUE(after) << "next_chunk hung";
  EXPECT_FALSE(*after);
}

TEST_F(BodySinkTest, ATransportFailureReachesTheWaiter) {
  for (const bool with_deadline : {false, true}) {
    SCOPED_TRACE(with_deadline ? "receive_body_with_deadline" : "wait_body_taken");
    auto exchange = started("/cut-body");
    auto sink = std::make_shared<CheckingSink>(SinkOptions{.keep = true});
    VoidResult r;
    if (with_deadline) {
      r = run(receive_body_with_deadline(exchange, sink, 5s, StopFlag(), "body timed out"));
    } else {
      exchange.attach_sink(sink);
      r = body_taken(exchange);
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CoreError::Kind::Network) << format_core_error(r.error());
    EXPECT_NE(format_core_error(r.error()), "network error: body timed out");
    EXPECT_TRUE(std::string_view("0123456789").starts_with(sink->kept())) << sink->kept();
    sink->expect_sound_calls();
  }
}

TEST_F(BodySinkTest, CancellingTheWaitLeavesTheBodyFlowingToTheSink) {
  auto exchange = started("/slow-body/cancel-wait?pieces=3&gap_ms=150");
  auto sink = std::make_shared<CheckingSink>(SinkOptions{.keep = true});
  exchange.attach_sink(sink);
  const auto start = Clock::now();
  const auto early = run(async::first_of(exchange.wait_body_taken(), 50ms));
  EXPECT_LT(Clock::now() - start, 200ms);
  if (early) {  // a cancelled wait may still end with its own result
    ASSERT_FALSE(*early);
    EXPECT_EQ(early->error().kind, CoreError::Kind::Cancelled);
  }
  const auto r = body_taken(exchange);
  ASSERT_TRUE(r) << format_core_error(r.error());
  EXPECT_EQ(sink->kept(), "012345678901234567890123456789");
  sink->expect_sound_calls();
}

TEST_F(BodySinkTest, ReceiveWithDeadlineTimesOutOnlyWhenNothingMoves) {
  // How late a loaded machine (load 40 on 8 processors) may run a due wake-up or send a paced
  // piece. The times are counted from before the request, so the lower bounds are strict: the
  // server's own pauses and the idle limit make them. The upper bounds add the slack: they catch
  // a receive that runs on, not a late wake-up.
  constexpr auto kLoadSlack = 1500ms;
  struct Case {
    std::string path;
    std::chrono::milliseconds idle_limit;
    bool ok;
    std::string kept;  // all the sink may ever see
    std::chrono::milliseconds min_took;
    std::chrono::milliseconds max_took;
    std::chrono::milliseconds quiet_until;  // from the start, while the server may still send
  };
  const std::string ten = "0123456789";
  std::string twelve_pieces;
  for (int i = 0; i < 12; ++i) {
    twelve_pieces += ten;
  }
  const std::vector<Case> cases = {
      // Twelve pieces 50 ms apart: 600 ms in all against an idle limit of 400 ms, and each gap is
      // far below the limit, however late the server sends on a busy machine.
      {"/slow-body/dl-slow?pieces=12&gap_ms=50", 400ms, true, twelve_pieces, 600ms,
       600ms + kLoadSlack, 0ms},
      {"/stall-body/dl-stall", 300ms, false, ten, 300ms, 300ms + kDeadlineTick + kLoadSlack, 0ms},
      // Times out before the first piece comes (the bound is below its 2 s); that piece must not
      // reach the sink afterwards.
      {"/slow-body/dl-late?pieces=2&gap_ms=2000", 250ms, false, "", 250ms,
       250ms + kDeadlineTick + kLoadSlack, 2300ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto start = Clock::now();
    auto exchange = started(c.path);
    auto sink = std::make_shared<CheckingSink>(SinkOptions{.keep = true});
    const auto r = run(receive_body_with_deadline(exchange, sink, c.idle_limit, StopFlag(),
                                                  "download response body timed out"));
    const auto took = Clock::now() - start;
    sink->close();
    if (c.ok) {
      ASSERT_TRUE(r) << format_core_error(r.error());
      EXPECT_EQ(exchange.body_bytes_taken(), c.kept.size());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(format_core_error(r.error()), "network error: download response body timed out");
    }
    EXPECT_GE(took, c.min_took);
    EXPECT_LT(took, c.max_took);
    std::this_thread::sleep_until(start + c.quiet_until);
    EXPECT_EQ(sink->kept(), c.kept);
    sink->expect_sound_calls();
  }
  // The stalled exchange was dropped at the end of its round; its connection went with it.
  EXPECT_EQ(await_event("closed dl-stall"), "closed dl-stall");
}

TEST_F(BodySinkTest, StopFlagEndsAFlowingReceiveAndTheSinkIsLeftAlone) {
  const std::string tag = "stop-flow";
  // Paced at about 60 MB/s, a rate a real network has: it keeps flowing throughout.
  auto exchange = started("/pour/" + tag + "?pace_ms=1");
  auto sink = std::make_shared<CheckingSink>();
  StopFlag stop;
  Clock::time_point set_at{};
  std::thread setter([&] {
    if (until_taken(*sink, kMiB)) {
      set_at = Clock::now();
    }
    stop.set();
  });
  const auto r = run(receive_body_with_deadline(exchange, sink, 5s, stop, "body timed out"));
  const auto ended = Clock::now();
  sink->close();
  setter.join();
  ASSERT_NE(set_at, Clock::time_point{}) << "the sink never took 1 MiB";
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CoreError::Kind::Cancelled) << format_core_error(r.error());
  EXPECT_LT(ended - set_at, 200ms);
  // The server keeps sending, but nothing of it may reach the sink any more.
  const auto calls = sink->calls();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(sink->calls(), calls);
  sink->expect_sound_calls();
  exchange = HttpExchange();
  EXPECT_EQ(await_event("closed " + tag), "closed " + tag);
}

TEST_F(BodySinkTest, NoCallOfTheSinkRunsOrStartsOnceDetachReturns) {
  struct Case {
    std::string tag;
    std::chrono::milliseconds settle;  // before attaching; long enough for the transfer to pause
    std::uint64_t taken_before;        // by the sink when it is detached
  };
  const std::vector<Case> cases = {
      {"detach-a", 0ms, 256 * 1024},
      {"detach-b", 0ms, 512 * 1024},
      {"detach-c", 0ms, 768 * 1024},
      {"detach-d", 0ms, 4 * kMiB},
      // Detached at once, while the pieces that waited are still being handed over.
      {"detach-e", 150ms, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    auto exchange = started("/pour/" + c.tag);
    std::this_thread::sleep_for(c.settle);
    // Each call lingers a little, so that detaching often meets a call in progress.
    auto sink = std::make_shared<CheckingSink>(SinkOptions{.dwell = 200us});
    exchange.attach_sink(sink);
    ASSERT_TRUE(until_taken(*sink, c.taken_before));
    // From a runtime worker, as a consumer giving up would.
    run([](HttpExchange& ex, CheckingSink& s) -> async::Task<void> {
      ex.detach_sink();
      s.close();
      co_return;
    }(exchange, *sink));
    const auto calls = sink->calls();
    // "The transfer then ends at its next piece": the server sees the close while the exchange
    // is still held.
    EXPECT_EQ(await_event("closed " + c.tag), "closed " + c.tag);
    EXPECT_EQ(sink->calls(), calls);
    sink->expect_sound_calls();
  }
}

// Reads the head, attaches the sink, then waits for the body once `wait_when` says so.
async::Task<void> feed_until_the_end(const HttpClient& client, std::string u,
                                     std::shared_ptr<CheckingSink> sink,
                                     bool (*wait_when)(const CheckingSink&),
                                     std::atomic<bool>& waiting) {
  auto ex = client.start(get(u));
  if (!co_await ex.wait_response()) {
    co_return;
  }
  ex.attach_sink(sink);
  while (!wait_when(*sink)) {
    co_await async::sleep(1ms);
  }
  waiting.store(true);
  co_await ex.wait_body_taken();
}

TEST_F(BodySinkTest, AnExchangeFeedingASinkGoesWithItsRuntime) {
  enum class End { Dropped, Parked, InFlight };
  struct Case {
    std::string tag;
    End end;
  };
  const std::vector<Case> cases = {
      {"life-dropped", End::Dropped},  // the exchange is dropped, then the runtime ends
      {"life-parked", End::Parked},    // the runtime ends while a wait for the body is parked
      // The runtime ends while a wait is still on its way to the I/O thread, which is busy in
      // a long call of the sink.
      {"life-in-flight", End::InFlight},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    SinkOptions options;
    if (c.end == End::InFlight) {
      options.linger_at = kMiB;
      options.linger = 300ms;
    }
    auto sink = std::make_shared<CheckingSink>(options);
    {
      async::Runtime rt{2};
      HttpClient client{rt.executor(), ProxyEnvironment{}};
      std::atomic<bool> waiting{false};
      switch (c.end) {
        case End::Dropped: {
          auto ex = client.start(get(url("/pour/" + c.tag)));
          ASSERT_TRUE(rt.block_on(ex.wait_response()));
          ex.attach_sink(sink);
          ASSERT_TRUE(until_taken(*sink, kMiB));
          break;
        }
        case End::Parked:
          boost::asio::co_spawn(rt.executor(),
                                feed_until_the_end(
                                    client, url("/pour/" + c.tag), sink,
                                    [](const CheckingSink&) { return true; }, waiting),
                                boost::asio::detached);
          ASSERT_TRUE(until_taken(*sink, kMiB));
          // Long enough for the wait to be parked, even while the I/O thread is busy.
          std::this_thread::sleep_for(100ms);
          break;
        case End::InFlight:
          boost::asio::co_spawn(rt.executor(),
                                feed_until_the_end(
                                    client, url("/pour/" + c.tag), sink,
                                    [](const CheckingSink& s) { return s.lingering(); }, waiting),
                                boost::asio::detached);
          ASSERT_TRUE(until_taken(*sink, kMiB));
          for (int i = 0; i < 500 && !waiting.load(); ++i) {
            std::this_thread::sleep_for(1ms);
          }
          ASSERT_TRUE(waiting.load());
          std::this_thread::sleep_for(20ms);
          ASSERT_TRUE(sink->lingering());
          break;
      }
    }
    sink->close();
    // Nothing holds the sink any more (the sanitizer build also sees nothing leak).
    EXPECT_EQ(sink.use_count(), 1);
    EXPECT_EQ(await_event("closed " + c.tag), "closed " + c.tag);
    sink->expect_sound_calls();
  }
}

}  // namespace
}  // namespace tovrel::net
