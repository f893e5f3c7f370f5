/*
 * Tests how an upload run resumes earlier work, using a fake service. It checks which saved resume
 * states count as candidates for a file selection, and how a folder of state files and journals is
 * scanned. It checks how one session is chosen, re-keyed or created, and what settling does with
 * the saved state and unfinished uploads. It also covers whole runs through the lock up to the
 * final progress event. UploadRunTest writes two source files and their identities, and its
 * helpers build and write states that match that selection. UploadRunServiceTest adds a signed-in
 * client, retries without waits, and a check that the fake service saw no protocol violations.
 */
#include "core/upload/upload_run.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/api/auth_calls.hpp"
#include "core/base/uuid.hpp"
#include "core/platform/unique_fd.hpp"
#include "core/progress/transfer_context.hpp"
#include "core/upload/resume_lock.hpp"
#include "core/upload/resume_rules.hpp"
#include "core/upload/upload_job.hpp"
#include "core/upload/upload_journal.hpp"
#include "tests/unit/core/api/fake_service.hpp"
#include "tests/unit/core/upload/upload_fixture.hpp"

namespace tovrel::upload {
namespace {

namespace fs = std::filesystem;
using testing::RecordingSink;

// A path that cannot be opened leaves the stream failed, so the iterator range is empty and the
// result is "".
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The trunc flag makes each call replace the whole file, so a test can overwrite a state or
// journal written earlier.
void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The error_code overload makes a missing or unlistable folder yield an empty set instead of
// throwing. Comparing these name sets shows exactly which files a run left behind, including the
// lock file.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// The digest a state must carry to continue with these options. It takes both the body bytes and
// the creation request id, so each state's digest is bound to its own id.
std::string digest_of(const FinalizeOptions& options, const std::string& creation_request_id) {
  return compute_finalize_body_digest(options.bodyBytes, creation_request_id).value();
}

class UploadRunTest : public api::testing::ServiceTest {
 protected:
  // The two sources hold 5 and 11 bytes, so every run over files_ has 16 bytes in 2 files. Those
  // are the totals the progress events assert.
  void SetUp() override {
    ServiceTest::SetUp();
    fs::create_directories(sources());
    files_ = {source("a.txt", "alpha"), source("b/c.bin", "second file")};
    // identities_ is computed once from the files on disk. Every candidate check, lock name and
    // new state in these tests is compared against it.
    identities_ = check_upload_source(files_).value();
  }

  fs::path sources() const { return config_dir() / "sources"; }
  fs::path sessions() const { return config_dir() / "upload-sessions"; }

  // Nested names such as "b/c.bin" get their folders created first. The recorded size is the
  // content length, so it matches the file until a test changes it.
  SelectedFile source(const std::string& name, const std::string& content) {
    const fs::path path = sources() / name;
    fs::create_directories(path.parent_path());
    write_bytes(path, content);
    return SelectedFile{path, name, content.size()};
  }

  // A state as a new push would save it, for the selection of this test.
  UploadResumeState fresh_state(const FinalizeOptions& options = {}) {
    // Each call draws a new creation request id, so two fresh states are distinct, and their
    // digests differ even for the same options.
    UploadResumeState state;
    state.serverUrl = url();
    state.creationRequestId = new_uuid_v4();
    state.route = "desktop";
    state.finalizeBodySha256 = digest_of(options, state.creationRequestId);
    // A fixed time that tests override to set the scan order. write_state keeps it as it is.
    state.updatedUnixMillis = 1000;
    // One entry per identity, in selection order, with no upload id or CRC yet.
    state.files = make_upload_request_ids(identities_).value();
    return state;
  }

  // A state whose transfer exists: with its values, a started upload and a completed one.
  UploadResumeState started_state() {
    // File 0 is started but not completed, while file 1 is completed with CRC 5. An abort of this
    // state should therefore delete only up_0 under tr_1.
    UploadResumeState state = fresh_state();
    state.transferId = "tr_1";
    state.senderToken = "tok_1";
    state.slug = "slug-1";
    state.files[0].uploadId = "up_0";
    state.files[1].uploadId = "up_1";
    state.files[1].completedCrc32 = 5;
    return state;
  }

  // Written as it is (the save stamps its own time).
  void write_state(const fs::path& path, const UploadResumeState& state) {
    fs::create_directories(path.parent_path());
    // Serializes the state directly rather than saving it, so updatedUnixMillis stays exactly as
    // the test set it.
    write_bytes(path, serialize_upload_resume_state(state).value());
  }

