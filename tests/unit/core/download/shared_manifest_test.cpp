/*
 * Tests for checking a renewed manifest against the current one, swapping the accepted result into
 * a SharedManifest, the age at which renewal is due, URL lookup, and renew_download_manifest run
 * against the fake service. The parametrized cases apply one change to a renewed copy of a fixed
 * three-file list. Each case expects the same verdict from match_renewed_manifest and
 * swap_in_renewal, and a refused renewal must leave both the files and the fetch time unchanged.
 * The service tests seed transfers, expire storage URLs or queue faulty responses, then count the
 * renew requests the service received.
 */
#include "core/download/shared_manifest.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/unit/core/download/shared_manifest_fixture.hpp"

namespace tovrel::download {
namespace {

using namespace std::chrono_literals;
using api::ManifestFile;
using nlohmann::json;

// Sets every field the identity checks compare, so a case changes exactly one of them; only url
// and expiresAt are expected to differ after a renewal.
ManifestFile file(std::optional<std::string> id, std::string name, std::uint64_t size,
                  std::string url) {
  ManifestFile f;
  f.fileId = std::move(id);
  f.fileName = std::move(name);
  f.relativePath = "dir/" + f.fileName;
  f.sizeBytes = size;
  f.crc32 = "0badf00d";
  f.url = std::move(url);
  f.expiresAt = "old-expiry";
  f.rangeSupported = true;
  return f;
}

// The current list of every case: two files known by id, one known by its content.
std::vector<ManifestFile> current_files() {
  // Two files have fileIds and the third has none, so both ways of matching are exercised in one
  // list.
  return {file("f1", "a.txt", 10, "u-a"), file("f2", "b.txt", 20, "u-b"),
          file(std::nullopt, "c.txt", 30, "u-c")};
}

// The same files with fresh URLs and expiry, as a renewal sends them.
std::vector<ManifestFile> renewed_files() {
  auto files = current_files();
  for (auto& f : files) {
    f.url = "new-" + f.url;
    f.expiresAt = "new-expiry";
  }
  return files;
}

struct MatchCase {
  std::string name;
  // Applied to the renewed list, never to the current one.
  std::function<void(std::vector<ManifestFile>&)> change;  // applied to the renewed list
  std::optional<std::string> error;                        // nothing: accepted
};

class MatchRenewedManifest : public ::testing::TestWithParam<MatchCase> {};

TEST_P(MatchRenewedManifest, AcceptsOnlyTheSameFilesOneToOne) {
  const auto current = current_files();
  auto renewed = renewed_files();
  GetParam().change(renewed);
  // The fetch time starts at 1h, so a swap must move it to 2h and a refusal must leave it at 1h.
  SharedManifest shared(current, ManifestClock::time_point(1h));

  auto matched = match_renewed_manifest(current, renewed);
  // The swap runs on its own input, not on matched, so the two functions are checked
  // independently.
  const VoidResult swapped = swap_in_renewal(shared, renewed, ManifestClock::time_point(2h));

  if (GetParam().error) {
    ASSERT_FALSE(matched);
    EXPECT_EQ(matched.error(), CoreError::other(*GetParam().error));
    ASSERT_FALSE(swapped);
    EXPECT_EQ(swapped.error(), matched.error());
    // A refused renewal changes nothing.
    EXPECT_EQ(shared.files(), current);
    EXPECT_EQ(shared.fetched_at(), ManifestClock::time_point(1h));
    return;
  }
  ASSERT_TRUE(matched) << matched.error().text;
  // The current order and every other field stay; each entry takes its own match's url and
  // expiry, wherever the renewal listed it.
  std::vector<ManifestFile> expected = current;
  for (auto& f : expected) {
    for (const auto& r : renewed) {
      if (r.fileId == f.fileId && r.fileName == f.fileName) {
        f.url = r.url;
        f.expiresAt = r.expiresAt;
      }
    }
  }
  EXPECT_EQ(*matched, expected);
  ASSERT_TRUE(swapped);
  EXPECT_EQ(shared.files(), expected);
  EXPECT_EQ(shared.fetched_at(), ManifestClock::time_point(2h));
}

// "changed its file list" comes from a length mismatch. "did not uniquely preserve" means an entry
// found no single counterpart. "changed file identity" means the fileId matched but name, path,
// size or crc32 differ. Dropping a's fileId fails because an entry with an id is not matched by
// content.
INSTANTIATE_TEST_SUITE_P(
    Cases, MatchRenewedManifest,
    ::testing::Values(
        MatchCase{"SameFiles", [](auto&) {}, std::nullopt},
        MatchCase{"OtherOrder", [](auto& r) { std::swap(r[0], r[2]); }, std::nullopt},
        MatchCase{"ExpiryDropped", [](auto& r) { r[1].expiresAt.reset(); }, std::nullopt},
        MatchCase{"OtherFieldsIgnored",
                  [](auto& r) {
                    // rangeSupported and expiresAt are not part of identity, so changing or
                    // clearing them is accepted.
                    r[0].rangeSupported = false;
                    r[2].rangeSupported.reset();
                  },
                  std::nullopt},
        MatchCase{"ExtraEntry", [](auto& r) { r.push_back(file("f4", "d.txt", 1, "u")); },
                  "renewed download manifest changed its file list"},
        MatchCase{"MissingEntry", [](auto& r) { r.pop_back(); },
                  "renewed download manifest changed its file list"},
        MatchCase{"IdChanged", [](auto& r) { r[1].fileId = "f9"; },
                  "renewed manifest did not uniquely preserve file b.txt"},
        MatchCase{"IdRepeated", [](auto& r) { r[1].fileId = "f1"; },
                  "renewed manifest did not uniquely preserve file a.txt"},
        MatchCase{"IdDroppedKeysDoNotMix", [](auto& r) { r[0].fileId.reset(); },
                  "renewed manifest did not uniquely preserve file a.txt"},
        MatchCase{"ContentKeyedSizeChanged", [](auto& r) { r[2].sizeBytes = 31; },
                  "renewed manifest did not uniquely preserve file c.txt"},
        MatchCase{"SizeChangedUnderSameId", [](auto& r) { r[0].sizeBytes = 11; },
                  "renewed manifest changed file identity for a.txt"},
        MatchCase{"NameChangedUnderSameId", [](auto& r) { r[1].fileName = "b2.txt"; },
                  "renewed manifest changed file identity for b.txt"},
        MatchCase{"PathChangedUnderSameId", [](auto& r) { r[1].relativePath.reset(); },
                  "renewed manifest changed file identity for b.txt"},
        MatchCase{"ChecksumChangedUnderSameId", [](auto& r) { r[0].crc32 = "0badf00e"; },
                  "renewed manifest changed file identity for a.txt"}),
    [](const auto& info) { return info.param.name; });

TEST(MatchRenewedManifestEdges, PresenceAndRepeatsOfContentKeys) {
  // A checksum that appears under the same fileId changes the file's identity.
  std::vector<ManifestFile> current{file("f1", "a.txt", 10, "u-a")};
  // The crc32 is absent in the current entry but present in the renewed one, which counts as an
  // identity change under the same fileId.
  current[0].crc32.reset();
  auto renewed = current;
  renewed[0].crc32 = "0badf00d";
  auto matched = match_renewed_manifest(current, renewed);
  ASSERT_FALSE(matched);
  EXPECT_EQ(matched.error().text, "renewed manifest changed file identity for a.txt");

  // Without fileIds, an absent path is not the empty one.
  current = {file(std::nullopt, "c.txt", 30, "u-c")};
  // The absent path and the empty string do not match, so the content-keyed entry finds no
  // counterpart.
  current[0].relativePath.reset();
  renewed = current;
  renewed[0].relativePath = std::string();
  matched = match_renewed_manifest(current, renewed);
  ASSERT_FALSE(matched);
  EXPECT_EQ(matched.error().text, "renewed manifest did not uniquely preserve file c.txt");

  // Two files without fileIds that look the same cannot be told apart.
  current = {file(std::nullopt, "c.txt", 30, "u-1"), file(std::nullopt, "c.txt", 30, "u-2")};
  // Two identical content-keyed entries stay ambiguous even when a list is matched against itself.
  matched = match_renewed_manifest(current, current);
  ASSERT_FALSE(matched);
  EXPECT_EQ(matched.error().text, "renewed manifest did not uniquely preserve file c.txt");
}

TEST(ManifestAge, NeedsRenewalOnlyAfterMoreThan720Seconds) {
  // Exactly 720 seconds is not yet due, and one nanosecond more is.
  const ManifestClock::time_point fetched(10h);
  const SharedManifest shared(current_files(), fetched);
  EXPECT_FALSE(manifest_needs_renewal(shared, fetched));
  EXPECT_FALSE(manifest_needs_renewal(shared, fetched + 720s));
  EXPECT_TRUE(manifest_needs_renewal(shared, fetched + 720s + 1ns));
  // A clock reading before the fetch counts as no time passed.
  EXPECT_FALSE(manifest_needs_renewal(shared, fetched - 1h));
}

TEST(CurrentManifestUrl, CopiesTheEntrysUrl) {
  const SharedManifest shared(current_files(), ManifestClock::now());
  // Index 1 is the second file, whose url is "u-b".
  EXPECT_EQ(current_manifest_url(shared, 1), "u-b");
  EXPECT_EQ(shared.entry(2).fileName, "c.txt");
  EXPECT_EQ(shared.size(), 3u);
}

class RenewDownloadManifest : public testing::DownloadServiceTest {
 protected:
  // forced skips the debounce on the last renewal that the non-forced calls respect.
  VoidResult renew(bool forced) {
    return run(renew_download_manifest(download_id_, api_, shared_, renewal_lock_, forced));
  }
};

TEST_F(RenewDownloadManifest, TakesTheFreshUrlsOfTheSameFiles) {
  seed(json::array({{{"name", "one.bin"}, {"content", "first"}},
                    {{"name", "two.bin"}, {"content", "second file"}}}));
  const auto before = shared_->files();
  const auto fetched = shared_->fetched_at();
  // Expiring the stored URLs makes the service hand out different ones on renewal.
  control("POST", "/storage/expire", json::object());

  ASSERT_TRUE(renew(false));

  EXPECT_EQ(renewals(), 1u);
  const auto after = shared_->files();
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) {
    // Each URL must change while every other field, apart from expiry, stays equal to the entry
    // before.
    EXPECT_NE(after[i].url, before[i].url);
    auto same = after[i];
    same.url = before[i].url;
    same.expiresAt = before[i].expiresAt;
    EXPECT_EQ(same, before[i]);
  }
  EXPECT_GT(shared_->fetched_at(), fetched);
  // The renewal just accepted serves the next non-forced caller; a forced one asks again.
  ASSERT_TRUE(renew(false));
  EXPECT_EQ(renewals(), 1u);
  ASSERT_TRUE(renew(true));
  EXPECT_EQ(renewals(), 2u);
}

TEST_F(RenewDownloadManifest, NonForcedWithinFiveSecondsOfTheStartSendsNothing) {
  // The last renewal is set to 1s ago, inside the debounce window, so the non-forced call returns
  // success without sending anything.
  seed(json::array({{{"name", "one.bin"}, {"content", "first"}}}), 1s);
  const auto before = shared_->files();
  ASSERT_TRUE(renew(false));
  EXPECT_EQ(renewals(), 0u);
  EXPECT_EQ(shared_->files(), before);
}

TEST_F(RenewDownloadManifest, RefusedOrFailedRenewalChangesNothingAndIsNotDebounced) {
  seed(json::array({{{"name", "one.bin"}, {"content", "first"}},
                    {{"name", "two.bin"}, {"content", "second file"}}}));
  const auto before = shared_->files();
  const auto fetched = shared_->fetched_at();
  const std::string path = "/api/desktop/v1/downloads/" + download_id_ + "/renew";
  // One file left out of the renewed list.
  json page = {{"downloadId", download_id_},
               {"files", json::array({{{"fileId", *before[0].fileId},
                                       {"fileName", before[0].fileName},
                                       {"relativePath", *before[0].relativePath},
                                       {"sizeBytes", before[0].sizeBytes},
                                       {"crc32", *before[0].crc32},
                                       {"url", "http://127.0.0.1:1/x"}}})}};
  // The faults are used in order: first a 200 that lists only one file, then a 503 with code DOWN.
  queue_fault({{"path", path}, {"kind", "status"}, {"status", 200}, {"body", page}});
  queue_fault({{"path", path}, {"kind", "status"}, {"status", 503}, {"body", {{"code", "DOWN"}}}});

  const VoidResult refused = renew(false);
  ASSERT_FALSE(refused);
  // The one-file list fails on its length before any entry is compared.
  EXPECT_EQ(refused.error(), CoreError::other("renewed download manifest changed its file list"));
  const VoidResult failed = renew(false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, CoreError::Kind::Api);
  EXPECT_EQ(failed.error().status, 503);
  EXPECT_EQ(failed.error().code, "DOWN");
  EXPECT_EQ(shared_->files(), before);
  EXPECT_EQ(shared_->fetched_at(), fetched);

  // Neither moved the last renewal, so the next non-forced call asks at once.
  ASSERT_TRUE(renew(false));
  // The refused and failed requests both count, and the third request reached the service because
  // neither of them reset the debounce.
  EXPECT_EQ(renewals(), 3u);
}

}  // namespace
}  // namespace tovrel::download
