// The driver of the push rows of the fault table. Each case pushes a small tree (a file that goes
// by one PUT and one that goes in two parts) in process through the push command's entry, in
// --json mode so that a failed transfer's line carries the engine's own error text, with every
// wait of the engine shortened. The row decides where the fault goes and what situation makes
// the program send that kind of request; the rerun then has to finish without sending again any
// storage PUT whose success reached the program.

#include <gmock/gmock.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli_error.hpp"
#include "cli/parsed_args.hpp"
#include "cli/push_command.hpp"
#include "core/api/auth_calls.hpp"
#include "core/async/time.hpp"
#include "core/base/crc32.hpp"
#include "core/net/http_client.hpp"
#include "core/upload/upload_run.hpp"
#include "tests/unit/faults/fault_matrix.hpp"

namespace tovrel::faults {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// What has to happen before the faulted run for the row's request to be sent at all.
enum class Setup : std::uint8_t {
  None,
  // The held access token is past its reuse age, so the command refreshes it first.
  StaleAccessToken,
  // The service has no Desktop initialisation (404): files move to the Web route.
  NoDesktopInit,
  // An earlier run uploaded every part and then failed its completion with a 403 and kept its
  // state, so this run asks for the upload's status.
  ResumedMultipart,
  // A completion is rejected for good (400), so the failed session is discarded and its
  // unfinished upload aborted.
  DiscardedSession,
};

enum class Files : std::uint8_t { SingleAndMultipart, MultipartOnly };

struct PushRow {
  std::string_view request;
  std::string_view method;
  std::string_view path;
  bool storage;
  Files files;
  Setup setup;
};

// clang-format off
constexpr PushRow kPushRows[] = {
    {"Refresh",          "POST",   "/api/desktop/v1/auth/refresh",     false, Files::SingleAndMultipart, Setup::StaleAccessToken},
    {"CreateTransfer",   "POST",   "/api/desktop/v1/transfers",        false, Files::SingleAndMultipart, Setup::None},
    {"Register",         "POST",   "/api/transfers/*/files",           false, Files::SingleAndMultipart, Setup::None},
    {"InitDesktop",      "POST",   "/api/desktop/v1/uploads/init",     false, Files::SingleAndMultipart, Setup::None},
    {"InitWeb",          "POST",   "/api/transfers/*/uploads",         false, Files::SingleAndMultipart, Setup::NoDesktopInit},
    {"Status",           "GET",    "/api/desktop/v1/uploads/*/status", false, Files::MultipartOnly,      Setup::ResumedMultipart},
    {"SignParts",        "POST",   "/api/desktop/v1/uploads/*/parts",  false, Files::SingleAndMultipart, Setup::None},
    {"StoragePutSingle", "PUT",    "/storage/tovrel-fake/*-whole",     true,  Files::SingleAndMultipart, Setup::None},
    // The second part, so that the first one is already on its way.
    {"StoragePutPart",   "PUT",    "/storage/tovrel-fake/*-part2",     true,  Files::SingleAndMultipart, Setup::None},
    // One file only: a completion whose failure keeps the state then has its parts to show.
    {"Completion",       "POST",   "/api/desktop/v1/uploads/*/complete", false, Files::MultipartOnly,    Setup::None},
    {"Abort",            "DELETE", "/api/transfers/*/uploads/*",       false, Files::SingleAndMultipart, Setup::DiscardedSession},
    {"Finalize",         "POST",   "/api/transfers/*/finalize",        false, Files::SingleAndMultipart, Setup::None},
};
// clang-format on

constexpr std::string_view kCompletePath = "/api/desktop/v1/uploads/*/complete";
constexpr std::string_view kSessionsFolder = "upload-sessions";

const PushRow& push_row(std::string_view request) {
  for (const PushRow& row : kPushRows) {
    if (row.request == request) {
      return row;
    }
  }
  ADD_FAILURE() << "no push row " << request;
  return kPushRows[0];
}

// Every wait of the engine, short: back-offs, throttles, status delays and idle limits.
async::Task<void> short_sleep(async::Clock::duration /*asked*/) {
  co_await async::sleep(20ms);
}
async::Task<void> short_backoff(std::uint32_t /*attempt*/) {
  co_await async::sleep(20ms);
}

upload::UploadRunTuning short_tuning() {
  upload::UploadRunTuning tuning;
  upload::UploadSessionTuning& session = tuning.session;
  session.backoff = &short_backoff;
  session.creation_sleep = &short_sleep;
  session.file_backoff = &short_backoff;
  session.registration_throttle_wait = 50ms;
  session.file_sleep = &short_sleep;
  session.content.backoff = &short_backoff;
  session.content.parts.backoff = &short_backoff;
  session.content.parts.put.idle = kShortIdle;
  session.content.parts.put.error_body_idle = kShortIdle;
  session.content.completion.status_delay = 50ms;
  session.content.completion.sleep = &short_sleep;
  return tuning;
}

std::string pattern_bytes(std::size_t size, std::uint32_t seed) {
  std::string bytes(size, '\0');
  std::uint32_t x = seed;
  for (char& c : bytes) {
    x = x * 1664525U + 1013904223U;
    c = static_cast<char>(x >> 24);
  }
  return bytes;
}

struct SourceFile {
  std::string name;
  std::string bytes;
};

std::vector<SourceFile> source_files(Files files) {
  std::vector<SourceFile> out;
  if (files == Files::SingleAndMultipart) {
    out.push_back({"small.txt", pattern_bytes(4096, 7)});
  }
  // Two parts of the service's 5 MiB part size: a full one and a short last one.
  out.push_back({"big.bin", pattern_bytes(5 * 1024 * 1024 + 4096, 11)});
  return out;
}

struct PushRunResult {
  int exitCode = 0;
  std::string error;  // the "error: " text, without the prefix; empty on success
  std::string out;
  std::string err;
};

std::string describe(const PushRunResult& r) {
  std::string text = "exit ";
  text += std::to_string(r.exitCode);
  text += "\n--- stdout\n";
  text += r.out.size() > 4000 ? r.out.substr(r.out.size() - 4000) : r.out;
  text += "--- stderr\n";
  text += r.err;
  return text;
}

// The last NDJSON event of a --json run.
json last_event(const std::string& out) {
  std::size_t end = out.size();
  while (end > 0 && out[end - 1] == '\n') {
    --end;
  }
  const std::size_t start = out.rfind('\n', end == 0 ? 0 : end - 1);
  const std::string line = out.substr(start == std::string::npos ? 0 : start + 1,
                                      end - (start == std::string::npos ? 0 : start + 1));
  return json::parse(line, nullptr, false);
}

// What the driver needs of the fixture, which only the fixture's own members may reach.
struct Service {
  std::function<json(std::string, std::string, const json&)> control;
  std::function<json(std::string_view, std::string_view)> requests;
  std::function<std::string(std::string)> raw_get;
  std::function<PushRunResult(std::vector<std::string>, std::shared_ptr<api::ApiClient>)> push;
  std::function<std::shared_ptr<api::ApiClient>(api::SessionState)> client;
  std::function<api::SessionState(const std::shared_ptr<api::ApiClient>&)> session_of;
  std::function<std::shared_ptr<api::ApiClient>()> sign_in;
};

json transfers(const Service& s) {
  return s.control("GET", "/transfers", nullptr)["transfers"];
}

// The pushed transfer holds exactly the source files, byte for byte, and its link is the one
// the run reported.
void expect_transfer_holds(const Service& s, const std::string& link,
                           const std::vector<SourceFile>& files) {
  const json all = transfers(s);
  const auto found =
      std::find_if(all.begin(), all.end(), [&](const json& t) { return t["link"] == link; });
  ASSERT_NE(found, all.end()) << "no transfer has the link " << link;
  const json& t = *found;
  EXPECT_EQ(t["status"], "READY") << t.dump();
  std::map<std::string, json> by_name;
  for (const json& f : t["files"]) {
    by_name[f["name"].get<std::string>()] = f;
  }
  ASSERT_EQ(by_name.size(), files.size()) << t["files"].dump();
  for (const SourceFile& source : files) {
    const auto it = by_name.find(source.name);
    ASSERT_NE(it, by_name.end()) << source.name;
    EXPECT_TRUE(it->second["complete"].get<bool>()) << source.name;
    const std::string stored = s.raw_get("/transfers/" + t["id"].get<std::string>() + "/files/" +
                                         it->second["fileId"].get<std::string>() + "/content");
    EXPECT_EQ(stored.size(), source.bytes.size()) << source.name;
    EXPECT_TRUE(stored == source.bytes) << source.name << ": stored bytes differ";
  }
}

std::size_t saved_states(const fs::path& config_dir) {
  std::size_t count = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(config_dir / kSessionsFolder, ec)) {
    const std::string ext = entry.path().extension().string();
    if (ext == ".json" || ext == ".journal") {
      ++count;
    }
  }
  return count;
}

