#pragma once
// The command's shared cancel flag. Nothing waits on it: the waits of the engines poll it.

#include <atomic>
#include <memory>

namespace tovrel {

class StopFlag {
 public:
  StopFlag() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  void set() const { flag_->store(true, std::memory_order_release); }
  bool is_set() const { return flag_->load(std::memory_order_acquire); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;  // copies share one flag
};

}  // namespace tovrel
