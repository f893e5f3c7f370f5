#pragma once
// Internal to the HTTP client: the strand side of one exchange. Curl's callbacks fill it, the
// consumer's waits drain it, and pause/unpause couples the two so memory stays bounded. Its
// parts: the easy handle's options (easy_options.hpp), the request body on its way to curl
// (request_body_pump.hpp) and the consumer's wait (wait_slot.hpp).

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/async/task.hpp"
#include "core/base/error.hpp"
#include "core/net/curl_loop.hpp"
#include "core/net/http_exchange.hpp"
#include "core/net/http_headers.hpp"
#include "core/net/http_request.hpp"
#include "core/net/http_url.hpp"
#include "core/net/parked_waits.hpp"
#include "core/net/proxy_environment.hpp"
#include "core/net/redirect_policy.hpp"
#include "core/net/request_body_pump.hpp"
#include "core/net/wait_slot.hpp"

namespace tovrel::net::detail {

struct ClientSettings {
  ProxyEnvironment proxies;
};

// Every entry of an exchange on the strand (a posted function, a wait handed over, a piece of
// the request body) ends with a flush of the loop, so that what it touched is serviced at once
// and the loop's list of touched transfers never keeps an exchange (and with it the loop) alive.
class ExchangeState final : public CurlTransfer,
                            private WaitSlot::Owner,
                            public std::enable_shared_from_this<ExchangeState> {
 public:
  using Duration = std::chrono::steady_clock::duration;

  ExchangeState(std::shared_ptr<CurlLoop> loop, std::shared_ptr<const ClientSettings> settings,
                HttpRequest request);
  ~ExchangeState() override;
  ExchangeState(const ExchangeState&) = delete;
  ExchangeState& operator=(const ExchangeState&) = delete;

  // Any thread.
  void recycle(std::string block);
  void attach_sink(std::shared_ptr<BodySink> sink);
  void detach_sink();
  std::uint64_t sink_taken() const { return sink_taken_.load(std::memory_order_relaxed); }
  std::uint64_t request_body_sent() const {
    return request_body_sent_.load(std::memory_order_relaxed);
  }

  void post_begin();
  void post_abort();
  async::Task<Delivery> wait(WaitKind kind, std::optional<Duration> limit);

  // Written once on the strand before the Ready delivery; read-only afterwards.
  std::uint16_t status() const { return status_; }
  const HttpHeaders& headers() const { return final_headers_; }

  void on_done(CURLcode result) override;
  void service() override;

  // Only while the runtime shuts down: destroys a parked wait's handler without running it.
  void drop_parked_wait();

 private:
  // Idle until begin(). Head while the final response head is awaited, on every hop; Redirecting
  // while a redirect answer is read to its end, before the next hop. Body once the head is
  // ready, Done once the transfer is over after it (failed_ tells whether it ended well). Failed
  // when it ended before a final head came (failed_ tells why). Aborted once the owner let go.
  enum class Phase : std::uint8_t { Idle, Head, Redirecting, Body, Done, Failed, Aborted };

  static std::size_t header_cb(char* data, std::size_t size, std::size_t n, void* self);
  static std::size_t write_cb(char* data, std::size_t size, std::size_t n, void* self);
  static std::size_t read_cb(char* data, std::size_t size, std::size_t n, void* self);
  static int seek_cb(void* self, curl_off_t offset, int origin);

  bool head_ready() const { return phase_ == Phase::Body || phase_ == Phase::Done; }

  // Runs f(*this) on the strand as one entry, then flushes.
  template <class F>
  void post_entry(F f);

  std::size_t on_header(std::string_view line);
  std::size_t on_end_of_head();
  std::size_t on_write(const char* data, std::size_t n);
  std::size_t feed_sink(const char* data, std::size_t n);
  void begin_sink(bool accepted, std::deque<std::string> reclaimed);
  std::size_t on_read(char* data, std::size_t n);

  void begin();
  void abort();
  void start_hop();
  void follow_redirect();
  void finish_easy();
  void fail(CoreError e);
  void fail_with_text(std::string text);
  std::string curl_error_text(CURLcode rc) const;
  void remember_secrets();
  void touch();  // queues service() once, however many callbacks changed something
  int pause_bits() const;
  std::size_t queue_limit() const;
  std::string fresh_block();
  void update_pause();

  void maybe_produce();
  void on_produced(Result<std::string> piece);

  void wait_parked() override;
  // Ends the wait once nothing more will come: the failure, the end, or the abort.
  void complete_if_body_over();

  // What the consumer's side answers on its own once the body is handed over (see Finished).
  std::optional<Delivery> take_finished(WaitKind kind);
  std::deque<std::string> reclaim_finished();
  void hand_over_finished();  // on the strand

  std::shared_ptr<CurlLoop> loop_;
  std::shared_ptr<const ClientSettings> settings_;
  std::shared_ptr<ParkedWaits::Registry> parked_waits_;

  // The request of the current hop.
  HttpMethod method_;
  HttpUrl url_;
  std::string raw_url_;
  std::vector<HttpHeader> request_headers_;
  long connect_timeout_ms_;
  bool follow_redirects_;
  std::atomic<std::uint64_t> request_body_sent_{0};
  RequestBodyPump body_;

  CURL* easy_ = nullptr;
  curl_slist* header_list_ = nullptr;
  char error_buffer_[CURL_ERROR_SIZE] = {};
  bool attached_ = false;
  bool touch_pending_ = false;
  Phase phase_ = Phase::Idle;
  int redirects_followed_ = 0;
  std::optional<RedirectPlan> redirect_;
  std::size_t redirect_body_discarded_ = 0;
  std::vector<std::string> secrets_;

  // Response.
  HttpHeaders hop_headers_;
  HttpHeaders final_headers_;
  std::uint16_t status_ = 0;
  std::optional<CoreError> failed_;
  // Received body bytes in blocks; once queue_limit() bytes wait, the transfer pauses.
  std::deque<std::string> received_;
  std::size_t received_bytes_ = 0;
  bool recv_paused_ = false;
  std::atomic<std::size_t> block_size_{0};  // of the blocks filled now; read by recycle()
  std::mutex spare_mutex_;                  // spares come back from the consumer's thread
  std::vector<std::string> spare_blocks_;

  // Sink mode: sink_mode_ lives on the strand; sink_ is set and cleared from the consumer's
  // thread under sink_mutex_, which every call of the sink holds.
  bool sink_mode_ = false;
  std::mutex sink_mutex_;
  std::shared_ptr<BodySink> sink_;
  bool sink_given_ = false;  // under sink_mutex_
  std::atomic<std::uint64_t> sink_taken_{0};

  // The consumer's wait.
  WaitSlot slot_;

  // A transfer that is over by the time a wait of the consumer ends (a small body usually comes
  // with its head) hands what is left of its body over with that delivery. The consumer's later
  // waits for chunks and the end then end on its own thread: each would otherwise cost a trip to
  // the I/O thread and back, two thread wake-ups. A sink still takes the body on the strand.
  // Under finished_mutex_, which is taken after sink_mutex_ when both are.
  struct Finished {
    bool ready = false;         // blocks are all that is left of the body
    bool sink_pending = false;  // a sink went to the strand first: no hand-over
    bool over = false;  // the transfer ended well and its handle is gone: nothing to abort
    std::deque<std::string> blocks;
  };
  std::mutex finished_mutex_;
  Finished finished_;
  bool handed_over_ = false;  // on the strand
};

}  // namespace tovrel::net::detail
