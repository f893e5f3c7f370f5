/*
 * Tests the incoming receive loop against the fake service. The Receiver fixture signs in an
 * account, seeds packages and queues faults through the fake's control endpoints, and spawns
 * run_incoming_command on the test runtime. Every progress event is recorded in an EventLog.
 * run_to_end can stop a run after a chosen count of "waiting" events by setting the StopFlag from
 * the log's hook. Tests then check the final event, the fake's request log, the files under the
 * destination and the checkpoint read back from disk. next_run swaps in a fresh stop flag and log
 * but keeps the destination, checkpoint and client, so one test can chain several runs.
 */
#include "core/incoming/receive_loop.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/api/auth_calls.hpp"
#include "core/incoming/incoming_command.hpp"
#include "core/incoming/incoming_lock.hpp"
#include "core/incoming/live_state.hpp"
#include "tests/unit/core/api/fake_service.hpp"

namespace tovrel::incoming {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::string_view kListing = "/api/desktop/v1/incoming";
// Error text that the first "waiting" event after an outage carries; the pass after it reports
// none.
constexpr std::string_view kRetrying = "Connection interrupted. Retrying…";

// Tests also pass "*" and use the result with requests and count to cover the live path of every
// transfer.
std::string live_path(const std::string& id) {
  std::string path = "/api/desktop/v1/transfers/";
  path += id;
  path += "/live";
  return path;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Every event of a run, with a hook that sees each one as it comes.
class EventLog final : public progress::ProgressSink {
 public:
  // The hook is copied under the lock but called after it is released. Because std::mutex is not
  // recursive, a hook that called events() or on_event while the lock was held would deadlock.
  void emit(const progress::ProgressEvent& event) override {
    std::function<void(const progress::ProgressEvent&)> hook;
    {
      std::lock_guard lock(mutex_);
      events_.push_back(event);
      hook = hook_;
    }
    cv_.notify_all();
    if (hook) {
      hook(event);
    }
  }
  // Replaces the hook; an empty function turns it off.
  void on_event(std::function<void(const progress::ProgressEvent&)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }
  // Returns a copy, so callers can iterate without holding the lock while emit keeps appending.
  std::vector<progress::ProgressEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<progress::ProgressEvent> waiting() const {
    std::vector<progress::ProgressEvent> out;
    for (const auto& e : events()) {
      if (e.phase == "waiting") {
        out.push_back(e);
      }
    }
    return out;
  }
  // Blocks until `count` "waiting" events came; false after the timeout.
  bool wait_for_waiting(std::size_t count, std::chrono::milliseconds timeout = 20s) {
    // The predicate recounts "waiting" events under the lock on each wake. wait_for returns the
    // predicate's last value, so the result is false only if the count was still short at the
    // timeout.
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] {
      std::size_t n = 0;
      for (const auto& e : events_) {
        n += e.phase == "waiting" ? 1 : 0;
      }
      return n >= count;
    });
  }

 private:
  // Mutable so that the const events() can lock it.
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<progress::ProgressEvent> events_;
  std::function<void(const progress::ProgressEvent&)> hook_;
};

// Fixture holding one signed-in client, a temporary destination and the timing, stop flag and
// event log that job() hands to each run.
class Receiver : public api::testing::ServiceTest {
 protected:
  // Signs in the way a link login does: create a pro account, open a pending sign-in, approve its
  // code, then log in with the pending token.
  void SetUp() override {
    ServiceTest::SetUp();
    control("POST", "/account", {{"plan", "pro"}});
    auto pending = control("POST", "/signin/new", json::object());
    control("POST", "/signin/approve", {{"code", pending["code"]}});
    api_ = client();
    ASSERT_TRUE(run(api::log_in_with_link(api_, pending["pendingToken"].get<std::string>())));
    // Canonical, because waiting events report the resolved directory and checkpoint_path keys the
    // checkpoint by this path.
    destination_ = fs::canonical(dest_dir_.path());
    // A short pause between passes keeps multi-pass tests fast. The 300 ms outage pause is the
    // minimum gap OutagesAreWaitedOut checks between two listings.
    timing_.after_pass = 20ms;
    timing_.after_outage = 300ms;
  }

  void TearDown() override {
    // A request still held by a "hold" fault is let go before the fake's violations are read.
    if (!control("GET", "/held")["held"].empty()) {
      release_held();
    }
    EXPECT_TRUE(control("GET", "/violations")["violations"].empty())
        << control("GET", "/violations").dump();
    ServiceTest::TearDown();
  }

  // Seeds an incoming package of the signed-in account: {"id", "folderName", "closed", "files"}.
  void seed(const json& package) { control("POST", "/incoming", package); }

