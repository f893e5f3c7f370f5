/*
 * Tests the upload calls on the two routes a sender can use: the Desktop route under
 * /api/desktop/v1/uploads and the Web route under a transfer's own uploads path. The route is
 * chosen by whether the UploadTarget carries a transfer id. Pure body builders and path helpers
 * are checked first. The fixture then seeds a transfer in SetUp and runs register, init, status,
 * sign, complete, finalize and abort against the fake service. The checks cover recorded paths,
 * sender authorization, id validation before any request, reply decoding and the rate-limit pause
 * a 429 sets.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/api/upload_calls.hpp"
#include "core/api/uploads.hpp"
#include "core/base/uuid.hpp"
#include "core/json/compact_json.hpp"
#include "tests/unit/core/api/fake_service.hpp"

namespace tovrel::api {
namespace {

using nlohmann::json;

TEST(UploadBodies, KeysInByteOrderSizesAsDecimalText) {
  // Keys come out in byte order and sizes as decimal strings; the maximum u64 below would lose
  // digits as a JSON double.
  EXPECT_EQ(tovrel::json::to_compact_json(
                build_upload_init_body("tr_1", "d/a.txt", 0, "plan-1", "fid-1", "0000abcd")),
            R"({"crc32":"0000abcd","fileId":"fid-1","fileName":"d/a.txt","fileSize":"0",)"
            R"("planRequestId":"plan-1","supportsDirectUpload":true,"transferId":"tr_1"})");
  // An absent file id and checksum are left out, not written as null.
  EXPECT_EQ(tovrel::json::to_compact_json(build_upload_init_body("tr_1", "a", 18446744073709551615u,
                                                                 "p", std::nullopt, std::nullopt)),
            R"({"fileName":"a","fileSize":"18446744073709551615","planRequestId":"p",)"
            R"("supportsDirectUpload":true,"transferId":"tr_1"})");
  EXPECT_EQ(tovrel::json::to_compact_json(build_register_file_body("fid", "d/e.bin", 0)),
            R"({"fileId":"fid","name":"d/e.bin","size":"0"})");
  // Part numbers keep the order given, 3 before 1, in both arrays.
  EXPECT_EQ(
      tovrel::json::to_compact_json(build_sign_parts_body({{3, "AAAAAw=="}, {1, "AAAAAQ=="}})),
      R"({"partNumbers":[3,1],"parts":[{"checksumCrc32":"AAAAAw==","partNumber":3},)"
      R"({"checksumCrc32":"AAAAAQ==","partNumber":1}]})");
  // A part without a checksum drops that key; the etag's own quotes are escaped, not stripped.
  EXPECT_EQ(tovrel::json::to_compact_json(build_completion_body(
                {{1, "\"e1\"", "AAAAAQ=="}, {2, "e2", std::nullopt}}, "000000ff")),
            R"({"crc32":"000000ff","parts":[{"checksumCrc32":"AAAAAQ==","etag":"\"e1\"",)"
            R"("partNumber":1},{"etag":"e2","partNumber":2}]})");
}

TEST(UploadTargets, BaseAndTokenOfEachRoute) {
  // A target without a transfer id takes the Desktop base; with one, the Web base.
  const UploadTarget desktop{std::nullopt, "snd"};
  const UploadTarget web{"tr_1", "snd"};
  EXPECT_EQ(uploads_base(desktop), "/api/desktop/v1/uploads");
  EXPECT_EQ(uploads_base(web), "/api/transfers/tr_1/uploads");
  // The transfer id is percent-escaped into one segment, so a/b?c cannot add a path level or a
  // query.
  EXPECT_EQ(uploads_base(UploadTarget{"a/b?c", "t"}), "/api/transfers/a%2Fb%3Fc/uploads");
  // Both routes use the sender token.
  EXPECT_EQ(get_upload_token(desktop), "snd");
  EXPECT_EQ(get_upload_token(web), "snd");
}

class UploadCallsTest : public testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // Each test gets a fresh empty transfer whose id and sender token every call below reuses.
    auto t = control("POST", "/transfers", json::object());
    transfer_id_ = t["id"].get<std::string>();
    sender_token_ = t["senderToken"].get<std::string>();
  }

  std::string transfer_id_;
  std::string sender_token_;
};

TEST_F(UploadCallsTest, RegisterInitStatusSignAndAbortOnEitherRoute) {
  auto api = client();
  // Signing parts 2 and 1 gives 1 MiB for part 2 and 5 MiB for part 1, so with a 5 MiB part size
  // the last part takes the remaining 1 MiB.
  const std::uint64_t size = 6 * 1024 * 1024;  // two parts of a multipart upload
  for (const bool web : {false, true}) {
    SCOPED_TRACE(web ? "web" : "desktop");
    const UploadTarget target{web ? std::optional(transfer_id_) : std::nullopt, sender_token_};
    const std::string file_id = new_uuid_v4();
    const std::string name = web ? "dir/w.bin" : "dir/d.bin";

    // Registration takes the transfer id and sender token directly, whatever the route.
    auto registered =
        run(register_upload_file(api, transfer_id_, sender_token_, file_id, name, size));
    ASSERT_TRUE(registered) << registered.error().text;
    EXPECT_EQ(registered->fileId, file_id);

    auto raw = run(
        init_upload(api, target, transfer_id_, name, size, new_uuid_v4(), file_id, std::nullopt));
    ASSERT_TRUE(raw) << raw.error().text;
    ASSERT_TRUE(raw->uploadId || (raw->directUpload && raw->directUpload->uploadId));
    // The upload id may sit at the top level or in directUpload; whichever is present is used.
    const std::string upload_id = raw->uploadId ? *raw->uploadId : *raw->directUpload->uploadId;

    auto status = run(get_upload_status(api, target, upload_id));
    ASSERT_TRUE(status) << status.error().text;
    EXPECT_EQ(status->uploadId.value_or(status->directUpload->uploadId.value_or("")), upload_id);

    auto signed_parts =
        run(sign_upload_parts(api, target, upload_id, {{2, "AAAAAg=="}, {1, "AAAAAQ=="}}));
    ASSERT_TRUE(signed_parts) << signed_parts.error().text;
    ASSERT_EQ(signed_parts->urls.size(), 2u);
    // URLs come back in the order asked for.
    EXPECT_EQ(signed_parts->urls[0].partNumber, 2u);
    EXPECT_EQ(signed_parts->urls[0].contentLength, 1024u * 1024u);
    EXPECT_EQ(signed_parts->urls[1].contentLength, 5u * 1024u * 1024u);

    // Completion of parts that storage never received is refused by the service after it
    // accepted the body's form.
    auto completed = run(request_upload_completion(
        api, target, upload_id, {{1, "e1", "AAAAAQ=="}, {2, "e2", std::nullopt}}, "0000abcd"));
    ASSERT_FALSE(completed);
    EXPECT_EQ(completed.error().code, "PART_NOT_UPLOADED") << completed.error().code;

    // Abort also takes the transfer id directly; once it succeeds the upload is gone and status
    // gives 404.
    ASSERT_TRUE(run(abort_upload(api, transfer_id_, sender_token_, upload_id)));
    auto gone = run(get_upload_status(api, target, upload_id));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), CoreError::api(404, "UPLOAD_NOT_FOUND", "Upload not found."));
  }

  // One init per route: the Desktop one to its init path, the Web one as a POST to the transfer's
  // uploads collection.
  EXPECT_EQ(requests("POST", "/api/desktop/v1/uploads/init").size(), 1u);
  EXPECT_EQ(requests("POST", "/api/transfers/" + transfer_id_ + "/uploads").size(), 1u);
  // Abort always goes to the Web base, also for the upload made on the Desktop route.
  EXPECT_EQ(requests("DELETE", "/api/transfers/" + transfer_id_ + "/uploads/*").size(), 2u);
  // Every call was authorized with the sender token rather than an account session.
  for (const auto& entry : requests("*", "/api/*")) {
    EXPECT_EQ(entry["auth"], "sender") << entry["method"] << " " << entry["path"];
  }
  // The only faults the service saw are the two deliberate completions.
  const auto violations = control("GET", "/violations")["violations"];
  for (const auto& v : violations) {
    EXPECT_EQ(v["code"], "PART_NOT_UPLOADED") << v.dump();
  }
}

TEST_F(UploadCallsTest, FinalizeSendsTheOptionsObjectUnchanged) {
  auto seeded = control("POST", "/transfers", {{"files", {{{"name", "a.txt"}, {"content", "A"}}}}});
  // The empty options object reaches the service as is, and the returned URL is the service URL
  // followed by /t/ and the slug.
  auto done = run(finalize_transfer(client(), seeded["id"], seeded["senderToken"], json::object()));
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_EQ(done->url, url() + "/t/" + seeded["slug"].get<std::string>());
  const auto log = requests("POST", "/api/transfers/*/finalize");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["body"], json::object());
}

