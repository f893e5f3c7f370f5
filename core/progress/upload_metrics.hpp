#pragma once
// The upload diagnostics recorder of a root transfer context: stage counts, source-read totals,
// and the "tovrel-upload-diagnostic" lines.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/progress/clock.hpp"
#include "core/progress/diagnostic_line.hpp"

namespace tovrel::progress {

class UploadMetrics {
 public:
  // Test seams; empty members mean the real clock and standard error.
  struct Hooks {
    NowFn now;
    DiagnosticWriter write;
  };

  explicit UploadMetrics(bool enabled, Hooks hooks = {});
  UploadMetrics(const UploadMetrics&) = delete;
  UploadMetrics& operator=(const UploadMetrics&) = delete;

  // Enabled when TOVREL_UPLOAD_DIAGNOSTICS is exactly "1" now; decided once.
  static std::shared_ptr<UploadMetrics> from_environment();

  bool enabled() const { return enabled_; }
  Clock::time_point now() const { return now_of(hooks_.now); }
  Clock::time_point started_at() const { return started_at_; }
  std::uint64_t source_read_nanos() const {
    return source_read_nanos_.load(std::memory_order_relaxed);
  }
  std::uint64_t source_read_bytes() const {
    return source_read_bytes_.load(std::memory_order_relaxed);
  }
  // Every stage entered so far with its count in progress (0 once all ended).
  std::map<std::string, std::uint64_t, std::less<>> active_stages() const;

  void enter_stage(std::string_view stage);
  void leave_stage(std::string_view stage);
  void add_source_read(std::uint64_t nanos, std::uint64_t bytes);
  void write_line(std::string_view line) const;

 private:
  const bool enabled_;
  const Hooks hooks_;
  const Clock::time_point started_at_;
  mutable std::mutex stages_mutex_;  // never held while a line is written
  std::map<std::string, std::uint64_t, std::less<>> active_stages_;
  std::atomic<std::uint64_t> source_read_nanos_{0};
  std::atomic<std::uint64_t> source_read_bytes_{0};
};

// Counts one operation of a stage from begin_upload_stage until it is ended or dropped; ends once.
class UploadStageGuard {
 public:
  UploadStageGuard() = default;
  UploadStageGuard(std::shared_ptr<UploadMetrics> metrics, std::string_view stage,
                   std::uint64_t bytes, Clock::time_point started);
  UploadStageGuard(UploadStageGuard&& other) noexcept;
  UploadStageGuard& operator=(UploadStageGuard&& other) noexcept;
  ~UploadStageGuard() { end(); }

  // end_upload_stage.
  void end();

 private:
  std::shared_ptr<UploadMetrics> metrics_;  // null once ended
  std::string stage_;
  std::uint64_t bytes_ = 0;
  Clock::time_point started_{};
};

// When enabled: one more operation of `stage` in progress, and a "start" line. Always returns a
// guard; with diagnostics off it costs a flag test.
UploadStageGuard begin_upload_stage(const std::shared_ptr<UploadMetrics>& metrics,
                                    std::string_view stage, std::uint64_t bytes = 0);

// When enabled: one operation of the guard's stage less, and an "end" line with its duration.
void end_upload_stage(UploadStageGuard& guard);

// Writes one upload line (nothing when the recorder is off). `duration` is null for "start" and
// "sample".
void emit_upload_diagnostic(const UploadMetrics& metrics, std::string_view event,
                            std::string_view stage, std::uint64_t bytes,
                            std::optional<Clock::duration> duration);

// After each read of an upload source: adds its time (saturating) and bytes when enabled.
void record_source_read(UploadMetrics& metrics, Clock::duration elapsed, std::uint64_t bytes);

}  // namespace tovrel::progress
