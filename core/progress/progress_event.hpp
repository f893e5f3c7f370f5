#pragma once
// One progress report of a transfer run, as the sinks show it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovrel::progress {

namespace phase {
inline constexpr std::string_view preparing = "preparing";
inline constexpr std::string_view transferring = "transferring";
inline constexpr std::string_view verifying = "verifying";
inline constexpr std::string_view finalizing = "finalizing";
inline constexpr std::string_view watching = "watching";
inline constexpr std::string_view waiting = "waiting";
inline constexpr std::string_view done = "done";            // final
inline constexpr std::string_view error = "error";          // final
inline constexpr std::string_view cancelled = "cancelled";  // final
}  // namespace phase

// The phases that end a run; a sink keeps the last of them for the command to read back.
inline bool is_final_phase(std::string_view p) {
  return p == phase::done || p == phase::error || p == phase::cancelled;
}

// Field order is the order of the keys of the event's JSON form.
struct ProgressEvent {
  std::string taskId;  // "send", "receive", "watch" or "incoming"
  std::string kind;    // "upload" or "download"
  std::string phase;
  std::uint64_t doneBytes = 0;
  std::uint64_t totalBytes = 0;
  std::uint64_t speedBps = 0;
  std::optional<std::uint64_t> etaSeconds;
  std::uint32_t fileCount = 0;
  std::uint32_t filesDone = 0;
  std::optional<std::string> currentFile;  // the oldest file still in flight
  std::optional<std::string> link;
  std::optional<std::string> slug;
  std::optional<std::string> destDir;
  std::optional<std::string> error;

  bool operator==(const ProgressEvent&) const = default;
};

}  // namespace tovrel::progress
