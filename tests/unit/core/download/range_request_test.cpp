/*
 * Checks downloading one chunk of a file by HTTP Range request, both the pure rules and the full
 * request against a local download service. The pure rules are range_geometry (a chunk's offsets),
 * parse_content_range and accept_range_answer (which 2xx answers count). The fixture seeds one
 * file on the service and opens a partial file on disk. Its tuning's sleep hook records each
 * back-off wait and returns at once, so retries take no real time. Each fetch runs download_range
 * in a fresh run, then checks the outcome, the bytes on disk, the context's done-bytes progress
 * and the storage GETs the service logged. Body tests run with and without bandwidth pacing, and
 * idle tests use a scripted server that stalls or trickles.
 */
#include "core/download/range_request.hpp"
#include "core/async/time.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/crc32.hpp"
#include "core/limits/transfer_limits.hpp"
#include "core/net/storage_url.hpp"
#include "core/progress/transfer_context.hpp"
#include "tests/unit/core/download/shared_manifest_fixture.hpp"
#include "tests/unit/core/net/scripted_server.hpp"
#include "tests/unit/core/progress/recording_sink.hpp"

namespace tovrel::download {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Duration = async::Clock::duration;
using testing::pattern_bytes;

// Pure rules: geometry, Content-Range and the 2xx answers.

struct GeometryCase {
  // index is the chunk number, chunk the chunk size and size the file size. As the cases show, a
  // geometry holds the start, the exclusive end and the last byte.
  std::uint64_t index, chunk, size;
  Result<RangeGeometry> expected;
};

TEST(RangeGeometryRule, StartEndAndLast) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Worked case: index 9, chunk 100, size 950 gives start 900 and end min(1000, 950) = 950, so the
  // last byte is 949. The overflow case multiplies 2^62 by 8, which is 2^65 and does not fit in 64
  // bits.
  const std::vector<GeometryCase> cases = {
      {0, 100, 1000, RangeGeometry{0, 100, 99}},
      {9, 100, 950, RangeGeometry{900, 950, 949}},
      {0, 4096, 10, RangeGeometry{0, 10, 9}},
      // The end saturates instead of wrapping round.
      {1, kMax / 2 + 1, kMax, RangeGeometry{kMax / 2 + 1, kMax, kMax - 1}},
      {std::uint64_t{1} << 62, 8, kMax, fail(CoreError::other("download range offset overflow"))},
      {0, 100, 0, fail(CoreError::other("download range is empty"))},
  };
  for (const auto& c : cases) {
    // The inputs are streamed so a failing case can be told apart from the others.
    EXPECT_EQ(range_geometry(c.index, c.chunk, c.size), c.expected)
        << c.index << " " << c.chunk << " " << c.size;
  }
}

