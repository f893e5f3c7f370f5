#include "cli/watch_command.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <csignal>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cli/transfer_outcome.hpp"
#include "core/async/time.hpp"
#include "core/progress/transfer_context.hpp"
#include "tests/unit/core/api/fake_service.hpp"

namespace tovrel::cli {
namespace {

using namespace std::chrono_literals;

// Human-mode runs start stderr with this banner, so the expectations prefix it to err.
const std::string kBanner(kWatchBanner);
// Refresh requests are faulted and counted by this path.
constexpr const char* kRefresh = "/api/desktop/v1/auth/refresh";

// Saves SIGINT's handling and puts it back, so a test that presses Ctrl-C leaves nothing behind.
class SigintGuard {
 public:
  SigintGuard() { ::sigaction(SIGINT, nullptr, &saved_); }
  ~SigintGuard() { ::sigaction(SIGINT, &saved_, nullptr); }

 private:
  struct sigaction saved_ {};
};

// The outcome as a text, so that a failure shows it.
std::string describe(const std::expected<int, CommandError>& outcome) {
  // An error becomes its line(), which the expectations compare against "error: " followed by the
  // sentence.
  return outcome ? "exit " + std::to_string(*outcome) : outcome.error().line();
}

// What the stand-in engine reports: a final event of some phase, or nothing at all.
struct FinalEvent {
  std::string phase;
  std::optional<std::string> error;
};

// jobs_ lives in the fixture and is not cleared between runs, so tests clear it wherever they
// count jobs.
class WatchRun : public api::testing::ServiceTest {
 protected:
  struct Captured {
    std::expected<int, CommandError> outcome;
    std::string out;
    std::string err;
  };

  // A client that holds a fresh access token, so the sign-in check passes without a request.
  std::shared_ptr<api::ApiClient> signed_in() {
    api::SessionState session;
    session.accessToken = "at_held";
    // A token obtained at this moment counts as fresh, so no refresh request is needed.
    session.accessTokenObtainedAt = std::chrono::steady_clock::now();
    return client(std::move(session));
  }

  static WatchArgs args_for(bool json, std::optional<std::string> upload_link = std::nullopt) {
    WatchArgs args;
    args.folder = "some folder";
    args.upload_link = std::move(upload_link);
    // A grace of 300 satisfies the checks, so these runs fail only where a test means them to.
    args.disconnect_grace = 300;
    args.json = json;
    return args;
  }

  // A stand-in engine that records its jobs and reports `final_event` (nothing when absent).
  WatchRunner reporting(std::optional<FinalEvent> final_event) {
    // Captures this to append to jobs_, so the runner must not outlive the fixture.
    return [this, final_event](watch::WatchJob job) -> async::Task<void> {
      jobs_.push_back(job);
      // With no final event, the job ends silently, which exercises the stopped-early path.
      if (final_event) {
        progress::emit_status_event(*job.sink, job.taskId, "upload", final_event->phase,
                                    std::nullopt, final_event->error);
      }
      co_return;
    };
  }

  // Stdout and stderr are captured across the whole run, so banners, NDJSON and closing text all
  // land in the result.
  Captured watch(WatchArgs args, std::shared_ptr<api::ApiClient> api, WatchRunner runner) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    std::expected<int, CommandError> outcome =
        run(run_watch(std::move(args), std::move(api), std::move(runner)));
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    return {std::move(outcome), std::move(out), std::move(err)};
  }

