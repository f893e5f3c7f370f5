/*
 * Builds the transfer limits: the public constructor normalises the settings and delegates to the
 * private one, whose int only tells the two apart and which builds both direction limiters.
 */
#include "core/limits/transfer_limits.hpp"

namespace tovrel::limits {

TransferLimits::TransferLimits(const TransferSettings& raw)
    : TransferLimits(normalize_transfer_settings(raw), 0) {}

TransferLimits::TransferLimits(const TransferSettings& normalized, int)
    : download(std::make_shared<DirectionLimiter>(normalized.downloadBandwidthLimitBps,
                                                  normalized.maxConcurrentDownloads)),
      upload(std::make_shared<DirectionLimiter>(normalized.uploadBandwidthLimitBps,
                                                normalized.maxConcurrentUploads)),
      settings(normalized) {}

std::shared_ptr<TransferLimits> normalize_transfer_limits(const TransferSettings& settings) {
  return std::make_shared<TransferLimits>(settings);
}

async::Task<VoidResult> wait_for_upload_pause(std::shared_ptr<TransferLimits> limits,
                                              StopFlag stop) {
  // Holding limits in this coroutine keeps its gates alive until the wait ends.
  co_return co_await wait_for_upload_pause(limits->gates, std::move(stop));
}

}  // namespace tovrel::limits
