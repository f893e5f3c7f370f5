/*
 * Exercises HttpClient end to end against the scripted local server. The tests cover plain and
 * streamed requests, bodies read piece by piece, flow control, connection reuse, cancellation,
 * connect limits, redirects, header checks, certificate checks and proxy choice. Most tests go
 * through the fixture's client and its run helper. echo parses the JSON the /echo route returns,
 * to see the method, headers, length, digest and connection the server observed. Streamed uploads
 * use CountingSource or the BodySource classes defined here, whose counters show how often and how
 * much the client asked for. Server events such as "closed <tag>" or "hit <tag>" confirm
 * connection-level effects the client cannot observe itself.
 */
#include "core/net/http_client.hpp"

#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "tests/unit/core/net/test_support.hpp"

namespace tovrel::net {
namespace {

using namespace std::chrono_literals;
using testing::CountingSource;
using testing::fetch;
using testing::Fetched;
using testing::get;
using testing::ScriptedServer;
using json = nlohmann::json;

// Hashes data with OpenSSL's one-shot EVP_Digest and writes each byte as two lowercase hex digits,
// high nibble first (0x3c becomes "3c"), to compare with the digest the echo route reports.
std::string sha256_hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

// Scans the echo's list of [name, value] pairs and returns the value of the first name that
// header_name_equals matches; nullopt is how tests prove a header was not sent.
std::optional<std::string> header_of(const json& echo, std::string_view name) {
  for (const auto& h : echo["headers"]) {
    if (header_name_equals(h[0].get<std::string>(), name)) {
      return h[1].get<std::string>();
    }
  }
  return std::nullopt;
}

// Adds user and system CPU time for the whole process, in seconds, so the difference across a wait
// shows whether any thread kept busy during it.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

class HttpClientTest : public testing::ScriptedServerTest {
 protected:
  Result<Fetched> fetch_now(HttpRequest r) { return run(fetch(client_, std::move(r))); }
  // On a failed fetch this records a non-fatal failure with the error text and returns an empty
  // json, leaving the caller's own expectations to fail too.
  json echo(HttpRequest r) {
    auto f = fetch_now(std::move(r));
    EXPECT_TRUE(f.has_value()) << (f ? "" : format_core_error(f.error()));
    return f ? json::parse(f->body) : json();
  }
};

TEST_F(HttpClientTest, GetGivesStatusHeadersAndTheWholeBody) {
  // 3000001 bytes arrive in many pieces, and the odd size catches a mistake at the very end; the
  // mixed-case lookup below shows header names match regardless of case.
  auto f = fetch_now(get(url("/bytes/3000001")));
  ASSERT_TRUE(f) << format_core_error(f.error());
  EXPECT_EQ(f->status, 200);
  EXPECT_EQ(f->headers.get("CONTENT-length"), "3000001");
  EXPECT_EQ(f->body, testing::pattern_bytes(3000001));

  auto missing = fetch_now(get(url("/status/404")));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "status 404 body");
}

TEST_F(HttpClientTest, RequestsCarryTheClientsHeadersAndExactLengths) {
  struct Case {
    HttpMethod method;
    RequestBody body;
    std::string want_method;
    std::optional<std::string> want_length;
  };
  // POST and PUT always carry Content-Length, even "0" for an empty body, while GET and DELETE
  // without a body carry none.
  const std::vector<Case> cases = {
      {HttpMethod::Get, {}, "GET", std::nullopt},
      {HttpMethod::Post, std::string(R"({"a":1})"), "POST", "7"},
      {HttpMethod::Post, {}, "POST", "0"},
      {HttpMethod::Put, std::string(70000, 'p'), "PUT", "70000"},
      {HttpMethod::Delete, {}, "DELETE", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_method);
    const auto e = echo(HttpRequest{c.method, url("/echo"), {{"X-Test", "yes"}}, c.body});
    EXPECT_EQ(e["method"], c.want_method);
    EXPECT_EQ(header_of(e, "User-Agent"), "tovrel-desktop/" TOVREL_VERSION);
    EXPECT_EQ(header_of(e, "X-Test"), "yes");
    EXPECT_EQ(header_of(e, "Content-Length"), c.want_length);
    EXPECT_FALSE(header_of(e, "Expect"));
    EXPECT_FALSE(header_of(e, "Transfer-Encoding"));
    // curl's own form-encoding default must not leak into JSON calls
    EXPECT_FALSE(header_of(e, "Content-Type"));
  }
  // The caller's Content-Length of 99 gives way to the real length of the 2-byte body, but the
  // caller's Content-Type is kept.
  const auto typed =
      echo(HttpRequest{HttpMethod::Post,
                       url("/echo"),
                       {{"Content-Type", "application/json"}, {"Content-Length", "99"}},
                       std::string("{}")});
  EXPECT_EQ(header_of(typed, "Content-Type"), "application/json");
  EXPECT_EQ(header_of(typed, "Content-Length"), "2");
}

TEST_F(HttpClientTest, StreamedPutSendsExactlyContentLengthBytes) {
  // 5 MiB plus 12345 bytes in 256 KiB pieces is 20 full pieces plus a last piece of 12345 bytes,
  // 21 calls in all.
  const std::uint64_t total = 5 * 1024 * 1024 + 12345;
  const std::size_t piece = 256 * 1024;
  auto source = std::make_shared<CountingSource>(total, piece);
  const auto e = echo(HttpRequest{HttpMethod::Put, url("/echo"), {}, StreamBody{source, total}});
  EXPECT_EQ(header_of(e, "Content-Length"), std::to_string(total));
  // chunked false together with an exact Content-Length shows the body went with a fixed length.
  EXPECT_EQ(e["chunked"], false);
  EXPECT_FALSE(header_of(e, "Expect"));
  EXPECT_EQ(e["length"], total);
  EXPECT_EQ(e["sha256"], sha256_hex(testing::pattern_bytes(total)));
  // handed equal to total means the client asked for the whole body and not a byte more.
  EXPECT_EQ(source->handed.load(), total);
  // Never asked once more after the last byte.
  EXPECT_EQ(source->calls.load(), static_cast<int>((total + piece - 1) / piece));
}

// A streamed upload receives through a smaller buffer than other exchanges: an answer many times
// that size (and a body larger than the upload buffer) still arrives whole after the body.
TEST_F(HttpClientTest, StreamedPutTakesAnAnswerLargerThanItsReceiveBuffer) {
  // 1.5 MiB plus 7 bytes in 1 MiB pieces is two calls; the /bytes route answers with a body of the
  // length in its path.
  const std::uint64_t total = 3 * 512 * 1024 + 7;
  auto source = std::make_shared<CountingSource>(total, 1024 * 1024);
  const std::size_t answer = 1000003;
  auto f = fetch_now(HttpRequest{HttpMethod::Put, url("/bytes/" + std::to_string(answer)), {},
                                 StreamBody{source, total}});
  ASSERT_TRUE(f) << format_core_error(f.error());
  EXPECT_EQ(f->status, 200);
  EXPECT_EQ(f->body, testing::pattern_bytes(answer));
  EXPECT_EQ(source->handed.load(), total);
}

// Gives 100 bytes on its first call, then breaks its contract by mode: an empty piece, 200 more
// bytes, or an io error. Against a declared length of 250, these are too short, too long and
// failing.
class FailingSource : public BodySource {
 public:
  enum class Mode { EndsEarly, TooLong, Fails };
  explicit FailingSource(Mode m) : mode_(m) {}
  async::Task<Result<std::string>> next_chunk() override {
    // calls_ counts every call, and only the first one yields normal data.
    if (calls_++ == 0) {
      co_return std::string(100, 'a');
    }
    switch (mode_) {
      case Mode::EndsEarly:
        co_return std::string();
      case Mode::TooLong:
        co_return std::string(200, 'b');
      case Mode::Fails:
        // Fails leaves the switch and reaches the error below.
        break;
    }
    co_return fail(CoreError::io("disk gone"));
  }

