#include "core/net/curl_loop.hpp"

#include <poll.h>
#include <unistd.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <mutex>
#include <stdexcept>

#include "core/async/runtime.hpp"

namespace tovrel::net::detail {

namespace asio = boost::asio;

namespace {

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw std::runtime_error("cannot initialise the HTTP library");
    }
  });
}

// Rounds of curl actions one handler may run, and for how long, before other handlers of the
// strand (the waits' timers among them) get their turn.
constexpr int kInlineRounds = 16;
constexpr std::chrono::milliseconds kInlineTime{2};

}  // namespace

struct CurlLoop::Socket {
  Socket(const Strand& strand, curl_socket_t f) : fd(f), descriptor(strand) {}
  curl_socket_t fd;
  asio::posix::stream_descriptor descriptor;
  int want = 0;     // CURL_POLL_IN / CURL_POLL_OUT bits that curl asked for
  int waiting = 0;  // directions with a wait queued in the reactor
  bool kicked = false;
  bool removed = false;
};

CurlLoop::CurlLoop(const asio::any_io_executor& executor)
    : CurlLoop(executor, async::io_executor_of(executor)) {}

CurlLoop::CurlLoop(const asio::any_io_executor& executor, const asio::any_io_executor& io)
    : executor_(executor), strand_(asio::make_strand(io)), timer_(strand_) {
  global_init_once();
  multi_ = curl_multi_init();
  if (multi_ == nullptr) {
    throw std::runtime_error("cannot create the HTTP client");
  }
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlLoop::on_socket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlLoop::on_timer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
}

CurlLoop::~CurlLoop() {
  // Nothing else refers to the loop any more, so no handler of it runs concurrently. Sockets
  // leave the reactor first; curl then closes its pooled connections itself.
  closing_ = true;
  for (auto& [fd, sock] : sockets_) {
    sock->removed = true;
    sock->descriptor.release();
  }
  sockets_.clear();
  connection_sockets_.clear();
  timer_.cancel();
  curl_multi_cleanup(multi_);
}

template <class F>
void CurlLoop::run_curl(F&& f) {
  ++depth_;
  f();
  --depth_;
  if (depth_ == 0 && !draining_) {
    drain();
  }
}

CURLMcode CurlLoop::add(CURL* easy) {
  CURLMcode rc = CURLM_OK;
  run_curl([&] { rc = curl_multi_add_handle(multi_, easy); });
  if (rc == CURLM_OK) {
    ++transfers_;
  }
  return rc;
}

void CurlLoop::remove(CURL* easy) {
  --transfers_;
  run_curl([&] { curl_multi_remove_handle(multi_, easy); });
}

void CurlLoop::remove_at_shutdown(CURL* easy) {
  --transfers_;
  ++depth_;  // no drain afterwards
  curl_multi_remove_handle(multi_, easy);
  --depth_;
}

CURLcode CurlLoop::set_pause(CURL* easy, int bitmask) {
  CURLcode rc = CURLE_OK;
  run_curl([&] {
    rc = curl_easy_pause(easy, bitmask);
    // An unpaused transfer continues at once instead of one handler later.
    timeout_due_ = true;
  });
  return rc;
}

void CurlLoop::touch(std::shared_ptr<CurlTransfer> t) {
  touched_.push_back(std::move(t));
}

void CurlLoop::flush() {
  if (depth_ == 0 && !draining_) {
    drain();
  }
}

void CurlLoop::drain() {
  draining_ = true;
  // Curl reads until a socket would block or a transfer pauses. What became ready meanwhile,
  // and a timeout curl wants run at once, is acted on right here for a bounded number of
  // rounds: a round through the reactor would cost a thread wake-up each.
  bool exhausted = false;
  const auto started = Clock::now();
  for (int round = 0;; ++round) {
    finish_done_transfers();
    if (!touched_.empty()) {
      auto batch = std::move(touched_);
      touched_.clear();
      for (auto& t : batch) {
        t->service();
      }
      continue;
    }
    if (round >= kInlineRounds || Clock::now() - started >= kInlineTime) {
      exhausted = true;
      break;
    }
    bool acted = false;
    int running = 0;
    if (timeout_due_) {
      timeout_due_ = false;
      acted = true;
      ++depth_;
      curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
      --depth_;
    }
    for (const auto& [sock, bits] : ready_sockets()) {
      if (!sock->removed && sock->want != 0) {
        acted = true;
        ++depth_;
        curl_multi_socket_action(multi_, sock->fd, bits, &running);
        --depth_;
      }
    }
    if (!acted) {
      break;
    }
  }
  draining_ = false;
  if (exhausted) {
    // The rest continues in handlers of its own, so other work on the strand gets its turn.
    if (timeout_due_) {
      post_timeout();
    }
    kick_ready_sockets();
  }
}

