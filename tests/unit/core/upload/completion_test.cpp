/*
 * Tests complete_multipart_upload and fetch_single_put_url against the fake service fixture. Each
 * test first puts real bytes into storage through presigned URLs, either as one single PUT or as
 * two multipart parts, then asks for completion and checks the request log, the upload's final
 * status and the waits the completion took. Faults queued on the complete and status paths drive
 * the retry, conflict, lost-answer and stop cases. Waits go into a shared vector instead of
 * sleeping unless a test times them for real.
 */
#include "core/upload/completion.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "core/api/upload_calls.hpp"
#include "core/api/uploads.hpp"
#include "core/base/crc32.hpp"
#include "core/base/uuid.hpp"
#include "core/net/http_client.hpp"
#include "core/upload/presigned_checks.hpp"
#include "tests/unit/core/api/fake_service.hpp"

namespace tovrel::upload {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Duration = async::Clock::duration;

// Stands in for a sleep: it records the requested wait and resumes at once, so back-off tests run
// fast and can check each duration.
async::Task<void> record_wait(std::shared_ptr<std::vector<Duration>> seen, Duration d) {
  seen->push_back(d);
  co_return;
}

std::uint32_t crc_of(const std::string& bytes) {
  return crc32_update(0, bytes.data(), bytes.size());
}

// An upload that storage already holds in full, waiting only for its completion.
struct StoredUpload {
  UploadRoute route;
  std::string id;
  std::vector<api::PartEtag> parts;  // empty for a single PUT
  // Hex form of the CRC-32 of all the content, as the completion body carries it.
  std::string crc32;
  std::uint64_t size = 0;
};

class CompletionTest : public api::testing::ServiceTest {
 protected:
  // Each test gets a fresh transfer created through the service's control interface; its sender
  // token is what the upload routes here authorise with.
  void SetUp() override {
    ServiceTest::SetUp();
    auto t = control("POST", "/transfers", json::object());
    transfer_id_ = t["id"].get<std::string>();
    sender_token_ = t["senderToken"].get<std::string>();
    api_ = client();
  }

  void TearDown() override {
    // Releases requests the fake service still holds before the base fixture shuts down, so a test
    // ending with a held request does not leave it pending.
    release_held();
    ServiceTest::TearDown();
  }

  UploadRoute desktop() const { return UploadRoute::desktop(sender_token_); }

  // Waits that are recorded instead of taken.
  CompletionWaits recorded() {
    CompletionWaits w;
    // bind_front shares waits_ with every recorded sleep, so the vector keeps waits across calls
    // until a test clears it.
    w.sleep = std::bind_front(&record_wait, waits_);
    return w;
  }

  Result<UploadPlan> init(const UploadRoute& route, const std::string& name, std::uint64_t size,
                          std::optional<std::string> crc_hex) {
    auto raw = run(api::init_upload(api_, route.upload_target(), transfer_id_, name, size,
                                    new_uuid_v4(), std::nullopt, std::move(crc_hex)));
    if (!raw) {
      return fail(raw.error());
    }
    // The raw answer is checked against the requested size, so a plan whose sizes disagree fails
    // here rather than later in the test.
    return validate_upload_plan(std::move(*raw), size);
  }

  // PUT of `body` to a presigned URL; the answer's status.
  int put(const std::string& url, const std::map<std::string, std::string>& headers,
          std::string body) {
    net::HttpRequest request;
    request.method = net::HttpMethod::Put;
    request.url = url;
    for (const auto& [name, value] : headers) {
      request.headers.push_back({name, value});
    }
    request.body = std::move(body);
    auto exchange = control_http_->start(std::move(request));
    // Reads the answer to its end: false when no response comes or a chunk fails, true once an
    // empty chunk marks the end of the body.
    const bool answered = rt_.block_on([](net::HttpExchange& ex) -> async::Task<bool> {
      if (!co_await ex.wait_response()) {
        co_return false;
      }
      for (;;) {
        auto chunk = co_await ex.next_chunk();
        if (!chunk || !*chunk) {
          co_return chunk.has_value();
        }
      }
    }(exchange));
    // 0 stands for no answer, a value no HTTP status uses.
    return answered ? exchange.status() : 0;
  }

