/*
 * Checks how a long-running transfer command ends. transfer_outcome maps the last final progress
 * event to an exit code or a CommandError and writes closing text to out or err. run_long_command
 * drives a runner inside an async::Runtime: it passes the runner a sink and a StopFlag, prints a
 * banner in human mode, streams NDJSON events in json mode, and turns Ctrl-C into a set flag. Each
 * run_long_command test goes through run_captured, which restores SIGINT handling and captures
 * stdout and stderr around the run.
 */
#include "cli/transfer_outcome.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/async/time.hpp"

namespace tovrel::cli {
namespace {

using namespace std::chrono_literals;
using progress::ProgressEvent;

// Builds an event with taskId "send" and kind "upload". The counters keep their defaults, which
// appear as zeros in the NDJSON expected below.
ProgressEvent final_event(std::string phase, std::optional<std::string> error = std::nullopt) {
  ProgressEvent e;
  e.taskId = "send";
  e.kind = "upload";
  e.phase = std::move(phase);
  e.error = std::move(error);
  return e;
}

// The closing output names what it was given, so a test sees which event reached it.
std::string closing(const ProgressEvent& done) {
  return "closed with " + std::to_string(done.fileCount) + "\n";
}

// Across the table, done gives 0 and cancelled gives 130. An error in json mode gives 1 plus an
// "error: " line on err. An error in human mode, or no event at all, gives a CommandError carrying
// one user-facing sentence.
TEST(TransferOutcome, FinalEventDecidesOutputAndExitCode) {
  struct Case {
    const char* name;
    std::optional<ProgressEvent> event;
    bool json;
    std::optional<int> exit_code;  // none: a CommandError
    std::string error_message;     // the error's one message
    std::string out;
    std::string err;
  };
  ProgressEvent done = final_event("done");
  done.fileCount = 7;
  const std::string stopped_early = "The transfer stopped before it finished. Try again.";
  const std::string unmatched = "The transfer couldn\u2019t be completed.";
  // With no event, both modes fail with the stopped-early sentence and write nothing. An error
  // without text prints "unknown error" in json, but an empty text prints as empty.
  const std::vector<Case> cases = {
      {"none, human", std::nullopt, false, std::nullopt, stopped_early, "", ""},
      {"none, json", std::nullopt, true, std::nullopt, stopped_early, "", ""},
      {"done, human", done, false, 0, "", "closed with 7\n", ""},
      {"done, json", done, true, 0, "", "", ""},
      {"cancelled, human", final_event("cancelled"), false, 130, "", "", "Stopped.\n"},
      {"cancelled, json", final_event("cancelled"), true, 130, "", "", ""},
      {"error, human", final_event("error", "not signed in"), false, std::nullopt,
       "Run tovrel login first.", "", ""},
      {"error, json", final_event("error", "not signed in"), true, 1, "", "",
       "error: not signed in\n"},
      {"error without text, human", final_event("error"), false, std::nullopt, unmatched, "", ""},
      {"error without text, json", final_event("error"), true, 1, "", "", "error: unknown error\n"},
      {"error with an empty text, json", final_event("error", ""), true, 1, "", "", "error: \n"},
      // Service text must not drive the terminal; everything else, non-ASCII included, stays.
      {"error with control characters, json", final_event("error", "BAD\x1b]0;x\x07 \u00e9"), true,
       1, "", "", "error: BAD\ufffd]0;x\ufffd \u00e9\n"},
      // Phases compare exactly: anything but "done" and "cancelled" is a failure.
      {"Done, human", final_event("Done"), false, std::nullopt, unmatched, "", ""},
      {"CANCELLED, json", final_event("CANCELLED", "x"), true, 1, "", "", "error: x\n"},
      {"a non-final phase, human", final_event("transferring", "network error: timed out"), false,
       std::nullopt, "Couldn\u2019t reach tovrel. Check your connection and try again.", "", ""},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    std::ostringstream err;
    // Each case gets fresh streams, so out and err hold only what this one call wrote.
    const std::expected<int, CommandError> got =
        transfer_outcome(c.event, c.json, closing, out, err);
    if (c.exit_code) {
      // The text after << is evaluated only when the assertion fails, so got.error() is reached
      // only when got holds an error.
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().line();
      EXPECT_EQ(*got, *c.exit_code) << c.name;
    } else {
      // Likewise, *got is read only on failure, that is, when got holds a value.
      ASSERT_FALSE(got.has_value()) << c.name << ": exit " << *got;
      EXPECT_EQ(got.error(), CommandError(c.error_message)) << c.name;
    }
    EXPECT_EQ(out.str(), c.out) << c.name;
    EXPECT_EQ(err.str(), c.err) << c.name;
  }
}

// Saves SIGINT's handling and puts it back, so a failing test cannot leave the process exposed.
class SigintGuard {
 public:
  // Passing a null new action only reads the current disposition into saved_.
  SigintGuard() { ::sigaction(SIGINT, nullptr, &saved_); }
  // Reinstalls the disposition read in the constructor, whatever the run under test installed for
  // Ctrl-C.
  ~SigintGuard() { ::sigaction(SIGINT, &saved_, nullptr); }