void CurlLoop::finish_done_transfers() {
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
    if (msg->msg != CURLMSG_DONE) {
      continue;
    }
    CURL* easy = msg->easy_handle;
    const CURLcode result = msg->data.result;
    void* priv = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &priv);
    ++depth_;
    curl_multi_remove_handle(multi_, easy);
    --depth_;
    --transfers_;
    if (priv != nullptr) {
      static_cast<CurlTransfer*>(priv)->on_done(result);
    }
  }
}

int CurlLoop::on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
  auto* self = static_cast<CurlLoop*>(userp);
  if (self->closing_) {
    return 0;
  }
  if (what == CURL_POLL_REMOVE) {
    const auto it = self->sockets_.find(fd);
    if (it != self->sockets_.end() && self->connection_sockets_.contains(fd)) {
      // Curl lets go of a connection's socket whenever its transfer pauses. It stays in the
      // reactor until curl closes it (close_socket), which saves a registration per pause.
      it->second->want = 0;
    } else {
      self->forget(fd);
    }
    return 0;
  }
  auto& sock = self->sockets_[fd];
  if (!sock) {
    sock = std::make_shared<Socket>(self->strand_, fd);
    boost::system::error_code ec;
    sock->descriptor.assign(fd, ec);
    if (ec) {
      self->sockets_.erase(fd);
      return -1;  // curl fails the transfer rather than waiting on a socket nobody watches
    }
  }
  sock->want = what & (CURL_POLL_IN | CURL_POLL_OUT);
  self->arm(sock);
  return 0;
}

int CurlLoop::on_timer(CURLM*, long timeout_ms, void* userp) {
  auto* self = static_cast<CurlLoop*>(userp);
  if (self->closing_) {
    return 0;
  }
  self->timeout_due_ = timeout_ms == 0;  // acted on when the current curl call returns
  if (timeout_ms <= 0) {
    self->deadline_.reset();
    return 0;
  }
  const auto when = Clock::now() + std::chrono::milliseconds(timeout_ms);
  self->deadline_ = when;
  // Curl moves its deadline on with nearly every call. A wait that ends earlier stays and
  // waits on when it ends; only an earlier deadline replaces it.
  if (!self->timer_armed_ || when < self->timer_expiry_) {
    self->arm_timer(when);
  }
  return 0;
}

void CurlLoop::arm_timer(Clock::time_point when) {
  timer_armed_ = true;
  timer_expiry_ = when;
  timer_.expires_at(when);
  timer_.async_wait(
      asio::bind_executor(strand_, [weak = weak_from_this()](const boost::system::error_code& ec) {
        if (ec) {
          return;  // replaced by an earlier one, or the loop is closing
        }
        if (auto loop = weak.lock()) {
          loop->on_timer_expired();
        }
      }));
}

void CurlLoop::on_timer_expired() {
  timer_armed_ = false;
  if (!deadline_) {
    return;
  }
  if (*deadline_ > Clock::now()) {
    arm_timer(*deadline_);
    return;
  }
  deadline_.reset();
  socket_action(CURL_SOCKET_TIMEOUT, 0);
}

void CurlLoop::post_timeout() {
  timeout_due_ = false;
  if (timeout_posted_) {
    return;
  }
  timeout_posted_ = true;
  asio::post(strand_, [weak = weak_from_this()] {
    if (auto loop = weak.lock()) {
      loop->timeout_posted_ = false;
      loop->socket_action(CURL_SOCKET_TIMEOUT, 0);
    }
  });
}

int CurlLoop::note_socket(void* clientp, curl_socket_t fd, curlsocktype) {
  auto* self = static_cast<CurlLoop*>(clientp);
  if (self != nullptr && !self->closing_) {
    self->connection_sockets_.insert(fd);
  }
  return CURL_SOCKOPT_OK;
}

int CurlLoop::close_socket(void* clientp, curl_socket_t fd) {
  auto* self = static_cast<CurlLoop*>(clientp);
  if (self != nullptr && !self->closing_) {
    self->connection_sockets_.erase(fd);
    self->forget(fd);
  }
  return ::close(fd);
}

void CurlLoop::forget(curl_socket_t fd) {
  const auto it = sockets_.find(fd);
  if (it == sockets_.end()) {
    return;
  }
  auto sock = std::move(it->second);
  sockets_.erase(it);
  sock->removed = true;
  sock->want = 0;
  // Leaves the reactor and aborts the queued waits; the descriptor stays open for curl.
  sock->descriptor.release();
}