TEST_F(UploadCallsTest, IdsThatCannotBeOnePathSegmentSendNothing) {
  auto api = client();
  const UploadTarget desktop{std::nullopt, sender_token_};
  const CoreError invalid = CoreError::other("Invalid resource id.");
  // Empty, dot and dot-dot ids are refused by every call and for every id argument, before any
  // request.
  for (const char* bad : {"", ".", ".."}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(run(get_upload_status(api, desktop, bad)).error(), invalid);
    EXPECT_EQ(run(get_upload_status(api, UploadTarget{bad, "t"}, "up_1")).error(), invalid);
    EXPECT_EQ(
        run(init_upload(api, UploadTarget{bad, "t"}, "tr", "a", 1, "p", std::nullopt, std::nullopt))
            .error(),
        invalid);
    EXPECT_EQ(run(sign_upload_parts(api, desktop, bad, {{1, "AAAAAQ=="}})).error(), invalid);
    EXPECT_EQ(run(request_upload_completion(api, desktop, bad, {}, "00000000")).error(), invalid);
    EXPECT_EQ(run(abort_upload(api, transfer_id_, sender_token_, bad)).error(), invalid);
    EXPECT_EQ(run(abort_upload(api, bad, sender_token_, "up_1")).error(), invalid);
    EXPECT_EQ(run(register_upload_file(api, bad, sender_token_, "f", "a", 1)).error(), invalid);
    EXPECT_EQ(run(finalize_transfer(api, bad, sender_token_, json::object())).error(), invalid);
  }
  EXPECT_EQ(requests("*", "/api/*").size(), 0u);

  // Anything else is written as one escaped segment and reaches the service as such.
  auto escaped = run(get_upload_status(api, desktop, "../x"));
  ASSERT_FALSE(escaped);
  EXPECT_EQ(escaped.error().status, 404);
  const auto log = requests("GET", "*/status");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["path"], "/api/desktop/v1/uploads/..%2Fx/status");
}