  // For example, text_files("m", 2) gives m0.txt containing "m file 0" and m1.txt containing "m
  // file 1".
  static json text_files(const std::string& prefix, int count) {
    json files = json::array();
    for (int i = 0; i < count; ++i) {
      const std::string n = std::to_string(i);
      files.push_back({{"name", prefix + n + ".txt"}, {"content", prefix + " file " + n}});
    }
    return files;
  }

  // A non-empty typed_destination_ replaces the canonical path, so tests can pass a symlink, a
  // missing directory or a file. The sink, client and stop flag are the fixture's own.
  IncomingJob job(std::optional<std::string> transfer = std::nullopt) {
    IncomingJob j;
    j.taskId = "incoming";
    j.destination = typed_destination_.empty() ? destination_.string() : typed_destination_;
    j.transfer = std::move(transfer);
    j.sink = events_;
    j.apiClient = api_;
    j.stopFlag = stop_;
    return j;
  }

  // The command returns nothing; its outcome is read from the events it emits.
  std::future<void> start(IncomingJob j) {
    return boost::asio::co_spawn(rt_.executor(), run_incoming_command(std::move(j), timing_),
                                 boost::asio::use_future);
  }

  // Runs until the command ends on its own, or, when `waits` is given, is stopped at that many
  // "waiting" events. Returns the final event.
  progress::ProgressEvent run_to_end(std::optional<std::string> transfer = std::nullopt,
                                     std::optional<std::size_t> waits = std::nullopt) {
    // `seen` and `waits` live only for this call. The hook counts "waiting" events and sets the
    // stop flag when the count reaches `waits`. Without `waits`, the run must end by itself within
    // 60 s.
    std::size_t seen = 0;
    StopFlag stop = stop_;
    events_->on_event([&seen, waits, stop](const progress::ProgressEvent& e) {
      if (waits && e.phase == "waiting" && ++seen == *waits) {
        stop.set();
      }
    });
    auto done = start(job(std::move(transfer)));
    EXPECT_EQ(done.wait_for(60s), std::future_status::ready);
    // get() rethrows anything the command threw.
    done.get();
    // The hook captures `seen` by reference, so it is cleared before this frame ends.
    events_->on_event({});
    auto all = events_->events();
    EXPECT_FALSE(all.empty());
    // A default event is returned when nothing was emitted, so callers can still read fields after
    // the failed expectation.
    return all.empty() ? progress::ProgressEvent{} : all.back();
  }

  // A new run over the same destination, checkpoint and client.
  void next_run() {
    // The previous flag may already be set. A fresh log makes waiting counts and the final event
    // belong to this run only.
    stop_ = StopFlag();
    events_ = std::make_shared<EventLog>();
  }

  std::string user_id() {
    // Dereferences the user id without a check, so it needs a signed-in session.
    auto session = run(api_->session.lock());
    return *session->user->id;
  }

  fs::path checkpoint_path() {
    // The path depends on the config directory, the service URL, the signed-in user and the
    // destination, so a test that changes any of these reaches a different file.
    auto path = live_state_path(config_dir() / "incoming", url(), user_id(), destination_.native());
    EXPECT_TRUE(path);
    return *path;
  }

  MirrorState checkpoint() {
    auto state = read_live_state(read_file(checkpoint_path()));
    // On a parse failure the error text is recorded and an empty state is returned, so the test
    // continues.
    EXPECT_TRUE(state) << (state ? "" : state.error().text);
    return state ? *state : MirrorState{};
  }

  // Lists the ".download.json" ledgers in a package folder; an empty list means no live download
  // is left unfinished there.
  std::vector<std::string> ledgers_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) {
      const auto name = entry.path().filename().string();
      if (name.ends_with(".download.json")) {
        out.push_back(name);
      }
    }
    return out;
  }

  std::size_t count(std::string_view method, std::string_view path) {
    return requests(method, path).size();
  }

  void fault(json rule) { queue_fault(std::move(rule)); }

  std::shared_ptr<api::ApiClient> api_;
  tovrel::testing::TempDir dest_dir_;
  fs::path destination_;
  std::string typed_destination_;
  IncomingTiming timing_;
  StopFlag stop_;
  std::shared_ptr<EventLog> events_ = std::make_shared<EventLog>();
};

// Runs that end in "cancelled" or "error" carry no destDir.
void expect_final(const progress::ProgressEvent& e, std::string_view phase,
                  std::optional<std::string> error = std::nullopt) {
  EXPECT_EQ(e.taskId, "incoming");
  EXPECT_EQ(e.kind, "download");
  EXPECT_EQ(e.phase, phase);
  EXPECT_EQ(e.error, error);
  EXPECT_EQ(e.destDir, std::nullopt);
}

