/*
 * Tests the transfer progress context: reports are throttled to 150 ms unless forced, speed and
 * estimate come from a window of moved-byte samples, a file's child context counts and reports
 * through its root, and active-file guards decide the current file. The fixture gives every root a
 * fake clock and a recording sink; children share their parent's limits, metrics and sink, the way
 * an upload builds them. The last tests check the diagnostic sample line, that the sink runs with
 * no context lock held, and the standalone status event.
 */
#include "core/progress/transfer_context.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "core/limits/transfer_limits.hpp"
#include "tests/unit/core/progress/recording_sink.hpp"

namespace tovrel::progress {
namespace {

using namespace std::chrono_literals;

using testing::RecordingSink;

// Starts well past the clock's epoch so a test can move time back without going below it; fn
// captures this, so the clock must outlive every context using it.
struct FakeClock {
  Clock::time_point t = Clock::time_point{} + 1000h;
  NowFn fn() {
    return [this] { return t; };
  }
};

class TransferContextTest : public ::testing::Test {
 protected:
  void SetUp() override { ::unsetenv("TOVREL_UPLOAD_DIAGNOSTICS"); }

  // Every root shares one sink, so counts add up across the roots of a test.
  std::shared_ptr<TransferContext> root(std::uint64_t total = 10000, std::uint32_t files = 3) {
    return new_transfer_context(sink, "send", "upload", total, files, clock.fn());
  }
  // A file's context as the upload session builds it.
  std::shared_ptr<TransferContext> child_of(const std::shared_ptr<TransferContext>& parent,
                                            std::uint64_t size) {
    // No clock is passed, so the child relies on its root for timing and reporting.
    auto child = new_transfer_context(parent->sink, parent->task_id, parent->kind, size, 1);
    child->limits = parent->limits;
    child->metrics = parent->metrics;
    child->parent = parent;
    return child;
  }