  std::vector<SelectedFile> files_;
  std::vector<UploadFileIdentity> identities_;
};

// ---- candidate rules ----

struct CandidateCase {
  // Printed with a failed expectation so the case can be found.
  const char* name;
  // Applied to a fresh state to make this case's change.
  std::function<void(UploadResumeState&)> change;
  // Whether is_resume_candidate should still accept the changed state.
  bool kept;
};

TEST_F(UploadRunTest, CandidateRulesKeepOnlyStatesThatMayContinueThisSelection) {
  // The transfer id, sender token and slug, which a state holds together once its transfer exists.
  auto transfer_values = [](UploadResumeState& s) {
    s.transferId = "tr_1";
    s.senderToken = "tok";
    s.slug = "slug";
  };
  // Each case changes a fresh state in one way. Version 2 needs a digest of exactly 64 lower-case
  // characters. Version 1 needs hadPassword, no digest and no finalize attempt. Without a slug, no
  // transfer id, upload id, CRC or finalize flag may be set. The server URL, route spelling, file
  // order, sizes, names, paths and times must match exactly.
  const std::vector<CandidateCase> cases = {
      {"a fresh state", [](UploadResumeState&) {}, true},
      {"version 3", [](UploadResumeState& s) { s.version = 3; }, false},
      {"version 2 without digest", [](UploadResumeState& s) { s.finalizeBodySha256.reset(); },
       false},
      {"version 2 with an upper-case digest",
       [](UploadResumeState& s) { s.finalizeBodySha256 = std::string(64, 'A'); }, false},
      {"version 2 with 63 digits",
       [](UploadResumeState& s) { s.finalizeBodySha256 = std::string(63, 'a'); }, false},
      {"version 1 with hadPassword and no digest",
       [](UploadResumeState& s) {
         // hadPassword counts here by being present, since false is accepted, while the next case
         // leaves it unset.
         s.version = 1;
         s.hadPassword = false;
         s.finalizeBodySha256.reset();
       },
       true},
      {"version 1 without hadPassword",
       [](UploadResumeState& s) {
         s.version = 1;
         s.finalizeBodySha256.reset();
       },
       false},
      {"version 1 with a digest",
       [](UploadResumeState& s) {
         s.version = 1;
         s.hadPassword = true;
       },
       false},
      {"version 1 after finalize",
       [](UploadResumeState& s) {
         s.version = 1;
         s.hadPassword = true;
         s.finalizeBodySha256.reset();
         s.finalizeAttempted = true;
       },
       false},
      {"creation id in upper case",
       [](UploadResumeState& s) {
         // The cast to unsigned char keeps std::toupper defined for every char value. The
         // upper-cased id is still accepted, unlike the braced form below.
         for (char& c : s.creationRequestId) {
           c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         }
       },
       true},
      {"creation id in braces",
       [](UploadResumeState& s) { s.creationRequestId = "{" + s.creationRequestId + "}"; }, false},
      {"file id without hyphens", [](UploadResumeState& s) { std::erase(s.files[0].fileId, '-'); },
       false},
      {"empty plan request id", [](UploadResumeState& s) { s.files[1].planRequestId.clear(); },
       false},
      {"empty canonical path", [](UploadResumeState& s) { s.files[0].canonicalPath.clear(); },
       false},
      {"route web", [](UploadResumeState& s) { s.route = "web"; }, true},
      {"route Web", [](UploadResumeState& s) { s.route = "Web"; }, false},
      {"no slug but a transfer id", [](UploadResumeState& s) { s.transferId = "tr_1"; }, false},
      {"no slug but an upload id", [](UploadResumeState& s) { s.files[0].uploadId = "up"; }, false},
      {"no slug but a CRC-32", [](UploadResumeState& s) { s.files[0].completedCrc32 = 1; }, false},
      {"no slug but finalize attempted", [](UploadResumeState& s) { s.finalizeAttempted = true; },
       false},
      {"slug with its transfer values", transfer_values, true},
      {"slug without sender token",
       [&](UploadResumeState& s) {
         transfer_values(s);
         s.senderToken.reset();
       },
       false},
      {"empty slug",
       [&](UploadResumeState& s) {
         transfer_values(s);
         s.slug = "";
       },
       false},
      {"finalize attempted with a file unfinished",
       [&](UploadResumeState& s) {
         transfer_values(s);
         s.finalizeAttempted = true;
         s.files[0].completedCrc32 = 1;
       },
       false},
      {"finalize attempted with every file finished",
       [&](UploadResumeState& s) {
         transfer_values(s);
         s.finalizeAttempted = true;
         s.files[0].completedCrc32 = 1;
         s.files[1].completedCrc32 = 2;
       },
       true},
      {"a transfer id that may not name a path",
       [&](UploadResumeState& s) {
         transfer_values(s);
         s.transferId = "../x";
       },
       false},
      {"an upload id that may not name a path",
       [&](UploadResumeState& s) {
         transfer_values(s);
         s.files[0].uploadId = "a/b";
       },
       false},
      {"another server", [](UploadResumeState& s) { s.serverUrl += "/"; }, false},
      {"a file size differs", [](UploadResumeState& s) { s.files[1].size += 1; }, false},
      {"a name differs", [](UploadResumeState& s) { s.files[0].name = "A.txt"; }, false},
      {"a path differs", [](UploadResumeState& s) { s.files[0].canonicalPath += "x"; }, false},
      {"a time is missing", [](UploadResumeState& s) { s.files[0].modifiedUnixNanos.reset(); },
       false},
      {"another order", [](UploadResumeState& s) { std::swap(s.files[0], s.files[1]); }, false},
      {"one file fewer", [](UploadResumeState& s) { s.files.pop_back(); }, false},
  };
  // Each case starts from its own fresh state, so changes never carry over from one case to the
  // next.
  for (const CandidateCase& c : cases) {
    UploadResumeState state = fresh_state();
    c.change(state);
    EXPECT_EQ(is_resume_candidate(state, url(), identities_), c.kept) << c.name;
  }
}

// Only a lower-case ".json" suffix with at least one character before it counts. So ".hidden.json"
// and "a..json" are read, while ".json", "a.JSON", temporary, journal and lock names are not.
TEST(UploadStateFileName, OnlyTheExactJsonExtensionAfterANameIsRead) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"0f8fad5b-d9cb-469f-a165-70867728950e.json", true},
      {".hidden.json", true},
      {"a..json", true},
      {".json", false},
      {"a.JSON", false},
      {"a.Json", false},
      {"a.json.tmp", false},
      {"a.journal", false},
      {"json", false},
      {"a.", false},
      {".abc.lock", false},
  };
  for (const auto& [name, read] : cases) {
    EXPECT_EQ(is_upload_state_file_name(name), read) << name;
  }
}

