/*
 * Tests the get command against a fake service: how download-creation errors are worded, the
 * closing line of a finished download, turning a link or bare code into a download id, and run_get
 * as a whole. GetLink seeds transfers through the fake service's control endpoint and calls
 * create_download_for_link. GetRun adds captured stdout and stderr and a temporary work folder, so
 * the files run_get writes and the lines it prints can be checked. The fake service's request log
 * proves what was sent, or that nothing was.
 */
#include "cli/get_command.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/unit/core/api/fake_service.hpp"

namespace tovrel::cli {
namespace {

using nlohmann::json;

// Download-creation endpoint. It is used both to read the request log and to aim queued faults at
// that request.
constexpr const char* kCreate = "/api/desktop/v1/downloads/create";
// Expected word for word, em dash included.
const std::string kProtected =
    "this transfer is password-protected \u2014 retry with --password <pw>";
// The single error for every input that can't be read as a link or code.
const std::string kNotALink = "that doesn't look like a tovrel link or slug";

TEST(DownloadCreationError, PasswordCasesComeFromTheApiCodeOnly) {
  struct Case {
    CoreError error;
    std::string message;
  };
  // The password checks look only at the API code, under any status and in any case: a contained
  // PASSWORD_REQUIRED gives kProtected and INVALID_PASSWORD gives "wrong password". All other
  // inputs get the general wording. "PASSWORD-REQUIRED" is not matched here, but once normalised
  // it still gives the general needs-a-password sentence. PASSWORD_REQUIRED in the message, or in
  // an other-kind error, does not count. other("invalid_password") reaches friendly_error_text's
  // password group.
  const std::vector<Case> cases = {
      {CoreError::api(403, "PASSWORD_REQUIRED", "x"), kProtected},
      {CoreError::api(403, "password_required", "x"), kProtected},
      {CoreError::api(401, "E_Password_Required_2", "x"), kProtected},  // contained, any case
      {CoreError::api(403, "INVALID_PASSWORD", "x"), "wrong password"},
      {CoreError::api(403, "invalid_password", "x"), "wrong password"},
      // Both inside one code: the password demand is tested first.
      {CoreError::api(403, "INVALID_PASSWORD_OR_PASSWORD_REQUIRED", "x"), kProtected},
      // Not these codes: the usual wording, even when a text mentions a password.
      {CoreError::api(403, "PASSWORD-REQUIRED", "x"), "This transfer needs a password."},
      {CoreError::api(400, "BAD", "PASSWORD_REQUIRED"), "We couldn\u2019t complete that request."},
      {CoreError::api(404, "TRANSFER_NOT_FOUND", "x"),
       "That transfer is no longer available. Check the original link."},
      {CoreError::other("PASSWORD_REQUIRED"), "The transfer couldn\u2019t be completed."},
      {CoreError::other("invalid_password"), "Check the password and try again."},
      {CoreError::network("connection refused"),
       "Couldn\u2019t reach tovrel. Check your connection and try again."},
  };
  for (const Case& c : cases) {
    // Compared as whole CommandErrors. core_error_debug labels a failing row with its input.
    EXPECT_EQ(download_creation_error(c.error), CommandError(c.message))
        << core_error_debug(c.error);
  }
}

TEST(DownloadedLine, CountNounSizeAndFolder) {
  struct Case {
    std::uint32_t files;
    std::uint64_t bytes;
    std::optional<std::string> dest_dir;
    std::string line;
  };
  // Sizes step by 1024. Under 1024 a size is whole bytes, e.g. 1023 B; above that it has one
  // decimal: 1536 is 1.5 KB, and 5 << 30 is 5.0 GB. 1048575 is one byte under 1024 KB, so it stays
  // in KB and rounds to 1024.0 KB. "file" is singular only for 1, so 0 gives "0 files". The folder
  // is printed as given and then followed by a full stop, so "." becomes "..".
  const std::vector<Case> cases = {
      {1, 1, "out", "Downloaded 1 file (1 B) to out.\n"},
      {0, 0, ".", "Downloaded 0 files (0 B) to ..\n"},
      {2, 1536, "a b/\u00fc", "Downloaded 2 files (1.5 KB) to a b/\u00fc.\n"},
      {3, 1048575, "d", "Downloaded 3 files (1024.0 KB) to d.\n"},
      {64, 5ull << 30, "d", "Downloaded 64 files (5.0 GB) to d.\n"},
      // An event without a folder names the one the command was given.
      {1, 1023, std::nullopt, "Downloaded 1 file (1023 B) to given.\n"},
      {1, 1024, "", "Downloaded 1 file (1.0 KB) to .\n"},
  };
  for (const Case& c : cases) {
    progress::ProgressEvent done;
    done.phase = "done";
    done.fileCount = c.files;
    done.totalBytes = c.bytes;
    done.doneBytes = c.bytes / 2;  // never shown
    done.destDir = c.dest_dir;
    // "given" is named only when destDir is absent; an empty destDir still counts as present and
    // prints nothing.
    EXPECT_EQ(downloaded_line(done, "given"), c.line);
  }
}

// Fixture on the fake service. seed posts a transfer and returns its slug; create calls
// create_download_for_link with the fixture's client and returns the download id or the error.
class GetLink : public api::testing::ServiceTest {
 protected:
  // A downloadable transfer; its code.
  std::string seed(std::optional<std::string> password = std::nullopt) {
    // One file, a.txt, whose content is "A"; the password is added only when one is given.
    json body = {{"files", {{{"name", "a.txt"}, {"content", "A"}}}}};
    if (password) {
      body["password"] = *password;
    }
    // The control reply carries the new transfer's slug; get<std::string> throws if that field
    // isn't a string.
    return control("POST", "/transfers", body)["slug"].get<std::string>();
  }

