#pragma once
// The --json progress sink: one NDJSON line per event on standard output.

#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>

#include "core/progress/progress_event.hpp"
#include "core/progress/progress_sink.hpp"

namespace tovrel::cli {

class JsonProgress final : public progress::ProgressSink {
 public:
  // out must outlive the sink; the default is standard output.
  JsonProgress();
  explicit JsonProgress(std::ostream& out);

  // Writes the event as one compact JSON object and "\n", flushed; keeps a copy of a final event
  // ("done", "error", "cancelled") after its line is written.
  void emit(const progress::ProgressEvent& event) override;

  // The last final event reported, if any.
  std::optional<progress::ProgressEvent> final_event() const;

 private:
  std::ostream& out_;
  mutable std::mutex mutex_;  // guards final_ only
  std::optional<progress::ProgressEvent> final_;
};

std::optional<progress::ProgressEvent> json_final_event(const JsonProgress& sink);

}  // namespace tovrel::cli
