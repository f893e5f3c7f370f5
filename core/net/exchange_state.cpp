#include "core/net/exchange_state.hpp"

#include <algorithm>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/execution/context_as.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution/relationship.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <climits>
#include <cstring>
#include <exception>
#include <limits>

#include "core/net/parked_waits.hpp"
#include "core/net/secret_redaction.hpp"

namespace tovrel::net::detail {

namespace asio = boost::asio;

namespace {

constexpr const char* kUserAgent = "tovrel-desktop/0.1.24";
// Receive side: curl reads up to kReceiveBufferSize per call (larger reads measured slower for
// one stream, smaller ones cost more CPU) and hands body bytes over in pieces of 16 KiB, to a sink
// or gathered into blocks; the consumer takes one block at a time. Once the queue limit is reached
// the transfer pauses until the consumer catches up. The queue holds two blocks so that curl keeps
// reading while a block is on its way to the consumer. The client's transfers share
// kReceiveBudget, so many transfers get smaller blocks (bounded memory). Blocks stay small
// enough to be copied into while still in the core's cache: larger ones measured slower, as
// hand-overs are cheap.
constexpr long kReceiveBufferSize = 100 * 1024;
constexpr std::size_t kReceiveBudget = 8 * 1024 * 1024;
constexpr std::size_t kMinQueueLimit = 256 * 1024;
constexpr std::size_t kMaxQueueLimit = 512 * 1024;
// As many blocks as the queue holds: refilling it then needs no fresh memory.
constexpr std::size_t kMaxSpareBlocks = 2;
constexpr long kUploadBufferSize = 1024 * 1024;
// A redirect answer's body is read and dropped (so the connection can be reused) up to this.
constexpr std::size_t kRedirectBodyLimit = 64 * 1024;
// Curl has no "never" for connecting; this is about 24 days.
constexpr long kConnectTimeoutMs = INT_MAX;

// Installed in the consumer's cancellation slot; the cancellation is carried over to the strand.
struct CancelWait {
  std::weak_ptr<ExchangeState> state;
  std::uint64_t id;
  CurlLoop::Strand strand;
  void (ExchangeState::*on_cancel)(std::uint64_t);

  void operator()(asio::cancellation_type type) const {
    if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                 asio::cancellation_type::total)) == asio::cancellation_type::none) {
      return;
    }
    asio::post(strand, [state = state, id = id, fn = on_cancel] {
      if (auto s = state.lock()) {
        ((*s).*fn)(id);
      }
    });
  }
};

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
      body_(std::move(request.body)),
      wait_timer_(loop_->strand()) {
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
  asio::post(loop_->strand(),
             [self = shared_from_this(), accepted] { self->begin_sink(accepted); });
}

void ExchangeState::detach_sink() {
  std::shared_ptr<BodySink> gone;
  {
    // Waits for a call of the sink in progress.
    std::lock_guard lock(sink_mutex_);
    gone = std::move(sink_);
  }
}

void ExchangeState::begin_sink(bool accepted) {
  if (aborted_) {
    return;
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
  loop_->flush();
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
  asio::post(loop_->strand(), [self = shared_from_this()] { self->begin(); });
}

void ExchangeState::post_abort() {
  asio::post(loop_->strand(), [self = shared_from_this()] { self->abort(); });
}

// ---- the consumer's waits -------------------------------------------------------------------

async::Task<Delivery> ExchangeState::wait(WaitKind kind, std::optional<Duration> limit) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Delivery)>(
      [self = shared_from_this(), kind, limit](auto handler) {
        const std::uint64_t id = self->next_wait_id_.fetch_add(1) + 1;
        // Tracked, so the consumer's context keeps running while its wait is parked here.
        asio::any_io_executor ex =
            asio::prefer(asio::get_associated_executor(handler, self->loop_->executor()),
                         asio::execution::outstanding_work.tracked);
        // Type-erasing the handler interposes its own cancellation state, so the cancellation
        // handler goes into the erased handler's slot, after the conversion.
        asio::any_completion_handler<void(Delivery)> h(std::move(handler));
        auto slot = h.get_cancellation_slot();
        if (slot.is_connected()) {
          slot.template emplace<CancelWait>(
              CancelWait{self, id, self->loop_->strand(), &ExchangeState::on_wait_cancelled});
        }
        // Handed over through the exchange rather than inside the posted function: a handler
        // of the consumer's must never wait in the I/O context's queue, which is destroyed
        // after the consumer's context.
        {
          std::lock_guard lock(self->incoming_mutex_);
          self->incoming_.push_back(Incoming{limit, Waiter{kind, std::move(h), std::move(ex), id}});
        }
        asio::dispatch(self->loop_->strand(), [self] { self->take_incoming(); });
      },
      asio::use_awaitable);
}