// ---- the scan ----

TEST_F(UploadRunTest, ScanReadsOnlyStateFilesOfThisSelectionReplaysJournalsAndOrdersNewestFirst) {
  // The two states differ only in their ids and times. Since 200 > 100, newer must come first.
  UploadResumeState older = fresh_state();
  older.updatedUnixMillis = 100;
  UploadResumeState newer = fresh_state();
  newer.updatedUnixMillis = 200;
  write_state(sessions() / "older.json", older);
  write_state(sessions() / "newer.json", newer);
  // The newer one's journal names the web route; its last line is torn.
  UploadResumeFile changed = newer.files[1];
  changed.completedCrc32 = 7;
  std::string journal = serialize_upload_journal_line(1, changed, "web").value();
  write_bytes(sessions() / "newer.journal", journal + "{\"ind");

  // Never candidates: other extensions, another server, damage, a folder and a link.
  write_state(sessions() / "upper.JSON", newer);
  // An extension with no name in front: never read.
  write_state(sessions() / ".json", newer);
  UploadResumeState elsewhere = fresh_state();
  elsewhere.serverUrl = "https://other.example";
  write_state(sessions() / "elsewhere.json", elsewhere);
  // A state file that is cut off and cannot be parsed.
  write_bytes(sessions() / "broken.json", "{\"version\":2,");
  // A folder that carries a state name.
  fs::create_directories(sessions() / "folder.json");
  // The link points at a real candidate, yet only two results are expected, so a link is skipped
  // rather than followed.
  fs::create_symlink(sessions() / "older.json", sessions() / "link.json");

  auto candidates = scan_resume_candidates(sessions(), url(), identities_);
  ASSERT_TRUE(candidates) << format_core_error(candidates.error());
  ASSERT_EQ(candidates->size(), 2u);
  EXPECT_EQ((*candidates)[0].path, sessions() / "newer.json");
  EXPECT_EQ((*candidates)[1].path, sessions() / "older.json");
  EXPECT_EQ((*candidates)[0].state.route, "web");
  EXPECT_EQ((*candidates)[0].state.files[1].completedCrc32, 7u);
  // older has no journal, so it comes back exactly as written.
  EXPECT_EQ((*candidates)[1].state, older);
  EXPECT_EQ(read_bytes(sessions() / "newer.journal"), journal);  // the torn line was cut
}

TEST_F(UploadRunTest, AJournalThatFailsToReplayEndsTheScanEvenBesideAGoodCandidate) {
  write_state(sessions() / "good.json", fresh_state());
  UploadResumeState bad = fresh_state();
  write_state(sessions() / "bad.json", bad);
  write_bytes(sessions() / "bad.journal",
              serialize_upload_journal_line(9, bad.files[0], "desktop").value());

  auto candidates = scan_resume_candidates(sessions(), url(), identities_);
  ASSERT_FALSE(candidates);
  EXPECT_EQ(candidates.error(), CoreError::other("invalid upload resume journal index"));
}

TEST_F(UploadRunTest, AFolderThatCannotBeListedIsAnIoError) {
  // Unlike names_in, the scan reports a missing folder as an Io error.
  auto candidates = scan_resume_candidates(sessions() / "missing", url(), identities_);
  ASSERT_FALSE(candidates);
  EXPECT_TRUE(candidates.error().is(CoreError::Kind::Io));
}

// ---- the choice ----

TEST_F(UploadRunTest, AnExactContinuationWinsOverANewerReKeyableStateAndIsNotSaved) {
  // exact carries the digest of these options. other carries the digest of default options and is
  // newer (5000 > 1000). The exact match wins regardless, and neither file is rewritten.
  FinalizeOptions options = build_finalize_options({.title = "Holiday"}).value();
  UploadResumeState exact = fresh_state(options);
  UploadResumeState other = fresh_state();  // other options, may be re-keyed, newer
  other.updatedUnixMillis = 5000;
  write_state(sessions() / "exact.json", exact);
  write_state(sessions() / "other.json", other);
  const std::string exact_bytes = read_bytes(sessions() / "exact.json");
  const std::string other_bytes = read_bytes(sessions() / "other.json");

  auto candidates = scan_resume_candidates(sessions(), url(), identities_).value();
  auto chosen =
      run(choose_upload_session(std::move(candidates), sessions(), url(), options, identities_));
  ASSERT_TRUE(chosen) << format_core_error(chosen.error());
  EXPECT_EQ(chosen->path, sessions() / "exact.json");
  EXPECT_EQ(chosen->state, exact);
  EXPECT_EQ(read_bytes(sessions() / "exact.json"), exact_bytes);
  EXPECT_EQ(read_bytes(sessions() / "other.json"), other_bytes);
}

