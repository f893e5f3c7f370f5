/*
 * Tests the request pipeline under the client's service calls. Covered here are body size caps,
 * what is sent on the wire, how failures map to Network, Api, Unauthenticated and other errors,
 * the text of decode errors, masking of upload-link tokens, the upload cool-down, control
 * diagnostics, idle time limits, and changing the server URL. Most tests script the fake service
 * with `queue_fault`, call `send_api_request` or its no-content variant, and then read the
 * service's request log. `RawServer` writes raw HTTP bytes so that announced lengths, missing
 * lengths and stalled bodies can be produced; `read_raw` reads such a body through
 * `read_capped_body` directly.
 */
#include "core/api/request_pipeline.hpp"
#include "core/api/session_loader.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ostream>
#include <string>
#include <thread>

#include "core/api/auth_calls.hpp"
#include "core/api/uploads.hpp"
#include "core/net/http_client.hpp"
#include "tests/unit/core/api/fake_service.hpp"

namespace tovrel::api {
namespace {

using namespace std::chrono_literals;
using testing::ServiceTest;

// Answers every connection with one scripted head and `body_bytes` bytes of "x", then either
// closes (the body's end is the connection's end when no length is announced) or keeps the
// connection open until the client leaves.
class RawServer {
 public:
  // Port 0 in the value-initialised address lets the system choose a free loopback port, and
  // `getsockname` reads it back. The serving thread starts last, after `fd_` and `port_` are set.
  RawServer(std::string head, std::uint64_t body_bytes, bool stall_after_head)
      : head_(std::move(head)), body_bytes_(body_bytes), stall_(stall_after_head) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Any failure to bind, listen or read the port throws, so a test cannot run against a socket
    // with no listener.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // `shutdown` on the listening socket ends an `accept` that is still waiting. Without it, `join`
  // would block when no client ever came.
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    // Only one connection is served, which is all each test makes.
    const int client = ::accept(fd_, nullptr, nullptr);
    if (client < 0) {
      return;
    }
    std::string request;
    char buf[4096];
    // The request is read only up to the end of its head; any request body is ignored.
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) {
        ::close(client);
        return;
      }
      request.append(buf, static_cast<std::size_t>(n));
    }
    // `MSG_NOSIGNAL` turns a write to a client that has left into an error instead of SIGPIPE. Any
    // failed send skips the rest of the body.
    bool ok = ::send(client, head_.data(), head_.size(), MSG_NOSIGNAL) >= 0;
    const std::string block(65536, 'x');
    // The body goes out in 64 KiB blocks and partial sends count toward it. For example, 100001
    // bytes go as 65536 and then 34465, each send possibly shorter.
    for (std::uint64_t left = body_bytes_; ok && left > 0;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
      const ssize_t sent = ::send(client, block.data(), n, MSG_NOSIGNAL);
      ok = sent > 0;
      left -= ok ? static_cast<std::uint64_t>(sent) : 0;
    }
    // Stalling holds the connection open with no more data until the client closes it, so the
    // client cannot take end-of-stream as end of body.
    if (stall_) {
      while (::recv(client, buf, sizeof buf, 0) > 0) {
      }
    }
    ::close(client);
  }

  std::string head_;
  std::uint64_t body_bytes_;
  bool stall_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

class Pipeline : public ServiceTest {
 protected:
  // The body of a raw server's answer read with `limit`.
  Result<std::string> read_raw(const RawServer& server, std::uint64_t limit) {
    // A bare HTTP client on the fixture's runtime, bypassing the API client so that only the cap
    // logic is tested.
    net::HttpClient http(rt_.executor());
    net::HttpExchange exchange =
        http.start(net::HttpRequest{net::HttpMethod::Get, server.origin() + "/body", {}, {}});
    // The head is awaited first, and a failure there is returned as it is. Only then is the body
    // read under `cap`.
    return run([](net::HttpExchange& ex, std::uint64_t cap) -> async::Task<Result<std::string>> {
      if (auto head = co_await ex.wait_response(); !head) {
        co_return fail(head.error());
      }
      co_return co_await read_capped_body(ex, cap);
    }(exchange, limit));
  }
};

// --- body caps ---------------------------------------------------------------------------------

struct CapCase {
  // The `name` is used for the instance name and for printing.
  const char* name;
  std::string head;
  std::uint64_t body_bytes;
  bool stall;
  // Whether reading with the 100000-byte limit should succeed.
  bool accepted;
};

