/*
 * Fetches the account's transfers and prints them either as the reply's pretty JSON or as a
 * fixed-width table. For the table, find_transfer_list locates the array in whichever shape the
 * reply takes, and format_row builds each line from loosely typed members. Text members pass
 * through terminal_safe_text, and counts pass through json_first_number and usable_number. Widths
 * are measured in UTF-8 characters by char_count and first_chars. run_ls fetches the server URL
 * only for the table, where it starts each share link.
 */
#include "cli/ls_command.hpp"

#include <array>
#include <charconv>
#include <iostream>
#include <nlohmann/json.hpp>

#include "cli/error_wording.hpp"
#include "cli/pretty_json.hpp"
#include "cli/size_text.hpp"
#include "cli/terminal_text.hpp"
#include "core/api/session_loader.hpp"
#include "core/api/transfers.hpp"
#include "core/base/unicode.hpp"
#include "core/json/string_member.hpp"

namespace tovrel::cli {

namespace {

// Titles longer than this are cut to 23 characters plus an ellipsis, so that they exactly fill the
// 24-wide TITLE column.
constexpr std::size_t kTitleWidth = 24;
// Keeps the date and the time to the second from an ISO 8601 timestamp and drops any fraction and
// zone offset.
constexpr std::size_t kExpiresChars = 19;
// Shown in the EXPIRES column when the transfer has no expiresAt string.
constexpr std::string_view kNoExpiry = "\u2014";
constexpr std::string_view kEllipsis = "\u2026";

// Characters (scalar values) of valid UTF-8.
std::size_t char_count(std::string_view s) {
  // Counts every byte that is not a continuation byte (10xxxxxx); each character has exactly one
  // lead byte, so the two-byte "é" counts as 1.
  std::size_t n = 0;
  for (unsigned char c : s) {
    n += (c & 0xC0) != 0x80 ? 1 : 0;
  }
  return n;
}

// The first `chars` characters of valid UTF-8.
std::string_view first_chars(std::string_view s, std::size_t chars) {
  std::size_t seen = 0;
  // Stops at the lead byte of character number chars+1, so no multi-byte character is split; a
  // string of at most `chars` characters comes back whole, and chars 0 gives an empty view.
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (seen == chars) {
        return s.substr(0, i);
      }
      ++seen;
    }
  }
  return s;
}

// Widths count characters, not bytes or terminal columns; a value that is already as wide or wider
// is appended unpadded, and the rest of the row shifts right.
void pad_left_aligned(std::string& line, std::string_view value, std::size_t width) {
  line += value;
  for (std::size_t n = char_count(value); n < width; ++n) {
    line += ' ';
  }
}

void pad_right_aligned(std::string& line, std::string_view value, std::size_t width) {
  for (std::size_t n = char_count(value); n < width; ++n) {
    line += ' ';
  }
  line += value;
}

// The member as terminal-safe text when it is a JSON string.
std::optional<std::string> display_text_member(const nlohmann::json& object, const char* key) {
  // An absent or non-string member yields nullopt; only a present string is made terminal-safe.
  return json::string_member(object, key).transform([](const std::string& text) {
    return terminal_safe_text(text);
  });
}