void CurlLoop::arm(const std::shared_ptr<Socket>& sock) {
  for (const int dir : {CURL_POLL_IN, CURL_POLL_OUT}) {
    if ((sock->want & dir) == 0 || (sock->waiting & dir) != 0) {
      continue;
    }
    sock->waiting |= dir;
    sock->descriptor.async_wait(
        dir == CURL_POLL_IN ? asio::posix::stream_descriptor::wait_read
                            : asio::posix::stream_descriptor::wait_write,
        asio::bind_executor(
            strand_, [weak = weak_from_this(), sock, dir](const boost::system::error_code& ec) {
              if (auto loop = weak.lock()) {
                loop->on_ready(sock, dir, ec);
              }
            }));
  }
}

void CurlLoop::on_ready(const std::shared_ptr<Socket>& sock, int direction,
                        const boost::system::error_code& ec) {
  sock->waiting &= ~direction;
  if (sock->removed || ec == asio::error::operation_aborted || (sock->want & direction) == 0) {
    return;
  }
  // The next wait is queued before curl acts, so readiness that arrives meanwhile is not lost.
  arm(sock);
  int bits = direction == CURL_POLL_IN ? CURL_CSELECT_IN : CURL_CSELECT_OUT;
  if (ec) {
    bits |= CURL_CSELECT_ERR;
  }
  socket_action(sock->fd, bits);
}

void CurlLoop::socket_action(curl_socket_t fd, int bits) {
  run_curl([&] {
    int running = 0;
    curl_multi_socket_action(multi_, fd, bits, &running);
  });
}

namespace {

short poll_events(int want) {
  short events = 0;
  if ((want & CURL_POLL_IN) != 0) {
    events |= POLLIN;
  }
  if ((want & CURL_POLL_OUT) != 0) {
    events |= POLLOUT;
  }
  return events;
}

int select_bits(int want, short revents) {
  int bits = 0;
  if ((revents & (POLLERR | POLLHUP)) != 0) {
    bits |= CURL_CSELECT_ERR;
    bits |= (want & CURL_POLL_IN) != 0 ? CURL_CSELECT_IN : 0;
    bits |= (want & CURL_POLL_OUT) != 0 ? CURL_CSELECT_OUT : 0;
  }
  if ((revents & POLLIN) != 0) {
    bits |= CURL_CSELECT_IN;
  }
  if ((revents & POLLOUT) != 0) {
    bits |= CURL_CSELECT_OUT;
  }
  return bits;
}

}  // namespace

// The reactor reports readiness as edges, while curl expects levels: it may leave a socket
// readable or writable after it acted (it reads or sends one buffer per call). The watched
// sockets are polled without waiting to find the ones that are still ready.
std::vector<std::pair<std::shared_ptr<CurlLoop::Socket>, int>> CurlLoop::ready_sockets() {
  std::vector<std::pair<std::shared_ptr<Socket>, int>> ready;
  if (sockets_.empty()) {
    return ready;
  }
  std::vector<pollfd> fds;
  std::vector<std::shared_ptr<Socket>> socks;
  fds.reserve(sockets_.size());
  socks.reserve(sockets_.size());
  for (const auto& [fd, sock] : sockets_) {
    if (sock->want == 0 || sock->kicked) {
      continue;
    }
    fds.push_back(pollfd{fd, poll_events(sock->want), 0});
    socks.push_back(sock);
  }
  if (fds.empty() || ::poll(fds.data(), fds.size(), 0) <= 0) {
    return ready;
  }
  for (std::size_t i = 0; i < fds.size(); ++i) {
    if (fds[i].revents != 0) {
      ready.emplace_back(socks[i], select_bits(socks[i]->want, fds[i].revents));
    }
  }
  return ready;
}

void CurlLoop::kick_ready_sockets() {
  for (auto& [sock, bits] : ready_sockets()) {
    sock->kicked = true;
    asio::post(strand_, [weak = weak_from_this(), sock] {
      if (auto loop = weak.lock()) {
        loop->on_kick(sock);
      }
    });
  }
}

void CurlLoop::on_kick(const std::shared_ptr<Socket>& sock) {
  sock->kicked = false;
  if (sock->removed || sock->want == 0) {
    return;
  }
  pollfd p{sock->fd, poll_events(sock->want), 0};
  if (::poll(&p, 1, 0) <= 0 || p.revents == 0) {
    return;
  }
  socket_action(sock->fd, select_bits(sock->want, p.revents));
}

}  // namespace tovrel::net::detail
