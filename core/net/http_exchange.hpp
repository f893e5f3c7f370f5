#pragma once
// One request in flight: its response head, then its body piece by piece. Owning: destroying
// the exchange at any point aborts the transfer and frees its connection.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/async/task.hpp"
#include "core/base/error.hpp"
#include "core/net/http_headers.hpp"

namespace tovrel::net {

namespace detail {
class ExchangeState;
}

// The next piece of a response body (never empty), or nullopt at the end of the body.
using BodyChunk = Result<std::optional<std::string>>;

// Takes a response body where it arrives, without copying it out of the receive buffer first.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Called for each piece in order, on the HTTP client's own thread, while the client's other
  // transfers wait: bounded work only (a copy into the page cache, a hash), never a wait. An
  // error ends the exchange with that very error.
  virtual VoidResult take(std::string_view piece) = 0;
};

// One wait at a time per exchange (a second concurrent wait fails with Other).
class HttpExchange {
 public:
  using Duration = std::chrono::steady_clock::duration;

  HttpExchange() = default;
  explicit HttpExchange(std::shared_ptr<detail::ExchangeState> state);
  HttpExchange(HttpExchange&& other) noexcept = default;
  HttpExchange& operator=(HttpExchange&& other) noexcept;
  ~HttpExchange();
  explicit operator bool() const { return state_ != nullptr; }

  // Waits for the final response head (after redirects), whatever its status. A transport
  // failure is Network with the client's one-line text, which never contains the URL.
  // Cancelling the awaiting task (Asio cancellation) gives Cancelled; the exchange goes on.
  async::Task<VoidResult> wait_response();
  // As wait_response, but gives up after `limit`: nullopt when the time passed first. The
  // exchange is not affected and can be waited for again.
  async::Task<std::optional<VoidResult>> wait_response_for(Duration limit);

  // Valid once a wait for the response succeeded.
  std::uint16_t status() const;
  const HttpHeaders& headers() const;

  // The body, piece by piece; after the end (or a failure) the same result again. At most two
  // pieces (512 KiB, less when many transfers run) wait here; beyond that the transfer pauses
  // until they are taken, so a slow reader slows the sender instead of filling memory.
  async::Task<BodyChunk> next_chunk();
  async::Task<std::optional<BodyChunk>> next_chunk_for(Duration limit);

  // Optional: hands a chunk's buffer back once its bytes have been used, so the next chunks
  // are written into memory that is already mapped and likely still in cache.
  void recycle(std::string chunk);

  // The other way to read a body, for bulk transfers: from now on every piece goes to `sink`
  // (pieces already waiting first) instead of to next_chunk, which then fails. Valid once a
  // wait for the response succeeded; one sink per exchange.
  void attach_sink(std::shared_ptr<BodySink> sink);
  // Waits until the sink has taken the whole body. Fails with the sink's error, a transport
  // failure, or Cancelled when the awaiting task is cancelled (the exchange goes on).
  async::Task<VoidResult> wait_body_taken();
  // As wait_body_taken, but gives up after `limit`: nullopt when the time passed first.
  async::Task<std::optional<VoidResult>> wait_body_taken_for(Duration limit);
  // Request-body bytes handed to the transport so far, on every hop; any thread.
  std::uint64_t request_body_bytes_sent() const;
  // Bytes the sink has taken so far; any thread.
  std::uint64_t body_bytes_taken() const;
  // Once this returns, no call of the sink is running and none starts: a caller that gives up
  // on the body can reuse what the sink writes to. The transfer then ends at its next piece.
  void detach_sink();

 private:
  std::shared_ptr<detail::ExchangeState> state_;
};

}  // namespace tovrel::net
