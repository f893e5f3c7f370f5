#include "core/async/task_group.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <list>
#include <mutex>
#include <optional>

#include "core/async/fifo_gate.hpp"

namespace tovrel::async {

namespace asio = boost::asio;

namespace {

// One spawned task. It runs on its own strand, and its cancellation signal is only touched on
// that strand, so a cancel never races with the task's own operations.
//
// The signal is only emitted once the task has started. Asio's spawn entry point awaits one more
// operation when the task ends without ever suspending, and a cancellation already recorded then
// throws from there, out of the worker thread's run loop (the process aborts). A task that had
// not started when the group was cancelled sees the cancel itself and never runs.
struct Entry {
  explicit Entry(Executor ex) : strand(asio::make_strand(std::move(ex))) {}
  asio::strand<Executor> strand;
  asio::cancellation_signal signal;
  bool started = false;  // strand only
  bool done = false;     // strand only
  std::list<std::shared_ptr<Entry>>::iterator pos;
};

void emit_cancel(const std::shared_ptr<Entry>& e) {
  asio::post(e->strand, [e] {
    if (e->started && !e->done) {
      e->signal.emit(asio::cancellation_type::terminal);
    }
  });
}

}  // namespace

struct TaskGroup::State {
  explicit State(Executor e) : ex(std::move(e)) {}

  Executor ex;
  std::mutex m;
  std::list<std::shared_ptr<Entry>> entries;
  std::size_t running = 0;
  bool cancelled = false;
  bool joiner_waiting = false;
  std::optional<CoreError> failure;
  FifoGate all_done{0};  // given once running drops to 0 while a join waits

  bool is_cancelled() {
    std::lock_guard lock(m);
    return cancelled;
  }

  void cancel() {
    std::lock_guard lock(m);
    cancel_locked();
  }

  void cancel_locked() {
    if (cancelled) {
      return;
    }
    cancelled = true;
    for (const auto& e : entries) {
      emit_cancel(e);
    }
  }

  void finish(const std::shared_ptr<Entry>& e, std::exception_ptr ep, VoidResult r) {
    e->done = true;
    e->signal.slot().clear();
    std::lock_guard lock(m);
    std::optional<CoreError> f;
    if (ep) {
      try {
        std::rethrow_exception(ep);
      } catch (const boost::system::system_error& se) {
        if (cancelled && se.code() == asio::error::operation_aborted) {
          f = CoreError::cancelled();
        } else {
          f = CoreError::other(std::string("task panicked: ") + se.what());
        }
      } catch (const std::exception& ex) {
        f = CoreError::other(std::string("task panicked: ") + ex.what());
      } catch (...) {
        f = CoreError::other("task panicked: unknown exception");
      }
    } else if (!r) {
      f = std::move(r.error());
    }
    if (f) {
      if (!failure) {
        failure = std::move(f);
      }
      cancel_locked();
    }
    entries.erase(e->pos);
    if (--running == 0 && joiner_waiting) {
      joiner_waiting = false;
      all_done.give();
    }
  }
};

TaskGroup::TaskGroup(Executor ex) : state_(std::make_shared<State>(std::move(ex))) {}

TaskGroup::~TaskGroup() {
  state_->cancel();
}

void TaskGroup::spawn(Task<VoidResult> task) {
  auto e = std::make_shared<Entry>(state_->ex);
  {
    std::lock_guard lock(state_->m);
    e->pos = state_->entries.insert(state_->entries.end(), e);
    ++state_->running;
  }
  // Runs on the entry's strand. A task that starts after the group was cancelled does not run at
  // all; the flag is set before any cancel is posted, so no cancel is missed.
  auto guarded = [](std::shared_ptr<State> st, std::shared_ptr<Entry> entry,
                    Task<VoidResult> t) -> Task<VoidResult> {
    if (st->is_cancelled()) {
      co_return fail(CoreError::cancelled());
    }
    entry->started = true;
    co_return co_await std::move(t);
  }(state_, e, std::move(task));
  asio::co_spawn(
      e->strand, std::move(guarded),
      asio::bind_cancellation_slot(
          e->signal.slot(),
          asio::bind_executor(e->strand, [st = state_, e](std::exception_ptr ep, VoidResult r) {
            st->finish(e, ep, std::move(r));
          })));
}

Task<VoidResult> TaskGroup::join() {
  std::shared_ptr<State> st = state_;
  bool waiting;
  {
    std::lock_guard lock(st->m);
    waiting = st->running > 0;
    st->joiner_waiting = waiting;
  }
  if (waiting) {
    bool interrupted = false;
    try {
      co_await st->all_done.take();
    } catch (const boost::system::system_error&) {
      interrupted = true;
    }
    if (interrupted) {
      // The joiner was cancelled: the tasks may point into its frame, so stop them and still
      // wait for every one before returning.
      st->cancel();
      co_await asio::this_coro::reset_cancellation_state();
      co_await st->all_done.take();
      std::lock_guard lock(st->m);
      if (!st->failure) {
        st->failure = CoreError::cancelled();
      }
    }
  }
  std::lock_guard lock(st->m);
  if (st->failure) {
    co_return fail(*st->failure);
  }
  co_return VoidResult{};
}

void TaskGroup::cancel() {
  state_->cancel();
}

Task<VoidResult> failure_from_exception(Task<VoidResult> task, std::string prefix) {
  std::string what;
  try {
    co_return co_await std::move(task);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) {
      throw;
    }
    what = e.what();
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  prefix += what;
  co_return fail(CoreError::other(std::move(prefix)));
}

}  // namespace tovrel::async