TEST_F(UploadCallsTest, CompletionNeedsJsonWhileAbortTakesAnEmptyReply) {
  auto api = client();
  const UploadTarget desktop{std::nullopt, sender_token_};
  // A 200 with no body counts as a bad reply for completion.
  queue_fault(
      {{"path", "/api/desktop/v1/uploads/up_1/complete"}, {"kind", "status"}, {"status", 200}});
  auto empty = run(request_upload_completion(api, desktop, "up_1", {}, "00000000"));
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().text.starts_with(
      "unexpected response from /api/desktop/v1/uploads/up_1/complete: "))
      << empty.error().text;
  // Any JSON value completes.
  for (const char* reply : {"null", "[]", "\"ok\""}) {
    queue_fault({{"path", "/api/desktop/v1/uploads/up_1/complete"},
                 {"kind", "status"},
                 {"status", 200},
                 {"bodyText", reply}});
    EXPECT_TRUE(run(request_upload_completion(api, desktop, "up_1", {}, "00000000"))) << reply;
  }

  const std::string abort_path = "/api/transfers/" + transfer_id_ + "/uploads/up_1";
  // Abort accepts a 204 with no body and even a non-JSON 200 text.
  queue_fault({{"path", abort_path}, {"kind", "status"}, {"status", 204}});
  EXPECT_TRUE(run(abort_upload(api, transfer_id_, sender_token_, "up_1")));
  queue_fault({{"path", abort_path}, {"kind", "status"}, {"status", 200}, {"bodyText", "gone"}});
  EXPECT_TRUE(run(abort_upload(api, transfer_id_, sender_token_, "up_1")));
}