TEST_F(UploadRunTest, AVersionOneStateIsReKeyedToTheCurrentOptionsAndSavedWithoutItsJournal) {
  FinalizeOptions options = build_finalize_options({.message = "hello"}).value();
  UploadResumeState v1 = fresh_state();
  v1.version = 1;
  v1.hadPassword = true;
  v1.finalizeBodySha256.reset();
  v1.transferId = "tr_9";
  v1.senderToken = "tok";
  v1.slug = "s";
  v1.files[0].completedCrc32 = 1;  // one file unfinished: finalize never followed
  // An older build wrote hadPassword; this one never does.
  std::string document = serialize_upload_resume_state(v1).value();
  const std::string route = "\"route\":\"desktop\",";
  // Guards the splice: an npos from find would make the insert offset below wrong.
  ASSERT_NE(document.find(route), std::string::npos) << document;
  document.insert(document.find(route) + route.size(), "\"hadPassword\":true,");
  fs::create_directories(sessions());
  write_bytes(sessions() / "v1.json", document);
  // An empty journal beside the state; re-keying must remove it.
  write_bytes(sessions() / "v1.journal", "");

  auto candidates = scan_resume_candidates(sessions(), url(), identities_).value();
  auto chosen =
      run(choose_upload_session(std::move(candidates), sessions(), url(), options, identities_));
  ASSERT_TRUE(chosen) << format_core_error(chosen.error());
  EXPECT_EQ(chosen->path, sessions() / "v1.json");
  // Re-keying moves the state to version 2, drops hadPassword, and digests the new options with
  // the old creation id. It keeps the transfer and saves the result over the same file.
  EXPECT_EQ(chosen->state.version, 2);
  EXPECT_FALSE(chosen->state.hadPassword);
  EXPECT_FALSE(chosen->state.finalizeAttempted);
  EXPECT_EQ(chosen->state.finalizeBodySha256, digest_of(options, v1.creationRequestId));
  EXPECT_EQ(chosen->state.transferId, "tr_9");
  EXPECT_EQ(read_upload_resume_state(read_bytes(sessions() / "v1.json")).value(), chosen->state);
  EXPECT_FALSE(fs::exists(sessions() / "v1.journal"));
}

// Both files have CRCs (3 and 5) and finalize was attempted, so the state is a candidate. But the
// transfer may already carry its old options, so a different title is refused and the file stays
// unchanged.
TEST_F(UploadRunTest, AStateThatMayAlreadyBeFinalizedRefusesOtherOptionsAndStaysAsItIs) {
  UploadResumeState attempted = started_state();
  attempted.files[0].completedCrc32 = 3;
  attempted.finalizeAttempted = true;
  write_state(sessions() / "attempted.json", attempted);
  const std::string bytes = read_bytes(sessions() / "attempted.json");
  FinalizeOptions options = build_finalize_options({.title = "Another"}).value();

  auto candidates = scan_resume_candidates(sessions(), url(), identities_).value();
  ASSERT_EQ(candidates.size(), 1u);
  auto chosen =
      run(choose_upload_session(std::move(candidates), sessions(), url(), options, identities_));
  ASSERT_FALSE(chosen);
  EXPECT_EQ(chosen.error(), CoreError::other(std::string(kUploadOptionsDiffer)));
  EXPECT_EQ(names_in(sessions()), std::set<std::string>{"attempted.json"});
  EXPECT_EQ(read_bytes(sessions() / "attempted.json"), bytes);
}

// With no candidates, the choice writes a new version 2 state. Its file name is a canonical uuid
// plus ".json", and that uuid differs from the creation request id.
TEST_F(UploadRunTest, WithoutCandidatesANewStateIsSavedUnderAFreshName) {
  fs::create_directories(sessions());
  FinalizeOptions options = build_finalize_options({.title = "T"}).value();
  const std::uint64_t before = unix_millis_now();
  auto chosen = run(choose_upload_session({}, sessions(), url(), options, identities_));
  ASSERT_TRUE(chosen) << format_core_error(chosen.error());

  const std::string name = chosen->path.filename().string();
  EXPECT_EQ(chosen->path.parent_path(), sessions());
  ASSERT_TRUE(name.ends_with(".json"));
  // Dropping the last 5 characters removes ".json" and leaves the uuid.
  EXPECT_TRUE(is_canonical_uuid(name.substr(0, name.size() - 5))) << name;
  const UploadResumeState& s = chosen->state;
  EXPECT_EQ(s.version, 2);
  EXPECT_EQ(s.serverUrl, url());
  EXPECT_TRUE(is_canonical_uuid(s.creationRequestId));
  EXPECT_NE(name.substr(0, 36), s.creationRequestId);
  EXPECT_FALSE(s.transferId || s.senderToken || s.slug || s.hadPassword);
  EXPECT_EQ(s.route, "desktop");
  EXPECT_EQ(s.finalizeBodySha256, digest_of(options, s.creationRequestId));
  EXPECT_FALSE(s.finalizeAttempted);
  // The save stamps the current time, so it is at least the time read before the call.
  EXPECT_GE(s.updatedUnixMillis, before);
  ASSERT_EQ(s.files.size(), identities_.size());
  for (std::size_t i = 0; i < identities_.size(); ++i) {
    EXPECT_EQ(s.files[i].canonicalPath, identities_[i].canonicalPath);
    EXPECT_EQ(s.files[i].name, identities_[i].name);
    EXPECT_FALSE(s.files[i].uploadId || s.files[i].completedCrc32);
  }
  EXPECT_EQ(read_upload_resume_state(read_bytes(chosen->path)).value(), s);
  // The new state is itself a candidate, so a later run over the same selection would find it.
  EXPECT_TRUE(is_resume_candidate(s, url(), identities_));
}

