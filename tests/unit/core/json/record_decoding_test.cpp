/*
 * Tests the table-driven record decoder. Each struct gets a constexpr json_record table that lists
 * its JSON names, member pointers, aliases and presence options. decode, decode_value and
 * decode_file read JSON text, a parsed tree or a file's text into that struct. A record is read
 * from an object whose keys may come in any order or, unless objects_only, from an array that
 * holds the fields in table order. Each failure is a single error text naming the first fault in
 * document order, with a line and column when reading text. Redacting records never quote string
 * contents.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/decode.hpp"
#include "core/json/record.hpp"

namespace tovrel::json::testing_records {

// Small records that exercise every presence rule, alias, nesting and the redacting flag.
struct Storage {
  std::string usedBytes;
  std::optional<std::string> capacityBytes;
};
constexpr auto json_record(std::type_identity<Storage>) {
  // array_required means capacityBytes may not be left off the end of the array form. ["5"] fails
  // with length 1, while ["5",null] reads it as empty.
  return json::record<Storage>("Storage")
      .field("usedBytes", &Storage::usedBytes)
      .field("capacityBytes", &Storage::capacityBytes, {.array_required = true});
}

struct FileEntry {
  std::optional<std::string> fileId;
  std::string fileName;
  std::optional<std::string> relativePath;
  std::uint64_t sizeBytes = 0;
  std::string url;
  std::optional<bool> rangeSupported;
};
constexpr auto json_record(std::type_identity<FileEntry>) {
  // Every name of a member counts as that member, so two of them in one object are a duplicate
  // reported under the main name. json::V routes sizeBytes through the flexible u64 reader, so
  // "size":"7" reads as 7.
  return json::record<FileEntry>("FileEntry")
      .field("fileId", &FileEntry::fileId, {.aliases = {"id", "mediaId"}})
      .field("fileName", &FileEntry::fileName, {.aliases = {"name"}})
      .field("relativePath", &FileEntry::relativePath)
      .field<json::V>("sizeBytes", &FileEntry::sizeBytes, {.aliases = {"size"}})
      .field("url", &FileEntry::url)
      .field("rangeSupported", &FileEntry::rangeSupported);
}

struct Package {
  std::string id;
  std::optional<std::string> title;
  bool closed = false;
  std::vector<FileEntry> files;
  std::optional<std::map<std::string, std::string>> headers;
  std::optional<std::vector<std::uint32_t>> numbers;
};
// defaulted members may be absent in both forms and then keep their initial values. title is
// optional but array_required, so an array must reach it, as null at least. headers and numbers
// may be left off the end of an array, which makes ["p1",null] complete.
constexpr auto json_record(std::type_identity<Package>) {
  return json::record<Package>("Package")
      .field("id", &Package::id)
      .field("title", &Package::title, {.array_required = true})
      .field("closed", &Package::closed, {.defaulted = true})
      .field("files", &Package::files, {.defaulted = true})
      .field("headers", &Package::headers)
      .field("numbers", &Package::numbers);
}

struct Tokens {
  std::string accessToken;
  std::optional<Storage> storage;
  std::optional<std::uint64_t> expiresIn;
};
constexpr auto json_record(std::type_identity<Tokens>) {
  // redacting replaces a quoted string with "a string" in type errors. Integers and booleans are
  // still quoted, as the later cases show.
  return json::record<Tokens>("Tokens")
      .redacting()
      .field("accessToken", &Tokens::accessToken)
      .field("storage", &Tokens::storage)
      .field<json::V>("expiresIn", &Tokens::expiresIn);
}

// A record whose own header has no json_record: described by a shape variable and read through
// a codec of its own.
struct Plain {
  std::string a;
};
constexpr auto kPlainSpec = json::record<Plain>("Plain").field("a", &Plain::a);
struct PlainCodec {
  // decode_record fills out from the reader using the spec held in the variable. field<PlainCodec>
  // calls this hook for the member's value.
  static DecodeStatus decode(Reader& r, Plain& out) { return decode_record(r, out, kPlainSpec); }
};
struct HoldsPlain {
  std::optional<Plain> plain;
};
constexpr auto json_record(std::type_identity<HoldsPlain>) {
  return json::record<HoldsPlain>("HoldsPlain").field<PlainCodec>("plain", &HoldsPlain::plain);
}

// Two records that share fields through a base struct and one function for its fields.
struct Layout {
  std::optional<std::string> mode;
  std::optional<std::uint64_t> size;
};
template <class Table>
constexpr auto with_layout(Table table) {
  // Appends Layout's two members to whatever table it is given, so they come after each record's
  // own fields in array order. The template keyword is needed because field<json::V> is called on
  // a dependent type.
  return table.field("mode", &Layout::mode).template field<json::V>("size", &Layout::size);
}
struct Part : Layout {
  std::string id;
};
constexpr auto json_record(std::type_identity<Part>) {
  return with_layout(json::record<Part>("Part").field("id", &Part::id));
}
struct Whole : Layout {
  std::optional<std::string> status;
  std::optional<Part> part;
};
constexpr auto json_record(std::type_identity<Whole>) {
  return with_layout(
      json::record<Whole>("Whole").field("status", &Whole::status).field("part", &Whole::part));
}

// A record without an array form.
struct Entry {
  std::optional<std::string> name;
};
constexpr auto json_record(std::type_identity<Entry>) {
  // objects_only refuses array input as a wrong type instead of reading it by position.
  return json::record<Entry>("Entry").objects_only().field("name", &Entry::name);
}

}  // namespace tovrel::json::testing_records

namespace tovrel::json {
namespace {

using testing_records::FileEntry;
using testing_records::Package;
using testing_records::Storage;
using testing_records::Tokens;

// Returns "<decoded>" on success, so an input that is wrongly accepted shows as a message
// mismatch. It also requires that every refusal is of kind Other.
template <class T>
std::string error_of(std::string_view text) {
  auto got = decode<T>(text);
  if (got) {
    return "<decoded>";
  }
  EXPECT_EQ(got.error().kind, CoreError::Kind::Other);
  return got.error().text;
}

// Same as error_of, but for parsed trees, whose messages carry no position.
template <class T>
std::string error_of_value(const nlohmann::json& value) {
  auto got = decode_value<T>(value);
  return got ? std::string("<decoded>") : got.error().text;
}

TEST(RecordDecoding, ObjectFormMatchesKeysInAnyOrderAndSkipsUnknownKeys) {
  // The unknown key "x" appears twice, with nested content, and is skipped without a duplicate
  // error. The aliases name and size fill fileName and sizeBytes, and a null rangeSupported leaves
  // it empty.
  auto f = decode<FileEntry>(
      R"({"x":{"y":[1,{"z":null}],"y":2},"url":"u","x":3,"size":"7","name":"a.txt",)"
      R"("rangeSupported":null,"relativePath":"d/a.txt"})");
  ASSERT_TRUE(f) << f.error().text;
  EXPECT_EQ(f->fileId, std::nullopt);
  EXPECT_EQ(f->fileName, "a.txt");
  EXPECT_EQ(f->relativePath, "d/a.txt");
  EXPECT_EQ(f->sizeBytes, 7u);
  EXPECT_EQ(f->url, "u");
  EXPECT_EQ(f->rangeSupported, std::nullopt);

  // mediaId is the second alias of fileId, and sizeBytes also accepts a plain number.
  auto g = decode<FileEntry>(R"({"mediaId":"m","fileName":"b","sizeBytes":3,"url":"v"})");
  ASSERT_TRUE(g) << g.error().text;
  EXPECT_EQ(g->fileId, "m");
}

TEST(RecordDecoding, ArrayFormFollowsDeclarationOrderAndPresenceRules) {
  auto p = decode<Package>(R"(["p1",null])");
  ASSERT_TRUE(p) << p.error().text;
  EXPECT_EQ(p->id, "p1");
  EXPECT_EQ(p->title, std::nullopt);
  EXPECT_FALSE(p->closed);
  EXPECT_TRUE(p->files.empty());

  // The nested file is in array form: id, name, null relativePath, "12" read through V, and url,
  // with rangeSupported left off the end. The fifth element fills headers, and numbers is omitted.
  auto q = decode<Package>(R"(["p2","T",true,[["f","n",null,"12","u"]],{"a":"b"}])");
  ASSERT_TRUE(q) << q.error().text;
  EXPECT_EQ(q->title, "T");
  EXPECT_TRUE(q->closed);
  ASSERT_EQ(q->files.size(), 1u);
  EXPECT_EQ(q->files[0].sizeBytes, 12u);
  EXPECT_EQ(q->headers, (std::map<std::string, std::string>{{"a", "b"}}));

  auto s = decode<Storage>(R"(["5",null])");
  ASSERT_TRUE(s) << s.error().text;
  EXPECT_EQ(s->usedBytes, "5");
  EXPECT_EQ(s->capacityBytes, std::nullopt);
}

TEST(RecordDecoding, DefaultedAndOptionalFieldsWhenAbsent) {
  auto p = decode<Package>(R"({"id":"x"})");
  ASSERT_TRUE(p) << p.error().text;
  EXPECT_EQ(p->title, std::nullopt);
  EXPECT_FALSE(p->closed);
  EXPECT_TRUE(p->files.empty());
  EXPECT_EQ(p->headers, std::nullopt);
  // An explicit null for an optional member reads as empty, and 4294967295, the largest u32, fits.
  auto h = decode<Package>(R"({"id":"x","headers":null,"numbers":[0,4294967295]})");
  ASSERT_TRUE(h) << h.error().text;
  EXPECT_EQ(h->headers, std::nullopt);
  EXPECT_EQ(h->numbers, (std::vector<std::uint32_t>{0, 4294967295u}));
}

struct Refusal {
  std::string_view text;
  std::string_view message;
};

TEST(RecordDecoding, RefusalsNameTheFaultAndWhereReadingStopped) {
  // Worked positions: {"name":"a","size":1} is 21 characters, so the missing url is placed at
  // column 21. In the seven-element array the extra 1 starts at column 26. The length message
  // gives FileEntry's full count of six, although a five-element array with rangeSupported left
  // off is accepted.
  const Refusal cases[] = {
      // Missing fields: the first in declaration order, placed after the closing brace.
      {R"({})", "missing field `fileName` at line 1 column 2"},
      {"{\"name\":\"a\"\n}", "missing field `sizeBytes` at line 2 column 1"},
      {R"({"name":"a","size":1})", "missing field `url` at line 1 column 21"},
      // A repeated key, also under an alias, names the main key; placed after the key.
      {R"({"id":"a","fileId":"b"})", "duplicate field `fileId` at line 1 column 18"},
      {R"({"url":"a","url":"b"})", "duplicate field `url` at line 1 column 16"},
      {R"({"size":1,"sizeBytes":2})", "duplicate field `sizeBytes` at line 1 column 21"},
      // Wrong types: scalars are placed after the value, containers before them.
      {R"({"fileName":5})", "invalid type: integer `5`, expected a string at line 1 column 13"},
      {"{\n  \"url\": true\n}",
       "invalid type: boolean `true`, expected a string at line 2 column 13"},
      {R"({"fileName":[1]})", "invalid type: sequence, expected a string at line 1 column 12"},
      {R"({"fileName":{}})", "invalid type: map, expected a string at line 1 column 12"},
      {R"({"fileName":null})", "invalid type: null, expected a string at line 1 column 16"},
      {R"({"fileName":-2.5})",
       "invalid type: floating point `-2.5`, expected a string at line 1 column 16"},
      {R"({"rangeSupported":"yes"})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 23"},
      {R"("a\"b")",
       "invalid type: string \"a\\\"b\", expected struct FileEntry at line 1 column 6"},
      {R"(7)", "invalid type: integer `7`, expected struct FileEntry at line 1 column 1"},
      {R"({"size":"4x"})", "invalid u64 '4x': invalid digit found in string at line 1 column 12"},
      {R"({"size":true})",
       "invalid type: boolean `true`, expected an unsigned integer or a string of decimal digits "
       "at line 1 column 12"},
      // Array form: too short for a field without a default, or too long.
      {R"([])", "invalid length 0, expected struct FileEntry with 6 elements at line 1 column 2"},
      {R"(["i","n"])",
       "invalid length 2, expected struct FileEntry with 6 elements at line 1 column 9"},
      {R"(["i","n",null,1,"u",true,1])", "trailing characters at line 1 column 26"},
      // Syntax faults of the text, and anything after the value.
      {R"({"url":"u")",
       "syntax error while parsing object - unexpected end of input; expected '}' "
       "at line 1 column 10"},
      {R"({"name":"a","size":1,"url":"u"} x)",
       "syntax error while parsing value - invalid literal; expected end of input at line 1 "
       "column 33"},
      {"",
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
       "literal at line 1 column 0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of<FileEntry>(c.text), c.message) << c.text;
  }
}

TEST(RecordDecoding, TrailingWhiteSpaceIsAccepted) {
  // White space is also accepted before the value, and it includes tab, carriage return and
  // newline.
  EXPECT_TRUE(decode<Storage>(" {\"usedBytes\":\"1\"} \t\r\n"));
}

TEST(RecordDecoding, NestedRecordsAndListsReportTheInnermostFault) {
  // Nested faults keep their own message and a position in the whole text. Defaulted members may
  // be absent but not null, so "files":null and "closed":null fail. u32 elements are strict:
  // strings, floats (even 1.0), negatives and values above 4294967295 are refused, unlike V
  // fields.
  const Refusal cases[] = {
      {R"({"id":"p","files":[{"name":"a","size":1,"url":"u"},{"name":"b"}]})",
       "missing field `sizeBytes` at line 1 column 63"},
      {R"({"id":"p","files":null})", "invalid type: null, expected a sequence at line 1 column 22"},
      {R"({"id":"p","closed":null})", "invalid type: null, expected a boolean at line 1 column 23"},
      {R"({"id":"p","files":[7]})",
       "invalid type: integer `7`, expected struct FileEntry at line 1 column 20"},
      {R"({"id":"p","headers":{"a":null}})",
       "invalid type: null, expected a string at line 1 column 29"},
      {R"({"id":"p","headers":[]})", "invalid type: sequence, expected a map at line 1 column 20"},
      {R"({"id":"p","numbers":["1"]})",
       "invalid type: string \"1\", expected u32 at line 1 column 24"},
      {R"({"id":"p","numbers":[4294967296]})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 31"},
      {R"({"id":"p","numbers":[-1]})",
       "invalid value: integer `-1`, expected u32 at line 1 column 23"},
      {R"({"id":"p","numbers":[1.0]})",
       "invalid type: floating point `1.0`, expected u32 at line 1 column 24"},
      {R"(["p"])", "invalid length 1, expected struct Package with 6 elements at line 1 column 5"},
      {R"({"title":"t"})", "missing field `id` at line 1 column 13"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of<Package>(c.text), c.message) << c.text;
  }
  // Storage needs both elements, because capacityBytes is array_required.
  EXPECT_EQ(error_of<Storage>(R"(["5"])"),
            "invalid length 1, expected struct Storage with 2 elements at line 1 column 5");
}

TEST(RecordDecoding, TheFirstFaultInDocumentOrderWins) {
  // A type fault before a later duplicate, and a missing field only once the object has ended.
  EXPECT_EQ(error_of<FileEntry>(R"({"name":1,"url":"a","url":"b"})"),
            "invalid type: integer `1`, expected a string at line 1 column 9");
  EXPECT_EQ(error_of<FileEntry>(R"({"url":"a","url":"b","name":1})"),
            "duplicate field `url` at line 1 column 16");
  // The reader stops at the semantic fault before it reaches the malformed rest.
  EXPECT_EQ(error_of<FileEntry>(R"({"name":1,"url":)"),
            "invalid type: integer `1`, expected a string at line 1 column 9");
}

TEST(RecordDecoding, RedactingRecordsNeverQuoteStrings) {
  // In the third case, Tokens and its Storage are both in array form, so true lands in
  // capacityBytes and is quoted as a boolean.
  const Refusal cases[] = {
      {R"({"accessToken":"t","storage":"s3cr3t"})",
       "invalid type: a string, expected struct Storage at line 1 column 37"},
      {R"({"accessToken":"t","storage":{"usedBytes":"1","capacityBytes":7}})",
       "invalid type: integer `7`, expected a string at line 1 column 63"},
      {R"(["s3cr3t",["x",true]])",
       "invalid type: boolean `true`, expected a string at line 1 "
       "column 19"},
      {R"("s3cr3t")", "invalid type: a string, expected struct Tokens at line 1 column 8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of<Tokens>(c.text), c.message) << c.text;
  }
  // A `V` string holds a size, never a secret: its fixed failure text quotes it here too.
  EXPECT_EQ(error_of<Tokens>(R"({"accessToken":"t","expiresIn":"12x"})"),
            "invalid u64 '12x': invalid digit found in string at line 1 column 36");
  EXPECT_EQ(error_of<Tokens>(R"({"accessToken":"t","expiresIn":""})"),
            "invalid u64 '': cannot parse integer from empty string at line 1 column 33");
  // A malformed string in the text is not quoted by the syntax error either.
  const std::string err = error_of<Tokens>("{\"accessToken\":\"s3cr3t\n\"}");
  EXPECT_EQ(err.find("s3cr3t"), std::string::npos) << err;
}

TEST(RecordDecoding, ParsedTreesCarryNoPositionAndStillRefuseAliasClashes) {
  using nlohmann::json;
  // The unknown "more" is skipped, "id" fills fileId through its alias, and the string "5" reads
  // through V.
  const json good = {{"id", "x"}, {"name", "n"}, {"size", "5"}, {"url", "u"}, {"more", {1, 2}}};
  auto f = decode_value<FileEntry>(good);
  ASSERT_TRUE(f) << f.error().text;
  EXPECT_EQ(f->fileId, "x");
  EXPECT_EQ(f->sizeBytes, 5u);

  // Without positions, an alias clash is still a duplicate named by the main key.
  EXPECT_EQ(error_of_value<FileEntry>({{"id", "a"}, {"fileId", "b"}}), "duplicate field `fileId`");
  EXPECT_EQ(error_of_value<FileEntry>(json::object()), "missing field `fileName`");
  EXPECT_EQ(error_of_value<FileEntry>(nullptr), "invalid type: null, expected struct FileEntry");
  // Integers built in code are signed in the tree; non-negative ones still read as unsigned.
  auto p = decode_value<Package>({{"id", "p"}, {"numbers", {json(std::int64_t{3})}}});
  ASSERT_TRUE(p) << p.error().text;
  EXPECT_EQ(p->numbers, std::vector<std::uint32_t>{3});
}

TEST(RecordDecoding, ASpecHeldInAVariableReadsThroughItsCodec) {
  using testing_records::HoldsPlain;
  auto h = decode<HoldsPlain>(R"({"plain":{"a":"x"}})");
  ASSERT_TRUE(h) << h.error().text;
  ASSERT_TRUE(h->plain);
  EXPECT_EQ(h->plain->a, "x");
  // Column 11 is just past the inner closing brace, where the missing field is found.
  EXPECT_EQ(error_of<HoldsPlain>(R"({"plain":{}})"), "missing field `a` at line 1 column 11");
}

TEST(RecordDecoding, NestingIsBoundedSoThatNoWalkCanExhaustTheStack) {
  // The skipped key "deep" holds depth nested empty arrays, and skipped values still count toward
  // the limit. After the 17-character prefix, column 144 is the 127th opening bracket.
  const auto nested = [](int depth) {
    return R"({"id":"p","deep":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  EXPECT_TRUE(decode<Package>(nested(120)));
  EXPECT_EQ(error_of<Package>(nested(200)), "recursion limit exceeded at line 1 column 144");
  // parse_value refuses a million-deep run of brackets as a failed result.
  EXPECT_FALSE(parse_value(std::string(1'000'000, '[')));
}

TEST(RecordDecoding, FieldsOfABaseStructFillTheDerivedRecordInTableOrder) {
  using testing_records::Whole;
  // The outer record's mode and size are kept separate from the nested part's. The part has no
  // size, so its size stays empty.
  auto w = decode<Whole>(R"({"size":"7","part":{"id":"p","mode":"m"},"mode":"n","status":"s"})");
  ASSERT_TRUE(w) << w.error().text;
  EXPECT_EQ(w->mode, "n");
  EXPECT_EQ(w->size, 7u);
  EXPECT_EQ(w->status, "s");
  ASSERT_TRUE(w->part);
  EXPECT_EQ(w->part->id, "p");
  EXPECT_EQ(w->part->mode, "m");
  EXPECT_EQ(w->part->size, std::nullopt);
  // The table's order, not the struct's: the shared fields come last in both arrays.
  auto a = decode<Whole>(R"(["s",["p","m",3],"n",4])");
  ASSERT_TRUE(a) << a.error().text;
  EXPECT_EQ(a->status, "s");
  EXPECT_EQ(a->part->size, 3u);
  EXPECT_EQ(a->mode, "n");
  EXPECT_EQ(a->size, 4u);
  // Duplicate checks also cover base-table fields. Column 26 is just after the second "mode" key.
  EXPECT_EQ(error_of<Whole>(R"({"part":{"mode":"m","mode":"n"}})"),
            "duplicate field `mode` at line 1 column 26");
  // {"part":["p","m",3, is 19 characters, so the surplus fourth element sits at column 20.
  EXPECT_EQ(error_of<Whole>(R"({"part":["p","m",3,4]})"),
            "trailing characters at line 1 column 20");
}

TEST(RecordDecoding, ARecordWithoutArrayFormRefusesAnArrayAsAWrongType) {
  using testing_records::Entry;
  EXPECT_EQ(decode<Entry>(R"({"name":"a"})").value().name, "a");
  // A refused array is placed just before its opening bracket. That is column 0 at top level, and
  // column 4 for the list element that starts at the fifth character.
  EXPECT_EQ(error_of<Entry>(R"([])"),
            "invalid type: sequence, expected struct Entry at line 1 column 0");
  EXPECT_EQ(error_of<Entry>(R"(["a"])"),
            "invalid type: sequence, expected struct Entry at line 1 column 0");
  EXPECT_EQ(error_of<std::vector<Entry>>(R"([{},[]])"),
            "invalid type: sequence, expected struct Entry at line 1 column 4");
}

TEST(DecodeFile, RefusesAByteOrderMarkAndOnRequestAnyRepeatedKey) {
  using testing_records::Entry;
  // Plain reading lets the parser skip a byte-order mark; a file must be bare JSON.
  EXPECT_TRUE(decode<Entry>("\xEF\xBB\xBF{}"));
  // Only decode_file refuses a leading byte-order mark, placed at column 0. Plain whitespace
  // around the value stays allowed.
  EXPECT_EQ(decode_file<Entry>("\xEF\xBB\xBF{}").error().text,
            "byte-order mark before the value at line 1 column 0");
  EXPECT_TRUE(decode_file<Entry>(" {\"name\":\"a\"}\n"));

  // A repeated key inside a value that the record skips counts only when asked for.
  const std::string_view skipped = R"({"x":{"k":1,"k":2},"name":"a"})";
  // Without unique_keys, repeated keys inside a skipped value pass. With it, the second "k" is
  // reported at column 15.
  EXPECT_TRUE(decode_file<Entry>(skipped));
  EXPECT_EQ(decode_file<Entry>(skipped, {.unique_keys = true}).error().text,
            "duplicate field `k` at line 1 column 15");
  // Escapes are resolved before keys are compared; separate objects may share keys.
  EXPECT_FALSE(decode_file<Entry>(R"({"x":[{"\u006b":1,"k":2}]})", {.unique_keys = true}));
  // Each object is checked on its own, and the top-level "k" is simply another unknown key.
  EXPECT_TRUE(decode_file<Entry>(R"({"x":[{"k":1},{"k":2}],"k":3})", {.unique_keys = true}));
  // Of two faults the first in the text is reported, whichever check found it.
  EXPECT_EQ(
      decode_file<Entry>(R"({"name":5,"x":{"k":1,"k":2}})", {.unique_keys = true}).error().text,
      "invalid type: integer `5`, expected a string at line 1 column 9");
  EXPECT_EQ(
      decode_file<Entry>(R"({"x":{"k":1,"k":2},"name":5})", {.unique_keys = true}).error().text,
      "duplicate field `k` at line 1 column 15");
  // The duplicate is found before the trailing garbage is reached, so it is the fault reported.
  EXPECT_EQ(decode_file<Entry>(R"({"x":{"k":1,"k":2} x)", {.unique_keys = true}).error().text,
            "duplicate field `k` at line 1 column 15");
}

TEST(RecordDecoding, StringsInFailuresAreQuotedWithControlsEscaped) {
  EXPECT_EQ(error_of<FileEntry>("{\"rangeSupported\":\"a\\u0085\\u007f\\t\u00e9\"}"),
            "invalid type: string \"a\\u{85}\\u{7f}\\t\u00e9\", expected a boolean at line 1 "
            "column 37");
}

TEST(ParseValue, KeepsAnyDocumentAndTheLastOfTwoEqualKeys) {
  // The later "a" replaces the earlier one, -0 is stored as a float, and -3 stays an integer. Two
  // documents, empty text, a number beyond double range and a trailing comma are all refused.
  auto v = parse_value(R"( {"a":1,"b":[true,null,-3,2.5,"s"],"a":{"c":-0}} )");
  ASSERT_TRUE(v) << v.error().text;
  EXPECT_EQ(v->dump(), R"({"a":{"c":-0.0},"b":[true,null,-3,2.5,"s"]})");
  EXPECT_EQ((*v)["b"][2].type(), nlohmann::json::value_t::number_integer);
  EXPECT_FALSE(parse_value("{} {}"));
  EXPECT_FALSE(parse_value(""));
  EXPECT_FALSE(parse_value("[1e400]"));
  EXPECT_EQ(parse_value("[1,]").error().text,
            "syntax error while parsing value - unexpected ']'; expected '[', '{', or a literal at "
            "line 1 column 4");
}

}  // namespace
}  // namespace tovrel::json
