#pragma once
// Shared pieces of the HTTP client tests: a runtime, a client, and small request helpers.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/async/time.hpp"
#include "core/net/http_client.hpp"
#include "tests/unit/core/net/scripted_server.hpp"

namespace tovrel::net::testing {

struct Fetched {
  std::uint16_t status = 0;
  HttpHeaders headers;
  std::string body;
};

// Sends a request and reads the whole answer.
inline async::Task<Result<Fetched>> fetch(const HttpClient& client, HttpRequest request) {
  auto exchange = client.start(std::move(request));
  if (auto head = co_await exchange.wait_response(); !head) {
    co_return fail(head.error());
  }
  Fetched out{exchange.status(), exchange.headers(), {}};
  for (;;) {
    auto chunk = co_await exchange.next_chunk();
    if (!chunk) {
      co_return fail(chunk.error());
    }
    if (!*chunk) {
      break;
    }
    out.body += **chunk;
  }
  co_return out;
}

inline HttpRequest get(std::string url) {
  return HttpRequest{HttpMethod::Get, std::move(url), {}, {}};
}

// A source that hands out `total` bytes in pieces of `piece` bytes, counting what it handed over.
class CountingSource : public BodySource {
 public:
  CountingSource(std::uint64_t total, std::size_t piece,
                 std::chrono::milliseconds delay = std::chrono::milliseconds(0))
      : total_(total), piece_(piece), delay_(delay) {}

  async::Task<Result<std::string>> next_chunk() override {
    ++calls;
    if (delay_.count() > 0) {
      co_await async::sleep(delay_);
    }
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece_, total_ - produced_));
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
      out[i] = static_cast<char>((produced_ + i) % 251);
    }
    produced_ += n;
    handed.fetch_add(n);
    co_return out;
  }

  std::atomic<std::uint64_t> handed{0};
  std::atomic<int> calls{0};

 private:
  std::uint64_t total_;
  std::size_t piece_;
  std::chrono::milliseconds delay_;
  std::uint64_t produced_ = 0;
};

// The server's log of events (connection closes, flood counts).
inline std::vector<std::string> server_events(async::Runtime& rt, const HttpClient& client,
                                              const ScriptedServer& server) {
  auto r = rt.block_on(fetch(client, get(server.url("/__events"))));
  if (!r) {
    return {};
  }
  return nlohmann::json::parse(r->body).get<std::vector<std::string>>();
}

// Waits up to `limit` for an event that starts with `prefix`; returns it, or "" when none came.
inline std::string await_event(async::Runtime& rt, const HttpClient& client,
                               const ScriptedServer& server, const std::string& prefix,
                               std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    for (const auto& e : server_events(rt, client, server)) {
      if (e.starts_with(prefix)) {
        return e;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {};
}

inline std::string pattern_bytes(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = static_cast<char>(i % 251);
  }
  return out;
}

// A scripted server shared by the tests of one suite, and a runtime and client per test.
class ScriptedServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new ScriptedServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  template <class T>
  T run(async::Task<T> task) {
    return runtime_.block_on(std::move(task));
  }
  std::string url(std::string_view path) const { return server_->url(path); }

  static inline ScriptedServer* server_ = nullptr;
  async::Runtime runtime_{4};
  HttpClient client_{runtime_.executor(), ProxyEnvironment{}};
};

}  // namespace tovrel::net::testing
