#include "core/base/unicode.hpp"

#include <gtest/gtest.h>

namespace tovrel {
namespace {

TEST(IsValidUtf8, Table) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"plain ascii", true},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true},
      {"\xc3", false},                 // truncated
      {"\xc0\xaf", false},             // overlong
      {"\xed\xa0\x80", false},         // surrogate
      {"\xf4\x90\x80\x80", false},     // above U+10FFFF
      {"\x80", false},                 // lone continuation
      {"\xef\xbf\xbf", true},          // U+FFFF is a valid scalar
      {std::string("a\0b", 3), true},  // NUL is valid
  };
  for (const auto& [text, valid] : cases) {
    EXPECT_EQ(is_valid_utf8(text), valid) << testing::PrintToString(text);
  }
}

TEST(TrimWhiteSpace, UnicodeWhiteSpaceAtBothEnds) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"  \t\r\n", ""},
      {" a b ", "a b"},
      {"\xc2\xa0x\xe3\x80\x80", "x"},              // NO-BREAK SPACE, IDEOGRAPHIC SPACE
      {"\xe2\x80\x83y\xe2\x80\xa9\xc2\x85", "y"},  // EM SPACE, PARAGRAPH SEP, NEL
      {"\x0b\x0cz\x1c", "z\x1c"},                  // U+001C is not White_Space
      {"\xe2\x80\x8bw", "\xe2\x80\x8bw"},          // ZERO WIDTH SPACE is not either
      {" \xff ", "\xff"},                          // invalid bytes stay
      {"\xc3\xa9 ", "\xc3\xa9"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(trim_white_space(in), out) << testing::PrintToString(in);
  }
}

TEST(Utf8Lossy, MaximalSubpartReplacement) {
  const std::string r = "\xef\xbf\xbd";
  const std::pair<std::string, std::string> cases[] = {
      {"ok \xc3\xa9", "ok \xc3\xa9"},
      {"a\xffz", "a" + r + "z"},
      {"\xe2\x82", r},  // truncated 3-byte sequence: one replacement
      {"\xe2\x82x", r + "x"},
      {"\xf0\x9f\x98", r},          // truncated 4-byte
      {"\xc0\xaf", r + r},          // overlong lead is a subpart of its own
      {"\xed\xa0\x80", r + r + r},  // surrogate: each byte
      {"\x80\x80", r + r},
      {"\xf4\x90\x80\x80", r + r + r + r},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(utf8_lossy(in), out) << testing::PrintToString(in);
  }
}

TEST(AsciiLower, OnlyAsciiLetters) {
  EXPECT_EQ(ascii_lower("AbC-Z\xc3\x89"), "abc-z\xc3\x89");
}

}  // namespace
}  // namespace tovrel
