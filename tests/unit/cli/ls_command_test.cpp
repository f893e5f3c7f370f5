/*
 * Tests two helpers of the ls command. json_first_number picks an unsigned count out of a reply by
 * trying a list of keys in order, and format_transfer_listing turns a service reply into a
 * fixed-width table or a "No transfers." line. Replies are read by the project's strict parser, so
 * number kinds match what the program sees. Expected rows are built by local padding helpers that
 * count UTF-8 characters, which restates the column layout apart from the code under test.
 */
#include "cli/ls_command.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/json/decode.hpp"

namespace tovrel::cli {
namespace {

using nlohmann::json;

// Replies as the program reads them, so numbers keep the kinds the strict reader gives them.
json parse(std::string_view text) {
  // A reply that does not parse records a failure naming the text and yields a null value, so the
  // test's own expectation then fails instead of the run stopping.
  auto value = tovrel::json::parse_value(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : json();
}

// The LINK column joins this base with "/t/" and the slug, as the Columns test shows.
const std::string kServer = "https://tovrel.example";
const std::string kHeader =
    "ID                         TITLE                          SIZE  FILES STATUS    EXPIRES       "
    " "
    "      LINK\n";

// Bare JSON numbers count only as non-negative integers that fit in 64 bits, so -0, 1.0 and 1e3
// are refused though their values are whole. Strings count when trimming the surrounding
// whitespace (a no-break space and a tab included) and one optional plus sign leaves only decimal
// digits. 18446744073709551615 is the largest value accepted, and one more gives nullopt in both
// forms.
TEST(JsonFirstNumber, UsableNumbersAndDigitStrings) {
  struct Case {
    const char* member;  // the value of "n" as JSON text
    std::optional<std::uint64_t> expected;
  };
  const std::vector<Case> cases = {
      {"42", 42},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"-5", std::nullopt},
      {"-0", std::nullopt},
      {"1.5", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"\"+42\"", 42},
      {"\" 42 \"", 42},
      {"\"\\u00a042\\t\"", 42},
      {"\"\"", std::nullopt},
      {"\"+\"", std::nullopt},
      {"\"-\"", std::nullopt},
      {"\"-5\"", std::nullopt},
      {"\"++5\"", std::nullopt},
      {"\"1.5\"", std::nullopt},
      {"\"1e3\"", std::nullopt},
      {"\"0x10\"", std::nullopt},
      {"\"4 2\"", std::nullopt},
      {"\"18446744073709551616\"", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"[1]", std::nullopt},
  };
  for (const Case& c : cases) {
    // Each case is wrapped as {"n":...}, so one key covers them all.
    const json value = parse(std::string("{\"n\":") + c.member + "}");
    EXPECT_EQ(json_first_number(value, {"n"}), c.expected) << c.member;
  }
}

TEST(JsonFirstNumber, TriesTheKeysInOrder) {
  const json value = parse(R"({"a":1.5e3,"b":"7","c":9})");
  // "missing" is absent and "a" holds 1.5e3, which is not an integer, so "b" with its digit string
  // "7" wins before "c" is reached.
  EXPECT_EQ(json_first_number(value, {"missing", "a", "b", "c"}), 7u);
  EXPECT_EQ(json_first_number(value, {"c", "b"}), 9u);
  EXPECT_EQ(json_first_number(value, {"missing"}), std::nullopt);
  // A reply that is not an object gives nullopt, even for a key that looks like an array index.
  EXPECT_EQ(json_first_number(parse("[1]"), {"0"}), std::nullopt);
}

// Skips UTF-8 continuation bytes (10xxxxxx) and so counts code points: "été" is 5 bytes but 3
// characters.
std::size_t chars(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    n += (c & 0xC0) != 0x80 ? 1 : 0;
  }
  return n;
}

std::string left(const std::string& s, std::size_t width) {
  // Pads up to width characters; a longer string is returned whole, and the comparison keeps the
  // subtraction from wrapping around.
  return s + std::string(width > chars(s) ? width - chars(s) : 0, ' ');
}

std::string right(const std::string& s, std::size_t width) {
  return std::string(width > chars(s) ? width - chars(s) : 0, ' ') + s;
}

// One row as the table lays it out: "{:<26} {:<24} {:>10} {:>6} {:<9} {:<20} {}".
std::string row(const std::string& id, const std::string& title, const std::string& size,
                const std::string& files, const std::string& status, const std::string& expires,
                const std::string& link) {
  // Each column but LINK is padded to its width and followed by one space; LINK comes last,
  // unpadded, and ends the line.
  return left(id, 26) + " " + left(title, 24) + " " + right(size, 10) + " " + right(files, 6) +
         " " + left(status, 9) + " " + left(expires, 20) + " " + link + "\n";
}

// Shown in EXPIRES when a transfer has no expiry.
const std::string kDash = "\u2014";

TEST(TransferListing, HeaderLayout) {
  EXPECT_EQ(row("ID", "TITLE", "SIZE", "FILES", "STATUS", "EXPIRES", "LINK"), kHeader);
}

TEST(TransferListing, FindsTheListOrSaysThereIsNone) {
  // A transfer with only an id and size 1 prints "1 B", leaves the title, files, status and link
  // blank and shows the dash for the expiry.
  const std::string one = kHeader + row("t1", "", "1 B", "", "", kDash, "");
  // The list is taken from the top level, from "items", or from "data" when "transfers" is not an
  // array. An empty list, a reply with no list and a bare string all print "No transfers.". The
  // hint line appears only when a top-level canDownloadWhenReady is boolean true and at least one
  // transfer is listed. A string "true" or a flag on an item does not count. A non-object item
  // still gives a row of blanks.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"([{"id":"t1","size":1}])", one},
      {R"({"items":[{"id":"t1","size":1}]})", one},
      {R"({"transfers":{"id":"x"},"data":[{"id":"t1","size":1}]})", one},
      {R"({"transfers":[]})", "No transfers.\n"},
      {R"({"transfers":[],"canDownloadWhenReady":true})", "No transfers.\n"},
      {R"({"count":0})", "No transfers.\n"},
      {R"("text")", "No transfers.\n"},
      {R"({"transfers":[{"id":"t1","size":1}],"canDownloadWhenReady":true})",
       "Receive pending files: tovrel get <ID> --when-ready --output <DIR>\n" + one},
      {R"({"transfers":[{"id":"t1","size":1}],"canDownloadWhenReady":"true"})", one},
      {R"({"transfers":[{"id":"t1","size":1,"canDownloadWhenReady":true}]})", one},
      {R"({"transfers":["t1"]})", kHeader + row("", "", "", "", "", kDash, "")},
  };
  for (const auto& [reply, text] : cases) {
    EXPECT_EQ(format_transfer_listing(parse(reply), kServer), text) << reply;
  }
}