TEST(ContentRangeParse, StrictForm) {
  // The unit is matched without regard to case, and spaces or tabs around tokens are allowed, as
  // is one leading plus sign. An unknown total "*", trailing text, the "=" form, signs other than
  // a single plus, hex, control or non-ASCII whitespace, and a total one past the 64-bit maximum
  // are all rejected.
  const std::vector<std::pair<std::string, std::optional<ContentRange>>> cases = {
      {"bytes 0-99/1000", ContentRange{0, 99, 1000}},
      {"Bytes 0-99/1000", ContentRange{0, 99, 1000}},
      {"BYTES 0-99/1000", ContentRange{0, 99, 1000}},
      {" \tbytes\t 0-99/1000 ", ContentRange{0, 99, 1000}},
      {"bytes +0-+99/+1000", ContentRange{0, 99, 1000}},
      {"bytes 0-0/18446744073709551615", ContentRange{0, 0, 18446744073709551615ULL}},
      {"bytes 0-99/18446744073709551616", std::nullopt},
      {"bytes 0-99/*", std::nullopt},
      {"bytes 0-99/1000 extra", std::nullopt},
      {"bytes 0 -99/1000", std::nullopt},
      {"bytes=0-99/1000", std::nullopt},
      {"items 0-99/1000", std::nullopt},
      {"bytes 0-99", std::nullopt},
      {"bytes 0-99/1000/", std::nullopt},
      {"bytes -0-99/1000", std::nullopt},
      {"bytes 0--99/1000", std::nullopt},
      {"bytes ++0-99/1000", std::nullopt},
      {"bytes +-99/1000", std::nullopt},
      {"bytes 0x0-99/1000", std::nullopt},
      {"bytes 0-99/1000\x01", std::nullopt},
      {"bytes 0-99/1000\n", std::nullopt},
      {"bytes 0-99/1000\xc2\xa0", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(parse_content_range(text), expected) << text;
  }
}

struct AnswerCase {
  std::uint16_t status;
  std::optional<std::string> contentRange;
  // count is the file's number of chunks, which decides whether a 200 whole-file answer is the
  // chunk itself or more than it.
  std::uint64_t index, chunk, size, count;
  Result<AcceptedAnswer> expected;
};

// A 206 must name exactly the requested first and last byte and the real file size, and any
// mismatch or missing header is invalid. A 200 is taken only for chunk 0 of a file with at least
// one chunk, and its length is the whole file. For example 200 with chunk 100 over 1000 bytes and
// 10 chunks gives wholeFile true and length 1000, while one 1000-byte chunk gives false.
TEST(RangeAnswerRule, StatusAndContentRange) {
  const auto invalid = fail(CoreError::other("download response carried an invalid Content-Range"));
  const auto mid_file = fail(CoreError::other("server ignored Range request mid-file"));
  const std::vector<AnswerCase> cases = {
      {206, "bytes 0-99/1000", 0, 100, 1000, 10, AcceptedAnswer{false, 100}},
      {206, "bytes 900-949/950", 9, 100, 950, 10, AcceptedAnswer{false, 50}},
      {206, "bytes 0-98/1000", 0, 100, 1000, 10, invalid},
      {206, "bytes 1-99/1000", 0, 100, 1000, 10, invalid},
      {206, "bytes 0-99/999", 0, 100, 1000, 10, invalid},
      {206, "bytes 0-99/*", 0, 100, 1000, 10, invalid},
      {206, std::nullopt, 0, 100, 1000, 10, invalid},
      {200, std::nullopt, 0, 1000, 1000, 1, AcceptedAnswer{false, 1000}},
      {200, std::nullopt, 0, 100, 1000, 10, AcceptedAnswer{true, 1000}},
      {200, "bytes 0-99/1000", 0, 100, 1000, 10, AcceptedAnswer{true, 1000}},
      {200, std::nullopt, 1, 100, 1000, 10, mid_file},
      {200, std::nullopt, 0, 100, 1000, 0, mid_file},
      {204, std::nullopt, 0, 100, 1000, 10,
       fail(CoreError::other("unexpected download response status 204"))},
  };
  for (const auto& c : cases) {
    // Every case uses a valid geometry, so a failure here is a broken table rather than the rule
    // under check.
    const auto range = range_geometry(c.index, c.chunk, c.size);
    ASSERT_TRUE(range);
    std::optional<std::string_view> header;
    if (c.contentRange) {
      // The view points into the case's own string, which outlives the call below.
      header = *c.contentRange;
    }
    EXPECT_EQ(accept_range_answer(c.status, header, *range, c.size, c.count), c.expected)
        << c.status << " " << c.contentRange.value_or("-") << " chunk " << c.index;
  }
}

// Against the local service.

using progress::testing::RecordingSink;

// Collects each duration the download asks to sleep and resumes at once, so waits can be counted
// and bounded without real time passing. The lock lets the test thread read the list while
// coroutines append to it.
class RecordedWaits {
 public:
  async::Task<void> record(Duration d) {
    std::lock_guard lock(mutex_);
    waits_.push_back(d);
    co_return;
  }
  std::vector<Duration> waits() const {
    std::lock_guard lock(mutex_);
    return waits_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Duration> waits_;
};

std::string query_of(const std::string& url) {
  // Everything after the first '?'. With no '?' the npos + 1 wraps to 0 and the whole URL comes
  // back.
  return url.substr(url.find('?') + 1);
}

// Every text of an error, none of which may hold any part of a presigned URL.
void expect_no_url_text(const CoreError& e, const std::string& url) {
  // Joins the formatted error with each raw field, so a leak in any of them is caught by one
  // search for the full URL, the query string or the signature value.
  const std::string all = format_core_error(e) + "|" + e.code + "|" + e.message + "|" + e.text;
  const std::string query = query_of(url);
  const auto signature = net::find_query_param(url, "X-Amz-Signature");
  ASSERT_TRUE(signature);
  EXPECT_EQ(all.find(url), std::string::npos) << all;
  EXPECT_EQ(all.find(query), std::string::npos) << all;
  EXPECT_EQ(all.find(*signature), std::string::npos) << all;
}

class RangeRequestTest : public testing::DownloadServiceTest {
 protected:
  // Each test gets a fresh partial file, created empty with owner-only rights, and a transfer
  // context reporting to the recording sink.
  void SetUp() override {
    DownloadServiceTest::SetUp();
    partial_path_ = (dir_.path() / "file.part").string();
    fd_ = ::open(partial_path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd_, 0);
    context_ = progress::new_transfer_context(sink_, "receive", "download", 0, 1);
    context_->limits = api_->limits;
    tuning_.headers_idle = 5s;
    tuning_.body_idle = 2s;
    tuning_.error_body_idle = 2s;
    // bind_front holds the shared_ptr, which keeps the recorder alive for as long as the tuning's
    // hook exists.
    tuning_.sleep = std::bind_front(&RecordedWaits::record, waits_);
  }
  void TearDown() override {
    ::close(fd_);
    // The descriptor is closed before the base fixture tears down the service and its directory.
    DownloadServiceTest::TearDown();
  }

  // One file of `size` pattern bytes, seeded and sized on disk.
  void seed_file(std::size_t size) {
    content_ = pattern_bytes(size);
    seed(json::array({{{"name", "file.bin"}, {"content", content_}}}));
    // The partial file is given the final size up front, so each chunk is written at its offset
    // and on_disk reads the whole file, unwritten parts as zeros.
    ASSERT_EQ(::ftruncate(fd_, static_cast<off_t>(size)), 0);
  }

  void limit_bandwidth(std::uint64_t bps) {
    config::TransferSettings settings;
    settings.downloadBandwidthLimitBps = bps;
    // A new context replaces the old one, so its done bytes start at zero. Call this before any
    // credit the test means to keep.
    context_ = progress::new_transfer_context(sink_, "receive", "download", 0, 1);
    context_->limits = limits::normalize_transfer_limits(settings);
  }

  // The manifest's current URL for entry 0 changes after each renewal, so callers read it again
  // rather than keep an old copy.
  std::string url() const { return current_manifest_url(*shared_, 0); }

  // at overrides the URL, and otherwise the current manifest URL is used. size overrides the entry
  // size when no file is seeded or an edge case is wanted.
  async::Task<Result<RangeOutcome>> range_task(std::uint64_t index, std::uint64_t chunk,
                                               std::uint64_t count,
                                               std::optional<std::uint64_t> size = std::nullopt,
                                               std::optional<std::string> at = std::nullopt) {
    // A range request reads only the entry's size.
    FileFetch file{.index = 0, .chunkSize = chunk, .chunkCount = count, .partial = fd_};
    file.entry.sizeBytes = size.value_or(content_.size());
    return fetch_in_run(new_run(context_, stop_, tuning_), std::move(file), index,
                        at ? *at : url());
  }

  // The request's frame keeps the run and the file it refers to.
  static async::Task<Result<RangeOutcome>> fetch_in_run(std::shared_ptr<DownloadRun> run,
                                                        FileFetch file, std::uint64_t index,
                                                        std::string from) {
    // The parameters are taken by value so this coroutine's frame owns the run and file that
    // download_range refers to after range_task has returned.
    co_return co_await download_range(*run, file, index, std::move(from));
  }

  Result<RangeOutcome> fetch(std::uint64_t index, std::uint64_t chunk, std::uint64_t count,
                             std::optional<std::uint64_t> size = std::nullopt,
                             std::optional<std::string> at = std::nullopt) {
    // Drives the task to completion on the fixture's runtime and returns its result.
    return run(range_task(index, chunk, count, size, std::move(at)));
  }

  std::string on_disk() const {
    // lseek moves the file offset to the end, but pread names its own offset, so reading from 0 is
    // unaffected.
    std::string out(static_cast<std::size_t>(::lseek(fd_, 0, SEEK_END)), '\0');
    EXPECT_EQ(::pread(fd_, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
    return out;
  }

  std::string storage_path() const {
    const std::string u = url();
    const auto path_start = u.find("/storage/");
    // The path from "/storage/" up to the query is the key that service faults match on, without
    // any signed part of the URL.
    return u.substr(path_start, u.find('?') - path_start);
  }

  // A canned storage answer for every request to the file.
  void answer_storage(int status, json headers, std::string body, int times = 0) {
    // times limits how many requests get the answer. With the default 0, every attempt in the
    // retry tests below got the same answer.
    queue_fault({{"path", storage_path()},
                 {"kind", "status"},
                 {"status", status},
                 {"headers", std::move(headers)},
                 {"bodyText", std::move(body)},
                 {"times", times}});
  }

  std::string partial_path_;
  int fd_ = -1;
  std::string content_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<progress::TransferContext> context_;
  std::shared_ptr<RecordedWaits> waits_ = std::make_shared<RecordedWaits>();
  RangeTuning tuning_;
  // Copies of the flag share its state: the stop test sets a copy from another thread and the
  // running fetch sees it.
  StopFlag stop_;
};

// Body tests run both ways a body is taken: straight into the file, and piece by piece through
// the bandwidth bucket.
class RangeBodyTest : public RangeRequestTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    RangeRequestTest::SetUp();
    if (GetParam()) {
      // 100 MB/s is far above what these bodies need, so pacing takes the bucket's piece-by-piece
      // path without noticeably slowing the transfer.
      limit_bandwidth(100'000'000);
    }
  }
};

INSTANTIATE_TEST_SUITE_P(Bodies, RangeBodyTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Paced" : "Direct"; });

TEST_P(RangeBodyTest, WritesEachChunkAtItsOffset) {
  ASSERT_NO_FATAL_FAILURE(seed_file(10000));

  // Chunk 1 of 4000 bytes covers bytes 4000 to 7999. Chunk 2 is the last one and holds only the
  // remaining 2000 bytes, 8000 to 9999.
  const auto middle = fetch(1, 4000, 3);
  ASSERT_TRUE(middle) << format_core_error(middle.error());
  // Each outcome's CRC starts from 0 over that chunk's bytes alone, not over the file so far.
  EXPECT_EQ(*middle, (RangeOutcome{false, crc32_update(0, content_.data() + 4000, 4000), 4000}));
  const auto last = fetch(2, 4000, 3);
  ASSERT_TRUE(last) << format_core_error(last.error());
  EXPECT_EQ(*last, (RangeOutcome{false, crc32_update(0, content_.data() + 8000, 2000), 2000}));

  // Chunk 0 was never fetched, so its 4000 bytes stay zero, and progress is 4000 + 2000 = 6000.
  EXPECT_EQ(on_disk(), std::string(4000, '\0') + content_.substr(4000));
  EXPECT_EQ(context_->done_bytes(), 6000u);
  const auto gets = storage_gets();
  ASSERT_EQ(gets.size(), 2u);
  // The Range header names the inclusive last byte, one less than the exclusive end.
  EXPECT_EQ(gets[0]["headers"]["Range"], "bytes=4000-7999");
  EXPECT_EQ(gets[1]["headers"]["Range"], "bytes=8000-9999");
  EXPECT_TRUE(waits_->waits().empty());
}

TEST_P(RangeBodyTest, OneByteTooManyIsNeitherWrittenNorRetried) {
  ASSERT_NO_FATAL_FAILURE(seed_file(1000));
  // The prior 500-byte credit shows the failure takes back only this chunk's own bytes instead of
  // resetting progress.
  progress::credit_done_bytes(*context_, 500);
  answer_storage(206, {{"Content-Range", "bytes 0-99/1000"}}, std::string(101, 'x'));

  const auto outcome = fetch(0, 100, 10);

  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), CoreError::other("server sent more bytes than expected"));
  // One GET means an overlong body is a final error and is not retried.
  EXPECT_EQ(storage_gets().size(), 1u);
  EXPECT_EQ(context_->done_bytes(), 500u);
  // Nothing lands beyond the chunk.
  EXPECT_EQ(on_disk().substr(100), std::string(900, '\0'));
}

TEST_P(RangeBodyTest, BodyCutShortIsRetriedAndCountedOnce) {
  ASSERT_NO_FATAL_FAILURE(seed_file(200000));
  // The stream is cut after 70000 bytes. The retry rewrites from the chunk's start, so progress
  // must end at 200000, not 270000.
  queue_fault({{"path", storage_path()}, {"kind", "cut"}, {"cutAfter", 70000}});

  const auto outcome = fetch(0, 200000, 1);

  ASSERT_TRUE(outcome) << format_core_error(outcome.error());
  EXPECT_EQ(outcome->length, 200000u);
  EXPECT_EQ(outcome->crc32, crc32_update(0, content_.data(), content_.size()));
  EXPECT_EQ(on_disk(), content_);
  EXPECT_EQ(storage_gets().size(), 2u);
  // One wait means exactly one back-off came between the cut attempt and the good one.
  EXPECT_EQ(waits_->waits().size(), 1u);
  EXPECT_EQ(context_->done_bytes(), 200000u);
}

// A range longer than the writer gathers into one write, cut at and around its flushes: the
// retry writes every byte at its place, the CRC covers each byte once, and progress counts the
// cut attempt's bytes only once.
TEST_P(RangeBodyTest, LongRangeCutAroundItsWritesIsRetriedExactly) {
  constexpr std::size_t kMiB = 1024 * 1024;
  const std::size_t size = 2 * kMiB + 12345;
  ASSERT_NO_FATAL_FAILURE(seed_file(size));
  const std::vector<std::size_t> cuts = {1, kMiB - 1, kMiB, kMiB + 1, 2 * kMiB, size - 1};
  std::size_t gets = 0;
  for (const std::size_t cut : cuts) {
    // Shrinking to 0 then growing back zeroes the file, so bytes left by an earlier cut cannot
    // make a later comparison pass.
    ASSERT_EQ(::ftruncate(fd_, 0), 0);
    ASSERT_EQ(::ftruncate(fd_, static_cast<off_t>(size)), 0);
    // done_bytes keeps rising across iterations, so each cut is judged by its own increase from
    // this snapshot.
    const std::uint64_t before = context_->done_bytes();
    queue_fault({{"path", storage_path()}, {"kind", "cut"}, {"cutAfter", cut}, {"times", 1}});

    const auto outcome = fetch(0, size, 1);

    ASSERT_TRUE(outcome) << cut << ": " << format_core_error(outcome.error());
    EXPECT_EQ(*outcome, (RangeOutcome{false, crc32_update(0, content_.data(), size), size})) << cut;
    EXPECT_TRUE(on_disk() == content_) << cut;
    EXPECT_EQ(context_->done_bytes() - before, size) << cut;
    // Each cut costs two GETs, the cut attempt and its successful retry.
    gets += 2;
    EXPECT_EQ(storage_gets().size(), gets) << cut;
  }
}

// Cut on every attempt: the range fails, its credit goes back, and no byte lands outside it.
TEST_P(RangeBodyTest, LongRangeCutEveryTimeFailsAndTakesBackItsCredit) {
  constexpr std::size_t kMiB = 1024 * 1024;
  const std::size_t size = 5 * kMiB;
  ASSERT_NO_FATAL_FAILURE(seed_file(size));
  progress::credit_done_bytes(*context_, 500);

  // Chunk 1 of 2 MiB spans 2 MiB to 4 MiB - 1, and every attempt is cut after 1.5 MiB. Five cut
  // attempts use up the retries.
  queue_fault(
      {{"path", storage_path()}, {"kind", "cut"}, {"cutAfter", kMiB + kMiB / 2}, {"times", 5}});
  const auto outcome = fetch(1, 2 * kMiB, 3);

  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, CoreError::Kind::Network) << format_core_error(outcome.error());
  EXPECT_EQ(storage_gets().size(), 5u);
  EXPECT_EQ(context_->done_bytes(), 500u);
  const std::string disk = on_disk();
  // Bytes before the chunk's start and from 4 MiB on must stay zero, which shows no attempt wrote
  // outside its range.
  EXPECT_TRUE(disk.substr(0, 2 * kMiB) == std::string(2 * kMiB, '\0'));
  EXPECT_TRUE(disk.substr(4 * kMiB) == std::string(kMiB, '\0'));
}

