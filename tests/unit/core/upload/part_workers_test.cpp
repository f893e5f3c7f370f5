/*
 * Exercises part_range, the clamping of PartSigner's batch size, and the workers that get batches
 * of parts signed, PUT each part to storage and complete a multipart upload. The UploadTest
 * fixture starts an upload against a fake service whose routes can answer with a status, hold a
 * request, or report what it holds. It also records backoff waits and logs every signing, PUT and
 * completion for the tests to count. Refused signing answers, expired URLs, permanent and
 * transient PUT failures, and an exception inside a worker are each shown to end or finish the
 * upload in a set way.
 */
#include "core/upload/part_workers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/unit/core/upload/upload_fixture.hpp"

namespace tovrel::upload {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::kMiB;
using testing::kPart;

// Part n starts at (n-1)*partSize and is partSize long, except the last part, which takes the
// remainder. For example, 12 MiB in 5 MiB parts gives part 3 at 10 MiB with 2 MiB. When the size
// is an exact multiple, the last part is full.
TEST(PartRangeTest, EveryPartButTheLastHasThePartSize) {
  struct Case {
    std::uint64_t fileSize, partSize;
    std::uint32_t partCount, part;
    std::uint64_t offset, length;
  };
  const std::vector<Case> cases = {
      {12 * kMiB, 5 * kMiB, 3, 1, 0, 5 * kMiB},
      {12 * kMiB, 5 * kMiB, 3, 2, 5 * kMiB, 5 * kMiB},
      {12 * kMiB, 5 * kMiB, 3, 3, 10 * kMiB, 2 * kMiB},
      {10 * kMiB, 5 * kMiB, 2, 2, 5 * kMiB, 5 * kMiB},
      {1000, 5 * kMiB, 1, 1, 0, 1000},
      // Past 4 GiB the offset must not wrap in 32 bits.
      {6000 * kMiB, 5 * kMiB, 1200, 1000, 999 * 5 * kMiB, 5 * kMiB},
  };
  for (const Case& c : cases) {
    const PartRange r = part_range(c.fileSize, c.partSize, c.partCount, c.part);
    EXPECT_EQ(r.offset, c.offset) << c.part << " of " << c.partCount;
    EXPECT_EQ(r.length, c.length) << c.part << " of " << c.partCount;
  }
}

TEST(PartSignerTest, TheBatchSizeIsClampedToOneThroughAHundred) {
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> cases = {
      {0, 1}, {1, 1}, {37, 37}, {100, 100}, {101, 100}, {250, 100}};
  for (const auto& [asked, batch] : cases) {
    EXPECT_EQ(PartSigner(12 * kMiB, 5 * kMiB, 3, asked).batchSize, batch) << asked;
  }
}

class PartWorkerTest : public testing::UploadTest {
 protected:
  // A signed-part entry for part n that binds `text` through its signed header, or not at all.
  json signed_entry(std::uint32_t n, const std::string& text, bool bound = true) {
    // The URL points at the fake storage, so a PUT to it reaches the test service.
    std::string link = url();
    link += "/storage/tovrel-fake/made-up?X-Amz-Signature=abc";
    // An explicit list naming only host leaves the checksum header unsigned. With no list at all,
    // the required header counts as signed.
    if (!bound) {
      link += "&X-Amz-SignedHeaders=host";
    }
    return {{"partNumber", n},
            {"url", link},
            {"checksumCrc32", text},
            {"requiredHeaders", {{"x-amz-checksum-crc32", text}}}};
  }

