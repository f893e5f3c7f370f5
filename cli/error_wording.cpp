/*
 * Turns a CoreError into the one sentence a user reads. sentence_for picks by the error's kind:
 * Api errors go to api_sentence, which looks up the normalised code in kCodeTable and falls back
 * on the status, and Other errors go to friendly_error_text, which scans the ordered fragment
 * groups over the lower-cased text. Sentences that several rules give are shared constants, so the
 * same failure always reads the same. The sentences built from the public origin are made once, on
 * first use, into function-local statics, so views into them stay valid for the rest of the run.
 */
#include "cli/error_wording.hpp"

#include <array>
#include <string>
#include <vector>

#include "cli/terminal_text.hpp"
#include "core/base/unicode.hpp"
#include "core/config/server_url.hpp"

namespace tovrel::cli {

namespace {

// Sentences that more than one rule gives; each is the same text wherever it is used.
constexpr std::string_view kCannotReach =
    "Couldn\u2019t reach tovrel. Check your connection and try again.";
constexpr std::string_view kFileAccess =
    "Couldn\u2019t read or write a file. Check the path and permissions, then try again.";
constexpr std::string_view kSignIn = "Run tovrel login first.";
constexpr std::string_view kStopped = "Stopped.";
constexpr std::string_view kTooManyAttempts = "Too many attempts. Try again in a moment.";
constexpr std::string_view kNoStorage =
    "Not enough storage. Delete an active transfer to send more.";
constexpr std::string_view kFileTooLarge = "One of these files is too large for your plan.";
constexpr std::string_view kTooManyFiles = "This action includes too many files.";
constexpr std::string_view kTransferTooLarge = "This transfer is too large for your plan.";
constexpr std::string_view kTransferGone =
    "That transfer is no longer available. Check the original link.";
constexpr std::string_view kCheckCredentials = "Check your email and password and try again.";
constexpr std::string_view kDownloadEnded =
    "This download session ended. Open the original link again.";
constexpr std::string_view kRequestFailed = "We couldn\u2019t complete that request.";
constexpr std::string_view kTransferFailed = "The transfer couldn\u2019t be completed.";

// The host of the service's public origin: no scheme, no port.
std::string public_host() {
  // Drops everything up to and including "://" when a scheme is present; an origin without one is
  // used from its start.
  std::string_view origin = config::kPublicOrigin;
  if (const auto scheme = origin.find("://"); scheme != std::string_view::npos) {
    origin.remove_prefix(scheme + 3);
  }
  const std::size_t end = origin.starts_with('[') ? origin.find(']') + 1 : origin.find(':');
  return std::string(origin.substr(0, end));
}

const std::string& pro_required_sentence() {
  // Built from the host alone, with no scheme or port, so the sentence shows a short address
  // followed by "/pricing".
  static const std::string sentence = "Part of Pro. Get it at " + public_host() + "/pricing.";
  return sentence;
}

const std::string& invalid_server_sentence() {
  // Unlike the Pro sentence, this one quotes the full origin with its scheme, because it is shown
  // as an example of a complete server address.
  static const std::string sentence =
      "Enter a full address, such as " + std::string(config::kPublicOrigin) + ".";
  return sentence;
}

// Storage codes word themselves from the server's own message when it sent one.
enum class CodeRule : std::uint8_t { Sentence, ProRequired, Storage };

struct CodeRow {
  // Stored already in the form normalise_code produces, because api_sentence compares the two with
  // plain equality.
  std::string_view code;  // normalised
  CodeRule rule;
  std::string_view sentence;  // for CodeRule::Sentence
};

// Searched in order by api_sentence and the first equal code wins. Several codes share one rule:
// two lead to kTooManyAttempts and three to the Storage rule.
constexpr std::array kCodeTable{
    CodeRow{"PRO_REQUIRED", CodeRule::ProRequired, {}},
    CodeRow{"RATE_LIMITED", CodeRule::Sentence, kTooManyAttempts},
    CodeRow{"TOO_MANY_REQUESTS", CodeRule::Sentence, kTooManyAttempts},
    CodeRow{"STORAGE_LIMIT", CodeRule::Storage, {}},
    CodeRow{"QUOTA_EXCEEDED", CodeRule::Storage, {}},
    CodeRow{"STORAGE_QUOTA_EXCEEDED", CodeRule::Storage, {}},
    CodeRow{"FILE_TOO_LARGE", CodeRule::Sentence, kFileTooLarge},
    CodeRow{"TOO_MANY_FILES", CodeRule::Sentence, kTooManyFiles},
    CodeRow{"TRANSFER_TOO_LARGE", CodeRule::Sentence, kTransferTooLarge},
    CodeRow{"TRANSFER_NOT_FOUND", CodeRule::Sentence, kTransferGone},
    CodeRow{"SIGN_IN_REQUIRED", CodeRule::Sentence, kSignIn},
    CodeRow{"INVALID_PASSWORD", CodeRule::Sentence, "Wrong password."},
    CodeRow{"PASSWORD_REQUIRED", CodeRule::Sentence, "This transfer needs a password."},
    CodeRow{"INVALID_CREDENTIALS", CodeRule::Sentence, kCheckCredentials},
    CodeRow{"INVALID_OR_EXPIRED_DOWNLOAD_ID", CodeRule::Sentence, kDownloadEnded},
};

struct FragmentGroup {
  // Must be lower case, because they are searched for in ascii_lower's output; a fragment holding
  // an upper-case letter could never match.
  std::vector<std::string_view> fragments;  // lower case
  std::string_view sentence;
};

// Tested in order; the first group with a fragment in the text wins.
const std::vector<FragmentGroup>& fragment_groups() {
  // Order matters: the specific upload and validation messages come before the broad fragments
  // "permission", "network", "connect" and "timeout", which would otherwise catch them. For
  // example "Not signed in: network error" hits the sign-in group before the network group. The
  // invalid-server entry is a view into invalid_server_sentence's static string, which lives as
  // long as this vector.
  static const std::vector<FragmentGroup> groups{
      {{"upload options differ from a transfer whose finalization may already have succeeded"},
       "We found an unfinished send with different details. Use the original details to finish "
       "it."},
      {{"these files are already being uploaded by another tovrel process"},
       "These files are already being sent in another tovrel app or command."},
      {{"a transfer can contain at most"}, "Choose fewer files and try again."},
      {{"upload directory nesting exceeds"},
       "Choose a folder with fewer nested folders and try again."},
      {{"upload path is longer than"}, "Shorten the file or folder names and try again."},
      {{"upload path is not valid unicode"}, "Rename the affected file or folder and try again."},
      {{"title must be at most"}, "Shorten the title to 200 characters or fewer."},
      {{"message must be at most"}, "Shorten the message to 5,000 characters or fewer."},
      {{"password must be 8-128 characters"}, "Use a password between 8 and 128 characters."},
      {{"no files selected"}, "Choose at least one file or folder."},
      {{"selected upload roots cannot be symlinks",
        "must remain a regular file and cannot be a symlink"},
       "Choose the original file or folder instead of a shortcut."},
      {{"upload source must be a regular file or directory"},
       "Choose a file or folder from your drive, not a shortcut or special item."},
      {{"not signed in", "sign_in_required"}, kSignIn},
      {{"invalid credentials"}, kCheckCredentials},
      {{"invalid_password", "wrong password"}, "Check the password and try again."},
      {{"invalid or expired download id"}, kDownloadEnded},
      {{"transfer not found"}, kTransferGone},
      {{"link code expired", "transfer expired"},
       "That link has expired or is no longer available."},
      {{"storage_limit", "quota_exceeded"}, kNoStorage},
      {{"file_too_large"}, kFileTooLarge},
      {{"transfer_too_large"}, kTransferTooLarge},
      {{"too_many_files", "too many files in one download plan"}, kTooManyFiles},
      {{"permission", "access denied"}, "tovrel can\u2019t use that folder. Choose another one."},
      {{"no space", "disk full"}, "There isn\u2019t enough space in that folder."},
      {{"too many attempts", "rate_limit", "rate limit"}, kTooManyAttempts},
      {{"invalid server url"}, invalid_server_sentence()},
      {{"network", "connect", "timeout"}, kCannotReach},
  };
  return groups;
}

// Trimmed, A-Z upper-cased, blanks and hyphens as underscores.
std::string normalise_code(std::string_view code) {
  // Only ASCII letters are upper-cased and other bytes pass through unchanged, so " too-many
  // requests " becomes "TOO_MANY_REQUESTS" and matches the table.
  std::string out(trim_white_space(code));
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (c == ' ' || c == '-') {
      c = '_';
    }
  }
  return out;
}

std::string storage_sentence(const CoreError& error) {
  // Both sides are trimmed before the comparison, so a message that differs from the code only by
  // surrounding blanks still counts as having no message of its own.
  const std::string_view message = trim_white_space(error.message);
  // The API client puts the code in place of a missing message: equal means none of its own.
  if (message.empty() || message == trim_white_space(error.code)) {
    return std::string(kNoStorage);
  }
  // The server's words go to the terminal.
  return terminal_safe_text(message);
}

std::string api_sentence(const CoreError& error) {
  const std::string code = normalise_code(error.code);
  // A code found in the table always returns from the switch; only codes that are not in the table
  // reach the fallbacks below.
  for (const CodeRow& row : kCodeTable) {
    if (row.code != code) {
      continue;
    }
    switch (row.rule) {
      case CodeRule::ProRequired:
        return pro_required_sentence();
      case CodeRule::Storage:
        return storage_sentence(error);
      case CodeRule::Sentence:
        return std::string(row.sentence);
    }
  }
  // The text check reads the raw code lower-cased, not the normalised one, so "Too many attempts"
  // matches here while "too-many-attempts" does not. Any other unlisted code gets the general
  // sentence.
  if (error.status == 429 || ascii_lower(error.code).contains("too many attempts")) {
    return std::string(kTooManyAttempts);
  }
  return std::string(kRequestFailed);
}

std::string sentence_for(const CoreError& error) {
  switch (error.kind) {
    case CoreError::Kind::Network:
      return std::string(kCannotReach);
    case CoreError::Kind::Io:
      return std::string(kFileAccess);
    case CoreError::Kind::Unauthenticated:
      return std::string(kSignIn);
    case CoreError::Kind::Cancelled:
      return std::string(kStopped);
    case CoreError::Kind::Other:
      // Other errors are worded from their text field, through the same fragment groups that word
      // a failed transfer's final event.
      return std::string(friendly_error_text(error.text));
    case CoreError::Kind::Api:
      return api_sentence(error);
  }
  // Reached only when kind holds a value that is not one of the enumerators handled above.
  return std::string(kRequestFailed);
}

}  // namespace

CommandError user_error_message(CoreError error) {
  return CommandError(sentence_for(error));
}

std::string_view friendly_error_text(std::string_view text) {
  // Lower-cased once, then every fragment of every group is tested in table order; the first hit
  // returns its group's sentence.
  const std::string lowered = ascii_lower(text);
  for (const FragmentGroup& group : fragment_groups()) {
    for (std::string_view fragment : group.fragments) {
      if (lowered.contains(fragment)) {
        return group.sentence;
      }
    }
  }
  // The fallback, used when no fragment occurs in the text (for example an empty text). Like every
  // other result it is a literal or a static string, so the view never dangles.
  return kTransferFailed;
}

}  // namespace tovrel::cli