TEST_P(RangeBodyTest, ShortBodyIsATruncatedResponseAndRetried) {
  ASSERT_NO_FATAL_FAILURE(seed_file(1000));
  progress::credit_done_bytes(*context_, 500);
  answer_storage(206, {{"Content-Range", "bytes 0-99/1000"}}, std::string(90, 'x'));

  const auto outcome = fetch(0, 100, 10);

  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), CoreError::network("truncated response: got 90 of 100 bytes"));
  // A short body is a network error and so is retried, up to five GETs, after which the earlier
  // 500-byte credit is all that remains.
  EXPECT_EQ(storage_gets().size(), 5u);
  EXPECT_EQ(context_->done_bytes(), 500u);
}

TEST_P(RangeBodyTest, ServerIgnoringRangesIsAcceptedOnlyAtTheStart) {
  ASSERT_NO_FATAL_FAILURE(seed_file(3000));
  // In this mode the service answers a range request with 200 and the whole file.
  control("POST", "/settings", {{"storageIgnoresRange", true}});

  // Chunk 1 cannot use a whole-file body, so it fails after one GET with nothing credited.
  const auto later = fetch(1, 1000, 3);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), CoreError::other("server ignored Range request mid-file"));
  EXPECT_EQ(storage_gets().size(), 1u);
  EXPECT_EQ(context_->done_bytes(), 0u);

  const auto first = fetch(0, 1000, 3);
  ASSERT_TRUE(first) << format_core_error(first.error());
  // Chunk 0 of a three-chunk file takes the whole body: all 3000 bytes are written and wholeFile
  // is set.
  EXPECT_EQ(*first, (RangeOutcome{true, crc32_update(0, content_.data(), 3000), 3000}));
  EXPECT_EQ(on_disk(), content_);

  const auto single = fetch(0, 3000, 1);
  ASSERT_TRUE(single) << format_core_error(single.error());
  // A single chunk that is the whole file reports wholeFile false, matching the pure rule above.
  EXPECT_FALSE(single->wholeFile);
  EXPECT_EQ(storage_gets().size(), 3u);
}

