#pragma once
// What one receiver is asked to do, and the pauses it keeps.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/api/api_client.hpp"
#include "core/async/time.hpp"
#include "core/base/stop_flag.hpp"
#include "core/progress/progress_sink.hpp"

namespace tovrel::incoming {

struct IncomingJob {
  std::string taskId;                   // "incoming" for both commands
  std::string destination;              // the --output value, as typed
  std::optional<std::string> transfer;  // get --when-ready: the one transfer id to receive
  std::shared_ptr<progress::ProgressSink> sink;
  std::shared_ptr<api::ApiClient> apiClient;
  StopFlag stopFlag;
};

// The receiver's pauses. The program always uses these values; in-process tests shorten them.
struct IncomingTiming {
  async::Clock::duration after_pass = std::chrono::seconds(3);
  async::Clock::duration after_outage = std::chrono::seconds(10);
};

}  // namespace tovrel::incoming
