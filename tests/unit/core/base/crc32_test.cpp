#include "core/base/crc32.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace tovrel {
namespace {

TEST(Crc32, KnownVectors) {
  const std::pair<std::string, std::uint32_t> cases[] = {
      {"", 0u},
      {"123456789", 0xcbf43926u},
      {"The quick brown fox jumps over the lazy dog", 0x414fa339u},
  };
  for (const auto& [text, crc] : cases) {
    EXPECT_EQ(crc32_update(0, text.data(), text.size()), crc) << text;
  }
  // Feeding in pieces gives the same value.
  std::uint32_t c = crc32_update(0, "1234", 4);
  c = crc32_update(c, "56789", 5);
  EXPECT_EQ(c, 0xcbf43926u);
}

// Every split of a text, the empty ends included, combines to the CRC of the whole.
TEST(Crc32Combine, EqualsTheCrcOfTheConcatenation) {
  const std::string texts[] = {"", "a", "123456789", "The quick brown fox jumps over the lazy dog"};
  for (const auto& text : texts) {
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      const std::uint32_t a = crc32_update(0, text.data(), cut);
      const std::uint32_t b = crc32_update(0, text.data() + cut, text.size() - cut);
      EXPECT_EQ(crc32_combine(a, b, text.size() - cut), crc32_update(0, text.data(), text.size()))
          << text << " cut at " << cut;
    }
  }
}

// Parts of a multi-megabyte buffer combined in order, as the parts of a file are.
TEST(Crc32Combine, PartsInOrderGiveTheWholeCrc) {
  std::string data((5u << 20) + 77, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<char>((i * 2654435761u) >> 11);
  }
  const std::size_t part_sizes[] = {1u << 20, 1, 0, (3u << 20) + 5, 1000};
  std::uint32_t combined = 0;
  std::size_t pos = 0;
  for (const std::size_t size : part_sizes) {
    combined = crc32_combine(combined, crc32_update(0, data.data() + pos, size), size);
    pos += size;
  }
  const std::size_t rest = data.size() - pos;
  combined = crc32_combine(combined, crc32_update(0, data.data() + pos, rest), rest);
  EXPECT_EQ(combined, crc32_update(0, data.data(), data.size()));
}

// Lengths too large for one zlib call rely on combining over n then m bytes equalling n + m.
TEST(Crc32Combine, LengthsAddUp) {
  const std::uint32_t a = 0xcbf43926u;
  const std::uint32_t b = 0x414fa339u;
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 0}, {0, 9}, {1, 1}, {1000, 4096}, {1ULL << 40, 3}, {(1ULL << 62) + 7, 1ULL << 62}};
  for (const auto& [n, m] : cases) {
    EXPECT_EQ(crc32_combine(crc32_combine(a, 0, n), b, m), crc32_combine(a, b, n + m))
        << n << " + " << m;
  }
  EXPECT_EQ(crc32_combine(crc32_combine(a, 0, 1ULL << 63), b, 5),
            crc32_combine(a, b, (1ULL << 63) + 5));
}

TEST(Crc32, TextForms) {
  EXPECT_EQ(crc32_hex(0xcbf43926u), "cbf43926");
  EXPECT_EQ(crc32_hex(0x0000000au), "0000000a");
  EXPECT_EQ(crc32_base64(0xcbf43926u), "y/Q5Jg==");
  EXPECT_EQ(crc32_base64(0), "AAAAAA==");
}

// A temporary file with known content, removed at the end.
class RangeFile : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tovrel-crc-XXXXXX";
    fd_ = mkstemp(tmpl);
    ASSERT_GE(fd_, 0);
    path_ = tmpl;
    // 3 MiB + 123 bytes, so a range spans several 1 MiB reads and a short tail.
    content_.resize((3u << 20) + 123);
    for (std::size_t i = 0; i < content_.size(); ++i) {
      content_[i] = static_cast<char>((i * 2654435761u) >> 13);
    }
    ASSERT_EQ(write(fd_, content_.data(), content_.size()), static_cast<ssize_t>(content_.size()));
  }
  void TearDown() override {
    close(fd_);
    unlink(path_.c_str());
  }
  std::uint32_t expected(std::size_t off, std::size_t len) const {
    return crc32_update(0, content_.data() + off, len);
  }
  int fd_ = -1;
  std::string path_;
  std::string content_;
};

TEST_F(RangeFile, WholeAndOffsetRanges) {
  StopFlag stop;
  const std::pair<std::size_t, std::size_t> ranges[] = {
      {0, content_.size()}, {7, (1u << 20) + 5}, {content_.size() - 1, 1}, {(2u << 20), 1u << 20}};
  for (const auto& [off, len] : ranges) {
    auto r = compute_file_range_crc32(fd_, off, len, stop);
    ASSERT_TRUE(r.has_value()) << off << "+" << len;
    EXPECT_EQ(*r, expected(off, len)) << off << "+" << len;
  }
}

TEST_F(RangeFile, ZeroLengthIsZeroEvenWhenStoppedOrPastEnd) {
  StopFlag stop;
  stop.set();
  EXPECT_EQ(compute_file_range_crc32(fd_, 1u << 30, 0, stop), Result<std::uint32_t>(0u));
}

TEST_F(RangeFile, RangePastEndIsUnexpectedEof) {
  StopFlag stop;
  auto r = compute_file_range_crc32(fd_, content_.size() - 10, 11, stop);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), CoreError::io("unexpected EOF while hashing"));
  EXPECT_FALSE(is_transient_error(r.error()));
}

// However large the declared length, the file's end decides: a short file, which is not worth
// retrying, never an error that looks transient.
TEST_F(RangeFile, AnyLengthPastTheEndIsUnexpectedEof) {
  StopFlag stop;
  for (const std::uint64_t len :
       {std::uint64_t{content_.size()} + 1, std::uint64_t{1} << 63, ~std::uint64_t{0}}) {
    SCOPED_TRACE(len);
    auto r = compute_file_range_crc32(fd_, 5, len, stop);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), CoreError::io("unexpected EOF while hashing"));
  }
  // An offset beyond any file size fails as a seek would.
  auto r = compute_file_range_crc32(fd_, ~std::uint64_t{0}, 1, stop);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), CoreError::io("Invalid argument (os error 22)"));
}

TEST_F(RangeFile, SetFlagCancelsBeforeReading) {
  StopFlag stop;
  stop.set();
  auto r = compute_file_range_crc32(fd_, 0, 10, stop);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), CoreError::cancelled());
}

TEST(Crc32File, ReadErrorIsIoWithSystemText) {
  StopFlag stop;
  auto r = compute_file_range_crc32(-1, 0, 10, stop);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), CoreError::io("Bad file descriptor (os error 9)"));
}

}  // namespace
}  // namespace tovrel