// Whether the saved state already holds the transfer that its next run continues.
bool saved_state_names_a_transfer(const fs::path& config_dir) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(config_dir / kSessionsFolder, ec)) {
    if (entry.path().extension() == ".json") {
      std::ifstream in(entry.path(), std::ios::binary);
      const json state = json::parse(in, nullptr, false);
      return state.is_object() && state["transferId"].is_string();
    }
  }
  return false;
}

// Storage PUTs whose 2xx answer went out whole: the program learnt that they were stored.
std::set<std::string> acknowledged_puts(const json& entries) {
  std::set<std::string> paths;
  for (const json& e : entries) {
    const bool answered_ok = e["status"].is_number() && e["status"].get<int>() / 100 == 2;
    if (answered_ok && e["fault"].is_null()) {
      paths.insert(e["path"].get<std::string>());
    }
  }
  return paths;
}

std::size_t last_seq(const Service& s) {
  const json all = s.requests("*", "*");
  return all.empty() ? 0 : all.back()["seq"].get<std::size_t>();
}

json requests_after(const Service& s, std::string_view method, std::string_view path,
                    std::size_t seq) {
  json out = json::array();
  for (const json& e : s.requests(method, path)) {
    if (e["seq"].get<std::size_t>() > seq) {
      out.push_back(e);
    }
  }
  return out;
}

