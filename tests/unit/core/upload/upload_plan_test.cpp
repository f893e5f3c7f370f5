/*
 * Tests validate_upload_plan, which checks an upload-init reply against the requested file size
 * and produces an UploadPlan with a Multipart or SinglePut layout. Each reply is written as JSON
 * text and run through api::read_upload_init_response first, so parsing and validation are tested
 * together. The plan's values are merged from the directUpload, upload and top-level objects of
 * the reply. The checks run in a fixed order, and the first one that fails gives the error. The
 * file also tests is_complete_status, the request paths built by UploadRoute, and
 * resolve_upload_route, which rebuilds a route from a saved state.
 */
#include "core/upload/upload_plan.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/api/uploads.hpp"

namespace tovrel::upload {
namespace {

// Byte sizes in binary units, matching the R2 limits named in the error texts.
constexpr std::uint64_t kMiB = 1ULL << 20;
constexpr std::uint64_t kGiB = 1ULL << 30;
constexpr std::uint64_t kTiB = 1ULL << 40;

Result<UploadPlan> plan_of(std::string_view reply, std::uint64_t size) {
  // A reply that fails to parse is reported as a test failure and also returned as an error, so
  // only validation errors reach the expected-text checks.
  auto raw = api::read_upload_init_response(reply);
  if (!raw) {
    ADD_FAILURE() << reply << ": " << raw.error().text;
    return fail(std::move(raw.error()));
  }
  return validate_upload_plan(std::move(*raw), size);
}

std::string n(std::uint64_t v) {
  return std::to_string(v);
}

// A multipart reply of the given layout, with room for more members.
std::string multipart(std::uint64_t file_size, std::uint64_t part_size, std::uint64_t part_count,
                      std::string_view more = "") {
  // `more` is inserted just before the closing brace, so it must begin with a comma.
  return R"({"uploadId":"u","mode":"s3_multipart","fileSize":)" + n(file_size) + R"(,"partSize":)" +
         n(part_size) + R"(,"partCount":)" + n(part_count) + std::string(more) + "}";
}
std::string single(std::uint64_t file_size, std::uint64_t part_size, std::uint64_t part_count,
                   std::string_view more = R"(,"uploadUrl":"https://s/x")") {
  return R"({"uploadId":"u","mode":"s3_single_put","fileSize":)" + n(file_size) +
         R"(,"partSize":)" + n(part_size) + R"(,"partCount":)" + n(part_count) + std::string(more) +
         "}";
}

struct Refusal {
  const char* what;
  std::string reply;
  std::uint64_t size;
  std::string text;
};

// One row per refusal, in the order the checks run; each row that can also breaks a later rule,
// so that running the checks out of order would show.
TEST(ValidateUploadPlan, RefusalsInCheckOrder) {
  // Every layout error has this prefix. A missing uploadId is reported without it.
  const std::string w = "invalid direct R2 upload plan: ";
  // Traced through the rows: an id of only spaces and a tab counts as missing even with a good
  // nested id. The provider is trimmed and compared without case, so "R2" passes and " s3x " is
  // reported as "s3x". A fileSize given as a digit string is accepted. Twelve MiB in parts of 5
  // MiB needs ceil(12/5)=3 parts, and 10 MiB needs 2. The mode is compared exactly and is not
  // trimmed.
  const Refusal cases[] = {
      {"no upload id anywhere", R"({"mode":"nope"})", 1, "upload plan is missing uploadId"},
      {"blank top-level id beats a good nested one",
       R"({"uploadId":" \t","directUpload":{"uploadId":"good","provider":"r2"}})", 1,
       "upload plan is missing uploadId"},
      {"directUpload without provider", R"({"uploadId":"u","directUpload":{}})", 1,
       w + "canonical directUpload envelope is missing provider"},
      {"provider other than r2", R"({"uploadId":"u","provider":" s3x "})", 1,
       w + "provider must be r2, received s3x"},
      {"provider r2 with more around it", R"({"uploadId":"u","provider":"r2-eu"})", 1,
       w + "provider must be r2, received r2-eu"},
      {"no fileSize", R"({"uploadId":"u","provider":"R2","partSize":0})", 1,
       w + "response is missing fileSize"},
      {"fileSize differs", R"({"uploadId":"u","fileSize":"5"})", 6,
       w + "response fileSize 5 does not match requested size 6"},
      {"no partSize", R"({"uploadId":"u","fileSize":6,"partCount":0})", 6,
       w + "partSize must be greater than zero"},
      {"partSize 0 for a nonempty file", R"({"uploadId":"u","fileSize":6,"partSize":0})", 6,
       w + "partSize must be greater than zero"},
      {"no partCount", R"({"uploadId":"u","fileSize":6,"partSize":6})", 6,
       w + "partCount must be greater than zero"},
      {"partCount 0", R"({"uploadId":"u","fileSize":6,"partSize":6,"partCount":0})", 6,
       w + "partCount must be greater than zero"},
      {"partCount above 10000", R"({"uploadId":"u","fileSize":6,"partSize":6,"partCount":10001})",
       6, w + "partCount exceeds 10000"},
      {"no mode", R"({"uploadId":"u","fileSize":6,"partSize":6,"partCount":1})", 6,
       w + "response is missing upload mode"},
      {"multipart of an empty file", multipart(0, 0, 1), 0,
       w + "multipart files and parts must be nonempty"},
      {"multipart above 5 TiB", multipart(5 * kTiB + 1, 6 * kGiB, 1), 5 * kTiB + 1,
       w + "multipart object exceeds the 5 TiB R2 limit"},
      {"multipart part above 5 GiB", multipart(6 * kGiB, 5 * kGiB + 1, 1), 6 * kGiB,
       w + "multipart partSize exceeds the 5 GiB R2 limit"},
      {"small non-final parts", multipart(10, 5 * kMiB - 1, 2), 10,
       w + "non-final multipart parts must be at least 5 MiB"},
      {"part count does not cover the size", multipart(12 * kMiB, 5 * kMiB, 2), 12 * kMiB,
       w + "layout requires 3 contiguous parts but declares 2"},
      {"too many parts for the size", multipart(10 * kMiB, 5 * kMiB, 3), 10 * kMiB,
       w + "layout requires 2 contiguous parts but declares 3"},
      {"single PUT above 5 GiB", single(5 * kGiB + 1, 5 * kGiB + 1, 2), 5 * kGiB + 1,
       w + "single-PUT object exceeds the 5 GiB R2 limit"},
      {"single PUT of two parts", single(6, 6, 2), 6,
       w + "single-PUT layout must contain exactly one full-length part"},
      {"single PUT part shorter than the file", single(6, 5, 1), 6,
       w + "single-PUT layout must contain exactly one full-length part"},
      {"single PUT without URL", single(6, 6, 1, ""), 6,
       w + "uploadable single-PUT layout is missing its upload URL"},
      {"single PUT with a blank URL", single(6, 6, 1, R"(,"uploadUrl":" \n")"), 6,
       w + "uploadable single-PUT layout is missing its upload URL"},
      {"a status that is not complete still needs the URL",
       single(6, 6, 1, R"(,"status":"completing")"), 6,
       w + "uploadable single-PUT layout is missing its upload URL"},
      {"a nested status does not count", single(6, 6, 1, R"(,"upload":{"status":"complete"})"), 6,
       w + "uploadable single-PUT layout is missing its upload URL"},
      {"mode compared exactly",
       R"({"uploadId":"u","fileSize":6,"partSize":6,"partCount":1,"mode":"S3_MULTIPART"})", 6,
       w + "unsupported upload mode S3_MULTIPART"},
      {"mode not trimmed",
       R"({"uploadId":"u","fileSize":6,"partSize":6,"partCount":1,"mode":" s3_single_put"})", 6,
       w + "unsupported upload mode  s3_single_put"},
  };
  for (const auto& c : cases) {
    auto got = plan_of(c.reply, c.size);
    // Every row must be refused, with the error kind Other and the exact expected text.
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().kind, CoreError::Kind::Other) << c.what;
    EXPECT_EQ(got.error().text, c.text) << c.what;
  }
}

struct Layout {
  const char* what;
  std::string reply;
  std::uint64_t size;
  UploadLayout layout;
};

TEST(ValidateUploadPlan, AcceptedLayouts) {
  // The 5 MiB minimum applies only to non-final parts, so one part may be larger than the file, as
  // in 5 MiB for 100 bytes. 10000 parts is the inclusive cap. 5 TiB in 5 GiB parts is 1024 parts.
  // An empty single PUT of 0/0/1 is accepted, though multipart refuses an empty file. A completed
  // status needs no URL. Multipart drops any single-PUT members.
  const Layout cases[] = {
      {"12 MiB in parts of 5 MiB", multipart(12 * kMiB, 5 * kMiB, 3), 12 * kMiB,
       Multipart{5 * kMiB, 3}},
      {"one small multipart part", multipart(100, 100, 1), 100, Multipart{100, 1}},
      {"one part larger than the file", multipart(100, 5 * kMiB, 1), 100, Multipart{5 * kMiB, 1}},
      {"10000 parts", multipart(10000 * 5 * kMiB, 5 * kMiB, 10000), 10000 * 5 * kMiB,
       Multipart{5 * kMiB, 10000}},
      {"exactly 5 TiB", multipart(5 * kTiB, 5 * kGiB, 1024), 5 * kTiB, Multipart{5 * kGiB, 1024}},
      {"empty single PUT", single(0, 0, 1), 0, SinglePut{"https://s/x", {}, {}}},
      {"exactly 5 GiB single PUT", single(5 * kGiB, 5 * kGiB, 1), 5 * kGiB,
       SinglePut{"https://s/x", {}, {}}},
      {"complete single PUT needs no URL", single(6, 6, 1, R"(,"status":" Completed ")"), 6,
       SinglePut{}},
      {"single PUT keeps its checksum and headers",
       single(6, 6, 1,
              R"(,"uploadUrl":"https://s/y","checksumCRC32":"AAAAAA==","requiredHeaders":)"
              R"({"x-amz-checksum-crc32":"AAAAAA=="},"checksumAlgorithm":"CRC32")"),
       6, SinglePut{"https://s/y", "AAAAAA==", {{"x-amz-checksum-crc32", "AAAAAA=="}}}},
      {"multipart drops single-PUT members",
       multipart(100, 100, 1, R"(,"uploadUrl":"https://s/z","requiredHeaders":{"a":"b"})"), 100,
       Multipart{100, 1}},
      {"upper-case provider with spaces", multipart(100, 100, 1, R"(,"provider":" R2 ")"), 100,
       Multipart{100, 1}},
      {"sizes as digit strings",
       R"({"uploadId":"u","mode":"s3_multipart","fileSize":"100","partSize":" 100","partCount":"+1"})",
       100, Multipart{100, 1}},
  };
  for (const auto& c : cases) {
    auto got = plan_of(c.reply, c.size);
    ASSERT_TRUE(got) << c.what << ": " << got.error().text;
    // Only the layout is compared here; the other plan fields are covered by the tests below.
    EXPECT_EQ(got->layout, c.layout) << c.what;
  }
}

TEST(ValidateUploadPlan, MergesDirectUploadThenUploadThenTopLevel) {
  // Layout facts: directUpload wins, then upload, then the top level, key by key.
  auto p =
      plan_of(R"({"uploadId":"top","status":"pending","mode":"s3_single_put","partSize":1,)"
              R"("fileSize":1,"partCount":2,"contentType":"top/type",)"
              R"("upload":{"uploadId":"up","partSize":3,"partCount":1,"uploadUrl":"https://up"},)"
              R"("directUpload":{"uploadId":"du","provider":"r2","partSize":10,"fileSize":10,)"
              R"("uploadUrl":null,"mode":null}})",
              10);
  ASSERT_TRUE(p) << p.error().text;
  EXPECT_EQ(p->uploadId, "top");  // the id alone prefers the top level
  EXPECT_EQ(p->status, "pending");
  EXPECT_EQ(p->contentType, "top/type");
  EXPECT_EQ(p->layout, UploadLayout(SinglePut{"https://up", {}, {}}));

  // Without a top-level id: directUpload's, then upload's.
  const std::string layout = R"("mode":"s3_multipart","fileSize":100,"partSize":100,"partCount":1)";
  // directUpload's id can arrive under the member "id". Without a top-level id, it beats upload's
  // uploadId.
  auto d = plan_of(
      R"({"directUpload":{"id":"du","provider":"r2"},"upload":{"uploadId":"up"},)" + layout + "}",
      100);
  ASSERT_TRUE(d) << d.error().text;
  EXPECT_EQ(d->uploadId, "du");
  auto u = plan_of(R"({"upload":{"uploadId":" up "},)" + layout + "}", 100);
  ASSERT_TRUE(u) << u.error().text;
  // The id is trimmed only to decide whether it is blank; the value itself is stored untrimmed.
  EXPECT_EQ(u->uploadId, " up ");  // kept as received

  // An empty text or list is carried and wins over a later place.
  auto e = plan_of(multipart(100, 100, 1,
                             R"(,"completedPartNumbers":[1,2],"directUpload":{"provider":"r2",)"
                             R"("completedPartNumbers":[]})"),
                   100);
  // An empty list counts as present, so directUpload's [] wins over the top level's [1,2].
  ASSERT_TRUE(e) << e.error().text;
  EXPECT_TRUE(e->completedPartNumbers.empty());
}

TEST(ValidateUploadPlan, DefaultsAndCarriedValues) {
  struct Batch {
    std::string_view member;
    std::uint32_t expected;
  };
  // maxPartBatchSize defaults to 100 and is clamped to 1..100. For example, 0 becomes 1, 500
  // becomes 100, and the largest 64-bit value, given as a string, also becomes 100.
  for (const Batch b :
       {Batch{"", 100}, Batch{R"(,"maxPartBatchSize":0)", 1},
        Batch{R"(,"maxPartBatchSize":40)", 40}, Batch{R"(,"maxPartBatchSize":500)", 100},
        Batch{R"(,"maxPartBatchSize":"18446744073709551615")", 100}}) {
    auto p = plan_of(multipart(100, 100, 1, b.member), 100);
    ASSERT_TRUE(p) << b.member;
    EXPECT_EQ(p->maxPartBatchSize, b.expected) << b.member;
  }
  struct Type {
    std::string_view member;
    std::string_view expected;
  };
  // A contentType that is missing or blank falls back to the octet-stream default. Otherwise it is
  // kept untrimmed.
  for (const Type t : {Type{"", "application/octet-stream"},
                       Type{R"(,"contentType":"   ")", "application/octet-stream"},
                       Type{R"(,"contentType":" text/plain ")", " text/plain "}}) {
    auto p = plan_of(multipart(100, 100, 1, t.member), 100);
    ASSERT_TRUE(p) << t.member;
    EXPECT_EQ(p->contentType, t.expected) << t.member;
  }
  auto p =
      plan_of(multipart(12 * kMiB, 5 * kMiB, 3,
                        R"(,"completedParts":[{"partNumber":2,"etag":"e2","checksumCRC32":"c"},)"
                        R"({"partNumber":1,"etag":"e1"}],"completedPartNumbers":[2,1,99],)"
                        R"("status":"IN_PROGRESS")"),
              12 * kMiB);
  ASSERT_TRUE(p) << p.error().text;
  // Completed parts and part numbers are carried in the order received. Number 99 is kept although
  // the layout has 3 parts, so this step does not check them against the layout. The status is
  // carried as received as well.
  EXPECT_EQ(p->completedParts,
            (std::vector<api::PartEtag>{{2, "e2", "c"}, {1, "e1", std::nullopt}}));
  EXPECT_EQ(p->completedPartNumbers, (std::vector<std::uint32_t>{2, 1, 99}));
  EXPECT_EQ(p->status, "IN_PROGRESS");
}

TEST(IsCompleteStatus, OnlyCompleteOrCompleted) {
  // Matching ignores case and surrounding whitespace, but the word must be exactly "complete" or
  // "completed": a space inside, a prefix or a suffix makes it fail.
  for (const char* yes : {"complete", "COMPLETED", " Completed\n",
                          "\xe3\x80\x80"
                          "complete"}) {
    EXPECT_TRUE(is_complete_status(yes)) << yes;
  }
  for (const char* no : {"", "completing", "incomplete", "complete d", "COMPLETEDX"}) {
    EXPECT_FALSE(is_complete_status(no)) << no;
  }
}

TEST(UploadRoute, PathsAndToken) {
  // A desktop route has no transfer id, and its init path adds "/init" to the uploads base. A web
  // route nests under the transfer id and posts init to the uploads base itself.
  const UploadRoute desktop = UploadRoute::desktop("st");
  EXPECT_FALSE(desktop.is_web());
  EXPECT_EQ(desktop.sender_token(), "st");
  EXPECT_EQ(desktop.uploads_base().value(), "/api/desktop/v1/uploads");
  EXPECT_EQ(desktop.init_path().value(), "/api/desktop/v1/uploads/init");
  EXPECT_EQ(desktop.upload_target(), (api::UploadTarget{std::nullopt, "st"}));
  const UploadRoute web = UploadRoute::web("t1", "st2");
  EXPECT_TRUE(web.is_web());
  EXPECT_EQ(web.sender_token(), "st2");
  EXPECT_EQ(web.uploads_base().value(), "/api/transfers/t1/uploads");
  EXPECT_EQ(web.init_path().value(), "/api/transfers/t1/uploads");
  EXPECT_EQ(web.upload_target(), (api::UploadTarget{"t1", "st2"}));
}

TEST(UploadRoute, ASavedTransferIdStaysOnePathSegment) {
  // The transfer id is percent-encoded, so "/" and "?" can neither add a path segment nor start a
  // query. An empty id, "." or ".." is refused.
  EXPECT_EQ(UploadRoute::web("../x?y", "st").uploads_base().value(),
            "/api/transfers/..%2Fx%3Fy/uploads");
  for (const char* id : {"", ".", ".."}) {
    auto got = UploadRoute::web(id, "st").init_path();
    ASSERT_FALSE(got) << id;
    EXPECT_EQ(got.error().text, "Invalid resource id.") << id;
  }
}

TEST(ResolveUploadRoute, FromTheSavedState) {
  struct Case {
    std::optional<std::string> transfer_id;
    std::optional<std::string> sender_token;
    std::string_view route;
    Result<UploadRoute> want;
  };
  const auto missing = [](const char* text) { return fail(CoreError::other(text)); };
  // Only the exact route "web" selects the web route; any other text, even "Web" or " web", gives
  // desktop. transferId is required even for desktop, and it is checked before senderToken. Empty
  // strings count as present.
  const Case cases[] = {
      {"t", "s", "web", UploadRoute::web("t", "s")},
      {"t", "s", "desktop", UploadRoute::desktop("s")},
      {"t", "s", "Web", UploadRoute::desktop("s")},
      {"t", "s", " web", UploadRoute::desktop("s")},
      {"t", "s", "", UploadRoute::desktop("s")},
      {"", "", "web", UploadRoute::web("", "")},
      {std::nullopt, std::nullopt, "web", missing("resume state is missing transferId")},
      {std::nullopt, "s", "desktop", missing("resume state is missing transferId")},
      {"t", std::nullopt, "web", missing("resume state is missing senderToken")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_upload_route(c.transfer_id, c.sender_token, c.route), c.want) << c.route;
  }
}

}  // namespace
}  // namespace tovrel::upload