 private:
  Mode mode_;
  int calls_ = 0;
};

TEST_F(HttpClientTest, AStreamThatBreaksItsLengthFailsTheExchange) {
  struct Case {
    FailingSource::Mode mode;
    std::string text;
  };
  // The texts report what was sent against the declared length; only the first 100-byte piece went
  // out before the source ended.
  const std::vector<Case> cases = {
      {FailingSource::Mode::EndsEarly, "network error: request body ended after 100 of 250 bytes"},
      {FailingSource::Mode::TooLong,
       "network error: request body is longer than its Content-Length of 250 bytes"},
      {FailingSource::Mode::Fails, "network error: request body failed: io error: disk gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto source = std::make_shared<FailingSource>(c.mode);
    auto f = fetch_now(HttpRequest{HttpMethod::Put, url("/echo"), {}, StreamBody{source, 250}});
    ASSERT_FALSE(f);
    EXPECT_EQ(format_core_error(f.error()), c.text);
  }
}

TEST_F(HttpClientTest, SlowReaderPausesTheSenderInsteadOfBufferingEverything) {
  // Only the first piece is read here; after that nothing calls next_chunk, which should make the
  // client stop receiving rather than buffer the flood.
  auto exchange = client_.start(get(url("/flood/f1")));
  ASSERT_TRUE(run(exchange.wait_response()));
  auto first = run(exchange.next_chunk());
  ASSERT_TRUE(first && *first);

  // The reader now stops taking data. The server gives up once a send has blocked for 0.5 s.
  const double cpu_before = cpu_seconds();
  // The server logs "flood f1 <bytes>" when it gives up, and the number after the prefix is how
  // much it managed to send.
  const auto event = testing::await_event(runtime_, client_, *server_, "flood f1 ", 5000ms);
  const double cpu_idle = cpu_seconds() - cpu_before;
  ASSERT_FALSE(event.empty());
  const auto sent = std::stoull(event.substr(std::string("flood f1 ").size()));
  // The 1 GiB body stops within the socket buffers and the client's small queue.
  EXPECT_LT(sent, 32ull * 1024 * 1024) << event;
  // Waiting paused costs next to nothing: no loop spins while nobody reads.
  EXPECT_LT(cpu_idle, 0.5);

  // Reading again resumes the transfer where it stopped.
  std::uint64_t got = first.value()->size();
  // Reading up to sent shows that data held while paused is delivered once reading resumes.
  while (got < sent) {
    auto c = run(exchange.next_chunk());
    ASSERT_TRUE(c && *c);
    got += c.value()->size();
  }
  // Assigning an empty exchange releases the old one, which should close connection f1 on the
  // server.
  exchange = HttpExchange();
  EXPECT_EQ(testing::await_event(runtime_, client_, *server_, "closed f1"), "closed f1");
}

TEST_F(HttpClientTest, BodyBytesSentFollowWhatTheTransportTook) {
  // The server reads 1 MiB every 25 ms: the count grows with it, never ahead of the source.
  const std::uint64_t total = 24 * 1024 * 1024;
  auto source = std::make_shared<CountingSource>(total, 1024 * 1024);
  auto exchange = client_.start(HttpRequest{HttpMethod::Put,
                                            url("/trickle-read?piece=1048576&gap_ms=25"),
                                            {},
                                            StreamBody{source, total}});
  // The sampler thread reads the exchange's sent count next to the source's handed count while run
  // drives the exchange on this thread.
  std::atomic<bool> stop{false};
  std::vector<std::pair<std::uint64_t, std::uint64_t>> samples;  // sent, then handed
  std::thread sampler([&] {
    while (!stop.load()) {
      const std::uint64_t sent = exchange.request_body_bytes_sent();
      samples.emplace_back(sent, source->handed.load());
      std::this_thread::sleep_for(2ms);
    }
  });
  const auto head = run(exchange.wait_response());
  stop = true;
  sampler.join();
  ASSERT_TRUE(head) << format_core_error(head.error());
  EXPECT_EQ(exchange.status(), 200);
  EXPECT_EQ(exchange.request_body_bytes_sent(), total);
  std::set<std::uint64_t> partial;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto [sent, handed] = samples[i];
    // sent can never pass handed, since a byte cannot be sent before the source has produced it.
    EXPECT_LE(sent, handed);
    if (i > 0) {
      EXPECT_GE(sent, samples[i - 1].first);
    }
    // Only values strictly between 0 and total are kept; five or more distinct ones show the count
    // rises in steps rather than jumping to the end.
    if (sent > 0 && sent < total) {
      partial.insert(sent);
    }
  }
  EXPECT_GE(partial.size(), 5u) << "the count should grow step by step";

  // A body from memory is counted on every hop that sends it.
  struct Case {
    std::string target;
    std::uint64_t sent;
  };
  const std::string body = testing::pattern_bytes(300000);
  // A 307 repeats the POST with its body, so 300000 bytes go out twice; a 303 turns it into a GET,
  // so only the first hop sends a body.
  const std::vector<Case> cases = {
      {"/echo", body.size()},
      {"/to?code=307&location=%2Fecho", 2 * body.size()},
      {"/to?code=303&location=%2Fecho", body.size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto ex = client_.start(HttpRequest{HttpMethod::Post, url(c.target), {}, body});
    ASSERT_TRUE(run(ex.wait_response()));
    EXPECT_EQ(ex.status(), 200);
    EXPECT_EQ(ex.request_body_bytes_sent(), c.sent);
  }
}

// Hands out `total` bytes in pieces of `piece`, writing each piece into the memory of the piece
// that came back, and notes what came back when.
class RecyclingSource : public BodySource {
 public:
  RecyclingSource(std::uint64_t total, std::size_t piece) : total_(total), piece_(piece) {}

  // Reuses the spare string from recycle when there is one, overwrites it with the next bytes of
  // the pattern (byte i of the body is i % 251), and remembers its data pointer for recycle to
  // check.
  async::Task<Result<std::string>> next_chunk() override {
    if (calls++ > 0 && !spare_) {
      ++asked_before_return;  // the previous piece is still out: two pieces alive at once
    }
    std::string out = spare_ ? std::move(*spare_) : std::string();
    spare_.reset();
    // n is the smaller of piece_ and what remains; 3 MiB plus 777 bytes in 256 KiB pieces gives 13
    // calls, the last one of 777 bytes.
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece_, total_ - produced_));
    out.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      out[i] = static_cast<char>((produced_ + i) % 251);
    }
    produced_ += n;
    last_ = out.data();
    co_return out;
  }

  // Counts each return and whether the string still owns the memory last handed out, then keeps it
  // as the spare for the next call.
  void recycle(std::string spent) override {
    ++returned;
    same_memory += spent.data() == last_ ? 1 : 0;
    spare_ = std::move(spent);
  }

  int calls = 0;
  int returned = 0;
  int same_memory = 0;
  int asked_before_return = 0;

 private:
  std::uint64_t total_;
  std::size_t piece_;
  std::uint64_t produced_ = 0;
  const char* last_ = nullptr;
  std::optional<std::string> spare_;
};

