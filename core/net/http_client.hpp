#pragma once
// The command's one HTTP client: HTTP/1.1 and HTTP/2 over TLS, pooled keep-alive connections,
// streamed bodies both ways. Settings: User-Agent "tovrel-desktop/" and the project version; no
// overall or read timeout, and no connect timeout unless a request sets one (callers set idle
// deadlines, see exchange_deadlines.hpp); redirects followed up to 10 times (unless a request
// turns that off), http and https only,
// never from https down to plain http except to this computer, and without credential headers
// once they leave the origin; server certificates always checked against the system's roots;
// proxies from the environment, never for this computer; TCP keep-alive; no
// "Expect: 100-continue".

#include <memory>

#include "core/async/task.hpp"
#include "core/net/http_exchange.hpp"
#include "core/net/http_request.hpp"
#include "core/net/proxy_environment.hpp"

namespace tovrel::net {

namespace detail {
class CurlLoop;
struct ClientSettings;
}  // namespace detail

class HttpClient {
 public:
  // `executor` is the runtime's, on which the exchanges' waits complete; the I/O itself runs on
  // one thread that the runtime's HTTP clients share. The runtime must outlive the client and
  // every exchange. Throws std::runtime_error when the HTTP library cannot start.
  explicit HttpClient(async::Executor executor);
  HttpClient(async::Executor executor, ProxyEnvironment proxies);
  ~HttpClient();
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;

  // Hands the request to the client at once and returns its exchange. Nothing fails here: a
  // request that cannot be sent fails the exchange's first wait. Safe from any thread.
  HttpExchange start(HttpRequest request) const;

 private:
  struct BulkLoops;
  std::shared_ptr<detail::CurlLoop> loop_;
  // One loop per network I/O thread for bulk exchanges, taken in turn.
  std::shared_ptr<BulkLoops> bulk_;
  std::shared_ptr<const detail::ClientSettings> settings_;
};

}  // namespace tovrel::net