TEST(TransferListing, Columns) {
  // tr_1 has the string "1536" in totalBytes: 1536 / 1024 = 1.5 KB. tr_2 has a numeric id, so
  // transferId fills the ID column, and a files array gives no count. tr_3 has a non-integer 1.5e3
  // and a negative size, so SIZE is blank, while its string fileCount "2" is used. incoming "yes"
  // is not true, so tr_4 keeps READY.
  const json reply = parse(R"({"transfers":[
    {"id":"tr_1","title":"Holiday photos","totalBytes":"1536","fileCount":3,"status":"READY",
     "expiresAt":"2025-01-31T12:00:00.000Z","slug":"abc123"},
    {"id":7,"transferId":"tr_2","title":"exactly twenty-four char","sizeBytes":2048,
     "files":["a","b"],"status":"DRAFT","incoming":true,"slug":"def456"},
    {"id":"tr_3","title":"twenty-five characters!!!","totalBytes":1.5e3,"size":-1,
     "fileCount":"2","status":"DRAFT","slug":"ghi789"},
    {"transferId":"tr_4","title":"\u00e9t\u00e9 \u00e0 la plage","status":"READY","slug":"",
     "incoming":"yes","expiresAt":"2025-01-31T12:00:00.000+01:00"},
    {"id":"tr_5\u001b[2J","title":"a\u0007b","status":"RE\u009bADY","expiresAt":"short",
     "slug":"x\u001by"}
  ]})");
  // Each control character in service text comes out as one U+FFFD.
  const std::string fffd = "\ufffd";
  const std::string expected =
      kHeader +
      row("tr_1", "Holiday photos", "1.5 KB", "3", "READY", "2025-01-31 12:00:00",
          "https://tovrel.example/t/abc123") +
      // 24 characters fit; "DRAFT" of an incoming transfer is pending and has no link.
      row("tr_2", "exactly twenty-four char", "2.0 KB", "", "PENDING", kDash, "") +
      row("tr_3", "twenty-five characters!\u2026", "", "2", "DRAFT", kDash, "") +
      // Widths count characters, not bytes; an empty slug gives no link.
      row("tr_4", "\u00e9t\u00e9 \u00e0 la plage", "", "", "READY", "2025-01-31 12:00:00", "") +
      // Service text cannot drive the terminal.
      row("tr_5" + fffd + "[2J", "a" + fffd + "b", "", "", "RE" + fffd + "ADY", "short",
          "https://tovrel.example/t/x" + fffd + "y");
  EXPECT_EQ(format_transfer_listing(reply, kServer), expected);
  // The layout helper above pads by characters too.
  EXPECT_NE(expected.find("\u00e9t\u00e9 \u00e0 la plage           "), std::string::npos);
}

}  // namespace
}  // namespace tovrel::cli
