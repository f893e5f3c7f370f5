#include "cli/ctrl_c_watcher.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <csignal>
#include <iostream>
#include <mutex>
#include <utility>

namespace tovrel::cli {

namespace asio = boost::asio;

namespace {

// The write end of the wake-up pipe, read by the signal handler.
static_assert(std::atomic<int>::is_always_lock_free);
std::atomic<int> g_wake_fd{-1};

// Async-signal-safe: one write(2) to a non-blocking pipe. SA_RESETHAND has already given SIGINT
// its default handling back, so the next press ends the process.
void on_sigint(int /*signal*/) {
  const int saved_errno = errno;
  const int fd = g_wake_fd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
  }
  errno = saved_errno;
}

// The process's one SIGINT registration; at most one watcher listens at a time.
class SigintRegistration {
 public:
  // Installs the handler for owner and returns a descriptor of its own on the pipe's read end, or
  // -1 when SIGINT cannot be taken over.
  int acquire(const void* owner) {
    std::lock_guard lock(mutex_);
    if (owner_ != nullptr) {
      return -1;
    }
    if (read_fd_ < 0) {
      // Never closed: a handler that is still running on another thread may write to it.
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        return -1;
      }
      read_fd_ = fds[0];
      g_wake_fd.store(fds[1], std::memory_order_relaxed);
    }
    char stale[64];  // presses that reached an earlier, already ended watcher
    while (::read(read_fd_, stale, sizeof stale) > 0) {
    }
    const int mine = ::fcntl(read_fd_, F_DUPFD_CLOEXEC, 0);
    if (mine < 0) {
      return -1;
    }
    struct sigaction action {};
    action.sa_handler = on_sigint;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND | SA_RESTART;
    if (::sigaction(SIGINT, &action, &previous_) != 0) {
      ::close(mine);
      return -1;
    }
    owner_ = owner;
    return mine;
  }

  // Ends owner's registration; restore puts back the handling SIGINT had before acquire (after a
  // press the kernel has already put back the default).
  void release(const void* owner, bool restore) {
    std::lock_guard lock(mutex_);
    if (owner_ != owner) {
      return;
    }
    if (restore) {
      ::sigaction(SIGINT, &previous_, nullptr);
    }
    owner_ = nullptr;
  }

 private:
  std::mutex mutex_;
  int read_fd_ = -1;
  const void* owner_ = nullptr;
  struct sigaction previous_ {};
};

SigintRegistration& registration() {
  static SigintRegistration r;
  return r;
}

}  // namespace

struct CtrlCWatcher::State {
  State(const async::Executor& executor, StopFlag flag, std::ostream& out)
      : strand(asio::make_strand(executor)),
        pipe(async::Executor(strand)),
        stop_flag(std::move(flag)),
        notice_out(out) {}

  asio::strand<async::Executor> strand;  // serialises the task and stop()
  asio::posix::stream_descriptor pipe;
  StopFlag stop_flag;
  std::ostream& notice_out;
  bool ended = false;  // on the strand only
};

namespace {

async::Task<void> watch_ctrl_c(std::shared_ptr<CtrlCWatcher::State> s) {
  if (s->ended) {
    co_return;
  }
  char byte = 0;
  const auto [ec, n] =
      co_await s->pipe.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
  if (s->ended) {
    co_return;  // stopped; stop() has released the registration
  }
  s->ended = true;
  const bool pressed = !ec && n == 1;
  registration().release(s.get(), !pressed);
  if (!pressed) {
    co_return;
  }
  // The notice comes before the flag, so it precedes whatever the stopping command prints.
  s->notice_out << "\nStopping\u2026\n" << std::flush;
  s->stop_flag.set();
}

}  // namespace

CtrlCWatcher& CtrlCWatcher::operator=(CtrlCWatcher&& other) noexcept {
  if (this != &other) {
    stop();
    state_ = std::move(other.state_);
  }
  return *this;
}

CtrlCWatcher::~CtrlCWatcher() {
  stop();
}

void CtrlCWatcher::stop() {
  if (!state_) {
    return;
  }
  std::shared_ptr<State> s = std::move(state_);
  registration().release(s.get(), true);
  asio::post(s->strand, [s] {
    s->ended = true;
    boost::system::error_code ignored;
    s->pipe.cancel(ignored);
  });
}

CtrlCWatcher spawn_ctrl_c_watcher(async::Executor executor, StopFlag stop_flag,
                                  std::ostream& notice_out) {
  auto state = std::make_shared<CtrlCWatcher::State>(executor, std::move(stop_flag), notice_out);
  const int fd = registration().acquire(state.get());
  if (fd < 0) {
    return CtrlCWatcher{};
  }
  boost::system::error_code ec;
  state->pipe.assign(fd, ec);
  if (ec) {
    ::close(fd);
    registration().release(state.get(), true);
    return CtrlCWatcher{};
  }
  asio::co_spawn(state->strand, watch_ctrl_c(state), asio::detached);
  return CtrlCWatcher(std::move(state));
}

CtrlCWatcher spawn_ctrl_c_watcher(async::Executor executor, StopFlag stop_flag) {
  return spawn_ctrl_c_watcher(std::move(executor), std::move(stop_flag), std::cerr);
}

}  // namespace tovrel::cli