TEST_F(HttpClientTest, SpentBodyPiecesGoBackToTheirSource) {
  // Three uploads at once, each with its own source; every piece reuses the memory of the one
  // before, so a piece overwritten while still being sent would change the body.
  const std::uint64_t total = 3 * 1024 * 1024 + 777;
  const std::size_t piece = 256 * 1024;
  std::vector<std::shared_ptr<RecyclingSource>> sources;
  std::vector<HttpExchange> exchanges;
  for (int i = 0; i < 3; ++i) {
    sources.push_back(std::make_shared<RecyclingSource>(total, piece));
    exchanges.push_back(client_.start(
        HttpRequest{HttpMethod::Put, url("/echo"), {}, StreamBody{sources.back(), total}}));
  }
  for (std::size_t i = 0; i < exchanges.size(); ++i) {
    SCOPED_TRACE(i);
    // All three uploads were started before any answer is read, so they run side by side while
    // each answer is read in turn.
    auto answer = run([](HttpExchange& ex) -> async::Task<Result<std::string>> {
      if (auto head = co_await ex.wait_response(); !head) {
        co_return fail(head.error());
      }
      std::string body;
      for (;;) {
        auto c = co_await ex.next_chunk();
        if (!c) {
          co_return fail(c.error());
        }
        if (!*c) {
          co_return body;
        }
        body += **c;
      }
    }(exchanges[i]));
    ASSERT_TRUE(answer) << format_core_error(answer.error());
    const auto e = json::parse(*answer);
    EXPECT_EQ(e["length"], total);
    EXPECT_EQ(e["sha256"], sha256_hex(testing::pattern_bytes(total)));
    const auto& s = *sources[i];
    // 13 pieces for this total and piece size.
    const int pieces = static_cast<int>((total + piece - 1) / piece);
    EXPECT_EQ(s.calls, pieces);
    // Each piece comes back, its own memory, before the next is asked for; the last one once
    // the whole body has gone (long before the echo's answer could come).
    EXPECT_EQ(s.returned, pieces);
    EXPECT_EQ(s.same_memory, pieces);
    EXPECT_EQ(s.asked_before_return, 0);
  }
}

