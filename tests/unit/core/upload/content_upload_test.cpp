/*
 * Tests the content upload path: combine_part_crcs on its own, then whole uploads of single-PUT
 * and multipart files through the UploadTest fixture. Each test starts an upload, queues faults on
 * storage or service paths, runs upload, then checks the request log (PUTs, signings, status
 * calls, completions), the returned CRC, the progress byte counts, whether the transfer slot was
 * given back and the bytes storage ends up holding. Retry back-offs are recorded as attempt
 * numbers through the fixture's backoff hooks, and stops come from a StopFlag or from dropping the
 * operation.
 */
#include "core/upload/content_upload.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/async/time.hpp"
#include "tests/unit/core/upload/upload_fixture.hpp"

namespace tovrel::upload {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::kMiB;
using testing::kPart;

std::uint32_t crc_of(std::string_view bytes) {
  return crc32_update(0, bytes.data(), bytes.size());
}

// Each case builds parts numbered from 1 with their own CRCs and sizes; the combination must equal
// one CRC over the joined bytes, including empty parts, embedded zero bytes and no parts at all.
TEST(CombinePartCrcsTest, EqualsTheCrcOfTheConcatenatedParts) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"abc"},
      {"hello, ", "storage"},
      {"", "abc", ""},
      {"a", "", "bc", "defghijklmnop", ""},
      {std::string(1000, 'x'), std::string(3, '\0'), "tail"},
  };
  for (const auto& pieces : cases) {
    std::vector<PartOutcome> parts;
    std::string whole;
    std::uint32_t n = 1;
    for (const auto& piece : pieces) {
      parts.push_back({"etag", "", n++, crc_of(piece), piece.size()});
      whole += piece;
    }
    EXPECT_EQ(combine_part_crcs(parts), crc_of(whole)) << whole.size();
  }
}

class ContentUploadTest : public testing::UploadTest {
 protected:
  // The upload's context reaches the file size and the run's total grows by exactly that much from
  // before_run, so no byte is counted twice across retries or passes.
  void expect_done_bytes(const testing::Upload& u, std::uint64_t before_run) {
    EXPECT_EQ(u.context->done_bytes(), u.file.size);
    EXPECT_EQ(run_->done_bytes(), before_run + u.file.size);
  }

  std::size_t held_now() { return control("GET", "/held")["held"].size(); }

  // Waits until the service holds at least `count` requests.
  std::size_t wait_held(std::size_t count) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (held_now() < count && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    return held_now();
  }
};

TEST_F(ContentUploadTest, ASinglePutIsFollowedByOneCompletionWithNoParts) {
  testing::Upload u = start("one.bin", 1000, true);
  ASSERT_TRUE(std::holds_alternative<SinglePut>(u.plan.layout));
  auto crc = upload(u);
  ASSERT_TRUE(crc) << crc.error().text;
  EXPECT_EQ(*crc, crc_of(u.content));
  EXPECT_EQ(puts(u).size(), 1u);
  // A stored single PUT needs no status call; its completion has an empty parts array and the CRC
  // in hex.
  EXPECT_TRUE(status_calls(u).empty());
  const auto done = completions(u);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["body"], json({{"crc32", crc32_hex(*crc)}, {"parts", json::array()}}));
  EXPECT_FALSE(u.slot) << "the slot goes back before the completion";
  expect_done_bytes(u, 0);
  expect_stored(u);
}

TEST_F(ContentUploadTest, ASinglePutPlanWithoutUrlAsksTheStatusForOneFirst) {
  testing::Upload u = start("nourl.bin", 1000, true);
  // Removing the URL forces a status call for one, which must come before the PUT, as the log's
  // sequence numbers show.
  std::get<SinglePut>(u.plan.layout).uploadUrl.reset();
  ASSERT_TRUE(upload(u, {}, crc_of(u.content)));
  const auto status = status_calls(u);
  ASSERT_EQ(status.size(), 1u);
  const auto sent = puts(u);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_LT(status[0]["seq"].get<int>(), sent[0]["seq"].get<int>());
  expect_stored(u);
}

