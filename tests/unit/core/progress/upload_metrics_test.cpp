/*
 * Checks that upload stage diagnostics are written as exact JSON lines and that the counters
 * behave at their edges. Each test builds an UploadMetrics whose clock and line writer are hooks
 * into the fixture, so a test moves time by changing t and reads every written line from lines.
 * Stages are opened with begin_upload_stage and closed by end_upload_stage, by the guard's end or
 * by dropping the guard. Source reads add to run-wide totals that later end lines report.
 */
#include "core/progress/upload_metrics.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

namespace tovrel::progress {
namespace {

using namespace std::chrono_literals;

class UploadMetricsTest : public ::testing::Test {
 protected:
  // Both hooks capture this, so the returned metrics must not outlive the fixture; elapsedMs in
  // these tests counts from the value t has when make is called.
  std::shared_ptr<UploadMetrics> make(bool enabled) {
    return std::make_shared<UploadMetrics>(
        enabled, UploadMetrics::Hooks{[this] { return t; },
                                      [this](std::string_view line) { lines.emplace_back(line); }});
  }

  // Starts 1000 hours past the epoch, so moving it back by a second in a test still gives a valid
  // time point.
  Clock::time_point t = Clock::time_point{} + 1000h;
  std::vector<std::string> lines;
};

// Builds the expected line with keys in alphabetical order and a trailing newline; active and
// duration are inserted raw, so callers pass JSON text such as null or an object.
std::string line(std::string_view active, std::uint64_t bytes, std::string_view duration,
                 std::uint64_t elapsed, std::string_view event, std::uint64_t read_bytes,
                 std::uint64_t read_ms, std::string_view stage) {
  return std::string(R"({"active":)") + std::string(active) + R"(,"bytes":)" +
         std::to_string(bytes) + R"(,"durationMs":)" + std::string(duration) + R"(,"elapsedMs":)" +
         std::to_string(elapsed) + R"(,"event":")" + std::string(event) +
         R"(","sourceReadBytes":)" + std::to_string(read_bytes) + R"(,"sourceReadMs":)" +
         std::to_string(read_ms) + R"(,"stage":")" + std::string(stage) +
         R"(","type":"tovrel-upload-diagnostic","version":1})" + "\n";
}

TEST_F(UploadMetricsTest, StageLinesByteForByte) {
  auto metrics = make(true);
  t += 5ms;
  auto hash = begin_upload_stage(metrics, "hash", 1048576);
  t += 1ms;
  auto put = begin_upload_stage(metrics, "put", 8);
  record_source_read(*metrics, 2500us, 4096);
  record_source_read(*metrics, 2600us, 4096);
  t += 1200ms + 900us;
  end_upload_stage(hash);
  hash.end();                // already ended
  put = UploadStageGuard();  // dropping the guard ends the stage

  // Four lines in all: the repeated end on an already ended guard writes nothing.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], line(R"({"hash":1})", 1048576, "null", 5, "start", 0, 0, "hash"));
  EXPECT_EQ(lines[1], line(R"({"hash":1,"put":1})", 8, "null", 6, "start", 0, 0, "put"));
  // Trace: hash started at 5 ms and put at 6 ms, and the clock now reads 1206.9 ms, so elapsed is
  // 1206, hash lasted 1201.9 ms and put 1200.9 ms, all truncated. The two reads total 5.1 ms and
  // 8192 bytes, and each stage reports these run-wide totals. An ended stage stays in active with
  // a count of 0.
  EXPECT_EQ(lines[2], line(R"({"hash":0,"put":1})", 1048576, "1201", 1206, "end", 8192, 5, "hash"));
  EXPECT_EQ(lines[3], line(R"({"hash":0,"put":0})", 8, "1200", 1206, "end", 8192, 5, "put"));
}