  // A single-PUT upload whose object storage holds (the service now says "uploading").
  StoredUpload stored_single_put(const std::string& content) {
    const std::uint32_t crc = crc_of(content);
    // The CRC goes in at init as hex; the storage PUT below then sends the same bytes under the
    // plan's required headers.
    auto plan = init(desktop(), "single.bin", content.size(), crc32_hex(crc));
    EXPECT_TRUE(plan) << plan.error().text;
    const auto* single = std::get_if<SinglePut>(&plan->layout);
    EXPECT_TRUE(single != nullptr && single->uploadUrl);
    EXPECT_EQ(put(*single->uploadUrl, single->requiredHeaders, content), 200);
    // After the PUT the upload is stored but not completed, the state the completion tests start
    // from.
    EXPECT_EQ(control("GET", "/uploads/" + plan->uploadId)["status"], "uploading");
    return {desktop(), plan->uploadId, {}, crc32_hex(crc), content.size()};
  }

  // A two-part upload on the Web route whose parts storage holds.
  StoredUpload stored_multipart() {
    const UploadRoute web = UploadRoute::web(transfer_id_, sender_token_);
    // 5 MiB plus 1 MiB and 7 bytes gives a two-part plan, as the check below requires; each part
    // is then signed with its own CRC in base64.
    std::string first(5 * 1024 * 1024, 'a');
    const std::string second(1024 * 1024 + 7, 'b');
    auto plan = init(web, "multi.bin", first.size() + second.size(), std::nullopt);
    EXPECT_TRUE(plan) << plan.error().text;
    EXPECT_EQ(std::get<Multipart>(plan->layout).partCount, 2u);
    auto urls = run(api::sign_upload_parts(
        api_, web.upload_target(), plan->uploadId,
        {{1, crc32_base64(crc_of(first))}, {2, crc32_base64(crc_of(second))}}));
    EXPECT_TRUE(urls) << urls.error().text;
    EXPECT_EQ(put(urls->urls[0].url, urls->urls[0].requiredHeaders, first), 200);
    EXPECT_EQ(put(urls->urls[1].url, urls->urls[1].requiredHeaders, second), 200);
    const auto received = control("GET", "/uploads/" + plan->uploadId)["partsReceived"];
    EXPECT_EQ(received.size(), 2u);
    std::vector<api::PartEtag> parts;
    // The etags come from what the service says it received, each paired with the CRC of the
    // matching local part.
    for (const auto& p : received) {
      const std::uint32_t number = p["partNumber"].get<std::uint32_t>();
      parts.push_back({number, p["etag"].get<std::string>(),
                       crc32_base64(crc_of(number == 1 ? first : second))});
    }
    // The size is taken before first is extended, since first then holds both parts for the CRC of
    // the whole content.
    const std::uint64_t size = first.size() + second.size();
    first += second;
    return {web, plan->uploadId, std::move(parts), crc32_hex(crc_of(first)), size};
  }

  VoidResult complete(const StoredUpload& u, StopFlag stop = {}) {
    // Always passes recorded waits; tests that call complete_multipart_upload directly without
    // waits get real sleeps.
    return run(complete_multipart_upload(api_, u.route, u.id, u.parts, u.crc32, u.size,
                                         std::move(stop), recorded()));
  }

  std::string upload_status(const StoredUpload& u) {
    return control("GET", "/uploads/" + u.id)["status"].get<std::string>();
  }
  std::size_t completion_posts() { return requests("POST", "*/complete").size(); }
  std::size_t status_calls() { return requests("GET", "*/status").size(); }

  // Aims a fault at one upload endpoint under the route's uploads base, for example
  // base/id/complete.
  void fault_on(const StoredUpload& u, std::string_view what, json fault) {
    std::string path = u.route.uploads_base().value();
    path += "/";
    path += u.id;
    path += "/";
    path += what;
    fault["path"] = path;
    queue_fault(std::move(fault));
  }

