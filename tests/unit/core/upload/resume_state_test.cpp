/*
 * Tests the resume state record: its compact JSON text, the resource id checks, the strict reader,
 * the bounded file reader, and the persist step that writes the file and then removes its journal.
 * Two fixtures are used: new_state, a record from before any transfer exists, and full_state,
 * which fills every optional and adds a second file with text that needs escaping and extreme
 * numbers. kNewStateText is the exact text for new_state. The reader tests derive their documents
 * from it by one replacement each, so a change to the key order or to the fixture must change
 * both.
 */
#include "core/upload/resume_state.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "core/async/runtime.hpp"
#include "core/upload/upload_journal.hpp"
#include "tests/unit/core/platform/temp_dir.hpp"

namespace tovrel::upload {
namespace {

namespace fs = std::filesystem;
using tovrel::testing::file_mode;
using tovrel::testing::read_file;
using tovrel::testing::TempDir;
using tovrel::testing::write_file;

// Fixed texts, so that serialized output can be compared byte for byte with literal strings.
constexpr char kCreation[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr char kFileId[] = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr char kPlanId[] = "9b2d8f4e-1c3a-4e5f-8a7b-6c5d4e3f2a1b";
constexpr char kDigest[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Leaves the time, upload id and CRC unset, so they are written as null.
UploadResumeFile fresh_file() {
  UploadResumeFile f;
  f.canonicalPath = "/home/u/a.txt";
  f.name = "a.txt";
  f.size = 9;
  f.fileId = kFileId;
  f.planRequestId = kPlanId;
  return f;
}

// Before the transfer exists: no ids, no digest, a file with no time and no upload.
UploadResumeState new_state() {
  UploadResumeState s;
  s.serverUrl = "http://127.0.0.1:8080";
  s.creationRequestId = kCreation;
  s.route = "desktop";
  s.updatedUnixMillis = 1700000000123;
  s.files = {fresh_file()};
  return s;
}

// Everything present; texts that need escaping, a completed file and one still uploading.
UploadResumeState full_state() {
  UploadResumeState s = new_state();
  s.transferId = "tr_1";
  s.senderToken = "st-secret";
  s.slug = "ab-cd";
  s.route = "web";
  s.finalizeBodySha256 = kDigest;
  s.finalizeAttempted = true;
  s.files[0].modifiedUnixNanos = 1700000000123456789u;
  s.files[0].uploadId = "up_1";
  s.files[0].completedCrc32 = 3421780262u;  // "123456789"
  UploadResumeFile second = fresh_file();
  // A quote, a backslash, a control byte and a two-byte UTF-8 character cover each escape path.
  // The size is the largest u64, and the time and CRC are zero, so zero must be told apart from
  // null.
  second.canonicalPath = "/home/u/d\"q\\b/\x01\xc3\xa9.bin";
  second.name = "d\"q\\b/\x01\xc3\xa9.bin";
  second.size = 18446744073709551615u;
  second.modifiedUnixNanos = 0;
  second.uploadId = "up-2";
  second.completedCrc32 = 0;
  s.files.push_back(second);
  return s;
}

// finalizeBodySha256 is left out when unset, while transferId, senderToken and slug are written as
// null. hadPassword does not appear at all.
constexpr char kNewStateText[] =
    R"({"version":2,"serverUrl":"http://127.0.0.1:8080",)"
    R"("creationRequestId":"0f8fad5b-d9cb-469f-a165-70867728950e","transferId":null,)"
    R"("senderToken":null,"slug":null,"route":"desktop","finalizeAttempted":false,)"
    R"("updatedUnixMillis":1700000000123,"files":[{"canonicalPath":"/home/u/a.txt",)"
    R"("name":"a.txt","size":9,"modifiedUnixNanos":null,)"
    R"("fileId":"7c9e6679-7425-40de-944b-e07fc1f90ae7",)"
    R"("planRequestId":"9b2d8f4e-1c3a-4e5f-8a7b-6c5d4e3f2a1b","uploadId":null,)"
    R"("completedCrc32":null}]})";

TEST(SerializeUploadResumeState, WritesTheFixedKeyOrderCompactly) {
  struct Case {
    const char* name;
    UploadResumeState state;
    std::string expected;
  };
  // A version 1 record is written with version 1 rather than upgraded, and its hadPassword is
  // dropped.
  UploadResumeState v1 = new_state();
  v1.version = 1;
  v1.hadPassword = true;  // never written
  std::string v1_text = kNewStateText;
  // The first 12 characters are {"version":2, so replacing them changes only the version digit.
  v1_text.replace(0, 12, R"({"version":1)");
  const Case cases[] = {
      {"before the transfer exists", new_state(), kNewStateText},
      {"a version 1 record keeps its version", v1, v1_text},
      {"everything present", full_state(),
       R"({"version":2,"serverUrl":"http://127.0.0.1:8080",)"
       R"("creationRequestId":"0f8fad5b-d9cb-469f-a165-70867728950e","transferId":"tr_1",)"
       R"("senderToken":"st-secret","slug":"ab-cd","route":"web",)"
       R"("finalizeBodySha256":")" +
           std::string(kDigest) +
           R"(","finalizeAttempted":true,"updatedUnixMillis":1700000000123,"files":[)"
           R"({"canonicalPath":"/home/u/a.txt","name":"a.txt","size":9,)"
           R"("modifiedUnixNanos":1700000000123456789,)"
           R"("fileId":"7c9e6679-7425-40de-944b-e07fc1f90ae7",)"
           R"("planRequestId":"9b2d8f4e-1c3a-4e5f-8a7b-6c5d4e3f2a1b","uploadId":"up_1",)"
           R"("completedCrc32":3421780262},)"
           R"({"canonicalPath":"/home/u/d\"q\\b/\u0001)"
           "\xc3\xa9"
           R"(.bin","name":"d\"q\\b/\u0001)"
           "\xc3\xa9"
           R"(.bin","size":18446744073709551615,"modifiedUnixNanos":0,)"
           R"("fileId":"7c9e6679-7425-40de-944b-e07fc1f90ae7",)"
           R"("planRequestId":"9b2d8f4e-1c3a-4e5f-8a7b-6c5d4e3f2a1b","uploadId":"up-2",)"
           R"("completedCrc32":0}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = serialize_upload_resume_state(c.state);
    ASSERT_TRUE(text) << text.error().text;
    EXPECT_EQ(*text, c.expected);
    // What is written reads back as the same record (hadPassword is never written).
    auto back = read_upload_resume_state(*text);
    ASSERT_TRUE(back) << back.error().text;
    UploadResumeState expected = c.state;
    expected.hadPassword.reset();
    EXPECT_EQ(*back, expected);
  }
}

TEST(SerializeUploadResumeState, RefusesIdsThatAreNoResourceIdsAndTextsThatAreNoUtf8) {
  struct Case {
    const char* name;
    void (*change)(UploadResumeState&);
    const char* error;
  };
  // Ids are checked before anything is written. A transfer id or a file's upload id that contains
  // dots or a slash, or that is empty, gets the same message. A name that is not UTF-8 reports its
  // byte index within that name.
  const Case cases[] = {
      {"transfer id with dots", [](UploadResumeState& s) { s.transferId = "../x"; },
       "serialize upload resume state: Invalid resource id."},
      {"upload id with a slash", [](UploadResumeState& s) { s.files[1].uploadId = "a/b"; },
       "serialize upload resume state: Invalid resource id."},
      {"empty transfer id", [](UploadResumeState& s) { s.transferId = ""; },
       "serialize upload resume state: Invalid resource id."},
      {"name not UTF-8", [](UploadResumeState& s) { s.files[0].name = "a\xff"; },
       "serialize upload resume state: invalid UTF-8 byte at index 1: 0xFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UploadResumeState s = full_state();
    c.change(s);
    auto text = serialize_upload_resume_state(s);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), CoreError::other(c.error));
  }
}

TEST(HasValidResourceIds, ChecksTheTransferIdAndEveryUploadId) {
  EXPECT_TRUE(has_valid_resource_ids(new_state()));
  EXPECT_TRUE(has_valid_resource_ids(full_state()));
  // Each bad id is tried both as the transfer id and as the second file's upload id. The
  // single-file overload must agree for the upload id.
  for (const char* bad : {"../x", "a/b", "..", "a b", ""}) {
    SCOPED_TRACE(bad);
    UploadResumeState s = full_state();
    s.transferId = bad;
    EXPECT_FALSE(has_valid_resource_ids(s));
    s = full_state();
    s.files[1].uploadId = bad;
    EXPECT_FALSE(has_valid_resource_ids(s));
    EXPECT_FALSE(has_valid_resource_ids(s.files[1]));
  }
}

// Malformed JSON: the parser's own words, not checked here.
constexpr char kSyntax[] = "(syntax)";

// The reader's message without its position, which the reader tests cover.
std::string message_of(const std::string& text) {
  // Cuts at the last " at line ", so a message without a position comes back whole.
  return text.substr(0, text.rfind(" at line "));
}

// Documents made from the new state's text by one replacement; a case either reads as
// `expected` or fails with exactly `error` (position aside).
TEST(ReadUploadResumeState, FollowsTheStrictRules) {
  const std::string base = kNewStateText;
  // Replaces only the first occurrence. A pattern not found fails the case and leaves the base
  // text unchanged.
  auto replace = [&base](std::string_view from, std::string_view to) {
    std::string s = base;
    const auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) {
      s.replace(at, from.size(), to);
    }
    return s;
  };
  // The one file object with its braces: it starts after the '[' and ends at size - 2, dropping
  // the closing "]}" of the array and the record.
  const std::string entry = base.substr(base.find("[{") + 1, base.size() - base.find("[{") - 3);
  // The same file entry as a positional array, used to show that file entries must be objects.
  const std::string entry_array = std::string(R"(["/home/u/a.txt","a.txt",9,null,")") + kFileId +
                                  R"(",")" + kPlanId + R"(",null,null])";
  // The whole record as a positional array of 12 values in field order. The with_had_password case
  // shows that the value right after route is hadPassword.
  const std::string array_form = std::string(R"([2,"http://127.0.0.1:8080",")") + kCreation +
                                 R"(",null,null,null,"desktop",null,null,false,1700000000123,[)" +
                                 entry + "]]";

  UploadResumeState v1 = new_state();
  v1.version = 1;
  v1.hadPassword = false;
  UploadResumeState v3 = new_state();
  v3.version = 3;
  UploadResumeState crc_max = new_state();
  crc_max.files[0].completedCrc32 = 4294967295u;
  UploadResumeState attempted = new_state();
  attempted.finalizeAttempted = true;
  UploadResumeState bad_ids = new_state();
  bad_ids.transferId = "../x";
  bad_ids.senderToken = "t";
  bad_ids.slug = "s";
  std::string with_had_password = array_form;
  // 14 is the length of "desktop",null, so only that null becomes true.
  with_had_password.replace(with_had_password.find(R"("desktop",null)"), 14, R"("desktop",true)");
  UploadResumeState array_v1 = new_state();
  array_v1.hadPassword = true;

  struct Case {
    const char* name;
    std::string document;
    std::optional<UploadResumeState> expected;
    std::string error;
  };
  // Accepted: white space, unknown members at both levels, absent optionals, an absent
  // finalizeAttempted read as false, versions 1 and 3, the largest u32, and ids that serialization
  // would refuse, so reading is more lenient than writing. Refused: wrong array lengths (a 13th
  // value is reported as trailing characters), bad syntax, out-of-range or wrongly typed numbers,
  // missing or duplicate fields, a files map and a file entry given as an array.
  const Case cases[] = {
      {"as written", base, new_state(), ""},
      {"white space around and inside", " \n{ \"version\" : 2 ,\t" + base.substr(13) + " \r\n",
       new_state(), ""},
      {"unknown members are skipped",
       replace(R"("route")", R"("extra":[1,{"a":null}],"hadPasswordX":true,"route")"), new_state(),
       ""},
      {"unknown member in a file entry", replace(R"("size":9)", R"("size":9,"x":{"y":[]})"),
       new_state(), ""},
      {"finalizeAttempted absent is false", replace(R"("finalizeAttempted":false,)", ""),
       new_state(), ""},
      {"finalizeAttempted true",
       replace(R"("finalizeAttempted":false)", R"("finalizeAttempted":true)"), attempted, ""},
      {"optional ids absent", replace(R"("transferId":null,"senderToken":null,"slug":null,)", ""),
       new_state(), ""},
      {"file optionals absent", replace(R"("modifiedUnixNanos":null,)", ""), new_state(), ""},
      {"file upload values absent", replace(R"(,"uploadId":null,"completedCrc32":null)", ""),
       new_state(), ""},
      {"version 1 with hadPassword",
       replace(R"({"version":2)", R"({"version":1,"hadPassword":false)"), v1, ""},
      {"version 3 reads", replace(R"({"version":2)", R"({"version":3)"), v3, ""},
      {"largest CRC-32", replace(R"("completedCrc32":null)", R"("completedCrc32":4294967295)"),
       crc_max, ""},
      {"ids that are no resource ids still read",
       replace(R"("transferId":null,"senderToken":null,"slug":null)",
               R"("transferId":"../x","senderToken":"t","slug":"s")"),
       bad_ids, ""},
      {"array form with 12 values", array_form, new_state(), ""},
      {"array form with hadPassword", with_had_password, array_v1, ""},
      {"array form with 11 values", array_form.substr(0, array_form.find(",[{")) + "]",
       std::nullopt, "invalid length 11, expected struct UploadResumeState with 12 elements"},
      {"array form with 13 values", std::string(array_form).insert(array_form.size() - 1, ",1"),
       std::nullopt, "trailing characters"},
      {"empty", "", std::nullopt, kSyntax},
      {"truncated", base.substr(0, base.size() - 3), std::nullopt, kSyntax},
      {"trailing characters", base + "x", std::nullopt, kSyntax},
      {"version 256", replace(R"({"version":2)", R"({"version":256)"), std::nullopt,
       "invalid value: integer `256`, expected u8"},
      {"CRC-32 past 32 bits", replace(R"("completedCrc32":null)", R"("completedCrc32":4294967296)"),
       std::nullopt, "invalid value: integer `4294967296`, expected u32"},
      {"version missing", replace(R"("version":2,)", ""), std::nullopt, "missing field `version`"},
      {"first missing in order", replace(R"("serverUrl":"http://127.0.0.1:8080",)", ""),
       std::nullopt, "missing field `serverUrl`"},
      {"route twice", replace(R"("route":"desktop")", R"("route":"desktop","route":"web")"),
       std::nullopt, "duplicate field `route`"},
      {"route a number", replace(R"("route":"desktop")", R"("route":5)"), std::nullopt,
       "invalid type: integer `5`, expected a string"},
      {"files an object", replace(R"("files":[)" + entry + "]", R"("files":{"a":)" + entry + "}"),
       std::nullopt, "invalid type: map, expected a sequence"},
      {"size in a string", replace(R"("size":9)", R"("size":"9")"), std::nullopt,
       "invalid type: a string, expected u64"},
      {"negative size", replace(R"("size":9)", R"("size":-9)"), std::nullopt,
       "invalid value: integer `-9`, expected u64"},
      {"fractional time",
       replace(R"("updatedUnixMillis":1700000000123)", R"("updatedUnixMillis":1.5)"), std::nullopt,
       "invalid type: floating point `1.5`, expected u64"},
      {"fileId twice", replace(R"("size":9)", R"("size":9,"fileId":"x")"), std::nullopt,
       "duplicate field `fileId`"},
      {"name twice", replace(R"("size":9)", R"("size":9,"name":"x")"), std::nullopt,
       "duplicate field `name`"},
      {"file entry without fileId", replace(std::string(R"("fileId":")") + kFileId + R"(",)", ""),
       std::nullopt, "missing field `fileId`"},
      {"file entry as an array", replace(entry, entry_array), std::nullopt,
       "invalid type: sequence, expected struct UploadResumeFile"},
      {"top level a string", R"("x")", std::nullopt,
       "invalid type: a string, expected struct UploadResumeState"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = read_upload_resume_state(c.document);
    if (c.error.empty()) {
      ASSERT_TRUE(state) << state.error().text;
      ASSERT_TRUE(c.expected);
      EXPECT_EQ(*state, *c.expected);
    } else {
      ASSERT_FALSE(state);
      EXPECT_EQ(state.error().kind, CoreError::Kind::Other);
      if (c.error != kSyntax) {
        EXPECT_EQ(message_of(state.error().text), c.error) << state.error().text;
      }
      EXPECT_NE(state.error().text.find(" at line 1 column "), std::string::npos);
    }
  }
}

// Each document puts the token text where a type or value error will be reported. The message must
// describe the error without quoting that string.
TEST(ReadUploadResumeState, FailuresNeverQuoteTheSenderToken) {
  for (const char* document : {
           R"({"version":2,"senderToken":"st-secret","finalizeAttempted":"st-secret"})",
           R"({"version":2,"route":"st-secret","files":"st-secret"})",
           R"({"version":"st-secret"})",
           R"(["st-secret"])",
       }) {
    SCOPED_TRACE(document);
    auto state = read_upload_resume_state(document);
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().text.find("st-secret"), std::string::npos) << state.error().text;
  }
}

// Member order does not matter, unknown members are skipped, and absent optionals read as unset,
// matching fresh_file.
TEST(ReadUploadResumeFile, ReadsOneObjectEntry) {
  auto file = read_upload_resume_file(std::string(R"({"fileId":")") + kFileId +
                                      R"(","other":1,"name":"a.txt","planRequestId":")" + kPlanId +
                                      R"(","size":9,"canonicalPath":"/home/u/a.txt"})");
  ASSERT_TRUE(file) << file.error().text;
  EXPECT_EQ(*file, fresh_file());
  // canonicalPath is the only required field absent, and the message names it.
  auto missing =
      read_upload_resume_file(R"({"name":"a","size":1,"fileId":"f","planRequestId":"p"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(message_of(missing.error().text), "missing field `canonicalPath`");
}

// Small limit, so an oversized file is cheap to create.
std::size_t kTestLimit = 2048;

TEST(ReadUploadStateDocument, ReadsOnlyARegularFileWithinTheLimit) {
  TempDir dir;
  const auto state = dir / "s.json";
  write_file(state, kNewStateText);
  // Success holds an optional: the text when the file exists, empty when it is missing. A missing
  // file is therefore not an error.
  auto text = read_upload_state_document(state, kTestLimit);
  ASSERT_TRUE(text);
  ASSERT_TRUE(*text);
  EXPECT_EQ(**text, kNewStateText);

  auto missing = read_upload_state_document(dir / "missing.json", kTestLimit);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  const auto link = dir / "link.json";
  fs::create_symlink(state, link);
  const auto fifo = dir / "fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto folder = dir / "folder.json";
  fs::create_directory(folder);
  const auto big = dir / "big.json";
  write_file(big, std::string(kTestLimit + 1, ' '));
  // A link to a valid state file, a fifo, a folder and a file one byte over the limit are each
  // refused as Io errors. Only the oversized file's message is pinned.
  for (const auto& path : {link, fifo, folder, big}) {
    SCOPED_TRACE(path.filename().string());
    auto refused = read_upload_state_document(path, kTestLimit);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, CoreError::Kind::Io);
  }
  EXPECT_EQ(read_upload_state_document(big, kTestLimit).error().text, "file too large");
}

TEST(ReadUploadStateDocument, AHugeFileIsRefusedUnread) {
  // The limit is 64 MiB plus 256 KiB per file, so 4 files give 64 MiB + 1 MiB. For the largest
  // count the sum saturates at the largest size_t instead of wrapping.
  EXPECT_EQ(upload_resume_state_limit(0), 64u * 1024 * 1024);
  EXPECT_EQ(upload_resume_state_limit(4), 64u * 1024 * 1024 + 4 * 256 * 1024);
  EXPECT_EQ(upload_resume_state_limit(static_cast<std::size_t>(-1)), static_cast<std::size_t>(-1));

  TempDir dir;
  const auto huge = dir / "huge.json";
  write_file(huge, "");
  // Sparse: a reader that read it would take minutes.
  if (::truncate(huge.c_str(), off_t{1} << 40) != 0) {
    GTEST_SKIP() << "no sparse file of 1 TiB here";
  }
  const auto start = std::chrono::steady_clock::now();
  // 1000 files allow 64 MiB + 250 MiB = 314 MiB, far below 1 TiB. The two-second bound shows the
  // size is checked before any content is read.
  auto refused = read_upload_state_document(huge, upload_resume_state_limit(1000));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), CoreError::io("file too large"));
}