void ExchangeState::take_incoming() {
  std::vector<Incoming> batch;
  {
    std::lock_guard lock(incoming_mutex_);
    batch.swap(incoming_);
  }
  for (auto& in : batch) {
    install_waiter(in.limit, std::move(in.waiter));
  }
}

void ExchangeState::install_waiter(std::optional<Duration> limit, Waiter waiter) {
  if (waiter_) {
    deliver(std::move(waiter),
            Delivery{Delivery::Kind::Failed,
                     {},
                     CoreError::other("another wait on this HTTP exchange is pending")});
    return;
  }
  const std::uint64_t id = waiter.id;
  last_installed_id_ = std::max(last_installed_id_, id);
  if (early_cancel_id_ == id) {
    early_cancel_id_.reset();
    deliver(std::move(waiter), Delivery{Delivery::Kind::Cancelled, {}, CoreError::cancelled()});
    return;
  }
  waiter_.emplace(std::move(waiter));
  if (limit) {
    wait_timer_.expires_after(*limit);
    wait_timer_.async_wait(asio::bind_executor(
        loop_->strand(), [weak = weak_from_this(), id](const boost::system::error_code& ec) {
          if (ec) {
            return;
          }
          if (auto self = weak.lock()) {
            self->on_wait_timer(id);
          }
        }));
  }
  touch();
  loop_->flush();
}

void ExchangeState::drop_parked_wait() {
  // Moved out first: destroying the handler destroys the awaiting coroutine, whose exchange
  // then posts its abort.
  std::optional<Waiter> parked = std::move(waiter_);
  waiter_.reset();
  std::vector<Incoming> incoming;
  {
    std::lock_guard lock(incoming_mutex_);
    incoming.swap(incoming_);
  }
}

void ExchangeState::on_wait_timer(std::uint64_t id) {
  if (waiter_ && waiter_->id == id) {
    complete(Delivery{Delivery::Kind::TimedOut, {}, {}});
  }
}

void ExchangeState::on_wait_cancelled(std::uint64_t id) {
  if (waiter_ && waiter_->id == id) {
    complete(Delivery{Delivery::Kind::Cancelled, {}, CoreError::cancelled()});
  } else if (id > last_installed_id_) {
    // Cancelled from another thread before its wait got here: it ends as it arrives.
    early_cancel_id_ = id;
  }
}

void ExchangeState::complete(Delivery d) {
  Waiter w = std::move(*waiter_);
  waiter_.reset();
  wait_timer_.cancel();
  deliver(std::move(w), std::move(d));
}

void ExchangeState::deliver(Waiter w, Delivery d) {
  auto slot = w.handler.get_cancellation_slot();
  if (slot.is_connected()) {
    slot.clear();
  }
  // Always queued, never run here: the consumer never resumes inside a curl callback or on the
  // strand. As a continuation it runs next on this thread when that is one of its executor's
  // (its chunk still in this core's cache) instead of waking a sleeping thread.
  const auto ex = asio::prefer(asio::require(w.executor, asio::execution::blocking.never),
                               asio::execution::relationship.continuation);
  ex.execute(
      [h = std::move(w.handler), d = std::move(d)]() mutable { std::move(h)(std::move(d)); });
}

void ExchangeState::touch() {
  if (!touch_pending_) {
    touch_pending_ = true;
    loop_->touch(shared_from_this());
  }
}

