/*
 * Tests the push command. The plain helpers are checked first: summary lines, the dry-run JSON
 * line, the closing lines, the saturating size sum and the mapping of PushArgs to upload options.
 * Then run_push runs against the service from ServiceTest, with a small file tree in the config
 * directory. These runs show that a dry run needs no sign-in and makes no API request, that the
 * sign-in check comes before the paths are read, how a held resume lock is reported in human and
 * JSON mode, and what standard output holds after a push that succeeds. push() captures both
 * standard streams around a run of the command to completion.
 */
#include "cli/push_command.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/api/auth_calls.hpp"
#include "core/upload/resume_lock.hpp"
#include "core/upload/upload_source.hpp"
#include "tests/unit/core/api/fake_service.hpp"

namespace tovrel::cli {
namespace {

namespace fs = std::filesystem;

// A "done" upload event with only the file count, total and link set.
progress::ProgressEvent done_event(std::uint32_t files, std::uint64_t bytes,
                                   std::optional<std::string> link) {
  progress::ProgressEvent event;
  event.taskId = "send";
  event.kind = "upload";
  event.phase = "done";
  event.fileCount = files;
  event.totalBytes = bytes;
  event.link = std::move(link);
  return event;
}

TEST(PushTexts, SummaryLinesCountTheSelectionAndTheClosingLinesTheFinalEvent) {
  struct Case {
    SelectionSize size;
    const char* selected;
    const char* sending;
    const char* json;
  };
  // Sizes step by 1024 with one decimal: 1536 B is 1.5 KB, and the largest 64-bit total is 1024^4
  // times 16384, shown as 16384.0 PB. A count of 1 takes "file", and other counts take "files".
  // The dry-run JSON writes fileCount as a number and totalBytes as a decimal string.
  const std::vector<Case> cases = {
      {{2, 1536},
       "Selected 2 files (1.5 KB).\n",
       "Sending 2 files (1.5 KB)\u2026\n",
       "{\"fileCount\":2,\"totalBytes\":\"1536\"}\n"},
      {{1, 10},
       "Selected 1 file (10 B).\n",
       "Sending 1 file (10 B)\u2026\n",
       "{\"fileCount\":1,\"totalBytes\":\"10\"}\n"},
      {{1, 0},
       "Selected 1 file (0 B).\n",
       "Sending 1 file (0 B)\u2026\n",
       "{\"fileCount\":1,\"totalBytes\":\"0\"}\n"},
      {{3, 18446744073709551615ULL},
       "Selected 3 files (16384.0 PB).\n",
       "Sending 3 files (16384.0 PB)\u2026\n",
       "{\"fileCount\":3,\"totalBytes\":\"18446744073709551615\"}\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(selected_line(c.size), c.selected);
    EXPECT_EQ(sending_line(c.size), c.sending);
    EXPECT_EQ(dry_run_json_line(c.size), c.json);
  }
  EXPECT_EQ(sent_output(done_event(2, 1048576, "https://tovrel.example/t/abc")),
            "Sent 2 files (1.0 MB).\nhttps://tovrel.example/t/abc\n");
  // Without a link the second line is empty, which gives "\n\n".
  EXPECT_EQ(sent_output(done_event(1, 5, std::nullopt)), "Sent 1 file (5 B).\n\n");
}

// The link comes from the service: it must not drive the terminal, and an ordinary one, non-ASCII
// included, prints byte for byte.
TEST(PushTexts, TheSentLinkIsMadeSafeForTheTerminal) {
  // The link goes through the terminal filter: URL punctuation, percent escapes and non-ASCII text
  // stay byte for byte, while ESC, BEL, a carriage return and a bidirectional override each become
  // U+FFFD.
  const struct {
    const char* link;
    const char* shown;
  } cases[] = {
      {"https://tovrel.example/t/abc?x=1&y=%20#f", "https://tovrel.example/t/abc?x=1&y=%20#f"},
      {"https://tovrel.example/t/\xc3\xa9t\xc3\xa9", "https://tovrel.example/t/\xc3\xa9t\xc3\xa9"},
      {"https://x/\x1b]0;owned\x07t/\x1b[2J",
       "https://x/\xef\xbf\xbd]0;owned\xef\xbf\xbdt/\xef\xbf\xbd[2J"},
      {"https://x/t\rSent 0 files.", "https://x/t\xef\xbf\xbdSent 0 files."},
      {"https://x/\xe2\x80\xaet", "https://x/\xef\xbf\xbdt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sent_output(done_event(1, 5, c.link)),
              std::string("Sent 1 file (5 B).\n") + c.shown + "\n")
        << c.link;
  }
}

TEST(PushTexts, SelectionSizeSumsTheFilesAndSaturates) {
  // 3 + 4 = 7 bytes over 2 files; adding the largest 64-bit size stays at that maximum.
  std::vector<upload::SelectedFile> files = {{"/a", "a", 3}, {"/b", "b", 4}};
  EXPECT_EQ(selection_size(files).fileCount, 2u);
  EXPECT_EQ(selection_size(files).totalBytes, 7u);
  files.push_back({"/c", "c", 18446744073709551615ULL});
  EXPECT_EQ(selection_size(files).totalBytes, 18446744073709551615ULL);
}

// Title spaces and a short password pass unchanged, no sender email is set and no recipients are
// added.
TEST(PushTexts, OptionsAreHandedOnUncheckedWithoutSenderOrRecipients) {
  PushArgs args;
  args.title = "  T  ";
  args.message = "m";
  args.password = "short";
  args.expires = 48;
  const upload::UploadOptions options = upload_options_of(args);
  EXPECT_EQ(options.title, "  T  ");
  EXPECT_EQ(options.message, "m");
  EXPECT_EQ(options.password, "short");
  EXPECT_EQ(options.expiresInHours, 48u);
  EXPECT_FALSE(options.senderEmail);
  EXPECT_TRUE(options.recipientEmails.empty());
}

class PushRun : public api::testing::ServiceTest {
 protected:
  struct Captured {
    // The command's exit code, or the error it returned.
    std::expected<int, CommandError> outcome;
    std::string out;
    std::string err;
  };

  void SetUp() override {
    ServiceTest::SetUp();
    // a.txt has 5 bytes and sub/b.bin 1531, so the tree holds 2 files of 1536 bytes (1.5 KB).
    // "empty" holds only an empty folder, so choosing it selects no file.
    fs::create_directories(tree() / "sub");
    fs::create_directories(tree() / "empty" / "inner");
    write(tree() / "a.txt", "hello");
    write(tree() / "sub" / "b.bin", std::string(1531, 'b'));
  }

  fs::path tree() const { return config_dir() / "tree"; }

  static void write(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }

  // The control calls create a pending sign-in and approve its code on the service, and
  // log_in_with_link then completes the sign-in with the pending token on a new client.
  std::shared_ptr<api::ApiClient> signed_in() {
    auto pending = control("POST", "/signin/new", nlohmann::json::object());
    control("POST", "/signin/approve", {{"code", pending["code"]}});
    auto api = client();
    EXPECT_TRUE(
        run(api::log_in_with_link(api, pending["pendingToken"].get<std::string>())).has_value());
    return api;
  }

  // Both process streams are redirected while the command runs to completion, so all output from
  // run_push is collected.
  Captured push(PushArgs args, std::shared_ptr<api::ApiClient> api) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    std::expected<int, CommandError> outcome = run(run_push(std::move(args), std::move(api)));
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    return {std::move(outcome), std::move(out), std::move(err)};
  }

  PushArgs args_for(std::vector<std::string> paths, bool json = false, bool dry_run = false) {
    PushArgs args;
    args.paths = std::move(paths);
    args.json = json;
    args.dry_run = dry_run;
    return args;
  }
};

TEST_F(PushRun, ADryRunNeedsNoSignInAndSendsNothing) {
  const std::string root = (tree() / "a.txt").string();
  const std::string folder = (tree() / "sub").string();
  // One file and one folder give 2 files: 5 + 1531 = 1536 B.
  auto human = push(args_for({root, folder}, false, true), client());
  ASSERT_TRUE(human.outcome);
  EXPECT_EQ(*human.outcome, 0);
  EXPECT_EQ(human.out, "Selected 2 files (1.5 KB).\n");
  EXPECT_EQ(human.err, "");

  auto json = push(args_for({root}, true, true), client());
  ASSERT_TRUE(json.outcome);
  EXPECT_EQ(*json.outcome, 0);
  EXPECT_EQ(json.out, "{\"fileCount\":1,\"totalBytes\":\"5\"}\n");
  // No request of any method reached an /api/ path during either dry run.
  EXPECT_TRUE(requests("*", "/api/*").empty());
}

TEST_F(PushRun, TheSignInIsCheckedFirstAndPathErrorsCarryTheirContext) {
  const std::string missing = (tree() / "missing").string();
  // Not signed in, the missing path is never read: the error is the sign-in sentence alone.
  auto signed_out = push(args_for({missing}), client());
  ASSERT_FALSE(signed_out.outcome);
  EXPECT_EQ(signed_out.outcome.error().messages(),
            std::vector<std::string>{"Run tovrel login first."});
  EXPECT_EQ(signed_out.out, "");

  auto api = signed_in();
  struct Case {
    std::string path;
    bool dry_run;
    std::string sentence;
  };
  // Once signed in, a missing path fails in dry runs too, and a folder with no files is refused;
  // both errors wrap the sentence in the context "could not read the given paths".
  const std::vector<Case> cases = {
      {missing, false,
       "Couldn\u2019t read or write a file. Check the path and permissions, then try again."},
      {missing, true,
       "Couldn\u2019t read or write a file. Check the path and permissions, then try again."},
      {(tree() / "empty").string(), false, "Choose at least one file or folder."},
  };
  for (const Case& c : cases) {
    auto result = push(args_for({c.path}, false, c.dry_run), api);
    ASSERT_FALSE(result.outcome) << c.path;
    EXPECT_EQ(result.outcome.error().messages(),
              (std::vector<std::string>{"could not read the given paths", c.sentence}))
        << c.path;
    EXPECT_EQ(result.out, "") << c.path;
  }
}

TEST_F(PushRun, FilesAlreadyBeingSentAreWordedInHumanModeAndRawWithJson) {
  auto api = signed_in();
  const std::string file = (tree() / "a.txt").string();
  // Works out the same lock path a push of this file to this server uses and holds that lock, so
  // the push finds its files already being sent.
  auto identity = upload::check_upload_source(upload::SelectedFile{file, "a.txt", 5}).value();
  const fs::path sessions = config_dir() / "upload-sessions";
  fs::create_directories(sessions);
  auto held = upload::acquire_upload_resume_lock(
      sessions / upload::compute_upload_lock_identity(url(), {identity}).value());
  ASSERT_TRUE(held);

  auto human = push(args_for({file}), api);
  ASSERT_FALSE(human.outcome);
  EXPECT_EQ(human.outcome.error().line(),
            "error: These files are already being sent in another tovrel app or command.");
  // Human mode has already printed the "Sending" line when the lock is found, then returns the
  // worded error.
  EXPECT_EQ(human.out, "Sending 1 file (5 B)\u2026\n");

  auto json = push(args_for({file}, true), api);
  ASSERT_TRUE(json.outcome);
  // JSON mode returns exit code 1 rather than an error, writes the raw message to standard error
  // and keeps standard output to event lines.
  EXPECT_EQ(*json.outcome, 1);
  EXPECT_EQ(json.err, "error: these files are already being uploaded by another tovrel process\n");
  // Only NDJSON on standard output: "preparing", then the final "error" event.
  std::vector<std::string> phases;
  std::size_t start = 0;
  // Splits at newlines; start equals the output size afterwards only if the last line ends with a
  // newline.
  for (std::size_t end = json.out.find('\n'); end != std::string::npos;
       start = end + 1, end = json.out.find('\n', start)) {
    phases.push_back(
        nlohmann::json::parse(json.out.substr(start, end - start))["phase"].get<std::string>());
  }
  EXPECT_EQ(start, json.out.size());
  EXPECT_EQ(phases, (std::vector<std::string>{"preparing", "error"}));
}

TEST_F(PushRun, APushPrintsItsSummaryThenTheSentLineAndTheLink) {
  auto api = signed_in();
  auto human = push(args_for({tree().string()}), api);
  ASSERT_TRUE(human.outcome) << human.outcome.error().line();
  EXPECT_EQ(*human.outcome, 0);
  const std::string head = "Sending 2 files (1.5 KB)\u2026\nSent 2 files (1.5 KB).\n";
  // The summary line comes first, then the "Sent" line; the only other line is the link, on the
  // service's address.
  ASSERT_TRUE(human.out.starts_with(head)) << human.out;
  const std::string link = human.out.substr(head.size());
  EXPECT_TRUE(link.starts_with(url() + "/")) << link;
  EXPECT_TRUE(link.ends_with("\n") && link.find('\n') == link.size() - 1) << link;
  EXPECT_EQ(human.err, "");
  // Only the lock file stays behind.
  std::vector<std::string> left;
  // After a push that succeeds, the lock file is the only entry left in the session folder.
  for (const auto& entry : fs::directory_iterator(config_dir() / "upload-sessions")) {
    left.push_back(entry.path().extension().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{".lock"});
}

TEST_F(PushRun, WithJsonOnlyEventsReachStandardOutputEndingInDoneWithTheLink) {
  auto api = signed_in();
  auto json = push(args_for({tree().string()}, true), api);
  ASSERT_TRUE(json.outcome) << json.outcome.error().line();
  EXPECT_EQ(*json.outcome, 0);
  EXPECT_EQ(json.err, "");
  // ordered_json reads each line with its keys in the order they were written.
  std::vector<nlohmann::ordered_json> events;
  std::size_t start = 0;
  for (std::size_t end = json.out.find('\n'); end != std::string::npos;
       start = end + 1, end = json.out.find('\n', start)) {
    events.push_back(nlohmann::ordered_json::parse(json.out.substr(start, end - start)));
  }
  EXPECT_EQ(start, json.out.size());
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front()["phase"], "preparing");
  const auto& done = events.back();
  EXPECT_EQ(done["phase"], "done");
  EXPECT_EQ(done["taskId"], "send");
  // The byte counts equal the tree's 1536 bytes, so the upload reached its full total.
  EXPECT_EQ(done["doneBytes"], 1536);
  EXPECT_EQ(done["totalBytes"], 1536);
  EXPECT_EQ(done["fileCount"], 2);
  EXPECT_TRUE(done.contains("link") && done.contains("slug")) << done.dump();
}

}  // namespace
}  // namespace tovrel::cli
