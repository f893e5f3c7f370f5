#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <thread>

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

}  // namespace
}  // namespace tovrel::net