TEST_F(RangeRequestTest, ServerErrorsAreTriedFiveTimesWithBackOff) {
  ASSERT_NO_FATAL_FAILURE(seed_file(1000));
  answer_storage(503, json::object(), "<Error>SlowDown</Error>");

  const auto outcome = fetch(0, 1000, 1);

  ASSERT_FALSE(outcome);
  // The error keeps the status, a code built from it, and the storage body as its message.
  EXPECT_EQ(outcome.error(), CoreError::api(503, "DOWNLOAD_HTTP_503", "<Error>SlowDown</Error>"));
  EXPECT_EQ(storage_gets().size(), 5u);
  const auto waits = waits_->waits();
  ASSERT_EQ(waits.size(), 4u);
  for (std::size_t i = 0; i < waits.size(); ++i) {
    // The back-off doubles from 1 s (1, 2, 4 then 8 s) and lets each wait run up to 250 ms over
    // its base.
    const Duration base = 1000ms * (1 << i);
    EXPECT_GE(waits[i], base);
    EXPECT_LE(waits[i], base + 250ms);
  }
}

struct ErrorAnswerCase {
  std::string name;
  int status;
  bool location;  // a Location back to the file itself
};

class ErrorAnswerTest : public RangeRequestTest,
                        public ::testing::WithParamInterface<ErrorAnswerCase> {};

