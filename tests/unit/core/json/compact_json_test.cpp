/*
 * Tests the canonical text that to_compact_json writes. Object keys are sorted by raw byte value
 * at every nesting level, and there is no white space. Only quotes, backslashes and control
 * characters are escaped. Invalid UTF-8 is either replaced with U+FFFD or, through the checked
 * variant, refused with an error that gives the byte's offset and value.
 */
#include "core/json/compact_json.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace tovrel::json {
namespace {

using nlohmann::json;

TEST(CompactJson, KeysInAscendingByteOrderAtEveryLevel) {
  json body = json::object();
  body["z"] = 1;
  body["\xc3\xa9"] = 2;  // é: its first byte is above every ASCII byte
  body["a"] = json::object({{"y", true}, {"B", nullptr}, {"b", json::array({3, "x"})}});
  body["A"] = "v";
  body["aa"] = json::array();
  // Bytewise order puts "A" before "a", "a" before "aa", and the two-byte key last.
  EXPECT_EQ(to_compact_json(body),
            "{\"A\":\"v\",\"a\":{\"B\":null,\"b\":[3,\"x\"],\"y\":true},\"aa\":[],\"z\":1,"
            "\"\xc3\xa9\":2}");
  EXPECT_EQ(to_compact_json(json::object()), "{}");
}

TEST(CompactJson, EscapesOnlyQuotesBackslashesAndControlCharacters) {
  const json body = {{"m", "q\" b\\ n\n t\t r\r b\b f\f \x01 \x1f / \x7f \xc3\xa9"}};
  EXPECT_EQ(to_compact_json(body),
            "{\"m\":\"q\\\" b\\\\ n\\n t\\t r\\r b\\b f\\f \\u0001 \\u001f / \x7f \xc3\xa9\"}");
}

TEST(CompactJson, InvalidUtf8IsReplacedOrRefused) {
  const json body = {{"t", "a\xff"}};
  // The unchecked form writes the three-byte replacement character in place of 0xFF. The checked
  // form reports index 1, the offset of that byte within "a\xff".
  EXPECT_EQ(to_compact_json(body), "{\"t\":\"a\xef\xbf\xbd\"}");
  auto checked = to_compact_json_checked(body);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().text, "invalid UTF-8 byte at index 1: 0xFF");
  EXPECT_EQ(to_compact_json_checked({{"t", "ok"}}).value(), "{\"t\":\"ok\"}");
}

}  // namespace
}  // namespace tovrel::json
