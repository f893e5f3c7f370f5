#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/downloads.hpp"
#include "core/api/incoming.hpp"
#include "core/api/manifest.hpp"
#include "core/api/request_pipeline.hpp"
#include "core/api/upload_calls.hpp"
#include "core/api/watch_sessions.hpp"
#include "core/json/decode.hpp"

namespace tovrel::api {
namespace {

// The reader's message without its " at line {} column {}" suffix ("<decoded>" on success).
template <class T>
std::string fault_of(std::string_view text) {
  auto got = json::decode<T>(text);
  if (got) {
    return "<decoded>";
  }
  const std::string& t = got.error().text;
  return t.substr(0, t.rfind(" at line "));
}

struct Refusal {
  std::string (*read)(std::string_view);
  std::string_view text;
  std::string_view fault;
};

TEST(ServiceRecords, RefusalsNameTheFirstFault) {
  const Refusal cases[] = {
      // RegisterFileResp: one required text, no alias.
      {fault_of<RegisterFileResp>, R"({})", "missing field `fileId`"},
      {fault_of<RegisterFileResp>, R"({"id":"f1"})", "missing field `fileId`"},
      {fault_of<RegisterFileResp>, R"({"fileId":"a","fileId":"b"})", "duplicate field `fileId`"},
      {fault_of<RegisterFileResp>, R"([])",
       "invalid length 0, expected struct RegisterFileResp with 1 element"},
      {fault_of<RegisterFileResp>, "", "<any>"},
      // SignPartsResp and its SignedPartUrl entries.
      {fault_of<SignPartsResp>, R"({"expiresInSeconds":5})", "missing field `urls`"},
      {fault_of<SignPartsResp>, R"({"urls":null})", "invalid type: null, expected a sequence"},
      {fault_of<SignPartsResp>, R"([])",
       "invalid length 0, expected struct SignPartsResp with 2 elements"},
      {fault_of<SignPartsResp>, R"({"urls":[{"url":"u"}]})", "missing field `partNumber`"},
      {fault_of<SignPartsResp>, R"({"urls":[{}]})", "missing field `partNumber`"},
      {fault_of<SignPartsResp>, R"({"urls":[{"partNumber":1}]})", "missing field `url`"},
      {fault_of<SignPartsResp>, R"({"urls":[[1]]})",
       "invalid length 1, expected struct SignedPartUrl with 5 elements"},
      {fault_of<SignPartsResp>, R"({"urls":[{"partNumber":"1","url":"u"}]})",
       "invalid type: a string, expected u32"},
      {fault_of<SignPartsResp>, R"({"urls":[{"partNumber":-1,"url":"u"}]})", "<any>"},
      {fault_of<SignPartsResp>, R"({"urls":[{"partNumber":4294967296,"url":"u"}]})", "<any>"},
      {fault_of<SignPartsResp>, R"({"urls":[{"partNumber":1.0,"url":"u"}]})", "<any>"},
      {fault_of<SignPartsResp>, R"({"urls":[{"partNumber":1e0,"url":"u"}]})", "<any>"},
      {fault_of<SignPartsResp>,
       R"({"urls":[{"partNumber":1,"url":"u","checksumCRC32":"a","checksumCrc32":"b"}]})",
       "duplicate field `checksumCrc32`"},
      {fault_of<SignPartsResp>, R"({"urls":[{"partNumber":1,"url":"u","requiredHeaders":null}]})",
       "invalid type: null, expected a map"},
      {fault_of<SignPartsResp>,
       R"({"urls":[{"partNumber":1,"url":"u","requiredHeaders":{"a":null}}]})",
       "invalid type: null, expected a string"},
      // FinalizeResp.
      {fault_of<FinalizeResp>, R"({"link":"x"})", "missing field `url`"},
      {fault_of<FinalizeResp>, R"({"url":"a","url":"b"})", "duplicate field `url`"},
      {fault_of<FinalizeResp>, R"([])",
       "invalid length 0, expected struct FinalizeResp with 1 element"},
      // DownloadCreateResp and the first manifest page inside it (read from the text).
      {fault_of<DownloadCreateResp>, R"({"manifest":null})", "missing field `downloadId`"},
      {fault_of<DownloadCreateResp>, R"([])",
       "invalid length 0, expected struct DownloadCreateResp with 2 elements"},
      {fault_of<DownloadCreateResp>, R"({"downloadId":"d","manifest":5})",
       "invalid type: integer `5`, expected struct Manifest"},
      {fault_of<DownloadCreateResp>, R"({"downloadId":"d","manifest":{"files":null}})",
       "invalid type: null, expected a sequence"},
      {fault_of<DownloadCreateResp>,
       R"({"downloadId":"d","manifest":{"files":[{"id":"a","fileId":"b","name":"n","size":1,"url":"u"}]}})",
       "duplicate field `fileId`"},
      {fault_of<DownloadCreateResp>,
       R"({"downloadId":"d","manifest":{"files":[{"name":"n","size":1,"sizeBytes":1,"url":"u"}]}})",
       "duplicate field `sizeBytes`"},
      {fault_of<DownloadCreateResp>, R"({"downloadId":"d","manifest":{"files":[{}]}})",
       "missing field `fileName`"},
      {fault_of<DownloadCreateResp>,
       R"({"downloadId":"d","manifest":{"files":[{"fileName":"n","url":"u"}]}})",
       "missing field `sizeBytes`"},
      {fault_of<DownloadCreateResp>,
       R"({"downloadId":"d","manifest":{"files":[{"fileName":"n","sizeBytes":"3"}]}})",
       "missing field `url`"},
      {fault_of<DownloadCreateResp>,
       R"({"downloadId":"d","manifest":{"files":[{"name":"n","size":1,"url":"u","crc32":5}]}})",
       "invalid type: integer `5`, expected a string"},
      {fault_of<DownloadCreateResp>,
       R"({"downloadId":"d","manifest":{"files":[{"name":"n","size":null,"url":"u"}]}})", "<any>"},
      {fault_of<DownloadCreateResp>,
       R"({"downloadId":"d","manifest":{"files":[["i","n",null,1]]}})",
       "invalid length 4, expected struct ManifestFile with 8 elements"},
      // IncomingPage, LivePackage, LiveFile.
      {fault_of<IncomingPage>, R"({"nextCursor":null})", "missing field `packages`"},
      {fault_of<IncomingPage>, R"({"packages":null})", "invalid type: null, expected a sequence"},
      {fault_of<IncomingPage>, R"([[]])",
       "invalid length 1, expected struct IncomingPage with 2 elements"},
      {fault_of<LivePackage>, R"({"folderName":"f"})", "missing field `id`"},
      {fault_of<LivePackage>, R"({"id":"p","folderName":"f"})", "missing field `status`"},
      {fault_of<LivePackage>, R"({"id":"p","status":"s"})", "missing field `folderName`"},
      {fault_of<LivePackage>, R"({"id":"p","id":"q","status":"s","folderName":"f"})",
       "duplicate field `id`"},
      {fault_of<LivePackage>, R"({"id":"p","status":"s","folderName":"f","closed":null})",
       "invalid type: null, expected a boolean"},
      {fault_of<LivePackage>, R"({"id":"p","status":"s","folderName":"f","files":null})",
       "invalid type: null, expected a sequence"},
      {fault_of<LivePackage>, R"({"id":5,"status":"s","folderName":"f"})",
       "invalid type: integer `5`, expected a string"},
      {fault_of<LivePackage>, R"(["p"])",
       "invalid length 1, expected struct LivePackage with 6 elements"},
      {fault_of<LivePackage>, R"(["p","t","s"])",
       "invalid length 3, expected struct LivePackage with 6 elements"},
      {fault_of<LivePackage>, R"("p")", "invalid type: string \"p\", expected struct LivePackage"},
      {fault_of<LiveFile>, R"({"name":"n","sizeBytes":1,"crc32":"c"})", "missing field `fileId`"},
      {fault_of<LiveFile>, R"({"fileId":"f","name":"n","sizeBytes":1})", "missing field `crc32`"},
      {fault_of<LiveFile>, R"({"fileId":"f","name":"n","sizeBytes":1,"crc32":7})",
       "invalid type: integer `7`, expected a string"},
      {fault_of<LiveFile>, R"(["f","n",1])",
       "invalid length 3, expected struct LiveFile with 4 elements"},
      // WatchSession: both texts required, slug may be absent but not null.
      {fault_of<WatchSession>, R"({})", "missing field `transferId`"},
      {fault_of<WatchSession>, R"({"transferId":"t"})", "missing field `senderToken`"},
      {fault_of<WatchSession>, R"({"transferId":"t","senderToken":"s","slug":null})",
       "invalid type: null, expected a string"},
      {fault_of<WatchSession>, R"(["t"])",
       "invalid length 1, expected struct WatchSession with 3 elements"},
      {fault_of<WatchSession>, R"(5)", "invalid type: integer `5`, expected struct WatchSession"},
  };
  for (const auto& c : cases) {
    const std::string got = c.read(c.text);
    if (c.fault == "<any>") {
      EXPECT_NE(got, "<decoded>") << c.text;
    } else {
      EXPECT_EQ(got, c.fault) << c.text;
    }
  }
}

TEST(ServiceRecords, UploadCallRepliesReadAliasesDefaultsAndArrayForms) {
  auto signed_parts = json::decode<SignPartsResp>(
      R"({"x":[{"y":1}],"urls":[{"url":"https://s/1","partNumber":4294967295,)"
      R"("contentLength":"5242880","checksumCRC32":"AAAAAQ==","requiredHeaders":{"h":"v"}},)"
      R"([2,"https://s/2"]]})");
  ASSERT_TRUE(signed_parts) << signed_parts.error().text;
  ASSERT_EQ(signed_parts->urls.size(), 2u);
  EXPECT_EQ(signed_parts->urls[0],
            (SignedPartUrl{4294967295u, "https://s/1", 5242880u, "AAAAAQ==", {{"h", "v"}}}));
  EXPECT_EQ(signed_parts->urls[1], (SignedPartUrl{2, "https://s/2", {}, {}, {}}));
  EXPECT_EQ(signed_parts->expiresInSeconds, std::nullopt);

  auto with_expiry = json::decode<SignPartsResp>(R"([[],"900"])");
  ASSERT_TRUE(with_expiry) << with_expiry.error().text;
  EXPECT_EQ(with_expiry->expiresInSeconds, 900u);
  auto null_expiry = json::decode<SignPartsResp>(R"({"urls":[],"expiresInSeconds":null})");
  ASSERT_TRUE(null_expiry) << null_expiry.error().text;
  EXPECT_EQ(null_expiry->expiresInSeconds, std::nullopt);

  EXPECT_EQ(json::decode<RegisterFileResp>(R"(["f-1"])")->fileId, "f-1");
  EXPECT_EQ(json::decode<RegisterFileResp>(R"({"id":"x","fileId":"f-2"})")->fileId, "f-2");
  EXPECT_EQ(json::decode<FinalizeResp>(R"({"url":"https://t/t/abc123","ok":true})")->url,
            "https://t/t/abc123");
}

TEST(ServiceRecords, DownloadCreateRespCarriesAnOptionalFirstPage) {
  for (const char* text : {R"({"downloadId":"d1"})", R"({"downloadId":"d1","manifest":null})",
                           R"(["d1"])", R"(["d1",null])"}) {
    auto r = json::decode<DownloadCreateResp>(text);
    ASSERT_TRUE(r) << text << ": " << r.error().text;
    EXPECT_EQ(*r, (DownloadCreateResp{"d1", std::nullopt})) << text;
  }

  auto r = json::decode<DownloadCreateResp>(
      R"({"downloadId":"d2","manifest":{"title":"T","transfer":{"k":[1]},"nextCursor":"c1",)"
      R"("files":[{"mediaId":"m","name":"a.txt","size":"7","url":"u","rangeSupported":null,)"
      R"("crc32":null,"relativePath":"d/a.txt","expiresAt":"e"},)"
      R"({"fileName":"b","sizeBytes":0,"url":"v","rangeSupported":false}]}})");
  ASSERT_TRUE(r) << r.error().text;
  ASSERT_TRUE(r->manifest);
  const Manifest& m = *r->manifest;
  EXPECT_EQ(m.title, "T");
  EXPECT_EQ(m.nextCursor, "c1");
  EXPECT_EQ(m.transfer, nlohmann::json::parse(R"({"k":[1]})"));
  EXPECT_EQ(m.downloadId, std::nullopt);
  ASSERT_EQ(m.files.size(), 2u);
  EXPECT_EQ(m.files[0],
            (ManifestFile{"m", "a.txt", "d/a.txt", 7, std::nullopt, "u", "e", std::nullopt}));
  EXPECT_EQ(m.files[1], (ManifestFile{std::nullopt, "b", std::nullopt, 0, std::nullopt, "v",
                                      std::nullopt, false}));

  auto empty = json::decode<Manifest>("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Manifest{});
}

TEST(ServiceRecords, ManifestFromAParsedTreeSeesOnlyAliasDuplicatesAndHasNoPosition) {
  auto both = json::decode_value<Manifest>(nlohmann::json::parse(
      R"({"files":[{"id":"a","fileId":"b","name":"n","size":1,"url":"u"}]})"));
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().text, "duplicate field `fileId`");

  // The tree already kept the last of two equal keys.
  auto twice = json::decode_value<Manifest>(nlohmann::json::parse(R"({"title":"a","title":"b"})"));
  ASSERT_TRUE(twice) << twice.error().text;
  EXPECT_EQ(twice->title, "b");

  auto missing = json::decode_value<Manifest>(
      nlohmann::json::parse(R"({"files":[{"fileName":"n","sizeBytes":1}]})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "missing field `url`");
}

TEST(ServiceRecords, IncomingRecordsReadDefaultsAndNulls) {
  auto page = json::decode<IncomingPage>(
      R"({"packages":[{"id":"p1","title":null,"status":"DRAFT","folderName":"F","x":{}},)"
      R"(["p2","T","READY","G",true,[["f","n","12","0000abcd"]]]],"nextCursor":""})");
  ASSERT_TRUE(page) << page.error().text;
  EXPECT_EQ(page->nextCursor, "");
  ASSERT_EQ(page->packages.size(), 2u);
  EXPECT_EQ(page->packages[0], (LivePackage{"p1", std::nullopt, "DRAFT", "F", false, {}}));
  EXPECT_EQ(page->packages[1],
            (LivePackage{"p2", "T", "READY", "G", true, {{"f", "n", 12, "0000abcd"}}}));

  auto last = json::decode<IncomingPage>(R"({"packages":[]})");
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, IncomingPage{});
  auto array_form = json::decode<IncomingPage>(R"([[],null])");
  ASSERT_TRUE(array_form);
  EXPECT_EQ(*array_form, IncomingPage{});

  auto file = json::decode<LiveFile>(R"({"fileId":"f","name":"n","sizeBytes":"42","crc32":"c"})");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->sizeBytes, 42u);
}

TEST(ServiceRecords, WatchSessionSlugDefaultsToEmpty) {
  for (const char* text : {R"({"senderToken":"s","transferId":"t"})", R"(["t","s"])"}) {
    auto w = json::decode<WatchSession>(text);
    ASSERT_TRUE(w) << text << ": " << w.error().text;
    EXPECT_EQ(*w, (WatchSession{"t", "s", ""}));
  }
  EXPECT_EQ(json::decode<WatchSession>(R"(["t","s","abc123"])")->slug, "abc123");
}

// Replies that carry a token, a presigned URL or a share link are never quoted in errors.
TEST(ServiceRecords, SecretBearingRepliesAreNotQuotedInErrors) {
  const std::string secret = "sig-7f3a9";
  // The error of a reply that must not decode.
  auto error_of = [](auto result) {
    return result ? std::string("<decoded>") : result.error().text;
  };
  const std::pair<std::string_view, std::string> outcomes[] = {
      {"SignPartsResp", error_of(decode_api_reply<SignPartsResp>(
                            "/p", R"({"urls":[{"partNumber":")" + secret + R"(","url":"u"}]})"))},
      {"SignPartsResp/url", error_of(decode_api_reply<SignPartsResp>(
                                "/p", R"({"k":")" + secret + R"(","urls":[{"partNumber":1}]})"))},
      {"FinalizeResp",
       error_of(decode_api_reply<FinalizeResp>("/p", R"({"url":[")" + secret + R"("]})"))},
      {"DownloadCreateResp",
       error_of(decode_api_reply<DownloadCreateResp>(
           "/p", R"({"downloadId":"d","manifest":{"files":[{"url":")" + secret + R"("}]}})"))},
      {"Manifest",
       error_of(decode_api_reply<Manifest>("/p", R"({"files":[{"url":")" + secret + R"("}]})"))},
      {"WatchSession",
       error_of(decode_api_reply<WatchSession>("/p", R"({"senderToken":")" + secret + R"("})"))},
      {"WatchSession/type", error_of(decode_api_reply<WatchSession>("/p", "\"" + secret + "\""))},
  };
  for (const auto& [name, text] : outcomes) {
    EXPECT_TRUE(text.starts_with("unexpected response from /p: ")) << name << ": " << text;
    EXPECT_TRUE(text.ends_with(" (body: )")) << name << ": " << text;
    EXPECT_EQ(text.find(secret), std::string::npos) << name << ": " << text;
  }

  // A reply without secrets keeps its excerpt.
  auto plain = decode_api_reply<RegisterFileResp>("/p", R"({"name":"a.txt"})");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().text,
            "unexpected response from /p: missing field `fileId` at line 1 column 16 "
            "(body: {\"name\":\"a.txt\"})");
}

TEST(ServiceRecords, IncomingPageWrittenFormKeepsDeclarationOrderAndNulls) {
  EXPECT_EQ(write_incoming_page(IncomingPage{}), R"({"packages":[],"nextCursor":null})");
  IncomingPage page{{{"p1", std::nullopt, "DRAFT", "F", false, {}},
                     {"p2", "T\"", "READY", "G", true, {{"f", "n", 12, "0000abcd"}}}},
                    "c-2"};
  EXPECT_EQ(write_incoming_page(page),
            R"({"packages":[{"id":"p1","title":null,"status":"DRAFT","folderName":"F",)"
            R"("closed":false,"files":[]},{"id":"p2","title":"T\"","status":"READY",)"
            R"("folderName":"G","closed":true,"files":[{"fileId":"f","name":"n","sizeBytes":12,)"
            R"("crc32":"0000abcd"}]}],"nextCursor":"c-2"})");
}

}  // namespace
}  // namespace tovrel::api