TEST_F(ContentUploadTest, ASinglePutRetriesWithFreshUrlsAfterRefusalsAndStopsOnOtherErrors) {
  struct Case {
    int status;
    int times;
    std::size_t puts;
    std::size_t statusCalls;
    std::vector<std::uint32_t> waits;
    bool ok;
  };
  // 403 and 410 each lead to a status call for a fresh URL before the next PUT, while 503 resends
  // without one and 400 ends at once. With times 0 the refusals never stop, and the upload gives
  // up after five PUTs with back-offs for attempts 1 to 4.
  const std::vector<Case> cases = {
      {403, 3, 4, 3, {1, 2, 3}, true},     {410, 1, 2, 1, {1}, true},
      {503, 2, 3, 0, {1, 2}, true},        {400, 1, 1, 0, {}, false},
      {503, 0, 5, 0, {1, 2, 3, 4}, false},
  };
  std::uint32_t seed = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    SCOPED_TRACE(c.times);
    // A fresh recorder per case, so seen() holds only this case's back-offs.
    pass_waits_ = std::make_shared<testing::Backoffs>();
    tuning_.backoff = std::bind_front(&testing::record_backoff, pass_waits_);
    testing::Upload u = start("single.bin", 2000, true, ++seed);
    queue_fault({{"path", storage_path(u)},
                 {"method", "PUT"},
                 {"kind", "status"},
                 {"status", c.status},
                 {"times", c.times}});
    const std::uint64_t before = run_->done_bytes();
    auto result = upload(u);
    EXPECT_EQ(static_cast<bool>(result), c.ok);
    if (!result) {
      EXPECT_EQ(result.error().status, c.status);
      // A failed upload keeps its transfer slot and sends no completion.
      EXPECT_TRUE(u.slot);
      EXPECT_TRUE(completions(u).empty());
    } else {
      expect_done_bytes(u, before);
      expect_stored(u);
    }
    EXPECT_EQ(puts(u).size(), c.puts);
    EXPECT_EQ(status_calls(u).size(), c.statusCalls);
    EXPECT_EQ(pass_waits_->seen(), c.waits);
    control("POST", "/faults/clear", json::object());
  }
}

TEST_F(ContentUploadTest, AStorageRefusalOfAFileRewrittenDuringItsSendNamesTheFile) {
  struct Case {
    bool multipart;
    bool rewritten;
  };
  const std::vector<Case> cases = {{false, true}, {true, true}, {false, false}, {true, false}};
  std::uint32_t seed = 90;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.multipart);
    SCOPED_TRACE(c.rewritten);
    testing::Upload u = c.multipart ? start("rewritten.bin", 2 * kPart + 123, false, ++seed)
                                    : start("rewritten.bin", 2000, true, ++seed);
    // The refusal comes late enough for the file to change after its bytes were read.
    queue_fault({{"path", storage_path(u)},
                 {"method", "PUT"},
                 {"kind", "status"},
                 {"status", 400},
                 {"delayMs", 1000}});
    std::optional<Result<std::uint32_t>> result;
    std::thread uploading([&] { result = upload(u, {}, crc_of(u.content)); });
    // Blocks until the PUT reaches the service, while its 400 is still delayed.
    control("POST", "/wait",
            {{"path", storage_path(u)}, {"method", "PUT"}, {"count", 1}, {"timeoutMs", 10000}});
    if (c.rewritten) {
      const auto path = u.file.path.string();
      struct stat info {};
      ASSERT_EQ(::stat(path.c_str(), &info), 0);
      // Moves only the modification time one second forward; size and content stay the same, so
      // the change is seen from the time alone.
      const timespec times[2] = {info.st_atim, {info.st_mtim.tv_sec + 1, info.st_mtim.tv_nsec}};
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    uploading.join();
    ASSERT_TRUE(result && !*result);
    const CoreError& error = result->error();
    // When the file changed, the refusal is reported as a changed source naming the file;
    // otherwise the storage error is returned as it came.
    if (c.rewritten) {
      EXPECT_EQ(error.kind, CoreError::Kind::Other);
      EXPECT_EQ(error.text,
                "upload source changed after it was queued; select it again: "
                "rewritten.bin");
    } else {
      EXPECT_EQ(error.kind, CoreError::Kind::Api);
      EXPECT_EQ(error.status, 400);
    }
    EXPECT_TRUE(completions(u).empty());
    control("POST", "/faults/clear", json::object());
  }
}