// "done" reports the destination as typed, not as resolved, with zero doneBytes and fileCount.
void expect_done(const progress::ProgressEvent& e, const std::string& typed) {
  EXPECT_EQ(e.taskId, "incoming");
  EXPECT_EQ(e.kind, "download");
  EXPECT_EQ(e.phase, "done");
  EXPECT_EQ(e.error, std::nullopt);
  EXPECT_EQ(e.destDir, typed);
  EXPECT_EQ(e.doneBytes, 0u);
  EXPECT_EQ(e.fileCount, 0u);
}

// Listing and passes.

TEST_F(Receiver, ListsEveryPageFirstAndReceivesEachPackageIntoItsOwnFolder) {
  // A page size of 2 for five packages gives three listing pages: 2, 2 and 1 package.
  control("POST", "/settings", {{"incomingPageSize", 2}});
  for (int i = 1; i <= 5; ++i) {
    const std::string n = std::to_string(i);
    seed({{"id", "tr_p" + n},
          {"folderName", "Pack" + n},
          {"closed", true},
          {"files", text_files("p" + n + "_", 1)}});
  }
  // Stopping at the first "waiting" event ends the run after one full pass.
  expect_final(run_to_end(std::nullopt, 1), "cancelled");

  const auto listing = requests("GET", kListing);
  ASSERT_EQ(listing.size(), 3u);
  EXPECT_EQ(listing[0]["query"], "");
  EXPECT_TRUE(listing[1]["query"].get<std::string>().starts_with("cursor="));
  EXPECT_TRUE(listing[2]["query"].get<std::string>().starts_with("cursor="));
  // The whole list before the first package.
  EXPECT_LT(listing[2]["seq"].get<int>(), requests("GET", live_path("*"))[0]["seq"].get<int>());

  // Each package has its own folder and a closed, inactive receipt, and no ledger is left in any
  // folder.
  const auto state = checkpoint();
  ASSERT_EQ(state.packages.size(), 5u);
  for (int i = 1; i <= 5; ++i) {
    const std::string n = std::to_string(i);
    EXPECT_EQ(read_file(destination_ / ("Pack" + n) / ("p" + n + "_0.txt")), "p" + n + "_ file 0");
    const auto& receipt = state.packages.at("tr_p" + n);
    EXPECT_EQ(receipt.folder, "Pack" + n);
    EXPECT_EQ(receipt.received.size(), 1u);
    EXPECT_FALSE(receipt.active);
    EXPECT_TRUE(receipt.closed);
    EXPECT_TRUE(ledgers_in(destination_ / ("Pack" + n)).empty());
  }
  const auto waits = events_->waiting();
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_EQ(waits[0].destDir, destination_.string());
  EXPECT_EQ(waits[0].error, std::nullopt);

  // Closed receipts cost no request in later runs.
  next_run();
  // Two passes of the second run make no live GET, since the five receipts are already closed.
  // Listing GETs reach 9: 3 from the first run plus 3 for each of the two passes.
  expect_final(run_to_end(std::nullopt, 2), "cancelled");
  EXPECT_EQ(count("GET", live_path("*")), 5u);
  EXPECT_EQ(count("GET", kListing), 9u);
}

TEST_F(Receiver, ACursorRepeatedWithinOnePassFailsButNotAcrossPasses) {
  const json again = {{"packages", json::array()}, {"nextCursor", "c1"}};
  const json last = {{"packages", json::array()}, {"nextCursor", nullptr}};
  // Each pass gets "c1" and then a null cursor, so "c1" repeats only across the two passes. The
  // four listing GETs show both passes finished.
  for (const auto& body : {again, last, again, last}) {
    fault({{"path", kListing},
           {"method", "GET"},
           {"kind", "status"},
           {"status", 200},
           {"body", body}});
  }
  expect_final(run_to_end(std::nullopt, 2), "cancelled");
  EXPECT_EQ(count("GET", kListing), 4u);

  next_run();
  // Here "c1" comes twice inside one pass, which ends the run before any "waiting" event.
  fault({{"path", kListing},
         {"method", "GET"},
         {"kind", "status"},
         {"status", 200},
         {"body", again},
         {"times", 2}});
  expect_final(run_to_end(), "error", "Incoming pagination did not advance.");
  EXPECT_TRUE(events_->waiting().empty());
}