void ExchangeState::service() {
  touch_pending_ = false;
  if (!waiter_) {
    return;
  }
  if (waiter_->kind == WaitKind::BodyTaken) {
    if (!sink_mode_) {
      complete(Delivery{Delivery::Kind::Failed, {}, CoreError::other("no body sink is attached")});
    } else {
      complete_if_body_over();
    }
    return;
  }
  if (waiter_->kind == WaitKind::Chunk && sink_mode_) {
    complete(Delivery{Delivery::Kind::Failed, {}, CoreError::other("the body goes to a sink")});
    return;
  }
  if (waiter_->kind == WaitKind::Head) {
    if (head_ready_) {
      complete(Delivery{Delivery::Kind::Ready, {}, {}});
    } else if (failed_) {
      complete(Delivery{Delivery::Kind::Failed, {}, *failed_});
    } else if (aborted_) {
      complete(Delivery{Delivery::Kind::Cancelled, {}, CoreError::cancelled()});
    }
    return;
  }
  if (!received_.empty()) {
    std::string out = std::move(received_.front());
    received_.pop_front();
    received_bytes_ -= out.size();
    complete(Delivery{Delivery::Kind::Data, std::move(out), {}});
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
    complete(Delivery{Delivery::Kind::Failed, {}, *failed_});
  } else if (body_done_) {
    complete(Delivery{Delivery::Kind::End, {}, {}});
  } else if (aborted_) {
    complete(Delivery{Delivery::Kind::Cancelled, {}, CoreError::cancelled()});
  }
}

// ---- starting, hops, the end ----------------------------------------------------------------

void ExchangeState::begin() {
  if (aborted_) {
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
  if (const auto* stream = std::get_if<StreamBody>(&body_); stream != nullptr && !stream->source) {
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
  memory_offset_ = 0;
  phase_ = Phase::Head;
  if (auto err = configure_hop()) {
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

std::optional<std::string> ExchangeState::configure_hop() {
  CURL* e = easy_;
  curl_easy_reset(e);
  curl_slist_free_all(header_list_);
  header_list_ = nullptr;
  error_buffer_[0] = '\0';

  bool has_content_type = false;
  for (const auto& h : request_headers_) {
    if (header_name_equals(h.name, "Content-Length") ||
        header_name_equals(h.name, "Transfer-Encoding") || header_name_equals(h.name, "Expect")) {
      continue;
    }
    has_content_type = has_content_type || header_name_equals(h.name, "Content-Type");
    // "Name;" is curl's way of sending a header with an empty value.
    const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    curl_slist* next = curl_slist_append(header_list_, line.c_str());
    if (next == nullptr) {
      return "out of memory";
    }
    header_list_ = next;
  }
  // An empty value removes what curl would add on its own.
  for (const char* line : {"Expect:", has_content_type ? nullptr : "Content-Type:"}) {
    if (line == nullptr) {
      continue;
    }
    curl_slist* next = curl_slist_append(header_list_, line);
    if (next == nullptr) {
      return "out of memory";
    }
    header_list_ = next;
  }

  const std::string proxy = proxy_for(settings_->proxies, url_.scheme, url_.host);
  secrets_.push_back(proxy);

  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) {
      rc = curl_easy_setopt(e, opt, value);
    }
  };
  set(CURLOPT_URL, url_.url.c_str());
  set(CURLOPT_PRIVATE, static_cast<void*>(static_cast<CurlTransfer*>(this)));
  set(CURLOPT_ERRORBUFFER, error_buffer_);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_USERAGENT, kUserAgent);
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_CONNECTTIMEOUT_MS, connect_timeout_ms_);
  set(CURLOPT_BUFFERSIZE, kReceiveBufferSize);
  set(CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferSize);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_PROXY, proxy.c_str());
  set(CURLOPT_NOPROXY, settings_->proxies.no_proxy.c_str());
  set(CURLOPT_HTTPHEADER, header_list_);
  set(CURLOPT_HEADERFUNCTION, &ExchangeState::header_cb);
  set(CURLOPT_HEADERDATA, static_cast<void*>(this));
  set(CURLOPT_WRITEFUNCTION, &ExchangeState::write_cb);
  set(CURLOPT_WRITEDATA, static_cast<void*>(this));
  set(CURLOPT_READFUNCTION, &ExchangeState::read_cb);
  set(CURLOPT_READDATA, static_cast<void*>(this));
  set(CURLOPT_SEEKFUNCTION, &ExchangeState::seek_cb);
  set(CURLOPT_SEEKDATA, static_cast<void*>(this));
  set(CURLOPT_CLOSESOCKETFUNCTION, &CurlLoop::close_socket);
  set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(loop_.get()));
  set(CURLOPT_SOCKOPTFUNCTION, &CurlLoop::note_socket);
  set(CURLOPT_SOCKOPTDATA, static_cast<void*>(loop_.get()));

  const bool has_body = !std::holds_alternative<std::monostate>(body_);
  curl_off_t length = 0;
  if (const auto* mem = std::get_if<std::string>(&body_)) {
    length = static_cast<curl_off_t>(mem->size());
  } else if (const auto* stream = std::get_if<StreamBody>(&body_)) {
    if (stream->length > static_cast<std::uint64_t>(std::numeric_limits<curl_off_t>::max())) {
      return "request body too large";
    }
    length = static_cast<curl_off_t>(stream->length);
  }
  switch (method_) {
    case HttpMethod::Post:
      set(CURLOPT_POST, 1L);
      set(CURLOPT_POSTFIELDSIZE_LARGE, length);
      break;
    case HttpMethod::Put:
      set(CURLOPT_UPLOAD, 1L);
      set(CURLOPT_INFILESIZE_LARGE, length);
      break;
    case HttpMethod::Get:
    case HttpMethod::Delete:
      if (has_body) {
        set(CURLOPT_UPLOAD, 1L);
        set(CURLOPT_INFILESIZE_LARGE, length);
        set(CURLOPT_CUSTOMREQUEST, method_name(method_).data());
      } else if (method_ == HttpMethod::Delete) {
        set(CURLOPT_CUSTOMREQUEST, "DELETE");
      } else {
        set(CURLOPT_HTTPGET, 1L);
      }
      break;
  }
  if (rc != CURLE_OK) {
    return std::string(curl_easy_strerror(rc));
  }
  return std::nullopt;
}

