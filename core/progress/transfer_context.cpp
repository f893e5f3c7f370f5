/*
 * Keeps a transfer run's counters and turns them into ProgressEvents for the sink. Counter
 * operations walk up the parent chain and update each ancestor before the context itself, but only
 * a context without a parent ever emits. Its report_progress throttles unforced events to one per
 * 150 ms and refreshes a speed estimate from samples of moved bytes over a roughly three-second
 * window. Files in flight are always recorded on the root, through guards that keep the root alive
 * and remove their entry when released. report_final and emit_status_event build closing or status
 * events, the first from a context and the second from bare names.
 */
#include "core/progress/transfer_context.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/config/transfer_settings.hpp"
#include "core/limits/transfer_limits.hpp"

namespace tovrel::progress {
namespace {

// Minimum gap between unforced events.
constexpr auto kEmitInterval = std::chrono::milliseconds(150);
// Minimum gap between speed samples; a report sooner than this reuses the last computed speed.
constexpr auto kSampleInterval = std::chrono::milliseconds(150);
// The speed is averaged from the newest sample at least this old up to now.
constexpr auto kSpeedWindow = std::chrono::seconds(3);

// Truncates toward zero; negative or not a number gives 0, too large gives the maximum.
std::uint64_t saturating_u64(double v) {
  // Written as a negated comparison so that NaN, which fails every comparison, also returns 0.
  if (!(v >= 0)) return 0;
  // This is 2^64 as a double; a cast of any value at or above it would overflow.
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

// The id only has to be unique among the context's files: a process-wide counter is, and it costs
// no draw from the random source per file.
std::string new_active_file_id() {
  // Relaxed ordering is enough because only the uniqueness of each fetched value matters.
  static std::atomic<std::uint64_t> next{0};
  return "local-" + std::to_string(next.fetch_add(1, std::memory_order_relaxed));
}

// Follows parent links to the context with none, where files in flight are kept and events are
// emitted.
TransferContext& root_of(TransferContext& ctx) {
  TransferContext* at = &ctx;
  while (at->parent) at = at->parent.get();
  return *at;
}

}  // namespace

TransferContext::TransferContext(Key, std::shared_ptr<ProgressSink> sink_in, std::string task_id_in,
                                 std::string kind_in, std::uint64_t total_bytes_in,
                                 std::uint32_t file_count_in, NowFn now)
    : task_id(std::move(task_id_in)),
      limits(limits::normalize_transfer_limits(config::TransferSettings{})),
      sink(std::move(sink_in)),
      kind(std::move(kind_in)),
      metrics(UploadMetrics::from_environment()),
      total_bytes(total_bytes_in),
      file_count(file_count_in),
      now_(std::move(now)),
      phase_(phase::preparing) {
  // The sample (start, 0) gives the first speed a baseline, and setting last_emit_ to start makes
  // an unforced report in the first 150 ms return without emitting.
  Clock::time_point start = now_of(now_);
  samples_.push_back(Sample{start, 0});
  last_emit_ = start;
}

// phase_ is written under meter_mutex_ in report_progress, so it is read under the same lock.
std::string TransferContext::last_phase() const {
  std::lock_guard lock(meter_mutex_);
  return phase_;
}

std::shared_ptr<TransferContext> new_transfer_context(std::shared_ptr<ProgressSink> sink,
                                                      std::string task_id, std::string kind,
                                                      std::uint64_t total_bytes,
                                                      std::uint32_t file_count, NowFn now) {
  return std::make_shared<TransferContext>(TransferContext::Key{}, std::move(sink),
                                           std::move(task_id), std::move(kind), total_bytes,
                                           file_count, std::move(now));
}

std::shared_ptr<TransferContext> new_run_context(std::shared_ptr<ProgressSink> sink,
                                                 std::string task_id, std::string kind,
                                                 std::uint64_t total_bytes, std::size_t file_count,
                                                 std::shared_ptr<limits::TransferLimits> limits) {
  // The count is clamped: 5,000,000,000 files gives 4,294,967,295.
  const auto count = static_cast<std::uint32_t>(
      std::min<std::size_t>(file_count, std::numeric_limits<std::uint32_t>::max()));
  auto context = new_transfer_context(std::move(sink), std::move(task_id), std::move(kind),
                                      total_bytes, count);
  // Replaced right after creation, while this function still holds the only reference.
  context->limits = std::move(limits);
  return context;
}

void report_progress(TransferContext& ctx, std::string_view phase, bool forced,
                     ProgressTexts texts) {
  // A child's counters already reached the root through the counter functions, which report there.
  if (ctx.parent) return;
  // Read outside meter_mutex_; the counters are atomics and need no lock.
  std::uint64_t done = ctx.done_bytes();
  double speed = 0;
  {
    std::lock_guard lock(ctx.meter_mutex_);
    Clock::time_point now = now_of(ctx.now_);
    // Also returns when the clock reads earlier than the last emit. With the last emit at 1000 ms,
    // an unforced report at 1100 ms returns and one at 1150 ms emits.
    if (!forced && (now < ctx.last_emit_ || now - ctx.last_emit_ < kEmitInterval)) return;
    ctx.last_emit_ = now;
    // Stored only for events that go out, so last_phase gives the phase of the last emitted event.
    ctx.phase_.assign(phase);

    std::uint64_t moved = ctx.moved_bytes();
    auto& samples = ctx.samples_;
    // A sample is added only 150 ms after the previous one; otherwise speed_bps_ keeps its last
    // value.
    if (now >= samples.back().at && now - samples.back().at >= kSampleInterval) {
      samples.push_back(TransferContext::Sample{now, moved});
      while (samples.size() >= 3 && now - samples[1].at >= kSpeedWindow) samples.pop_front();
      // After pruning, the front is the newest sample at least 3 s old when any sample is that
      // old; before that it is the start sample.
      const TransferContext::Sample& oldest = samples.front();
      double age = std::chrono::duration<double>(now - oldest.at).count();
      double gained = moved > oldest.moved ? static_cast<double>(moved - oldest.moved) : 0.0;
      // Oldest sample (0 s, 0 bytes) and now (2 s, 4,000,000 bytes) give 2,000,000 B/s. gained
      // stays 0 unless moved grew.
      ctx.speed_bps_ = age > 0 ? gained / age : 0.0;
    }
    speed = ctx.speed_bps_;
  }

  ProgressEvent event;
  event.taskId = ctx.task_id;
  event.kind = ctx.kind;
  event.phase = std::string(phase);
  event.doneBytes = done;
  event.totalBytes = ctx.total_bytes;
  event.speedBps = saturating_u64(speed);
  // An ETA needs a speed of at least 1 B/s and bytes left: 6,000,000 left at 2,500,000 B/s gives
  // ceil(2.4) = 3 s.
  if (speed >= 1 && done < ctx.total_bytes) {
    event.etaSeconds =
        saturating_u64(std::ceil(static_cast<double>(ctx.total_bytes - done) / speed));
  }
  event.fileCount = ctx.file_count;
  event.filesDone = ctx.files_done();
  {
    // Taken only after meter_mutex_ is released, so the two locks are never held together.
    std::lock_guard lock(ctx.active_mutex_);
    if (!ctx.active_files_.empty()) event.currentFile = ctx.active_files_.front().name;
  }
  event.link = std::move(texts.link);
  event.slug = std::move(texts.slug);
  event.destDir = std::move(texts.dest_dir);
  event.error = std::move(texts.error);
  // The sink runs with neither lock held.
  if (ctx.sink) ctx.sink->emit(event);
}

void credit_done_bytes(TransferContext& ctx, std::uint64_t bytes) {
  if (bytes == 0) return;
  // Each ancestor's call makes its own report, so the root emits; this context's report then
  // returns early if it has a parent.
  if (ctx.parent) credit_done_bytes(*ctx.parent, bytes);
  ctx.done_bytes_.fetch_add(bytes, std::memory_order_relaxed);
  report_progress(ctx, phase::transferring, true);
}

void add_transferred_bytes(TransferContext& ctx, std::uint64_t bytes) {
  if (ctx.parent) add_transferred_bytes(*ctx.parent, bytes);
  // Moved bytes count as done too, but only moved bytes feed the speed, so credited bytes do not
  // raise it.
  ctx.moved_bytes_.fetch_add(bytes, std::memory_order_relaxed);
  ctx.done_bytes_.fetch_add(bytes, std::memory_order_relaxed);
  report_progress(ctx, phase::transferring, false);
}

void rewind_done_bytes(TransferContext& ctx, std::uint64_t bytes) {
  if (ctx.parent) rewind_done_bytes(*ctx.parent, bytes);
  std::uint64_t current = ctx.done_bytes_.load(std::memory_order_relaxed);
  // Clamps at 0: done 100, rewind 150 leaves 0 rather than wrapping. On a failed exchange, current
  // is reloaded and the subtraction is redone.
  while (!ctx.done_bytes_.compare_exchange_weak(current, current > bytes ? current - bytes : 0,
                                                std::memory_order_relaxed)) {
  }
}

void mark_file_done(TransferContext& ctx) {
  if (ctx.parent) mark_file_done(*ctx.parent);
  ctx.files_done_.fetch_add(1, std::memory_order_relaxed);
  report_progress(ctx, phase::transferring, true);
}

void sample_transfer_progress(TransferContext& ctx) {
  // Read first, since report_progress takes meter_mutex_ itself.
  std::string phase = ctx.last_phase();
  report_progress(ctx, phase, false);
  // metrics may be null, and then no line is written.
  if (ctx.metrics && ctx.metrics->enabled()) {
    emit_upload_diagnostic(*ctx.metrics, "sample", "transport", ctx.moved_bytes(), std::nullopt);
  }
}

ActiveFileGuard begin_active_file(TransferContext& ctx, std::string name) {
  // Recorded on the root whichever context is given, because only the root's events carry
  // currentFile.
  TransferContext& root = root_of(ctx);
  std::string id = new_active_file_id();
  {
    std::lock_guard lock(root.active_mutex_);
    root.active_files_.push_back(TransferContext::ActiveFile{id, std::move(name)});
  }
  report_progress(root, phase::transferring, true);
  // shared_from_this works because every context is created by make_shared.
  return ActiveFileGuard(root.shared_from_this(), std::move(id));
}

ActiveFileGuard& ActiveFileGuard::operator=(ActiveFileGuard&& other) noexcept {
  if (this != &other) {
    // Releases this guard's own file first, so assigning over a live guard still removes its
    // entry.
    release();
    root_ = std::move(other.root_);
    id_ = std::move(other.id_);
  }
  return *this;
}

void ActiveFileGuard::release() {
  // Swapping root_ for null makes any later call, including the destructor's after
  // release_active_file, return at the check below.
  auto root = std::exchange(root_, nullptr);
  if (!root) return;
  {
    std::lock_guard lock(root->active_mutex_);
    auto& files = root->active_files_;
    // Matching by id lets two files with the same name each remove only their own entry; an id not
    // found erases nothing.
    auto it = std::find_if(files.begin(), files.end(),
                           [&](const TransferContext::ActiveFile& f) { return f.id == id_; });
    if (it != files.end()) files.erase(it);
  }
  // Reported after active_mutex_ is released, as report_progress takes the locks itself.
  report_progress(*root, phase::transferring, true);
}

void release_active_file(ActiveFileGuard& guard) {
  guard.release();
}

void emit_status_event(ProgressSink& sink, std::string task_id, std::string kind,
                       std::string_view phase, std::optional<std::string> dest_dir,
                       std::optional<std::string> error) {
  // Counters stay 0, and link, slug, etaSeconds and currentFile stay empty.
  ProgressEvent event;
  event.taskId = std::move(task_id);
  event.kind = std::move(kind);
  event.phase = std::string(phase);
  event.destDir = std::move(dest_dir);
  event.error = std::move(error);
  sink.emit(event);
}

namespace {

std::string_view final_phase(const CoreError* failure) {
  // A null failure means the run succeeded.
  if (failure == nullptr) return phase::done;
  return failure->is(CoreError::Kind::Cancelled) ? phase::cancelled : phase::error;
}

}  // namespace

void report_final(TransferContext& ctx, const CoreError* failure, ProgressTexts done) {
  std::string_view final = final_phase(failure);
  // Success sends the caller's texts, an error sends only its formatted text, and a cancel sends
  // no texts.
  if (failure == nullptr) {
    report_progress(ctx, final, true, std::move(done));
  } else if (final == phase::error) {
    report_progress(ctx, final, true, {.error = format_core_error(*failure)});
  } else {
    report_progress(ctx, final, true);
  }
}

void report_final(ProgressSink& sink, std::string task_id, std::string kind,
                  const CoreError* failure, ProgressTexts done) {
  std::string_view final = final_phase(failure);
  if (failure == nullptr) {
    // Of done's texts only dest_dir reaches this form; emit_status_event takes no link or slug.
    emit_status_event(sink, std::move(task_id), std::move(kind), final, std::move(done.dest_dir));
  } else if (final == phase::error) {
    emit_status_event(sink, std::move(task_id), std::move(kind), final, std::nullopt,
                      format_core_error(*failure));
  } else {
    emit_status_event(sink, std::move(task_id), std::move(kind), final);
  }
}

}  // namespace tovrel::progress
