/*
 * Exercises build_finalize_options, which turns UploadOptions into the finalize request body,
 * along with the trimming helpers and compute_finalize_body_digest. body_of returns the body bytes
 * or "error: " plus the error text. It also checks that the bytes equal bodyValue.dump(), so the
 * sent text and the JSON value cannot drift apart. The table shows the rules as expected results:
 * text is trimmed with a Unicode set that leaves out U+0085, and blank values are omitted. Title
 * and message limits count UTF-16 code units. The password is sent untrimmed and must be 8-128
 * units. Keys come in byte order, and title is checked before message, then password.
 */
#include "core/upload/finalize_options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tovrel::upload {
namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

const std::string kGrin = "\xf0\x9f\x98\x80";  // U+1F600: two UTF-16 code units
const std::string kIdeographicSpace = "\xe3\x80\x80";
const std::string kBom = "\xef\xbb\xbf";
const std::string kNextLine = "\xc2\x85";  // U+0085 is not trimmed

std::string body_of(const UploadOptions& o) {
  auto got = build_finalize_options(o);
  if (!got) return "error: " + got.error().text;
  // dump() with default arguments gives compact output, so bodyBytes must have no spaces between
  // tokens.
  EXPECT_EQ(got->bodyValue.dump(), got->bodyBytes);
  return got->bodyBytes;
}

struct Case {
  const char* what;
  UploadOptions options;
  std::string body;  // or "error: " and the text
};

TEST(FinalizeOptions, BodiesAndRefusals) {
  // Worked counts: 2500 four-byte characters are 5000 UTF-16 units and pass, and 2501 are 5002 and
  // fail. Four such characters make a password of 8 units and pass, while 7 ASCII characters fail.
  // A title of 200 passes only after its surrounding spaces and tab are trimmed.
  const Case cases[] = {
      {"nothing", {}, "{}"},
      {"title of 200 with spaces around",
       {.title = "  " + repeat("a", 200) + " \t"},
       "{\"title\":\"" + repeat("a", 200) + "\"}"},
      {"title of 201", {.title = repeat("a", 201)}, "error: title must be at most 200 characters"},
      {"blank title", {.title = " " + kIdeographicSpace + kBom + "\n"}, "{}"},
      {"U+0085 is kept", {.title = "T" + kNextLine}, "{\"title\":\"T" + kNextLine + "\"}"},
      {"message of 5000 code units",
       {.message = repeat(kGrin, 2500)},
       "{\"message\":\"" + repeat(kGrin, 2500) + "\"}"},
      {"message of 5002 code units",
       {.message = repeat(kGrin, 2501)},
       "error: message must be at most 5000 characters"},
      {"password of 7", {.password = "1234567"}, "error: password must be 8-128 characters"},
      {"password of 129",
       {.password = repeat("p", 129)},
       "error: password must be 8-128 characters"},
      {"password of 8 spaces is sent untrimmed",
       {.password = "        "},
       "{\"password\":\"        \"}"},
      {"password of 4 astral characters",
       {.password = repeat(kGrin, 4)},
       "{\"password\":\"" + repeat(kGrin, 4) + "\"}"},
      {"empty password", {.password = ""}, "{}"},
      {"recipients trimmed, blanks dropped, duplicates kept",
       {.recipientEmails = {" a@x.example ", "", "   ", "a@x.example"}},
       "{\"recipientEmails\":[\"a@x.example\",\"a@x.example\"]}"},
      {"all recipients blank", {.recipientEmails = {"", " "}}, "{}"},
      {"sender trimmed", {.senderEmail = " s@x.example\n"}, "{\"senderEmail\":\"s@x.example\"}"},
      {"expiry 0 is present", {.expiresInHours = 0}, "{\"expiresInHours\":0}"},
      {"title and expiry",
       {.title = "T", .expiresInHours = 24},
       "{\"expiresInHours\":24,\"title\":\"T\"}"},
      {"escapes",
       {.message = "a\nb \"q\" \xc3\xa9 /"},
       "{\"message\":\"a\\nb \\\"q\\\" \xc3\xa9 /\"}"},
      {"every key in byte order",
       {.title = "t",
        .message = "m",
        .password = "password",
        .senderEmail = "s",
        .recipientEmails = {"r"},
        .expiresInHours = 1},
       "{\"expiresInHours\":1,\"message\":\"m\",\"password\":\"password\",\"recipientEmails\":"
       "[\"r\"],\"senderEmail\":\"s\",\"title\":\"t\"}"},
      {"title is checked before message",
       {.title = repeat("a", 201), .message = repeat("b", 5001), .password = "x"},
       "error: title must be at most 200 characters"},
      {"message is checked before password",
       {.message = repeat("b", 5001), .password = "x"},
       "error: message must be at most 5000 characters"},
      {"text that is not UTF-8",
       {.title = "a\xff"},
       "error: serialize finalize request: invalid UTF-8 byte at index 1: 0xFF"},
  };
  // The description is streamed into each failure message, so a failing row names itself.
  for (const auto& c : cases) {
    EXPECT_EQ(body_of(c.options), c.body) << c.what;
  }
  // {"expiresInHours":24,"title":"T"} is 1+16+1+2+1+7+1+3+1 = 33 bytes, which confirms the compact
  // form.
  EXPECT_EQ(body_of({.title = "T", .expiresInHours = 24}).size(), 33u);
}

