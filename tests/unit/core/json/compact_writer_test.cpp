#include "core/json/compact_writer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tovrel::json {
namespace {

TEST(CompactWriter, MembersAndElementsInCallOrderWithCommasOnlyBetween) {
  CompactWriter w;
  w.begin_object();
  EXPECT_FALSE(w.has_member());
  w.key("z");
  w.unsigned_number(18446744073709551615u);
  EXPECT_TRUE(w.has_member());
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
  w.string("a\xff");
  w.string("\xc3");
  w.end_array();
  auto text = std::move(w).finish();
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), CoreError::other("invalid UTF-8 byte at index 1: 0xFF"));
}

}  // namespace
}  // namespace tovrel::json