TEST_F(Receiver, GonePackagesAreSkippedOnlyInListingMode) {
  // The same check runs once for 404 and once for 410, each with its own pair of packages.
  for (const int status : {404, 410}) {
    SCOPED_TRACE(status);
    const std::string n = std::to_string(status);
    const std::string gone_id = "tr_gone" + n;
    const std::string here = "Here" + n;
    seed({{"id", gone_id},
          {"folderName", "Gone" + n},
          {"closed", true},
          {"files", text_files("g", 1)}});
    seed({{"id", "tr_here" + n},
          {"folderName", here},
          {"closed", true},
          {"files", text_files("h", 1)}});
    const std::string code = "E" + n;
    const json gone = {{"path", live_path(gone_id)},
                       {"method", "GET"},
                       {"kind", "status"},
                       {"status", status},
                       {"body", {{"code", code}, {"message", "gone"}}}};
    // Listing mode: the gone package is skipped without a folder or receipt, while the other
    // package is still received.
    next_run();
    fault(gone);
    expect_final(run_to_end(std::nullopt, 1), "cancelled");
    EXPECT_FALSE(fs::exists(destination_ / ("Gone" + n)));
    EXPECT_EQ(read_file(destination_ / here / "h0.txt"), "h file 0");
    EXPECT_FALSE(checkpoint().packages.contains(gone_id));

    // When the gone package is the requested transfer, the same answer ends the run with the
    // body's code as the error.
    next_run();
    fault(gone);
    expect_final(run_to_end(gone_id), "error", code);
    EXPECT_TRUE(events_->waiting().empty());
    EXPECT_FALSE(fs::exists(destination_ / ("Gone" + n)));
    control("POST", "/incoming/" + gone_id, {{"closed", true}});
    // Out of the listing for the next round.
    fault({{"path", live_path(gone_id)},
           {"method", "GET"},
           {"kind", "status"},
           {"status", 404},
           {"times", 0},
           {"body", {{"code", "X"}, {"message", "x"}}}});
  }
}

TEST_F(Receiver, ALiveStateOfAnotherPackageEndsTheRun) {
  // The fake's answer for tr_asked names tr_other instead.
  seed({{"id", "tr_asked"}, {"folderName", "Asked"}, {"files", text_files("a", 1)}});
  const json other = {{"id", "tr_other"},      {"title", nullptr}, {"status", "OPEN"},
                      {"folderName", "Other"}, {"closed", false},  {"files", json::array()}};
  // The mismatch ends the run both in listing mode and when tr_asked is requested, and neither
  // folder name is created.
  for (const bool requested : {false, true}) {
    next_run();
    fault({{"path", live_path("tr_asked")},
           {"method", "GET"},
           {"kind", "status"},
           {"status", 200},
           {"body", other}});
    expect_final(run_to_end(requested ? std::optional<std::string>("tr_asked") : std::nullopt),
                 "error", "Package identity changed.");
    EXPECT_FALSE(fs::exists(destination_ / "Asked"));
    EXPECT_FALSE(fs::exists(destination_ / "Other"));
  }
}

TEST_F(Receiver, ATakenNameGetsASuffixAndADeletedFolderStartsOver) {
  // An existing directory with the package's name forces a suffix. The original is left empty, and
  // the receipt records "Photos_1".
  fs::create_directory(destination_ / "Photos");
  seed({{"id", "tr_photos"}, {"folderName", "Photos"}, {"files", text_files("img", 2)}});
  expect_final(run_to_end(std::nullopt, 1), "cancelled");
  EXPECT_EQ(read_file(destination_ / "Photos_1" / "img1.txt"), "img file 1");
  EXPECT_TRUE(fs::is_empty(destination_ / "Photos"));
  EXPECT_EQ(checkpoint().packages.at("tr_photos").folder, "Photos_1");
  EXPECT_EQ(count("POST", live_path("tr_photos")), 1u);

  // A later pass of the same run finds nothing new: no second live download.
  next_run();
  expect_final(run_to_end(std::nullopt, 2), "cancelled");
  EXPECT_EQ(count("POST", live_path("tr_photos")), 1u);

  // After the recorded folder is deleted, the next run receives both files again into the same
  // recorded name. This takes a second live POST.
  fs::remove_all(destination_ / "Photos_1");
  next_run();
  expect_final(run_to_end(std::nullopt, 1), "cancelled");
  EXPECT_EQ(read_file(destination_ / "Photos_1" / "img0.txt"), "img file 0");
  EXPECT_EQ(read_file(destination_ / "Photos_1" / "img1.txt"), "img file 1");
  EXPECT_EQ(count("POST", live_path("tr_photos")), 2u);
  const auto receipt = checkpoint().packages.at("tr_photos");
  EXPECT_EQ(receipt.folder, "Photos_1");
  EXPECT_EQ(receipt.received.size(), 2u);
}