TEST_F(ContentUploadTest, PartsAreSignedOnceEachAndTheirCrcsMakeTheFilesCrc) {
  struct Case {
    std::uint64_t size;
    std::uint32_t parts;
  };
  // Held PUTs must reach min(parts, kMaxPartWorkers) and stay there for 200 ms, so no further
  // worker starts while those wait.
  const std::vector<Case> cases = {{2 * kPart + 123, 3}, {24 * kPart + 1000, 25}};
  std::uint32_t seed = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parts);
    testing::Upload u = start("parts.bin", c.size, false, ++seed);
    ASSERT_EQ(std::get<Multipart>(u.plan.layout).partCount, c.parts);
    // Holding every PUT shows how many workers send at once.
    queue_fault({{"path", storage_path(u)}, {"method", "PUT"}, {"kind", "hold"}, {"times", 0}});
    const std::uint64_t before = run_->done_bytes();
    std::optional<Result<std::uint32_t>> crc;
    std::thread uploading([&] { crc = upload(u); });
    const std::size_t workers = std::min<std::size_t>(c.parts, kMaxPartWorkers);
    EXPECT_EQ(wait_held(workers), workers);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(held_now(), workers);
    // Clearing the faults lets the held PUTs through and the upload finish.
    control("POST", "/faults/clear", json::object());
    uploading.join();
    ASSERT_TRUE(crc && *crc) << (crc ? crc->error().text : "no result");
    EXPECT_EQ(**crc, crc_of(u.content));
    std::map<std::uint32_t, int> once;
    for (std::uint32_t n = 1; n <= c.parts; ++n) {
      once[n] = 1;
    }
    // Each part is signed exactly once and sent with one PUT.
    EXPECT_EQ(signed_counts(u), once);
    EXPECT_EQ(puts(u).size(), c.parts);
    const auto done = completions(u);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0]["body"]["crc32"], crc32_hex(crc_of(u.content)));
    EXPECT_EQ(done[0]["body"]["parts"].size(), c.parts);
    EXPECT_FALSE(u.slot);
    expect_done_bytes(u, before);
    expect_stored(u);
  }
}

TEST_F(ContentUploadTest, TwoFilesNeverHoldMoreThanTwentyFourPutsAtOnce) {
  // Each file has 13 parts, 26 in all, more than the cap, so the held count shows kMaxPartWorkers
  // applies across both uploads together.
  testing::Upload a = start("a.bin", 12 * kPart + 1, false, 41);
  testing::Upload b = start("b.bin", 12 * kPart + 2, false, 42);
  queue_fault(
      {{"path", "/storage/tovrel-fake/*"}, {"method", "PUT"}, {"kind", "hold"}, {"times", 0}});
  std::optional<Result<std::uint32_t>> ra;
  std::optional<Result<std::uint32_t>> rb;
  std::thread first([&] { ra = upload(a); });
  std::thread second([&] { rb = upload(b); });
  EXPECT_EQ(wait_held(kMaxPartWorkers), kMaxPartWorkers);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(held_now(), kMaxPartWorkers);
  control("POST", "/faults/clear", json::object());
  first.join();
  second.join();
  ASSERT_TRUE(ra && *ra) << (ra ? ra->error().text : "no result");
  ASSERT_TRUE(rb && *rb) << (rb ? rb->error().text : "no result");
  EXPECT_EQ(puts(a).size() + puts(b).size(), 26u);
  expect_stored(a);
  expect_stored(b);
}

