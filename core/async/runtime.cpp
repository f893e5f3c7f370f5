#include "core/async/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/async/blocking_pool.hpp"

namespace tovrel::async {

namespace asio = boost::asio;

namespace {
std::atomic<Runtime*> g_current{nullptr};
}  // namespace

// Tells the workers' context where its runtime's I/O thread is.
class IoLink : public asio::execution_context::service {
 public:
  using key_type = IoLink;
  static inline asio::execution_context::id id;
  explicit IoLink(asio::execution_context& owner) : asio::execution_context::service(owner) {}
  std::vector<Executor> io;

 private:
  void shutdown() override {}
};

// Network I/O threads: one is enough for the service's calls; a few more let many storage
// streams be received and written on several cores.
unsigned io_thread_count(unsigned workers) {
  return std::clamp(workers / 2, 1u, 4u);
}

// One network I/O thread with its context.
struct IoThread {
  asio::io_context context{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{asio::make_work_guard(context)};
  std::thread thread;
};

struct Runtime::Impl {
  // Declared first, so destroyed last: handlers of the workers' context that are destroyed
  // with it may still release objects of the I/O contexts.
  std::vector<std::unique_ptr<IoThread>> io;
  // Destroyed after the pool has run every job that points into a coroutine frame it owns.
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::vector<std::thread> workers;
  std::unique_ptr<BlockingPool> pool;
  Runtime* previous = nullptr;

  Impl(unsigned n, std::size_t max_blocking)
      : ioc(static_cast<int>(n)),
        work(asio::make_work_guard(ioc)),
        pool(std::make_unique<BlockingPool>(max_blocking)) {
    auto& link = asio::make_service<IoLink>(ioc);
    for (unsigned i = 0; i < io_thread_count(n); ++i) {
      io.push_back(std::make_unique<IoThread>());
      link.io.push_back(io.back()->context.get_executor());
    }
  }
};

Runtime::Runtime(unsigned workers, std::size_t max_blocking_threads) {
  if (workers == 0) {
    workers = std::max(1u, std::thread::hardware_concurrency());
  }
  impl_ = std::make_unique<Impl>(workers, max_blocking_threads);
  for (auto& io : impl_->io) {
    io->thread = std::thread([context = &io->context] { context->run(); });
  }
  impl_->workers.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) {
    impl_->workers.emplace_back([ioc = &impl_->ioc] { ioc->run(); });
  }
  impl_->previous = g_current.exchange(this);
}

Runtime::~Runtime() {
  Runtime* self = this;
  g_current.compare_exchange_strong(self, impl_->previous);
  impl_->work.reset();
  impl_->ioc.stop();
  for (auto& t : impl_->workers) {
    t.join();
  }
  // All stopped before any context is destroyed: their destruction then runs alone.
  for (auto& io : impl_->io) {
    io->work.reset();
    io->context.stop();
  }
  for (auto& io : impl_->io) {
    io->thread.join();
  }
  // Jobs still running complete into frames that are alive until the io_context goes.
  impl_->pool.reset();
}

Executor Runtime::executor() const {
  return impl_->ioc.get_executor();
}

std::vector<Executor> io_executors_of(const Executor& executor) {
  auto& context = asio::query(executor, asio::execution::context);
  if (!asio::has_service<IoLink>(context)) {
    throw std::logic_error("not an executor of the asynchronous runtime");
  }
  return asio::use_service<IoLink>(context).io;
}

Executor io_executor_of(const Executor& executor) {
  return io_executors_of(executor).front();
}

Runtime& Runtime::current() {
  Runtime* r = g_current.load();
  if (r == nullptr) {
    throw std::logic_error("no asynchronous runtime is running");
  }
  return *r;
}

void Runtime::post_blocking(std::function<void()> job) {
  impl_->pool->post(std::move(job));
}

void Runtime::block_on_erased(Task<void> task) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> result = done->get_future();
  asio::co_spawn(impl_->ioc, std::move(task), [done](std::exception_ptr e) {
    if (e) {
      done->set_exception(e);
    } else {
      done->set_value();
    }
  });
  result.get();
}

namespace detail {

Task<std::optional<std::string>> run_blocking_erased(std::function<void()> job) {
  Runtime& rt = Runtime::current();
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable),
                                          void(std::optional<std::string>)>(
      [&rt](auto handler, std::function<void()> job) {
        using Handler = decltype(handler);
        // The pool takes copyable jobs; the handler is move-only.
        auto h = std::make_shared<Handler>(std::move(handler));
        // Keeps the caller's context running while the job is away from it.
        auto work = asio::prefer(asio::get_associated_executor(*h),
                                 asio::execution::outstanding_work.tracked);
        rt.post_blocking([h, work, job = std::move(job)] {
          std::optional<std::string> err;
          try {
            job();
          } catch (const std::exception& e) {
            err = e.what();
          } catch (...) {
            err = "unknown exception";
          }
          auto ex = asio::get_associated_executor(*h);
          asio::post(ex, [h, err = std::move(err)]() mutable { std::move (*h)(std::move(err)); });
        });
      },
      asio::use_awaitable, std::move(job));
}

}  // namespace detail

}  // namespace tovrel::async