TEST_F(Receiver, APackageFolderSwappedForALinkOrAFileIsRefusedAndNothingIsWrittenThere) {
  seed({{"id", "tr_pkg"}, {"folderName", "Pkg"}, {"files", text_files("f", 1)}});
  expect_final(run_to_end(std::nullopt, 1), "cancelled");
  ASSERT_EQ(read_file(destination_ / "Pkg" / "f0.txt"), "f file 0");
  // Adds a file on the fake, so the next run has something to write into Pkg.
  control("POST", "/incoming/tr_pkg", {{"files", {{{"name", "new.txt"}, {"content", "new"}}}}});

  tovrel::testing::TempDir outside;
  fs::create_directory(destination_ / "Inside");
  // Pkg is replaced by a link to a directory outside the destination, by a link to one inside it,
  // and by a plain file.
  const std::vector<std::function<void(const fs::path&)>> swaps = {
      [&](const fs::path& p) { fs::create_directory_symlink(outside.path(), p); },
      [&](const fs::path& p) { fs::create_directory_symlink(destination_ / "Inside", p); },
      [](const fs::path& p) { std::ofstream(p) << "a file"; },
  };
  for (std::size_t i = 0; i < swaps.size(); ++i) {
    SCOPED_TRACE(i);
    fs::remove_all(destination_ / "Pkg");
    swaps[i](destination_ / "Pkg");
    next_run();
    expect_final(run_to_end(std::nullopt, 1), "error",
                 "The package folder changed. Choose a safe destination.");
    EXPECT_TRUE(fs::is_empty(outside.path()));
    EXPECT_TRUE(fs::is_empty(destination_ / "Inside"));
    // The refusal keeps the receipt's folder name, and the live POST count stays at 1 across all
    // three cases.
    EXPECT_EQ(checkpoint().packages.at("tr_pkg").folder, "Pkg");
  }
  EXPECT_EQ(count("POST", live_path("tr_pkg")), 1u);
}

TEST_F(Receiver, SixHundredNewFilesGoInLiveDownloadsOf256256And88InLiveOrder) {
  seed({{"id", "tr_many"},
        {"folderName", "Many"},
        {"closed", true},
        {"files", text_files("m", 600)}});
  std::vector<std::string> live_order;
  // The fake's listing gives the file ids in the order the live downloads must send them.
  const auto listed = control("GET", "/incoming");
  for (const auto& f : listed["packages"][0]["files"]) {
    live_order.push_back(f["fileId"]);
  }
  ASSERT_EQ(live_order.size(), 600u);

  expect_done(run_to_end("tr_many"), destination_.string());
  const auto posts = requests("POST", live_path("tr_many"));
  ASSERT_EQ(posts.size(), 3u);
  std::vector<std::string> sent;
  std::vector<std::size_t> sizes;
  for (const auto& post : posts) {
    sizes.push_back(post["body"]["fileIds"].size());
    for (const auto& id : post["body"]["fileIds"]) {
      sent.push_back(id);
    }
  }
  // 600 ids split at most 256 per POST: 256 + 256 + 88.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{256, 256, 88}));
  EXPECT_EQ(sent, live_order);
  // Spot-checks the first and last file of each batch boundary.
  for (const int i : {0, 255, 256, 599}) {
    const std::string n = std::to_string(i);
    EXPECT_EQ(read_file(destination_ / "Many" / ("m" + n + ".txt")), "m file " + n);
  }
  const auto receipt = checkpoint().packages.at("tr_many");
  EXPECT_EQ(receipt.received.size(), 600u);
  EXPECT_FALSE(receipt.active);
  EXPECT_TRUE(receipt.closed);
  EXPECT_TRUE(ledgers_in(destination_ / "Many").empty());
}

// Live downloads the service no longer knows.