INSTANTIATE_TEST_SUITE_P(Statuses, ErrorAnswerTest,
                         ::testing::Values(ErrorAnswerCase{"NotFound", 404, false},
                                           ErrorAnswerCase{"BadRequest", 400, false},
                                           ErrorAnswerCase{"Found", 302, true},
                                           ErrorAnswerCase{"TemporaryRedirect", 307, true}),
                         [](const auto& info) { return info.param.name; });

TEST_P(ErrorAnswerTest, IsNotRetriedNorFollowedAndKeepsTheUrlOut) {
  ASSERT_NO_FATAL_FAILURE(seed_file(1000));
  const std::string u = url();
  // Same as query_of: the signed query string the body will repeat.
  const std::string query = u.substr(u.find('?') + 1);
  const auto signature = net::find_query_param(u, "X-Amz-Signature");
  ASSERT_TRUE(signature);
  json headers = json::object();
  if (GetParam().location) {
    headers["Location"] = u;
  }
  // A storage error that repeats what it was asked, as some do, its secrets reaching past the
  // first 200 characters.
  answer_storage(GetParam().status, headers,
                 "no: " + query + " sig " + *signature + " url " + u + " at " + storage_path());

  const auto outcome = fetch(0, 1000, 1);

  ASSERT_FALSE(outcome);
  const CoreError& e = outcome.error();
  EXPECT_EQ(e.kind, CoreError::Kind::Api);
  EXPECT_EQ(e.status, GetParam().status);
  EXPECT_EQ(e.code, "DOWNLOAD_HTTP_" + std::to_string(GetParam().status));
  // Query, signature and full URL are each redacted in the message, while the storage path, which
  // holds no signed part, is kept.
  EXPECT_EQ(e.message, "no: <redacted> sig <redacted> url <redacted> at " + storage_path());
  expect_no_url_text(e, u);
  // One GET and no waits means client errors and redirects end at once, even a redirect back to
  // the same URL.
  EXPECT_EQ(storage_gets().size(), 1u);
  EXPECT_TRUE(waits_->waits().empty());
}