// ---- settling ----

struct SettleCase {
  // Printed with failed expectations.
  const char* name;
  // The session result handed to settle, which must be returned unchanged.
  Result<UploadOutcome> session;
  // Whether the saved state records a finalize attempt.
  bool finalizeAttempted;
  // Whether the state file should remain, holding the in-memory state.
  bool state_kept;
  // How many DELETE requests the fake service should see; 1 means the abort of up_0.
  std::size_t deletes;
};

TEST_F(UploadRunTest, TheSessionResultDecidesWhatBecomesOfTheSavedState) {
  // The state is removed on success. It is kept for a later run on cancel, network errors, 403, a
  // rejected expiry, or a 404 after finalize. It is discarded, with its unfinished upload aborted,
  // on a 404 before finalize, a changed source, or sign-out. The journal is removed in every case.
  const std::vector<SettleCase> cases = {
      {"success", UploadOutcome{"https://x/t/s", "s"}, false, false, 0},
      {"cancelled", fail(CoreError::cancelled()), false, true, 0},
      {"cancelled after finalize", fail(CoreError::cancelled()), true, true, 0},
      {"network", fail(CoreError::network("reset")), false, true, 0},
      {"forbidden", fail(CoreError::api(403, "FORBIDDEN", "m")), false, true, 0},
      {"expiry rejected", fail(CoreError::api(400, "INVALID_EXPIRY", "m")), false, true, 0},
      {"not found", fail(CoreError::api(404, "NOT_FOUND", "m")), false, false, 1},
      {"not found after finalize", fail(CoreError::api(404, "NOT_FOUND", "m")), true, true, 0},
      {"changed source", fail(CoreError::other("upload source changed")), false, false, 1},
      {"signed out", fail(CoreError::unauthenticated()), false, false, 1},
  };
  for (const SettleCase& c : cases) {
    // Resets the fake service between cases, so the DELETE count below covers this case alone.
    control("POST", "/reset");
    const fs::path path = sessions() / "s.json";
    UploadResumeState state = started_state();
    state.finalizeAttempted = c.finalizeAttempted;
    // A finalize attempt requires every file to be complete. Clearing up_0 leaves no upload that
    // an abort could target.
    if (c.finalizeAttempted) {
      state.files[0].completedCrc32 = 1;
      state.files[0].uploadId.reset();  // nothing would be left to abort
    }
    // A stale journal and an earlier state. A kept state must overwrite the earlier one with the
    // state passed in, and a discarded one must remove it.
    write_bytes(sessions() / "s.journal", "stale");
    write_state(path, fresh_state());  // what was saved earlier

    auto result = run(settle_upload_session(c.session, path, state, client()));
    EXPECT_EQ(result, c.session) << c.name;
    EXPECT_FALSE(fs::exists(sessions() / "s.journal")) << c.name;
    ASSERT_EQ(fs::exists(path), c.state_kept) << c.name;
    if (c.state_kept) {
      EXPECT_EQ(read_upload_resume_state(read_bytes(path)).value(), state) << c.name;
    }
    auto deletes = requests("DELETE", "/api/transfers/*");
    ASSERT_EQ(deletes.size(), c.deletes) << c.name << deletes.dump();
    if (c.deletes == 1) {
      EXPECT_EQ(deletes[0]["path"], "/api/transfers/tr_1/uploads/up_0") << deletes.dump();
    }
  }
}

// The folder "gone" does not exist, so saving the kept state fails. That Io error replaces the
// cancellation as the result.
TEST_F(UploadRunTest, ACancelledSessionWhoseStateCannotBeSavedEndsWithTheSaveError) {
  UploadResumeState state = started_state();
  auto result = run(settle_upload_session(fail(CoreError::cancelled()),
                                          sessions() / "gone" / "s.json", state, client()));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is(CoreError::Kind::Io)) << format_core_error(result.error());
}