// Test names and failure messages show the case name, not its bytes.
void PrintTo(const CapCase& c, std::ostream* os) {
  *os << c.name;
}

class BodyCap : public Pipeline, public ::testing::WithParamInterface<CapCase> {};

// All cases read with a limit of 100000 bytes, so exactly 100000 is accepted and 100001 is
// refused.
TEST_P(BodyCap, AcceptsExactlyTheLimit) {
  const auto& c = GetParam();
  RawServer server(c.head, c.body_bytes, c.stall);
  const auto started = std::chrono::steady_clock::now();
  const auto body = read_raw(server, 100000);
  if (c.accepted) {
    ASSERT_TRUE(body.has_value()) << format_core_error(body.error());
    EXPECT_EQ(body->size(), c.body_bytes);
  } else {
    ASSERT_FALSE(body.has_value());
    // The refusal carries the same text whether the length was announced or counted while
    // streaming.
    EXPECT_EQ(body.error(), CoreError::other("server response body exceeds 100000 bytes"));
  }
  // A stalled body that announces too much is refused before any byte is awaited.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// The announced-over cases send no body and stall, so only the Content-Length header can trigger
// the refusal. The largest value, 2^64-1, must be refused without overflowing. The streamed cases
// have no length and end at connection close; the 64 MiB case must stop early to stay within the
// time bound.
INSTANTIATE_TEST_SUITE_P(
    Table, BodyCap,
    ::testing::Values(
        CapCase{"AnnouncedAtLimit", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n", 100000,
                false, true},
        CapCase{"AnnouncedOverLimitRefusedBeforeReading",
                "HTTP/1.1 200 OK\r\nContent-Length: 100001\r\n\r\n", 0, true, false},
        CapCase{"AnnouncedHugeRefused",
                "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615\r\n\r\n", 0, true, false},
        CapCase{"StreamedAtLimit", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", 100000, false,
                true},
        CapCase{"StreamedOverLimitFailsOnTheCrossingChunk",
                "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", 100001, false, false},
        CapCase{"StreamedFarOverLimitStopsReading", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n",
                64ull << 20, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// 1000 bytes are announced but only 10 sent before the connection closes, so the short body is a
// Network error and not a cap refusal.
TEST_F(Pipeline, TransportErrorWhileReadingIsNetwork) {
  RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", 10, false);
  const auto body = read_raw(server, 100000);
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().kind, CoreError::Kind::Network);
}

// 67108865 is one byte over 64 MiB (67108864). The server stalls, so only the announced length can
// cause the refusal.
TEST_F(Pipeline, SuccessCapIs64MiBAnnounced) {
  RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 67108865\r\n\r\n", 0, true);
  auto api = client({.serverUrl = server.origin()});
  const auto reply =
      run(send_api_request<nlohmann::json>(api, Method::Get, "/api/x", std::nullopt, std::nullopt));
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), CoreError::other("server response body exceeds 67108864 bytes"));
}

// Error replies have a smaller cap. A 2 MiB body is refused; exactly 1 MiB is read.
TEST_F(Pipeline, ErrorCapIs1MiB) {
  queue_fault({{"path", "/api/big"},
               {"kind", "status"},
               {"status", 404},
               {"bodyText", std::string(2 << 20, 'p')}});
  queue_fault({{"path", "/api/exact"},
               {"kind", "status"},
               {"status", 404},
               {"bodyText", std::string(1 << 20, 'p')}});
  auto api = client();
  const auto big = run(
      send_api_request<nlohmann::json>(api, Method::Get, "/api/big", std::nullopt, std::nullopt));
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error(), CoreError::other("server response body exceeds 1048576 bytes"));
  const auto exact =
      run(send_api_request_no_content(api, Method::Get, "/api/exact", std::nullopt, std::nullopt));
  ASSERT_FALSE(exact.has_value());
  // The 1 MiB body is not JSON with a code, so both code and message fall back to "HTTP_404".
  EXPECT_EQ(exact.error(), CoreError::api(404, "HTTP_404", "HTTP_404"));
}

// --- what goes on the wire ---------------------------------------------------------------------