TEST_F(UploadMetricsTest, SampleBeforeAnyStage) {
  auto metrics = make(true);
  t += 250ms;
  emit_upload_diagnostic(*metrics, "sample", "transport", 77, std::nullopt);
  ASSERT_EQ(lines.size(), 1u);
  // With no stage opened yet, active is an empty object, and the byte count given to
  // emit_upload_diagnostic is written as bytes.
  EXPECT_EQ(lines[0], line("{}", 77, "null", 250, "sample", 0, 0, "transport"));
}

TEST_F(UploadMetricsTest, ClockReadingEarlierGivesZero) {
  auto metrics = make(true);
  auto guard = begin_upload_stage(metrics, "plan");
  t -= 1s;
  guard.end();
  ASSERT_EQ(lines.size(), 2u);
  // The clock now reads a second before the stage began, and elapsed and duration both come out as
  // 0 rather than negative; bytes is 0 when begin_upload_stage gets none.
  EXPECT_EQ(lines[1], line(R"({"plan":0})", 0, "0", 0, "end", 0, 0, "plan"));
}

TEST_F(UploadMetricsTest, MovedGuardEndsOnce) {
  auto metrics = make(true);
  {
    auto a = begin_upload_stage(metrics, "put", 1);
    UploadStageGuard b = std::move(a);
    UploadStageGuard c;
    c = std::move(b);
  }
  // Two moves still give one start and one end line and the count returns to 0, so the moved-from
  // guards end nothing.
  EXPECT_EQ(lines.size(), 2u);
  EXPECT_EQ(metrics->active_stages().at("put"), 0u);
}

TEST_F(UploadMetricsTest, OffWritesAndCountsNothing) {
  auto metrics = make(false);
  {
    auto guard = begin_upload_stage(metrics, "hash", 10);
    record_source_read(*metrics, 1s, 10);
    emit_upload_diagnostic(*metrics, "sample", "transport", 0, std::nullopt);
  }
  EXPECT_TRUE(lines.empty());
  // A disabled instance keeps no stage entries and no read totals, not just silent output.
  EXPECT_TRUE(metrics->active_stages().empty());
  EXPECT_EQ(metrics->source_read_bytes(), 0u);
  EXPECT_EQ(metrics->source_read_nanos(), 0u);
}

TEST_F(UploadMetricsTest, SourceReadTimeSaturates) {
  auto metrics = make(true);
  record_source_read(*metrics, Clock::duration::max(), 1);
  record_source_read(*metrics, Clock::duration::max(), 1);
  // A negative duration adds no time, while its byte still counts, as the final total of 4 bytes
  // shows.
  record_source_read(*metrics, -1s, 1);
  EXPECT_EQ(metrics->source_read_nanos(),
            2 * static_cast<std::uint64_t>(Clock::duration::max().count()));
  // A third maximum would overflow the total, which instead stops at the largest uint64 value.
  record_source_read(*metrics, Clock::duration::max(), 1);
  EXPECT_EQ(metrics->source_read_nanos(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(metrics->source_read_bytes(), 4u);
}

TEST(UploadMetricsEnvironment, OnlyExactlyOneSwitchesItOn) {
  struct Row {
    const char* value;  // nullptr: unset
    bool enabled;
  };
  // Only the exact string 1 enables; an empty, padded or otherwise spelled value does not, and
  // neither does an unset variable.
  for (Row row : {Row{"1", true}, Row{nullptr, false}, Row{"", false}, Row{"01", false},
                  Row{"true", false}, Row{" 1", false}, Row{"1 ", false}}) {
    if (row.value) {
      ::setenv("TOVREL_UPLOAD_DIAGNOSTICS", row.value, 1);
    } else {
      ::unsetenv("TOVREL_UPLOAD_DIAGNOSTICS");
    }
    // from_environment reads the variable at each call, so each row sees its own setting; the
    // variable is cleared after the loop because it is process-wide.
    EXPECT_EQ(UploadMetrics::from_environment()->enabled(), row.enabled)
        << (row.value ? row.value : "(unset)");
  }
  ::unsetenv("TOVREL_UPLOAD_DIAGNOSTICS");
}

}  // namespace
}  // namespace tovrel::progress