TEST_F(RangeRequestTest, RefusedUrlIsRenewedOnceThenTheCurrentUrlIsUsed) {
  ASSERT_NO_FATAL_FAILURE(seed_file(1000));
  const std::string old_url = url();
  // After this the service refuses every URL it had signed, which makes old_url fail.
  control("POST", "/storage/expire", json::object());

  const auto renewed = fetch(0, 1000, 1, std::nullopt, old_url);

  ASSERT_TRUE(renewed) << format_core_error(renewed.error());
  EXPECT_EQ(renewals(), 1u);
  EXPECT_NE(url(), old_url);
  auto gets = storage_gets();
  ASSERT_EQ(gets.size(), 2u);
  // The first GET is the refusal with the old query and the second uses the renewed URL, with one
  // back-off between them.
  EXPECT_EQ(gets[0]["status"], 403);
  EXPECT_EQ(gets[0]["query"], query_of(old_url));
  EXPECT_EQ(gets[1]["query"], query_of(url()));
  EXPECT_EQ(waits_->waits().size(), 1u);

  // Another refusal within 5 s of that renewal: no new renewal, the URL read again, one retry.
  answer_storage(403, json::object(), "<Error>AccessDenied</Error>", 1);
  // Passing old_url again shows the retry reads the manifest's current URL instead of reusing the
  // one it was given.
  const auto again = fetch(0, 1000, 1, std::nullopt, old_url);
  ASSERT_TRUE(again) << format_core_error(again.error());
  EXPECT_EQ(renewals(), 1u);
  gets = storage_gets();
  ASSERT_EQ(gets.size(), 4u);
  // gets[2] is the refusal, and gets[3] is the retry on the current URL with no second renewal.
  EXPECT_EQ(gets[3]["query"], query_of(url()));
  EXPECT_EQ(on_disk(), content_);
  // Both fetches wrote the whole 1000-byte file, so progress is 2000.
  EXPECT_EQ(context_->done_bytes(), 2000u);
}

