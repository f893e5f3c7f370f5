#include "cli/size_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace tovrel::cli {
namespace {

TEST(FormatSize, UnitsAndRounding) {
  struct Case {
    std::uint64_t bytes;
    std::string text;
  };
  const std::vector<Case> cases = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1280, "1.2 KB"},  // exactly 1.25: the tie goes to the even digit
      {1536, "1.5 KB"},
      {1792, "1.8 KB"},        // exactly 1.75: to the even digit, upwards this time
      {1048575, "1024.0 KB"},  // the unit is chosen before rounding
      {1048576, "1.0 MB"},
      {5ull << 30, "5.0 GB"},
      {3ull << 40, "3.0 TB"},
      {1ull << 50, "1.0 PB"},
      {std::numeric_limits<std::uint64_t>::max(), "16384.0 PB"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_size(c.bytes), c.text) << c.bytes;
  }
}

TEST(FileNoun, OnlyOneIsSingular) {
  EXPECT_EQ(file_noun(0), "files");
  EXPECT_EQ(file_noun(1), "file");
  EXPECT_EQ(file_noun(2), "files");
}

}  // namespace
}  // namespace tovrel::cli