TEST_F(UploadCallsTest, OnlyTheDesktopInitialisationPausesUploadsAfterA429) {
  auto api = client();
  const UploadTarget desktop{std::nullopt, sender_token_};
  const UploadTarget web{transfer_id_, sender_token_};
  // Each path gets a 429 with Retry-After 30: the Web init, both status calls and the Desktop
  // init.
  for (const std::string& path : {"/api/transfers/" + transfer_id_ + "/uploads",
                                  std::string("/api/desktop/v1/uploads/up_1/status"),
                                  "/api/transfers/" + transfer_id_ + "/uploads/up_1/status",
                                  std::string("/api/desktop/v1/uploads/init")}) {
    queue_fault({{"path", path}, {"kind", "status"}, {"status", 429}, {"retryAfter", "30"}});
  }
  auto web_init = run(init_upload(api, web, transfer_id_, "a", 1, "p", std::nullopt, std::nullopt));
  EXPECT_EQ(web_init.error().status, 429);
  EXPECT_EQ(run(get_upload_status(api, desktop, "up_1")).error().status, 429);
  EXPECT_EQ(run(get_upload_status(api, web, "up_1")).error().status, 429);
  // None of the first three set the shared pause gate.
  EXPECT_FALSE(api->limits->gates.pause_until().has_value());

  auto desktop_init =
      run(init_upload(api, desktop, transfer_id_, "a", 1, "p", std::nullopt, std::nullopt));
  EXPECT_EQ(desktop_init.error().status, 429);
  // Only the Desktop init set it, to about the 30 seconds asked for; the lower bound leaves room
  // for time already passed.
  const auto left = api->limits->gates.pause_left();
  EXPECT_GT(left, std::chrono::seconds(25));
  EXPECT_LE(left, std::chrono::seconds(30));
}

TEST_F(UploadCallsTest, A429WithoutAWaitPausesForTheClientsCoolDown) {
  const UploadTarget desktop{std::nullopt, sender_token_};
  // Each case sets an optional cool-down on a fresh client and gives the window the remaining
  // pause must fall in.
  struct Case {
    std::optional<std::chrono::milliseconds> coolDown;  // none: the program's own
    std::chrono::milliseconds above;
    std::chrono::milliseconds atMost;
  } const cases[] = {
      {std::nullopt, std::chrono::seconds(55), std::chrono::seconds(60)},
      {std::chrono::seconds(3), std::chrono::milliseconds(2000), std::chrono::seconds(3)},
  };
  for (const Case& c : cases) {
    auto api = client();
    if (c.coolDown) {
      api->callLimits.uploadCoolDown = *c.coolDown;
    }
    // No retryAfter here, so the pause length comes from the client's cool-down: about 60 seconds
    // by default, 3 seconds when set.
    queue_fault({{"path", "/api/desktop/v1/uploads/init"}, {"kind", "status"}, {"status", 429}});
    auto init =
        run(init_upload(api, desktop, transfer_id_, "a", 1, "p", std::nullopt, std::nullopt));
    EXPECT_EQ(init.error().status, 429);
    const auto left = api->limits->gates.pause_left();
    EXPECT_GT(left, c.above);
    EXPECT_LE(left, c.atMost);
  }
}

}  // namespace
}  // namespace tovrel::api