TEST_F(Receiver, OnlyTheExactCodeRestartsALiveDownloadWithTheSameIds) {
  struct Case {
    std::string code;
    bool restarts;
  };
  // `round` gives each case its own package and folder, so earlier cases leave nothing behind for
  // later ones.
  int round = 0;
  for (const auto& c : {Case{"INVALID_DOWNLOAD_ID", true}, Case{"INVALID_DOWNLOAD", false},
                        Case{"invalid_download_id", false}}) {
    SCOPED_TRACE(c.code);
    const std::string id = "tr_pkg" + std::to_string(++round);
    const std::string folder = "Pkg" + std::to_string(round);
    seed({{"id", id}, {"folderName", folder}, {"closed", true}, {"files", text_files("f", 2)}});
    next_run();
    fault({{"path", "/api/desktop/v1/downloads/*/manifest"},
           {"method", "GET"},
           {"kind", "status"},
           {"status", 404},
           {"body", {{"code", c.code}, {"message", "no"}}}});
    const auto final_event = run_to_end(id);
    const auto posts = requests("POST", live_path(id));
    // Only the exact upper-case code restarts the download, and the second POST repeats the first
    // body. Any other code ends the run with that code and leaves the download active in the
    // checkpoint.
    if (c.restarts) {
      expect_done(final_event, destination_.string());
      ASSERT_EQ(posts.size(), 2u);
      EXPECT_EQ(posts[1]["body"], posts[0]["body"]);
      EXPECT_EQ(read_file(destination_ / folder / "f1.txt"), "f file 1");
      EXPECT_EQ(checkpoint().packages.at(id).received.size(), 2u);
      EXPECT_TRUE(ledgers_in(destination_ / folder).empty());
    } else {
      expect_final(final_event, "error", c.code);
      EXPECT_EQ(posts.size(), 1u);
      EXPECT_TRUE(checkpoint().packages.at(id).active);
    }
  }
}

TEST_F(Receiver, RestartsStopAfterThreeInARowWithTheLastError) {
  seed({{"id", "tr_pkg"}, {"folderName", "Pkg"}, {"closed", true}, {"files", text_files("f", 1)}});
  // Every manifest GET fails with the restart code.
  fault({{"path", "/api/desktop/v1/downloads/*/manifest"},
         {"method", "GET"},
         {"kind", "status"},
         {"status", 404},
         {"times", 0},
         {"body", {{"code", "INVALID_DOWNLOAD_ID"}, {"message", "no"}}}});
  expect_final(run_to_end("tr_pkg"), "error", "INVALID_DOWNLOAD_ID");
  const auto posts = requests("POST", live_path("tr_pkg"));
  // Four POSTs and four manifests: the first attempt plus three restarts in a row, after which the
  // last error ends the run.
  EXPECT_EQ(posts.size(), 4u);
  EXPECT_EQ(count("GET", "/api/desktop/v1/downloads/*/manifest"), 4u);
  // The checkpoint names the newest download, and only its ledger is left.
  const auto active = checkpoint().packages.at("tr_pkg").active;
  ASSERT_TRUE(active);
  const auto manifests = requests("GET", "/api/desktop/v1/downloads/*/manifest");
  EXPECT_EQ(manifests[3]["path"], "/api/desktop/v1/downloads/" + active->download_id + "/manifest");
  EXPECT_EQ(ledgers_in(destination_ / "Pkg").size(), 1u);
}

TEST_F(Receiver, ARestartMovesTheLedgerSoFinishedFilesAreNotFetchedAgain) {
  seed({{"id", "tr_pkg"}, {"folderName", "Pkg"}, {"closed", true}, {"files", text_files("f", 2)}});
  // One of the two storage GETs fails for good: the other file is published and in the ledger.
  fault({{"path", "/storage/*"},
         {"method", "GET"},
         {"kind", "status"},
         {"status", 404},
         {"bodyText", "gone"}});
  // The failed storage GET ends the first run, leaving an active download and one ledger.
  expect_final(run_to_end("tr_pkg"), "error", "DOWNLOAD_HTTP_404");
  const auto first = checkpoint().packages.at("tr_pkg").active;
  ASSERT_TRUE(first);
  ASSERT_EQ(ledgers_in(destination_ / "Pkg").size(), 1u);
  const std::size_t gets_before = count("GET", "/storage/*");

  // Expiring the fake's downloads makes the next run restart, shown by the second live POST. Only
  // one more storage GET follows, because the ledger keeps the already finished file.
  control("POST", "/downloads/expire", json::object());
  next_run();
  expect_done(run_to_end("tr_pkg"), destination_.string());
  EXPECT_EQ(count("POST", live_path("tr_pkg")), 2u);
  EXPECT_EQ(count("GET", "/storage/*") - gets_before, 1u);
  EXPECT_EQ(read_file(destination_ / "Pkg" / "f0.txt"), "f file 0");
  EXPECT_EQ(read_file(destination_ / "Pkg" / "f1.txt"), "f file 1");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(destination_ / "Pkg")) {
    ++entries;
  }
  EXPECT_EQ(entries, 2u);  // no second copy, no ledger, no partial file
  const auto receipt = checkpoint().packages.at("tr_pkg");
  EXPECT_FALSE(receipt.active);
  EXPECT_TRUE(receipt.closed);
}

