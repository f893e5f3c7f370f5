#pragma once
// The door of the incoming receiver for the `incoming --output` and `get --when-ready` commands:
// one job, run until it ends, and exactly one final event of kind "download".

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/api/api_client.hpp"
#include "core/async/task.hpp"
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

// Runs the receive loop to its end, then reports exactly one final event through the job's sink:
// "done" with destDir set to the destination as typed, "cancelled", or "error" with the error's
// display text. Never fails.
async::Task<void> run_incoming_command(IncomingJob job, IncomingTiming timing = {});

}  // namespace tovrel::incoming