TEST_F(ContentUploadTest, PartsTheServiceHoldsAreOnlyCheckedAgainstTheLocalFile) {
  testing::Upload same = start("same.bin", kPart + 10, false, 51);
  testing::Upload changed = start("changed.bin", kPart + 10, false, 52);
  for (testing::Upload* u : {&same, &changed}) {
    // The completion is refused so the parts stay on the service; plan_now then lists both parts
    // of the kPart + 10 byte file as completed.
    queue_fault({{"path", uploads_path(*u, "complete")}, {"kind", "status"}, {"status", 400}});
    auto first = upload(*u);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().status, 400);
    u->plan = plan_now(*u);
    ASSERT_EQ(u->plan.completedParts.size(), 2u);
  }
  control("POST", "/log/clear", json::object());

  const std::uint64_t before = run_->done_bytes();
  // A new progress context, so done bytes start from 0 for the second run.
  same.context = progress::new_transfer_context(sink_, "send", "upload", same.file.size, 1);
  same.context->limits = api_->limits;
  same.context->parent = run_;
  auto crc = upload(same);
  ASSERT_TRUE(crc) << crc.error().text;
  EXPECT_EQ(*crc, crc_of(same.content));
  // Held parts are neither signed nor sent again, yet the CRC is right and progress counts the
  // whole file, so their bytes come from the local file.
  EXPECT_TRUE(signings(same).empty());
  EXPECT_TRUE(puts(same).empty());
  EXPECT_EQ(completions(same).size(), 1u);
  expect_done_bytes(same, before);
  expect_stored(same);

  // The second part changes in place, keeping its length.
  changed.content[kPart + 3] ^= 0x5a;
  write_file(changed.file.path, changed.content);
  // The identity is taken again so the file passes the source-change check, and the mismatch is
  // found by comparing part 2 with what the service holds.
  changed.identity = identity_of(changed.file);
  auto refused = upload(changed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), CoreError::other("local file no longer matches uploaded part 2"));
  EXPECT_TRUE(puts(changed).empty());
  EXPECT_TRUE(completions(changed).empty());
}

TEST_F(ContentUploadTest, AFailedPassIsFollowedByOneThatSendsOnlyWhatTheServiceLacks) {
  testing::Upload u = start("passes.bin", 2 * kPart + 9, false, 61);
  // Slow refusals of part 3 let parts 1 and 2 finish within the first pass.
  queue_fault({{"path", part_path(u, 3)},
               {"method", "PUT"},
               {"kind", "status"},
               {"status", 503},
               {"delayMs", 300},
               {"times", 5}});
  // Trace: part 3 is refused five times in pass one, using part back-offs 1 to 4; the pass fails,
  // waits with pass back-off 1, asks the status once, signs part 3 again and its sixth PUT
  // succeeds. Parts 1 and 2 are never resent.
  const std::uint64_t before = run_->done_bytes();
  auto crc = upload(u);
  ASSERT_TRUE(crc) << crc.error().text;
  EXPECT_EQ(*crc, crc_of(u.content));
  EXPECT_EQ(signed_counts(u), (std::map<std::uint32_t, int>{{1, 1}, {2, 1}, {3, 2}}));
  EXPECT_EQ(requests("PUT", part_path(u, 1)).size(), 1u);
  EXPECT_EQ(requests("PUT", part_path(u, 2)).size(), 1u);
  EXPECT_EQ(requests("PUT", part_path(u, 3)).size(), 6u);
  EXPECT_EQ(status_calls(u).size(), 1u);
  EXPECT_EQ(pass_waits_->seen(), std::vector<std::uint32_t>{1});
  EXPECT_EQ(part_waits_->seen(), (std::vector<std::uint32_t>{1, 2, 3, 4}));
  expect_done_bytes(u, before);
  expect_stored(u);
}