TEST_F(RangeRequestTest, RenewalErrorsEndTheCall) {
  ASSERT_NO_FATAL_FAILURE(seed_file(1000));
  const auto entry = shared_->entry(0);
  // The renewal endpoint for this download. Its answer is scripted per case below.
  const std::string renew_path = "/api/desktop/v1/downloads/" + download_id_ + "/renew";
  // The same file, now served over plain http from another computer.
  json moved = {{"downloadId", download_id_},
                {"files", json::array({{{"fileId", *entry.fileId},
                                        {"fileName", entry.fileName},
                                        {"relativePath", *entry.relativePath},
                                        {"sizeBytes", entry.sizeBytes},
                                        {"crc32", *entry.crc32},
                                        {"url", "http://storage.example/o?X-Amz-Signature=ab"}}})}};
  struct Case {
    json reply;
    CoreError error;
    std::size_t gets;
  };
  const std::vector<Case> cases = {
      {{{"status", 500}, {"body", {{"code", "RENEW_BROKE"}}}},
       CoreError::api(500, "RENEW_BROKE", "RENEW_BROKE"),
       1},
      {{{"status", 200}, {"body", moved}},
       CoreError::other("storage URLs require HTTPS outside this computer"),
       1},
  };
  for (const auto& c : cases) {
    // Clearing the service log resets the counts read by renewals() and storage_gets(), as each
    // case expects exactly one renewal.
    control("POST", "/log/clear", json::object());
    // Dating the last renewal a minute back puts it outside the 5 s window, so the 401 below
    // triggers a renewal in every case.
    renewal_lock_ = std::make_shared<ManifestRenewalLock>(ManifestClock::now() - 1min);
    answer_storage(401, json::object(), "", 1);
    json fault = c.reply;
    fault["path"] = renew_path;
    fault["kind"] = "status";
    queue_fault(fault);

    const auto outcome = fetch(0, 1000, 1);

    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), c.error);
    EXPECT_EQ(renewals(), 1u);
    EXPECT_EQ(storage_gets().size(), c.gets);
  }
}

TEST_F(RangeRequestTest, TwoRefusalsAtOnceSendOneRenewal) {
  ASSERT_NO_FATAL_FAILURE(seed_file(2000));
  control("POST", "/storage/expire", json::object());
  // Every renewal request is held until released, so both refusals below arrive while one renewal
  // is pending.
  queue_fault({{"path", "/api/desktop/v1/downloads/*/renew"}, {"kind", "hold"}, {"name", "r"}});

  auto first =
      boost::asio::co_spawn(rt_.executor(), range_task(0, 1000, 2), boost::asio::use_future);
  auto second =
      boost::asio::co_spawn(rt_.executor(), range_task(1, 1000, 2), boost::asio::use_future);
  // Both refused while the first renewal is held; the second caller queues behind it.
  EXPECT_EQ(control("POST", "/wait",
                    {{"path", "/storage/*"},
                     {"answered", true},
                     {"count", 2},
                     {"timeoutMs", 10000}})["count"],
            2);
  EXPECT_EQ(control("POST", "/wait",
                    {{"path", "*/renew"}, {"fault", "hold"}, {"timeoutMs", 10000}})["count"],
            1);
  // Gives the second caller time to reach the renewal and queue behind it before the held one
  // completes.
  std::this_thread::sleep_for(300ms);
  release_held();

  const auto a = first.get();
  const auto b = second.get();
  ASSERT_TRUE(a) << format_core_error(a.error());
  ASSERT_TRUE(b) << format_core_error(b.error());
  EXPECT_EQ(renewals(), 1u);
  // Four GETs: each chunk's refusal plus its retry on the one renewed URL.
  EXPECT_EQ(storage_gets().size(), 4u);
  EXPECT_EQ(on_disk(), content_);
}

TEST_F(RangeRequestTest, EndsBeforeAnyRequest) {
  ASSERT_NO_FATAL_FAILURE(seed_file(1000));
  const auto https_rule = CoreError::other("storage URLs require HTTPS outside this computer");
  struct Case {
    std::string url;
    std::uint64_t index;
    std::uint64_t size;
    bool stopped;
    CoreError error;
  };
  // A non-http scheme fails the same HTTPS rule even on a loopback address. An index of 2^60 times
  // a 1000-byte chunk overflows 64 bits, and a zero size is an empty range.
  const std::vector<Case> cases = {
      {"http://storage.example/o?X-Amz-Signature=ab", 0, 1000, false, https_rule},
      {"http://10.1.2.3/o?X-Amz-Signature=ab", 0, 1000, false, https_rule},
      {"ftp://127.0.0.1/o", 0, 1000, false, https_rule},
      {url(), 0, 1000, true, CoreError::cancelled()},
      {url(), std::uint64_t{1} << 60, 1000, false,
       CoreError::other("download range offset overflow")},
      {url(), 0, 0, false, CoreError::other("download range is empty")},
  };
  for (const auto& c : cases) {
    // A fresh flag each case keeps the stopped case from leaking into those after it.
    stop_ = StopFlag();
    if (c.stopped) {
      stop_.set();
    }
    const auto outcome = fetch(c.index, 1000, 1, c.size, c.url);
    ASSERT_FALSE(outcome) << c.url;
    EXPECT_EQ(outcome.error(), c.error) << c.url;
  }
  // No GETs and no waits: every case ends before any request is sent.
  EXPECT_EQ(storage_gets().size(), 0u);
  EXPECT_TRUE(waits_->waits().empty());
}

// Against a server that stalls or trickles, for the idle limit.