// Counts may arrive as JSON numbers or as numeric strings; a negative integer, a float, a bool or
// null yields nullopt.
std::optional<std::uint64_t> usable_number(const nlohmann::json& v) {
  if (v.is_number_unsigned()) {
    return v.get<std::uint64_t>();
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    return n >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(n)) : std::nullopt;
  }
  if (!v.is_string()) {
    return std::nullopt;
  }
  std::string_view text = trim_white_space(v.get_ref<const std::string&>());
  // One leading "+" is allowed, so " +42 " gives 42, while "-1", "++1" and "1.5" fail the digit
  // check below.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  for (char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A string of digits above 18446744073709551615 gives result_out_of_range, so an overflowing
  // count is rejected rather than wrapped.
  if (ec != std::errc{} || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// The list of transfers: the reply itself, else its "transfers", "items" or "data" array.
const nlohmann::json* find_transfer_list(const nlohmann::json& reply) {
  // A bare array reply is the list itself; otherwise the first array among the three keys wins in
  // that order, and a non-array under an earlier key is skipped.
  if (reply.is_array()) {
    return &reply;
  }
  if (!reply.is_object()) {
    return nullptr;
  }
  for (const char* key : {"transfers", "items", "data"}) {
    const auto it = reply.find(key);
    if (it != reply.end() && it->is_array()) {
      return &*it;
    }
  }
  return nullptr;
}

// Every member is optional: a missing one leaves its cell blank (EXPIRES shows a dash), so even a
// malformed transfer prints a row.
std::string format_row(const nlohmann::json& transfer, std::string_view server_url) {
  std::string id = display_text_member(transfer, "id")
                       .or_else([&] { return display_text_member(transfer, "transferId"); })
                       .value_or("");
  std::string title = display_text_member(transfer, "title").value_or("");
  if (char_count(title) > kTitleWidth) {
    // A 30-character title becomes its first 23 characters plus "…", 24 characters in all.
    title = std::string(first_chars(title, kTitleWidth - 1)) + std::string(kEllipsis);
  }
  std::optional<std::uint64_t> size =
      json_first_number(transfer, {"totalBytes", "sizeBytes", "size"});
  std::optional<std::uint64_t> files = json_first_number(transfer, {"fileCount", "files"});
  std::string status = display_text_member(transfer, "status").value_or("");
  // find may be called only on an object; for any other value, incoming is end() and fails the
  // check below.
  const auto incoming = transfer.is_object() ? transfer.find("incoming") : transfer.end();
  // A DRAFT whose incoming member is exactly true is relabeled PENDING; either status suppresses
  // the share link below.
  if (status == "DRAFT" && transfer.is_object() && incoming != transfer.end() &&
      incoming->is_boolean() && incoming->get<bool>()) {
    status = "PENDING";
  }
  std::string expires(kNoExpiry);
  if (std::optional<std::string> at = display_text_member(transfer, "expiresAt")) {
    expires = first_chars(*at, kExpiresChars);
    // Each "T" in the kept prefix becomes a space, so the date and the time read apart within the
    // 20-wide column.
    for (char& c : expires) {
      c = c == 'T' ? ' ' : c;
    }
  }
  std::string link;
  std::optional<std::string> slug = display_text_member(transfer, "slug");
  // No link is shown for a draft, a pending transfer or an empty slug; the slug is made
  // terminal-safe but is not URL-encoded here.
  if (slug && !slug->empty() && status != "DRAFT" && status != "PENDING") {
    link = std::string(server_url) + "/t/" + *slug;
  }

  std::string line;
  // These widths (26, 24, 10, 6, 9, 20) must match the header built in format_transfer_listing, or
  // the columns drift.
  pad_left_aligned(line, id, 26);
  line += ' ';
  pad_left_aligned(line, title, 24);
  line += ' ';
  pad_right_aligned(line, size ? format_size(*size) : std::string(), 10);
  line += ' ';
  pad_right_aligned(line, files ? std::to_string(*files) : std::string(), 6);
  line += ' ';
  pad_left_aligned(line, status, 9);
  line += ' ';
  pad_left_aligned(line, expires, 20);
  line += ' ';
  line += link;
  line += '\n';
  return line;
}

}  // namespace

// Keys are tried in order, and a member that is present but unusable falls through to the next
// key, so {"totalBytes":"n/a","size":5} gives 5.
std::optional<std::uint64_t> json_first_number(const nlohmann::json& value,
                                               std::initializer_list<std::string_view> keys) {
  if (!value.is_object()) {
    return std::nullopt;
  }
  for (std::string_view key : keys) {
    const auto it = value.find(key);
    if (it == value.end()) {
      continue;
    }
    if (std::optional<std::uint64_t> n = usable_number(*it)) {
      return n;
    }
  }
  return std::nullopt;
}

std::string format_transfer_listing(const nlohmann::json& reply, std::string_view server_url) {
  const nlohmann::json* list = find_transfer_list(reply);
  // A reply with no list at all prints the same message as an empty list; neither case is treated
  // as an error.
  if (list == nullptr || list->empty()) {
    return "No transfers.\n";
  }
  std::string text;
  if (reply.is_object()) {
    // The hint is printed only when the reply is an object whose canDownloadWhenReady is exactly
    // true.
    const auto hint = reply.find("canDownloadWhenReady");
    if (hint != reply.end() && hint->is_boolean() && hint->get<bool>()) {
      text += "Receive pending files: tovrel get <ID> --when-ready --output <DIR>\n";
    }
  }
  std::string header;
  pad_left_aligned(header, "ID", 26);
  header += ' ';
  pad_left_aligned(header, "TITLE", 24);
  header += ' ';
  pad_right_aligned(header, "SIZE", 10);
  header += ' ';
  pad_right_aligned(header, "FILES", 6);
  header += ' ';
  pad_left_aligned(header, "STATUS", 9);
  header += ' ';
  pad_left_aligned(header, "EXPIRES", 20);
  // LINK is last and left unpadded, because each row ends with a link of variable length.
  header += " LINK\n";
  text += header;
  for (const nlohmann::json& transfer : *list) {
    text += format_row(transfer, server_url);
  }
  return text;
}

async::Task<std::expected<void, CommandError>> run_ls(Ls args,
                                                      std::shared_ptr<api::ApiClient> api) {
  Result<nlohmann::json> reply = co_await api::list_transfers(api);
  if (!reply) {
    co_return std::unexpected(user_error_message(std::move(reply.error())));
  }
  // With --json the whole reply is printed unchanged, wrapper object included, not just the list.
  if (args.json) {
    std::expected<std::string, CommandError> text = pretty_json_line(*reply);
    if (!text) {
      co_return std::unexpected(std::move(text.error()));
    }
    std::cout << *text;
    co_return std::expected<void, CommandError>{};
  }
  // The server URL is needed only for the table, where it builds each /t/ share link.
  const std::string server = co_await api::get_server_url(api);
  std::cout << format_transfer_listing(*reply, server);
  co_return std::expected<void, CommandError>{};
}

}  // namespace tovrel::cli
