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

// Every White_Space character, and close neighbours that are not: the server URL is trimmed with
// this set too.
TEST(TrimWhiteSpace, ExactlyTheWhiteSpaceCharacters) {
  const char* const white[] = {
      "\t",           "\n",           "\v",
      "\f",           "\r",           " ",
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80",
      "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
      "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
      "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
      "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
      "\xE3\x80\x80",
  };
  for (const std::string ws : white) {
    EXPECT_EQ(trim_white_space(ws + "a" + ws + ws), "a") << testing::PrintToString(ws);
    EXPECT_TRUE(is_blank(ws + ws)) << testing::PrintToString(ws);
  }
  const char* const other[] = {
      "\x1c",         "\x1f",         "\x7f",         "\xC2\xA1",     "\xE1\xA0\x8E",  // U+180E
      "\xE2\x80\x8B", "\xE2\x80\xAA", "\xE2\x81\xA0", "\xE3\x80\x81", "\xEF\xBB\xBF",  // U+FEFF
  };
  for (const std::string kept : other) {
    EXPECT_EQ(trim_white_space(kept + "a" + kept), kept + "a" + kept)
        << testing::PrintToString(kept);
    EXPECT_FALSE(is_blank(kept)) << testing::PrintToString(kept);
  }
}

TEST(IsBlank, EmptyOrOnlyWhiteSpace) {
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \t\xc2\xa0\xe3\x80\x80"));
  EXPECT_FALSE(is_blank(" x "));
  EXPECT_FALSE(is_blank("\xff"));  // an invalid byte is not white space
  EXPECT_FALSE(is_blank(std::string(1, '\0')));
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

TEST(AsciiUpper, OnlyAsciiLetters) {
  EXPECT_EQ(ascii_upper("aBc-z{`@\xc3\xa9"), "ABC-Z{`@\xc3\xa9");
  static_assert(ascii_upper('q') == 'Q' && ascii_upper('Q') == 'Q' && ascii_upper('{') == '{');
  EXPECT_EQ(ascii_upper('\xe9'), '\xe9');
}

}  // namespace
}  // namespace tovrel
