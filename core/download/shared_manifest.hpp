#pragma once
// The manifest entries that every file download of one run shares, and their renewal: presigned
// download URLs expire while a long transfer runs, so the run fetches the manifest again and takes
// the fresh URLs, but only when the service still describes exactly the same files.
//
// Lock order: the renewal lock (held across the renewal request), then the manifest's write lock
// (held only for the compare and swap). Readers take the read lock briefly, never across a wait.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/api/api_client.hpp"
#include "core/api/manifest.hpp"
#include "core/async/mutex.hpp"
#include "core/async/task.hpp"
#include "core/base/error.hpp"

namespace tovrel::download {

using ManifestClock = std::chrono::steady_clock;

// A manifest older than this is renewed before a file download starts.
inline constexpr std::chrono::seconds kManifestMaxAge{720};
// A non-forced renewal this soon after the last accepted one is served by that one.
inline constexpr std::chrono::seconds kRenewalDebounce{5};

class SharedManifest;
class ManifestRenewalLock;

// Fetches the manifest again (kind "renew") and takes its URLs. Without `forced`, a renewal
// accepted less than 5 s before (or at a clock reading before it) serves this caller, and nothing
// is sent. A failed request or a refused manifest is returned and changes nothing.
async::Task<VoidResult> renew_download_manifest(std::string downloadId,
                                                std::shared_ptr<api::ApiClient> api,
                                                std::shared_ptr<SharedManifest> shared,
                                                std::shared_ptr<ManifestRenewalLock> renewalLock,
                                                bool forced);

// Takes the renewed entries' URLs under the write lock when match_renewed_manifest accepts them,
// and moves the manifest's fetch instant to `now`.
VoidResult swap_in_renewal(SharedManifest& shared, const std::vector<api::ManifestFile>& renewed,
                           ManifestClock::time_point now);

// A copy of entry `index`'s URL, taken under the read lock.
std::string current_manifest_url(const SharedManifest& shared, std::size_t index);

class SharedManifest {
 public:
  SharedManifest(std::vector<api::ManifestFile> files, ManifestClock::time_point fetched_at);
  SharedManifest(const SharedManifest&) = delete;
  SharedManifest& operator=(const SharedManifest&) = delete;

  // Copies taken under the read lock. `index` must be an index of the run's manifest.
  api::ManifestFile entry(std::size_t index) const;
  std::string url(std::size_t index) const;
  std::vector<api::ManifestFile> files() const;
  std::size_t size() const;
  ManifestClock::time_point fetched_at() const;

 private:
  friend async::Task<VoidResult> renew_download_manifest(std::string,
                                                         std::shared_ptr<api::ApiClient>,
                                                         std::shared_ptr<SharedManifest>,
                                                         std::shared_ptr<ManifestRenewalLock>,
                                                         bool);
  friend VoidResult swap_in_renewal(SharedManifest&, const std::vector<api::ManifestFile>&,
                                    ManifestClock::time_point);

  mutable std::shared_mutex mutex_;
  std::vector<api::ManifestFile> files_;
  ManifestClock::time_point fetched_at_;
};

// Serialises the renewals of one run and remembers when the last one was accepted.
class ManifestRenewalLock {
 public:
  explicit ManifestRenewalLock(ManifestClock::time_point built_at) : lastRenewalAt_(built_at) {}
  ManifestRenewalLock(const ManifestRenewalLock&) = delete;
  ManifestRenewalLock& operator=(const ManifestRenewalLock&) = delete;

 private:
  friend async::Task<VoidResult> renew_download_manifest(std::string,
                                                         std::shared_ptr<api::ApiClient>,
                                                         std::shared_ptr<SharedManifest>,
                                                         std::shared_ptr<ManifestRenewalLock>,
                                                         bool);
  async::AsyncMutex mutex_;
  ManifestClock::time_point lastRenewalAt_;  // only under mutex_
};

// True when more than 720 s have passed since the manifest was fetched or last renewed; a clock
// reading before that instant counts as no time passed.
bool manifest_needs_renewal(const SharedManifest& shared,
                            ManifestClock::time_point now = ManifestClock::now());

// The current entries with each one's url and expiresAt taken from the renewed entry that matches
// it one to one (by fileId, else by name, path, size and checksum), in the current order. Other
// "renewed download manifest changed its file list" for another entry count, "renewed manifest did
// not uniquely preserve file {}" for an entry without exactly one match of its own, "renewed
// manifest changed file identity for {}" when a matched entry differs in name, path, size or
// checksum.
Result<std::vector<api::ManifestFile>> match_renewed_manifest(
    const std::vector<api::ManifestFile>& current, const std::vector<api::ManifestFile>& renewed);

}  // namespace tovrel::download