TEST_F(Pipeline, SendsCompactBodyWithSortedKeysAndBearerToken) {
  // Scripted reply: this path answers 200 with the given JSON body.
  queue_fault({{"path", "/api/echo"}, {"kind", "status"}, {"status", 200}, {"body", {{"ok", 1}}}});
  nlohmann::json body = nlohmann::json::object();
  body["zeta"] = 1;
  body["alpha"] = {{"y", true}, {"b", nullptr}};
  body["Beta"] = "x";
  auto api = client();
  const auto reply = run(send_api_request<nlohmann::json>(api, Method::Post, "/api/echo", body,
                                                          std::string("tok-123")));
  ASSERT_TRUE(reply.has_value()) << format_core_error(reply.error());
  EXPECT_EQ(*reply, nlohmann::json({{"ok", 1}}));

  const auto log = requests("POST", "/api/echo");
  ASSERT_EQ(log.size(), 1u);
  // Keys are in byte order at every level, so "Beta" comes before "alpha", and there is no white
  // space.
  EXPECT_EQ(log[0]["body"].dump(), R"({"Beta":"x","alpha":{"b":null,"y":true},"zeta":1})");
  EXPECT_EQ(log[0]["auth"], "unknown");  // a bearer token arrived (the service never logs it)
  EXPECT_EQ(log[0]["headers"]["Content-Type"], "application/json");
}

// With no token and no body, the log shows neither an Authorization header nor a body.
TEST_F(Pipeline, NoTokenNoAuthorization) {
  queue_fault({{"path", "/api/echo"},
               {"kind", "status"},
               {"status", 200},
               {"body", nlohmann::json::object()}});
  auto api = client();
  ASSERT_TRUE(run(send_api_request<nlohmann::json>(api, Method::Get, "/api/echo", std::nullopt,
                                                   std::nullopt))
                  .has_value());
  const auto log = requests("GET", "/api/echo");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0]["auth"].is_null());
  EXPECT_TRUE(log[0]["body"].is_null());
}

// A stored URL refusal fails every call before anything is sent, with the refusal text prefixed by
// "invalid server URL: ".
TEST_F(Pipeline, RefusedServerAddressSendsNothing) {
  auto api = client(
      {.serverUrl = url(), .serverUrlError = "server URLs require HTTPS outside this computer"});
  const auto reply = run(
      send_api_request<nlohmann::json>(api, Method::Get, "/api/me", std::nullopt, std::nullopt));
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), CoreError::other("invalid server URL: server URLs require HTTPS "
                                            "outside this computer"));
  const auto removed =
      run(send_api_request_no_content(api, Method::Delete, "/api/x", std::nullopt, std::nullopt));
  // The no-content variant fails with the same error.
  EXPECT_EQ(removed.error(), reply.error());
  EXPECT_TRUE(requests("GET", "*").empty());
  // The refused URL is still what `get_server_url` reports.
  EXPECT_EQ(run(get_server_url(api)), url());
}

TEST_F(Pipeline, ConnectionFailuresAreNetwork) {
  // "close" drops the connection without an answer.
  queue_fault({{"path", "/api/drop"}, {"kind", "close"}});
  auto api = client();
  const auto dropped = run(
      send_api_request<nlohmann::json>(api, Method::Get, "/api/drop", std::nullopt, std::nullopt));
  ASSERT_FALSE(dropped.has_value());
  EXPECT_EQ(dropped.error().kind, CoreError::Kind::Network);

  // Port 1 on loopback is expected to refuse connections.
  auto nowhere = client({.serverUrl = "http://127.0.0.1:1"});
  const auto refused = run(
      send_api_request<nlohmann::json>(nowhere, Method::Get, "/api/x", std::nullopt, std::nullopt));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, CoreError::Kind::Network);
  // The network error text must not include the address joined with the request path.
  EXPECT_EQ(refused.error().text.find("127.0.0.1:1/api"), std::string::npos);
}

// --- decoding ----------------------------------------------------------------------------------

