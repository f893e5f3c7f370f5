// The driver of the watch rows of the fault table. A Pro account watches a folder that holds one
// file, the fault put on the opening of the watch session, on its first heartbeat or on its close
// (the same route as the heartbeat, aimed by the body's action). The watch runs until stopped: the
// driver stops it once the file is uploaded and the loop has looked at the folder again, so a
// watch that recovered ends "done", exit code 0, with the file in its transfer exactly once. A
// watch that failed ends with the error, and a second watch, without faults, must upload the file
// into its own transfer. No storage PUT is ever sent twice, and no transfer holds the file twice.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "cli/watch_command.hpp"
#include "core/api/auth_calls.hpp"
#include "tests/unit/faults/get_incoming_watch_support.hpp"

namespace tovrel::faults {
namespace {

using namespace std::chrono_literals;

constexpr const char* kOpen = "/api/desktop/v1/watch-sessions";
constexpr const char* kSessionAction = "/api/transfers/*/session";
const std::string kContent = "a watched file\n";
// Ends a watch that is still going after this long, whatever it is doing.
constexpr auto kRunLimit = 20s;

// The watch, stopped once a batch has uploaded every file and the loop has come round again.
async::Task<void> watch_until_uploaded(watch::WatchJob job, watch::WatchTiming timing) {
  StopFlag stop = job.stopFlag;
  const auto limit = std::chrono::steady_clock::now() + kRunLimit;
  auto uploaded = std::make_shared<bool>(false);
  auto look = [stop, limit, uploaded](const progress::ProgressEvent& event) {
    if (event.fileCount > 0 && event.filesDone == event.fileCount) {
      *uploaded = true;
    } else if ((*uploaded && event.phase == "watching") ||
               std::chrono::steady_clock::now() > limit) {
      stop.set();
    }
  };
  job.sink = std::make_shared<WatchedSink>(std::move(job.sink), std::move(look));
  co_await watch::run_watch_command(std::move(job), timing);
}

}  // namespace

void FaultMatrix::run_watch_case(const FaultCase& c) {
  control("POST", "/account", {{"plan", "pro"}});
  std::shared_ptr<api::ApiClient> api = client();
  ASSERT_TRUE(sign_in_with_link(api));
  api->callLimits.idle = kShortIdle;

  const std::filesystem::path folder = dir_.path() / "watched";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "w.txt", std::ios::binary) << kContent;

  const std::string row(c.row->request);
  if (row == "WatchSession") {
    queue_fault(fault_rule(c.fault, "POST", kOpen, false));
  } else {
    ASSERT_TRUE(row == "Heartbeat" || row == "Close") << row;
    nlohmann::json rule = fault_rule(c.fault, "POST", kSessionAction, false);
    rule["bodyContains"] = row == "Heartbeat" ? R"("heartbeat")" : R"("close")";
    queue_fault(rule);
  }

  watch::WatchTiming timing;
  timing.after_pass = 50ms;
  timing.batch_retry = 50ms;
  timing.heartbeat_period = 100ms;
  timing.close_limit = 2s;
  auto watch = [&] {
    return captured([&] {
      cli::WatchArgs args;
      args.folder = folder.string();
      args.disconnect_grace = 300;
      cli::WatchRunner runner = [timing](watch::WatchJob job) {
        return watch_until_uploaded(std::move(job), timing);
      };
      return run(cli::run_watch(std::move(args), api, std::move(runner)));
    });
  };
  // How many times each watch transfer holds the file whole, by transfer id.
  auto uploads_per_transfer = [&] {
    std::map<std::string, int> uploads;
    const nlohmann::ordered_json listed = control("GET", "/transfers");
    for (const auto& t : listed["transfers"]) {
      int& count = uploads[t["id"].get<std::string>()];
      for (const auto& f : t["files"]) {
        if (f["complete"] == true) {
          EXPECT_EQ(f["name"], "w.txt");
          EXPECT_EQ(f["crc32"], file_crc(folder / "w.txt"));
          ++count;
        }
      }
    }
    return uploads;
  };
  auto expect_watched = [&](const Captured& got) {
    ASSERT_EQ(describe(got.outcome), "exit 0") << got.err;
    EXPECT_EQ(got.out, "Stopped watching.\n");
  };

  const Expected& cell = c.expected();
  const Captured first = watch();
  ASSERT_EQ(control("GET", "/faults")["faults"].size(), 0u) << "the fault was never met";
  const std::map<std::string, int> after_first = uploads_per_transfer();
  if (cell.recovers) {
    expect_watched(first);
    ASSERT_EQ(after_first.size(), 1u);
    EXPECT_EQ(after_first.begin()->second, 1);
  } else {
    expect_failure(first, cell);
    for (const auto& [id, count] : after_first) {
      EXPECT_LE(count, 1) << id;
    }
    // The next watch opens a transfer of its own and uploads the file into it once.
    const Captured again = watch();
    expect_watched(again);
    const std::map<std::string, int> after_again = uploads_per_transfer();
    ASSERT_EQ(after_again.size(), after_first.size() + 1);
    for (const auto& [id, count] : after_again) {
      EXPECT_EQ(count, after_first.contains(id) ? after_first.at(id) : 1) << id;
    }
  }
  // No part or single PUT went to storage twice.
  expect_each_served_once(served(requests("PUT", "/storage/*")));
}

}  // namespace tovrel::faults
