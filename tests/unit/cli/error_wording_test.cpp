/*
 * Tests two mappings from errors to user-facing sentences: user_error_message turns a CoreError
 * into a CommandError with exactly one sentence, and friendly_error_text turns free text into a
 * sentence by checking phrase groups in order. Each test walks a table and labels every check with
 * the row's name or input, so a wrong row is reported without stopping the others. The other kind
 * of CoreError reaches the same phrase groups: "no files selected" gives the same sentence in both
 * tables. Sentences that name the site are built from config::kPublicOrigin, so they follow the
 * configured origin.
 */
#include "cli/error_wording.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/config/server_url.hpp"

namespace tovrel::cli {
namespace {

// "https://host" -> "host": the configured public origin, whatever it is.
std::string public_host() {
  // Relies on the origin containing "://" and keeps everything after its first occurrence, so a
  // port or path would stay in the result.
  const std::string_view origin = config::kPublicOrigin;
  return std::string(origin.substr(origin.find("://") + 3));
}

// One table row: name labels failures, error is the input, and sentence is the only message
// expected back.
struct WordingCase {
  const char* name;
  CoreError error;
  std::string sentence;
};

TEST(UserErrorMessage, WordsEachKindAndCode) {
  // These sentences are shared by several rows. requestFailed is the fallback for API errors that
  // nothing matches. tooMany and storage are reached from several different codes.
  const std::string requestFailed = "We couldn\u2019t complete that request.";
  const std::string tooMany = "Too many attempts. Try again in a moment.";
  const std::string storage = "Not enough storage. Delete an active transfer to send more.";
  const std::vector<WordingCase> cases = {
      {"network", CoreError::network("anything at all"),
       "Couldn\u2019t reach tovrel. Check your connection and try again."},
      {"io", CoreError::io("Permission denied (os error 13)"),
       "Couldn\u2019t read or write a file. Check the path and permissions, then try again."},
      {"unauthenticated", CoreError::unauthenticated(), "Run tovrel login first."},
      {"cancelled", CoreError::cancelled(), "Stopped."},
      {"other goes through the fragments", CoreError::other("no files selected"),
       "Choose at least one file or folder."},
      {"other unmatched", CoreError::other("Invalid resource id."),
       "The transfer couldn\u2019t be completed."},
      // Code normalisation: trimmed, upper-cased, blanks and hyphens as underscores.
      {"lower with hyphen", CoreError::api(400, "rate-limited", ""), tooMany},
      {"blanks around, space inside", CoreError::api(400, " \t Rate Limited\u00A0", ""), tooMany},
      {"too many requests", CoreError::api(400, "TOO_MANY_REQUESTS", ""), tooMany},
      {"pro beats 429", CoreError::api(429, "PRO_REQUIRED", ""),
       "Part of Pro. Get it at " + public_host() + "/pricing."},
      {"file too large", CoreError::api(413, "file_too_large", "x"),
       "One of these files is too large for your plan."},
      {"too many files", CoreError::api(400, "TOO_MANY_FILES", ""),
       "This action includes too many files."},
      {"transfer too large", CoreError::api(400, "TRANSFER_TOO_LARGE", ""),
       "This transfer is too large for your plan."},
      {"not found", CoreError::api(404, "TRANSFER_NOT_FOUND", ""),
       "That transfer is no longer available. Check the original link."},
      {"sign in", CoreError::api(401, "SIGN_IN_REQUIRED", ""), "Run tovrel login first."},
      {"invalid password", CoreError::api(403, "INVALID_PASSWORD", ""), "Wrong password."},
      {"password required", CoreError::api(403, "password required", ""),
       "This transfer needs a password."},
      {"credentials", CoreError::api(401, "INVALID_CREDENTIALS", ""),
       "Check your email and password and try again."},
      {"download id", CoreError::api(410, "INVALID_OR_EXPIRED_DOWNLOAD_ID", ""),
       "This download session ended. Open the original link again."},
      // Storage: the server's own message when it sent one.
      {"storage, message is the code", CoreError::api(402, " STORAGE_LIMIT ", "STORAGE_LIMIT"),
       storage},
      {"storage, empty message", CoreError::api(402, "QUOTA_EXCEEDED", "  "), storage},
      {"storage, own message", CoreError::api(402, "storage_quota_exceeded", "  You used 5 GB.\n"),
       "You used 5 GB."},
      {"storage, message sanitized", CoreError::api(402, "STORAGE_LIMIT", "Full\x1b[2J now"),
       "Full\xEF\xBF\xBD[2J now"},
      // Whole-code matches only; then the status and the code decide.
      {"prefix of a code, 429", CoreError::api(429, "RATE_LIMITED_HARD", ""), tooMany},
      {"prefix of a code, 400", CoreError::api(400, "RATE_LIMITED_HARD", ""), requestFailed},
      {"last letter missing", CoreError::api(400, "RATE_LIMITE", ""), requestFailed},
      {"attempts in the code", CoreError::api(400, "Too Many Attempts, slow down", ""), tooMany},
      {"attempts only in the message", CoreError::api(400, "BAD", "too many attempts"),
       requestFailed},
      {"unknown", CoreError::api(500, "", ""), requestFailed},
  };
  // Every row must give exactly one message. ASSERT ends the test at the first row that breaks
  // this, before messages()[0] is read.
  for (const auto& c : cases) {
    const CommandError e = user_error_message(c.error);
    ASSERT_EQ(e.messages().size(), 1u) << c.name;
    EXPECT_EQ(e.messages()[0], c.sentence) << c.name;
  }
}

// Each row is one free-text input and the sentence expected for it.
TEST(FriendlyErrorText, FirstMatchingGroupWins) {
  // Inputs are found inside longer text, whatever the ASCII case: "TOVREL", "Access Denied" and
  // "operation TIMEOUT" all match. One group can hold several phrases; for example "not signed in"
  // and "SIGN_IN_REQUIRED" give the same sentence. Here "INVALID_PASSWORD" gives "Check the
  // password and try again.", while the API code of the same name gives "Wrong password." above.
  // Unmatched or empty text gets the fallback.
  const std::pair<std::string, std::string> cases[] = {
      {"Upload options differ from a transfer whose finalization may already have succeeded",
       "We found an unfinished send with different details. Use the original details to finish "
       "it."},
      {"these files are already being uploaded by another TOVREL process",
       "These files are already being sent in another tovrel app or command."},
      {"a transfer can contain at most 1000 files", "Choose fewer files and try again."},
      {"upload directory nesting exceeds 64",
       "Choose a folder with fewer nested folders and try again."},
      {"upload path is longer than 1024", "Shorten the file or folder names and try again."},
      {"upload path is not valid Unicode", "Rename the affected file or folder and try again."},
      {"title must be at most 200", "Shorten the title to 200 characters or fewer."},
      {"message must be at most 5000", "Shorten the message to 5,000 characters or fewer."},
      {"password must be 8-128 characters", "Use a password between 8 and 128 characters."},
      {"No files selected", "Choose at least one file or folder."},
      {"selected upload roots cannot be symlinks",
       "Choose the original file or folder instead of a shortcut."},
      {"x must remain a regular file and cannot be a symlink",
       "Choose the original file or folder instead of a shortcut."},
      {"upload source must be a regular file or directory",
       "Choose a file or folder from your drive, not a shortcut or special item."},
      {"not signed in", "Run tovrel login first."},
      {"SIGN_IN_REQUIRED", "Run tovrel login first."},
      {"invalid credentials", "Check your email and password and try again."},
      {"INVALID_PASSWORD", "Check the password and try again."},
      {"wrong password", "Check the password and try again."},
      {"invalid or expired download id",
       "This download session ended. Open the original link again."},
      {"transfer not found", "That transfer is no longer available. Check the original link."},
      {"link code expired", "That link has expired or is no longer available."},
      {"transfer expired", "That link has expired or is no longer available."},
      {"STORAGE_LIMIT", "Not enough storage. Delete an active transfer to send more."},
      {"quota_exceeded", "Not enough storage. Delete an active transfer to send more."},
      {"file_too_large", "One of these files is too large for your plan."},
      {"transfer_too_large", "This transfer is too large for your plan."},
      {"too_many_files", "This action includes too many files."},
      {"too many files in one download plan", "This action includes too many files."},
      {"io error: Permission denied (os error 13)",
       "tovrel can\u2019t use that folder. Choose another one."},
      {"Access Denied", "tovrel can\u2019t use that folder. Choose another one."},
      {"io error: No space left on device (os error 28)",
       "There isn\u2019t enough space in that folder."},
      {"disk full", "There isn\u2019t enough space in that folder."},
      {"too many attempts", "Too many attempts. Try again in a moment."},
      {"RATE_LIMITED", "Too many attempts. Try again in a moment."},
      {"rate limit", "Too many attempts. Try again in a moment."},
      {"invalid server URL: ftp://x",
       "Enter a full address, such as " + std::string(config::kPublicOrigin) + "."},
      {"network error: Couldn't resolve host name",
       "Couldn\u2019t reach tovrel. Check your connection and try again."},
      {"failed to connect", "Couldn\u2019t reach tovrel. Check your connection and try again."},
      {"operation TIMEOUT", "Couldn\u2019t reach tovrel. Check your connection and try again."},
      // Order decides: group 17 comes before 25 and 27.
      {"network error: transfer not found after rate limit",
       "That transfer is no longer available. Check the original link."},
      // Neither "permission" nor "access denied".
      {"io error: Access is denied. (os error 5)", "The transfer couldn\u2019t be completed."},
      // Only A-Z are folded: a dotted capital I does not become "i".
      {"NOT S\xC4\xB0GNED IN", "The transfer couldn\u2019t be completed."},
      {"unknown error", "The transfer couldn\u2019t be completed."},
      {"", "The transfer couldn\u2019t be completed."},
  };
  // Each row is checked on its own with its input as the label, so every group that answers
  // wrongly shows up in one run.
  for (const auto& [text, sentence] : cases) {
    EXPECT_EQ(friendly_error_text(text), sentence) << text;
  }
}

}  // namespace
}  // namespace tovrel::cli