TEST_F(HttpClientTest, SequentialRequestsReuseOneConnection) {
  // The echo reports which connection a request arrived on, so equal values across three requests
  // show one connection was kept and reused.
  const auto a = echo(get(url("/echo")));
  const auto b = echo(HttpRequest{HttpMethod::Post, url("/echo"), {}, std::string("x")});
  const auto c = echo(get(url("/echo")));
  EXPECT_EQ(a["conn"], b["conn"]);
  EXPECT_EQ(b["conn"], c["conn"]);
}

// A body that is complete by the time its head is awaited is handed over with the head; what
// the consumer then asks for must read exactly as it would from the transport, and the
// connection must go back for the next request.
TEST_F(HttpClientTest, ABodyThatArrivedWithItsHeadReadsAsAnyOther) {
  struct Case {
    std::size_t size;
    std::chrono::milliseconds settle;  // before the head is awaited
  };
  // A 150 ms pause lets the whole body arrive before the head is awaited, and 0 ms races it; size
  // 0 checks an empty body.
  const std::vector<Case> cases = {
      {0, 150ms}, {1000, 150ms}, {300000, 150ms}, {1000, 0ms}, {700000, 150ms}};
  const auto before = echo(get(url("/echo")));
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, head awaited after " +
                 std::to_string(c.settle.count()) + " ms");
    auto exchange = client_.start(get(url("/bytes/" + std::to_string(c.size))));
    std::this_thread::sleep_for(c.settle);
    ASSERT_TRUE(run(exchange.wait_response()));
    ASSERT_EQ(exchange.status(), 200);
    std::string body;
    std::optional<BodyChunk> last;
    // The cap of 100 reads stops a body that never ends, and the ASSERT on last then fails.
    for (int i = 0; i < 100; ++i) {
      auto chunk = run(exchange.next_chunk());
      ASSERT_TRUE(chunk) << format_core_error(chunk.error());
      if (!*chunk) {
        last = std::move(chunk);
        break;
      }
      // No piece before the end may be empty, since the end is signalled by an empty optional, not
      // by an empty piece.
      EXPECT_FALSE((*chunk)->empty());
      body += **chunk;
    }
    ASSERT_TRUE(last) << "no end of the body";
    EXPECT_EQ(body, testing::pattern_bytes(c.size));
    // After the end: the end again, the head still there, and no sink to have taken anything.
    const auto again = run(exchange.next_chunk());
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
    EXPECT_TRUE(run(exchange.wait_response()));
    // No sink was ever attached, so wait_body_taken fails at once with that error instead of
    // waiting.
    const auto taken = run(exchange.wait_body_taken());
    ASSERT_FALSE(taken);
    EXPECT_EQ(format_core_error(taken.error()), format_core_error(CoreError::other(
                                                    "no body sink is attached")));
  }
  // Matching the connection of the echo taken before all cases shows every exchange above gave its
  // connection back.
  EXPECT_EQ(echo(get(url("/echo")))["conn"], before["conn"]);
}

