#pragma once
// The progress record of one transfer run: byte and file counters, files in flight, the speed
// meter, and the throttled events it hands to the sink.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.hpp"
#include "core/progress/clock.hpp"
#include "core/progress/progress_sink.hpp"
#include "core/progress/upload_metrics.hpp"

namespace tovrel::limits {
struct TransferLimits;
}

namespace tovrel::progress {

class TransferContext;
class ActiveFileGuard;

// The texts an event may carry besides its counters; each is left out of the event when empty.
struct ProgressTexts {
  std::optional<std::string> link;
  std::optional<std::string> slug;
  std::optional<std::string> dest_dir;
  std::optional<std::string> error;
};

// Builds a root context: phase "preparing", counters 0, default limits (5 downloads, 3 uploads,
// no bandwidth limit), its own UploadMetrics from the environment. Emits nothing. `now` is a test
// seam for the throttle and the speed meter.
std::shared_ptr<TransferContext> new_transfer_context(std::shared_ptr<ProgressSink> sink,
                                                      std::string task_id, std::string kind,
                                                      std::uint64_t total_bytes,
                                                      std::uint32_t file_count, NowFn now = {});

// The root context of a command's run over files of these sizes: the total saturates, the count
// stops at the largest 32-bit value, and the run shares the process's `limits`.
std::shared_ptr<TransferContext> new_run_context(std::shared_ptr<ProgressSink> sink,
                                                 std::string task_id, std::string kind,
                                                 std::uint64_t total_bytes, std::size_t file_count,
                                                 std::shared_ptr<limits::TransferLimits> limits);

class TransferContext : public std::enable_shared_from_this<TransferContext> {
  struct Key {};  // contexts are made only by new_transfer_context, always shared

 public:
  TransferContext(Key, std::shared_ptr<ProgressSink> sink, std::string task_id, std::string kind,
                  std::uint64_t total_bytes, std::uint32_t file_count, NowFn now);
  TransferContext(const TransferContext&) = delete;
  TransferContext& operator=(const TransferContext&) = delete;

  const std::string task_id;
  // `limits`, `metrics` and `parent` may be replaced only while the creator holds the only
  // reference: the process's limits, a parent's recorder, the parent of a file's context.
  std::shared_ptr<limits::TransferLimits> limits;
  const std::shared_ptr<ProgressSink> sink;
  const std::string kind;
  std::shared_ptr<UploadMetrics> metrics;
  std::shared_ptr<TransferContext> parent;  // a context with a parent emits nothing itself
  const std::uint64_t total_bytes;
  const std::uint32_t file_count;

  std::uint64_t done_bytes() const { return done_bytes_.load(std::memory_order_relaxed); }
  std::uint64_t moved_bytes() const { return moved_bytes_.load(std::memory_order_relaxed); }
  std::uint32_t files_done() const { return files_done_.load(std::memory_order_relaxed); }
  // The phase of the last emitted event.
  std::string last_phase() const;

 private:
  friend std::shared_ptr<TransferContext> new_transfer_context(std::shared_ptr<ProgressSink>,
                                                               std::string, std::string,
                                                               std::uint64_t, std::uint32_t, NowFn);
  friend void report_progress(TransferContext&, std::string_view, bool, ProgressTexts);
  friend void credit_done_bytes(TransferContext&, std::uint64_t);
  friend void add_transferred_bytes(TransferContext&, std::uint64_t);
  friend void rewind_done_bytes(TransferContext&, std::uint64_t);
  friend void mark_file_done(TransferContext&);
  friend ActiveFileGuard begin_active_file(TransferContext&, std::string);
  friend class ActiveFileGuard;

  struct Sample {
    Clock::time_point at;
    std::uint64_t moved;
  };
  struct ActiveFile {
    std::string id;
    std::string name;
  };

  const NowFn now_;
  std::atomic<std::uint64_t> done_bytes_{0};
  std::atomic<std::uint64_t> moved_bytes_{0};
  std::atomic<std::uint32_t> files_done_{0};

  // The two locks are never held together, nor while the sink runs.
  mutable std::mutex active_mutex_;
  std::vector<ActiveFile> active_files_;  // oldest first

  mutable std::mutex meter_mutex_;
  std::deque<Sample> samples_;
  double speed_bps_ = 0;
  std::string phase_;
  Clock::time_point last_emit_;
};

// Emits one event when forced or when 150 ms have passed since the last one; a context with a
// parent emits nothing. The event reaches the sink after the context's locks are released.
void report_progress(TransferContext& ctx, std::string_view phase, bool forced,
                     ProgressTexts texts = {});

// Each counter operation is applied to the parents first, then to the context itself.

// Bytes that count as done without moving now (a resumed part, a skipped file). Forced report;
// 0 does nothing.
void credit_done_bytes(TransferContext& ctx, std::uint64_t bytes);
// Bytes just moved over the network; they drive the speed. Throttled report.
void add_transferred_bytes(TransferContext& ctx, std::uint64_t bytes);
// Takes back bytes of a failed attempt, never below 0. No report.
void rewind_done_bytes(TransferContext& ctx, std::uint64_t bytes);
// One more finished file. Forced report.
void mark_file_done(TransferContext& ctx);

// Re-reports the last phase (throttled) and, with diagnostics on, writes a "sample" line of stage
// "transport" with the bytes moved so far.
void sample_transfer_progress(TransferContext& ctx);

// A file in flight on the root context, from begin_active_file until the guard ends. The guard
// keeps the root context alive, so it can never refer to a context that is gone.
class ActiveFileGuard {
 public:
  ActiveFileGuard() = default;
  ActiveFileGuard(ActiveFileGuard&& other) noexcept = default;
  ActiveFileGuard& operator=(ActiveFileGuard&& other) noexcept;
  ~ActiveFileGuard() { release(); }

  // release_active_file: removes the entry and makes a forced report; runs once.
  void release();

 private:
  friend ActiveFileGuard begin_active_file(TransferContext&, std::string);
  ActiveFileGuard(std::shared_ptr<TransferContext> root, std::string id)
      : root_(std::move(root)), id_(std::move(id)) {}
  std::shared_ptr<TransferContext> root_;  // null once released
  std::string id_;
};

// Records the file as in flight on the root context under a fresh random id. Forced report.
ActiveFileGuard begin_active_file(TransferContext& ctx, std::string name);
void release_active_file(ActiveFileGuard& guard);

// The context's recorder: see begin_upload_stage of UploadMetrics.
inline UploadStageGuard begin_upload_stage(const TransferContext& ctx, std::string_view stage,
                                           std::uint64_t bytes = 0) {
  return begin_upload_stage(ctx.metrics, stage, bytes);
}

// A status or final event without counters (watching, waiting, and the final events of watch and
// incoming), handed to the sink at once.
void emit_status_event(ProgressSink& sink, std::string task_id, std::string kind,
                       std::string_view phase, std::optional<std::string> dest_dir = std::nullopt,
                       std::optional<std::string> error = std::nullopt);

// The last event of a run: "done" with `done`'s texts when `failure` is null, "cancelled" when it
// is a stop, else "error" with its text. The context form carries the counters.
void report_final(TransferContext& ctx, const CoreError* failure, ProgressTexts done = {});
void report_final(ProgressSink& sink, std::string task_id, std::string kind,
                  const CoreError* failure, ProgressTexts done = {});

}  // namespace tovrel::progress