// Runs the async persist to completion on a fresh one-thread runtime. state is passed by reference
// because persist stamps updatedUnixMillis into it.
VoidResult persist(const fs::path& path, UploadResumeState& state) {
  async::Runtime rt(1);
  return rt.block_on(persist_upload_resume_state(path, state));
}

TEST(PersistUploadResumeState, StampsReplacesPrivatelyAndThenRemovesTheJournal) {
  TempDir dir;
  const auto path = dir / "s.json";
  const auto journal = dir / "s.journal";
  write_file(path, "old");
  write_file(journal, "{}\n");
  UploadResumeState state = full_state();
  state.updatedUnixMillis = 0;
  // The stamp must fall between two clock readings taken around the call. Starting from 0 shows it
  // was rewritten.
  const std::uint64_t before = unix_millis_now();
  ASSERT_TRUE(persist(path, state));
  EXPECT_GE(state.updatedUnixMillis, before);
  EXPECT_LE(state.updatedUnixMillis, unix_millis_now());
  // The file holds exactly the serialization of the stamped state, so stamping happens before
  // writing. The old content is replaced.
  EXPECT_EQ(read_file(path), serialize_upload_resume_state(state).value());
  EXPECT_EQ(file_mode(path), 0600u);
  EXPECT_FALSE(fs::exists(journal));
  // Nothing else is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  // Saving again without a journal is fine.
  ASSERT_TRUE(persist(path, state));
}

