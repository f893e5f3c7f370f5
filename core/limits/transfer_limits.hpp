#pragma once
// The one set of transfer limits of the process: both directions' buckets and slots, the upload
// gates and the settings they were built from.

#include <memory>

#include "core/limits/direction_limiter.hpp"
#include "core/config/transfer_settings.hpp"
#include "core/limits/upload_gates.hpp"

namespace tovrel::limits {

using config::TransferSettings;

struct TransferLimits {
  // Normalises `raw` first.
  explicit TransferLimits(const TransferSettings& raw);
  TransferLimits(const TransferLimits&) = delete;
  TransferLimits& operator=(const TransferLimits&) = delete;

  std::shared_ptr<DirectionLimiter> download;
  std::shared_ptr<DirectionLimiter> upload;
  TransferSettings settings;  // normalised
  UploadGates gates;

 private:
  TransferLimits(const TransferSettings& normalized, int);
};

// Normalises the settings and builds fresh limits: download limiter, upload limiter, the four
// permit pools (3, 2, 24, 12) and no upload pause.
std::shared_ptr<TransferLimits> normalize_transfer_limits(const TransferSettings& settings);

inline void extend_upload_pause(TransferLimits& limits, UploadGates::Clock::duration wait) {
  extend_upload_pause(limits.gates, wait);
}

// wait_for_upload_pause on the limits' gates, keeping the limits alive for the wait.
async::Task<VoidResult> wait_for_upload_pause(std::shared_ptr<TransferLimits> limits,
                                              StopFlag stop);

}  // namespace tovrel::limits
