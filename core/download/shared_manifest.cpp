/*
 * Keeps a run's manifest entries behind a shared_mutex: readers copy values under the read lock.
 * Renewals are serialised by ManifestRenewalLock's async mutex and skipped within the debounce
 * unless forced. A renewal fetches the manifest, then swap_in_renewal takes the write lock and
 * lets match_renewed_manifest build the new list, which differs from the old one only in url and
 * expiresAt. The fetch instant, read by manifest_needs_renewal, moves only when a swap is
 * accepted.
 */
#include "core/download/shared_manifest.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

namespace tovrel::download {

namespace {

// An entry without a fileId is known by everything that identifies its content; the two kinds of
// key never match each other (the variant's alternatives differ).
using ContentKey =
    std::tuple<std::string, std::optional<std::string>, std::uint64_t, std::optional<std::string>>;
using RenewalKey = std::variant<std::string, ContentKey>;

// A fileId, when present, is the whole key; otherwise name, path, size and checksum are the key.
RenewalKey renewal_key(const api::ManifestFile& f) {
  if (f.fileId) {
    return *f.fileId;
  }
  return ContentKey{f.fileName, f.relativePath, f.sizeBytes, f.crc32};
}

// fileId is not compared, so an entry matched by fileId is still refused when its content fields
// changed.
bool same_identity(const api::ManifestFile& a, const api::ManifestFile& b) {
  return a.fileName == b.fileName && a.relativePath == b.relativePath &&
         a.sizeBytes == b.sizeBytes && a.crc32 == b.crc32;
}

}  // namespace

SharedManifest::SharedManifest(std::vector<api::ManifestFile> files,
                               ManifestClock::time_point fetched_at)
    : files_(std::move(files)), fetched_at_(fetched_at) {}

api::ManifestFile SharedManifest::entry(std::size_t index) const {
  std::shared_lock lock(mutex_);
  return files_.at(index);
}

std::string SharedManifest::url(std::size_t index) const {
  std::shared_lock lock(mutex_);
  return files_.at(index).url;
}

std::vector<api::ManifestFile> SharedManifest::files() const {
  std::shared_lock lock(mutex_);
  return files_;
}

std::size_t SharedManifest::size() const {
  std::shared_lock lock(mutex_);
  return files_.size();
}

ManifestClock::time_point SharedManifest::fetched_at() const {
  std::shared_lock lock(mutex_);
  return fetched_at_;
}

std::string current_manifest_url(const SharedManifest& shared, std::size_t index) {
  return shared.url(index);
}

bool manifest_needs_renewal(const SharedManifest& shared, ManifestClock::time_point now) {
  const auto fetched = shared.fetched_at();
  // Example: fetched at 100 s, now 90 s gives zero elapsed, so no renewal. Exactly 720 s elapsed
  // is not more than kManifestMaxAge and gives false; 721 s gives true.
  const auto elapsed = now > fetched ? now - fetched : ManifestClock::duration::zero();
  return elapsed > kManifestMaxAge;
}

Result<std::vector<api::ManifestFile>> match_renewed_manifest(
    const std::vector<api::ManifestFile>& current, const std::vector<api::ManifestFile>& renewed) {
  if (renewed.size() != current.size()) {
    return fail(CoreError::other("renewed download manifest changed its file list"));
  }
  // Each key lists every renewed index that has it, so a key shared by two renewed entries shows
  // up as a list of two.
  std::map<RenewalKey, std::vector<std::size_t>> by_key;
  for (std::size_t i = 0; i < renewed.size(); ++i) {
    by_key[renewal_key(renewed[i])].push_back(i);
  }
  std::vector<bool> taken(renewed.size(), false);
  // Starting from a copy of the current list keeps its order and all fields except url and
  // expiresAt.
  std::vector<api::ManifestFile> next = current;
  for (auto& entry : next) {
    const auto found = by_key.find(renewal_key(entry));
    // Refused when the key is absent, shared by several renewed entries, or already taken by an
    // earlier current entry. Example: two current entries with fileId "a" against a renewed "a"
    // and "b" fail at the second one.
    if (found == by_key.end() || found->second.size() != 1 || taken[found->second.front()]) {
      std::string text = "renewed manifest did not uniquely preserve file ";
      text += entry.fileName;
      return fail(CoreError::other(std::move(text)));
    }
    const std::size_t match = found->second.front();
    taken[match] = true;
    const auto& fresh = renewed[match];
    if (!same_identity(entry, fresh)) {
      std::string text = "renewed manifest changed file identity for ";
      text += entry.fileName;
      return fail(CoreError::other(std::move(text)));
    }
    entry.url = fresh.url;
    entry.expiresAt = fresh.expiresAt;
  }
  return next;
}

// The compare and swap under the write lock; a refused list leaves everything as it was.
VoidResult swap_in_renewal(SharedManifest& shared, const std::vector<api::ManifestFile>& renewed,
                           ManifestClock::time_point now) {
  // Matching and assigning happen under one write lock, so readers see either the whole old list
  // or the whole new one.
  std::unique_lock write(shared.mutex_);
  auto next = match_renewed_manifest(shared.files_, renewed);
  if (!next) {
    return fail(std::move(next.error()));
  }
  shared.files_ = std::move(*next);
  // The fetch instant moves only on acceptance; a refused list leaves manifest_needs_renewal's
  // answer as it was.
  shared.fetched_at_ = now;
  return {};
}

async::Task<VoidResult> renew_download_manifest(std::string downloadId,
                                                std::shared_ptr<api::ApiClient> api,
                                                std::shared_ptr<SharedManifest> shared,
                                                std::shared_ptr<ManifestRenewalLock> renewalLock,
                                                bool forced) {
  // Held across the request: callers that arrive meanwhile queue here and then find the fresh
  // renewal through the debounce below instead of asking again.
  const async::AsyncMutex::Guard held = co_await renewalLock->mutex_.lock();
  if (!forced) {
    const auto now = ManifestClock::now();
    // Example: last accepted renewal at 100 s; a non-forced call at 103 s returns success with no
    // request, one at 106 s fetches. lastRenewalAt_ starts at the lock's construction instant, so
    // that instant debounces too.
    if (now < renewalLock->lastRenewalAt_ || now - renewalLock->lastRenewalAt_ < kRenewalDebounce) {
      co_return VoidResult{};
    }
  }
  // Only the renewal lock is held during the request, so readers keep getting the old URLs
  // meanwhile.
  auto renewed = co_await api::fetch_manifest_pages(std::move(api), std::move(downloadId),
                                                    api::ManifestKind::Renew);
  if (!renewed) {
    co_return fail(std::move(renewed.error()));
  }
  const auto now = ManifestClock::now();
  VoidResult swapped = swap_in_renewal(*shared, renewed->files, now);
  // A refused or failed renewal leaves lastRenewalAt_ alone, so the next non-forced caller is not
  // debounced by it.
  if (swapped) {
    renewalLock->lastRenewalAt_ = now;
  }
  co_return swapped;
}

}  // namespace tovrel::download
