#pragma once
// Threads for blocking work (file I/O, the credential store): started on demand up to a maximum,
// each ending after it has been idle for a while. Jobs run in the order they were posted.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tovrel::async {

class BlockingPool {
 public:
  explicit BlockingPool(
      std::size_t max_threads = 512,
      std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(10));
  // Runs every job still queued, then joins every thread.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void post(std::function<void()> job);
  std::size_t thread_count() const;

 private:
  void worker_loop();
  void reap_finished_locked(std::vector<std::thread>& out);

  const std::size_t max_threads_;
  const std::chrono::steady_clock::duration idle_timeout_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::unordered_map<std::thread::id, std::thread> threads_;
  std::vector<std::thread::id> finished_;  // ended on idle, not joined yet
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace tovrel::async
