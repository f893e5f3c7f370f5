#pragma once
// Where a transfer's progress events go. The command layer owns the implementations.

#include "core/progress/progress_event.hpp"

namespace tovrel::progress {

// Shared (std::shared_ptr) and thread-safe: emit runs synchronously on whichever thread reports,
// and the caller keeps the event.
class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  virtual void emit(const ProgressEvent& event) = 0;
};

}  // namespace tovrel::progress
