#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <thread>
#include <vector>

#include "core/net/curl_loop.hpp"
#include "core/net/exchange_state.hpp"
#include "tests/unit/core/net/test_support.hpp"

namespace tovrel::net {
namespace {

using namespace std::chrono_literals;
using testing::CountingSource;
using testing::get;
using testing::ScriptedServer;

TEST(ExchangeLifetime, AWaitStillParkedWhenTheRuntimeEndsFreesItsTransfer) {
  ScriptedServer server;
  {
    async::Runtime rt{2};
    HttpClient client{rt.executor(), ProxyEnvironment{}};
    boost::asio::co_spawn(
        rt.executor(),
        [](const HttpClient& c, std::string u) -> async::Task<void> {
          auto ex = c.start(get(u));
          co_await ex.wait_response();
        }(client, server.url("/stall-head/p1")),
        boost::asio::detached);
    std::this_thread::sleep_for(150ms);
  }
  // The parked coroutine held its exchange; both must go with the runtime, closing the
  // connection (and, under the sanitizers, leaking nothing).
  async::Runtime rt{2};
  HttpClient client{rt.executor(), ProxyEnvironment{}};
  EXPECT_EQ(testing::await_event(rt, client, server, "closed p1"), "closed p1");
}

TEST(ExchangeLifetime, ASourceStillRunningWhenItsExchangeIsDroppedIsLetGo) {
  ScriptedServer server;
  auto source = std::make_shared<CountingSource>(1000000, 1000, 300ms);
  {
    async::Runtime rt{2};
    HttpClient client{rt.executor(), ProxyEnvironment{}};
    {
      auto ex = client.start(
          HttpRequest{HttpMethod::Put, server.url("/echo"), {}, StreamBody{source, 1000000}});
      EXPECT_FALSE(rt.block_on(ex.wait_response_for(100ms)).has_value());
    }
    // Dropped while the source is in the middle of a call; the runtime ends right after.
  }
  EXPECT_EQ(source.use_count(), 1);
}

TEST(ExchangeLifetime, TransfersLeftWhenTheRuntimeEndsAreNotDrivenAnyFurther) {
  ScriptedServer server;
  constexpr std::uint64_t kTotal = std::uint64_t{1} << 30;
  std::vector<std::shared_ptr<CountingSource>> sources;
  {
    async::Runtime rt{2};
    HttpClient client{rt.executor(), ProxyEnvironment{}};
    std::vector<HttpExchange> uploads;
    for (const char* tag : {"end-a", "end-b"}) {
      sources.push_back(std::make_shared<CountingSource>(kTotal, 16 * 1024));
      uploads.push_back(
          client.start(HttpRequest{HttpMethod::Put,
                                   server.url(std::string("/late-read/") + tag + "?wait_ms=300"),
                                   {},
                                   StreamBody{sources.back(), kTotal}}));
    }
    // The server reads nothing yet: each upload waits for its socket, its next piece at hand.
    std::this_thread::sleep_for(150ms);
    for (const auto& s : sources) {
      ASSERT_GT(s->handed.load(), 0u);
    }
    // Holds the I/O thread, so that the aborts of the exchanges only queue up and are dropped
    // with the runtime, while the server starts reading and the sockets become writable.
    std::atomic<bool> holding{false};
    boost::asio::post(async::io_executor_of(rt.executor()), [&holding] {
      holding.store(true);
      std::this_thread::sleep_for(400ms);
    });
    while (!holding.load()) {
      std::this_thread::sleep_for(1ms);
    }
    uploads.clear();
  }
  // Ending one transfer must not let curl go on with the other, whose next piece would be asked
  // of a source on workers that are gone (the sanitizers see the access).
  for (const auto& s : sources) {
    EXPECT_EQ(s.use_count(), 1);
  }
}

// Runs everything queued on the loop's strand so far.
void settle(const detail::CurlLoop& loop) {
  std::promise<void> reached;
  boost::asio::post(loop.strand(), [&reached] { reached.set_value(); });
  reached.get_future().wait();
}

TEST(ExchangeLifetime, AnExchangeThatCannotBeginIsFreedWhenDroppedWithoutAWait) {
  struct Case {
    const char* name;
    HttpRequest request;
  };
  const std::vector<Case> cases = {
      {"malformed URL", get("http://exa mple.com/")},
      {"header curl refuses",
       HttpRequest{HttpMethod::Get, "http://127.0.0.1:1/", {{"X Bad", "v"}}, {}}},
      {"streamed body without a source",
       HttpRequest{HttpMethod::Put, "http://127.0.0.1:1/", {}, StreamBody{nullptr, 5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::weak_ptr<detail::ExchangeState> state;
    std::weak_ptr<detail::CurlLoop> loop;
    {
      async::Runtime rt{2};
      // What HttpClient::start does, keeping a weak_ptr to the exchange's state.
      auto curl_loop = std::make_shared<detail::CurlLoop>(rt.executor());
      auto s = std::make_shared<detail::ExchangeState>(
          curl_loop, std::make_shared<const detail::ClientSettings>(), c.request);
      state = s;
      loop = curl_loop;
      s->post_begin();
      {
        HttpExchange exchange(std::move(s));
        settle(*curl_loop);  // begin() has run and failed
      }
      settle(*curl_loop);  // the abort of the dropped exchange has run
    }
    EXPECT_TRUE(state.expired());
    EXPECT_TRUE(loop.expired());
  }
}

}  // namespace
}  // namespace tovrel::net
