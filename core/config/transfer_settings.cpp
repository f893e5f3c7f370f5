/*
 * Loads the user's transfer limits from the configuration directory and tidies them for use.
 * read_transfer_settings reads the file under a byte cap and hands the text to
 * parse_transfer_settings. Any failure falls back to the defaults. normalize_transfer_settings is
 * a separate step for callers to apply to the values as read; reading never applies it.
 */
#include "core/config/transfer_settings.hpp"

#include <algorithm>
#include <cstddef>

#include "core/json/decode.hpp"
#include "core/platform/whole_file.hpp"

namespace tovrel::config {
namespace {

constexpr const char* kSettingsFileName = "transfer-settings.json";
// Far more than any real settings file; a larger one is treated as invalid rather than read.
constexpr std::size_t kMaxSettingsFileBytes = 1 << 20;

}  // namespace

std::optional<TransferSettings> parse_transfer_settings(std::string_view text) {
  auto parsed = json::decode_file<TransferSettings>(text);
  return parsed ? std::optional<TransferSettings>(*parsed) : std::nullopt;
}

TransferSettings read_transfer_settings(const std::filesystem::path& config_dir) {
  auto text = platform::read_regular_file(config_dir / kSettingsFileName, kMaxSettingsFileBytes);
  if (!text) return TransferSettings{};
  // A file that can be read but does not decode also gives the defaults, so a half-edited file
  // behaves like no file at all.
  return parse_transfer_settings(*text).value_or(TransferSettings{});
}

TransferSettings normalize_transfer_settings(const TransferSettings& settings) {
  // Example: 0 downloads becomes 1, 200 becomes 64, and 10 uploads becomes 3.
  auto concurrency = [](std::uint64_t v, std::uint64_t cap) {
    return std::clamp<std::uint64_t>(v, 1, cap);
  };
  auto bandwidth = [](std::optional<std::uint64_t> v) -> std::optional<std::uint64_t> {
    // A limit of 0 and an absent one both come out as nullopt, so a 0 written in the file never
    // throttles a transfer to a standstill.
    if (!v || *v == 0) return std::nullopt;
    return std::min(*v, kMaxBandwidthLimitBps);
  };
  TransferSettings out;
  out.maxConcurrentDownloads =
      concurrency(settings.maxConcurrentDownloads, kMaxConcurrentDownloadsCap);
  out.maxConcurrentUploads = concurrency(settings.maxConcurrentUploads, kMaxConcurrentUploadsCap);
  out.downloadBandwidthLimitBps = bandwidth(settings.downloadBandwidthLimitBps);
  out.uploadBandwidthLimitBps = bandwidth(settings.uploadBandwidthLimitBps);
  return out;
}

}  // namespace tovrel::config
