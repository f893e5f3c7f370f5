#pragma once
// Internal to the HTTP client: one curl multi handle driven by the Asio event loop. Curl's
// socket callback registers each socket with the reactor, its timer callback arms one timer,
// and every curl call runs on one strand, on the runtime's I/O thread (shared by the runtime's
// HTTP clients; the consumers stay on the workers). No polling loop.

#include <curl/curl.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tovrel::net::detail {

// One transfer as the loop sees it. CURLOPT_PRIVATE of its easy handle points at it.
class CurlTransfer {
 public:
  virtual ~CurlTransfer() = default;
  // The transfer ended; its easy handle has already left the multi handle.
  virtual void on_done(CURLcode result) = 0;
  // Something changed (touch()): hand results to a waiting consumer. Never called from inside
  // a curl call.
  virtual void service() = 0;
};

class CurlLoop : public std::enable_shared_from_this<CurlLoop> {
 public:
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;

  // `executor` is the consumers' (a runtime's); curl runs on that runtime's I/O thread.
  // Throws std::runtime_error when curl cannot create its multi handle.
  explicit CurlLoop(const boost::asio::any_io_executor& executor);
  // Curl runs on `io`, one of that runtime's I/O threads.
  CurlLoop(const boost::asio::any_io_executor& executor, const boost::asio::any_io_executor& io);
  ~CurlLoop();
  CurlLoop(const CurlLoop&) = delete;
  CurlLoop& operator=(const CurlLoop&) = delete;

  const Strand& strand() const { return strand_; }
  // The consumers' executor.
  const boost::asio::any_io_executor& executor() const { return executor_; }

  // The rest runs on the strand only.
  CURLMcode add(CURL* easy);
  std::size_t transfer_count() const { return transfers_; }
  void remove(CURL* easy);
  // Only while the runtime shuts down: takes easy out without acting on any other transfer.
  void remove_at_shutdown(CURL* easy);
  // Fails when curl refuses what it held back and hands over on unpausing (a write callback
  // that ends the transfer); curl then leaves the transfer stalled, so the caller must end it.
  CURLcode set_pause(CURL* easy, int bitmask);
  // Queues t for service(); flush() delivers at once when no curl call is in progress.
  void touch(std::shared_ptr<CurlTransfer> t);
  void flush();

  // For CURLOPT_CLOSESOCKETFUNCTION / CLOSESOCKETDATA of every easy handle: a socket leaves the
  // reactor before curl closes it, so a reused descriptor number never meets a stale entry.
  static int close_socket(void* clientp, curl_socket_t fd);
  // For CURLOPT_SOCKOPTFUNCTION / SOCKOPTDATA: notes a connection socket, which curl closes
  // through close_socket. Other sockets (the resolver's) it closes itself.
  static int note_socket(void* clientp, curl_socket_t fd, curlsocktype purpose);

 private:
  struct Socket;
  using Clock = std::chrono::steady_clock;

  static int on_socket(CURL* easy, curl_socket_t fd, int what, void* userp, void* socketp);
  static int on_timer(CURLM* multi, long timeout_ms, void* userp);

  template <class F>
  void run_curl(F&& f);
  void drain();
  void finish_done_transfers();
  std::vector<std::pair<std::shared_ptr<Socket>, int>> ready_sockets();
  void arm(const std::shared_ptr<Socket>& sock);
  void forget(curl_socket_t fd);
  void on_ready(const std::shared_ptr<Socket>& sock, int direction,
                const boost::system::error_code& ec);
  void on_kick(const std::shared_ptr<Socket>& sock);
  void kick_ready_sockets();
  void arm_timer(Clock::time_point when);
  void on_timer_expired();
  void post_timeout();
  void socket_action(curl_socket_t fd, int bits);

  boost::asio::any_io_executor executor_;
  Strand strand_;
  boost::asio::steady_timer timer_;
  CURLM* multi_ = nullptr;
  std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets_;
  std::unordered_set<curl_socket_t> connection_sockets_;
  std::optional<Clock::time_point> deadline_;  // when curl wants its timeout action
  Clock::time_point timer_expiry_;             // of the wait in timer_, while timer_armed_
  bool timer_armed_ = false;
  bool timeout_due_ = false;  // curl asked for its timeout action at once
  bool timeout_posted_ = false;
  std::vector<std::shared_ptr<CurlTransfer>> touched_;
  std::size_t transfers_ = 0;  // easy handles in the multi handle
  int depth_ = 0;
  bool draining_ = false;
  bool closing_ = false;
};

}  // namespace tovrel::net::detail