TEST(PersistUploadResumeState, AFailedSaveLeavesTheFileAndTheJournal) {
  TempDir dir;
  const auto journal = dir / "s.journal";
  write_file(journal, "{}\n");
  // A folder at the state's path cannot be replaced by a file.
  const auto path = dir / "s.json";
  fs::create_directory(path);
  write_file(path / "inside", "x");
  UploadResumeState state = new_state();
  auto saved = persist(path, state);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, CoreError::Kind::Io);
  EXPECT_TRUE(saved.error().text.starts_with("persist upload resume state: "))
      << saved.error().text;
  // A failed write leaves the journal untouched.
  EXPECT_EQ(read_file(journal), "{}\n");

  // An id that may not be stored is refused before the file is touched.
  const auto other = dir / "t.json";
  write_file(other, "old");
  write_file(dir / "t.journal", "{}\n");
  state.transferId = "../x";
  saved = persist(other, state);
  ASSERT_FALSE(saved);
  // The serialization error comes back as it is, as an Other error, not wrapped as a persist Io
  // error. Both the old file and its journal are kept.
  EXPECT_EQ(saved.error(), CoreError::other("serialize upload resume state: Invalid resource id."));
  EXPECT_EQ(read_file(other), "old");
  EXPECT_EQ(read_file(dir / "t.journal"), "{}\n");
}

}  // namespace
}  // namespace tovrel::upload