TEST_F(ContentUploadTest, FailedPassesEndOnAChangedPlanOrAfterTheThird) {
  // The plan in hand claims larger parts than the service's.
  testing::Upload changed = start("changed.bin", 2 * kPart + 9, false, 71);
  // Replaces the layout with 6 MiB parts, two of them; the failed signing leads to a status call
  // whose plan disagrees, and the upload stops there instead of starting another pass.
  std::get<Multipart>(changed.plan.layout) = Multipart{6 * kMiB, 2};
  queue_fault({{"path", uploads_path(changed, "parts")}, {"kind", "status"}, {"status", 503}});
  auto result = upload(changed);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), CoreError::other("upload plan changed while resuming"));
  EXPECT_EQ(status_calls(changed).size(), 1u);
  EXPECT_TRUE(changed.slot);

  pass_waits_ = std::make_shared<testing::Backoffs>();
  tuning_.backoff = std::bind_front(&testing::record_backoff, pass_waits_);
  testing::Upload failing = start("failing.bin", 1000, false, 72);
  queue_fault({{"path", uploads_path(failing, "parts")},
               {"kind", "status"},
               {"status", 503},
               {"times", 0}});
  // Signing always fails with 503: three passes each sign once, with status calls and pass
  // back-offs 1 and 2 only between them, and the last 503 is returned.
  result = upload(failing);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().status, 503);
  EXPECT_EQ(signings(failing).size(), 3u);
  EXPECT_EQ(status_calls(failing).size(), 2u);
  EXPECT_EQ(pass_waits_->seen(), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_TRUE(puts(failing).empty());
  EXPECT_TRUE(completions(failing).empty());
  EXPECT_TRUE(failing.slot);
}

TEST_F(ContentUploadTest, ACompletionAnswerLostAfterTheServiceCompletedIsASuccess) {
  testing::Upload u = start("cut.bin", 1000, false);
  // A lost completion answer is checked with one status call and, since the service completed,
  // counts as success.
  queue_fault({{"path", uploads_path(u, "complete")}, {"kind", "cut"}});
  auto crc = upload(u);
  ASSERT_TRUE(crc) << crc.error().text;
  EXPECT_EQ(completions(u).size(), 1u);
  EXPECT_EQ(status_calls(u).size(), 1u);
  expect_stored(u);
}

TEST_F(ContentUploadTest, AHeldSigningRequestEndsCancelledSoonAfterTheStop) {
  testing::Upload u = start("held.bin", 1000, false);
  queue_fault({{"path", uploads_path(u, "parts")}, {"kind", "hold"}});
  StopFlag stop;
  std::optional<Result<std::uint32_t>> result;
  std::chrono::steady_clock::time_point ended;
  std::thread uploading([&] {
    result = upload(u, stop);
    ended = std::chrono::steady_clock::now();
  });
  // The stop comes only once the signing request is held, so it cancels a request in flight.
  ASSERT_EQ(wait_held(1), 1u);
  const auto stopped = std::chrono::steady_clock::now();
  stop.set();
  uploading.join();
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error(), CoreError::cancelled());
  // The upload ends within 250 ms of the stop, before any PUT, and keeps its slot.
  EXPECT_LT(ended - stopped, 250ms);
  EXPECT_TRUE(puts(u).empty());
  EXPECT_TRUE(u.slot);
}

// A back-off that sets the stop flag instead of waiting, so the stop lands exactly between two PUT
// attempts.
async::Task<void> stop_while_waiting(StopFlag stop, std::uint32_t) {
  stop.set();
  co_return;
}

