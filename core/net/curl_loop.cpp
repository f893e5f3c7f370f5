#include "core/net/curl_loop.hpp"

#include <poll.h>
#include <unistd.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <mutex>
#include <stdexcept>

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
    : executor_(executor), strand_(asio::make_strand(executor)), timer_(strand_) {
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

void CurlLoop::set_pause(CURL* easy, int bitmask) {
  run_curl([&] {
    curl_easy_pause(easy, bitmask);
    // An unpaused transfer continues at once instead of one handler later.
    int running = 0;
    curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
  });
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
  for (;;) {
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
    if (touched_.empty()) {
      break;
    }
    auto batch = std::move(touched_);
    touched_.clear();
    for (auto& t : batch) {
      t->service();
    }
  }
  draining_ = false;
  recheck_readiness();
}

int CurlLoop::on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
  auto* self = static_cast<CurlLoop*>(userp);
  if (self->closing_) {
    return 0;
  }
  if (what == CURL_POLL_REMOVE) {
    self->forget(fd);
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
  if (timeout_ms < 0) {
    self->timer_.cancel();
    return 0;
  }
  if (timeout_ms == 0) {
    // "As soon as possible": a post is cheaper than a timer round through the reactor.
    self->timer_.cancel();
    asio::post(self->strand_, [weak = self->weak_from_this()] {
      if (auto loop = weak.lock()) {
        loop->socket_action(CURL_SOCKET_TIMEOUT, 0);
      }
    });
    return 0;
  }
  self->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
  self->timer_.async_wait(asio::bind_executor(
      self->strand_, [weak = self->weak_from_this()](const boost::system::error_code& ec) {
        if (ec) {
          return;
        }
        if (auto loop = weak.lock()) {
          loop->socket_action(CURL_SOCKET_TIMEOUT, 0);
        }
      }));
  return 0;
}

int CurlLoop::close_socket(void* clientp, curl_socket_t fd) {
  auto* self = static_cast<CurlLoop*>(clientp);
  if (self != nullptr && !self->closing_) {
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

// The reactor reports readiness as edges, while curl expects levels: it may leave a socket
// readable or writable after it acted (it sends one upload buffer per call, for instance).
// After each round of curl calls the watched sockets are polled once without waiting, and curl
// is called again for the ones that are still ready.
void CurlLoop::recheck_readiness() {
  if (sockets_.empty()) {
    return;
  }
  std::vector<pollfd> fds;
  std::vector<std::shared_ptr<Socket>> socks;
  fds.reserve(sockets_.size());
  socks.reserve(sockets_.size());
  for (const auto& [fd, sock] : sockets_) {
    if (sock->want == 0 || sock->kicked) {
      continue;
    }
    short events = 0;
    if ((sock->want & CURL_POLL_IN) != 0) {
      events |= POLLIN;
    }
    if ((sock->want & CURL_POLL_OUT) != 0) {
      events |= POLLOUT;
    }
    fds.push_back(pollfd{fd, events, 0});
    socks.push_back(sock);
  }
  if (fds.empty() || ::poll(fds.data(), fds.size(), 0) <= 0) {
    return;
  }
  for (std::size_t i = 0; i < fds.size(); ++i) {
    if (fds[i].revents == 0) {
      continue;
    }
    auto sock = socks[i];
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
  pollfd p{sock->fd, 0, 0};
  if ((sock->want & CURL_POLL_IN) != 0) {
    p.events |= POLLIN;
  }
  if ((sock->want & CURL_POLL_OUT) != 0) {
    p.events |= POLLOUT;
  }
  if (::poll(&p, 1, 0) <= 0 || p.revents == 0) {
    return;
  }
  int bits = 0;
  if ((p.revents & (POLLERR | POLLHUP)) != 0) {
    bits |= CURL_CSELECT_ERR;
    bits |= (sock->want & CURL_POLL_IN) != 0 ? CURL_CSELECT_IN : 0;
    bits |= (sock->want & CURL_POLL_OUT) != 0 ? CURL_CSELECT_OUT : 0;
  }
  if ((p.revents & POLLIN) != 0) {
    bits |= CURL_CSELECT_IN;
  }
  if ((p.revents & POLLOUT) != 0) {
    bits |= CURL_CSELECT_OUT;
  }
  socket_action(sock->fd, bits);
}

}  // namespace tovrel::net::detail
