/*
 * Tests the pure rules around resumable uploads: the strict UUID text check, the UUID forms the
 * finalize digest accepts, when saved resume state may be rekeyed, which errors keep the saved
 * state, and how request ids are made for a list of file identities. Each test is table driven, so
 * every case row reads as input followed by the expected answer.
 */
#include "core/upload/resume_rules.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/upload/finalize_options.hpp"

namespace tovrel::upload {
namespace {

TEST(IsCanonicalUuid, OnlyThe36CharacterFormInEitherCase) {
  struct Case {
    const char* text;
    bool canonical;
  };
  // Only the length, the four hyphen positions and the hex digits matter. The 32-digit form,
  // braces, the urn prefix, surrounding spaces, a moved hyphen, one digit too few or too many, a
  // non-hex digit and underscores all fail.
  const Case cases[] = {
      {"0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", true},
      {"0f8FAD5b-d9cb-469f-A165-70867728950e", true},
      {"00000000-0000-0000-0000-000000000000", true},  // version and variant are not looked at
      {"0f8fad5bd9cb469fa16570867728950e", false},
      {"{0f8fad5b-d9cb-469f-a165-70867728950e}", false},
      {"urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", false},
      {" 0f8fad5b-d9cb-469f-a165-70867728950e", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950e ", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950e0", false},
      {"0f8fad5bd-9cb-469f-a165-70867728950e", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950g", false},
      {"0f8fad5b_d9cb_469f_a165_70867728950e", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_canonical_uuid(c.text), c.canonical) << c.text;
  }
}

// The digest still reads the forms it always read, through the same UUID reader.
TEST(IsCanonicalUuid, TheDigestAcceptsWhatItAcceptedBefore) {
  const auto lower = compute_finalize_body_digest("{}", "0f8fad5b-d9cb-469f-a165-70867728950e");
  ASSERT_TRUE(lower);
  // The digest reads the 32-digit uppercase form without hyphens and gives the same digest as the
  // hyphenated lowercase form, but refuses braces. So is_canonical_uuid is stricter than the
  // digest's reader.
  EXPECT_EQ(compute_finalize_body_digest("{}", "0F8FAD5BD9CB469FA16570867728950E").value(), *lower);
  EXPECT_FALSE(compute_finalize_body_digest("{}", "{0f8fad5b-d9cb-469f-a165-70867728950e}"));
}

// Builds a file entry that differs only in completedCrc32, which the cases use to mark a file as
// completed or not.
UploadResumeFile file_with(std::optional<std::uint32_t> crc) {
  UploadResumeFile f;
  f.completedCrc32 = crc;
  return f;
}

TEST(MayRekeyResumeState, OnlyWhileTheTransferCannotBeFinalized) {
  struct Case {
    const char* name;
    std::uint8_t version;
    bool finalizeAttempted;
    std::optional<std::string> transferId;
    std::vector<std::optional<std::uint32_t>> crcs;
    bool may;
  };
  // Version 2 may rekey until finalize is attempted, whatever the files. Version 1 may rekey when
  // there is no transfer or when some file lacks a CRC. It may not when a transfer exists and
  // every file is complete, which includes a transfer with no files. Versions 0 and 3 never may.
  const Case cases[] = {
      {"v2 not attempted", 2, false, "t", {1, 2}, true},
      {"v2 attempted", 2, true, "t", {std::nullopt}, false},
      {"v1 without a transfer", 1, false, std::nullopt, {1, 2}, true},
      {"v1 with a file not completed", 1, false, "t", {1, std::nullopt}, true},
      {"v1 with every file completed", 1, false, "t", {1, 2}, false},
      {"v1 with no files and a transfer", 1, false, "t", {}, false},
      {"v3", 3, false, std::nullopt, {std::nullopt}, false},
      {"v0", 0, false, std::nullopt, {std::nullopt}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UploadResumeState s;
    s.version = c.version;
    s.finalizeAttempted = c.finalizeAttempted;
    s.transferId = c.transferId;
    for (const auto& crc : c.crcs) {
      s.files.push_back(file_with(crc));
    }
    EXPECT_EQ(may_rekey_resume_state(s), c.may);
  }
}

TEST(ShouldKeepResumeState, KeepsWhatARetryMayStillFinish) {
  struct Case {
    CoreError error;
    bool keep;
  };
  // Without a finalize attempt, the answer depends on status and code. 422 keeps only for the
  // exact uppercase TRANSACTIONAL_EMAIL_DISABLED, and 400 only for INVALID_EXPIRY and
  // FINALIZE_OPTIONS_INVALID. 401, 403, 410, 429 and 503 keep for any code, while 404 and 409 do
  // not. Network errors and a broken pipe keep; no space, unauthenticated, cancelled and other
  // errors drop the state.
  const Case cases[] = {
      {CoreError::api(422, "TRANSACTIONAL_EMAIL_DISABLED", "m"), true},
      {CoreError::api(422, "transactional_email_disabled", "m"), false},
      {CoreError::api(422, "TRANSACTIONAL_EMAIL_DISABLED ", "m"), false},
      {CoreError::api(422, "OTHER", "m"), false},
      {CoreError::api(400, "TRANSACTIONAL_EMAIL_DISABLED", "m"), false},
      {CoreError::api(400, "INVALID_EXPIRY", "m"), true},
      {CoreError::api(400, "FINALIZE_OPTIONS_INVALID", "m"), true},
      {CoreError::api(422, "INVALID_EXPIRY", "m"), false},
      {CoreError::api(400, "BAD", "m"), false},
      {CoreError::api(404, "NOT_FOUND", "m"), false},
      {CoreError::api(409, "CONFLICT", "m"), false},
      {CoreError::api(401, "X", "m"), true},
      {CoreError::api(403, "X", "m"), true},
      {CoreError::api(410, "X", "m"), true},
      {CoreError::api(429, "X", "m"), true},
      {CoreError::api(503, "X", "m"), true},
      {CoreError::network("reset"), true},
      {CoreError::io("Broken pipe (os error 32)"), true},
      {CoreError::io("No space left on device (os error 28)"), false},
      {CoreError::unauthenticated(), false},
      {CoreError::cancelled(), false},
      {CoreError::other("upload source changed"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(core_error_debug(c.error));
    EXPECT_EQ(should_keep_resume_state(false, c.error), c.keep);
    // Once finalize has been attempted, every error in the table keeps the state.
    EXPECT_TRUE(should_keep_resume_state(true, c.error));
  }
}

TEST(MakeUploadRequestIds, CopiesEachIdentityWithTwoFreshIds) {
  const std::vector<UploadFileIdentity> identities = {
      {"/a/x", "x", 3, 1700000000000000000u},
      {"/a/y", "d/y", 0, std::nullopt},
  };
  auto first = make_upload_request_ids(identities);
  auto second = make_upload_request_ids(identities);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  ASSERT_EQ(first->size(), 2u);
  std::set<std::string> ids;
  // Both calls are checked. Each entry copies the four identity fields, starts with no upload id
  // and no CRC, and gets two lowercase version-4 UUIDs. 2 calls × 2 files × 2 ids gives the 8
  // distinct ids the set must hold.
  for (const auto* files : {&*first, &*second}) {
    for (std::size_t i = 0; i < files->size(); ++i) {
      const UploadResumeFile& f = (*files)[i];
      EXPECT_EQ(f.canonicalPath, identities[i].canonicalPath);
      EXPECT_EQ(f.name, identities[i].name);
      EXPECT_EQ(f.size, identities[i].size);
      EXPECT_EQ(f.modifiedUnixNanos, identities[i].modifiedUnixNanos);
      EXPECT_FALSE(f.uploadId);
      EXPECT_FALSE(f.completedCrc32);
      for (const std::string& id : {f.fileId, f.planRequestId}) {
        EXPECT_TRUE(is_canonical_uuid(id)) << id;
        EXPECT_EQ(id[14], '4') << id;  // version 4
        EXPECT_EQ(id.find_first_of("ABCDEF"), std::string::npos) << id;
        ids.insert(id);
      }
    }
  }
  EXPECT_EQ(ids.size(), 8u);
  // An empty identity list gives an empty success rather than an error.
  EXPECT_TRUE(make_upload_request_ids({}).value().empty());
}

}  // namespace
}  // namespace tovrel::upload