  std::vector<watch::WatchJob> jobs_;
};

// The rules match transfer_outcome's. Watch adds "Stopped watching." on stdout for done in human
// mode and uses the taskId "watch".
TEST_F(WatchRun, TheFinalEventDecidesTheClosingOutputAndExitCode) {
  struct Case {
    const char* name;
    std::optional<FinalEvent> event;
    bool json;
    std::expected<int, CommandError> outcome;
    std::string out;  // in json mode: besides the event's own NDJSON line
    std::string err;  // after the banner in human mode
  };
  const std::string lost = "Watch session ended after connection or authorization was lost.";
  // Error text is mapped by content. The lost-session text contains "connection", and "not signed
  // in" maps to the login sentence.
  const std::vector<Case> cases = {
      {"done", FinalEvent{"done", {}}, false, 0, "Stopped watching.\n", ""},
      {"done json", FinalEvent{"done", {}}, true, 0, "", ""},
      // "connection" in the text gives the sentence of a network failure.
      {"lost", FinalEvent{"error", lost}, false,
       std::unexpected(
           CommandError("Couldn\u2019t reach tovrel. Check your connection and try again.")),
       "", ""},
      {"lost json", FinalEvent{"error", lost}, true, 1, "", "error: " + lost + "\n"},
      {"signed out", FinalEvent{"error", "not signed in"}, false,
       std::unexpected(CommandError("Run tovrel login first.")), "", ""},
      {"network json", FinalEvent{"error", "network error: refused"}, true, 1, "",
       "error: network error: refused\n"},
      {"no text", FinalEvent{"error", {}}, false,
       std::unexpected(CommandError("The transfer couldn\u2019t be completed.")), "", ""},
      {"no text json", FinalEvent{"error", {}}, true, 1, "", "error: unknown error\n"},
      // Never reported by the engine; the general rule holds all the same.
      {"cancelled", FinalEvent{"cancelled", {}}, false, 130, "", "Stopped.\n"},
      {"nothing", std::nullopt, false,
       std::unexpected(CommandError(std::string(kTransferStoppedEarly))), "", ""},
      {"nothing json", std::nullopt, true,
       std::unexpected(CommandError(std::string(kTransferStoppedEarly))), "", ""},
  };
  for (const Case& c : cases) {
    // Reset per case so the size check below counts only this run's job.
    jobs_.clear();
    const Captured got = watch(args_for(c.json), signed_in(), reporting(c.event));
    EXPECT_EQ(describe(got.outcome), describe(c.outcome)) << c.name;
    // Even failing cases start exactly one job, so the outcome comes from the engine and not from
    // an earlier check.
    ASSERT_EQ(jobs_.size(), 1u) << c.name;
    if (c.json) {
      std::string expected_out;
      if (c.event) {
        // Rebuilds the NDJSON line the sink should write: zero counters in a fixed order, with
        // error added last only when present.
        nlohmann::ordered_json line = {
            {"taskId", "watch"}, {"kind", "upload"}, {"phase", c.event->phase}, {"doneBytes", 0},
            {"totalBytes", 0},   {"speedBps", 0},    {"fileCount", 0},          {"filesDone", 0}};
        if (c.event->error) {
          line["error"] = *c.event->error;
        }
        expected_out = line.dump() + "\n";
      }
      // In json mode, stdout is the event line plus any closing text, and stderr has no banner.
      EXPECT_EQ(got.out, expected_out + c.out) << c.name;
      EXPECT_EQ(got.err, c.err) << c.name;  // no banner
    } else {
      EXPECT_EQ(got.out, c.out) << c.name;
      EXPECT_EQ(got.err, kBanner + c.err) << c.name;
    }
  }
}

// Padded text and an out-of-range-looking grace of 59 pass through unchanged. The job gets the
// same client pointer and a fresh, unset StopFlag.
TEST_F(WatchRun, TheJobCarriesTheArgumentsUnchanged) {
  WatchArgs args;
  args.folder = "  ./in box/ ";
  args.title = " Title ";
  // An upload link skips the sign-in check, so a client with no session still runs.
  args.upload_link = url() + "/u/ABC";  // not checked here: the engine does
  args.password = "pw";
  args.disconnect_grace = 59;  // nor this
  args.json = true;
  std::shared_ptr<api::ApiClient> api = client();
  const Captured got = watch(args, api, reporting(FinalEvent{"done", {}}));
  ASSERT_EQ(describe(got.outcome), "exit 0") << got.err;
  ASSERT_EQ(jobs_.size(), 1u);
  const watch::WatchJob& job = jobs_.front();
  EXPECT_EQ(job.taskId, "watch");
  EXPECT_EQ(job.folder, args.folder);
  EXPECT_EQ(job.title, args.title);
  EXPECT_EQ(job.uploadLink, args.upload_link);
  EXPECT_EQ(job.password, args.password);
  EXPECT_EQ(job.disconnectGrace, 59u);
  EXPECT_EQ(job.apiClient, api);
  EXPECT_NE(job.sink, nullptr);
  EXPECT_FALSE(job.stopFlag.is_set());
}

// Each case runs in both modes, which is why the job and request counts below are doubled.
TEST_F(WatchRun, TheSignInIsCheckedOnlyWithoutAnUploadLink) {
  struct Case {
    const char* name;
    std::optional<std::string> refresh_token;
    nlohmann::json refresh_fault;  // an answer of the refresh call; null: the service answers
    std::optional<std::string> upload_link;
    std::optional<std::string> sentence;  // the command's error; none: the watch runs
    std::size_t refreshes;                // per run
  };
  const std::string link = "https://tovrel.example/u/" + std::string(48, 'a');
  const std::vector<Case> cases = {
      {"never signed in", std::nullopt, nullptr, std::nullopt, "Run tovrel login first.", 0},
      {"refresh refused", "rt_unknown", nullptr, std::nullopt, "Run tovrel login first.", 1},
      {"refresh rate limited",
       "rt_unknown",
       {{"status", 400}, {"body", {{"code", "rate-limited"}}}},
       std::nullopt,
       "Too many attempts. Try again in a moment.",
       1},
      {"upload link, signed out", std::nullopt, nullptr, link, std::nullopt, 0},
      {"upload link, refresh would fail", "rt_unknown", nullptr, link, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    // Clears the fake service's request log, so requests() below counts only this case's two runs.
    control("POST", "/log/clear", nlohmann::json::object());
    jobs_.clear();
    for (const bool json : {false, true}) {
      // The fault is queued before each run, so each of the two runs meets it.
      if (!c.refresh_fault.is_null()) {
        nlohmann::json fault = c.refresh_fault;
        fault["path"] = kRefresh;
        fault["kind"] = "status";
        queue_fault(fault);
      }
      api::SessionState session;
      // No access token is held, so a check has to refresh. Without a refresh token it fails with
      // no request at all.
      session.refreshToken = c.refresh_token;
      const Captured got =
          watch(args_for(json, c.upload_link), client(session), reporting(FinalEvent{"done", {}}));
      if (c.sentence) {
        EXPECT_EQ(describe(got.outcome), "error: " + *c.sentence) << c.name;
        // A failed check ends the command before the banner and before any job starts.
        EXPECT_EQ(got.err, "") << c.name;  // no banner
        EXPECT_EQ(got.out, "") << c.name;
      } else {
        EXPECT_EQ(describe(got.outcome), "exit 0") << c.name;
        EXPECT_EQ(got.err, json ? "" : kBanner) << c.name;
      }
    }
    // Failing cases start no job, while passing ones start one per mode.
    EXPECT_EQ(jobs_.size(), c.sentence ? 0u : 2u) << c.name;
    EXPECT_EQ(requests("POST", kRefresh).size(), 2 * c.refreshes) << c.name;
  }
}

// Here Ctrl-C leads to a done event, so the watch exits 0. Its human output is "Stopped watching."
// on stdout rather than "Stopped." on stderr.
TEST_F(WatchRun, CtrlCStopsTheWatchAsASuccess) {
  SigintGuard guard;
  // Presses Ctrl-C from inside the watch, then waits for the stop as the engine does.
  WatchRunner engine = [this](watch::WatchJob job) -> async::Task<void> {
    jobs_.push_back(job);
    ::raise(SIGINT);
    // Polls for at most 500 × 10 ms, about five seconds, then gives up without emitting anything.
    for (int i = 0; i < 500 && !job.stopFlag.is_set(); ++i) {
      co_await async::sleep(10ms);
    }
    // A done event is emitted only when the flag was set. Otherwise the run ends with no final
    // event and fails the test.
    if (job.stopFlag.is_set()) {
      progress::emit_status_event(*job.sink, job.taskId, "upload", "done");
    }
  };
  const Captured human = watch(args_for(false), signed_in(), engine);
  EXPECT_EQ(describe(human.outcome), "exit 0");
  EXPECT_EQ(human.out, "Stopped watching.\n");
  EXPECT_EQ(human.err, kBanner + "\nStopping\u2026\n");
  ASSERT_EQ(jobs_.size(), 1u);
  // Ctrl-C reaches the engine only through the job's own flag.
  EXPECT_TRUE(jobs_.front().stopFlag.is_set());

  // jobs_ is not cleared, so this second job is appended after the first. Only the outcome and
  // output are checked here.
  const Captured json = watch(args_for(true), signed_in(), engine);
  EXPECT_EQ(describe(json.outcome), "exit 0");
  EXPECT_EQ(json.out,
            R"({"taskId":"watch","kind":"upload","phase":"done","doneBytes":0,"totalBytes":0,)"
            R"("speedBps":0,"fileCount":0,"filesDone":0})"
            "\n");
  // The Stopping notice is written to stderr even in json mode, and there is no banner.
  EXPECT_EQ(json.err, "\nStopping\u2026\n");
}

}  // namespace
}  // namespace tovrel::cli