  std::string transfer_id_;
  std::string sender_token_;
  std::shared_ptr<api::ApiClient> api_;
  std::shared_ptr<std::vector<Duration>> waits_ = std::make_shared<std::vector<Duration>>();
};

TEST_F(CompletionTest, CompletesASinglePutWithNoPartsAndAMultipartWithAllParts) {
  const StoredUpload single = stored_single_put("hello, storage");
  ASSERT_TRUE(complete(single));
  EXPECT_EQ(upload_status(single), "completed");
  auto log = requests("POST", "*/complete");
  ASSERT_EQ(log.size(), 1u);
  // A single PUT completes with an empty parts array and the whole-content CRC in hex.
  EXPECT_EQ(log[0]["body"], json({{"crc32", single.crc32}, {"parts", json::array()}}));

  const StoredUpload multi = stored_multipart();
  ASSERT_TRUE(complete(multi));
  EXPECT_EQ(upload_status(multi), "completed");
  log = requests("POST", "/api/transfers/" + transfer_id_ + "/uploads/" + multi.id + "/complete");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["body"]["parts"].size(), 2u);

  // A successful first answer needs no status check and no wait, and each API call in the test
  // carries the sender's credentials.
  EXPECT_EQ(status_calls(), 0u);
  EXPECT_TRUE(waits_->empty());
  for (const auto& entry : requests("*", "/api/*")) {
    EXPECT_EQ(entry["auth"], "sender") << entry["method"] << " " << entry["path"];
  }
  EXPECT_TRUE(control("GET", "/violations")["violations"].empty());
}

TEST_F(CompletionTest, AnAnswerLostAfterTheServiceCompletedSucceedsFromTheStatus) {
  const StoredUpload u = stored_single_put("lost answer");
  // cut drops the answer while the service still completes the upload, so the client sees no
  // response to a completion that took effect.
  fault_on(u, "complete", {{"kind", "cut"}});
  // The program's own waits: 750 ms before the status call.
  const auto start = async::Clock::now();
  // No waits are passed here, so the real sleeps run and the elapsed time shows the 750 ms pause,
  // with 10 ms of slack.
  auto done = run(complete_multipart_upload(api_, u.route, u.id, {}, u.crc32, u.size, StopFlag{}));
  const auto took = async::Clock::now() - start;
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_GE(took, 740ms);
  EXPECT_EQ(completion_posts(), 1u);
  EXPECT_EQ(status_calls(), 1u);
  EXPECT_EQ(upload_status(u), "completed");
}