class RangeIdleTest : public RangeBodyTest {
 protected:
  void SetUp() override {
    RangeBodyTest::SetUp();
    // An empty manifest and a renewal dated now leave these runs to depend only on the scripted
    // server's URL.
    shared_ =
        std::make_shared<SharedManifest>(std::vector<api::ManifestFile>{}, ManifestClock::now());
    renewal_lock_ = std::make_shared<ManifestRenewalLock>(ManifestClock::now());
  }
  net::testing::ScriptedServer server_;
};

INSTANTIATE_TEST_SUITE_P(Bodies, RangeIdleTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Paced" : "Direct"; });

TEST_P(RangeIdleTest, SilentBodyTimesOutAndTakesBackExactlyItsCredit) {
  ASSERT_EQ(::ftruncate(fd_, 1000), 0);
  progress::credit_done_bytes(*context_, 500);
  // A 400 ms body limit makes each stalled attempt time out quickly.
  tuning_.body_idle = 400ms;

  // 10 of 1000 bytes, then silence.
  const auto outcome = fetch(0, 1000, 1, 1000, server_.url("/stall-body/t"));

  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), CoreError::network("download response body timed out"));
  // Four waits means five attempts, each of which stalled and timed out.
  EXPECT_EQ(waits_->waits().size(), 4u);
  // The 10 bytes were counted while the body stalled, and taken back when it failed.
  const auto seen = sink_->done();
  // The sink saw 510 (500 + 10), so bytes are credited as they arrive, and each failed attempt
  // takes them back.
  EXPECT_NE(std::find(seen.begin(), seen.end(), 510u), seen.end());
  EXPECT_EQ(context_->done_bytes(), 500u);
}

TEST_P(RangeIdleTest, StopDuringTheBodyIsCancelledAtOnceAndTakesBackItsCredit) {
  ASSERT_EQ(::ftruncate(fd_, 1000), 0);
  progress::credit_done_bytes(*context_, 500);
  // The lambda copies the flag, and the copy shares state with the one given to the run.
  std::thread setter([stop = stop_] {
    std::this_thread::sleep_for(400ms);
    stop.set();
  });

  const auto outcome = fetch(0, 1000, 1, 1000, server_.url("/stall-body/s"));
  setter.join();

  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), CoreError::cancelled());
  // A stop is a cancellation, not a failure to retry, so no back-off is recorded. It arrives well
  // inside the 2 s body limit.
  EXPECT_TRUE(waits_->waits().empty());
  EXPECT_EQ(context_->done_bytes(), 500u);
}

TEST_P(RangeIdleTest, CallerGivingUpDuringTheBodyTakesBackItsCredit) {
  ASSERT_EQ(::ftruncate(fd_, 1000), 0);
  progress::credit_done_bytes(*context_, 500);

  // The awaiting task is cancelled (not stopped) while the body stalls after 10 bytes.
  auto op = range_task(0, 1000, 1, 1000, server_.url("/stall-body/g"));
  const auto started = std::chrono::steady_clock::now();
  // first_of races the fetch against a 400 ms timer. Its result is empty if the timer won.
  const auto outcome = run(async::first_of(std::move(op), 400ms));
  // Finishing well under the 2 s body limit shows the cancellation ended the stalled read rather
  // than waiting it out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);

  // Either the race gave up on it, or the cancellation reached it as its result.
  if (outcome.has_value()) {
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error(), CoreError::cancelled());
  }
  // Either way the 10 stalled bytes must be taken back, leaving the prior 500.
  EXPECT_EQ(context_->done_bytes(), 500u);
}

TEST_F(RangeRequestTest, BandwidthWaitIsNotServerSilence) {
  net::testing::ScriptedServer server;
  shared_ =
      std::make_shared<SharedManifest>(std::vector<api::ManifestFile>{}, ManifestClock::now());
  renewal_lock_ = std::make_shared<ManifestRenewalLock>(ManifestClock::now());
  ASSERT_EQ(::ftruncate(fd_, 20), 0);
  // Each 10-byte piece costs about 1 s of bandwidth, longer than the idle limit, and the whole
  // body takes more than twice that limit.
  limit_bandwidth(10);
  tuning_.body_idle = 800ms;

  // Two 10-byte pieces arrive 300 ms apart, while the bucket at 10 B/s holds each for about 1 s.
  const auto outcome = fetch(0, 20, 1, 20, server.url("/slow-body/t?pieces=2&gap_ms=300"));

  ASSERT_TRUE(outcome) << format_core_error(outcome.error());
  EXPECT_EQ(outcome->length, 20u);
  // Success with no waits means the time spent waiting on the bucket did not count toward the 800
  // ms idle limit, so nothing timed out or was retried.
  EXPECT_TRUE(waits_->waits().empty());
  EXPECT_EQ(context_->done_bytes(), 20u);
}

}  // namespace
}  // namespace tovrel::download
