/*
 * Records upload diagnostics: a count of operations in progress per stage, saturating totals of
 * time spent reading the upload source with the bytes read, and JSON lines written through a test
 * hook or to standard error. begin_upload_stage counts a stage and writes a "start" line, and its
 * UploadStageGuard uncounts it and writes an "end" line when ended or dropped. Every line carries
 * a snapshot of all stage counts and the read totals. A disabled recorder counts and writes
 * nothing, but still hands out guards.
 */
#include "core/progress/upload_metrics.hpp"

#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

namespace tovrel::progress {

// hooks_ is declared before started_at_, so it is initialised first and its now hook is already
// set when started_at_ is computed.
UploadMetrics::UploadMetrics(bool enabled, Hooks hooks)
    : enabled_(enabled), hooks_(std::move(hooks)), started_at_(now_of(hooks_.now)) {}

std::shared_ptr<UploadMetrics> UploadMetrics::from_environment() {
  return std::make_shared<UploadMetrics>(upload_diagnostics_requested());
}

std::map<std::string, std::uint64_t, std::less<>> UploadMetrics::active_stages() const {
  std::lock_guard lock(stages_mutex_);
  // Returns a copy, so emit_upload_diagnostic can walk the stages and write its line without
  // stages_mutex_ held.
  return active_stages_;
}

void UploadMetrics::enter_stage(std::string_view stage) {
  std::lock_guard lock(stages_mutex_);
  auto it = active_stages_.find(stage);
  // Once created, an entry stays in the map at 0 after its last operation ends, so it keeps
  // appearing in "active".
  if (it == active_stages_.end()) it = active_stages_.emplace(std::string(stage), 0).first;
  ++it->second;
}

void UploadMetrics::leave_stage(std::string_view stage) {
  std::lock_guard lock(stages_mutex_);
  auto it = active_stages_.find(stage);
  // An unknown stage, or one already at 0, is left alone, so an extra leave cannot wrap the count.
  if (it != active_stages_.end() && it->second > 0) --it->second;
}

void UploadMetrics::add_source_read(std::uint64_t nanos, std::uint64_t bytes) {
  std::uint64_t current = source_read_nanos_.load(std::memory_order_relaxed);
  std::uint64_t next = 0;
  do {
    // Saturates at the maximum: a total 5 below the maximum plus 10 ns stays at the maximum.
    next = nanos > std::numeric_limits<std::uint64_t>::max() - current
               ? std::numeric_limits<std::uint64_t>::max()
               : current + nanos;
  } while (!source_read_nanos_.compare_exchange_weak(current, next, std::memory_order_relaxed));
  source_read_bytes_.fetch_add(bytes, std::memory_order_relaxed);
}

void UploadMetrics::write_line(std::string_view line) const {
  // A test writer replaces standard error entirely.
  if (hooks_.write) {
    hooks_.write(line);
  } else {
    write_diagnostic_line(line);
  }
}

UploadStageGuard::UploadStageGuard(std::shared_ptr<UploadMetrics> metrics, std::string_view stage,
                                   std::uint64_t bytes, Clock::time_point started)
    : metrics_(std::move(metrics)), stage_(stage), bytes_(bytes), started_(started) {}

// Moving metrics_ out leaves other null, so other's destructor ends nothing.
UploadStageGuard::UploadStageGuard(UploadStageGuard&& other) noexcept
    : metrics_(std::move(other.metrics_)),
      stage_(std::move(other.stage_)),
      bytes_(other.bytes_),
      started_(other.started_) {}

UploadStageGuard& UploadStageGuard::operator=(UploadStageGuard&& other) noexcept {
  if (this != &other) {
    // Ends this guard's own running stage before taking over other's.
    end();
    metrics_ = std::move(other.metrics_);
    stage_ = std::move(other.stage_);
    bytes_ = other.bytes_;
    started_ = other.started_;
  }
  return *this;
}

void UploadStageGuard::end() {
  // Nulling metrics_ first makes end run only once; a guard from a disabled recorder ends
  // silently.
  auto metrics = std::exchange(metrics_, nullptr);
  if (!metrics || !metrics->enabled()) return;
  metrics->leave_stage(stage_);
  emit_upload_diagnostic(*metrics, "end", stage_, bytes_, metrics->now() - started_);
}

UploadStageGuard begin_upload_stage(const std::shared_ptr<UploadMetrics>& metrics,
                                    std::string_view stage, std::uint64_t bytes) {
  if (!metrics) return UploadStageGuard();
  if (metrics->enabled()) {
    metrics->enter_stage(stage);
    emit_upload_diagnostic(*metrics, "start", stage, bytes, std::nullopt);
  }
  // With a disabled recorder the guard still holds it, and its end then returns early.
  return UploadStageGuard(metrics, stage, bytes, metrics->now());
}

void end_upload_stage(UploadStageGuard& guard) {
  guard.end();
}

void emit_upload_diagnostic(const UploadMetrics& metrics, std::string_view event,
                            std::string_view stage, std::uint64_t bytes,
                            std::optional<Clock::duration> duration) {
  if (!metrics.enabled()) return;
  using nlohmann::json;
  json active = json::object();
  for (const auto& [name, count] : metrics.active_stages()) active[name] = count;

  json line = json::object();  // keys kept in byte order
  line["active"] = std::move(active);
  line["bytes"] = bytes;
  line["durationMs"] = duration ? json(whole_millis(*duration)) : json(nullptr);
  line["elapsedMs"] = whole_millis(metrics.now() - metrics.started_at());
  line["event"] = std::string(event);
  line["sourceReadBytes"] = metrics.source_read_bytes();
  // Nanoseconds to whole milliseconds, truncated: 2,999,999 ns gives 2.
  line["sourceReadMs"] = metrics.source_read_nanos() / 1000000;
  line["stage"] = std::string(stage);
  line["type"] = "tovrel-upload-diagnostic";
  line["version"] = 1;
  // Compact output; invalid UTF-8, for example in a stage name, is replaced instead of making dump
  // throw.
  metrics.write_line(line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
}

void record_source_read(UploadMetrics& metrics, Clock::duration elapsed, std::uint64_t bytes) {
  if (!metrics.enabled()) return;
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  // A negative elapsed time counts as 0 ns.
  metrics.add_source_read(nanos > 0 ? static_cast<std::uint64_t>(nanos) : 0, bytes);
}

}  // namespace tovrel::progress