TEST(FinalizeOptions, TrimSet) {
  // Byte order mark, space, no-break space and ideographic space are all trimmed from both ends.
  EXPECT_EQ(trim_text(kBom + " x\xc2\xa0" + kIdeographicSpace), "x");
  EXPECT_EQ(trim_text(kNextLine + "x"), kNextLine + "x");
  // Trimming stops at the invalid byte on the left, while the trailing space is still removed.
  EXPECT_EQ(trim_text("\xff x "), "\xff x");  // a byte that is not UTF-8 is never trimmed
  EXPECT_TRUE(is_trim_whitespace(0x200a));
  EXPECT_FALSE(is_trim_whitespace(0x200b));
  EXPECT_FALSE(is_trim_whitespace(0x85));
}

TEST(FinalizeOptions, DigestVectors) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // The expected digests are fixed vectors over the exact body text and the creation request id.
  EXPECT_EQ(compute_finalize_body_digest("{}", id).value(),
            "2cdbff59fde9ee744b4503ee57be6292f4105bfd48ed97d359c0ddbb300a352d");
  const std::string body = "{\"expiresInHours\":24,\"title\":\"T\"}";
  EXPECT_EQ(compute_finalize_body_digest(body, id).value(),
            "b3f9426f0286bed781f15c088aec7f888a3444b588b4b29f6c025841d8340d05");
  // The same UUID in capitals or without hyphens is the same 16 bytes.
  EXPECT_EQ(compute_finalize_body_digest(body, "0F8FAD5B-D9CB-469F-A165-70867728950E").value(),
            compute_finalize_body_digest(body, id).value());
  EXPECT_EQ(compute_finalize_body_digest(body, "0f8fad5bd9cb469fa16570867728950e").value(),
            compute_finalize_body_digest(body, id).value());
  EXPECT_NE(compute_finalize_body_digest(body, "0f8fad5b-d9cb-469f-a165-70867728950f").value(),
            compute_finalize_body_digest(body, id).value());
  // Empty text, a non-UUID, one hex digit short, an underscore in place of a hyphen and a non-hex
  // digit all fail with the same message.
  for (const char* bad :
       {"", "not-a-uuid", "0f8fad5b-d9cb-469f-a165-70867728950",
        "0f8fad5b-d9cb-469f-a165_70867728950e", "0f8fad5b-d9cb-469f-a165-70867728950g"}) {
    auto got = compute_finalize_body_digest("{}", bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().text, "resume state has an invalid creation request id");
  }
}

}  // namespace
}  // namespace tovrel::upload