TEST_F(Pipeline, ErrorRepliesBecomeApiOrUnauthenticated) {
  // A 409 with a JSON code and message keeps both in the Api error.
  queue_fault({{"path", "/api/a"},
               {"kind", "status"},
               {"status", 409},
               {"body", {{"code", "CONFLICT"}, {"message", "Taken."}}}});
  queue_fault({{"path", "/api/b"},
               {"kind", "status"},
               {"status", 401},
               {"body", {{"code", "SIGN_IN_REQUIRED"}}}});
  auto api = client();
  EXPECT_EQ(
      run(send_api_request<nlohmann::json>(api, Method::Get, "/api/a", std::nullopt, std::nullopt))
          .error(),
      CoreError::api(409, "CONFLICT", "Taken."));
  // A 401 becomes Unauthenticated whatever code it carries, in the no-content variant too.
  EXPECT_EQ(
      run(send_api_request_no_content(api, Method::Delete, "/api/b", std::nullopt, std::nullopt))
          .error(),
      CoreError::unauthenticated());
}

TEST_F(Pipeline, EmptySuccessBodyIsNoDocumentExceptForNoContent) {
  // The 204 reply is served twice, once to each variant.
  queue_fault({{"path", "/api/empty"}, {"kind", "status"}, {"status", 204}, {"times", 2}});
  auto api = client();
  const auto decoded = run(
      send_api_request<nlohmann::json>(api, Method::Get, "/api/empty", std::nullopt, std::nullopt));
  // A decoding call needs a document, so an empty 204 body fails with an empty excerpt.
  ASSERT_FALSE(decoded.has_value());
  EXPECT_TRUE(decoded.error().text.starts_with("unexpected response from /api/empty: "))
      << decoded.error().text;
  EXPECT_TRUE(decoded.error().text.ends_with(" (body: )")) << decoded.error().text;
  // The no-content variant accepts the same empty reply.
  EXPECT_TRUE(run(send_api_request_no_content(api, Method::Delete, "/api/empty", std::nullopt,
                                              std::nullopt))
                  .has_value());
}

// Anything other than white space after the document is refused, with a position and the whole
// body as the excerpt.
TEST(DecodeApiReply, TrailingCharactersFailWithPositionAndExcerpt) {
  const auto r = decode_api_reply<nlohmann::json>("/api/x", "{\"a\":1} x");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text.starts_with("unexpected response from /api/x: ")) << r.error().text;
  EXPECT_NE(r.error().text.find(" at line 1 column "), std::string::npos) << r.error().text;
  EXPECT_TRUE(r.error().text.ends_with(" (body: {\"a\":1} x)")) << r.error().text;
  // White space after the document is fine.
  EXPECT_TRUE(decode_api_reply<nlohmann::json>("/api/x", "{\"a\":1} \r\n\t").has_value());
}

TEST(DecodeApiReply, ExcerptIsTheFirst300BytesAsText) {
  // "é" straddles byte 300: the cut half shows as U+FFFD, as does an invalid byte earlier.
  // Appended: GCC 12 at -O3 warns falsely (-Wrestrict) on `"\xFF" + std::string(298, 'a')`.
  std::string body = "\xFF";
  // 1 + 298 bytes put the two-byte "é" at bytes 299 and 300, so a 300-byte cut splits it.
  body += std::string(298, 'a') + "\xC3\xA9" + std::string(50, 'b');
  const auto r = decode_api_reply<nlohmann::json>("/api/x", body);
  ASSERT_FALSE(r.has_value());
  // The invalid first byte and the half character at the end each become a replacement character.
  const std::string expected_excerpt = "\xEF\xBF\xBD" + std::string(298, 'a') + "\xEF\xBF\xBD";
  EXPECT_TRUE(r.error().text.ends_with(" (body: " + expected_excerpt + ")")) << r.error().text;
}

// This token reply fails to decode, and its body, which holds a token, is left out of the excerpt.
TEST(DecodeApiReply, TokenRepliesNeverQuoteTheirBody) {
  const auto r = decode_api_reply<AuthTokensResp>(
      "/api/desktop/v1/auth/refresh", R"({"accessToken":"secret-access","expiresAt":7})");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text.starts_with("unexpected response from /api/desktop/v1/auth/refresh: "))
      << r.error().text;
  EXPECT_TRUE(r.error().text.ends_with(" (body: )")) << r.error().text;
  EXPECT_EQ(r.error().text.find("secret"), std::string::npos);
}