TEST_F(HttpClientTest, ConcurrentExchangesEachGetTheirOwnBody) {
  // All eight exchanges are started before any is awaited, so they run at once; their sizes differ
  // by one byte, so a body delivered to the wrong exchange fails the comparison.
  const auto results = run(
      [](const HttpClient& client, std::string base) -> async::Task<std::vector<Result<Fetched>>> {
        std::vector<HttpExchange> exchanges;
        for (int i = 0; i < 8; ++i) {
          exchanges.push_back(client.start(get(base + "/bytes/" + std::to_string(1000000 + i))));
        }
        std::vector<Result<Fetched>> out;
        for (auto& ex : exchanges) {
          if (auto h = co_await ex.wait_response(); !h) {
            out.push_back(fail(h.error()));
            continue;
          }
          Fetched f{ex.status(), ex.headers(), {}};
          for (;;) {
            auto c = co_await ex.next_chunk();
            if (!c || !*c) {
              break;
            }
            f.body += **c;
          }
          out.push_back(std::move(f));
        }
        co_return out;
      }(client_, server_->origin()));
  ASSERT_EQ(results.size(), 8u);
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(results[i]);
    EXPECT_EQ(results[i]->body, testing::pattern_bytes(1000000 + i));
  }
}

TEST_F(HttpClientTest, DroppingAnExchangeClosesItsConnection) {
  {
    auto exchange = client_.start(get(url("/stall-head/d1")));
    // wait_response_for yields an empty optional when its time runs out, and the exchange stays
    // alive until the scope ends.
    EXPECT_FALSE(run(exchange.wait_response_for(150ms)).has_value());
  }
  EXPECT_EQ(testing::await_event(runtime_, client_, *server_, "closed d1"), "closed d1");
}

