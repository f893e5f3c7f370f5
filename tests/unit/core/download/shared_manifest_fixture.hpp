#pragma once
// A download of seeded files on the local service, with the run's shared manifest and renewal
// lock built from its manifest, for the tests of the manifest renewal and the range requests.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/api/downloads.hpp"
#include "core/api/manifest.hpp"
#include "core/download/download_run.hpp"
#include "core/download/shared_manifest.hpp"
#include "tests/unit/core/api/fake_service.hpp"

namespace tovrel::download::testing {

// Bytes that differ at every offset of a small file, so a misplaced write shows.
inline std::string pattern_bytes(std::size_t n, char salt = 0) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = static_cast<char>('!' + (i * 7 + static_cast<std::size_t>(salt)) % 90);
  }
  return out;
}

class DownloadServiceTest : public api::testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    api_ = client();
  }

  void TearDown() override {
    if (!control("GET", "/held")["held"].empty()) {
      release_held();
    }
    EXPECT_TRUE(control("GET", "/violations")["violations"].empty())
        << control("GET", "/violations").dump();
    ServiceTest::TearDown();
  }

  // Seeds one transfer with these files ({"name", "content"}), creates its download and builds
  // the run's shared state, the last renewal `renewed_ago` before now.
  void seed(const nlohmann::json& files,
            std::chrono::steady_clock::duration renewed_ago = std::chrono::seconds(60)) {
    const auto transfer = control("POST", "/transfers", {{"files", files}});
    auto created = run(api::create_download(api_, transfer["slug"].get<std::string>(), {}));
    ASSERT_TRUE(created) << created.error().text;
    download_id_ = created->downloadId;
    auto manifest = run(api::fetch_manifest_pages(api_, download_id_, api::ManifestKind::Manifest));
    ASSERT_TRUE(manifest) << manifest.error().text;
    const auto now = ManifestClock::now();
    shared_ = std::make_shared<SharedManifest>(manifest->files, now);
    renewal_lock_ = std::make_shared<ManifestRenewalLock>(now - renewed_ago);
  }

  // The run's shared state as a run of this download builds it, with an empty ledger.
  std::shared_ptr<DownloadRun> new_run(std::shared_ptr<progress::TransferContext> context,
                                       StopFlag stop, RangeTuning tuning) {
    DownloadJob job{.taskId = "receive",
                    .downloadId = download_id_,
                    .api = api_,
                    .stop = std::move(stop),
                    .tuning = std::move(tuning)};
    return std::make_shared<DownloadRun>(std::move(job), std::move(context), shared_,
                                         renewal_lock_, DownloadTransferResume{});
  }

  std::size_t renewals() { return requests("POST", "/api/desktop/v1/downloads/*/renew").size(); }
  nlohmann::ordered_json storage_gets() { return requests("GET", "/storage/*"); }

  std::shared_ptr<api::ApiClient> api_;
  std::string download_id_;
  std::shared_ptr<SharedManifest> shared_;
  std::shared_ptr<ManifestRenewalLock> renewal_lock_;
};

}  // namespace tovrel::download::testing
