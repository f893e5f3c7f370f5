// The driver of the incoming rows of the fault table. A closed package of two small files waits
// for the signed-in account; `incoming --output` receives it with the fault put on the listing or
// on the live download's creation. The receiver runs until stopped: the driver stops it at the
// first pass that went through ("waiting" without an error), so a run that recovered ends as
// stopped, exit code 130, with both files in the package folder. A run that failed ends on its
// own with the error. Then a second run, without faults, must end the same way as a recovered one,
// without creating a live download for files the checkpoint holds as received and without
// fetching any file twice.

#include <chrono>
#include <filesystem>
#include <string>

#include "cli/incoming_command.hpp"
#include "core/api/auth_calls.hpp"
#include "core/async/time.hpp"
#include "tests/unit/faults/get_incoming_watch_support.hpp"

namespace tovrel::faults {
namespace {

using namespace std::chrono_literals;

constexpr const char* kListing = "/api/desktop/v1/incoming";
constexpr const char* kLive = "/api/desktop/v1/transfers/*/live";
// Ends a run that is still going after this long, whatever it is doing.
constexpr auto kRunLimit = 20s;

// The receiver, stopped at its first pass that went through.
async::Task<void> receive_until_a_clean_pass(incoming::IncomingJob job,
                                             incoming::IncomingTiming timing) {
  StopFlag stop = job.stopFlag;
  const auto limit = std::chrono::steady_clock::now() + kRunLimit;
  auto watch = [stop, limit](const progress::ProgressEvent& event) {
    if ((event.phase == "waiting" && !event.error) || std::chrono::steady_clock::now() > limit) {
      stop.set();
    }
  };
  job.sink = std::make_shared<WatchedSink>(std::move(job.sink), std::move(watch));
  co_await incoming::run_incoming_command(std::move(job), timing);
}

}  // namespace

void FaultMatrix::run_incoming_case(const FaultCase& c) {
  control("POST", "/account", {{"plan", "pro"}});
  std::shared_ptr<api::ApiClient> api = client();
  ASSERT_TRUE(sign_in_with_link(api));
  api->callLimits.idle = kShortIdle;

  const std::map<std::string, std::string> contents = {{"one.txt", "first file\n"},
                                                       {"two.txt", "second file\n"}};
  nlohmann::json files = nlohmann::json::array();
  for (const auto& [name, content] : contents) {
    files.push_back({{"name", name}, {"content", content}});
  }
  control("POST", "/incoming",
          {{"id", "tr_faulted"}, {"folderName", "Package"}, {"closed", true}, {"files", files}});

  const std::string row(c.row->request);
  if (row == "IncomingList") {
    queue_fault(fault_rule(c.fault, "GET", kListing, false));
  } else {
    ASSERT_EQ(row, "LiveDownload");
    queue_fault(fault_rule(c.fault, "POST", kLive, false));
  }

  const std::filesystem::path destination = dir_.path() / "in";
  std::filesystem::create_directories(destination);
  incoming::IncomingTiming timing;
  timing.after_pass = 20ms;
  timing.after_outage = 50ms;
  auto receive = [&] {
    return captured([&] {
      cli::IncomingRunner runner = [timing](incoming::IncomingJob job) {
        return receive_until_a_clean_pass(std::move(job), timing);
      };
      return run(
          cli::run_incoming_cli(destination.string(), std::nullopt, api, false, std::move(runner)));
    });
  };
  auto expect_result = [&](const Captured& got) {
    ASSERT_EQ(describe(got.outcome), "exit 130") << got.err;
    EXPECT_TRUE(got.err.ends_with("Stopped.\n")) << got.err;
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(
        files_under(destination),
        (std::set<std::string>{".marrowgate-incoming.lock", "Package/one.txt", "Package/two.txt"}));
    for (const auto& [name, content] : contents) {
      EXPECT_EQ(file_text(destination / "Package" / name), content) << name;
    }
  };

  const Expected& cell = c.expected();
  const Captured first = receive();
  ASSERT_EQ(control("GET", "/faults")["faults"].size(), 0u) << "the fault was never met";
  if (cell.recovers) {
    expect_result(first);
  } else {
    expect_failure(first, cell);
  }
  const std::size_t live_downloads = requests("POST", kLive).size();
  const Captured again = receive();
  expect_result(again);
  if (cell.recovers) {
    // The checkpoint holds both files as received: nothing is asked for again.
    EXPECT_EQ(requests("POST", kLive).size(), live_downloads);
  }
  expect_each_served_once(served(requests("GET", "/storage/*"), "Range"));
}

}  // namespace tovrel::faults
