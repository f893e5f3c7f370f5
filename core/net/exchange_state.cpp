#include "core/net/exchange_state.hpp"

#include <algorithm>
#include <boost/asio/execution/context_as.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <climits>
#include <exception>

#include "core/net/easy_options.hpp"
#include "core/net/parked_waits.hpp"
#include "core/net/secret_redaction.hpp"

namespace tovrel::net::detail {

namespace asio = boost::asio;

namespace {

// Receive side: curl hands body bytes over in pieces of 16 KiB, to a sink or gathered into
// blocks; the consumer takes one block at a time. Once the queue limit is reached the transfer
// pauses until the consumer catches up. The queue holds two blocks so that curl keeps reading
// while a block is on its way to the consumer. The client's transfers share kReceiveBudget, so
// many transfers get smaller blocks (bounded memory). Blocks stay small enough to be copied into
// while still in the core's cache: larger ones measured slower, as hand-overs are cheap.
constexpr std::size_t kReceiveBudget = 8 * 1024 * 1024;
constexpr std::size_t kMinQueueLimit = 256 * 1024;
constexpr std::size_t kMaxQueueLimit = 512 * 1024;
// As many blocks as the queue holds: refilling it then needs no fresh memory.
constexpr std::size_t kMaxSpareBlocks = 2;
// A redirect answer's body is read and dropped (so the connection can be reused) up to this.
constexpr std::size_t kRedirectBodyLimit = 64 * 1024;
// Curl has no "never" for connecting; this is about 24 days.
constexpr long kConnectTimeoutMs = INT_MAX;

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

ExchangeState::ExchangeState(std::shared_ptr<CurlLoop> loop,
                             std::shared_ptr<const ClientSettings> settings, HttpRequest request)
    : loop_(std::move(loop)),
      settings_(std::move(settings)),
      parked_waits_(
          asio::use_service<ParkedWaits>(
              asio::query(loop_->executor(), asio::execution::context_as<asio::execution_context&>))
              .registry()),
      method_(request.method),
      raw_url_(std::move(request.url)),
      request_headers_(std::move(request.headers)),
      // Curl reads 0 as its own default of 300 s, so a limit is at least 1 ms.
      connect_timeout_ms_(request.connect_timeout
                              ? std::max(1L, static_cast<long>(request.connect_timeout->count()))
                              : kConnectTimeoutMs),
      follow_redirects_(request.follow_redirects),
      body_(std::move(request.body)),
      slot_(*this, loop_->strand(), loop_->executor()) {
  std::lock_guard lock(parked_waits_->mutex);
  parked_waits_->states.insert(this);
}

ExchangeState::~ExchangeState() {
  {
    std::lock_guard lock(parked_waits_->mutex);
    parked_waits_->states.erase(this);
  }
  // Normally the easy handle is gone by now. It is still here only when the runtime shut down
  // before the abort posted by the owner could run; nothing runs concurrently then, and curl
  // must not drive the other transfers: their callbacks would reach the workers' context, which
  // is gone.
  if (easy_ != nullptr) {
    if (attached_) {
      loop_->remove_at_shutdown(easy_);
    }
    curl_easy_cleanup(easy_);
  }
  curl_slist_free_all(header_list_);
}

template <class F>
void ExchangeState::post_entry(F f) {
  asio::post(loop_->strand(), [self = shared_from_this(), f = std::move(f)]() mutable {
    f(*self);
    self->loop_->flush();
  });
}

std::size_t ExchangeState::queue_limit() const {
  const std::size_t share = kReceiveBudget / std::max<std::size_t>(1, loop_->transfer_count());
  return std::clamp(share, kMinQueueLimit, kMaxQueueLimit);
}

std::string ExchangeState::fresh_block() {
  const std::size_t size = block_size_.load(std::memory_order_relaxed);
  {
    std::lock_guard lock(spare_mutex_);
    while (!spare_blocks_.empty()) {
      std::string block = std::move(spare_blocks_.back());
      spare_blocks_.pop_back();
      if (block.capacity() >= size) {
        return block;
      }
    }
  }
  std::string block;
  block.reserve(size);
  return block;
}

void ExchangeState::recycle(std::string block) {
  const std::size_t size = block_size_.load(std::memory_order_relaxed);
  if (block.capacity() < size || block.capacity() > 2 * size) {
    return;
  }
  block.clear();
  std::lock_guard lock(spare_mutex_);
  if (spare_blocks_.size() < kMaxSpareBlocks) {
    spare_blocks_.push_back(std::move(block));
  }
}

void ExchangeState::attach_sink(std::shared_ptr<BodySink> sink) {
  bool accepted = false;
  {
    // Set here rather than on the strand, so that a detach_sink() right after always wins.
    std::lock_guard lock(sink_mutex_);
    if (!sink_given_ && sink) {
      sink_given_ = true;
      sink_ = std::move(sink);
      accepted = true;
    }
  }
  post_entry([accepted, blocks = reclaim_finished()](ExchangeState& self) mutable {
    self.begin_sink(accepted, std::move(blocks));
  });
}

// A handed-over body goes back to the strand, which feeds it to the sink (always from there)
// before anything that came later.
std::deque<std::string> ExchangeState::reclaim_finished() {
  std::lock_guard lock(finished_mutex_);
  if (!finished_.ready) {
    finished_.sink_pending = true;
    return {};
  }
  finished_.ready = false;
  return std::exchange(finished_.blocks, {});
}

void ExchangeState::detach_sink() {
  std::shared_ptr<BodySink> gone;
  {
    // Waits for a call of the sink in progress.
    std::lock_guard lock(sink_mutex_);
    gone = std::move(sink_);
  }
}

void ExchangeState::begin_sink(bool accepted, std::deque<std::string> reclaimed) {
  if (phase_ == Phase::Aborted) {
    return;
  }
  for (auto it = reclaimed.rbegin(); it != reclaimed.rend(); ++it) {
    received_bytes_ += it->size();
    received_.push_front(std::move(*it));
  }
  if (!accepted) {
    fail(CoreError::other("an HTTP exchange takes one body sink"));
    return;
  }
  sink_mode_ = true;
  // What arrived before goes first, in order.
  while (!received_.empty() && !failed_) {
    std::string block = std::move(received_.front());
    received_.pop_front();
    received_bytes_ -= block.size();
    if (feed_sink(block.data(), block.size()) != block.size()) {
      break;
    }
    recycle(std::move(block));
  }
  received_.clear();
  received_bytes_ = 0;
  if (recv_paused_) {
    // Continues the transfer, or lets it end at its next piece after a failure.
    recv_paused_ = false;
    update_pause();
  }
  touch();
}

std::size_t ExchangeState::feed_sink(const char* data, std::size_t n) {
  VoidResult taken;
  {
    std::lock_guard lock(sink_mutex_);
    if (!sink_) {
      taken = tovrel::fail(CoreError::cancelled());  // detached: nobody wants the rest
    } else {
      // Never through curl's C frames.
      try {
        taken = sink_->take(std::string_view(data, n));
      } catch (const std::exception& e) {
        taken = tovrel::fail(CoreError::other(e.what()));
      } catch (...) {
        taken = tovrel::fail(CoreError::other("response body sink failed"));
      }
    }
  }
  if (!taken) {
    fail(std::move(taken.error()));
    return 0;
  }
  sink_taken_.fetch_add(n, std::memory_order_relaxed);
  return n;
}

void ExchangeState::post_begin() {
  post_entry([](ExchangeState& self) { self.begin(); });
}

void ExchangeState::post_abort() {
  {
    // A handed-over body means the transfer is over and its handle gone: nothing to abort.
    std::lock_guard lock(finished_mutex_);
    if (finished_.over) {
      return;
    }
  }
  post_entry([](ExchangeState& self) { self.abort(); });
}

// ---- the consumer's waits -------------------------------------------------------------------

async::Task<Delivery> ExchangeState::wait(WaitKind kind, std::optional<Duration> limit) {
  if (auto done = take_finished(kind)) {
    co_return std::move(*done);
  }
  Delivery d =
      co_await slot_.wait(std::shared_ptr<WaitSlot>(shared_from_this(), &slot_), kind, limit);
  if (d.kind == Delivery::Kind::End) {
    // The transfer has ended well, and with it its handle.
    std::lock_guard lock(finished_mutex_);
    finished_.over = true;
  }
  co_return d;
}

// Answers as service() would on the strand, for a transfer that is over.
std::optional<Delivery> ExchangeState::take_finished(WaitKind kind) {
  std::lock_guard lock(finished_mutex_);
  if (!finished_.ready) {
    return std::nullopt;
  }
  switch (kind) {
    case WaitKind::Head:
      return Delivery{Delivery::Kind::Ready, {}, {}};
    case WaitKind::BodyTaken:
      return Delivery{Delivery::Kind::Failed, {}, CoreError::other("no body sink is attached")};
    case WaitKind::Chunk:
      break;
  }
  if (finished_.blocks.empty()) {
    return Delivery{Delivery::Kind::End, {}, {}};
  }
  std::string out = std::move(finished_.blocks.front());
  finished_.blocks.pop_front();
  return Delivery{Delivery::Kind::Data, std::move(out), {}};
}

void ExchangeState::hand_over_finished() {
  if (handed_over_ || phase_ != Phase::Done || failed_ || sink_mode_) {
    return;
  }
  std::lock_guard lock(finished_mutex_);
  if (finished_.sink_pending) {
    return;
  }
  handed_over_ = true;
  finished_.blocks = std::move(received_);
  received_.clear();
  received_bytes_ = 0;
  finished_.ready = true;
  finished_.over = true;
}

void ExchangeState::wait_parked() {
  touch();
  loop_->flush();
}

void ExchangeState::drop_parked_wait() {
  slot_.drop();
}

void ExchangeState::touch() {
  if (!touch_pending_) {
    touch_pending_ = true;
    loop_->touch(shared_from_this());
  }
}

void ExchangeState::service() {
  touch_pending_ = false;
  if (!slot_.parked()) {
    return;
  }
  const WaitKind kind = slot_.kind();
  if (kind == WaitKind::BodyTaken) {
    if (!sink_mode_) {
      slot_.complete(
          Delivery{Delivery::Kind::Failed, {}, CoreError::other("no body sink is attached")});
    } else {
      complete_if_body_over();
    }
    return;
  }
  if (kind == WaitKind::Chunk && sink_mode_) {
    slot_.complete(
        Delivery{Delivery::Kind::Failed, {}, CoreError::other("the body goes to a sink")});
    return;
  }
  if (kind == WaitKind::Head) {
    if (head_ready()) {
      hand_over_finished();
      slot_.complete(Delivery{Delivery::Kind::Ready, {}, {}});
    } else if (failed_) {
      slot_.complete(Delivery{Delivery::Kind::Failed, {}, *failed_});
    } else if (phase_ == Phase::Aborted) {
      slot_.complete(Delivery{Delivery::Kind::Cancelled, {}, CoreError::cancelled()});
    }
    return;
  }
  if (!received_.empty()) {
    std::string out = std::move(received_.front());
    received_.pop_front();
    received_bytes_ -= out.size();
    hand_over_finished();
    slot_.complete(Delivery{Delivery::Kind::Data, std::move(out), {}});
    if (recv_paused_ && received_bytes_ < queue_limit()) {
      recv_paused_ = false;
      update_pause();  // curl may hand over what it held back right here
    }
  } else {
    complete_if_body_over();
  }
}

void ExchangeState::complete_if_body_over() {
  if (failed_) {
    slot_.complete(Delivery{Delivery::Kind::Failed, {}, *failed_});
  } else if (phase_ == Phase::Done) {
    slot_.complete(Delivery{Delivery::Kind::End, {}, {}});
  } else if (phase_ == Phase::Aborted) {
    slot_.complete(Delivery{Delivery::Kind::Cancelled, {}, CoreError::cancelled()});
  }
}

// ---- starting, hops, the end ----------------------------------------------------------------

void ExchangeState::begin() {
  if (phase_ == Phase::Aborted) {
    return;
  }
  remember_secrets();
  auto url = parse_http_url(raw_url_);
  if (!url) {
    fail_with_text(url.error());
    return;
  }
  url_ = std::move(*url);
  for (const auto& h : request_headers_) {
    if (!is_valid_header_name(h.name)) {
      fail_with_text("invalid HTTP header name");
      return;
    }
    if (!is_valid_header_value(h.value)) {
      fail_with_text("invalid value for HTTP header " + h.name);
      return;
    }
  }
  if (const auto* stream = std::get_if<StreamBody>(&body_.body());
      stream != nullptr && !stream->source) {
    fail(CoreError::other("streamed request body without a source"));
    return;
  }
  easy_ = curl_easy_init();
  if (easy_ == nullptr) {
    fail_with_text("cannot create an HTTP transfer");
    return;
  }
  start_hop();
  maybe_produce();
}

void ExchangeState::start_hop() {
  remember_secrets();
  hop_headers_.clear();
  redirect_.reset();
  redirect_body_discarded_ = 0;
  body_.rewind();
  phase_ = Phase::Head;
  const std::string proxy = proxy_for(settings_->proxies, url_.scheme, url_.host);
  secrets_.push_back(proxy);
  const HopRequest hop{method_,
                       url_,
                       request_headers_,
                       body_.body(),
                       connect_timeout_ms_,
                       proxy,
                       settings_->proxies.no_proxy};
  const EasyHooks hooks{this,
                        &ExchangeState::header_cb,
                        &ExchangeState::write_cb,
                        &ExchangeState::read_cb,
                        &ExchangeState::seek_cb,
                        this,
                        loop_.get(),
                        error_buffer_};
  if (auto err = configure_hop(easy_, hop, hooks, header_list_)) {
    fail_with_text(*err);
    return;
  }
  if (const CURLMcode rc = loop_->add(easy_); rc != CURLM_OK) {
    fail_with_text(curl_multi_strerror(rc));
    return;
  }
  attached_ = true;
}

void ExchangeState::remember_secrets() {
  secrets_.push_back(url_.url);
  secrets_.push_back(raw_url_);
  if (!url_.query.empty()) {
    secrets_.push_back("?" + url_.query);
    secrets_.push_back(url_.query);
  }
  for (const auto& h : request_headers_) {
    if (is_credential_header(h.name)) {
      secrets_.push_back(h.value);
    }
  }
}

void ExchangeState::on_done(CURLcode result) {
  attached_ = false;
  if (phase_ == Phase::Aborted) {
    return;
  }
  if (redirect_ && !failed_) {
    follow_redirect();
    return;
  }
  if (!failed_) {
    if (result != CURLE_OK) {
      failed_ = core_error_from_http(curl_error_text(result));
    } else if (!head_ready()) {
      failed_ = core_error_from_http("connection closed before a response arrived");
    }
  }
  phase_ = head_ready() ? Phase::Done : Phase::Failed;
  finish_easy();
  touch();
}

void ExchangeState::follow_redirect() {
  RedirectPlan plan = std::move(*redirect_);
  redirect_.reset();
  ++redirects_followed_;
  if (plan.cross_origin) {
    std::erase_if(request_headers_,
                  [](const HttpHeader& h) { return is_credential_header(h.name); });
  }
  if (plan.drop_body) {
    body_.drop_body();
    std::erase_if(request_headers_,
                  [](const HttpHeader& h) { return header_name_equals(h.name, "Content-Type"); });
  }
  method_ = plan.method;
  url_ = std::move(plan.target);
  start_hop();
}

void ExchangeState::finish_easy() {
  if (easy_ != nullptr) {
    curl_easy_cleanup(easy_);
    easy_ = nullptr;
  }
  curl_slist_free_all(header_list_);
  header_list_ = nullptr;
}

void ExchangeState::abort() {
  if (phase_ == Phase::Aborted) {
    return;
  }
  phase_ = Phase::Aborted;
  if (attached_) {
    attached_ = false;
    loop_->remove(easy_);  // closes the connection when the transfer was not finished
  }
  finish_easy();
  received_.clear();
  received_bytes_ = 0;
  body_.drop_piece();
  slot_.stop_timer();
  if (slot_.parked()) {
    slot_.complete(Delivery{Delivery::Kind::Cancelled, {}, CoreError::cancelled()});
  }
}

void ExchangeState::fail(CoreError e) {
  if (!failed_) {
    failed_ = std::move(e);
  }
  touch();
  if (!attached_) {
    // No transfer will report its end: the failure is final now.
    finish_easy();
    if (phase_ != Phase::Aborted) {
      phase_ = head_ready() ? Phase::Done : Phase::Failed;
    }
  }
}

void ExchangeState::fail_with_text(std::string text) {
  fail(core_error_from_http(redact_secrets(std::move(text), secrets_)));
}

std::string ExchangeState::curl_error_text(CURLcode rc) const {
  std::string text = error_buffer_[0] != '\0' ? std::string(error_buffer_) : curl_easy_strerror(rc);
  std::replace(text.begin(), text.end(), '\n', ' ');
  std::replace(text.begin(), text.end(), '\r', ' ');
  while (!text.empty() && text.back() == ' ') {
    text.pop_back();
  }
  return redact_secrets(std::move(text), secrets_);
}

int ExchangeState::pause_bits() const {
  return (recv_paused_ ? CURLPAUSE_RECV : 0) | (body_.paused() ? CURLPAUSE_SEND : 0);
}

void ExchangeState::update_pause() {
  if (attached_ && easy_ != nullptr) {
    if (const CURLcode rc = loop_->set_pause(easy_, pause_bits()); rc != CURLE_OK && attached_) {
      attached_ = false;
      loop_->remove(easy_);  // closes the connection of the unfinished transfer
      on_done(rc);
    }
  }
}

// ---- curl callbacks (inside curl calls, on the strand) --------------------------------------

std::size_t ExchangeState::header_cb(char* data, std::size_t size, std::size_t n, void* self) {
  return static_cast<ExchangeState*>(self)->on_header(std::string_view(data, size * n));
}

std::size_t ExchangeState::write_cb(char* data, std::size_t size, std::size_t n, void* self) {
  return static_cast<ExchangeState*>(self)->on_write(data, size * n);
}

std::size_t ExchangeState::read_cb(char* data, std::size_t size, std::size_t n, void* self) {
  return static_cast<ExchangeState*>(self)->on_read(data, size * n);
}

int ExchangeState::seek_cb(void* self, curl_off_t offset, int origin) {
  return static_cast<ExchangeState*>(self)->body_.seek(offset, origin);
}

std::size_t ExchangeState::on_header(std::string_view raw) {
  if (phase_ == Phase::Aborted) {
    return 0;
  }
  if (phase_ != Phase::Head) {
    return raw.size();  // trailers, and the rest of a redirect answer
  }
  std::string_view line = raw;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  if (line.starts_with("HTTP/")) {
    hop_headers_.clear();  // a new status line: an interim answer came before
    return raw.size();
  }
  if (line.empty()) {
    return on_end_of_head() ? raw.size() : 0;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    hop_headers_.extend_last(trim_ows(line));
    return raw.size();
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    hop_headers_.add(std::string(line.substr(0, colon)),
                     std::string(trim_ows(line.substr(colon + 1))));
  }
  return raw.size();
}

// Returns 0 to stop the transfer, otherwise 1.
std::size_t ExchangeState::on_end_of_head() {
  long code = 0;
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
  if (code >= 100 && code < 200) {
    hop_headers_.clear();  // 100 Continue, 103 Early Hints: the real answer follows
    return 1;
  }
  if (follow_redirects_ && is_redirect_status(code)) {
    if (const auto location = hop_headers_.get("Location")) {
      auto plan = plan_redirect(url_, method_, code, *location);
      if (!plan) {
        fail_with_text(plan.error());
        return 0;
      }
      const RequestBody& body = body_.body();
      const bool needs_body = !plan->drop_body && !std::holds_alternative<std::monostate>(body);
      // A streamed body cannot be sent twice; the redirect answer is then the response.
      if (!(needs_body && std::holds_alternative<StreamBody>(body))) {
        if (redirects_followed_ >= kMaxRedirects) {
          fail_with_text("too many redirects (more than 10)");
          return 0;
        }
        redirect_ = std::move(*plan);
        phase_ = Phase::Redirecting;
        return 1;
      }
    }
  }
  status_ = static_cast<std::uint16_t>(code);
  final_headers_ = std::move(hop_headers_);
  hop_headers_.clear();
  phase_ = Phase::Body;
  touch();
  return 1;
}

std::size_t ExchangeState::on_write(const char* data, std::size_t n) {
  if (phase_ == Phase::Aborted) {
    return 0;
  }
  if (phase_ == Phase::Redirecting) {
    redirect_body_discarded_ += n;
    return redirect_body_discarded_ > kRedirectBodyLimit ? 0 : n;
  }
  if (sink_mode_) {
    // Straight from curl's buffer; the waiter hears of it only at the end.
    return failed_ ? 0 : feed_sink(data, n);
  }
  const std::size_t limit = queue_limit();
  if (received_bytes_ >= limit) {
    recv_paused_ = true;
    return CURL_WRITEFUNC_PAUSE;  // curl keeps these bytes and hands them over again later
  }
  const std::size_t block_size = limit / 2;
  block_size_.store(block_size, std::memory_order_relaxed);
  for (std::size_t done = 0; done < n;) {
    if (received_.empty() || received_.back().size() >= block_size) {
      received_.push_back(fresh_block());
    }
    auto& block = received_.back();
    const std::size_t take = std::min(n - done, block_size - std::min(block_size, block.size()));
    block.append(data + done, take);
    done += take;
  }
  received_bytes_ += n;
  touch();
  return n;
}

std::size_t ExchangeState::on_read(char* data, std::size_t n) {
  if (phase_ == Phase::Aborted) {
    return CURL_READFUNC_ABORT;
  }
  const std::size_t count = body_.read(data, n);
  if (count != CURL_READFUNC_PAUSE && count != CURL_READFUNC_ABORT) {
    request_body_sent_.fetch_add(count, std::memory_order_relaxed);
  }
  maybe_produce();
  return count;
}

// ---- the streamed body's source ---------------------------------------------------------

void ExchangeState::maybe_produce() {
  if (phase_ == Phase::Aborted || failed_) {
    return;
  }
  auto source = body_.start_producing();
  if (!source) {
    if (auto finished = body_.finished_with_spent()) {
      RequestBodyPump::give_back(loop_->executor(), std::move(finished), body_.take_spent());
    }
    return;
  }
  RequestBodyPump::produce(loop_->executor(), std::move(source), body_.take_spent(),
                           [self = shared_from_this()](Result<std::string> piece) mutable {
                             self->post_entry([piece = std::move(piece)](ExchangeState& s) mutable {
                               s.on_produced(std::move(piece));
                             });
                           });
}

void ExchangeState::on_produced(Result<std::string> piece) {
  if (phase_ == Phase::Aborted || !body_.streamed()) {
    return;  // nobody wants the piece any more
  }
  if (auto problem = body_.take_piece(std::move(piece))) {
    fail_with_text(std::move(*problem));
  }
  if (body_.take_pause()) {
    update_pause();
  }
  maybe_produce();
}

}  // namespace tovrel::net::detail
