/*
 * Tests the incoming command through run_incoming_cli, with receivers written in the test. Each
 * receiver is an IncomingRunner coroutine: it gets an IncomingJob and reports progress events
 * through the job's sink. The command chooses its stdout, stderr and exit code from the final
 * event. run_captured runs one command on a fresh runtime, with both streams captured and SIGINT's
 * handling saved and put back. The last test runs get --when-ready against the fake service, where
 * the receiver ends the run itself.
 */
#include "cli/incoming_command.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "cli/get_command.hpp"
#include "core/async/runtime.hpp"
#include "core/progress/transfer_context.hpp"
#include "tests/unit/core/api/fake_service.hpp"

namespace tovrel::cli {
namespace {

using progress::ProgressEvent;

// Saves SIGINT's handling and puts it back: the command starts a Ctrl-C watcher.
class SigintGuard {
 public:
  // With a null new action, sigaction only reads the current handling into saved_.
  SigintGuard() { ::sigaction(SIGINT, nullptr, &saved_); }
  // Puts the saved handling back, undoing any handler the command installed.
  ~SigintGuard() { ::sigaction(SIGINT, &saved_, nullptr); }

 private:
  // Value-initialised until the constructor fills it.
  struct sigaction saved_ {};
};

struct Captured {
  std::expected<int, CommandError> outcome;
  std::string out;
  std::string err;
};

Captured run_captured(std::string destination, std::optional<std::string> transfer, bool json,
                      IncomingRunner runner) {
  // Declared before the runtime, so it is destroyed after it: SIGINT's handling is put back only
  // once the runtime is gone.
  SigintGuard guard;
  async::Runtime rt(2);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // A null client is passed; TheJobCarriesWhatTheUserTyped checks that the job carries it
  // unchanged.
  std::expected<int, CommandError> outcome = rt.block_on(run_incoming_cli(
      std::move(destination), std::move(transfer), nullptr, json, std::move(runner)));
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  return {std::move(outcome), std::move(out), std::move(err)};
}

// A receiver that reports one "waiting" event, then the given final event (none when the phase
// is empty), as the real one does through emit_status_event.
IncomingRunner ending_with(std::string phase, std::optional<std::string> error) {
  return [phase, error](incoming::IncomingJob job) -> async::Task<void> {
    // The waiting event always names /canonical/in, which kWaitingLine expects, whatever
    // destination the job holds.
    progress::emit_status_event(*job.sink, job.taskId, "download", "waiting", "/canonical/in");
    if (!phase.empty()) {
      std::optional<std::string> dest;
      // Only a done event carries a folder, and it is the job's destination as typed; other phases
      // carry none.
      if (phase == "done") {
        dest = job.destination;
      }
      progress::emit_status_event(*job.sink, job.taskId, "download", phase, dest, error);
    }
    co_return;
  };
}

// Printed to stderr in human mode only.
const std::string kBanner =
    "Receiving completed files as they arrive. Keep this command running; Ctrl-C stops "
    "receiving.\n";
// The exact NDJSON line, with its fixed key order and zeroed counters.
const std::string kWaitingLine =
    R"({"taskId":"incoming","kind":"download","phase":"waiting","doneBytes":0,"totalBytes":0,)"
    R"("speedBps":0,"fileCount":0,"filesDone":0,"destDir":"/canonical/in"})"
    "\n";

TEST(IncomingCli, TheFinalEventDecidesTheClosingOutputAndTheExitCode) {
  struct Case {
    const char* name;
    std::string phase;  // empty: no final event
    std::optional<std::string> error;
    bool json;
    std::optional<int> exit_code;  // none: a CommandError with `message`
    std::string message;
    std::string out_after_events;  // standard output after the NDJSON lines
    std::string err_after_banner;
  };
  const std::string stopped_early = "The transfer stopped before it finished. Try again.";
  // done exits 0, and human mode prints "Transfer received." on stdout. cancelled exits 130, and
  // human mode writes "Stopped." to stderr. For error, human mode returns the text reworded, so
  // "not signed in" becomes the login sentence. JSON mode exits 1 and writes "error: " plus the
  // text, or "unknown error" when there is none. With no final event, both modes return
  // stopped_early.
  const std::vector<Case> cases = {
      {"done, human", "done", std::nullopt, false, 0, "", "Transfer received.\n", ""},
      {"done, json", "done", std::nullopt, true, 0, "", "", ""},
      {"cancelled, human", "cancelled", std::nullopt, false, 130, "", "", "Stopped.\n"},
      {"cancelled, json", "cancelled", std::nullopt, true, 130, "", "", ""},
      {"error, human", "error", "not signed in", false, std::nullopt, "Run tovrel login first.", "",
       ""},
      {"error, json", "error", "not signed in", true, 1, "", "", "error: not signed in\n"},
      {"error without text, human", "error", std::nullopt, false, std::nullopt,
       "The transfer couldn\u2019t be completed.", "", ""},
      {"error without text, json", "error", std::nullopt, true, 1, "", "",
       "error: unknown error\n"},
      {"a lock held elsewhere, json", "error",
       "This directory already has an active incoming download.", true, 1, "", "",
       "error: This directory already has an active incoming download.\n"},
      {"none, human", "", std::nullopt, false, std::nullopt, stopped_early, "", ""},
      {"none, json", "", std::nullopt, true, std::nullopt, stopped_early, "", ""},
  };
  for (const Case& c : cases) {
    const Captured got = run_captured("in", std::nullopt, c.json, ending_with(c.phase, c.error));
    if (c.exit_code) {
      ASSERT_TRUE(got.outcome.has_value()) << c.name << ": " << got.outcome.error().line();
      EXPECT_EQ(*got.outcome, *c.exit_code) << c.name;
    } else {
      ASSERT_FALSE(got.outcome.has_value()) << c.name << ": exit " << *got.outcome;
      EXPECT_EQ(got.outcome.error(), CommandError(c.message)) << c.name;
    }
    if (c.json) {
      // Every event is a line of its own; the final one, when there is one, comes last.
      std::string events = kWaitingLine;
      if (!c.phase.empty()) {
        // Same key order as kWaitingLine; destDir appears only on done, and error only when one is
        // given.
        events += R"({"taskId":"incoming","kind":"download","phase":")" + c.phase +
                  R"(","doneBytes":0,"totalBytes":0,"speedBps":0,"fileCount":0,"filesDone":0)";
        if (c.phase == "done") {
          events += R"(,"destDir":"in")";
        }
        if (c.error) {
          events += R"(,"error":")" + *c.error + "\"";
        }
        events += "}\n";
      }
      EXPECT_EQ(got.out, events + c.out_after_events) << c.name;
      EXPECT_EQ(got.err, c.err_after_banner) << c.name;  // no banner with --json
    } else {
      EXPECT_EQ(got.out, c.out_after_events) << c.name;
      // Human mode: the banner comes first on stderr, and the closing text ends it.
      EXPECT_TRUE(got.err.starts_with(kBanner)) << c.name << ": " << got.err;
      EXPECT_TRUE(got.err.ends_with(c.err_after_banner)) << c.name << ": " << got.err;
    }
  }
}

