/*
 * A thin handle over a shared ExchangeState. Each wait calls state_->wait with a WaitKind and an
 * optional limit, and a small translator turns the returned Delivery into the public result. A
 * handle with no state, whether default-built or moved from, answers every wait with a "no HTTP
 * exchange" error and every accessor with zero or empty headers. Destroying or move-assigning over
 * a live handle first detaches the sink and then posts an abort.
 */
#include "core/net/http_exchange.hpp"

#include "core/net/exchange_state.hpp"

namespace tovrel::net {

namespace {

CoreError empty_exchange() {
  return CoreError::other("no HTTP exchange");
}

// Only Ready succeeds. TimedOut becomes the outer nullopt, and any other kind becomes a failure
// carrying d.error.
std::optional<VoidResult> as_head(detail::Delivery d) {
  using Kind = detail::Delivery::Kind;
  switch (d.kind) {
    case Kind::Ready:
      return VoidResult{};
    case Kind::TimedOut:
      return std::nullopt;
    default:
      return VoidResult(fail(std::move(d.error)));
  }
}

// End becomes a success holding nullopt (end of body). This is distinct from the outer nullopt,
// which means only that the limit passed.
std::optional<BodyChunk> as_chunk(detail::Delivery d) {
  using Kind = detail::Delivery::Kind;
  switch (d.kind) {
    case Kind::Data:
      return BodyChunk(std::move(d.data));
    case Kind::End:
      return BodyChunk(std::nullopt);
    case Kind::TimedOut:
      return std::nullopt;
    default:
      return BodyChunk(fail(std::move(d.error)));
  }
}

std::optional<VoidResult> as_taken(detail::Delivery d) {
  using Kind = detail::Delivery::Kind;
  switch (d.kind) {
    case Kind::End:
      return VoidResult{};
    case Kind::TimedOut:
      return std::nullopt;
    default:
      return VoidResult(fail(std::move(d.error)));
  }
}

}  // namespace

HttpExchange::HttpExchange(std::shared_ptr<detail::ExchangeState> state)
    : state_(std::move(state)) {}

HttpExchange& HttpExchange::operator=(HttpExchange&& other) noexcept {
  if (this != &other) {
    if (state_) {
      // Detaching before aborting guarantees no sink call runs after this handle lets go.
      state_->detach_sink();
      state_->post_abort();
    }
    // A moved-from shared_ptr is null, so the other handle's destructor then does nothing.
    state_ = std::move(other.state_);
  }
  return *this;
}

HttpExchange::~HttpExchange() {
  if (state_) {
    state_->detach_sink();
    state_->post_abort();
  }
}

async::Task<VoidResult> HttpExchange::wait_response() {
  if (!state_) {
    co_return fail(empty_exchange());
  }

  auto d = co_await state_->wait(detail::WaitKind::Head, std::nullopt);
  // With no limit, no TimedOut delivery is expected, so the optional is taken as filled.
  co_return *as_head(std::move(d));
}

async::Task<std::optional<VoidResult>> HttpExchange::wait_response_for(Duration limit) {
  if (!state_) {
    // Returned as a present result so the caller sees an error rather than a timeout.
    co_return VoidResult(fail(empty_exchange()));
  }

  co_return as_head(co_await state_->wait(detail::WaitKind::Head, limit));
}

std::uint16_t HttpExchange::status() const {
  return state_ ? state_->status() : 0;
}

const HttpHeaders& HttpExchange::headers() const {
  // A static empty set keeps the returned reference valid for a handle with no state.
  static const HttpHeaders kNone;
  return state_ ? state_->headers() : kNone;
}

async::Task<BodyChunk> HttpExchange::next_chunk() {
  if (!state_) {
    co_return fail(empty_exchange());
  }

  auto d = co_await state_->wait(detail::WaitKind::Chunk, std::nullopt);
  co_return *as_chunk(std::move(d));
}

std::uint64_t HttpExchange::request_body_bytes_sent() const {
  return state_ ? state_->request_body_sent() : 0;
}

void HttpExchange::recycle(std::string chunk) {
  if (state_) {
    state_->recycle(std::move(chunk));
  }
}

async::Task<std::optional<BodyChunk>> HttpExchange::next_chunk_for(Duration limit) {
  if (!state_) {
    co_return BodyChunk(fail(empty_exchange()));
  }

  co_return as_chunk(co_await state_->wait(detail::WaitKind::Chunk, limit));
}

void HttpExchange::attach_sink(std::shared_ptr<BodySink> sink) {
  if (state_) {
    state_->attach_sink(std::move(sink));
  }
}

async::Task<VoidResult> HttpExchange::wait_body_taken() {
  if (!state_) {
    co_return fail(empty_exchange());
  }

  auto d = co_await state_->wait(detail::WaitKind::BodyTaken, std::nullopt);
  co_return *as_taken(std::move(d));
}

async::Task<std::optional<VoidResult>> HttpExchange::wait_body_taken_for(Duration limit) {
  if (!state_) {
    co_return VoidResult(fail(empty_exchange()));
  }

  co_return as_taken(co_await state_->wait(detail::WaitKind::BodyTaken, limit));
}

std::uint64_t HttpExchange::body_bytes_taken() const {
  return state_ ? state_->sink_taken() : 0;
}

void HttpExchange::detach_sink() {
  if (state_) {
    state_->detach_sink();
  }
}

}  // namespace tovrel::net