// How a failed pass ends or holds the run.

TEST_F(Receiver, OutagesAreWaitedOutAndOtherFailuresEndTheRun) {
  struct Case {
    json fault;
    std::optional<std::string> error;  // none: waited out
  };
  // Builds a listing fault with the given status and a body whose code is "E" plus that status.
  const auto status = [](int s) {
    const std::string code = "E" + std::to_string(s);
    return json{{"path", kListing},
                {"method", "GET"},
                {"kind", "status"},
                {"status", s},
                {"body", {{"code", code}, {"message", "m"}}}};
  };
  // A cut connection, 429, 500 and 503 are waited out. 404, 408 and 425 end the run after a single
  // listing.
  const std::vector<Case> cases = {
      {{{"path", kListing}, {"method", "GET"}, {"kind", "cut"}, {"cutAfter", 5}}, std::nullopt},
      {status(429), std::nullopt},
      {status(500), std::nullopt},
      {status(503), std::nullopt},
      {status(404), "E404"},
      {status(408), "E408"},
      {status(425), "E425"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault.dump());
    next_run();
    // Clears the request log, so the listing counts below belong to this case only.
    control("POST", "/log/clear", json::object());
    fault(c.fault);
    const auto final_event = run_to_end(std::nullopt, 2);
    const auto waits = events_->waiting();
    const auto listing = requests("GET", kListing);
    if (c.error) {
      expect_final(final_event, "error", c.error);
      EXPECT_TRUE(waits.empty());
      EXPECT_EQ(listing.size(), 1u);
      continue;
    }
    expect_final(final_event, "cancelled");
    ASSERT_EQ(waits.size(), 2u);
    EXPECT_EQ(waits[0].error, std::string(kRetrying));
    EXPECT_EQ(waits[0].destDir, destination_.string());
    EXPECT_EQ(waits[1].error, std::nullopt);
    ASSERT_EQ(listing.size(), 2u);
    // The retry comes no sooner than timing_.after_outage (300 ms) after the failed listing.
    EXPECT_GE(listing[1]["at"].get<double>() - listing[0]["at"].get<double>(), 0.3);
  }
}

TEST_F(Receiver, AnIoFailureOfAPassEndsTheRun) {
  seed({{"id", "tr_pkg"}, {"folderName", "Pkg"}, {"files", text_files("f", 1)}});
  // Holding the listing keeps the run inside its first pass while the config directory is
  // replaced.
  fault({{"path", kListing}, {"method", "GET"}, {"kind", "hold"}});
  auto done = start(job());
  ASSERT_TRUE(control("POST", "/wait", {{"path", kListing}, {"fault", "hold"}})["ok"]);
  // The checkpoint can no longer be written.
  fs::remove_all(config_dir() / "incoming");
  // A plain file where the checkpoint's directory belongs makes the pass's checkpoint write fail.
  std::ofstream(config_dir() / "incoming") << "in the way";
  release_held();
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  const auto final_event = events_->events().back();
  EXPECT_EQ(final_event.phase, "error");
  EXPECT_TRUE(final_event.error.value_or("").starts_with("io error: persist live transfer state"))
      << final_event.error.value_or("");
  EXPECT_TRUE(events_->waiting().empty());
}

TEST_F(Receiver, AChangedSignInEndsTheRunAsNotSignedIn) {
  // Each case changes one part of the session during the wait: the server URL, the user id or the
  // refresh token.
  const std::vector<std::function<void(api::SessionState&)>> changes = {
      [](api::SessionState& s) { s.serverUrl = "http://127.0.0.1:9"; },
      [](api::SessionState& s) { s.user->id = "someone-else"; },
      [](api::SessionState& s) { s.refreshToken.reset(); },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    SCOPED_TRACE(i);
    next_run();
    // A longer pause gives time to change the session before the next pass.
    timing_.after_pass = 300ms;
    auto done = start(job());
    ASSERT_TRUE(events_->wait_for_waiting(1));
    {
      auto session = run(api_->session.lock());
      auto original = *session;
      changes[i](*session);
      // Unlocked before waiting, so the loop can read the changed session.
      session.unlock();
      ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
      auto restore = run(api_->session.lock());
      *restore = original;
    }
    expect_final(events_->events().back(), "error", "not signed in");
    // The one "waiting" event comes from the pass before the change.
    EXPECT_EQ(events_->waiting().size(), 1u);
  }
}

// The requested transfer of get --when-ready.