  std::expected<std::string, CommandError> create(std::string link,
                                                  std::optional<std::string> password = {}) {
    return run(create_download_for_link(link, std::move(password), client()));
  }
};

TEST_F(GetLink, BareCodesAndShareLinksCreateTheSameDownload) {
  const std::string code = seed();
  // The same code written four ways: bare; with blanks and a trailing slash; as a share link on
  // another host; and on the fake service's own URL with a query and a fragment.
  const std::vector<std::string> links = {
      code,
      "  " + code + "/ ",
      "https://tovrel.example/t/" + code,
      url() + "/t/" + code + "?from=mail#top",
  };
  // Holds the id from the first link; every later link must return that same id.
  std::optional<std::string> first_id;
  for (const std::string& link : links) {
    const auto id = create(link);
    ASSERT_TRUE(id.has_value()) << link << ": " << id.error().line();
    EXPECT_FALSE(id->empty());
    if (!first_id) {
      first_id = *id;
    }
    EXPECT_EQ(*id, *first_id) << link;
  }
  // One creation request per link, so none is merged or skipped.
  const json log = requests("POST", kCreate);
  ASSERT_EQ(log.size(), links.size());
  for (const auto& entry : log) {
    // Signed out: the request goes without a token, with the code alone.
    EXPECT_EQ(entry["auth"], nullptr);
    // Compared as dumped text, so key order matters; nlohmann's default object keeps keys sorted.
    // The slug must be the cleaned code.
    EXPECT_EQ(entry["body"].dump(), R"({"pagedManifest":true,"slug":")" + code + R"("})");
  }
}

TEST_F(GetLink, UnusableLinksEndBeforeAnyRequest) {
  // Each input is refused even though a password is given. The inputs are blank ones, short,
  // upper-case or hyphenated codes, a share link with no code, a path other than /t/, and an
  // upper-case code in a share link.
  for (const std::string link :
       {"", "   ", "abc", "ABC123", "abc-123", "https://tovrel.example/t/",
        "https://tovrel.example/x/abc123", "https://tovrel.example/t/ABCDEF"}) {
    const auto id = create(link, "pw");
    ASSERT_FALSE(id.has_value()) << link;
    EXPECT_EQ(id.error(), CommandError(kNotALink)) << link;
  }
  // The wildcards cover any method and any /api/ path, so no request went out at all.
  EXPECT_EQ(requests("*", "/api/*").size(), 0u);
}

TEST_F(GetLink, PasswordCodesOfTheServiceInAnyCase) {
  // Seeded with the password "right pw".
  const std::string code = seed("right pw");
  struct Case {
    std::optional<std::string> password;
    json fault_body;  // an answer in place of the service's own; null: the service answers
    std::optional<std::string> message;
  };
  // The first three rows use the service's own answers. The last three queue a 403 whose code
  // arrives under "code" or "error", in any case. TRANSFER_NOT_FOUND gets the general wording even
  // with the right password.
  const std::vector<Case> cases = {
      {std::nullopt, nullptr, kProtected},
      {"wrong pw", nullptr, "wrong password"},
      {"right pw", nullptr, std::nullopt},
      {std::nullopt, {{"code", "password_required"}}, kProtected},
      {"wrong pw", {{"error", "Invalid_Password"}, {"message", "nope"}}, "wrong password"},
      {"right pw",
       {{"code", "TRANSFER_NOT_FOUND"}},
       "That transfer is no longer available. Check the original link."},
  };
  for (const Case& c : cases) {
    // A 403 is queued only for rows that supply a body, and is aimed at the creation request that
    // follows.
    if (!c.fault_body.is_null()) {
      queue_fault({{"path", kCreate}, {"kind", "status"}, {"status", 403}, {"body", c.fault_body}});
    }
    const auto id = create(code, c.password);
    if (c.message) {
      ASSERT_FALSE(id.has_value()) << c.fault_body.dump();
      EXPECT_EQ(id.error(), CommandError(*c.message)) << c.fault_body.dump();
    } else {
      EXPECT_TRUE(id.has_value()) << id.error().line();
    }
  }
  // Every row sent exactly one creation request, whether it was faulted or not.
  const json log = requests("POST", kCreate);
  ASSERT_EQ(log.size(), cases.size());
  // Row two shows the password travels in the body beside the slug.
  EXPECT_EQ(log[1]["body"].dump(),
            R"({"pagedManifest":true,"password":"wrong pw","slug":")" + code + R"("})");
}

// The whole command over the real download engine.
class GetRun : public GetLink {
 protected:
  // Result of one run_get: the exit code or the CommandError, plus both captured streams.
  struct Captured {
    std::expected<int, CommandError> outcome;
    std::string out;
    std::string err;
  };