  // Waits until the service holds `count` requests.
  void wait_held(std::size_t count) {
    // Polls every 10 ms for up to 20 s, then asserts, so a slow upload fails the test instead of
    // hanging it.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (control("GET", "/held")["held"].size() < count &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(control("GET", "/held")["held"].size(), count);
  }
};

TEST_F(PartWorkerTest, ARefusedSigningAnswerEndsTheUploadBeforeAnyPut) {
  struct Case {
    const char* name;
    std::function<json(const std::string&)> answer;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"duplicate",
       [&](const std::string& t) {
         return json::array({signed_entry(1, t), signed_entry(1, t)});
       },
       "server returned a duplicate signed part"},
      {"too few", [](const std::string&) { return json::array(); },
       "server returned too few signed parts"},
      {"unrequested",
       [&](const std::string& t) {
         return json::array({signed_entry(1, t), signed_entry(2, t)});
       },
       "server returned unrequested part 2"},
      {"unbound", [&](const std::string& t) { return json::array({signed_entry(1, t, false)}); },
       "presigned URL does not cryptographically bind CRC32 for part 1"},
  };
  std::uint32_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Upload u = start(std::string(c.name) + ".bin", 1000, false, ++seed);
    // 1000 bytes fit in one part, so the part's CRC-32 is the CRC-32 of the whole content.
    ASSERT_EQ(std::get<Multipart>(u.plan.layout).partCount, 1u);
    const std::string text = encode_crc32_base64(crc32_update(0, u.content.data(), 1000));
    // Each case replaces the service's signing answer once with its own list of URLs.
    queue_fault({{"path", uploads_path(u, "parts")},
                 {"kind", "status"},
                 {"status", 200},
                 {"body", {{"urls", c.answer(text)}}}});
    auto result = upload(u);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), CoreError::other(c.error));
    // Each refusal comes after exactly one signing and before any PUT or completion.
    EXPECT_EQ(signings(u).size(), 1u);
    EXPECT_TRUE(puts(u).empty());
    EXPECT_TRUE(completions(u).empty());
    EXPECT_TRUE(u.slot) << "the slot stays with the caller";
  }
}

TEST_F(PartWorkerTest, AnExpiredUrlIsReplacedByASigningOfThatPartAlone) {
  // kPart + 100 bytes make two parts.
  testing::Upload u = start("expire.bin", kPart + 100, false);
  queue_fault({{"path", part_path(u, 2)}, {"method", "PUT"}, {"kind", "hold"}});
  std::optional<Result<std::uint32_t>> result;
  // upload blocks until the held PUT is released, so it runs on its own thread while the test
  // steers the service.
  std::thread uploading([&] { result = upload(u); });
  wait_held(1);
  // Part 1's PUT must have been answered before expiry, so only the held part 2 meets an expired
  // URL. That part is then signed again alone and retried after one backoff of 1.
  control("POST", "/wait",
          {{"path", part_path(u, 1)}, {"answered", true}, {"count", 1}, {"timeoutMs", 20000}});
  control("POST", "/storage/expire", json::object());
  control("POST", "/release", json::object());
  uploading.join();
  ASSERT_TRUE(result && *result) << (result ? result->error().text : "no result");
  EXPECT_EQ(signed_counts(u), (std::map<std::uint32_t, int>{{1, 1}, {2, 2}}));
  const auto last = signings(u).back();
  EXPECT_EQ(last["body"]["partNumbers"], json::array({2}));
  EXPECT_EQ(requests("PUT", part_path(u, 1)).size(), 1u);
  EXPECT_EQ(requests("PUT", part_path(u, 2)).size(), 2u);
  EXPECT_EQ(part_waits_->seen(), std::vector<std::uint32_t>{1});
  expect_stored(u);
}

TEST_F(PartWorkerTest, ABatchSizeOfZeroSignsOnePartPerRequest) {
  // The service's setting asks for batches of zero, which is clamped to one, so the three parts of
  // 2*kPart+5 bytes need three signings.
  settings({{"maxPartBatchSize", 0}});
  testing::Upload u = start("batch.bin", 2 * kPart + 5, false);
  ASSERT_TRUE(upload(u));
  const auto calls = signings(u);
  EXPECT_EQ(calls.size(), 3u);
  for (const auto& call : calls) {
    EXPECT_EQ(call["body"]["partNumbers"].size(), 1u) << call.dump();
  }
  EXPECT_EQ(signed_counts(u), (std::map<std::uint32_t, int>{{1, 1}, {2, 1}, {3, 1}}));
  expect_stored(u);
}

