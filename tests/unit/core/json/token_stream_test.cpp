/*
 * Tests TokenStream, which turns JSON, either parsed from text or walked from an nlohmann::json
 * tree, into a flat list of tokens. Each token has a kind and an end offset. string_of, signed_of,
 * unsigned_of and float_of read a token's value back from the stream. The checks cover plain and
 * escaped strings, tree input with no offsets, a syntax error that ends the stream with an Error
 * token, and a document long enough to span many blocks of the token store.
 */
#include "core/json/token_stream.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/decode.hpp"

namespace tovrel::json {
namespace {

// True when part lies wholly inside whole; std::less_equal gives a total order on pointers even
// across unrelated arrays, which built-in <= does not promise.
bool points_into(std::string_view part, std::string_view whole) {
  const std::less_equal<const char*> le;
  return le(whole.data(), part.data()) &&
         le(part.data() + part.size(), whole.data() + whole.size());
}

struct Expected {
  TokenKind kind;
  std::string_view text;  // for String and Key
  // Offset just past the token: the Key "plain" ends at 8, since { is at 0 and the quoted key
  // spans 1 to 7.
  std::size_t end;
};

TEST(TokenStream, StringsKeepTheirTextAndEndWhetherEscapedOrNot) {
  const std::string text =
      R"({"plain":"abc","e\u0073c":"a\nb\"c\\","":"","q":"\"","u":"\u00e9\ud83d\ude00",)"
      R"("n":[-1,2.5,18446744073709551615]})";
  const TokenStream ts = TokenStream::from_text(text);
  const Expected want[] = {
      {TokenKind::BeginObject, "", 1},
      {TokenKind::Key, "plain", 8},
      {TokenKind::String, "abc", 14},
      {TokenKind::Key, "esc", 25},
      {TokenKind::String, "a\nb\"c\\", 37},
      {TokenKind::Key, "", 40},
      {TokenKind::String, "", 43},
      {TokenKind::Key, "q", 47},
      {TokenKind::String, "\"", 52},
      {TokenKind::Key, "u", 56},
      {TokenKind::String, "\xc3\xa9\xf0\x9f\x98\x80", 77},
      {TokenKind::Key, "n", 81},
      {TokenKind::BeginArray, "", 83},
      {TokenKind::Signed, "", 85},
      {TokenKind::Float, "", 89},
      {TokenKind::Unsigned, "", 110},
      {TokenKind::EndArray, "", 111},
      {TokenKind::EndObject, "", 112},
      {TokenKind::End, "", 112},
  };
  ASSERT_EQ(ts.size(), std::size(want));
  for (std::size_t i = 0; i < ts.size(); ++i) {
    const Token& t = ts.at(i);
    EXPECT_EQ(t.kind(), want[i].kind) << i;
    EXPECT_EQ(t.end(), want[i].end) << i;
    if (t.kind() == TokenKind::String || t.kind() == TokenKind::Key) {
      EXPECT_EQ(ts.string_of(t), want[i].text) << i;
    }
  }
  // Reading string_of on a token that is not a string gives empty.
  EXPECT_EQ(ts.string_of(ts.at(0)), "");  // not a string: nothing to read
  EXPECT_EQ(ts.signed_of(ts.at(13)), -1);
  EXPECT_EQ(ts.float_of(ts.at(14)), 2.5);
  // Too large for a signed 64-bit value, so it is an Unsigned token; -1 is Signed and 2.5 Float.
  EXPECT_EQ(ts.unsigned_of(ts.at(15)), 18446744073709551615u);
  // A string without escapes is read where it stands in the text rather than copied.
  EXPECT_TRUE(points_into(ts.string_of(ts.at(1)), text));
  EXPECT_TRUE(points_into(ts.string_of(ts.at(2)), text));
  // An escaped value is decoded into separate storage, so its view lies outside text.
  EXPECT_FALSE(points_into(ts.string_of(ts.at(4)), text));
}

TEST(TokenStream, TreeStringsAreReadInPlaceAndCarryNoPosition) {
  const nlohmann::json tree = {{"k", "value"}, {"list", {"x", 1}}};
  const TokenStream ts = TokenStream::from_value(tree);
  // Ten tokens: BeginObject, k, value, list, BeginArray, x, 1, EndArray, EndObject, End.
  ASSERT_EQ(ts.size(), 10u);
  EXPECT_EQ(ts.string_of(ts.at(1)), "k");
  EXPECT_EQ(ts.string_of(ts.at(2)), "value");
  EXPECT_EQ(ts.string_of(ts.at(3)), "list");
  EXPECT_EQ(ts.string_of(ts.at(5)), "x");
  // The view is the tree's own string, so the tree must outlive any view taken from the stream.
  EXPECT_EQ(ts.string_of(ts.at(2)).data(), tree["k"].get_ref<const std::string&>().data());
  for (std::size_t i = 0; i < ts.size(); ++i) {
    // Tokens built from a tree have no text position.
    EXPECT_EQ(ts.at(i).end(), kNoOffset) << i;
  }
}

TEST(TokenStream, ASyntaxFaultEndsTheStreamWithItsMessage) {
  // The comma between the array's two items is missing.
  const TokenStream ts = TokenStream::from_text("[\"ab\" 1]");
  ASSERT_EQ(ts.size(), 3u);
  EXPECT_EQ(ts.at(1).kind(), TokenKind::String);
  EXPECT_EQ(ts.string_of(ts.at(1)), "ab");
  EXPECT_EQ(ts.at(2).kind(), TokenKind::Error);
  EXPECT_EQ(ts.at(2).end(), 8u);  // the parser has read the number
  EXPECT_EQ(ts.string_of(ts.at(2)),
            "syntax error while parsing array - unexpected number literal; expected ']'");
}

struct Item {
  std::string name;
  std::uint64_t size = 0;
};
constexpr auto json_record(std::type_identity<Item>) {
  // size is declared with field<V>, and the long-document test supplies it as a quoted decimal
  // string that must decode to a number.
  return json::record<Item>("Item").field("name", &Item::name).field<V>("size", &Item::size);
}

TEST(TokenStream, ALongDocumentDecodesWholly) {
  // Far more tokens than one block of the token store holds, half the names escaped.
  constexpr std::size_t kItems = 50000;
  // Built by appending: GCC 12 at -O3 warns falsely (-Wrestrict) on `"text" + std::string&&`.
  std::string text = "[";
  // Odd items get \t in the name, so half of the strings go through unescaping and half are read
  // in place.
  for (std::size_t i = 0; i < kItems; ++i) {
    text += i ? "," : "";
    text += R"({"name":"n)";
    text += i % 2 ? "\\t" : "";
    text += std::to_string(i) + R"(","size":")" + std::to_string(i) + "\"}";
  }
  text += "]";
  auto items = decode<std::vector<Item>>(text);
  ASSERT_TRUE(items) << items.error().text;
  ASSERT_EQ(items->size(), kItems);
  // Samples about six items spread across the array.
  for (std::size_t i = 0; i < kItems; i += 9973) {
    std::string name = i % 2 ? "n\t" : "n";
    name += std::to_string(i);
    EXPECT_EQ((*items)[i].name, name);
    EXPECT_EQ((*items)[i].size, i);
  }
  // The last index, 49999, is odd, so its name holds the tab.
  EXPECT_EQ(items->back().name, "n\t" + std::to_string(kItems - 1));
}

}  // namespace
}  // namespace tovrel::json