  // Captures stdout and stderr around the whole run, so every line the command prints can be
  // compared.
  Captured get(GetArgs args) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    std::expected<int, CommandError> outcome = run(run_get(std::move(args), client()));
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    return {std::move(outcome), std::move(out), std::move(err)};
  }

  // Two files: five bytes of content, plus one given only by size. 5 + 1531 = 1536 bytes, which
  // the closing line shows as 1.5 KB.
  std::string seed_two_files() {
    return control("POST", "/transfers",
                   {{"files",
                     {{{"name", "a.txt"}, {"content", "hello"}},
                      {{"name", "b.bin"}, {"sizeBytes", 1531}}}}})["slug"]
        .get<std::string>();
  }

  // Temporary folder that holds each test's output.
  tovrel::testing::TempDir work_;
};

TEST_F(GetRun, HumanModeDownloadsAndNamesTheFolderAsGiven) {
  const std::string code = seed_two_files();
  const std::string dest = (work_.path() / "in").string();
  const Captured got =
      get({.when_ready = false, .link = url() + "/t/" + code, .output = dest, .json = false});
  ASSERT_TRUE(got.outcome.has_value()) << got.outcome.error().line();
  EXPECT_EQ(*got.outcome, 0);
  // Human mode prints only the closing line, naming dest exactly as it was passed.
  EXPECT_EQ(got.out, "Downloaded 2 files (1.5 KB) to " + dest + ".\n");
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(std::filesystem::file_size(work_.path() / "in" / "a.txt"), 5u);
  EXPECT_EQ(std::filesystem::file_size(work_.path() / "in" / "b.bin"), 1531u);
}

TEST_F(GetRun, JsonModeEndsWithTheFinalEventAndItsCounters) {
  const std::string code = seed_two_files();
  const std::string dest = (work_.path() / "in").string();
  const Captured got = get({.when_ready = false, .link = code, .output = dest, .json = true});
  ASSERT_TRUE(got.outcome.has_value()) << got.outcome.error().line();
  EXPECT_EQ(*got.outcome, 0);
  ASSERT_TRUE(got.out.ends_with("\n"));
  // Finds the newline before the final one and keeps what follows it. With a single line the
  // search gives npos, and npos + 1 wraps to 0, so the whole output is kept.
  const std::string last = got.out.substr(got.out.rfind('\n', got.out.size() - 2) + 1);
  const json done = json::parse(last);
  EXPECT_EQ(done["taskId"], "receive");
  EXPECT_EQ(done["kind"], "download");
  EXPECT_EQ(done["phase"], "done");
  // The counters of the final event equal the seeded totals.
  EXPECT_EQ(done["totalBytes"], 1536);
  EXPECT_EQ(done["doneBytes"], 1536);
  EXPECT_EQ(done["fileCount"], 2);
  EXPECT_EQ(done["filesDone"], 2);
  EXPECT_EQ(done["destDir"], dest);
  // JSON mode never prints the human closing line.
  EXPECT_EQ(got.out.find("Downloaded"), std::string::npos);
  EXPECT_EQ(got.err, "");
}

TEST_F(GetRun, AFailedRunIsWordedForPeopleAndRawForPrograms) {
  const std::string code = seed_two_files();
  // Each mode queues its own 403, which matches the manifest request of any download id.
  for (const bool json_mode : {false, true}) {
    queue_fault({{"path", "/api/desktop/v1/downloads/*/manifest"},
                 {"kind", "status"},
                 {"status", 403},
                 {"body", {{"code", "SIGN_IN_REQUIRED"}}}});
    const Captured got = get({.when_ready = false,
                              .link = code,
                              .output = (work_.path() / "in").string(),
                              .json = json_mode});
    // JSON mode returns exit code 1 and writes the raw code to stderr. Human mode returns the
    // worded CommandError and writes nothing to stderr.
    if (json_mode) {
      ASSERT_TRUE(got.outcome.has_value()) << got.outcome.error().line();
      EXPECT_EQ(*got.outcome, 1);
      EXPECT_EQ(got.err, "error: SIGN_IN_REQUIRED\n");
    } else {
      ASSERT_FALSE(got.outcome.has_value());
      EXPECT_EQ(got.outcome.error(), CommandError("Run tovrel login first."))
          << got.outcome.error().line();
      EXPECT_EQ(got.err, "");
    }
    // Neither mode leaves the output folder behind.
    EXPECT_FALSE(std::filesystem::exists(work_.path() / "in")) << json_mode;
  }
}

TEST_F(GetRun, WithoutOutputTheCurrentFolderIsNamedDot) {
  const std::string code = seed_two_files();
  const std::filesystem::path before = std::filesystem::current_path();
  // The working directory is changed for the whole process. It is put back before any ASSERT, so a
  // failure can't leave later tests inside the temporary folder.
  std::filesystem::current_path(work_.path());
  const Captured got = get({.when_ready = false, .link = code, .output = {}, .json = false});
  std::filesystem::current_path(before);
  ASSERT_TRUE(got.outcome.has_value()) << got.outcome.error().line();
  // The folder is named ".", then the full stop follows.
  EXPECT_EQ(got.out, "Downloaded 2 files (1.5 KB) to ..\n");
  EXPECT_TRUE(std::filesystem::exists(work_.path() / "a.txt"));
}

TEST_F(GetRun, AnUnusableLinkEndsBeforeTheEngine) {
  // "NOPE" is upper case, so it is refused as in UnusableLinksEndBeforeAnyRequest. Even with
  // --json the refusal is a CommandError, not an event.
  const Captured got = get({.when_ready = false,
                            .link = "https://tovrel.example/t/NOPE",
                            .output = (work_.path() / "in").string(),
                            .json = true});
  ASSERT_FALSE(got.outcome.has_value());
  EXPECT_EQ(got.outcome.error(), CommandError(kNotALink));
  // Nothing is printed and no request is made.
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(requests("*", "/api/*").size(), 0u);
  EXPECT_FALSE(std::filesystem::exists(work_.path() / "in"));
}

}  // namespace
}  // namespace tovrel::cli