TEST_F(PartWorkerTest, APartThatFailsForGoodStopsTheOtherWorkers) {
  testing::Upload u = start("fail.bin", 2 * kPart + 5, false);
  // A 404 on a PUT is permanent: there is no retry and no backoff, and the error carries the
  // status and a code built from it.
  queue_fault({{"path", part_path(u, 1)}, {"method", "PUT"}, {"kind", "status"}, {"status", 404}});
  auto result = upload(u);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, CoreError::Kind::Api);
  EXPECT_EQ(result.error().status, 404);
  EXPECT_EQ(result.error().code, "PART_PUT_HTTP_404");
  EXPECT_EQ(requests("PUT", part_path(u, 1)).size(), 1u);
  EXPECT_TRUE(part_waits_->seen().empty());
  EXPECT_TRUE(completions(u).empty());
  // Nothing of the upload goes on once it has returned.
  const std::size_t sent = puts(u).size() + signings(u).size();
  // The 300 ms pause gives any worker still running a chance to send more; the counts must not
  // grow.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(puts(u).size() + signings(u).size(), sent);
  EXPECT_TRUE(u.slot);
}

TEST_F(PartWorkerTest, APutIsRetriedAfterTransientFailuresAndRefusedSignaturesFiveTimesAtMost) {
  struct Case {
    int status;
    int times;  // 0: every PUT of the part
    std::size_t puts;
    std::vector<std::uint32_t> waits;
    int signings;
  };
  // Traces: two 503s give three PUTs with waits 1 and 2 on one signing. Each 403 refuses the
  // signature, so three of them give four PUTs and four signings. A 503 on every PUT gives five
  // attempts per pass (waits 1-4) over three passes, which is 15 PUTs and three signings, and the
  // upload fails with 503.
  const std::vector<Case> cases = {
      {503, 2, 3, {1, 2}, 1},
      {403, 3, 4, {1, 2, 3}, 4},
      // Five failed attempts end the part, and with it each of the three passes.
      {503, 0, 15, {1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4}, 3},
  };
  std::uint32_t seed = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    SCOPED_TRACE(c.times);
    part_waits_ = std::make_shared<testing::Backoffs>();
    // A fresh recorder per case keeps the waits of earlier cases out of the comparison.
    tuning_.parts.backoff = std::bind_front(&testing::record_backoff, part_waits_);
    testing::Upload u = start("retry.bin", 1000, false, ++seed);
    queue_fault({{"path", part_path(u, 1)},
                 {"method", "PUT"},
                 {"kind", "status"},
                 {"status", c.status},
                 {"times", c.times}});
    auto result = upload(u);
    // Only the fault that never runs out fails the upload.
    EXPECT_EQ(static_cast<bool>(result), c.times != 0);
    if (!result) {
      EXPECT_EQ(result.error().status, 503);
    }
    EXPECT_EQ(requests("PUT", part_path(u, 1)).size(), c.puts);
    EXPECT_EQ(part_waits_->seen(), c.waits);
    EXPECT_EQ(signed_counts(u)[1], c.signings);
    control("POST", "/faults/clear", json::object());
  }
}

// The co_return makes this a coroutine returning async::Task<void>, the type the part backoff hook
// takes. Its body throws.
async::Task<void> throw_boom(std::uint32_t) {
  throw std::runtime_error("boom");
  co_return;
}

TEST_F(PartWorkerTest, AnExceptionInAWorkerFailsTheUploadWithItsText) {
  tuning_.parts.backoff = &throw_boom;
  testing::Upload u = start("panic.bin", 1000, false);
  // The 503 makes the worker call the backoff hook, which throws. The upload then fails with the
  // exception's text, and no completion is sent.
  queue_fault({{"path", part_path(u, 1)}, {"method", "PUT"}, {"kind", "status"}, {"status", 503}});
  auto result = upload(u);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), CoreError::other("upload worker panicked: boom"));
  EXPECT_TRUE(completions(u).empty());
}

}  // namespace
}  // namespace tovrel::upload
