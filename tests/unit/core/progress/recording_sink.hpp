#pragma once
// A progress sink that keeps every event it is given, for tests to read back.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "core/progress/progress_sink.hpp"

namespace tovrel::progress::testing {

// Thread-safe like any sink: the engines report from whichever thread they run on.
class RecordingSink : public ProgressSink {
 public:
  void emit(const ProgressEvent& event) override {
    if (on_emit) on_emit(event);
    std::lock_guard lock(mutex_);
    events_.push_back(event);
  }
  std::vector<ProgressEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::size_t count() const { return events().size(); }
  ProgressEvent last() const { return events().back(); }
  // The doneBytes of every event, in order.
  std::vector<std::uint64_t> done() const {
    std::lock_guard lock(mutex_);
    std::vector<std::uint64_t> out;
    out.reserve(events_.size());
    for (const ProgressEvent& event : events_) {
      out.push_back(event.doneBytes);
    }
    return out;
  }

  // Runs before the event is kept, outside the lock: set it before the first event.
  std::function<void(const ProgressEvent&)> on_emit;

 private:
  mutable std::mutex mutex_;
  std::vector<ProgressEvent> events_;
};

}  // namespace tovrel::progress::testing
