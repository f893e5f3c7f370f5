// The driver of the get rows of the fault table. A transfer of a small file and of a file of two
// chunks (32 MiB and a little) is fetched with get, the fault put on the row's request: on the
// download creation, on the first manifest page, or on the range GET of the second chunk. A run
// that recovers must leave the two files exactly, with no partial file, sidecar or ledger, having
// fetched every range once. A run that fails leaves the small file in the ledger and the first
// chunk in the sidecar (when the fault came after them): the next get of the same link must finish
// without fetching either again. A finished get keeps no resume state (each get is a new copy), so
// only a failed one is run again.

#include <chrono>
#include <filesystem>
#include <string>

#include "cli/get_command.hpp"
#include "core/async/time.hpp"
#include "core/download/range_request.hpp"
#include "tests/unit/faults/get_incoming_watch_support.hpp"

namespace tovrel::faults {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kChunk = 32ull << 20;  // the least chunk of a ranged download
constexpr std::uint64_t kBigSize = kChunk + 1000;
const std::string kSmallContent = "the small file of the fault table\n";
constexpr const char* kClosing = "Downloaded 2 files (32.0 MB) to ";

download::RangeTuning short_waits() {
  download::RangeTuning tuning;
  tuning.headers_idle = kShortIdle;
  tuning.body_idle = kShortIdle;
  tuning.error_body_idle = kShortIdle;
  tuning.sleep = [](async::Clock::duration) -> async::Task<void> { co_await async::sleep(10ms); };
  return tuning;
}

}  // namespace

void FaultMatrix::run_get_case(const FaultCase& c) {
  const auto seeded = control("POST", "/transfers",
                              {{"files",
                                {{{"name", "a.txt"}, {"content", kSmallContent}},
                                 {{"name", "b.bin"}, {"sizeBytes", kBigSize}}}}});
  const std::string code = seeded["slug"].get<std::string>();
  std::string big_crc;
  for (const auto& f : seeded["files"]) {
    if (f["name"] == "b.bin") {
      big_crc = f["crc32"].get<std::string>();
    }
  }
  ASSERT_FALSE(big_crc.empty()) << seeded.dump();

  const std::string row(c.row->request);
  if (row == "DownloadCreation") {
    queue_fault(fault_rule(c.fault, "POST", "/api/desktop/v1/downloads/create", false));
  } else if (row == "ManifestPage") {
    queue_fault(fault_rule(c.fault, "GET", "/api/desktop/v1/downloads/*/manifest", false));
  } else {
    ASSERT_EQ(row, "RangeGet");
    nlohmann::json rule = fault_rule(c.fault, "GET", "/storage/*", true);
    rule["rangeStart"] = kChunk;  // the second chunk of b.bin, after the first is recorded
    queue_fault(rule);
  }

  const std::filesystem::path destination = dir_.path() / "out";
  auto get = [&] {
    return captured([&] {
      cli::GetArgs args;
      args.link = code;
      args.output = destination.string();
      std::shared_ptr<api::ApiClient> api = client();
      api->callLimits.idle = kShortIdle;
      api::ManifestPaging paging;
      paging.rateLimitWait = 50ms;
      return run(cli::run_get(std::move(args), std::move(api), short_waits(), paging));
    });
  };
  // The two files exactly, and nothing else in the folder.
  auto expect_result = [&](const Captured& got) {
    ASSERT_EQ(describe(got.outcome), "exit 0") << got.err;
    EXPECT_EQ(got.out, kClosing + destination.string() + ".\n");
    EXPECT_EQ(files_under(destination), (std::set<std::string>{"a.txt", "b.bin"}));
    EXPECT_EQ(file_text(destination / "a.txt"), kSmallContent);
    EXPECT_EQ(std::filesystem::file_size(destination / "b.bin"), kBigSize);
    EXPECT_EQ(file_crc(destination / "b.bin"), big_crc);
  };

  auto fetched_ranges = [&] {
    std::size_t count = 0;
    for (const auto& [key, times] : served(requests("GET", "/storage/*"), "Range")) {
      count += static_cast<std::size_t>(times);
    }
    return count;
  };

  const Expected& cell = c.expected();
  const Captured first = get();
  ASSERT_EQ(control("GET", "/faults")["faults"].size(), 0u) << "the fault was never met";
  if (cell.recovers) {
    expect_result(first);
  } else {
    expect_failure(first, cell);
    const std::size_t fetched_before = fetched_ranges();
    const Captured again = get();
    expect_result(again);
    // After a failed range GET only the second chunk of b.bin is left to fetch; after a failure
    // before any range, all three.
    EXPECT_EQ(fetched_ranges() - fetched_before, row == "RangeGet" ? 1u : 3u);
  }
  // Over both runs, nothing that was fetched whole is fetched again: not the small file that the
  // ledger held, not the chunk that the sidecar held.
  expect_each_served_once(served(requests("GET", "/storage/*"), "Range"));
}

}  // namespace tovrel::faults
