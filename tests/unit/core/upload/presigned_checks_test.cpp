/*
 * Exercises the checks applied to checksum data that the server returns with presigned storage
 * URLs. These cover base64 CRC-32 text, the X-Amz-SignedHeaders list in a URL, the binding of a
 * CRC-32 to a single PUT or part URL, the part number and length of a signed part, and the table
 * built from completed parts. Error texts are compared exactly. Every error produced from a URL
 * also goes through expect_no_url_in, so no message repeats the URL or any piece of its query.
 * Several tables fix the order of checks by giving inputs with more than one fault and expecting
 * only the first.
 */
#include "core/upload/presigned_checks.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tovrel::upload {
namespace {

using Headers = std::map<std::string, std::string>;
using Strings = std::vector<std::string>;

constexpr std::uint64_t kMiB = 1ULL << 20;

// The CRC-32 of "123456789" and its text; a second, different one.
constexpr std::uint32_t kCrc = 0xcbf43926u;
const std::string kText = "y/Q5Jg==";
const std::string kOther = "QU+jOQ==";  // 0x414fa339

const std::string kSecret = "Zm8yBjNjn6RuphJ1";  // stands for a signature
// A base HTTPS URL with a signature and no SignedHeaders list; cases append query parameters to
// it.
const std::string kBase = "https://store.example/bucket/object?X-Amz-Signature=" + kSecret;

CoreError other(const std::string& text) {
  return CoreError::other(text);
}
// Every decode fault is reported under one prefix followed by the specific cause.
CoreError bad_checksum(const std::string& fault) {
  std::string text = "invalid CRC32 checksum from server: ";
  text += fault;
  return CoreError::other(std::move(text));
}

// No error text may carry a storage URL or any piece of its query.
void expect_no_url_in(const VoidResult& r) {
  // A success has no text to check, so only failures are searched for URL pieces.
  if (!r) {
    for (const char* piece : {"store.example", "X-Amz", "Signature", "Zm9v", "://", "?"}) {
      EXPECT_EQ(r.error().text.find(piece), std::string::npos) << r.error().text;
    }
  }
}

TEST(EncodeCrc32Base64, FourBigEndianBytes) {
  // The four bytes are encoded big-endian in standard base64 with padding, and each text decodes
  // back to the same value. The last row holds a "+" that the query tests reuse.
  const std::pair<std::uint32_t, std::string> cases[] = {
      {0, "AAAAAA=="}, {0xffffffffu, "/////w=="}, {kCrc, kText}, {0x03e00000u, "A+AAAA=="}};
  for (const auto& [crc, text] : cases) {
    EXPECT_EQ(encode_crc32_base64(crc), text);
    EXPECT_EQ(decode_crc32_text(text), Result<std::uint32_t>(crc)) << text;
  }
}

TEST(DecodeCrc32Text, StrictBase64OfFourBytes) {
  // Outer ASCII and Unicode white space are trimmed, but inner white space is an invalid symbol.
  // The length must be a multiple of four, and the padding must sit at the end. Offsets count from
  // zero, for example "!" at offset 5 in "y/Q5J!==". Printable symbols are quoted, and other bytes
  // are shown in hex. Lengths 0, 2, 5 and 6 bytes all fail as not four bytes.
  const std::pair<std::string, Result<std::uint32_t>> cases[] = {
      {kText, kCrc},
      {" \t" + kText + "\r\n", kCrc},
      {"\u00a0" + kText + "\u3000", kCrc},                 // Unicode white space is trimmed too
      {"y/Q5Jg", fail(bad_checksum("invalid length 6"))},  // padding is required
      {"y/Q5Jg=", fail(bad_checksum("invalid length 7"))},
      {"y/Q5Jg===", fail(bad_checksum("invalid length 9"))},
      {"y/Q5====", fail(bad_checksum("invalid padding"))},
      {"AA=AAA==", fail(bad_checksum("invalid padding"))},
      {"y/Q5J!==", fail(bad_checksum("invalid symbol '!' at offset 5"))},
      {"y/Q5 Jg==", fail(bad_checksum("invalid symbol ' ' at offset 4"))},
      {std::string("y/Q5J\x01=="), fail(bad_checksum("invalid symbol byte 0x01 at offset 5"))},
      {"y/Q5J\xc3\xa9=", fail(bad_checksum("invalid symbol byte 0xc3 at offset 5"))},
      {"-_Q5Jg==", fail(bad_checksum("invalid symbol '-' at offset 0"))},  // not the URL alphabet
      // Leftover bits that no byte takes must be zero.
      {"y/Q5Jh==", fail(bad_checksum("invalid last symbol 'h' at offset 5"))},
      {"AAAAAAB=", fail(bad_checksum("invalid last symbol 'B' at offset 6"))},
      {"AAAAAAA=", fail(bad_checksum("expected four bytes"))},
      {"AAAAAAAA", fail(bad_checksum("expected four bytes"))},  // six bytes
      {"AAA=", fail(bad_checksum("expected four bytes"))},
      {"", fail(bad_checksum("expected four bytes"))},
      {"   ", fail(bad_checksum("expected four bytes"))},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(decode_crc32_text(text), want) << text;
  }
}

TEST(ParseSignedHeaders, ListOrNothing) {
  // Names are matched in any case and lower-cased. "+", %20 and tabs are decoded and trimmed, and
  // empty entries are dropped. A URL that cannot be parsed gives no list.
  const std::pair<std::string, std::optional<Strings>> cases[] = {
      {kBase + "&X-Amz-SignedHeaders=host%3Bx-amz-checksum-crc32",
       Strings{"host", "x-amz-checksum-crc32"}},
      {kBase + "&x-amz-signedheaders=+Host+;%20X-Amz-Checksum-CRC32%09;;",
       Strings{"host", "x-amz-checksum-crc32"}},
      {kBase + "&X-Amz-SignedHeaders=host", Strings{"host"}},
      // Present but empty is a list, and differs from no list at all.
      {kBase + "&X-Amz-SignedHeaders=", Strings{}},
      {kBase + "&X-Amz-SignedHeaders=;+;", Strings{}},
      {kBase, std::nullopt},
      {"https://[::1/o?X-Amz-SignedHeaders=host", std::nullopt},
  };
  for (const auto& [url, want] : cases) {
    EXPECT_EQ(parse_signed_headers(url), want) << url;
  }
}

TEST(CheckPresignedCrc32, BindingAndCandidates) {
  const std::string signed_both = kBase + "&X-Amz-SignedHeaders=host%3Bx-amz-checksum-crc32";
  const std::string signed_host = kBase + "&X-Amz-SignedHeaders=host";
  const std::string query_crc = "&x-amz-checksum-crc32=" + kText;
  const Headers header{{"x-amz-checksum-crc32", kText}};
  const Headers other_headers{{"content-type", "application/octet-stream"}};
  const std::optional<std::string> field = kText;
  const std::optional<std::string> no_field;
  const CoreError unbound =
      other("presigned URL does not cryptographically bind CRC32 for single PUT");
  const CoreError mismatch = other("signed CRC32 mismatch for single PUT");

  struct Case {
    const char* what;
    std::string url;
    std::optional<std::string> field;
    Headers headers;
    VoidResult want;
  };
  // Per the table: the CRC32 field must be present. A header binds only when it is required and
  // either named in the signed list or no list exists. A query parameter, in any case, always
  // binds. Without any binding the check fails. Every candidate must decode without trimming and
  // equal the expected value. The HTTPS rule comes before everything else.
  const Case cases[] = {
      {"signed header", signed_both, field, header, {}},
      {"signed list in any case, spaced",
       kBase + "&X-Amz-SignedHeaders=%20Host%20;%20X-Amz-Checksum-CRC32%20",
       field,
       header,
       {}},
      {"no list: a header counts as signed", kBase, field, {{"X-Amz-Checksum-Crc32", kText}}, {}},
      {"header not in the list", signed_host, field, header, fail(unbound)},
      {"header not in the list, saved by the query", signed_host + query_crc, field, header, {}},
      {"empty list is a list", kBase + "&X-Amz-SignedHeaders=", field, header, fail(unbound)},
      {"query alone", kBase + query_crc, field, other_headers, {}},
      {"query name in another case", kBase + "&X-Amz-Checksum-CRC32=" + kText, field, {}, {}},
      {"field alone binds nothing", kBase, field, other_headers, fail(unbound)},
      {"list names the header but none is required", signed_both, field, {}, fail(unbound)},
      {"field required even when header and query agree", signed_both + query_crc, no_field, header,
       fail(other("server omitted the CRC32 field for single PUT"))},
      {"field differs", signed_both, kOther, header, fail(mismatch)},
      {"header differs", signed_both, field, {{"x-amz-checksum-crc32", kOther}}, fail(mismatch)},
      {"query differs", kBase + "&x-amz-checksum-crc32=QU%2BjOQ==", field, {}, fail(mismatch)},
      {"header untrimmed",
       signed_both,
       field,
       {{"x-amz-checksum-crc32", kText + " "}},
       fail(mismatch)},
      {"field untrimmed", signed_both, " " + kText, header, fail(mismatch)},
      {"field undecodable", signed_both, std::string("y/Q5Jg"), header,
       fail(bad_checksum("invalid length 6"))},
      // Candidates are checked in the order field, header, query.
      {"header's fault before the query's",
       kBase + "&x-amz-checksum-crc32=QU%2BjOQ==",
       field,
       {{"x-amz-checksum-crc32", "y/Q5Jg"}},
       fail(bad_checksum("invalid length 6"))},
      {"header's mismatch before the query's fault",
       kBase + "&x-amz-checksum-crc32=%21",
       field,
       {{"x-amz-checksum-crc32", kOther}},
       fail(mismatch)},
      {"storage rule before anything else", "http://store.example/o?X-Amz-Signature=" + kSecret,
       std::string("!"), header, fail(other("storage URLs require HTTPS outside this computer"))},
  };
  // The label, here "single PUT", ends each message so it names the upload the URL belongs to.
  for (const auto& c : cases) {
    const auto r = check_presigned_crc32(c.url, c.field, c.headers, kText, "single PUT");
    EXPECT_EQ(r, c.want) << c.what;
    expect_no_url_in(r);
  }
}

// In a query "+" is a space, so a checksum with a literal "+" fails to decode; %2B matches.
TEST(CheckPresignedCrc32, PlusInTheQueryIsASpace) {
  const std::string expected = "A+AAAA==";
  const std::optional<std::string> field = expected;
  // The literal "+" decodes to a space, which fails at offset 1; %2B and %3D decode to "+" and
  // "=".
  EXPECT_EQ(check_presigned_crc32(kBase + "&x-amz-checksum-crc32=A+AAAA==", field, {}, expected,
                                  "part 7"),
            VoidResult(fail(bad_checksum("invalid symbol ' ' at offset 1"))));
  EXPECT_TRUE(check_presigned_crc32(kBase + "&x-amz-checksum-crc32=A%2BAAAA%3D%3D", field, {},
                                    expected, "part 7")
                  .has_value());
}

TEST(CheckPresignedCrc32, LabelNamesTheUpload) {
  EXPECT_EQ(check_presigned_crc32(kBase, std::nullopt, {}, kText, "part 12"),
            VoidResult(fail(other("server omitted the CRC32 field for part 12"))));
}

TEST(CheckSignedPartUrl, NumberLengthThenUrl) {
  // 12 MiB in 5 MiB parts: 5, 5 and 2 MiB.
  const std::uint64_t size = 12 * kMiB;
  const std::uint64_t part_size = 5 * kMiB;
  const std::string url = kBase + "&x-amz-checksum-crc32=" + kText;
  auto part = [&](std::uint32_t n, std::optional<std::uint64_t> length) {
    api::SignedPartUrl p;
    p.partNumber = n;
    p.url = url;
    p.contentLength = length;
    p.checksumCrc32 = kText;
    return p;
  };
  auto without_field = part(2, std::nullopt);
  without_field.checksumCrc32.reset();
  auto in_the_clear = part(1, 5 * kMiB);
  // Plain HTTP to a host other than this computer is refused before the query checksum is looked
  // at.
  in_the_clear.url = "http://store.example/o?x-amz-checksum-crc32=" + kText;

  const std::pair<api::SignedPartUrl, VoidResult> cases[] = {
      {part(1, 5 * kMiB), {}},
      {part(2, std::nullopt), {}},
      {part(3, 2 * kMiB), {}},
      {part(3, 5 * kMiB),
       fail(other("signed URL length mismatch for part 3: expected 2097152, got 5242880"))},
      {part(1, 5 * kMiB + 1),
       fail(other("signed URL length mismatch for part 1: expected 5242880, got 5242881"))},
      {part(4, 2 * kMiB), fail(other("server signed invalid part 4 (expected 1-3)"))},
      {part(0, std::nullopt), fail(other("server signed invalid part 0 (expected 1-3)"))},
      {without_field, fail(other("server omitted the CRC32 field for part 2"))},
      {in_the_clear, fail(other("storage URLs require HTTPS outside this computer"))},
  };
  for (const auto& [p, want] : cases) {
    const auto r = check_signed_part_url(size, part_size, 3, p, kText);
    EXPECT_EQ(r, want) << p.partNumber;
    expect_no_url_in(r);
  }
  // A single part is also the last one: the whole size.
  EXPECT_TRUE(check_signed_part_url(7, 5 * kMiB, 1, part(1, 7), kText).has_value());
}

TEST(ValidateCompletedParts, TableOfPartsWithChecksums) {
  using Parts = std::vector<api::PartEtag>;
  using Table = CompletedPartTable;
  const std::optional<std::string> none;
  struct Case {
    const char* what;
    Parts parts;
    Result<Table> want;
  };
  // Entries without a checksum are left out of the table, and etags are kept exactly as received,
  // quotes and spaces included. Number and etag are checked on every entry, so part 9 and an empty
  // etag fail even without a checksum. A duplicate is an error only when both copies have
  // checksums; otherwise the copy with a checksum is kept.
  const Case cases[] = {
      {"kept as received, those without a checksum left out",
       {{1, "e1", kText}, {2, "\"e2\"", none}, {4, " e4 ", kOther}},
       Table{{1, {"e1", kText}}, {4, {" e4 ", kOther}}}},
      {"empty list", {}, Table{}},
      {"duplicate with checksums",
       {{1, "a", kText}, {1, "b", kText}},
       fail(other("server returned duplicate completed part 1"))},
      {"duplicate without checksums", {{1, "a", none}, {1, "b", none}}, Table{}},
      {"duplicate once with a checksum",
       {{1, "a", none}, {1, "b", kText}},
       Table{{1, {"b", kText}}}},
      {"number above the count",
       {{5, "e", kText}},
       fail(other("server returned invalid completed part 5"))},
      {"number checked before the missing checksum",
       {{9, "e", none}},
       fail(other("server returned invalid completed part 9"))},
      {"zero", {{0, "e", kText}}, fail(other("server returned invalid completed part 0"))},
      {"blank etag", {{2, " \t ", kText}}, fail(other("server returned invalid completed part 2"))},
      {"empty etag", {{3, "", none}}, fail(other("server returned invalid completed part 3"))},
      {"bad checksum", {{1, "e", std::string("y/Q5Jg")}}, fail(bad_checksum("invalid length 6"))},
  };
  for (const auto& c : cases) {
    // Four parts in all, so valid numbers are 1 to 4.
    EXPECT_EQ(validate_completed_parts(c.parts, 4), c.want) << c.what;
  }
}

}  // namespace
}  // namespace tovrel::upload