// File 1 is made unfinished with an id that may not name a path, so only up_0 is deleted.
// Afterwards, a transfer id with a space or a missing sender token prevents any DELETE at all.
TEST_F(UploadRunTest, TheAbortSkipsIdsThatMayNotNameAPathAndNeedsTheTransferValues) {
  UploadResumeState state = started_state();
  state.files[1].completedCrc32.reset();
  state.files[1].uploadId = "up 1/..";
  run(abort_unfinished_uploads(client(), state));
  auto deletes = requests("DELETE", "/api/transfers/*");
  ASSERT_EQ(deletes.size(), 1u) << deletes.dump();
  EXPECT_EQ(deletes[0]["path"], "/api/transfers/tr_1/uploads/up_0");

  control("POST", "/reset");
  state.files[1].uploadId = "up_1";
  state.transferId = "tr 1";
  run(abort_unfinished_uploads(client(), state));
  state.transferId = "tr_1";
  state.senderToken.reset();
  run(abort_unfinished_uploads(client(), state));
  EXPECT_EQ(requests("DELETE", "/api/transfers/*").size(), 0u);
}

// ---- the run up to the session ----

TEST_F(UploadRunTest, RunsThatEndBeforeTheLockTouchNoSavedState) {
  // One byte more than the 11 on disk, so the check of the sources fails before any lock is taken.
  std::vector<SelectedFile> resized = files_;
  resized[1].size += 1;
  StopFlag stopped;
  stopped.set();
  struct Case {
    const char* name;
    UploadOptions options;
    std::vector<SelectedFile> files;
    StopFlag stop;
    CoreError error;
  };
  // Three ends before the lock: a stop already set, a 201-character title over the limit of 200,
  // and a size that no longer matches. Each leaves only the "preparing" event, no sessions folder
  // and no API request.
  const std::vector<Case> cases = {
      {"stopped", {}, files_, stopped, CoreError::cancelled()},
      {"long title",
       {.title = std::string(201, 't')},
       files_,
       StopFlag{},
       CoreError::other("title must be at most 200 characters")},
      {"resized source",
       {},
       resized,
       StopFlag{},
       CoreError::other("selected file changed before upload: b/c.bin")},
  };
  for (const Case& c : cases) {
    auto sink = std::make_shared<RecordingSink>();
    auto context = progress::new_transfer_context(sink, "send", "upload", 1, 1);
    auto result = run(run_upload(client(), c.options, c.files, context, c.stop));
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name << ": " << format_core_error(result.error());
    ASSERT_EQ(sink->events().size(), 1u) << c.name;
    EXPECT_EQ(sink->events()[0].phase, "preparing");
    EXPECT_FALSE(fs::exists(sessions())) << c.name;
  }
  EXPECT_TRUE(requests("*", "/api/*").empty());
}

TEST_F(UploadRunTest, ASecondRunOfTheSameFilesFailsAtOnceWhileTheFirstHoldsTheLock) {
  fs::create_directories(sessions());
  // The lock name depends on the server URL and the selection, so this is the lock the run itself
  // would take.
  const std::string name = compute_upload_lock_identity(url(), identities_).value();
  // held stays alive to the end of the test, so the run below finds the lock taken.
  auto held = acquire_upload_resume_lock(sessions() / name);
  ASSERT_TRUE(held);

  auto context =
      progress::new_transfer_context(std::make_shared<RecordingSink>(), "send", "upload", 1, 1);
  auto result = run(run_upload(client(), {}, files_, context, StopFlag{}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), CoreError::other(std::string(kUploadResumeLockBusy)));
  // The busy run created nothing beside the lock file.
  EXPECT_EQ(names_in(sessions()), std::set<std::string>{name});

  // The same files to another server take another lock.
  auto other = compute_upload_lock_identity("http://127.0.0.1:9", identities_).value();
  EXPECT_NE(other, name);
  EXPECT_TRUE(acquire_upload_resume_lock(sessions() / other));
}

TEST_F(UploadRunTest, ARunRefusedByASavedStateReleasesItsLockAndChangesNothing) {
  // A state with finalize attempted and every file complete, so the run's different title is
  // refused.
  UploadResumeState attempted = started_state();
  attempted.files[0].completedCrc32 = 3;
  attempted.finalizeAttempted = true;
  write_state(sessions() / "attempted.json", attempted);
  const std::string bytes = read_bytes(sessions() / "attempted.json");

  auto context =
      progress::new_transfer_context(std::make_shared<RecordingSink>(), "send", "upload", 1, 1);
  auto result = run(run_upload(client(), {.title = "new"}, files_, context, StopFlag{}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), CoreError::other(std::string(kUploadOptionsDiffer)));
  EXPECT_EQ(read_bytes(sessions() / "attempted.json"), bytes);
  const std::string lock = compute_upload_lock_identity(url(), identities_).value();
  // The refused run leaves its lock file beside the untouched state.
  EXPECT_EQ(names_in(sessions()), (std::set<std::string>{"attempted.json", lock}));
  // Taking the lock again succeeds, so the refused run released it.
  EXPECT_TRUE(acquire_upload_resume_lock(sessions() / lock));
  EXPECT_TRUE(requests("*", "/api/*").empty());
}

// ---- whole runs against the service ----

class UploadRunServiceTest : public UploadRunTest {
 protected:
  // Signs in through the fake service: create a pending sign-in, approve its code, then log in
  // with the pending token. api_ then makes authorized calls.
  void SetUp() override {
    UploadRunTest::SetUp();
    auto pending = control("POST", "/signin/new", nlohmann::json::object());
    control("POST", "/signin/approve", {{"code", pending["code"]}});
    api_ = client();
    ASSERT_TRUE(run(api::log_in_with_link(api_, pending["pendingToken"].get<std::string>())));
  }
  // Fails the test if the fake service recorded any protocol violation during it.
  void TearDown() override {
    EXPECT_TRUE(control("GET", "/violations")["violations"].empty())
        << control("GET", "/violations").dump();
    UploadRunTest::TearDown();
  }

