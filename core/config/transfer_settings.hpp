#pragma once
// The user's "transfer-settings.json": concurrency and bandwidth limits, read once per command.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <type_traits>

#include "core/json/record.hpp"

namespace tovrel::config {

inline constexpr std::uint64_t kDefaultMaxConcurrentDownloads = 5;
inline constexpr std::uint64_t kDefaultMaxConcurrentUploads = 3;
inline constexpr std::uint64_t kMaxConcurrentDownloadsCap = 64;
inline constexpr std::uint64_t kMaxConcurrentUploadsCap = 3;
// 10000 MiB/s.
inline constexpr std::uint64_t kMaxBandwidthLimitBps = 10485760000ULL;

struct TransferSettings {
  std::uint64_t maxConcurrentDownloads = kDefaultMaxConcurrentDownloads;
  std::uint64_t maxConcurrentUploads = kDefaultMaxConcurrentUploads;
  std::optional<std::uint64_t> downloadBandwidthLimitBps;  // nullopt: no limit
  std::optional<std::uint64_t> uploadBandwidthLimitBps;

  bool operator==(const TransferSettings&) const = default;
};

// Absent concurrency keys keep their defaults (null is refused); absent or null bandwidth keys
// mean no limit. The array form may leave off any trailing values.
constexpr auto json_record(std::type_identity<TransferSettings>) {
  using R = TransferSettings;
  return json::record<R>("TransferSettings")
      .field("maxConcurrentDownloads", &R::maxConcurrentDownloads, {.defaulted = true})
      .field("maxConcurrentUploads", &R::maxConcurrentUploads, {.defaulted = true})
      .field("downloadBandwidthLimitBps", &R::downloadBandwidthLimitBps)
      .field("uploadBandwidthLimitBps", &R::uploadBandwidthLimitBps);
}

// The file's values as written (not normalised), or nullopt when the text is not a valid settings
// document: bare JSON (no byte-order mark), an object of the four keys (others skipped) or an
// array of at most four values, each a plain non-negative JSON integer of 64 bits.
std::optional<TransferSettings> parse_transfer_settings(std::string_view text);

// Reads "transfer-settings.json" of the configuration directory. Never fails: a missing,
// unreadable or invalid file gives the defaults, silently.
TransferSettings read_transfer_settings(const std::filesystem::path& config_dir);

// Concurrency 0 counts as 1 and is capped (64 downloads, 3 uploads); a bandwidth limit of 0 means
// none, and a rate is capped at kMaxBandwidthLimitBps.
TransferSettings normalize_transfer_settings(const TransferSettings& settings);

}  // namespace tovrel::config