TEST_F(CompletionTest, RetriesOnlyTransientErrorsAndChecksTheStatusAfterThemAndAfter409) {
  const json answer = {{"code", "SOME_CODE"}, {"message", "some message"}};
  struct Case {
    const char* name;
    int status;
    int times;
    bool succeeds;
    std::size_t posts;
    std::size_t status_calls;
    std::vector<Duration> waits;  // 1s and 2s stand for the back-offs after attempts 1 and 2
  };
  // Each failed attempt is followed by a 750 ms wait and a status check; between attempts come
  // back-offs of 1 s and then 2 s, each within 250 ms of jitter. For 503 three times that gives
  // 750, 1 s, 750, 2 s, 750, with no back-off after the last attempt. 400 and 404 return at once
  // with neither wait nor status check.
  const std::vector<Case> cases = {
      {"409 while the upload is still uploading", 409, 1, false, 1, 1, {750ms}},
      {"503 three times", 503, 3, false, 3, 3, {750ms, 1s, 750ms, 2s, 750ms}},
      {"503 once, then the service completes", 503, 1, true, 2, 1, {750ms, 1s}},
      {"400 at once", 400, 1, false, 1, 0, {}},
      {"404 at once", 404, 1, false, 1, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the request log so each case counts only its own posts and status calls.
    control("POST", "/log/clear", json::object());
    waits_->clear();
    const StoredUpload u = stored_single_put(c.name);
    fault_on(u, "complete",
             {{"kind", "status"}, {"status", c.status}, {"times", c.times}, {"body", answer}});
    auto done = complete(u);
    if (c.succeeds) {
      EXPECT_TRUE(done) << done.error().text;
      EXPECT_EQ(upload_status(u), "completed");
    } else {
      ASSERT_FALSE(done);
      // The failure returned is the completion's own error, not anything from the status check,
      // and the upload is left uploading.
      EXPECT_EQ(done.error(), CoreError::api(c.status, "SOME_CODE", "some message"));
      EXPECT_EQ(upload_status(u), "uploading");
    }
    EXPECT_EQ(completion_posts(), c.posts);
    EXPECT_EQ(status_calls(), c.status_calls);
    ASSERT_EQ(waits_->size(), c.waits.size());
    for (std::size_t i = 0; i < c.waits.size(); ++i) {
      if (c.waits[i] == 750ms) {
        EXPECT_EQ((*waits_)[i], Duration(750ms)) << i;
      } else {
        // The back-off with its jitter.
        EXPECT_GE((*waits_)[i], c.waits[i]) << i;
        EXPECT_LE((*waits_)[i], c.waits[i] + 250ms) << i;
      }
    }
  }
}

TEST_F(CompletionTest, OnlyAStatusOfCompleteOrCompletedResolvesAConflict) {
  const StoredUpload u = stored_single_put("conflict");
  const json conflict = {{"code", "BUSY"}, {"message", "busy"}};
  struct Case {
    json status_answer;  // null: the real status
    bool succeeds;
  };
  auto plan_with = [&](const char* status) {
    // A single-PUT status answer that differs between cases only in its status text.
    return json{{"uploadId", u.id},          {"status", status},
                {"mode", "s3_single_put"},   {"fileSize", std::to_string(u.size)},
                {"partSize", u.size},        {"partCount", 1},
                {"uploadUrl", url() + "/x"}, {"checksumCrc32", "AAAAAA=="}};
  };
  // A conflict is resolved only by complete or completed, compared after trimming spaces and
  // ignoring case; statuses that merely contain the word do not count.
  const std::vector<Case> cases = {
      {plan_with("incomplete"), false},
      {plan_with("completing"), false},
      {plan_with("not completed"), false},
      {plan_with(" Completed\t"), true},
      {plan_with("COMPLETE"), true},
      // A failed status call is only no answer.
      {json{{"code", "DOWN"}, {"message", "down"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status_answer.dump());
    waits_->clear();
    fault_on(u, "complete", {{"kind", "status"}, {"status", 409}, {"body", conflict}});
    // An error body is served with 500 so that the status call itself fails.
    const int status_code = c.status_answer.contains("code") ? 500 : 200;
    fault_on(u, "status", {{"kind", "status"}, {"status", status_code}, {"body", c.status_answer}});
    auto done = complete(u);
    if (c.succeeds) {
      EXPECT_TRUE(done) << done.error().text;
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error(), CoreError::api(409, "BUSY", "busy"));
    }
    // One 750 ms wait before the status check; no back-off follows a 409.
    EXPECT_EQ(waits_->size(), 1u);
  }
  EXPECT_EQ(completion_posts(), cases.size());
  EXPECT_EQ(status_calls(), cases.size());
  // Every queued fault was consumed, so each case made exactly one post and one status call.
  EXPECT_TRUE(control("GET", "/faults")["faults"].empty());
}

TEST_F(CompletionTest, AStoppedCompletionEndsCancelledSoonWithoutRetrying) {
  const StoredUpload u = stored_single_put("stopped");
  const json unavailable = {{"code", "DOWN"}, {"message", "down"}};
  enum class Held { Completion, StatusCheck };
  // In the status-check case the completion first gets a 503 so that a status check follows, and
  // that check is held; in the other case the completion itself is held. The stop comes from
  // another thread 300 ms in.
  for (const Held held : {Held::StatusCheck, Held::Completion}) {
    SCOPED_TRACE(held == Held::Completion ? "completion held" : "status check held");
    control("POST", "/log/clear", json::object());
    waits_->clear();
    if (held == Held::StatusCheck) {
      fault_on(u, "complete", {{"kind", "status"}, {"status", 503}, {"body", unavailable}});
    }
    fault_on(u, held == Held::Completion ? "complete" : "status", {{"kind", "hold"}});
    StopFlag stop;
    async::Clock::time_point flagged;
    std::thread setter([&] {
      std::this_thread::sleep_for(300ms);
      flagged = async::Clock::now();
      stop.set();
    });
    auto done = complete(u, stop);
    const auto ended = async::Clock::now();
    setter.join();
    const auto after_flag = ended - flagged;
    ASSERT_FALSE(done);
    // The error is cancelled whichever request was waiting, and nothing is retried after the stop.
    EXPECT_EQ(done.error(), CoreError::cancelled());
    // About 100 ms; generous for a loaded machine.
    EXPECT_LT(after_flag, 600ms);
    EXPECT_EQ(completion_posts(), 1u);
    EXPECT_EQ(status_calls(), held == Held::StatusCheck ? 1u : 0u);
    // No back-off after a cancelled status check.
    EXPECT_EQ(waits_->size(), held == Held::StatusCheck ? 1u : 0u);
    // A released completion is then served: the upload completes on the service.
    release_held();
  }

  // A flag set before the call sends nothing.
  control("POST", "/log/clear", json::object());
  StopFlag stopped;
  stopped.set();
  EXPECT_EQ(complete(u, stopped).error(), CoreError::cancelled());
  EXPECT_EQ(completion_posts(), 0u);
}

TEST_F(CompletionTest, SinglePutUrlComesOnlyFromASinglePutPlanThatStillNeedsOne) {
  const std::string content = "fresh url";
  const std::uint32_t crc = crc_of(content);
  auto single = init(desktop(), "s.bin", content.size(), crc32_hex(crc));
  ASSERT_TRUE(single) << single.error().text;
  // For a single-PUT plan still waiting for its bytes, the status call yields a URL with the CRC
  // in base64 that the presigned check accepts and that storage takes.
  auto target = run(fetch_single_put_url(api_, desktop(), single->uploadId, content.size(), {}));
  ASSERT_TRUE(target) << target.error().text;
  EXPECT_EQ(target->checksumCrc32, crc32_base64(crc));
  EXPECT_TRUE(check_presigned_crc32(target->uploadUrl, target->checksumCrc32,
                                    target->requiredHeaders, crc32_base64(crc), "single PUT"));
  EXPECT_EQ(put(target->uploadUrl, target->requiredHeaders, content), 200);

  // The same error comes back both after completion and for a multipart plan.
  const CoreError none = CoreError::other("no presigned single-PUT URL available");
  // Once complete, the status carries no URL.
  ASSERT_TRUE(run(complete_multipart_upload(api_, desktop(), single->uploadId, {}, crc32_hex(crc),
                                            content.size(), {})));
  EXPECT_EQ(
      run(fetch_single_put_url(api_, desktop(), single->uploadId, content.size(), {})).error(),
      none);

  auto multi = init(desktop(), "m.bin", 6 * 1024 * 1024, std::nullopt);
  ASSERT_TRUE(multi) << multi.error().text;
  ASSERT_TRUE(std::holds_alternative<Multipart>(multi->layout));
  EXPECT_EQ(
      run(fetch_single_put_url(api_, desktop(), multi->uploadId, 6 * 1024 * 1024, {})).error(),
      none);

  // The status call's own errors come back unchanged: the service's, and the plan's check.
  EXPECT_EQ(run(fetch_single_put_url(api_, desktop(), "up_missing", 1, {})).error(),
            CoreError::api(404, "UPLOAD_NOT_FOUND", "Upload not found."));
  // Size 5 disagrees with the multipart plan's 6 MiB, so plan validation rejects the status
  // answer.
  auto wrong_size = run(fetch_single_put_url(api_, desktop(), multi->uploadId, 5, {}));
  ASSERT_FALSE(wrong_size);
  EXPECT_TRUE(wrong_size.error().text.starts_with("invalid direct R2 upload plan: "))
      << wrong_size.error().text;

  StopFlag stopped;
  stopped.set();
  // A flag set beforehand gives cancelled even though this plan would otherwise give the no-URL
  // error.
  EXPECT_EQ(
      run(fetch_single_put_url(api_, desktop(), multi->uploadId, 6 * 1024 * 1024, stopped)).error(),
      CoreError::cancelled());
}

}  // namespace
}  // namespace tovrel::upload
