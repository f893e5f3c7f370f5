/*
 * Tests CompactWriter, a streaming JSON builder that writes output in call order. begin and end
 * calls open and close containers, key comes before each member's value, and a comma is added only
 * between siblings. finish() consumes the writer and returns either the text or the error of the
 * first invalid UTF-8 string. Its string escaping is checked byte for byte against
 * to_compact_json.
 */
#include "core/json/compact_writer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "core/json/compact_json.hpp"

namespace tovrel::json {
namespace {

TEST(CompactWriter, MembersAndElementsInCallOrderWithCommasOnlyBetween) {
  CompactWriter w;
  w.begin_object();
  // has_member is false right after begin_object and true once a member has been written, which is
  // what decides the comma.
  EXPECT_FALSE(w.has_member());
  w.key("z");
  // The largest uint64_t is printed in full, with no exponent.
  w.unsigned_number(18446744073709551615u);
  EXPECT_TRUE(w.has_member());
  // write_version_field adds a "version" member, as both expected occurrences show.
  write_version_field(w, 255);  // not first: a comma before it
  w.key("a");
  w.begin_array();
  w.begin_object();
  w.end_object();
  w.begin_array();
  w.end_array();
  w.string("q\" b\\ \n\x01 \xc3\xa9");
  w.unsigned_number(0);
  w.end_array();
  w.key("e");
  w.begin_object();
  write_version_field(w, 2);
  w.end_object();
  w.end_object();
  // finish() is called on an rvalue, so the writer is not used after this line.
  EXPECT_EQ(std::move(w).finish().value(),
            "{\"z\":18446744073709551615,\"version\":255,\"a\":[{},[],\"q\\\" b\\\\ \\n\\u0001 "
            "\xc3\xa9\",0],\"e\":{\"version\":2}}");
}

TEST(CompactWriter, LiteralsAsMembersAndElements) {
  CompactWriter w;
  w.begin_object();
  w.key("t");
  w.boolean(true);
  w.key("n");
  w.null();
  w.key("a");
  w.begin_array();
  w.null();
  w.boolean(false);
  w.null();
  w.end_array();
  w.end_object();
  EXPECT_EQ(std::move(w).finish().value(), "{\"t\":true,\"n\":null,\"a\":[null,false,null]}");
}

TEST(CompactWriter, TheFirstInvalidStringFailsTheWhole) {
  CompactWriter w;
  w.begin_array();
  w.string("ok");
  // The later strings, including a lone lead byte, are still accepted as calls. Only the first
  // fault, at index 1 of "a\xff", is reported.
  w.string("a\xff");
  w.string("\xc3");
  w.end_array();
  auto text = std::move(w).finish();
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), CoreError::other("invalid UTF-8 byte at index 1: 0xFF"));
}

// Every string is written exactly as the library's escaping writes it, on both sides of each
// boundary of the plain printable range.
TEST(CompactWriter, StringsMatchTheLibraryEscapingByteForByte) {
  std::string every_printable;
  // Builds every byte from space to tilde. The quote and backslash in this range are the only ones
  // the library escapes.
  for (char c = 0x20; c < 0x7F; ++c) {
    every_printable += c;
  }
  const std::vector<std::string> cases = {
      "",
      "plain/name with spaces.bin",
      every_printable,
      std::string(1, '\x1f'),
      std::string(1, '\0'),
      "\x7f",
      "tab\there",
      "quote\"",
      "back\\slash",
      "/",
      "\xc3\xa9t\xc3\xa9",
      "\xe2\x82\xac\xf0\x9f\x98\x80",
      std::string(300, 'a') + "\n",
  };
  for (const std::string& value : cases) {
    SCOPED_TRACE(value);
    CompactWriter w;
    w.string(value);
    // A lone string is a complete document, so the writer's output must equal the library's text
    // for the same JSON string.
    EXPECT_EQ(std::move(w).finish().value(), to_compact_json(nlohmann::json(value)));
  }
}

TEST(CompactWriter, NumbersInPlainDecimal) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0"},
      {9, "9"},
      {10, "10"},
      {4294967295u, "4294967295"},
      {18446744073709551615u, "18446744073709551615"}};
  for (const auto& [value, text] : cases) {
    CompactWriter w;
    w.unsigned_number(value);
    EXPECT_EQ(std::move(w).finish().value(), text);
  }
}

}  // namespace
}  // namespace tovrel::json