TEST(DisplayPath, HidesTheUploadLinkToken) {
  // The segment after "/api/u/" becomes an ellipsis, and the text after it, from the next '/' on,
  // is kept.
  EXPECT_EQ(display_path("/api/u/abcdef0123"), "/api/u/\xE2\x80\xA6");
  EXPECT_EQ(display_path("/api/u/abc/x?y=1"), "/api/u/\xE2\x80\xA6/x?y=1");
  // The rule needs "/api/u/" with its slash, so "/api/upload-links" is left alone.
  EXPECT_EQ(display_path("/api/upload-links"), "/api/upload-links");
  // Only a path that begins with "/api/u/" is masked.
  EXPECT_EQ(display_path("/api/transfers/api/u/x"), "/api/transfers/api/u/x");
}

// The reply "nope" is not JSON, so decoding fails, and the error shows the masked path.
TEST_F(Pipeline, UploadLinkTokenStaysOutOfDecodeErrors) {
  queue_fault({{"path", "/api/u/tok-secret-42"},
               {"kind", "status"},
               {"status", 200},
               {"bodyText", "nope"}});
  auto api = client();
  const auto r = run(send_api_request<nlohmann::json>(api, Method::Post, "/api/u/tok-secret-42",
                                                      nlohmann::json::object(), std::nullopt));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text.starts_with("unexpected response from /api/u/\xE2\x80\xA6: "))
      << r.error().text;
  EXPECT_EQ(r.error().text.find("tok-secret-42"), std::string::npos);
}

// --- upload cool-down and diagnostics ----------------------------------------------------------

// The pipeline itself never pauses uploads: the upload initialisation, which sees the reply,
// starts the cool-down.
const UploadTarget kDesktopTarget{std::nullopt, "sender-token"};

// Runs the upload initialisation to completion on the current runtime for transfer "tr_1" with
// fixed file fields.
Result<UploadInitRaw> init_desktop_upload(std::shared_ptr<ApiClient> api) {
  return async::Runtime::current().block_on(
      init_upload(std::move(api), kDesktopTarget, "tr_1", "a", 1, "p", std::nullopt, std::nullopt));
}

TEST_F(Pipeline, Only429ToTheDesktopUploadInitPausesUploads) {
  // The `others` paths are another upload path, the init path with a query, the desktop transfers
  // path, and the init path itself sent through the plain pipeline.
  const std::string init(kUploadInitPath);
  const std::vector<std::string> others = {"/api/transfers/tr_1/uploads", init + "?x=1",
                                           "/api/desktop/v1/transfers", init};
  for (const std::string& path : others) {
    // The fault is keyed by path without query, so the "?x=1" request also gets its 429.
    queue_fault({{"path", path.substr(0, path.find('?'))},
                 {"kind", "status"},
                 {"status", 429},
                 {"retryAfter", "120"}});
  }
  queue_fault({{"path", init}, {"kind", "status"}, {"status", 429}, {"retryAfter", "120"}});
  auto api = client();
  for (const std::string& path : others) {
    const auto r = run(send_api_request<nlohmann::json>(api, Method::Post, path,
                                                        nlohmann::json::object(), std::nullopt));
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_EQ(r.error().status, 429) << path;
    // A 429 through the generic pipeline sets no pause, whatever the path.
    EXPECT_FALSE(api->limits->gates.pause_until().has_value()) << path;
  }
  // The no-content variant never starts the cool-down either.
  queue_fault({{"path", init}, {"kind", "status"}, {"status", 429}, {"retryAfter", "120"}});
  const auto quiet = run(
      send_api_request_no_content(api, Method::Post, init, nlohmann::json::object(), std::nullopt));
  EXPECT_EQ(quiet.error().status, 429);
  EXPECT_FALSE(api->limits->gates.pause_until().has_value());

  queue_fault({{"path", init}, {"kind", "status"}, {"status", 429}, {"retryAfter", "120"}});
  // Only `init_upload` reads the 429 and starts the cool-down from "Retry-After: 120".
  const auto r = init_desktop_upload(api);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), CoreError::api(429, "HTTP_429", "HTTP_429"));
  const auto left = api->limits->gates.pause_left();
  // Some time passes between the reply and this check, so the pause left is checked as a window,
  // (115 s, 120 s].
  EXPECT_GT(left, 115s);
  EXPECT_LE(left, 120s);
}

// "soon" cannot be read as seconds, so the cool-down falls back to `retryAfterSeconds` in the
// body.
TEST_F(Pipeline, CoolDownTakesTheBodyWhenTheHeaderSaysNothing) {
  queue_fault({{"path", std::string(kUploadInitPath)},
               {"kind", "status"},
               {"status", 429},
               {"retryAfter", "soon"},
               {"body", {{"retryAfterSeconds", 5}}}});
  auto api = client();
  (void)init_desktop_upload(api);
  const auto left = api->limits->gates.pause_left();
  EXPECT_GT(left, 3s);
  EXPECT_LE(left, 5s);
}

