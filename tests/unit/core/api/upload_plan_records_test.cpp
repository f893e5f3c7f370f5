/*
 * Tests read_upload_init_response and the decoding of PartEtag, the records an upload-init reply
 * is read into. The decoder takes either a JSON object or a positional array. In an object, names
 * and their aliases map to fields and unknown keys are skipped. read() fails the test on refusal,
 * while refusal() returns the error text or a <decoded> marker. That lets the tables check exact
 * messages, positions included, and that reply strings stay out of them.
 */
#include "core/api/upload_plan_records.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/json/decode.hpp"

namespace tovrel::api {
namespace {

// On refusal the test is marked failed and a default record comes back, so the caller's checks
// still run.
UploadInitRaw read(std::string_view body) {
  auto got = read_upload_init_response(body);
  EXPECT_TRUE(got) << body << ": " << got.error().text;
  return got.value_or(UploadInitRaw{});
}

// Collapses success to a fixed marker, so one string comparison covers both outcomes.
std::string refusal(std::string_view body) {
  auto got = read_upload_init_response(body);
  return got ? std::string("<decoded>") : got.error().text;
}

TEST(UploadInitRaw, AFullReply) {
  const UploadInitRaw r = read(R"({
    "id": "up-1", "status": "pending", "provider": "r2", "mode": "s3_multipart",
    "fileSize": "12582912", "partSize": 5242880, "partCount": 3, "maxPartBatchSize": 50,
    "contentType": "text/plain", "checksumCRC32": "AAAAAA==", "checksumAlgorithm": "CRC32",
    "completedParts": [{"partNumber": 1, "etag": "\"e1\"", "checksumCRC32": "c1", "x": [1]}],
    "completedPartNumbers": [1], "requiredHeaders": {"h": "v", "h2": "w"},
    "uploadUrl": null, "extra": {"nested": [true, {"uploadId": 5}]},
    "directUpload": {"provider": "r2", "partSize": "5242880", "unknown": {}, "uploadId": null}
  })");
  // The id key fills uploadId.
  EXPECT_EQ(r.uploadId, "up-1");
  EXPECT_EQ(r.status, "pending");
  // The size arrived as a decimal string and is read as a number.
  EXPECT_EQ(r.fileSize, 12582912u);
  EXPECT_EQ(r.partCount, 3u);
  EXPECT_EQ(r.maxPartBatchSize, 50u);
  // checksumCRC32 fills checksumCrc32.
  EXPECT_EQ(r.checksumCrc32, "AAAAAA==");
  EXPECT_EQ(r.uploadUrl, std::nullopt);
  ASSERT_TRUE(r.completedParts);
  // Unknown keys are skipped at every depth, including the x inside a part.
  EXPECT_EQ(*r.completedParts, (std::vector<PartEtag>{{1, "\"e1\"", "c1"}}));
  EXPECT_EQ(r.requiredHeaders, (std::map<std::string, std::string>{{"h", "v"}, {"h2", "w"}}));
  // upload was absent, so it stays nullopt, while directUpload decodes its string partSize and
  // null uploadId.
  EXPECT_EQ(r.upload, std::nullopt);
  ASSERT_TRUE(r.directUpload);
  EXPECT_EQ(r.directUpload->provider, "r2");
  EXPECT_EQ(r.directUpload->partSize, 5242880u);
  EXPECT_EQ(r.directUpload->uploadId, std::nullopt);
}

TEST(UploadInitRaw, AbsentNullAndEmptyForms) {
  // An empty object, and null for any field, equal the default record.
  EXPECT_EQ(read("{}"), UploadInitRaw{});
  EXPECT_EQ(read(R"({"fileSize":1048576})").fileSize, read(R"({"fileSize":"1048576"})").fileSize);
  EXPECT_EQ(read(R"({"fileSize":null,"requiredHeaders":null,"upload":null,"completedParts":null})"),
            UploadInitRaw{});
  // An empty array is accepted for a member and gives one with every field at its default.
  const UploadInitRaw empty_member = read(R"({"upload":[]})");
  ASSERT_TRUE(empty_member.upload);
  EXPECT_EQ(*empty_member.upload, DirectUploadRaw{});
  // The array form: values in declaration order, the upload id at least.
  const UploadInitRaw arr = read(R"(["u1","complete",null,{"mode":"m"}])");
  EXPECT_EQ(arr.uploadId, "u1");
  EXPECT_EQ(arr.status, "complete");
  ASSERT_TRUE(arr.directUpload);
  EXPECT_EQ(arr.directUpload->mode, "m");
  // In a member array the fourth value is the file size, after the upload id, provider and mode.
  const UploadInitRaw member_array = read(R"({"upload":["u2","r2","s3_single_put",7]})");
  ASSERT_TRUE(member_array.upload);
  EXPECT_EQ(member_array.upload->fileSize, 7u);
}

TEST(UploadInitRaw, TheSharedFactsFollowEachRecordsOwnFieldsInTheArrayForm) {
  // Seventeen values: the upload id, the status, the two members, then the shared facts.
  const UploadInitRaw top =
      read(R"(["u","done",null,null,"r2","m","1","2","3","url",[[1,"e"]],[1],"4","t","c","a",)"
           R"({"h":"v"}])");
  EXPECT_EQ(top.uploadId, "u");
  EXPECT_EQ(top.status, "done");
  EXPECT_EQ(top.provider, "r2");
  EXPECT_EQ(top.mode, "m");
  EXPECT_EQ(top.fileSize, 1u);
  EXPECT_EQ(top.partCount, 3u);
  EXPECT_EQ(top.uploadUrl, "url");
  // A two-element part array leaves its checksum absent.
  EXPECT_EQ(top.completedParts, (std::vector<PartEtag>{{1, "e", std::nullopt}}));
  EXPECT_EQ(top.maxPartBatchSize, 4u);
  EXPECT_EQ(top.checksumAlgorithm, "a");
  EXPECT_EQ(top.requiredHeaders, (std::map<std::string, std::string>{{"h", "v"}}));
  // Fourteen in a member: the upload id, then the same facts in the same order.
  const UploadInitRaw nested = read(
      R"({"directUpload":["u","r2","m","1","2","3","url",null,[1],"4","t","c","a",{"h":"v"}]})");
  ASSERT_TRUE(nested.directUpload);
  // Copying the top record into a DirectUploadRaw keeps only the shared fields; completedParts is
  // cleared because the member gave null there.
  DirectUploadRaw facts = top;  // the top level's own copy of the shared fields
  facts.completedParts.reset();
  EXPECT_EQ(*nested.directUpload, facts);
  // Eighteen values are one too many: the decoder stops after seventeen and reports trailing
  // characters.
  EXPECT_EQ(refusal(R"(["u",null,null,null,null,null,null,null,null,null,null,null,null,null,)"
                    R"(null,null,null,null])"),
            "trailing characters at line 1 column 86");
}

TEST(UploadInitRaw, Refusals) {
  struct Case {
    std::string_view body;
    std::string_view text;
  };
  // An alias and its canonical key count as one field given twice, reported under the canonical
  // name. The column is that of the repeated key's closing quote, e.g. 20 in the first case.
  // 4294967296 is 2^32, one above the largest u32. A member array of fifteen values fails on its
  // first, which must be the upload id string. Fifteen nulls fill the fourteen slots and then meet
  // trailing characters.
  const Case cases[] = {
      {R"({"id":"a","uploadId":"b"})", "duplicate field `uploadId` at line 1 column 20"},
      {R"({"checksumCRC32":"a","checksumCrc32":"b"})",
       "duplicate field `checksumCrc32` at line 1 column 36"},
      {R"({"directUpload":{"uploadId":"a","id":"b"}})",
       "duplicate field `uploadId` at line 1 column 36"},
      {R"({"status":"a","status":"b"})", "duplicate field `status` at line 1 column 22"},
      {R"([])",
       "invalid length 0, expected struct UploadInitRaw with 17 elements at line 1 column 2"},
      {R"({"completedPartNumbers":["1"]})",
       "invalid type: a string, expected u32 at line 1 column 28"},
      {R"({"completedPartNumbers":[4294967296]})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 35"},
      {R"({"completedParts":[{"partNumber":"1","etag":"e"}]})",
       "invalid type: a string, expected u32 at line 1 column 36"},
      {R"({"completedParts":[{"etag":"e"}]})", "missing field `partNumber` at line 1 column 31"},
      {R"({"completedParts":[{}]})", "missing field `partNumber` at line 1 column 21"},
      {R"({"completedParts":[{"partNumber":1,"etag":null}]})",
       "invalid type: null, expected a string at line 1 column 46"},
      {R"({"completedParts":[[1]]})",
       "invalid length 1, expected struct PartEtag with 3 elements at line 1 column 22"},
      {R"({"requiredHeaders":{"a":null}})",
       "invalid type: null, expected a string at line 1 column 28"},
      // A size given as a string that is not a number is quoted: it is a size, never a secret.
      {R"({"fileSize":"12x"})",
       "invalid u64 '12x': invalid digit found in string at line 1 column 17"},
      {R"({"directUpload":{"partCount":" "}})",
       "invalid u64 ' ': cannot parse integer from empty string at line 1 column 32"},
      {R"({"fileSize":true})",
       "invalid type: boolean `true`, expected an unsigned integer or a string of decimal digits "
       "at line 1 column 16"},
      {R"({"upload":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15]})",
       "invalid type: integer `1`, expected a string at line 1 column 12"},
      {R"({"upload":[null,null,null,null,null,null,null,null,null,null,null,null,null,null,1]})",
       "trailing characters at line 1 column 82"},
      {R"({"upload":5})",
       "invalid type: integer `5`, expected struct DirectUploadRaw at line 1 "
       "column 11"},
      {R"("x")", "invalid type: a string, expected struct UploadInitRaw at line 1 column 3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(c.body), c.text) << c.body;
  }
}

TEST(UploadInitRaw, FailuresNeverQuoteTheReplysStrings) {
  // A presigned URL in the wrong place must not reach an error message.
  for (const char* body : {R"({"upload":"https://s.example/o?X-Amz-Signature=SECRET"})",
                           R"({"uploadUrl":["https://s.example/o?X-Amz-Signature=SECRET"]})",
                           R"(["u",null,null,null,null,null,null,null,null,null,)"
                           R"("https://s.example/o?X-Amz-Signature=SECRET"])"}) {
    // Each body must be refused, and the signed URL's query must not appear in the message,
    // whether it sits in a member, an array or a positional slot.
    const std::string text = refusal(body);
    EXPECT_NE(text, "<decoded>") << body;
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  }
  // A size field holds a size, never a secret: what stands there is quoted, whatever it is.
  EXPECT_EQ(refusal(R"({"fileSize":"https://s.example/o?X-Amz-Signature=SECRET"})"),
            "invalid u64 'https://s.example/o?X-Amz-Signature=SECRET': invalid digit found in "
            "string at line 1 column 56");
}

TEST(PartEtag, RecordRules) {
  // The array form accepts two values, leaving the checksum absent; one value is too few.
  auto p = json::decode<PartEtag>(R"([3,"e"])");
  ASSERT_TRUE(p) << p.error().text;
  EXPECT_EQ(*p, (PartEtag{3, "e", std::nullopt}));
  EXPECT_EQ(json::decode<PartEtag>(R"({"etag":"e","partNumber":2,"checksumCrc32":null})").value(),
            (PartEtag{2, "e", std::nullopt}));
  EXPECT_EQ(json::decode<PartEtag>(R"([1])").error().text,
            "invalid length 1, expected struct PartEtag with 3 elements at line 1 column 3");
  // Negative part numbers are out of u32 range.
  EXPECT_EQ(json::decode<PartEtag>(R"({"partNumber":-1,"etag":"e"})").error().text,
            "invalid value: integer `-1`, expected u32 at line 1 column 16");
  // Decoding from an already parsed value finds the alias clash too, but has no line and column to
  // add.
  EXPECT_EQ(json::decode_value<PartEtag>(
                {{"checksumCRC32", "a"}, {"checksumCrc32", "b"}, {"partNumber", 1}, {"etag", "e"}})
                .error()
                .text,
            "duplicate field `checksumCrc32`");
}

}  // namespace
}  // namespace tovrel::api