void expect_failed_with(const PushRunResult& r, int code, std::string_view error) {
  EXPECT_EQ(r.exitCode, code) << describe(r);
  // gtest's own (POSIX) regular expressions: GCC 12 warns inside std::regex in the sanitizer build.
  EXPECT_THAT(r.error, ::testing::MatchesRegex(std::string(error))) << describe(r);
}

void expect_sent(const PushRunResult& r, const Service& s, const std::vector<SourceFile>& files) {
  ASSERT_EQ(r.exitCode, 0) << describe(r);
  EXPECT_EQ(r.error, "") << describe(r);
  const json done = last_event(r.out);
  ASSERT_TRUE(done.is_object()) << describe(r);
  EXPECT_EQ(done["phase"], "done") << describe(r);
  EXPECT_EQ(done["filesDone"], files.size());
  ASSERT_TRUE(done.contains("link")) << describe(r);
  expect_transfer_holds(s, done["link"].get<std::string>(), files);
}

}  // namespace

void FaultMatrix::run_push_case(const FaultCase& c) {
  const PushRow& row = push_row(c.row->request);
  const Expected& expected = c.expected();

  Service s;
  s.control = [this](std::string method, std::string path, const json& body) {
    return json(control(std::move(method), std::move(path), body));
  };
  s.requests = [this](std::string_view method, std::string_view path) {
    return json(requests(method, path));
  };
  s.raw_get = [this](std::string path) { return control_text("GET", path).second; };
  s.push = [this](std::vector<std::string> paths, std::shared_ptr<api::ApiClient> api) {
    cli::PushArgs args;
    args.paths = std::move(paths);
    args.json = true;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    std::expected<int, cli::CommandError> outcome =
        run(cli::run_push(std::move(args), std::move(api), short_tuning()));
    PushRunResult r;
    r.out = ::testing::internal::GetCapturedStdout();
    r.err = ::testing::internal::GetCapturedStderr();
    if (outcome) {
      r.exitCode = *outcome;
      // A failed transfer writes its one "error: " line itself, with the engine's text.
      if (r.err.starts_with("error: ") && r.err.ends_with("\n")) {
        r.error = r.err.substr(7, r.err.size() - 8);
      } else if (!r.err.empty()) {
        r.error = r.err;
      }
    } else {
      // What the program prints for a command error, with exit code 1.
      r.exitCode = 1;
      r.error = outcome.error().line().substr(7);
    }
    return r;
  };
  s.client = [this, &c](api::SessionState session) {
    auto api = client(std::move(session));
    // The service takes a while to build a reply past the cap; only a stall is to trip the limit.
    api->callLimits.idle =
        c.fault == Fault::OverlongBody ? std::chrono::milliseconds(15000) : kShortIdle;
    api->callLimits.uploadCoolDown = 1s;
    return api;
  };
  s.session_of = [this](const std::shared_ptr<api::ApiClient>& api) {
    auto lock = run(api->session.lock());
    return api::SessionState(*lock);
  };
  s.sign_in = [this, &s]() {
    auto api = s.client({});
    EXPECT_TRUE(sign_in_with_link(api));
    return api;
  };

  // The source tree.
  const std::vector<SourceFile> files = source_files(row.files);
  const fs::path tree = config_dir() / "src";
  fs::create_directories(tree);
  std::vector<std::string> paths;
  for (const SourceFile& f : files) {
    std::ofstream(tree / f.name, std::ios::binary) << f.bytes;
    paths.push_back((tree / f.name).string());
  }

  // Each run is a new process of the program: a new client that starts from the sign-in the
  // previous one left.
  auto api = s.sign_in();
  if (row.setup == Setup::StaleAccessToken) {
    auto lock = run(api->session.lock());
    lock->accessTokenObtainedAt = std::chrono::steady_clock::now() - 2h;
  }
  const auto next_client = [&] { return s.client(s.session_of(api)); };

  const json no_desktop_init = {{"method", "POST"},
                                {"path", "/api/desktop/v1/uploads/init"},
                                {"kind", "status"},
                                {"status", 404},
                                {"body", {{"code", "NOT_FOUND"}, {"message", "No such route."}}},
                                {"times", 0}};
  if (row.setup == Setup::NoDesktopInit) {
    queue_fault(no_desktop_init);
  }
  if (row.setup == Setup::ResumedMultipart) {
    queue_fault(fault_rule(Fault::Expired403, "POST", kCompletePath, false));
    const PushRunResult first = s.push(paths, api);
    expect_failed_with(first, 1, "AccessDenied");
    ASSERT_EQ(saved_states(config_dir()), 1U) << "the kept state of the first run";
    api = next_client();
  }
  if (row.setup == Setup::DiscardedSession) {
    queue_fault({{"method", "POST"},
                 {"path", std::string(kCompletePath)},
                 {"kind", "status"},
                 {"status", 400},
                 {"body", {{"code", "UPLOAD_REJECTED"}, {"message", "Parts do not match."}}},
                 {"times", 1}});
  }
  const std::size_t before_fault = last_seq(s);

  // The faulted run.
  queue_fault(fault_rule(c.fault, row.method, row.path, row.storage));
  const PushRunResult faulted = s.push(paths, api);
  const json pending_after = control("GET", "/faults")["faults"];
  EXPECT_EQ(pending_after.size(), row.setup == Setup::NoDesktopInit ? 1U : 0U)
      << "the fault never met its request: " << pending_after.dump();
  if (c.fault == Fault::Stall) {
    // The stalled request is served after its delay; the rerun starts only once it has been.
    const json waited = control("POST", "/wait",
                                {{"method", std::string(row.method)},
                                 {"path", std::string(row.path)},
                                 {"fault", "delay"},
                                 {"answered", true},
                                 {"count", 1},
                                 {"timeoutMs", 10000}});
    EXPECT_EQ(waited["count"], 1) << waited.dump();
  }
  if (expected.recovers) {
    expect_sent(faulted, s, files);
  } else {
    expect_failed_with(faulted, expected.exitCode, expected.error);
  }
  if (row.setup == Setup::DiscardedSession) {
    // Discarding sends one DELETE for the one started, unfinished upload, whatever it meets.
    // A connection that closed before any reply was one kept alive: the HTTP layer sends the
    // request once more on a new one.
    EXPECT_EQ(requests_after(s, "DELETE", "/api/transfers/*/uploads/*", before_fault).size(),
              c.fault == Fault::DropBeforeReply ? 2U : 1U);
  }
  const bool kept = saved_states(config_dir()) > 0;
  const bool kept_transfer = kept && saved_state_names_a_transfer(config_dir());
  if (expected.recovers) {
    EXPECT_FALSE(kept) << "a finished push leaves no saved state";
  }
  if (!pending_after.empty()) {
    control("POST", "/faults/clear", json::object());
    if (row.setup == Setup::NoDesktopInit) {
      queue_fault(no_desktop_init);
    }
  }

  // A refresh that the service carried out but whose reply never reached the program has spent
  // the old refresh token: the next run finds itself signed out, and the user signs in again.
  if (row.setup == Setup::StaleAccessToken) {
    const json refreshes = requests_after(s, "POST", "/api/desktop/v1/auth/refresh", before_fault);
    // A refresh dropped before any reply is sent once more by the HTTP layer.
    ASSERT_EQ(refreshes.size(), c.fault == Fault::DropBeforeReply ? 2U : 1U) << refreshes.dump();
    const json& refresh = refreshes.back();
    const bool spent = refresh["status"] == 200 && refresh["fault"].is_string() &&
                       refresh["fault"] != "status" && refresh["fault"] != "close";
    if (spent) {
      const std::size_t before_signed_out = transfers(s).size();
      expect_failed_with(s.push(paths, next_client()), 1, "Run tovrel login first\\.");
      EXPECT_EQ(transfers(s).size(), before_signed_out);
      api = s.sign_in();
    }
  }

  // The rerun, without faults, finishes; a kept state finishes its own transfer.
  const std::size_t transfers_before = transfers(s).size();
  const std::size_t before_rerun = last_seq(s);
  api = next_client();
  const PushRunResult rerun = s.push(paths, api);
  expect_sent(rerun, s, files);
  EXPECT_EQ(transfers(s).size(), transfers_before + (kept_transfer ? 0U : 1U))
      << (kept_transfer ? "the rerun continues the kept transfer"
                        : "the rerun makes one new transfer");
  EXPECT_EQ(saved_states(config_dir()), 0U);

  // No run sends again a PUT that an earlier run learnt was stored.
  json earlier = json::array();
  json faulted_puts = json::array();
  json rerun_puts = json::array();
  for (const json& e : s.requests("PUT", "/storage/*")) {
    const std::size_t seq = e["seq"].get<std::size_t>();
    (seq <= before_fault ? earlier : seq <= before_rerun ? faulted_puts : rerun_puts).push_back(e);
  }
  const std::set<std::string> stored_before_fault = acknowledged_puts(earlier);
  for (const json& e : faulted_puts) {
    EXPECT_FALSE(stored_before_fault.contains(e["path"].get<std::string>()))
        << "the faulted run sent again " << e["path"];
    earlier.push_back(e);
  }
  const std::set<std::string> stored_before_rerun = acknowledged_puts(earlier);
  for (const json& e : rerun_puts) {
    EXPECT_FALSE(stored_before_rerun.contains(e["path"].get<std::string>()))
        << "the rerun sent again " << e["path"];
  }
}

}  // namespace tovrel::faults