  // Retries without their waits.
  static UploadRunTuning quick() {
    UploadRunTuning tuning;
    // The backoff coroutine returns at once, so retries run back to back.
    tuning.session.backoff = [](std::uint32_t) -> async::Task<void> { co_return; };
    return tuning;
  }

  // Builds a context for the 16 bytes in 2 files of files_, with the client's limits, and runs the
  // whole upload without waits between retries.
  Result<UploadOutcome> push(const UploadOptions& options = {}) {
    auto context =
        progress::new_transfer_context(std::make_shared<RecordingSink>(), "send", "upload", 16, 2);
    context->limits = api_->limits;
    return run(run_upload(api_, options, files_, context, StopFlag{}, quick()));
  }

  std::string lock_name() const { return compute_upload_lock_identity(url(), identities_).value(); }

  std::shared_ptr<api::ApiClient> api_;
};

// A whole job ends with one final "done" event. That event carries a link containing the slug and
// full counters of 16 bytes and 2 files. Settling removed the state, so only the lock file
// remains.
TEST_F(UploadRunServiceTest, ASuccessfulJobReportsTheLinkAndLeavesOnlyTheLockFile) {
  auto sink = std::make_shared<RecordingSink>();
  run(run_upload_job(UploadJob{.taskId = "send",
                               .options = {.title = "Run"},
                               .files = files_,
                               .sink = sink,
                               .apiClient = api_,
                               .stopFlag = StopFlag{}},
                     quick()));
  auto events = sink->events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().phase, "preparing");
  const auto& last = events.back();
  ASSERT_EQ(last.phase, "done") << last.error.value_or("");
  EXPECT_TRUE(last.link && !last.link->empty());
  EXPECT_TRUE(last.slug && !last.slug->empty());
  EXPECT_NE(last.link->find(*last.slug), std::string::npos) << *last.link;
  EXPECT_EQ(last.doneBytes, 16u);
  EXPECT_EQ(last.totalBytes, 16u);
  EXPECT_EQ(last.fileCount, 2u);
  EXPECT_EQ(last.filesDone, 2u);
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const auto& e) { return progress::is_final_phase(e.phase); }),
            1);
  EXPECT_EQ(names_in(sessions()), std::set<std::string>{lock_name()});
}