// Both commands hand the receiver the same kind of job: the task id "incoming", the destination
// and the transfer exactly as typed, the command's client and a clear stop flag.
TEST(IncomingCli, TheJobCarriesWhatTheUserTyped) {
  struct Case {
    std::string destination;
    std::optional<std::string> transfer;
  };
  // Blanks, a trailing slash and a query must come through kept, so nothing is trimmed or parsed.
  const std::vector<Case> cases = {
      {"in", std::nullopt},
      {" ./spaced dir/ ", "https://tovrel.example/t/AbC?x=1 "},
      {"/abs", "tr_123"},
  };
  for (const Case& c : cases) {
    std::optional<incoming::IncomingJob> seen;
    // Starts true, so the check fails unless the runner actually read the flag.
    bool stop_was_set = true;
    IncomingRunner capture = [&](incoming::IncomingJob job) -> async::Task<void> {
      // Read on entry, before any event is reported.
      stop_was_set = job.stopFlag.is_set();
      progress::emit_status_event(*job.sink, job.taskId, "download", "done", job.destination);
      // Moved out only after its sink has been used.
      seen = std::move(job);
      co_return;
    };
    const Captured got = run_captured(c.destination, c.transfer, true, capture);
    ASSERT_TRUE(got.outcome.has_value()) << got.outcome.error().line();
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->taskId, "incoming");
    EXPECT_EQ(seen->destination, c.destination);
    EXPECT_EQ(seen->transfer, c.transfer);
    EXPECT_EQ(seen->apiClient, nullptr);
    EXPECT_NE(seen->sink, nullptr);
    EXPECT_FALSE(stop_was_set);
  }
}

// The first Ctrl-C reaches the receiver through the job's flag.
TEST(IncomingCli, CtrlCStopsTheReceiverThroughTheJobsFlag) {
  // Raises SIGINT from inside the receiver, then checks the flag every 10 ms, up to 500 times
  // (about 5 s). A cancelled event shows the flag was set; otherwise an error event makes the
  // exit-code check fail.
  IncomingRunner until_stopped = [](incoming::IncomingJob job) -> async::Task<void> {
    std::raise(SIGINT);
    for (int i = 0; i < 500 && !job.stopFlag.is_set(); ++i) {
      co_await async::sleep(std::chrono::milliseconds(10));
    }
    progress::emit_status_event(*job.sink, job.taskId, "download",
                                job.stopFlag.is_set() ? "cancelled" : "error", std::nullopt,
                                std::string("not stopped"));
  };
  const Captured got = run_captured("in", std::nullopt, false, until_stopped);
  ASSERT_TRUE(got.outcome.has_value()) << got.outcome.error().line();
  EXPECT_EQ(*got.outcome, 130);
  EXPECT_EQ(got.out, "");
  // After the banner, a blank line and "Stopping…" mark the Ctrl-C, then the closing "Stopped.".
  EXPECT_EQ(got.err, kBanner + "\nStopping\u2026\nStopped.\n");
}

// get --when-ready goes to the receiver with the LINK as typed: no transfer code is taken from it
// (this one has none), nothing is refreshed and no download is created. Signed out, the receiver
// itself ends the run.
class GetWhenReady : public api::testing::ServiceTest {};

TEST_F(GetWhenReady, TheLinkGoesToTheReceiverUntouched) {
  SigintGuard guard;
  // The destination sits under the fixture's config folder.
  const std::string dest = (config_dir() / "in").string();
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // The text isn't a valid link, yet no kNotALink error comes back, because --when-ready doesn't
  // parse it.
  const std::expected<int, CommandError> outcome = run(run_get(
      {.when_ready = true, .link = "no link at all", .output = dest, .json = true}, client()));
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().line();
  // Signed out, the receiver reports an error event; JSON mode turns that into exit 1 and the raw
  // text on stderr.
  EXPECT_EQ(*outcome, 1);
  EXPECT_EQ(out,
            R"({"taskId":"incoming","kind":"download","phase":"error","doneBytes":0,)"
            R"("totalBytes":0,"speedBps":0,"fileCount":0,"filesDone":0,"error":"not signed in"})"
            "\n");
  EXPECT_EQ(err, "error: not signed in\n");
  EXPECT_EQ(requests("*", "/api/*").size(), 0u);
}

}  // namespace
}  // namespace tovrel::cli