// Diagnostics are turned on through the environment and read once into the client's sink. Of three
// calls, only the two decoded ones write a line to stderr; the no-content call to the init path
// writes none.
TEST_F(Pipeline, OneControlDiagnosticPerDecodedCall) {
  ::setenv("TOVREL_UPLOAD_DIAGNOSTICS", "1", 1);
  queue_fault(
      {{"path", std::string(kUploadInitPath)}, {"kind", "status"}, {"status", 429}, {"times", 2}});
  queue_fault({{"path", "/api/transfers/tr_1/files"},
               {"kind", "status"},
               {"status", 200},
               {"body", nlohmann::json::object()}});
  auto api = client();
  // Decided once, as the session loader does when it builds the client.
  api->controlDiagnostics = progress::ControlDiagnosticSink::from_environment();
  ::testing::internal::CaptureStderr();
  (void)run(send_api_request<nlohmann::json>(api, Method::Post, std::string(kUploadInitPath),
                                             nlohmann::json::object(), std::nullopt));
  (void)run(send_api_request<nlohmann::json>(api, Method::Post, "/api/transfers/tr_1/files",
                                             nlohmann::json::object(), std::nullopt));
  (void)run(send_api_request_no_content(api, Method::Post, std::string(kUploadInitPath),
                                        nlohmann::json::object(), std::nullopt));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ::unsetenv("TOVREL_UPLOAD_DIAGNOSTICS");

  // Each line on stderr is one JSON object ending in a newline.
  std::vector<nlohmann::json> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = err.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(nlohmann::json::parse(err.substr(start, nl - start)));
  }
  ASSERT_EQ(lines.size(), 2u) << err;
  // The operation name follows the request path: "init" for the init path, "files" for the files
  // path.
  EXPECT_EQ(lines[0]["operation"], "init");
  EXPECT_EQ(lines[0]["status"], 429);
  EXPECT_EQ(lines[0]["type"], "tovrel-control-diagnostic");
  EXPECT_EQ(lines[1]["operation"], "files");
  EXPECT_EQ(lines[1]["status"], 200);
}

// The `off` client keeps its default sink and writes nothing, even with the variable set. The `on`
// client's sink sends its line to the callback, not to stderr.
TEST_F(Pipeline, TheDiagnosticsSwitchIsTheClientsNotTheEnvironments) {
  queue_fault({{"path", "/api/transfers/tr_1/files"},
               {"kind", "status"},
               {"status", 200},
               {"times", 2},
               {"body", nlohmann::json::object()}});
  std::vector<std::string> lines;
  auto on = client();
  on->controlDiagnostics =
      progress::ControlDiagnosticSink([&lines](std::string_view l) { lines.emplace_back(l); });
  auto off = client();
  ::setenv("TOVREL_UPLOAD_DIAGNOSTICS", "1", 1);
  ::testing::internal::CaptureStderr();
  (void)run(send_api_request<nlohmann::json>(off, Method::Post, "/api/transfers/tr_1/files",
                                             nlohmann::json::object(), std::nullopt));
  (void)run(send_api_request<nlohmann::json>(on, Method::Post, "/api/transfers/tr_1/files",
                                             nlohmann::json::object(), std::nullopt));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ::unsetenv("TOVREL_UPLOAD_DIAGNOSTICS");
  ASSERT_EQ(lines.size(), 1u);
  // The line is compact JSON with keys in order, version 1, and a trailing newline; its duration
  // varies, so only the ends are compared.
  EXPECT_TRUE(lines[0].starts_with(R"({"durationMs":)")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(
      R"(,"operation":"files","status":200,"type":"tovrel-control-diagnostic","version":1})"
      "\n"))
      << lines[0];
}

// --- limits of a service call ------------------------------------------------------------------

