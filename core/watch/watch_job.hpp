#pragma once
// What one watch is asked to do, and the pauses and limits it keeps.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/api/api_client.hpp"
#include "core/async/time.hpp"
#include "core/base/stop_flag.hpp"
#include "core/progress/progress_sink.hpp"

namespace tovrel::watch {

struct WatchJob {
  std::string taskId;  // "watch"
  std::string folder;
  std::optional<std::string> title;
  std::optional<std::string> uploadLink;
  std::optional<std::string> password;
  std::uint32_t disconnectGrace = 300;  // seconds
  std::shared_ptr<progress::ProgressSink> sink;
  std::shared_ptr<api::ApiClient> apiClient;
  StopFlag stopFlag;  // set by Ctrl-C and by a lost watch session
};

// The watch's pauses and limits. The program always uses these values; in-process tests shorten
// them.
struct WatchTiming {
  async::Clock::duration after_pass = std::chrono::seconds(2);
  async::Clock::duration batch_retry = std::chrono::seconds(3);
  async::Clock::duration heartbeat_period = std::chrono::seconds(10);
  async::Clock::duration heartbeat_cut = std::chrono::seconds(30);
  async::Clock::duration close_limit = std::chrono::seconds(5);
  // How long a stop waits for a sign-in refresh already sent: its reply carries the next refresh
  // token.
  async::Clock::duration refresh_limit = std::chrono::seconds(5);
};

}  // namespace tovrel::watch