TEST_F(ContentUploadTest, AStopDuringABackOffEndsTheUploadBeforeTheNextPut) {
  for (const bool single : {true, false}) {
    SCOPED_TRACE(single);
    StopFlag stop;
    if (single) {
      // Single PUTs take their back-off from tuning_.backoff, parts from tuning_.parts.backoff.
      tuning_.backoff = std::bind_front(&stop_while_waiting, stop);
    } else {
      tuning_.parts.backoff = std::bind_front(&stop_while_waiting, stop);
    }
    testing::Upload u = start(single ? "s.bin" : "m.bin", 1000, single);
    queue_fault(
        {{"path", storage_path(u)}, {"method", "PUT"}, {"kind", "status"}, {"status", 503}});
    auto result = upload(u, stop);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), CoreError::cancelled());
    EXPECT_EQ(puts(u).size(), 1u);
    EXPECT_TRUE(status_calls(u).empty()) << "a stop is never retried";
    EXPECT_TRUE(completions(u).empty());
    EXPECT_TRUE(u.slot);
  }
}

// Opening a FIFO for reading can block while it has no writer; the 5 s bound shows neither path
// waits on the pipe.
TEST_F(ContentUploadTest, AFifoSourceFailsAtOnceOnBothRoads) {
  const auto fifo = config_dir() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const bool single : {true, false}) {
    SCOPED_TRACE(single);
    testing::Upload u = start(single ? "s.bin" : "m.bin", 1000, single);
    // File and identity both describe the FIFO, so only its type sets it apart from a regular
    // file.
    u.file = SelectedFile{fifo, "pipe", 1000};
    u.identity = UploadFileIdentity{fifo.string(), "pipe", 1000, std::nullopt};
    const auto started = std::chrono::steady_clock::now();
    auto result = upload(u);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              CoreError::other("upload source must remain a regular file and cannot be a symlink: "
                               "pipe"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_TRUE(puts(u).empty());
    EXPECT_TRUE(completions(u).empty());
  }
}

TEST_F(ContentUploadTest, AnInterruptedUploadResumesWithoutSendingHeldPartsAgain) {
  for (const std::uint32_t seed : {3u, 17u, 29u, 41u, 53u}) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    // A delay under 150 ms, so the stop lands at differing points of the upload across seeds.
    const auto delay = std::chrono::milliseconds(random() % 150);
    const bool by_flag = random() % 2 == 0;
    testing::Upload u = start("resume.bin", 2 * kPart + 321, false, seed);
    StopFlag stop;
    // Starts as cancelled, so a race the delay wins, leaving raced empty, reads as a cancelled
    // first attempt.
    Result<std::uint32_t> first = fail(CoreError::cancelled());
    if (by_flag) {
      std::thread stopper([&] {
        std::this_thread::sleep_for(delay);
        stop.set();
      });
      first = upload(u, stop);
      stopper.join();
    } else {
      // The caller drops the operation: it is cancelled where it waits.
      auto raced = run(async::first_of(content(u), delay));
      if (raced) {
        first = std::move(*raced);
      }
    }
    // The first attempt may finish before the stop, leaving nothing to resume.
    if (first) {
      expect_stored(u);
      continue;
    }
    EXPECT_EQ(first.error(), CoreError::cancelled());
    u.plan = plan_now(u);
    // The stop may also land after the service completed, in which case the upload is already
    // stored.
    if (u.plan.status && is_complete_status(*u.plan.status)) {
      expect_stored(u);
      continue;
    }
    std::set<std::string> held;
    for (const auto& part : u.plan.completedParts) {
      held.insert(part_path(u, part.partNumber));
    }
    control("POST", "/log/clear", json::object());
    // The slot goes back before completion, so an upload stopped at that step must take one again
    // before resuming.
    if (!u.slot) {
      u.slot = std::move(limits::TransferSlot::try_acquire(api_->limits->upload).value());
    }
    auto again = upload(u);
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_EQ(*again, crc_of(u.content));
    // No part the service already held may be sent again.
    for (const auto& put : puts(u)) {
      EXPECT_FALSE(held.contains(put["path"].get<std::string>())) << put["path"];
    }
    expect_stored(u);
  }
}

}  // namespace
}  // namespace tovrel::upload