TEST_F(HttpClientTest, AsioCancellationEndsAWaitButNotTheExchange) {
  auto exchange = client_.start(get(url("/slow-body/k1?pieces=3&gap_ms=300")));
  ASSERT_TRUE(run(exchange.wait_response()));
  const auto start = std::chrono::steady_clock::now();
  // first_of races the read against 50 ms while the next piece is 300 ms away; if it yields a
  // result, that result must be the Cancelled error.
  auto early = run(async::first_of(exchange.next_chunk(), 50ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
  if (early) {
    ASSERT_FALSE(*early);
    EXPECT_EQ(early->error().kind, CoreError::Kind::Cancelled);
  }
  std::string body;
  for (;;) {
    auto c = run(exchange.next_chunk());
    ASSERT_TRUE(c);
    if (!*c) {
      break;
    }
    body += **c;
  }
  // All three 10-byte pieces still arrive, so the cancelled wait lost no data and did not end the
  // exchange.
  EXPECT_EQ(body, std::string("0123456789") + "0123456789" + "0123456789");
}

// A listener that never accepts, its queue full: the next connection attempt gets no answer.
class SilentListener {
 public:
  SilentListener() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // On any failure port_ stays 0, which the test checks before use.
    if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        listen(listener_, 0) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    // Connections that complete fill the queue; then further handshakes go unanswered.
    for (int i = 0; i < 4; ++i) {
      // Non-blocking connects return at once, and with a backlog of 0 only a few of them complete
      // before the queue is full.
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      fillers_.push_back(fd);
    }
    // Gives the handshakes time to complete, so the queue is full before the test's own attempt.
    std::this_thread::sleep_for(100ms);
  }
  ~SilentListener() {
    for (const int fd : fillers_) {
      close(fd);
    }
    close(listener_);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

TEST_F(HttpClientTest, AConnectLimitEndsAConnectionAttemptThatGetsNoAnswer) {
  SilentListener silent;
  ASSERT_NE(silent.port(), 0);
  HttpRequest request = get("http://127.0.0.1:" + std::to_string(silent.port()) + "/");
  // connect_timeout bounds only the connection phase; the 10 s wait below is an outer limit that
  // keeps the test from hanging.
  request.connect_timeout = 300ms;
  auto exchange = client_.start(std::move(request));
  const auto start = std::chrono::steady_clock::now();
  auto head = run(exchange.wait_response_for(10s));
  ASSERT_TRUE(head.has_value()) << "no answer and no connect limit after 10 s";
  ASSERT_FALSE(*head);
  EXPECT_EQ(head->error().kind, CoreError::Kind::Network);
  // Without the limit curl would go on resending its handshake for minutes.
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows the 300 ms limit was honoured; the upper bound shows the attempt ended
  // long before the 10 s outer wait.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 5s);
}

TEST_F(HttpClientTest, ABodyCutShortIsANetworkError) {
  // The /cut-body route stops before its body is complete, and the exchange must report that as an
  // error, not as a shorter success.
  auto f = fetch_now(get(url("/cut-body")));
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().kind, CoreError::Kind::Network);
}

TEST_F(HttpClientTest, RedirectsAreFollowedWithinTheRules) {
  // Ten redirects is the limit: /redirect/10 arrives, while /redirect/11 is refused with the limit
  // named in the text.
  auto ten = fetch_now(get(url("/redirect/10")));
  ASSERT_TRUE(ten) << format_core_error(ten.error());
  EXPECT_EQ(ten->body, "arrived");

  auto eleven = fetch_now(get(url("/redirect/11")));
  ASSERT_FALSE(eleven);
  EXPECT_EQ(format_core_error(eleven.error()), "network error: too many redirects (more than 10)");

  // The percent-encoded location points at an ftp URL, and a redirect to that scheme is refused.
  auto ftp = fetch_now(get(url("/to?code=302&location=ftp%3A%2F%2Fexample.com%2Ff")));
  ASSERT_FALSE(ftp);
  EXPECT_EQ(format_core_error(ftp.error()),
            "network error: redirect refused: unsupported URL scheme: ftp");

  // 303 turns a POST into a GET without body; 307 repeats the POST with its body.
  const auto see_other = echo(HttpRequest{HttpMethod::Post,
                                          url("/to?code=303&location=%2Fecho"),
                                          {{"Content-Type", "text/plain"}},
                                          std::string("hello")});
  EXPECT_EQ(see_other["method"], "GET");
  EXPECT_EQ(see_other["length"], 0);
  EXPECT_FALSE(header_of(see_other, "Content-Type"));
  const auto temporary = echo(HttpRequest{
      HttpMethod::Post, url("/to?code=307&location=%2Fecho"), {}, std::string("hello")});
  EXPECT_EQ(temporary["method"], "POST");
  EXPECT_EQ(temporary["length"], 5);

  // A streamed body cannot be sent twice: the redirect answer itself is the response.
  auto source = std::make_shared<CountingSource>(10, 10);
  auto put = fetch_now(HttpRequest{
      HttpMethod::Put, url("/to?code=307&location=%2Fecho"), {}, StreamBody{source, 10}});
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 307);
}

TEST_F(HttpClientTest, RedirectsCanBeLeftUnfollowed) {
  struct Case {
    std::string tag;
    int code;
    HttpMethod method;
    RequestBody body;
    bool follow;
  };
  // Each location is /count/<tag>, which logs "hit <tag>" when reached; an unfollowed redirect
  // returns its own status and Location with an empty body.
  const std::vector<Case> cases = {
      {"off302", 302, HttpMethod::Get, {}, false},
      {"off307", 307, HttpMethod::Put, std::string("hello"), false},
      {"off303", 303, HttpMethod::Post, std::string("hello"), false},
      {"on302", 302, HttpMethod::Get, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    HttpRequest request{c.method,
                        url("/to?code=" + std::to_string(c.code) + "&location=%2Fcount%2F" + c.tag),
                        {},
                        c.body};
    request.follow_redirects = c.follow;
    auto f = fetch_now(std::move(request));
    ASSERT_TRUE(f) << format_core_error(f.error());
    if (c.follow) {
      EXPECT_EQ(f->status, 200);
      EXPECT_EQ(f->body, "counted");
    } else {
      EXPECT_EQ(f->status, c.code);
      EXPECT_EQ(f->headers.get("Location"), "/count/" + c.tag);
      EXPECT_EQ(f->body, "");
    }
  }
  // Every exchange is over, so a redirect that was followed has reached the server by now.
  const auto events = testing::server_events(runtime_, client_, *server_);
  for (const auto& c : cases) {
    // A followed redirect must reach its target exactly once, and an unfollowed one not at all.
    EXPECT_EQ(std::count(events.begin(), events.end(), "hit " + c.tag), c.follow ? 1 : 0) << c.tag;
  }
}

TEST_F(HttpClientTest, CredentialsNeverFollowARedirectToAnotherOrigin) {
  const std::vector<HttpHeader> headers = {{"Authorization", "Bearer secret-token"},
                                           {"X-Other", "kept"}};
  // Percent-encodes ':' and '/' so the whole target fits inside the location query parameter.
  auto to = [&](const std::string& target) {
    std::string escaped;
    for (char c : target) {
      escaped += (c == ':'   ? std::string("%3A")
                  : c == '/' ? std::string("%2F")
                             : std::string(1, c));
    }
    return url("/to?code=307&location=" + escaped);
  };
  const auto same = echo(HttpRequest{HttpMethod::Get, to(url("/echo")), headers, {}});
  EXPECT_EQ(header_of(same, "Authorization"), "Bearer secret-token");

  const std::string other_host =
      "http://localhost:" + std::to_string(server_->port()) + "/echo";  // same server, other origin
  const auto other = echo(HttpRequest{HttpMethod::Get, to(other_host), headers, {}});
  EXPECT_FALSE(header_of(other, "Authorization"));
  EXPECT_EQ(header_of(other, "X-Other"), "kept");
}

TEST_F(HttpClientTest, ErrorTextsNeverShowTheUrlOrCredentials) {
  const std::string secret = "sig0123456789";
  // Each URL fails at a different stage: connection refused on port 1, a space in the host, a port
  // above 65535, an unsupported scheme and a relative URL. No error text may contain the path or
  // the signature.
  const std::vector<std::string> urls = {
      "http://127.0.0.1:1/private/path?X-Amz-Signature=" + secret,
      "http://exa mple.com/private/path?X-Amz-Signature=" + secret,
      "http://127.0.0.1:99999/private/path?X-Amz-Signature=" + secret,
      "ftp://127.0.0.1/private/path?X-Amz-Signature=" + secret,
      "/private/path?X-Amz-Signature=" + secret,
  };
  for (const auto& u : urls) {
    SCOPED_TRACE(u);
    auto f =
        fetch_now(HttpRequest{HttpMethod::Get, u, {{"Authorization", "Bearer " + secret}}, {}});
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().kind, CoreError::Kind::Network);
    const auto text = format_core_error(f.error());
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
    EXPECT_EQ(text.find("private/path"), std::string::npos) << text;
  }
}

TEST_F(HttpClientTest, HeadersThatCouldSplitTheRequestAreRefused) {
  // A CR LF inside a value would start a new header line, so the request is refused before
  // anything is sent.
  auto f =
      fetch_now(HttpRequest{HttpMethod::Get, url("/echo"), {{"X-Test", "a\r\nX-Evil: 1"}}, {}});
  ASSERT_FALSE(f);
  EXPECT_EQ(format_core_error(f.error()), "network error: invalid value for HTTP header X-Test");
  // A space inside a header name is refused with its own message.
  auto g = fetch_now(HttpRequest{HttpMethod::Get, url("/echo"), {{"X Bad", "v"}}, {}});
  ASSERT_FALSE(g);
  EXPECT_EQ(format_core_error(g.error()), "network error: invalid HTTP header name");
}

TEST_F(HttpClientTest, ServerCertificatesAreChecked) {
  // The pid in the directory name keeps test processes running in parallel from sharing key files.
  const auto dir =
      std::filesystem::temp_directory_path() / ("tovrel-net-tls-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto cert = (dir / "cert.pem").string();
  const auto key = (dir / "key.pem").string();
  // The certificate is self-signed for localhost and the request goes to localhost, so a
  // certificate failure comes from the untrusted issuer, not from a name mismatch.
  const std::string cmd =
      "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 1 -keyout " + key +
      " -out " + cert + " >/dev/null 2>&1";
  // Without the openssl tool, the directory is removed and the test is skipped.
  if (std::system(cmd.c_str()) != 0) {
    std::filesystem::remove_all(dir);
    GTEST_SKIP() << "openssl is not available";
  }
  {
    // The inner scope stops the TLS server before its key files are removed.
    ScriptedServer tls("127.0.0.1", {"--tls", cert, key});
    auto f = fetch_now(get("https://localhost:" + std::to_string(tls.port()) + "/echo"));
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().kind, CoreError::Kind::Network);
    EXPECT_NE(format_core_error(f.error()).find("certificate"), std::string::npos)
        << format_core_error(f.error());
  }
  std::filesystem::remove_all(dir);
}

// ---- proxies --------------------------------------------------------------------------------

std::optional<std::string> non_loopback_ipv4() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return std::nullopt;
  }
  std::optional<std::string> out;
  for (auto* a = list; a != nullptr && !out; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) {
      continue;
    }
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    if (!std::string_view(text).starts_with("127.")) {
      out = text;
    }
  }
  freeifaddrs(list);
  return out;
}

