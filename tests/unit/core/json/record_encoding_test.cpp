/*
 * Tests json::encode and its partial forms against types described by json_record tables, which
 * list each member's name, pointer and options in the order they are written. full_doc fills every
 * member with edge values. library_form builds the nlohmann ordered_json that both CompactWriter
 * and PrettyWriter must match byte for byte, and json::decode must read their output back. Other
 * tests check that one bad UTF-8 string fails the whole result, that encode_head writes the text
 * only up to a chosen member's value, and that encode_fields matches encoding the record.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/compact_writer.hpp"
#include "core/json/decode.hpp"
#include "core/json/record.hpp"

namespace tovrel::json::testing_encoding {

// A nested record whose empty tag is written as null, not left out, as the expected texts show.
struct Part {
  std::uint32_t number = 0;
  std::optional<std::string> tag;

  bool operator==(const Part&) const = default;
};
// Part's record table: members are written under these names in this order.
constexpr auto json_record(std::type_identity<Part>) {
  return json::record<Part>("Part").field("number", &Part::number).field("tag", &Part::tag);
}

// Every kind of member the state files hold, in an order that is not the alphabet's.
struct Doc {
  // Written as a number even though the type is uint8_t: Doc{} gives "version":3.
  std::uint8_t version = 3;
  std::string name;
  // When empty it is written as null rather than left out.
  std::optional<std::uint64_t> size;
  // Never written, so a decoded copy of any written text has it empty.
  std::optional<bool> legacy;         // read only
  std::optional<std::string> digest;  // left out when none
  bool done = false;
  std::vector<Part> parts;
  // std::map orders keys by byte value, so "B" is written before "b".
  std::map<std::string, Part> byKey;
  std::vector<std::string> ids;

  bool operator==(const Doc&) const = default;
};
// The listing order, not the struct's, sets the written order; the options keep legacy out of
// every output and drop digest when it is empty.
constexpr auto json_record(std::type_identity<Doc>) {
  using R = Doc;
  return json::record<R>("Doc")
      .field("version", &R::version)
      .field("name", &R::name)
      .field("size", &R::size)
      .field("legacy", &R::legacy, {.read_only = true})
      .field("digest", &R::digest, {.omitted_when_none = true})
      .field("done", &R::done, {.defaulted = true})
      .field("parts", &R::parts)
      .field("byKey", &R::byKey)
      .field("ids", &R::ids);
}

// Edge values for each member: a name needing escapes, the largest uint64 and uint32, set and
// empty optionals, map keys differing only in case, and ids out of alphabetical order.
Doc full_doc() {
  Doc d;
  d.name = "n \"q\" \\ \n\x01 caf\xC3\xA9";
  d.size = 18446744073709551615u;
  d.legacy = true;
  d.digest = "ab";
  d.done = true;
  d.parts = {Part{4294967295u, "t"}, Part{0, std::nullopt}};
  d.byKey = {{"b", Part{2, std::nullopt}}, {"B", Part{1, "x"}}};
  d.ids = {"z", "a"};
  return d;
}

// Encodes into a fresh writer and returns what finish() gives, the text or the first error; finish
// is called on an rvalue, so the writer is not reused.
template <class W, class T>
Result<std::string> written(const T& value) {
  W w;
  json::encode(w, value);
  return std::move(w).finish();
}

// What the library writes for the same members in the same order: the layout both writers copy.
nlohmann::ordered_json library_form(const Doc& d) {
  auto part = [](const Part& p) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["number"] = p.number;
    out["tag"] = p.tag ? nlohmann::ordered_json(*p.tag) : nlohmann::ordered_json(nullptr);
    return out;
  };
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["version"] = d.version;
  out["name"] = d.name;
  out["size"] = d.size ? nlohmann::ordered_json(*d.size) : nlohmann::ordered_json(nullptr);
  // Added only when set, as omitted_when_none does; legacy is never added because it is only read.
  if (d.digest) {
    out["digest"] = *d.digest;
  }
  out["done"] = d.done;
  out["parts"] = nlohmann::ordered_json::array();
  for (const Part& p : d.parts) {
    out["parts"].push_back(part(p));
  }
  out["byKey"] = nlohmann::ordered_json::object();
  for (const auto& [key, p] : d.byKey) {
    out["byKey"][key] = part(p);
  }
  out["ids"] = d.ids;
  return out;
}

TEST(Encode, WritesTheTableInOrderWithNullsAndLeftOutMembers) {
  // size keeps the full uint64 maximum with no rounding, and byKey follows the map's byte order.
  EXPECT_EQ(written<CompactWriter>(full_doc()).value(),
            "{\"version\":3,\"name\":\"n \\\"q\\\" \\\\ \\n\\u0001 caf\xC3\xA9\","
            "\"size\":18446744073709551615,\"digest\":\"ab\",\"done\":true,"
            "\"parts\":[{\"number\":4294967295,\"tag\":\"t\"},{\"number\":0,\"tag\":null}],"
            "\"byKey\":{\"B\":{\"number\":1,\"tag\":\"x\"},\"b\":{\"number\":2,\"tag\":null}},"
            "\"ids\":[\"z\",\"a\"]}");
  // An empty Doc still writes size as null, but leaves out both digest and legacy.
  EXPECT_EQ(written<CompactWriter>(Doc{}).value(),
            R"({"version":3,"name":"","size":null,"done":false,"parts":[],"byKey":{},"ids":[]})");
  // Two-space indent and a space after each colon; empty containers stay on one line as [] and {}.
  EXPECT_EQ(written<PrettyWriter>(Doc{}).value(),
            "{\n"
            "  \"version\": 3,\n"
            "  \"name\": \"\",\n"
            "  \"size\": null,\n"
            "  \"done\": false,\n"
            "  \"parts\": [],\n"
            "  \"byKey\": {},\n"
            "  \"ids\": []\n"
            "}");
}

// Both forms are the library's byte for byte, and what is written reads back (but the member
// that is only read).
TEST(Encode, MatchesTheLibraryLayoutAndReadsBack) {
  std::vector<std::pair<std::string, Doc>> cases = {{"full", full_doc()}, {"empty", Doc{}}};
  // Containers holding one empty element each, an empty map key and a digest that is left out, so
  // empties nested inside arrays and objects are covered too.
  Doc nested_empty = full_doc();
  nested_empty.parts = {Part{}};
  nested_empty.byKey = {{"", Part{}}};
  nested_empty.ids = {""};
  nested_empty.digest.reset();
  cases.emplace_back("nested empties", nested_empty);
  for (const auto& [name, doc] : cases) {
    SCOPED_TRACE(name);
    const std::string compact = written<CompactWriter>(doc).value();
    const std::string pretty = written<PrettyWriter>(doc).value();
    // dump() is the compact layout and dump(2) the pretty one; ordered_json keeps insertion order,
    // so it follows the table.
    EXPECT_EQ(compact, library_form(doc).dump());
    EXPECT_EQ(pretty, library_form(doc).dump(2));
    Doc expected = doc;
    // legacy is never written, so decoding leaves it empty.
    expected.legacy.reset();
    EXPECT_EQ(json::decode<Doc>(compact).value(), expected);
    EXPECT_EQ(json::decode<Doc>(pretty).value(), expected);
  }
}

// Two strings are bad: the tag "a\xFF" and a one-byte map key. The error reports the tag's byte,
// the first fault met, because parts is written before byKey.
TEST(Encode, TheFirstStringThatIsNotUtf8FailsTheWhole) {
  Doc d = full_doc();
  d.parts[1].tag = "a\xFF";
  d.byKey = {{"\xC3", Part{}}};
  EXPECT_EQ(written<CompactWriter>(d).error(),
            CoreError::other("invalid UTF-8 byte at index 1: 0xFF"));
  EXPECT_EQ(written<PrettyWriter>(d).error(),
            CoreError::other("invalid UTF-8 byte at index 1: 0xFF"));
  PrettyWriter w;
  json::encode(w, d);
  // Same fault, but with the library's own type_error.316 prefix on the message.
  EXPECT_EQ(std::move(w).finish_with_library_message(),
            std::unexpected(std::string(
                "[json.exception.type_error.316] invalid UTF-8 byte at index 1: 0xFF")));
}

// The head is the whole text's front, up to where the chosen member's value starts.
TEST(EncodeHead, IsTheFrontOfTheWholeText) {
  const Doc d = full_doc();
  const std::string whole = written<CompactWriter>(d).value();
  // Each expected head is the whole compact text cut just before that member's value begins.
  const std::pair<std::string, std::string> cases[] = {
      {"version", "{\"version\":"},
      {"parts", whole.substr(0, whole.find("[{"))},
      {"ids", whole.substr(0, whole.find("[\"z\""))},
  };
  for (const auto& [member, expected] : cases) {
    SCOPED_TRACE(member);
    CompactWriter w;
    if (member == "version") {
      json::encode_head(w, d, &Doc::version);
    } else if (member == "parts") {
      json::encode_head(w, d, &Doc::parts);
    } else {
      json::encode_head(w, d, &Doc::ids);
    }
    // Writing a value and closing the object completes the text, so finish() succeeds and returns
    // the head followed by null}.
    w.null();
    w.end_object();
    EXPECT_EQ(std::move(w).finish().value(), expected + "null}");
  }
}

// Values given apart write what the record holding them writes.
TEST(EncodeFields, WritesWhatTheRecordWrites) {
  const Part parts[] = {Part{7, "t"}, Part{0, std::nullopt}};
  for (const Part& p : parts) {
    CompactWriter w;
    // The values are given as separate arguments in the table's order, once with the tag set and
    // once empty.
    json::encode_fields<Part>(w, p.number, p.tag);
    EXPECT_EQ(std::move(w).finish().value(), written<CompactWriter>(p).value());
  }
}

}  // namespace tovrel::json::testing_encoding