TEST_F(Pipeline, AHeldAnswerEndsAsANetworkErrorAfterTheIdleLimit) {
  auto api = client();
  // The idle limit is shortened so the hold ends within the test.
  api->callLimits.idle = 400ms;
  // "hold" keeps the request unanswered until `release_held`.
  queue_fault({{"path", "/api/desktop/v1/transfers"}, {"kind", "hold"}, {"name", "h"}});
  const auto start = std::chrono::steady_clock::now();
  const auto r = run(send_api_request<nlohmann::json>(api, Method::Get, "/api/desktop/v1/transfers",
                                                      std::nullopt, std::nullopt));
  const auto took = std::chrono::steady_clock::now() - start;
  // The limit becomes a Network error that names the limit in milliseconds, and it counts as
  // transient.
  EXPECT_EQ(r, fail(CoreError::network("the service sent no answer for 400 ms")));
  EXPECT_TRUE(is_transient_error(r.error()));
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 5s);
  // The no-content variant has the same limit.
  queue_fault({{"path", "/api/desktop/v1/transfers/tr_1"}, {"kind", "hold"}, {"name", "h"}});
  EXPECT_EQ(run(send_api_request_no_content(api, Method::Delete, "/api/desktop/v1/transfers/tr_1",
                                            std::nullopt, std::nullopt)),
            fail(CoreError::network("the service sent no answer for 400 ms")));
  // Lets the held requests go before the fixture ends.
  release_held();
}

TEST_F(Pipeline, ABodyThatStopsComingEndsAfterTheIdleLimit) {
  // Ten of the hundred announced bytes, then silence on an open connection.
  RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", 10, true);
  auto api = client({.serverUrl = server.origin()});
  // The idle limit also applies between body reads, not only while waiting for the head.
  api->callLimits.idle = 300ms;
  const auto r =
      run(send_api_request<nlohmann::json>(api, Method::Get, "/api/x", std::nullopt, std::nullopt));
  EXPECT_EQ(r, fail(CoreError::network("the service sent no answer for 300 ms")));
}

TEST_F(Pipeline, TheLimitsAreHalfAMinuteToConnectAndTwoWithoutAnswer) {
  const ServiceCallLimits limits;
  EXPECT_EQ(limits.connect, 30s);
  EXPECT_EQ(limits.idle, 120s);
  // Limits under a second are shown in milliseconds, as above; 120 s is shown in seconds.
  EXPECT_EQ(service_silence_text(limits.idle), "the service sent no answer for 120 s");
}

// --- session accessors -------------------------------------------------------------------------

TEST_F(Pipeline, SetServerUrlSignsOutOnlyForAnotherOrigin) {
  // A stored auth file whose removal shows the sign-out.
  tovrel::testing::write_file(config_dir() / "auth.json", R"({"serverUrl":"x"})");
  auto api = client({.serverUrl = "https://a.example",
                     .accessToken = "at",
                     .refreshToken = "rt",
                     .user = config::StoredUser{.email = "ada@example.test"},
                     .accessTokenObtainedAt = std::chrono::steady_clock::now()});

  // The same text keeps tokens, user and the auth file.
  run(set_server_url(api, "https://a.example"));
  {
    auto s = run(api->session.lock());
    EXPECT_EQ(s->refreshToken, "rt");
    EXPECT_EQ(s->accessToken, "at");
    EXPECT_TRUE(s->user.has_value());
  }
  EXPECT_TRUE(std::filesystem::exists(config_dir() / "auth.json"));

  // A text that differs, here only by a trailing slash, clears every credential and timestamp as
  // well as any URL refusal, and deletes the auth file.
  run(set_server_url(api, "https://a.example/"));
  {
    auto s = run(api->session.lock());
    EXPECT_EQ(s->serverUrl, "https://a.example/");
    EXPECT_FALSE(s->refreshToken || s->accessToken || s->user || s->accessTokenObtainedAt);
    EXPECT_FALSE(s->serverUrlError.has_value());
  }
  EXPECT_FALSE(std::filesystem::exists(config_dir() / "auth.json"));
  EXPECT_EQ(run(get_current_user(api)), std::nullopt);
}

// A client with a refused URL has no API base until a new URL is set; setting one clears the
// refusal.
TEST_F(Pipeline, SetServerUrlClearsARefusal) {
  auto api = client({.serverUrl = "https://tovrel.example", .serverUrlError = "refused"});
  EXPECT_FALSE(run(get_api_base_url(api)).has_value());
  run(set_server_url(api, url()));
  EXPECT_EQ(run(get_api_base_url(api)), url());
}

}  // namespace
}  // namespace tovrel::api
