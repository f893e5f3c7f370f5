/*
 * Tests how service replies decode into records and how the incoming-transfer calls behave. The
 * record tests decode replies from text with `json::decode`, which adds a position to errors, or
 * from an already parsed tree with `json::decode_value`, which does not. They cover required
 * fields, aliases, defaults, nulls and the positional array form of each record.
 * `decode_api_reply` wraps a failure with the request path and a body excerpt. The excerpt is left
 * empty for record types that carry tokens or links. The `IncomingCalls` tests first set up the
 * local fake service through `control`, then sign in, then check the calls and the service's
 * request log read back through `requests`.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/auth_calls.hpp"
#include "core/api/downloads.hpp"
#include "core/api/incoming.hpp"
#include "core/api/manifest.hpp"
#include "core/api/request_pipeline.hpp"
#include "core/api/upload_calls.hpp"
#include "core/api/watch_sessions.hpp"
#include "core/json/decode.hpp"
#include "tests/unit/core/api/fake_service.hpp"

namespace tovrel::api {
namespace {

// The reader's message without its " at line {} column {}" suffix ("<decoded>" on success).
template <class T>
std::string fault_of(std::string_view text) {
  // Text input, so a failure message ends with the reader's position suffix.
  auto got = json::decode<T>(text);
  if (got) {
    return "<decoded>";
  }
  const std::string& t = got.error().text;
  return t.substr(0, t.rfind(" at line "));
}

// One malformed reply: the reader to run, the text it gets, and the expected fault. The fault
// "<any>" accepts any failure, as long as the text does not decode.
struct Refusal {
  std::string (*read)(std::string_view);
  std::string_view text;
  std::string_view fault;
};

// The "expected struct X with N elements" messages give each record's field count in array form.
// The cases also show that missing fields are reported in declaration order, for example
// `partNumber` before `url` and `fileName` before `sizeBytes` and `url`. In manifest files,
// "id"/"fileId", "name"/"fileName" and "size"/"sizeBytes" are two spellings of one field, and so
// are "checksumCRC32"/"checksumCrc32" in part URLs. In `RegisterFileResp`, "id" is not a spelling
// of `fileId`.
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
  // Each case streams its input text, so a failed expectation shows which reply it came from.
  for (const auto& c : cases) {
    const std::string got = c.read(c.text);
    // Used for inputs such as -1, 4294967296, 1.0, 1e0 or empty text, which only need to be
    // refused whatever the message says.
    if (c.fault == "<any>") {
      EXPECT_NE(got, "<decoded>") << c.text;
    } else {
      EXPECT_EQ(got, c.fault) << c.text;
    }
  }
}

// Unknown keys such as "x" are skipped. `partNumber` accepts the full u32 range, up to 4294967295.
// `contentLength` accepts a numeric string. An entry in array form may leave out its trailing
// optional fields.
TEST(ServiceRecords, UploadCallRepliesReadAliasesDefaultsAndArrayForms) {
  auto signed_parts = json::decode<SignPartsResp>(
      R"({"x":[{"y":1}],"urls":[{"url":"https://s/1","partNumber":4294967295,)"
      R"("contentLength":"5242880","checksumCRC32":"AAAAAQ==","requiredHeaders":{"h":"v"}},)"
      R"([2,"https://s/2"]]})");
  ASSERT_TRUE(signed_parts) << signed_parts.error().text;
  ASSERT_EQ(signed_parts->urls.size(), 2u);
  // The field order follows the brace initialiser: part number, URL, content length, checksum,
  // required headers.
  EXPECT_EQ(signed_parts->urls[0],
            (SignedPartUrl{4294967295u, "https://s/1", 5242880u, "AAAAAQ==", {{"h", "v"}}}));
  EXPECT_EQ(signed_parts->urls[1], (SignedPartUrl{2, "https://s/2", {}, {}, {}}));
  // With `expiresInSeconds` absent the result is nullopt, not zero.
  EXPECT_EQ(signed_parts->expiresInSeconds, std::nullopt);

  // Array form is `[urls, expiresInSeconds]`; the string "900" is read as the number 900.
  auto with_expiry = json::decode<SignPartsResp>(R"([[],"900"])");
  ASSERT_TRUE(with_expiry) << with_expiry.error().text;
  EXPECT_EQ(with_expiry->expiresInSeconds, 900u);
  auto null_expiry = json::decode<SignPartsResp>(R"({"urls":[],"expiresInSeconds":null})");
  ASSERT_TRUE(null_expiry) << null_expiry.error().text;
  EXPECT_EQ(null_expiry->expiresInSeconds, std::nullopt);

  // A one-element array fills the one required text.
  EXPECT_EQ(json::decode<RegisterFileResp>(R"(["f-1"])")->fileId, "f-1");
  // "id" is an unknown key here, so it is ignored and does not collide with "fileId".
  EXPECT_EQ(json::decode<RegisterFileResp>(R"({"id":"x","fileId":"f-2"})")->fileId, "f-2");
  // The unknown "ok" is skipped.
  EXPECT_EQ(json::decode<FinalizeResp>(R"({"url":"https://t/t/abc123","ok":true})")->url,
            "https://t/t/abc123");
}

// Leaving the manifest out and sending null give the same nullopt, in object form and in array
// form.
TEST(ServiceRecords, DownloadCreateRespCarriesAnOptionalFirstPage) {
  for (const char* text : {R"({"downloadId":"d1"})", R"({"downloadId":"d1","manifest":null})",
                           R"(["d1"])", R"(["d1",null])"}) {
    auto r = json::decode<DownloadCreateResp>(text);
    ASSERT_TRUE(r) << text << ": " << r.error().text;
    EXPECT_EQ(*r, (DownloadCreateResp{"d1", std::nullopt})) << text;
  }

  // This reply mixes aliases ("name", "size", "mediaId") with canonical names. It gives the size
  // as the string "7" and sends null for the optional `rangeSupported` and `crc32`. `transfer` is
  // kept as an uninterpreted JSON tree.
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
  // The manifest carries its own optional `downloadId`, and nothing copies the outer one into it.
  EXPECT_EQ(m.downloadId, std::nullopt);
  ASSERT_EQ(m.files.size(), 2u);
  // The first file's optional `crc32` and `rangeSupported` are nullopt because the reply sent null
  // for them.
  EXPECT_EQ(m.files[0],
            (ManifestFile{"m", "a.txt", "d/a.txt", 7, std::nullopt, "u", "e", std::nullopt}));
  // A `rangeSupported` of false is kept as false, not as nullopt.
  EXPECT_EQ(m.files[1], (ManifestFile{std::nullopt, "b", std::nullopt, 0, std::nullopt, "v",
                                      std::nullopt, false}));

  // Every manifest field has a default, so "{}" decodes to a default-built `Manifest`.
  auto empty = json::decode<Manifest>("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Manifest{});
}

// Errors read from a parsed tree carry no " at line" suffix, so the texts compare whole.
TEST(ServiceRecords, ManifestFromAParsedTreeSeesOnlyAliasDuplicatesAndHasNoPosition) {
  auto both = json::decode_value<Manifest>(nlohmann::json::parse(
      R"({"files":[{"id":"a","fileId":"b","name":"n","size":1,"url":"u"}]})"));
  // Alias collisions are still seen, because the tree holds both distinct keys.
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().text, "duplicate field `fileId`");

  // The tree already kept the last of two equal keys.
  auto twice = json::decode_value<Manifest>(nlohmann::json::parse(R"({"title":"a","title":"b"})"));
  ASSERT_TRUE(twice) << twice.error().text;
  // Two equal "title" keys reach the reader as one, so only the last value, "b", is seen.
  EXPECT_EQ(twice->title, "b");

  auto missing = json::decode_value<Manifest>(
      nlohmann::json::parse(R"({"files":[{"fileName":"n","sizeBytes":1}]})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "missing field `url`");
}

// Shows, for both packages and files, object form next to array form, null titles, defaulted
// `closed` and `files`, and sizes given as strings.
TEST(ServiceRecords, IncomingRecordsReadDefaultsAndNulls) {
  auto page = json::decode<IncomingPage>(
      R"({"packages":[{"id":"p1","title":null,"status":"DRAFT","folderName":"F","x":{}},)"
      R"(["p2","T","READY","G",true,[["f","n","12","0000abcd"]]]],"nextCursor":""})");
  ASSERT_TRUE(page) << page.error().text;
  // An empty cursor text is kept as "" and not turned into nullopt.
  EXPECT_EQ(page->nextCursor, "");
  ASSERT_EQ(page->packages.size(), 2u);
  // The first package has no `closed` or `files`, so it gets false and an empty list; the unknown
  // "x" is ignored.
  EXPECT_EQ(page->packages[0], (LivePackage{"p1", std::nullopt, "DRAFT", "F", false, {}}));
  EXPECT_EQ(page->packages[1],
            (LivePackage{"p2", "T", "READY", "G", true, {{"f", "n", 12, "0000abcd"}}}));

  // Without a cursor the page ends the listing. Absent and null both compare equal to a default
  // page.
  auto last = json::decode<IncomingPage>(R"({"packages":[]})");
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, IncomingPage{});
  auto array_form = json::decode<IncomingPage>(R"([[],null])");
  ASSERT_TRUE(array_form);
  EXPECT_EQ(*array_form, IncomingPage{});

  // The string "42" is read as the number 42.
  auto file = json::decode<LiveFile>(R"({"fileId":"f","name":"n","sizeBytes":"42","crc32":"c"})");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->sizeBytes, 42u);
}

// Absent `slug` gives "". A null slug is refused, as the refusal table shows.
TEST(ServiceRecords, WatchSessionSlugDefaultsToEmpty) {
  for (const char* text : {R"({"senderToken":"s","transferId":"t"})", R"(["t","s"])"}) {
    auto w = json::decode<WatchSession>(text);
    ASSERT_TRUE(w) << text << ": " << w.error().text;
    EXPECT_EQ(*w, (WatchSession{"t", "s", ""}));
  }
  // In array form the third element fills `slug`.
  EXPECT_EQ(json::decode<WatchSession>(R"(["t","s","abc123"])")->slug, "abc123");
}

// Replies that carry a token, a presigned URL or a share link are never quoted in errors.
TEST(ServiceRecords, SecretBearingRepliesAreNotQuotedInErrors) {
  // A marker placed in each reply, so the checks below can search for it in the error text.
  const std::string secret = "sig-7f3a9";
  // The error of a reply that must not decode.
  auto error_of = [](auto result) {
    // "<decoded>" marks a reply that decoded, which would fail the prefix check below.
    return result ? std::string("<decoded>") : result.error().text;
  };
  // Each reply fails to decode with the marker somewhere in its text. The marker may sit in a
  // field the reader quotes, in an unknown key, or be the whole body, as in the "type" case where
  // the reader would name the string it met.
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
    // The path prefix stays; "/p" is not an upload-link path, so it is shown as given.
    EXPECT_TRUE(text.starts_with("unexpected response from /p: ")) << name << ": " << text;
    // An empty excerpt is how these record types keep their body out of errors.
    EXPECT_TRUE(text.ends_with(" (body: )")) << name << ": " << text;
    // The marker must be absent from the reader's message too, not only from the excerpt.
    EXPECT_EQ(text.find(secret), std::string::npos) << name << ": " << text;
  }

  // A reply without secrets keeps its excerpt.
  auto plain = decode_api_reply<RegisterFileResp>("/p", R"({"name":"a.txt"})");
  ASSERT_FALSE(plain);
  // Full error layout: path, message, position, then the body excerpt. Column 16 is the closing
  // brace of the 16-byte body.
  EXPECT_EQ(plain.error().text,
            "unexpected response from /p: missing field `fileId` at line 1 column 16 "
            "(body: {\"name\":\"a.txt\"})");
}

// Writing goes in field declaration order and is compact. Absent optionals are written as null,
// and empty lists as `[]`.
TEST(ServiceRecords, IncomingPageWrittenFormKeepsDeclarationOrderAndNulls) {
  EXPECT_EQ(write_incoming_page(IncomingPage{}), R"({"packages":[],"nextCursor":null})");
  IncomingPage page{{{"p1", std::nullopt, "DRAFT", "F", false, {}},
                     {"p2", "T\"", "READY", "G", true, {{"f", "n", 12, "0000abcd"}}}},
                    "c-2"};
  // The quote inside the title "T\"" comes out escaped.
  EXPECT_EQ(write_incoming_page(page),
            R"({"packages":[{"id":"p1","title":null,"status":"DRAFT","folderName":"F",)"
            R"("closed":false,"files":[]},{"id":"p2","title":"T\"","status":"READY",)"
            R"("folderName":"G","closed":true,"files":[{"fileId":"f","name":"n","sizeBytes":12,)"
            R"("crc32":"0000abcd"}]}],"nextCursor":"c-2"})");
}

// The calls that read incoming transfers, against the local service.
class IncomingCalls : public testing::ServiceTest {
 protected:
  // A client signed in to the default account, which is on the Pro plan.
  std::shared_ptr<ApiClient> signed_in() {
    // The account is set to the Pro plan before the sign-in starts.
    control("POST", "/account", {{"plan", "pro"}});
    // The service hands back a pending sign-in with a code and a pending token. The code is
    // approved on the service side before the client finishes the login with the pending token.
    auto pending = control("POST", "/signin/new", nlohmann::json::object());
    control("POST", "/signin/approve", {{"code", pending["code"]}});
    auto api = client();
    // `EXPECT_TRUE` only records a login failure, so the client is returned either way and the
    // caller's own checks show what went wrong.
    EXPECT_TRUE(run(log_in_with_link(api, pending["pendingToken"].get<std::string>())));
    return api;
  }
};

// With a page size of 1, the two packages take two listing calls joined by a cursor.
TEST_F(IncomingCalls, ListingPathsAndTheCursorRule) {
  control("POST", "/settings", {{"incomingPageSize", 1}});
  control("POST", "/incoming", {{"id", "tr_a"}, {"folderName", "A"}});
  control("POST", "/incoming", {{"id", "tr_b"}, {"folderName", "B"}, {"closed", true}});
  auto api = signed_in();

  auto first = run(list_incoming(api, std::nullopt));
  ASSERT_TRUE(first) << first.error().text;
  ASSERT_EQ(first->packages.size(), 1u);
  ASSERT_TRUE(first->nextCursor);
  auto second = run(list_incoming(api, first->nextCursor));
  ASSERT_TRUE(second) << second.error().text;
  ASSERT_EQ(second->packages.size(), 1u);
  // `tr_b` was created without a status, so the service's "DRAFT" appears. It has no title and no
  // files.
  EXPECT_EQ(second->packages[0], (LivePackage{"tr_b", std::nullopt, "DRAFT", "B", true, {}}));
  // The last page has no cursor.
  EXPECT_EQ(second->nextCursor, std::nullopt);

  const auto listed = requests("GET", "/api/desktop/v1/incoming");
  ASSERT_EQ(listed.size(), 2u);
  // The first call sends no query at all, not an empty `cursor=`.
  EXPECT_EQ(listed[0]["query"], "");
  EXPECT_EQ(listed[1]["query"], "cursor=" + *first->nextCursor);
  for (const auto& entry : listed) {
    // "access" in the log means each listing used the access token.
    EXPECT_EQ(entry["auth"], "access");
  }

  // Refused cursors send nothing, but only after a stale token was refreshed.
  for (const std::string& bad :
       {std::string(129, 'c'), std::string(), std::string("a=b"), std::string("a&b"),
        std::string("a/b"), std::string("a.b"), std::string("\xc3\xa9")}) {
    // The token is aged by an hour, so the next call must refresh it first. A refused cursor still
    // costs exactly one refresh, which shows the cursor is checked after the token step.
    run(api->session.lock())->accessTokenObtainedAt =
        std::chrono::steady_clock::now() - std::chrono::hours(1);
    const auto refreshes = requests("POST", "/api/desktop/v1/auth/refresh").size();
    // The refused cursors are 129 characters long, empty, or contain '=', '&', '/', '.' or a
    // two-byte non-ASCII sequence.
    EXPECT_EQ(run(list_incoming(api, bad)).error(), CoreError::other("Invalid resource id."))
        << bad;
    EXPECT_EQ(requests("POST", "/api/desktop/v1/auth/refresh").size(), refreshes + 1) << bad;
  }
  // No refused cursor reached the listing endpoint.
  EXPECT_EQ(requests("GET", "/api/desktop/v1/incoming").size(), 2u);

  // 128 allowed characters are sent as they are (the service knows no such cursor).
  const std::string longest = std::string(126, 'a') + "_-";
  auto unknown = run(list_incoming(api, longest));
  ASSERT_FALSE(unknown);
  // The service does not know the cursor, so the call fails with an Api error rather than being
  // refused locally.
  EXPECT_EQ(unknown.error().kind, CoreError::Kind::Api);
  const auto last = requests("GET", "/api/desktop/v1/incoming");
  ASSERT_EQ(last.size(), 3u);
  EXPECT_EQ(last[2]["query"], "cursor=" + longest);
}

// Resource ids are checked before the session, so an invalid id wins over being signed out. A
// valid id gets Unauthenticated.
TEST_F(IncomingCalls, LiveStateAndLiveDownload) {
  // A bad id is refused before the token: signed out, it is still not Unauthenticated.
  auto signed_out = client();
  const CoreError invalid = CoreError::other("Invalid resource id.");
  EXPECT_EQ(run(get_live_package(signed_out, "a/b")).error(), invalid);
  EXPECT_EQ(run(create_live_download(signed_out, "a/b", {})).error(), invalid);
  EXPECT_EQ(run(get_live_package(signed_out, "tr_a")).error(), CoreError::unauthenticated());
  EXPECT_EQ(run(list_incoming(signed_out, std::nullopt)).error(), CoreError::unauthenticated());
  // None of these four calls reached the service.
  EXPECT_EQ(requests("*", "/api/*").size(), 0u);

  // The file's content "abc" is what makes the reported size 3.
  control("POST", "/incoming",
          {{"id", "tr_a"},
           {"title", "Photos"},
           {"status", "READY"},
           {"folderName", "Photos"},
           {"files", {{{"name", "a.txt"}, {"content", "abc"}, {"fileId", "fil_1"}}}}});
  auto api = signed_in();
  auto live = run(get_live_package(api, "tr_a"));
  ASSERT_TRUE(live) << live.error().text;
  EXPECT_EQ(live->id, "tr_a");
  EXPECT_EQ(live->title, "Photos");
  ASSERT_EQ(live->files.size(), 1u);
  EXPECT_EQ(live->files[0].fileId, "fil_1");
  EXPECT_EQ(live->files[0].sizeBytes, 3u);

  // The service refuses a live download of no files; the client still sends the list as given.
  auto none = run(create_live_download(api, "tr_a", {}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().status, 400);
  EXPECT_EQ(none.error().code, "INVALID_FILE_IDS");
  auto one = run(create_live_download(api, "tr_a", {"fil_1"}));
  ASSERT_TRUE(one) << one.error().text;
  EXPECT_FALSE(one->downloadId.empty());

  EXPECT_EQ(requests("GET", "/api/desktop/v1/transfers/tr_a/live").size(), 1u);
  const auto created = requests("POST", "/api/desktop/v1/transfers/tr_a/live");
  ASSERT_EQ(created.size(), 2u);
  // The body is exactly the list given, empty included.
  EXPECT_EQ(created[0]["body"].dump(), R"({"fileIds":[]})");
  EXPECT_EQ(created[1]["body"].dump(), R"({"fileIds":["fil_1"]})");
  EXPECT_EQ(created[1]["auth"], "access");
  // The fake service records the empty-list request as its only violation.
  const auto violations = control("GET", "/violations")["violations"];
  ASSERT_EQ(violations.size(), 1u);
  EXPECT_EQ(violations[0]["code"], "INVALID_FILE_IDS");
}

}  // namespace
}  // namespace tovrel::api