TEST_F(HttpClientTest, ProxiesComeFromTheEnvironmentButNeverServeThisComputer) {
  // The scripted server answers absolute-form requests itself, as a forwarding proxy would.
  setenv("HTTP_PROXY", server_->origin().c_str(), 1);
  // The client reads HTTP_PROXY when it is constructed, so removing the variable right after
  // leaves this client's proxy in place.
  HttpClient from_env(runtime_.executor());
  unsetenv("HTTP_PROXY");

  // origin.invalid cannot be resolved, so a successful answer shows the request went through the
  // proxy, which saw the absolute URL as its target.
  auto via = runtime_.block_on(fetch(from_env, get("http://origin.invalid/echo?x=1")));
  ASSERT_TRUE(via) << format_core_error(via.error());
  const auto e = json::parse(via->body);
  EXPECT_EQ(e["proxied"], true);
  EXPECT_EQ(e["target"], "http://origin.invalid/echo?x=1");

  // A loopback target is reached directly even though a proxy is configured.
  auto local = runtime_.block_on(fetch(from_env, get(url("/echo"))));
  ASSERT_TRUE(local);
  EXPECT_EQ(json::parse(local->body)["proxied"], false);
}

TEST_F(HttpClientTest, NoProxyListsHostsReachedDirectly) {
  const auto address = non_loopback_ipv4();
  if (!address) {
    GTEST_SKIP() << "no address of this computer outside 127.0.0.0/8";
  }
  ScriptedServer direct(*address);
  const std::string target = direct.url("/echo");
  {
    // With only a proxy set, an address of this computer outside loopback still goes through the
    // proxy.
    HttpClient proxied(runtime_.executor(), ProxyEnvironment{server_->origin(), {}, {}});
    auto f = runtime_.block_on(fetch(proxied, get(target)));
    ASSERT_TRUE(f) << format_core_error(f.error());
    EXPECT_EQ(json::parse(f->body)["proxied"], true);
  }
  {
    // Listed second, after another host and a comma and space, the address is reached directly.
    HttpClient bypass(runtime_.executor(),
                      ProxyEnvironment{server_->origin(), {}, "example.org, " + *address});
    auto f = runtime_.block_on(fetch(bypass, get(target)));
    ASSERT_TRUE(f) << format_core_error(f.error());
    EXPECT_EQ(json::parse(f->body)["proxied"], false);
  }
}

}  // namespace
}  // namespace tovrel::net