  FakeClock clock;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
};

// Creating a context reports nothing; with the diagnostics variable unset in SetUp the metrics are
// off.
TEST_F(TransferContextTest, StartsPreparingWithDefaultsAndEmitsNothing) {
  auto ctx = root(500, 2);
  EXPECT_EQ(sink->count(), 0u);
  EXPECT_EQ(ctx->last_phase(), "preparing");
  EXPECT_EQ(ctx->total_bytes, 500u);
  EXPECT_EQ(ctx->file_count, 2u);
  ASSERT_TRUE(ctx->limits);
  EXPECT_EQ(ctx->limits->settings, (config::TransferSettings{5, 3, std::nullopt, std::nullopt}));
  ASSERT_TRUE(ctx->metrics);
  EXPECT_FALSE(ctx->metrics->enabled());
  EXPECT_FALSE(ctx->parent);
}

TEST_F(TransferContextTest, ThrottlesTransferredBytesTo150Ms) {
  struct Row {
    std::chrono::milliseconds gap;
    std::size_t events;
  };
  // Each row starts after a quiet second so the first report is emitted; the second comes out only
  // if at least 150 ms passed, 149 ms being too soon.
  for (Row row : {Row{50ms, 1}, Row{149ms, 1}, Row{150ms, 2}, Row{200ms, 2}}) {
    auto ctx = root();
    auto before = sink->count();
    clock.t += 1s;  // a quiet second
    add_transferred_bytes(*ctx, 10);
    clock.t += row.gap;
    add_transferred_bytes(*ctx, 10);
    EXPECT_EQ(sink->count() - before, row.events) << row.gap.count();
    // A throttled report still adds its bytes, so done bytes reach 20 in every row.
    EXPECT_EQ(ctx->done_bytes(), 20u) << "a dropped report still counts";
  }
}

// A clock moved back gives a negative gap, which counts as too soon.
TEST_F(TransferContextTest, ThrottleHoldsWhenTheClockGoesBack) {
  auto ctx = root();
  clock.t += 1s;
  add_transferred_bytes(*ctx, 1);
  clock.t -= 500ms;
  add_transferred_bytes(*ctx, 1);
  EXPECT_EQ(sink->count(), 1u);
}

// Credits of one or more bytes and finished files report at once, bypassing the throttle.
TEST_F(TransferContextTest, ForcedReportsComeAtOnce) {
  auto ctx = root();
  credit_done_bytes(*ctx, 0);
  EXPECT_EQ(sink->count(), 0u) << "crediting nothing reports nothing";
  credit_done_bytes(*ctx, 1);
  credit_done_bytes(*ctx, 1);
  mark_file_done(*ctx);
  ASSERT_EQ(sink->count(), 3u);
  EXPECT_EQ(sink->last().phase, "transferring");
  EXPECT_EQ(sink->last().doneBytes, 2u);
  EXPECT_EQ(sink->last().filesDone, 1u);
  EXPECT_EQ(sink->last().speedBps, 0u) << "credited bytes were not moved";
}

// The 100 ms credit yields no sample yet; at 1 s, 1000 moved bytes over 1 s give 1000 B/s, and
// 10000 minus 1001 done leaves 8999 bytes, 9 s.
TEST_F(TransferContextTest, SpeedAndEstimateFromTheSampleWindow) {
  auto ctx = root(10000);
  clock.t += 100ms;
  credit_done_bytes(*ctx, 1);
  EXPECT_EQ(sink->last().speedBps, 0u) << "no sample before 150 ms";
  EXPECT_FALSE(sink->last().etaSeconds);

  clock.t += 900ms;  // 1 s
  add_transferred_bytes(*ctx, 1000);
  EXPECT_EQ(sink->last().speedBps, 1000u);
  EXPECT_EQ(sink->last().etaSeconds, 9u);  // ceil(8999 / 1000)

  clock.t += 50ms;
  mark_file_done(*ctx);
  EXPECT_EQ(sink->last().speedBps, 1000u) << "no new sample within 150 ms: the speed stays";

  clock.t += 950ms;  // 2 s
  add_transferred_bytes(*ctx, 1000);
  // At 4.5 s, 6001 done leaves 3999 bytes, and the rounded-down speed of 1428 is reported.
  EXPECT_EQ(sink->last().speedBps, 1000u);  // 2000 bytes over the 2 s since the first sample

  clock.t += 2500ms;  // 4.5 s: the sample at 0 s falls out, the one at 1 s stays first
  add_transferred_bytes(*ctx, 4000);
  EXPECT_EQ(sink->last().speedBps, 1428u);  // (6000 - 1000) / 3.5
  EXPECT_EQ(sink->last().etaSeconds, 3u);   // ceil(3999 / 1428.57)

  // Done bytes reach 11001, past the total of 10000, so no estimate is given.
  credit_done_bytes(*ctx, 5000);  // done beyond total
  EXPECT_FALSE(sink->last().etaSeconds);
}

// One byte over ten seconds is 0.1 B/s, which rounds down to zero and gives no estimate.
TEST_F(TransferContextTest, NoEstimateBelowOneBytePerSecond) {
  auto ctx = root(10000);
  clock.t += 10s;
  add_transferred_bytes(*ctx, 1);
  EXPECT_EQ(sink->last().speedBps, 0u);
  EXPECT_FALSE(sink->last().etaSeconds);
}

// The child's bytes and finished files land on the root too, and only the root emits, with the
// root's totals.
TEST_F(TransferContextTest, ChildCountsOnItsParentsAndEmitsNothing) {
  auto ctx = root(1000, 2);
  auto child = child_of(ctx, 600);

  report_progress(*child, "verifying", true);
  EXPECT_EQ(sink->count(), 0u);

  mark_file_done(*child);
  ASSERT_EQ(sink->count(), 1u) << "the root reports once";
  EXPECT_EQ(sink->last().filesDone, 1u);
  EXPECT_EQ(sink->last().totalBytes, 1000u);
  EXPECT_EQ(child->files_done(), 1u);

  credit_done_bytes(*child, 100);
  EXPECT_EQ(sink->count(), 2u);
  clock.t += 1s;
  add_transferred_bytes(*child, 50);
  EXPECT_EQ(sink->count(), 3u);
  EXPECT_EQ(ctx->done_bytes(), 150u);
  EXPECT_EQ(ctx->moved_bytes(), 50u);
  EXPECT_EQ(child->done_bytes(), 150u);
  EXPECT_EQ(child->moved_bytes(), 50u);

  // Rewinding more than was done clamps both contexts at zero, and the root emits nothing.
  rewind_done_bytes(*child, 1000);
  EXPECT_EQ(ctx->done_bytes(), 0u) << "never below 0";
  EXPECT_EQ(child->done_bytes(), 0u);
  EXPECT_EQ(sink->count(), 3u) << "rewinding reports nothing";
}

// The current file is the earliest begun that is still in flight; starting or ending one reports
// at once.
TEST_F(TransferContextTest, CurrentFileIsTheOldestInFlight) {
  auto ctx = root();
  auto child = child_of(ctx, 10);
  credit_done_bytes(*ctx, 1);
  EXPECT_FALSE(sink->last().currentFile);

  auto a = begin_active_file(*ctx, "A");
  EXPECT_EQ(sink->last().currentFile, "A");
  // A child's file is recorded on the root, so A, begun earlier, stays current.
  auto b = begin_active_file(*child, "B");  // recorded on the root
  EXPECT_EQ(sink->count(), 3u);
  EXPECT_EQ(sink->last().currentFile, "A");

  // Moving the guard moves ownership; releasing the moved-from one must neither remove A nor
  // report.
  ActiveFileGuard moved = std::move(a);
  a.release();  // the moved-from guard owns nothing
  EXPECT_EQ(sink->count(), 3u);
  // Releasing A reports and makes B current; a second release of the same guard does nothing.
  release_active_file(moved);
  EXPECT_EQ(sink->count(), 4u);
  EXPECT_EQ(sink->last().currentFile, "B");
  moved.release();
  EXPECT_EQ(sink->count(), 4u) << "released once";
  b.release();
  EXPECT_FALSE(sink->last().currentFile);
}

// Every file in flight is its own entry, whatever its name and context: a guard released out of
// order takes away its own entry, never the oldest one that happens to share its id.
TEST_F(TransferContextTest, EachGuardReleasesItsOwnEntry) {
  // Two roots share one sink, and the same name is in flight six times across them, so releases
  // are told apart by entry, not by name.
  auto ctx = root();
  auto other = root();
  auto first = begin_active_file(*ctx, "first");
  std::vector<ActiveFileGuard> guards;
  for (int i = 0; i < 3; ++i) {
    guards.push_back(begin_active_file(*ctx, "same"));
    guards.push_back(begin_active_file(*other, "same"));
  }
  // Released newest first; after each, ctx still reports first as its oldest file.
  for (std::size_t i = guards.size(); i-- > 0;) {
    SCOPED_TRACE(i);
    guards[i].release();
    credit_done_bytes(*ctx, 1);
    EXPECT_EQ(sink->last().currentFile, "first");
  }
  // The other root has no files left, so its report carries no current file.
  credit_done_bytes(*other, 1);
  EXPECT_FALSE(sink->last().currentFile);
  first.release();
  EXPECT_FALSE(sink->last().currentFile);
}

// The guard holds a shared reference, so the context lives until the guard is released, even after
// the last other owner lets go.
TEST_F(TransferContextTest, GuardKeepsItsContextAlive) {
  auto ctx = root();
  auto guard = begin_active_file(*ctx, "A");
  std::weak_ptr<TransferContext> weak = ctx;
  ctx.reset();
  EXPECT_FALSE(weak.expired());
  guard.release();
  EXPECT_TRUE(weak.expired());
  EXPECT_FALSE(sink->last().currentFile);
}

// A forced report carries the link and slug and otherwise only the context's fixed fields; the
// throttled one after it neither emits nor records its phase.
TEST_F(TransferContextTest, FinalReportCarriesTextsAndRecordsPhase) {
  auto ctx = root(10, 1);
  report_progress(*ctx, "done", true, {.link = "https://x.example/t/abc", .slug = "abc"});
  ProgressEvent expected;
  expected.taskId = "send";
  expected.kind = "upload";
  expected.phase = "done";
  expected.totalBytes = 10;
  expected.fileCount = 1;
  expected.link = "https://x.example/t/abc";
  expected.slug = "abc";
  EXPECT_EQ(sink->last(), expected);
  EXPECT_EQ(ctx->last_phase(), "done");

  report_progress(*ctx, "finalizing", false);  // throttled: nothing changes
  EXPECT_EQ(sink->count(), 1u);
  EXPECT_EQ(ctx->last_phase(), "done");
}

// Right after the forced report the sample is throttled; 250 ms later it emits again with the last
// recorded phase.
TEST_F(TransferContextTest, SampleRepeatsTheLastPhaseThrottled) {
  auto ctx = root();
  report_progress(*ctx, "verifying", true);
  sample_transfer_progress(*ctx);
  EXPECT_EQ(sink->count(), 1u);
  clock.t += 250ms;
  sample_transfer_progress(*ctx);
  ASSERT_EQ(sink->count(), 2u);
  EXPECT_EQ(sink->last().phase, "verifying");
}

// Metrics built with the fake clock and a line collector; elapsedMs is the 250 ms the clock moved
// since the metrics were made, and bytes are the 42 moved.
TEST_F(TransferContextTest, SampleWritesATransportLineWhenDiagnosticsAreOn) {
  auto ctx = root();
  std::vector<std::string> lines;
  ctx->metrics = std::make_shared<UploadMetrics>(
      true, UploadMetrics::Hooks{clock.fn(), [&](std::string_view l) { lines.emplace_back(l); }});
  clock.t += 250ms;
  add_transferred_bytes(*ctx, 42);
  sample_transfer_progress(*ctx);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            R"({"active":{},"bytes":42,"durationMs":null,"elapsedMs":250,"event":"sample",)"
            R"("sourceReadBytes":0,"sourceReadMs":0,"stage":"transport",)"
            R"("type":"tovrel-upload-diagnostic","version":1})"
            "\n");
}

// The inner guard reports again, from inside the sink; the inside flag stops that report from
// recursing.
TEST_F(TransferContextTest, SinkRunsWithoutTheContextsLocks) {
  auto ctx = root();
  std::vector<std::string> seen;
  bool inside = false;
  // A sink that reads the context back would deadlock if a lock were still held.
  sink->on_emit = [&](const ProgressEvent&) {
    if (inside) return;
    inside = true;
    seen.push_back(ctx->last_phase());
    auto inner = begin_active_file(*ctx, "inner");
  };
  mark_file_done(*ctx);
  // The phase was recorded as transferring before the sink ran.
  EXPECT_EQ(seen, (std::vector<std::string>{"transferring"}));
}

// Works on any sink without a context, and leaves destDir and error unset when they are not given.
TEST(EmitStatusEvent, CarriesOnlyItsFields) {
  RecordingSink sink;
  emit_status_event(sink, "incoming", "download", "waiting", "/data/in",
                    "Connection interrupted. Retrying…");
  ProgressEvent expected;
  expected.taskId = "incoming";
  expected.kind = "download";
  expected.phase = "waiting";
  expected.destDir = "/data/in";
  expected.error = "Connection interrupted. Retrying…";
  ASSERT_EQ(sink.count(), 1u);
  EXPECT_EQ(sink.last(), expected);

  emit_status_event(sink, "watch", "upload", "watching");
  EXPECT_FALSE(sink.last().destDir);
  EXPECT_FALSE(sink.last().error);
}

}  // namespace
}  // namespace tovrel::progress