void ExchangeState::on_done(CURLcode result) {
  attached_ = false;
  if (aborted_) {
    return;
  }
  if (redirect_ && !failed_) {
    follow_redirect();
    return;
  }
  if (!failed_) {
    if (result != CURLE_OK) {
      failed_ = core_error_from_http(curl_error_text(result));
    } else if (!head_ready_) {
      failed_ = core_error_from_http("connection closed before a response arrived");
    }
  }
  body_done_ = true;
  phase_ = Phase::Done;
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
    body_ = std::monostate{};
    send_current_.clear();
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
  if (aborted_) {
    return;
  }
  aborted_ = true;
  if (attached_) {
    attached_ = false;
    loop_->remove(easy_);  // closes the connection when the transfer was not finished
  }
  finish_easy();
  received_.clear();
  received_bytes_ = 0;
  send_current_.clear();
  wait_timer_.cancel();
  if (waiter_) {
    complete(Delivery{Delivery::Kind::Cancelled, {}, CoreError::cancelled()});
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
    phase_ = Phase::Done;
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
  return (recv_paused_ ? CURLPAUSE_RECV : 0) | (send_paused_ ? CURLPAUSE_SEND : 0);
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
  return static_cast<ExchangeState*>(self)->on_seek(offset, origin);
}

std::size_t ExchangeState::on_header(std::string_view raw) {
  if (aborted_) {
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
  if (is_redirect_status(code)) {
    if (const auto location = hop_headers_.get("Location")) {
      auto plan = plan_redirect(url_, method_, code, *location);
      if (!plan) {
        fail_with_text(plan.error());
        return 0;
      }
      const bool needs_body = !plan->drop_body && !std::holds_alternative<std::monostate>(body_);
      // A streamed body cannot be sent twice; the redirect answer is then the response.
      if (!(needs_body && std::holds_alternative<StreamBody>(body_))) {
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
  head_ready_ = true;
  phase_ = Phase::Body;
  touch();
  return 1;
}

std::size_t ExchangeState::on_write(const char* data, std::size_t n) {
  if (aborted_) {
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
  if (aborted_ || send_failed_) {
    return CURL_READFUNC_ABORT;
  }
  if (const auto* mem = std::get_if<std::string>(&body_)) {
    const std::size_t count = std::min(n, mem->size() - memory_offset_);
    std::memcpy(data, mem->data() + memory_offset_, count);
    memory_offset_ += count;
    return count;
  }
  const auto* stream = std::get_if<StreamBody>(&body_);
  if (stream == nullptr) {
    return 0;
  }
  if (send_offset_ < send_current_.size()) {
    const std::size_t count = std::min(n, send_current_.size() - send_offset_);
    std::memcpy(data, send_current_.data() + send_offset_, count);
    send_offset_ += count;
    stream_consumed_ += count;
    if (send_offset_ == send_current_.size()) {
      std::string().swap(send_current_);  // give the piece's memory back now
      send_offset_ = 0;
    }
    maybe_produce();
    return count;
  }
  if (stream_consumed_ == stream->length) {
    return 0;
  }
  send_paused_ = true;
  maybe_produce();
  return CURL_READFUNC_PAUSE;
}

int ExchangeState::on_seek(curl_off_t offset, int origin) {
  // Curl rewinds when it must send the request again on a fresh connection.
  if (origin != SEEK_SET || offset != 0) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  if (std::holds_alternative<StreamBody>(body_)) {
    return stream_consumed_ == 0 ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_CANTSEEK;
  }
  memory_offset_ = 0;
  return CURL_SEEKFUNC_OK;
}

// ---- the streamed body's source ---------------------------------------------------------

void ExchangeState::maybe_produce() {
  const auto* stream = std::get_if<StreamBody>(&body_);
  // The next piece is asked for once the current one has been handed to curl: one piece per
  // exchange in memory (reading ahead gained nothing measurable and doubled that).
  if (stream == nullptr || producing_ || aborted_ || send_failed_ || failed_ ||
      !send_current_.empty() || stream_handed_ >= stream->length) {
    return;
  }
  producing_ = true;
  asio::co_spawn(
      loop_->executor(),
      [](std::shared_ptr<ExchangeState> self,
         std::shared_ptr<BodySource> source) -> async::Task<void> {
        Result<std::string> piece = tovrel::fail(CoreError::other("request body source failed"));
        try {
          piece = co_await source->next_chunk();
        } catch (const std::exception& e) {
          piece = tovrel::fail(CoreError::other(e.what()));
        } catch (...) {
          piece = tovrel::fail(CoreError::other("request body source failed"));
        }
        asio::post(self->loop_->strand(), [self, piece = std::move(piece)]() mutable {
          self->on_produced(std::move(piece));
        });
      }(shared_from_this(), stream->source),
      asio::detached);
}

void ExchangeState::on_produced(Result<std::string> piece) {
  producing_ = false;
  const auto* stream = std::get_if<StreamBody>(&body_);
  if (aborted_ || stream == nullptr) {
    return;
  }
  std::optional<std::string> problem;
  if (!piece) {
    problem = "request body failed: " + format_core_error(piece.error());
  } else if (piece->empty()) {
    if (stream_handed_ < stream->length) {
      problem = "request body ended after " + std::to_string(stream_handed_) + " of " +
                std::to_string(stream->length) + " bytes";
    }
  } else if (piece->size() > stream->length - stream_handed_) {
    problem = "request body is longer than its Content-Length of " +
              std::to_string(stream->length) + " bytes";
  } else {
    stream_handed_ += piece->size();
    send_current_ = std::move(*piece);
    send_offset_ = 0;
  }
  if (problem) {
    send_failed_ = true;  // the read callback aborts the transfer
    fail_with_text(std::move(*problem));
  }
  if (send_paused_) {
    send_paused_ = false;
    update_pause();
  }
  maybe_produce();
  loop_->flush();
}

}  // namespace tovrel::net::detail
