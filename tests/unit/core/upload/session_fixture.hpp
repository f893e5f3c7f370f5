/*
 * Builds the starting point for upload-session tests against the local fake service. SetUp signs a
 * client in through the link flow and replaces the session tuning's waits with recorders.
 * new_session writes deterministic source files and persists a fresh resume state for them, and
 * run_session drives run_upload_session from that state. After a run, saved_state, journal and
 * registered_file_ids read back what the session left on disk and what the service was asked.
 * Recorded waits, the context and the options live in fixture fields that every run in one test
 * shares, and TearDown fails the test if the service logged protocol violations.
 */
#pragma once
// A signed-in client of the local service, source files, and a saved upload-session state for
// them: what the tests of the upload session and of the upload of one file start from.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/api/auth_calls.hpp"
#include "core/api/transfers.hpp"
#include "core/base/uuid.hpp"
#include "core/progress/transfer_context.hpp"
#include "core/upload/finalize_options.hpp"
#include "core/upload/resume_rules.hpp"
#include "core/upload/resume_state.hpp"
#include "core/upload/upload_journal.hpp"
#include "core/upload/upload_session.hpp"
#include "tests/unit/core/upload/upload_fixture.hpp"

namespace tovrel::upload::testing {

// "{head}{id}{tail}", built by appending (the optimiser misreads chained concatenations).
inline std::string path_of(std::string_view head, std::string_view id, std::string_view tail) {
  std::string out(head);
  out += id;
  out += tail;
  return out;
}

// Waits recorded instead of taken.
class Sleeps {
 public:
  void add(async::Clock::duration d) {
    std::lock_guard lock(mutex_);
    seen_.push_back(d);
  }
  std::vector<async::Clock::duration> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  // Mutable so the const seen() can lock it; the lock lets durations be recorded and read from
  // different threads.
  mutable std::mutex mutex_;
  std::vector<async::Clock::duration> seen_;
};

// Stands in for a sleep: it records the requested duration and completes at once, so a session's
// pauses cost no real time and the test can assert on their lengths afterwards.
inline async::Task<void> record_sleep(std::shared_ptr<Sleeps> seen, async::Clock::duration d) {
  seen->add(d);
  co_return;
}

// One session's files and its state, saved as a new push would save it.
struct Session {
  std::vector<SelectedFile> files;
  // contents[i] holds the bytes written to files[i]; both are filled in the same loop, so they
  // stay index-aligned.
  std::vector<std::string> contents;
  UploadResumeState state;
  // Where the state JSON was persisted; the journal's path is derived from it through
  // upload_journal_path.
  std::filesystem::path state_path;
};

// Each test gets a newly signed-in client, while the Backoffs and Sleeps lists are created once
// per fixture and collect the waits of every run in that test.
class SessionTest : public api::testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // The sign-in goes through the service's control routes: a pending link sign-in is created and
    // approved with its code before the client logs in with the pending token.
    auto pending = control("POST", "/signin/new", nlohmann::json::object());
    control("POST", "/signin/approve", {{"code", pending["code"]}});
    api_ = client();
    ASSERT_TRUE(run(api::log_in_with_link(api_, pending["pendingToken"].get<std::string>())));
    // bind_front copies the shared_ptr, so the tuning's callbacks and the fixture point at the
    // same recorder and waits recorded during a run show up in these fields.
    tuning_.backoff = std::bind_front(&record_backoff, finalize_waits_);
    tuning_.creation_sleep = std::bind_front(&record_sleep, creation_sleeps_);
    tuning_.file_backoff = std::bind_front(&record_backoff, file_waits_);
    tuning_.file_sleep = std::bind_front(&record_sleep, file_sleeps_);
    // The content backoff and the parts backoff both record into content_waits_, so their
    // durations interleave in one list.
    tuning_.content.backoff = std::bind_front(&record_backoff, content_waits_);
    tuning_.content.parts.backoff = std::bind_front(&record_backoff, content_waits_);
    // Completion polling skips its waits outright instead of recording them.
    tuning_.content.completion.sleep = &skip_wait;
  }

  void TearDown() override {
    control("POST", "/faults/clear", nlohmann::json::object());
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls the held list every 10 ms for up to 10 s after faults are cleared; on timeout the loop
    // simply ends and the violations check still runs.
    while (!control("GET", "/held")["held"].empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(control("GET", "/violations")["violations"].empty())
        << control("GET", "/violations").dump();
    ServiceTest::TearDown();
  }

  // Deterministic pseudo-random bytes: the seed is scrambled into a start value, then each byte
  // takes the top 8 bits of the next step of a linear congruential sequence. Equal size and seed
  // give equal content, and since the seed's multiplier is odd, the seeds 1, 2, 3 used by
  // new_session give distinct start values.
  static std::string content_of(std::uint64_t size, std::uint32_t seed) {
    std::string out(size, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : out) {
      x = x * 1664525u + 1013904223u;
      c = static_cast<char>(x >> 24);
    }
    return out;
  }

  static void write_file(const std::filesystem::path& path, const std::string& content) {
    // Truncates earlier content, so a reused path holds exactly these bytes.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }

  // `count` files of `size` bytes under a folder of their own, and the new state of their
  // session saved under `name`.
  Session new_session(std::size_t count, std::uint64_t size, const std::string& name = "s") {
    Session s;
    // Sources go under src-<name> and state under upload-sessions/<name>.json, so two sessions in
    // one test need different names; with name "s" and count 2 the files are src-s/f0.bin and
    // src-s/f1.bin.
    const auto root = config_dir() / path_of("src-", name, "");
    std::filesystem::create_directories(root);
    std::vector<UploadFileIdentity> identities;
    for (std::size_t i = 0; i < count; ++i) {
      std::string rel = "f";
      rel += std::to_string(i);
      rel += ".bin";
      s.contents.push_back(content_of(size, static_cast<std::uint32_t>(i + 1)));
      write_file(root / rel, s.contents.back());
      s.files.push_back(SelectedFile{root / rel, rel, size});
      // The identity taken here is what the session later checks the files against; a failure is
      // reported, but a default identity is kept so the loop continues.
      auto identity = check_upload_source(s.files.back());
      EXPECT_TRUE(identity) << identity.error().text;
      identities.push_back(identity.value_or(UploadFileIdentity{}));
    }
    s.state.serverUrl = url();
    s.state.creationRequestId = new_uuid_v4();
    s.state.route = "desktop";
    // The digest is computed from options_.bodyBytes as they stand now, so options_ has to hold
    // its final body before new_session is called.
    auto digest = compute_finalize_body_digest(options_.bodyBytes, s.state.creationRequestId);
    EXPECT_TRUE(digest);
    s.state.finalizeBodySha256 = digest.value_or("");
    auto entries = make_upload_request_ids(identities);
    EXPECT_TRUE(entries);
    s.state.files = entries.value_or(std::vector<UploadResumeFile>{});
    const auto folder = config_dir() / "upload-sessions";
    std::filesystem::create_directories(folder);
    s.state_path = folder / path_of("", name, ".json");
    // Persisted before any run, so the session starts from a state file already on disk.
    EXPECT_TRUE(run(persist_upload_resume_state(s.state_path, s.state)));
    return s;
  }

  std::shared_ptr<progress::TransferContext> new_context(const Session& s) {
    // The total is the sum of the file sizes (two 1000-byte files give 2000), and the file count
    // goes alongside it; limits come from the signed-in client, so permits are drawn from its
    // gates.
    std::uint64_t total = 0;
    for (const auto& f : s.files) {
      total += f.size;
    }
    auto context = progress::new_transfer_context(sink_, "send", "upload", total,
                                                  static_cast<std::uint32_t>(s.files.size()));
    context->limits = api_->limits;
    return context;
  }

  // The session's context with the fixture's context and waits.
  UploadRun session_run(const Session& s, std::shared_ptr<api::ApiClient> api, StopFlag stop) {
    // Reads context_, which is why run_session assigns a fresh context before calling this.
    return UploadRun{std::move(api), context_, std::move(stop), s.state_path, tuning_};
  }

  Result<UploadOutcome> run_session(Session& s, bool finalize = true, StopFlag stop = {}) {
    // A new context per run, so progress from an earlier run of the same session does not carry
    // over; finalize is passed straight to run_upload_session.
    context_ = new_context(s);
    const UploadRun session = session_run(s, api_, std::move(stop));
    return run(run_upload_session(session, s.files, options_, s.state, finalize));
  }

  // The state file as a resume would read it: the saved document and its journal replayed.
  UploadResumeState saved_state(const Session& s) {
    std::ifstream in(s.state_path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A missing or unreadable file yields empty text, which fails the read; a default state then
    // goes into the replay.
    auto state = read_upload_resume_state(text);
    EXPECT_TRUE(state) << (state ? "" : state.error().text);
    UploadResumeState out = state.value_or(UploadResumeState{});
    EXPECT_TRUE(replay_upload_journal_blocking(s.state_path, out));
    return out;
  }

  // The journal's lines as JSON values.
  std::vector<nlohmann::json> journal(const Session& s) {
    std::vector<nlohmann::json> lines;
    std::ifstream in(upload_journal_path(s.state_path), std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
      // Each line must be one JSON value; nlohmann::json::parse throws otherwise, which ends the
      // test with an exception.
      lines.push_back(nlohmann::json::parse(line));
    }
    return lines;
  }

  std::set<std::string> registered_file_ids(const std::string& transfer_id) {
    std::set<std::string> ids;
    // Each POST to this transfer's files route adds its fileId; the set collapses repeated
    // registrations of one id.
    for (const auto& entry : requests("POST", path_of("/api/transfers/", transfer_id, "/files"))) {
      ids.insert(entry["body"]["fileId"].get<std::string>());
    }
    return ids;
  }

  // The sender token is a credential: no error text may carry it.
  static void expect_no_token(const CoreError& e, const UploadResumeState& state) {
    // An ASSERT inside a helper returns only from the helper, so a state without a token ends this
    // check but not the calling test.
    ASSERT_TRUE(state.senderToken);
    EXPECT_EQ(error_texts(e).find(*state.senderToken), std::string::npos) << error_texts(e);
  }

  std::size_t held_now() { return control("GET", "/held")["held"].size(); }

  std::size_t wait_held(std::size_t count) {
    // Polls every 10 ms for up to 30 s and returns the count it last saw, so the caller compares
    // it with count instead of relying on the wait to fail.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (held_now() < count && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return held_now();
  }

  void fail_route(const std::string& method, const std::string& path, int status, int times,
                  const std::string& code = "") {
    // A status fault on one method and path with its times field set from times; a non-empty code
    // becomes the code field of the answer's body.
    nlohmann::json fault = {{"path", path},
                            {"method", method},
                            {"kind", "status"},
                            {"status", status},
                            {"times", times}};
    if (!code.empty()) {
      fault["body"] = {{"code", code}};
    }
    queue_fault(fault);
  }

  std::shared_ptr<api::ApiClient> api_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<progress::TransferContext> context_;
  // Default options; their bodyBytes feed the digest that new_session saves.
  FinalizeOptions options_;
  UploadSessionTuning tuning_;
  std::shared_ptr<Backoffs> finalize_waits_ = std::make_shared<Backoffs>();
  std::shared_ptr<Backoffs> file_waits_ = std::make_shared<Backoffs>();
  std::shared_ptr<Backoffs> content_waits_ = std::make_shared<Backoffs>();
  std::shared_ptr<Sleeps> creation_sleeps_ = std::make_shared<Sleeps>();
  std::shared_ptr<Sleeps> file_sleeps_ = std::make_shared<Sleeps>();
};

}  // namespace tovrel::upload::testing