 private:
  struct sigaction saved_ {};
};

struct Captured {
  std::expected<int, CommandError> outcome;
  std::string out;
  std::string err;
};

// Runs a LongCommand to completion and returns its outcome with everything it wrote to stdout and
// stderr.
Captured run_captured(LongCommand command) {
  // Declared first so it is destroyed last, after the runtime and the run are gone.
  SigintGuard guard;
  async::Runtime rt(2);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  std::expected<int, CommandError> outcome = rt.block_on(run_long_command(std::move(command)));
  // Collected only after block_on returns, so all of the run's output, including the closing text,
  // is included.
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  return {std::move(outcome), std::move(out), std::move(err)};
}

// A run that reports one counters event and then the given final phase.
TransferRunner reporting(std::string final_phase) {
  // final_phase is captured by value, so the returned runner does not depend on the argument's
  // lifetime.
  return
      [final_phase](std::shared_ptr<progress::ProgressSink> sink, StopFlag) -> async::Task<void> {
        ProgressEvent e = final_event("transferring");
        e.doneBytes = 5;
        e.totalBytes = 10;
        e.fileCount = 2;
        sink->emit(e);
        // The second event reuses the first event's fields, so only phase and doneBytes differ
        // between the two NDJSON lines.
        e.phase = final_phase;
        e.doneBytes = 10;
        sink->emit(e);
        co_return;
      };
}

// In json mode, the closing output and the banner are both suppressed, and the outcome still comes
// from the final event.
TEST(LongCommand, JsonModeWritesTheEventsAndNothingElse) {
  const Captured got = run_captured(
      {.json = true, .human_banner = "banner\n", .run = reporting("done"), .done_output = closing});
  ASSERT_TRUE(got.outcome.has_value()) << got.outcome.error().line();
  EXPECT_EQ(*got.outcome, 0);
  // Fields appear in a fixed order, and there is no error key because neither event carries an
  // error.
  EXPECT_EQ(got.out,
            "{\"taskId\":\"send\",\"kind\":\"upload\",\"phase\":\"transferring\",\"doneBytes\":5,"
            "\"totalBytes\":10,\"speedBps\":0,\"fileCount\":2,\"filesDone\":0}\n"
            "{\"taskId\":\"send\",\"kind\":\"upload\",\"phase\":\"done\",\"doneBytes\":10,"
            "\"totalBytes\":10,\"speedBps\":0,\"fileCount\":2,\"filesDone\":0}\n");
  EXPECT_EQ(got.err, "");  // no banner with --json
}

// When several final events arrive, only the last one counts. Here an error followed by done exits
// 0 with fileCount 3.
TEST(LongCommand, HumanModeWritesTheBannerThenTheClosingOutputOfTheLastFinalEvent) {
  TransferRunner twice = [](std::shared_ptr<progress::ProgressSink> sink,
                            StopFlag) -> async::Task<void> {
    ProgressEvent e = final_event("error", "first");
    sink->emit(e);
    e = final_event("done");
    e.fileCount = 3;
    sink->emit(e);
    co_return;
  };
  const Captured got = run_captured(
      {.json = false, .human_banner = "banner\n", .run = twice, .done_output = closing});
  ASSERT_TRUE(got.outcome.has_value()) << got.outcome.error().line();
  EXPECT_EQ(*got.outcome, 0);
  EXPECT_EQ(got.out, "closed with 3\n");
  EXPECT_EQ(got.err, "banner\n");
}

// A "verifying" phase ends with the same sentence as the no-event case in the table, so a
// non-final phase is not kept as the final event.
TEST(LongCommand, ARunWithoutFinalEventFailsInBothModes) {
  for (const bool json : {false, true}) {
    const Captured got = run_captured(
        {.json = json, .human_banner = {}, .run = reporting("verifying"), .done_output = closing});
    ASSERT_FALSE(got.outcome.has_value()) << json;
    EXPECT_EQ(got.outcome.error(),
              CommandError("The transfer stopped before it finished. Try again."));
  }
}

// The closing output comes only after every handle of the sink is gone (a bar the engine left
// unfinished is cleared first).
TEST(LongCommand, TheSinkIsReleasedBeforeTheClosingOutput) {
  // A weak_ptr watches the sink without keeping it alive, so expired() shows whether all owners
  // have let go.
  std::weak_ptr<progress::ProgressSink> seen;
  TransferRunner keep = [&seen](std::shared_ptr<progress::ProgressSink> sink,
                                StopFlag) -> async::Task<void> {
    seen = sink;
    sink->emit(final_event("done"));
    co_return;
  };
  bool released_first = false;
  // Runs in place of the closing output and records, at that moment, whether the sink is already
  // gone.
  DoneOutput check = [&](const ProgressEvent&) {
    released_first = seen.expired();
    return std::string();
  };
  const Captured got =
      run_captured({.json = false, .human_banner = {}, .run = keep, .done_output = check});
  ASSERT_TRUE(got.outcome.has_value());
  EXPECT_TRUE(released_first);
}

// The first Ctrl-C reaches the engine through the flag it was given; the run ends as cancelled.
TEST(LongCommand, CtrlCStopsTheRunThroughItsFlag) {
  // Runs in both modes. Each run_captured call restores SIGINT afterwards, so the second run
  // starts from the same handling as the first.
  for (const bool json : {false, true}) {
    TransferRunner until_stopped = [](std::shared_ptr<progress::ProgressSink> sink,
                                      StopFlag stop) -> async::Task<void> {
      EXPECT_FALSE(stop.is_set());  // no ASSERT: a coroutine cannot return early that way
      std::raise(SIGINT);
      // Polls for at most 500 × 10 ms, about five seconds, so a flag that is never set cannot hang
      // the test.
      for (int i = 0; i < 500 && !stop.is_set(); ++i) {
        co_await async::sleep(10ms);
      }
      // The text "not stopped" surfaces only if the flag was never set. A cancelled event ignores
      // it, as the err expectation below shows.
      sink->emit(final_event(stop.is_set() ? "cancelled" : "error", "not stopped"));
    };
    const Captured got = run_captured(
        {.json = json, .human_banner = {}, .run = until_stopped, .done_output = closing});
    ASSERT_TRUE(got.outcome.has_value()) << json << ": " << got.outcome.error().line();
    EXPECT_EQ(*got.outcome, 130) << json;
    // Both modes print the Stopping notice on err. Only human mode adds "Stopped." after it.
    EXPECT_EQ(got.err, json ? "\nStopping\u2026\n" : "\nStopping\u2026\nStopped.\n");
  }
}

}  // namespace
}  // namespace tovrel::cli
