/*
 * Tests cover the Runtime: `block_on` returns values and rethrows, it has a separate I/O executor
 * and a set of network I/O threads, and `run_blocking` moves jobs off the workers and brings the
 * caller back. `on_runtime_thread` treats an executor as one wrapping an `io_context` executor and
 * asks whether the current thread runs it. Results come back from other threads through
 * `std::promise` or through the value of a task awaited inside `block_on`.
 */
#include "core/async/runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace tovrel::async {
namespace {

bool on_runtime_thread(const Executor& ex) {
  return ex.target<boost::asio::io_context::executor_type>()->running_in_this_thread();
}

TEST(Runtime, BlockOnReturnsValueAndRethrows) {
  Runtime rt(2);
  // After construction, Runtime::current() refers to this runtime.
  EXPECT_EQ(&Runtime::current(), &rt);
  EXPECT_EQ(rt.block_on([]() -> Task<int> { co_return 42; }()), 42);
  // An exception thrown inside the task comes out of block_on itself.
  EXPECT_THROW(rt.block_on([]() -> Task<void> {
    throw std::runtime_error("boom");
    co_return;
  }()),
               std::runtime_error);
}

TEST(Runtime, IoExecutorIsItsOwnThreadAndOnlyARuntimeHasOne) {
  Runtime rt(2);
  const Executor workers = rt.executor();
  // The I/O executor differs from the workers' executor, and repeated lookups return the same one.
  const Executor io = io_executor_of(workers);
  EXPECT_NE(io, workers);
  EXPECT_EQ(io, io_executor_of(workers));
  std::promise<std::pair<bool, bool>> where;  // on the I/O thread, on a worker
  boost::asio::post(io, [&] {
    where.set_value({on_runtime_thread(io), on_runtime_thread(workers)});
  });
  // A job posted to the I/O executor runs on the I/O thread and not on a worker.
  EXPECT_EQ(where.get_future().get(), std::make_pair(true, false));

  boost::asio::io_context plain;
  // An executor that no Runtime made has no I/O executor, and the lookup throws logic_error.
  EXPECT_THROW((void)io_executor_of(plain.get_executor()), std::logic_error);
}

TEST(Runtime, NetworkIoThreadsGrowWithTheWorkersUpToFour) {
  for (const auto& [workers, expected] :
       std::vector<std::pair<unsigned, std::size_t>>{{1, 1}, {2, 1}, {4, 2}, {8, 4}, {16, 4}}) {
    SCOPED_TRACE(workers);
    Runtime rt(workers);
    const std::vector<Executor> io = io_executors_of(rt.executor());
    ASSERT_EQ(io.size(), expected);
    // The first network executor is the same one io_executor_of returns.
    EXPECT_EQ(io.front(), io_executor_of(rt.executor()));
    std::vector<std::thread::id> threads;
    for (const Executor& ex : io) {
      EXPECT_NE(ex, rt.executor());
      std::promise<std::thread::id> id;
      boost::asio::post(ex, [&] { id.set_value(std::this_thread::get_id()); });
      threads.push_back(id.get_future().get());
    }
    std::sort(threads.begin(), threads.end());
    // After sorting, any thread that two executors share would show up as adjacent duplicates,
    // which unique would remove.
    EXPECT_EQ(std::unique(threads.begin(), threads.end()), threads.end()) << "a thread shared";
  }
}

TEST(RunBlocking, ValueOffTheWorkersThenBackOnThem) {
  Runtime rt(2);
  const Executor ex = rt.executor();
  auto out = rt.block_on([&]() -> Task<std::tuple<bool, bool, int>> {
    bool job_on_worker = true;
    // The job records whether it ran on a worker. The caller then checks where it resumed after
    // the await.
    auto r = co_await run_blocking([&] {
      job_on_worker = on_runtime_thread(ex);
      return 7;
    });
    co_return std::tuple{job_on_worker, on_runtime_thread(ex), r.value_or(-1)};
  }());
  EXPECT_FALSE(std::get<0>(out)) << "the job ran on a runtime worker";
  EXPECT_TRUE(std::get<1>(out)) << "the caller did not resume on its executor";
  EXPECT_EQ(std::get<2>(out), 7);
}

TEST(RunBlocking, ExceptionBecomesText) {
  Runtime rt(2);
  auto r = rt.block_on([]() -> Task<std::expected<void, std::string>> {
    // The exception's message becomes the error string of the expected instead of propagating.
    co_return co_await run_blocking([] { throw std::runtime_error("disk on fire"); });
  }());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "disk on fire");
}

TEST(RunBlocking, ManyConcurrentJobs) {
  Runtime rt(4, 8);
  std::atomic<int> sum{0};
  rt.block_on([&]() -> Task<void> {
    for (int i = 1; i <= 100; ++i) {
      // Each job is awaited before the next starts, so the sum is 1 + … + 100 = 5050 and each
      // result matches its i.
      auto r = co_await run_blocking([&, i] {
        sum += i;
        return i;
      });
      EXPECT_EQ(r.value_or(0), i);
    }
  }());
  EXPECT_EQ(sum.load(), 5050);
}

// A job that owns strings (short ones live inside the closure) must survive the hop to the pool
// and back. The closure is a named variable: GCC 12 destroys closure and aggregate temporaries
// with non-trivial members twice when they are created inside a co_await expression.
TEST(RunBlocking, JobOwningItsCaptures) {
  Runtime rt(2);
  auto out = rt.block_on([]() -> Task<std::string> {
    std::string shorty = "ab";
    std::string longer(100, 'x');
    auto job = [a = std::move(shorty), b = std::move(longer)] {
      return a + std::to_string(b.size());
    };
    auto r = co_await run_blocking(std::move(job));
    auto void_job = [s = std::string("cd")] { (void)s.size(); };
    auto v = co_await run_blocking(std::move(void_job));
    // v is an expected<void, …> and is truthy when the void job ran without throwing.
    co_return v ? r.value_or("failed") : "void failed";
  }());
  EXPECT_EQ(out, "ab100");
}

}  // namespace
}  // namespace tovrel::async
