/*
 * Table-driven tests pin down two checks on resource ids. check_resource_id is expected to accept
 * ids of 1 to 128 ASCII letters, digits, underscores and hyphens and to refuse everything else.
 * encode_path_segment percent-encodes an id so it can be used as a single URL path segment. Each
 * row carries its own name, which the last argument of INSTANTIATE_TEST_SUITE_P turns into the
 * test name, so names must be unique and use only characters gtest allows.
 */
#include "core/api/resource_id.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace tovrel::api {
namespace {

// One row. valid says whether check_resource_id must succeed; when it must not, the error text is
// checked as well.
struct IdCase {
  const char* name;
  std::string id;
  bool valid;
};

// Test names and failure messages show the case name, not its bytes.
void PrintTo(const IdCase& c, std::ostream* os) {
  *os << c.name;
}

class CheckResourceId : public ::testing::TestWithParam<IdCase> {};

TEST_P(CheckResourceId, AcceptsOnlyShortAsciiWordIds) {
  const auto result = check_resource_id(GetParam().id);
  EXPECT_EQ(result.has_value(), GetParam().valid);
  if (!GetParam().valid) {
    EXPECT_EQ(result.error(), CoreError::other("Invalid resource id."));
  }
}

// Length128 and Length129 sit on either side of the length limit. The refused rows cover path and
// query characters, a percent escape, a byte outside ASCII and an embedded NUL;
// std::string("a\0b", 3) keeps the NUL because it is given the length.
INSTANTIATE_TEST_SUITE_P(
    Table, CheckResourceId,
    ::testing::Values(IdCase{"MixedWordCharacters", "tr_Ab9-z", true},
                      IdCase{"OneCharacter", "a", true},
                      IdCase{"Length128", std::string(128, 'a'), true},
                      IdCase{"Length129", std::string(129, 'a'), false}, IdCase{"Empty", "", false},
                      IdCase{"Dot", "a.b", false}, IdCase{"DotDot", "..", false},
                      IdCase{"Slash", "a/b", false}, IdCase{"Space", "a b", false},
                      IdCase{"Percent", "a%2F", false}, IdCase{"QueryMark", "a?x=1", false},
                      IdCase{"NonAsciiLetter", "caf\xC3\xA9", false},
                      IdCase{"NulByte", std::string("a\0b", 3), false}),
    [](const auto& info) { return std::string(info.param.name); });

struct SegmentCase {
  const char* name;
  std::string id;
  std::string encoded;  // empty: refused
};

// Test names and failure messages show the case name, not its bytes.
void PrintTo(const SegmentCase& c, std::ostream* os) {
  *os << c.name;
}

class EncodePathSegment : public ::testing::TestWithParam<SegmentCase> {};

TEST_P(EncodePathSegment, KeepsUnreservedAndEncodesTheRest) {
  const auto result = encode_path_segment(GetParam().id);
  // An empty expected encoding marks a refused id, because no accepted id in this table encodes to
  // an empty string.
  if (GetParam().encoded.empty()) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), CoreError::other("Invalid resource id."));
  } else {
    ASSERT_TRUE(result.has_value()) << result.error().text;
    EXPECT_EQ(*result, GetParam().encoded);
  }
}

// Only empty, "." and ".." are refused here, since as path segments they would mean nothing, the
// current directory or the parent. "..." and ids containing slashes are encoded instead, and '%'
// becomes %25, so an escape already in the id, such as %2F, cannot be decoded later.
INSTANTIATE_TEST_SUITE_P(
    Table, EncodePathSegment,
    ::testing::Values(SegmentCase{"WellFormedIdUnchanged", "upl_AZaz09-._~", "upl_AZaz09-._~"},
                      SegmentCase{"SlashCannotAddASegment", "../../admin", "..%2F..%2Fadmin"},
                      SegmentCase{"QueryAndFragmentStayInThePath", "a?b#c", "a%3Fb%23c"},
                      SegmentCase{"PercentIsEncodedItself", "a%2Fb", "a%252Fb"},
                      SegmentCase{"SpaceAndNonAscii", "a b\xC3\xA9", "a%20b%C3%A9"},
                      SegmentCase{"ControlBytes", std::string("a\r\n\0", 4), "a%0D%0A%00"},
                      SegmentCase{"Empty", "", ""}, SegmentCase{"Dot", ".", ""},
                      SegmentCase{"DotDot", "..", ""},
                      SegmentCase{"ThreeDotsIsAName", "...", "..."}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tovrel::api