// A save killed halfway leaves its temporary file: of a state that existed, or of a new one.
TEST_F(UploadRunServiceTest, TemporaryFilesOfKilledSavesAreSweptAndALiveOneIsLeftAlone) {
  // Each name is a dot, a state name, ".json.", a uuid and ".tmp", holding a cut-off document.
  // Only the one with an exclusive flock taken below counts as a save still in progress.
  fs::create_directories(sessions());
  const std::string stale_new =
      ".0b0e3c52-4f7a-4d1e-9a3b-51c2d7e8f901.json."
      "1c1d2e3f-4a5b-4c6d-8e7f-901a2b3c4d5e.tmp";
  const std::string stale_old =
      ".7c1d2e3f-4a5b-4c6d-8e7f-901a2b3c4d5e.json."
      "2c1d2e3f-4a5b-4c6d-8e7f-901a2b3c4d5e.tmp";
  const std::string live =
      ".9c1d2e3f-4a5b-4c6d-8e7f-901a2b3c4d5e.json."
      "3c1d2e3f-4a5b-4c6d-8e7f-901a2b3c4d5e.tmp";
  for (const auto& name : {stale_new, stale_old, live}) {
    write_bytes(sessions() / name, "{\"version\":2");
  }
  // The open descriptor keeps the flock on live for the whole run. The two unlocked temporary
  // files are swept, and live is left in place.
  platform::UniqueFd held(::open((sessions() / live).c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(held);
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
  auto sink = std::make_shared<RecordingSink>();
  run(run_upload_job(UploadJob{.taskId = "send",
                               .options = {.title = "Run"},
                               .files = files_,
                               .sink = sink,
                               .apiClient = api_,
                               .stopFlag = StopFlag{}},
                     quick()));
  ASSERT_EQ(sink->events().back().phase, "done") << sink->events().back().error.value_or("");
  EXPECT_EQ(names_in(sessions()), (std::set<std::string>{lock_name(), live}));
}

TEST_F(UploadRunServiceTest, AKeptStateContinuesTheSameTransferAndRefusesOtherOptions) {
  // The first finalize is answered with 403 FORBIDDEN. That failure keeps the state, with finalize
  // recorded as attempted.
  queue_fault({{"path", "/api/transfers/*/finalize"},
               {"method", "POST"},
               {"kind", "status"},
               {"status", 403},
               {"times", 1},
               {"body", {{"code", "FORBIDDEN"}}}});
  const UploadOptions options{.title = "Same"};
  auto first = push(options);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().code, "FORBIDDEN");
  ASSERT_EQ(names_in(sessions()).size(), 2u);  // the state beside the lock file

  // Other options are refused, since the transfer may already have been finalized with the first
  // ones.
  auto refused = push({.title = "Other"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), CoreError::other(std::string(kUploadOptionsDiffer)));

  // The same options resume the kept state and finalize the same transfer. Success then removes
  // the state.
  auto second = push(options);
  ASSERT_TRUE(second) << format_core_error(second.error());
  EXPECT_FALSE(second->link.empty());
  EXPECT_EQ(names_in(sessions()), std::set<std::string>{lock_name()});

  // Finalize was attempted: the transfer is not created again, only finalized again.
  EXPECT_EQ(requests("POST", "/api/desktop/v1/transfers").size(), 1u);
  auto finalizes = requests("POST", "/api/transfers/*/finalize");
  ASSERT_EQ(finalizes.size(), 2u);
  EXPECT_EQ(finalizes[0]["path"], finalizes[1]["path"]);
}

// Asks the run to stop as soon as it reports that files are moving.
class StoppingSink : public RecordingSink {
 public:
  // The run sees the stop only because this copy and the flag passed to run_upload refer to the
  // same state.
  explicit StoppingSink(StopFlag stop) : stop_(std::move(stop)) {}
  void emit(const progress::ProgressEvent& event) override {
    // Stops on the first "transferring" event, so the run is cancelled after uploads have started.
    if (event.phase == "transferring") {
      stop_.set();
    }
    RecordingSink::emit(event);
  }

 private:
  StopFlag stop_;
};

// The cancel keeps the state and aborts nothing. The next push continues it: every creation
// request sends the same creationRequestId, and only one finalize is made.
TEST_F(UploadRunServiceTest, AStoppedRunSavesItsStateAndTheNextRunFinishesTheSameTransfer) {
  StopFlag stop;
  auto context =
      progress::new_transfer_context(std::make_shared<StoppingSink>(stop), "send", "upload", 16, 2);
  context->limits = api_->limits;
  auto stopped = run(run_upload(api_, {}, files_, context, stop, quick()));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), CoreError::cancelled());
  ASSERT_EQ(names_in(sessions()).size(), 2u);  // the state beside the lock file
  EXPECT_EQ(requests("DELETE", "/api/transfers/*").size(), 0u);

  auto finished = push();
  ASSERT_TRUE(finished) << format_core_error(finished.error());
  EXPECT_EQ(names_in(sessions()), std::set<std::string>{lock_name()});
  auto creations = requests("POST", "/api/desktop/v1/transfers");
  ASSERT_FALSE(creations.empty());
  for (const auto& creation : creations) {
    EXPECT_EQ(creation["body"]["creationRequestId"], creations[0]["body"]["creationRequestId"]);
  }
  EXPECT_EQ(requests("POST", "/api/transfers/*/finalize").size(), 1u);
}

TEST_F(UploadRunServiceTest, ADiscardedRunAbortsItsUnfinishedUploadAndLeavesNoState) {
  // A 400 BROKEN on completing an upload discards the session. Its unfinished upload gets one
  // DELETE, and no state is left beside the lock.
  queue_fault({{"path", "/api/desktop/v1/uploads/*/complete"},
               {"method", "POST"},
               {"kind", "status"},
               {"status", 400},
               {"times", 1},
               {"body", {{"code", "BROKEN"}}}});
  auto result = push();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "BROKEN");
  EXPECT_EQ(requests("DELETE", "/api/transfers/*/uploads/*").size(), 1u);
  EXPECT_EQ(names_in(sessions()), std::set<std::string>{lock_name()});
}

// ---- the job ----

TEST_F(UploadRunTest, TheJobReportsExactlyOneFinalEventWithTheSelectionsCounters) {
  // Whether the job is stopped or rejects its password, it emits exactly "preparing" and one final
  // event. That final event is "cancelled" without an error, or "error" with the message. It
  // carries 0 of 16 bytes, 2 files, and no link, slug or destination.
  StopFlag stopped;
  stopped.set();
  struct Case {
    const char* name;
    UploadOptions options;
    StopFlag stop;
    std::string phase;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"stopped", {}, stopped, "cancelled", std::nullopt},
      {"bad password",
       {.password = "short"},
       StopFlag{},
       "error",
       "password must be 8-128 characters"},
  };
  for (const Case& c : cases) {
    auto sink = std::make_shared<RecordingSink>();
    run(run_upload_job(UploadJob{.taskId = "send",
                                 .options = c.options,
                                 .files = files_,
                                 .sink = sink,
                                 .apiClient = client(),
                                 .stopFlag = c.stop}));
    auto events = sink->events();
    ASSERT_EQ(events.size(), 2u) << c.name;
    EXPECT_EQ(events[0].phase, "preparing");
    const auto& last = events[1];
    EXPECT_EQ(last.taskId, "send");
    EXPECT_EQ(last.kind, "upload");
    EXPECT_EQ(last.phase, c.phase) << c.name;
    EXPECT_EQ(last.error, c.error) << c.name;
    EXPECT_EQ(last.doneBytes, 0u);
    EXPECT_EQ(last.totalBytes, 16u);
    EXPECT_EQ(last.fileCount, 2u);
    EXPECT_FALSE(last.link || last.slug || last.destDir);
  }
}

}  // namespace
}  // namespace tovrel::upload