TEST_F(Receiver, ARequestedTransferEndsDoneOnceClosedAndReceived) {
  // The typed destination is a symlink to "real". Waiting events report the resolved path, and the
  // done event reports the typed one.
  fs::create_directory(dest_dir_.path() / "real");
  fs::create_directory_symlink(dest_dir_.path() / "real", dest_dir_.path() / "typed");
  destination_ = fs::canonical(dest_dir_.path() / "real");
  typed_destination_ = (dest_dir_.path() / "typed").string();

  seed({{"id", "tr_live"}, {"folderName", "Live"}, {"files", text_files("early", 1)}});
  auto done = start(job("tr_live"));
  ASSERT_TRUE(events_->wait_for_waiting(1));
  // Closing the package while adding a file makes the next pass receive "late.txt" and end the run
  // as done.
  control("POST", "/incoming/tr_live",
          {{"closed", true}, {"files", {{{"name", "late.txt"}, {"content", "late"}}}}});
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  expect_done(events_->events().back(), typed_destination_);
  EXPECT_EQ(events_->waiting().front().destDir, destination_.string());
  EXPECT_EQ(read_file(destination_ / "Live" / "early0.txt"), "early file 0");
  EXPECT_EQ(read_file(destination_ / "Live" / "late.txt"), "late");
  // A requested transfer is fetched directly, with no listing.
  EXPECT_EQ(count("GET", kListing), 0u);

  // Already closed in the checkpoint: done at once, without a request for it.
  next_run();
  const std::size_t lives = count("GET", live_path("tr_live"));
  expect_done(run_to_end("tr_live"), typed_destination_);
  EXPECT_TRUE(events_->waiting().empty());
  EXPECT_EQ(count("GET", live_path("tr_live")), lives);
}

TEST_F(Receiver, StopEndsARunHeldInAServiceCallWithinHalfASecond) {
  fault({{"path", kListing}, {"method", "GET"}, {"kind", "hold"}});
  auto done = start(job());
  // Waits until the fake is holding the listing request.
  ASSERT_TRUE(control("POST", "/wait", {{"path", kListing}, {"fault", "hold"}})["ok"]);
  const auto stopped_at = std::chrono::steady_clock::now();
  stop_.set();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 500ms);
  expect_final(events_->events().back(), "cancelled");
  // The cancellation is the only event: no pass finished, so no "waiting" event came first.
  EXPECT_EQ(events_->events().size(), 1u);
}

// Start-up.

TEST_F(Receiver, StartUpFailuresEndTheRunAndLeaveTheCheckpointAlone) {
  const auto file = dest_dir_.path() / "a-file";
  std::ofstream(file) << "x";
  typed_destination_ = (dest_dir_.path() / "missing").string();
  // A missing destination fails with an io error before anything is fetched.
  const auto missing = run_to_end();
  EXPECT_EQ(missing.phase, "error");
  EXPECT_TRUE(missing.error.value_or("").starts_with("io error: ")) << missing.error.value_or("");

  next_run();
  typed_destination_ = file.string();
  expect_final(run_to_end(), "error", "Choose an existing download directory.");
  typed_destination_.clear();

  // The directory must exist so the damaged and foreign checkpoints below can be written in place.
  fs::create_directories(config_dir() / "incoming");
  for (const std::string& content : {std::string("{"), std::string()}) {
    next_run();
    std::ofstream(checkpoint_path(), std::ios::binary) << content;
    // Both the truncated JSON and the empty file are refused and left byte for byte as they were.
    expect_final(run_to_end(), "error", "The saved incoming checkpoint is damaged.");
    EXPECT_EQ(read_file(checkpoint_path()), content);
  }

  next_run();
  MirrorState foreign;
  foreign.origin = url();
  foreign.user_id = "someone-else";
  foreign.destination = destination_.string();
  const auto foreign_bytes = serialize_live_state(foreign);
  ASSERT_TRUE(foreign_bytes);
  std::ofstream(checkpoint_path(), std::ios::binary) << *foreign_bytes;
  expect_final(run_to_end(), "error", "Incoming checkpoint belongs to another account or folder.");
  EXPECT_EQ(read_file(checkpoint_path()), *foreign_bytes);
  // Removed, so the remaining cases start with no checkpoint.
  fs::remove(checkpoint_path());

  next_run();
  // Holding the destination's lock makes the run refuse it.
  auto held = lock_incoming_destination(destination_);
  ASSERT_TRUE(held);
  expect_final(run_to_end(), "error", "This directory already has an active incoming download.");
  held->release();

  next_run();
  // A new client that never logged in fails sign-in before any listing.
  api_ = client();
  expect_final(run_to_end(), "error", "not signed in");
  EXPECT_EQ(count("GET", kListing), 0u);
}

}  // namespace
}  // namespace tovrel::incoming
