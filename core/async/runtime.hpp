#pragma once
// The process's asynchronous runtime: one io_context driven by one worker thread per logical
// processor, a few io_contexts with a single thread each for network I/O (io_executor_of), plus
// a separate, growable pool for blocking file work.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "core/async/task.hpp"

namespace tovrel::async {

class BlockingPool;

class Runtime {
 public:
  // workers == 0 means one per logical processor. The blocking pool starts threads on demand,
  // never more than max_blocking_threads.
  explicit Runtime(unsigned workers = 0, std::size_t max_blocking_threads = 512);
  ~Runtime();  // stops the io_context and joins every thread
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() const;

  // Runs a task to completion from a plain (non-worker) thread and returns its value. Exceptions
  // escaping the task are rethrown here.
  template <class T>
  T block_on(Task<T> task);

  // The runtime that was created last and still lives; run_blocking uses its pool.
  static Runtime& current();

  void post_blocking(std::function<void()> job);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  void block_on_erased(Task<void> task);
};

// The I/O thread of the runtime that `executor` belongs to: work that is best kept on one core
// and never waits (the HTTP client's curl loop) runs there; a wake-up of another thread per step
// would cost more than the step. It lives until after the workers' context is gone, so what the
// workers' handlers release when they are destroyed can still reach it. Throws std::logic_error
// when `executor` is not a runtime's.
Executor io_executor_of(const Executor& executor);

// Every network I/O thread of that runtime, the one io_executor_of gives first. Bulk transfers
// are spread over them, so that receiving and writing many streams is not bound to one core.
std::vector<Executor> io_executors_of(const Executor& executor);

// Runs f on the blocking pool and resumes the caller on its executor. An exception escaping f is
// returned as the unexpected text (its what()); callers word it, e.g. "{} task panicked: {}".
template <class F>
Task<std::expected<std::invoke_result_t<F>, std::string>> run_blocking(F f);

// run_blocking for a job that returns a Result: its own error passes through, and a job that
// could not run is Io "background task failed". The caller's frame owns f until the job ends.
template <class F>
Task<std::invoke_result_t<F>> run_blocking_result(F f);

}  // namespace tovrel::async

#include "core/async/runtime_impl.hpp"  // template definitions
