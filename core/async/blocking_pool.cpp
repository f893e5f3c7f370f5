/*
 * Runs posted jobs on threads that post starts when the queued jobs outnumber the idle threads, up
 * to max_threads_. Workers take jobs from the shared deque under m_ and run them unlocked. After
 * an idle timeout a worker records its id in finished_ and exits; the next post joins and drops
 * it. The destructor sets stopping_, wakes every thread and joins them, and each drains the queue
 * before it returns.
 */
#include "core/async/blocking_pool.hpp"

#include <algorithm>

namespace tovrel::async {

// A maximum of 0 is raised to 1, so a post can start a thread when none exists.
BlockingPool::BlockingPool(std::size_t max_threads,
                           std::chrono::steady_clock::duration idle_timeout)
    : max_threads_(std::max<std::size_t>(max_threads, 1)), idle_timeout_(idle_timeout) {}

BlockingPool::~BlockingPool() {
  std::vector<std::thread> to_join;
  {
    std::lock_guard lock(m_);
    stopping_ = true;
    for (auto& [id, t] : threads_) {
      to_join.push_back(std::move(t));
    }
    threads_.clear();
    finished_.clear();
  }
  cv_.notify_all();
  for (auto& t : to_join) {
    t.join();
  }
}

void BlockingPool::reap_finished_locked(std::vector<std::thread>& out) {
  for (const auto& id : finished_) {
    auto it = threads_.find(id);
    if (it != threads_.end()) {
      out.push_back(std::move(it->second));
      threads_.erase(it);
    }
  }
  finished_.clear();
}

void BlockingPool::post(std::function<void()> job) {
  std::vector<std::thread> reaped;
  {
    std::lock_guard lock(m_);
    reap_finished_locked(reaped);
    jobs_.push_back(std::move(job));
    // For example, with 2 idle threads and 3 queued jobs one thread is started, if the cap allows
    // it.
    if (jobs_.size() > idle_ && threads_.size() < max_threads_) {
      std::thread t([this] { worker_loop(); });
      const auto id = t.get_id();
      threads_.emplace(id, std::move(t));
    }
  }
  cv_.notify_one();
  // Those threads have left their loop; joining them only waits for their exit.
  for (auto& t : reaped) {
    t.join();
  }
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(m_);
  return threads_.size() - finished_.size();
}

void BlockingPool::worker_loop() {
  std::unique_lock lock(m_);
  for (;;) {
    if (jobs_.empty()) {
      if (stopping_) {
        return;
      }
      ++idle_;
      const bool woken =
          cv_.wait_for(lock, idle_timeout_, [this] { return !jobs_.empty() || stopping_; });
      --idle_;
      if (!woken) {
        // A timeout with no job: the id is recorded under m_ just before the loop returns, so the
        // thread can be joined by a later post.
        finished_.push_back(std::this_thread::get_id());
        return;
      }
      continue;
    }
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // release what the job captured before sleeping
    lock.lock();
  }
}

}  // namespace tovrel::async
