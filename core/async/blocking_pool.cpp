#include "core/async/blocking_pool.hpp"

#include <algorithm>

namespace tovrel::async {

// An idle thread's own wake-up: a poster hands it a job here (or, when the pool stops, none).
// It lives on that thread's stack; a poster that took it off idle_ reaches it while the thread
// waits for it, and notifies under its mutex, so the thread cannot end before that returns.
struct BlockingPool::Idle {
  std::mutex m;
  std::condition_variable cv;
  std::function<void()> job;
  bool woken = false;
};

BlockingPool::BlockingPool(std::size_t max_threads,
                           std::chrono::steady_clock::duration idle_timeout)
    : max_threads_(std::max<std::size_t>(max_threads, 1)), idle_timeout_(idle_timeout) {}

BlockingPool::~BlockingPool() {
  std::vector<std::thread> to_join;
  std::vector<Idle*> idle;
  {
    std::lock_guard lock(m_);
    stopping_ = true;
    for (auto& [id, t] : threads_) {
      to_join.push_back(std::move(t));
    }
    threads_.clear();
    finished_.clear();
    idle.swap(idle_);
  }
  for (Idle* i : idle) {
    hand(*i, nullptr);
  }
  for (auto& t : to_join) {
    t.join();
  }
}

void BlockingPool::hand(Idle& idle, std::function<void()> job) {
  std::lock_guard lock(idle.m);
  idle.job = std::move(job);
  idle.woken = true;
  idle.cv.notify_one();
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
  Idle* idle = nullptr;
  {
    std::lock_guard lock(m_);
    reap_finished_locked(reaped);
    if (!idle_.empty()) {
      // No job waits while a thread is idle, so handing this one over keeps the order.
      idle = idle_.back();
      idle_.pop_back();
    } else {
      jobs_.push_back(std::move(job));
      if (threads_.size() < max_threads_) {
        std::thread t([this] { worker_loop(); });
        const auto id = t.get_id();
        threads_.emplace(id, std::move(t));
      }
    }
  }
  if (idle != nullptr) {
    hand(*idle, std::move(job));
  }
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
  Idle me;
  std::function<void()> job;
  for (;;) {
    if (job) {
      job();
      job = nullptr;  // release what the job captured before sleeping
    }
    {
      std::lock_guard lock(m_);
      if (!jobs_.empty()) {
        job = std::move(jobs_.front());
        jobs_.pop_front();
        continue;
      }
      if (stopping_) {
        return;
      }
      idle_.push_back(&me);
    }
    std::unique_lock mine(me.m);
    if (!me.cv.wait_for(mine, idle_timeout_, [&me] { return me.woken; })) {
      mine.unlock();
      {
        std::lock_guard lock(m_);
        if (const auto it = std::find(idle_.begin(), idle_.end(), &me); it != idle_.end()) {
          idle_.erase(it);
          finished_.push_back(std::this_thread::get_id());
          return;
        }
      }
      // A poster took this thread off the list just now: its job is on the way.
      mine.lock();
      me.cv.wait(mine, [&me] { return me.woken; });
    }
    me.woken = false;
    job = std::move(me.job);
    me.job = nullptr;
  }
}

}  // namespace tovrel::async
