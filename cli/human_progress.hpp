#pragma once
// The human progress sink: one progress bar on standard error, redrawn every 120 ms.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "core/progress/progress_event.hpp"
#include "core/progress/progress_sink.hpp"

namespace tovrel::cli {

// Where the bar is drawn. The descriptor is written with write(2) and never closed by the sink.
struct BarTarget {
  int fd = 2;
  bool is_terminal = false;  // nothing is drawn when false
  std::size_t columns = 0;   // line width; 0 asks the terminal (80 when it cannot tell)

  static BarTarget standard_error();  // fd 2, a terminal when isatty says so
};

class HumanProgress final : public progress::ProgressSink {
 public:
  HumanProgress();  // on standard error
  // Starts the redraw thread at once when the target is a terminal.
  explicit HumanProgress(BarTarget target);
  ~HumanProgress() override;  // finishes and clears the bar if no final event did
  HumanProgress(const HumanProgress&) = delete;
  HumanProgress& operator=(const HumanProgress&) = delete;

  // Updates the bar's length, position and message; a final event ("done", "error",
  // "cancelled") is kept and then finishes the bar and clears it from the terminal.
  void emit(const progress::ProgressEvent& event) override;

  // The last final event reported, if any.
  std::optional<progress::ProgressEvent> final_event() const;

  struct BarState {
    std::uint64_t length = 0;
    std::uint64_t position = 0;
    std::string message;
    bool finished = false;
  };
  // What the bar holds now (drawn or not).
  BarState bar_state() const;

 private:
  using Clock = std::chrono::steady_clock;

  void run_ticker();
  void finish_and_clear();
  std::string render_frame(Clock::time_point now);  // bar_mutex_ held

  const BarTarget target_;

  mutable std::mutex final_mutex_;  // guards final_ only
  std::optional<progress::ProgressEvent> final_;

  mutable std::mutex bar_mutex_;  // guards everything below but ticker_
  std::condition_variable wake_;
  BarState bar_;
  bool stopping_ = false;
  std::size_t spinner_frame_ = 0;
  std::deque<std::pair<Clock::time_point, std::uint64_t>> samples_;  // for the rate, bounded

  std::mutex finish_mutex_;  // one finisher joins the ticker and clears the line
  std::thread ticker_;
};

// The sink of a human-mode command, shared with the engine that reports to it.
std::shared_ptr<HumanProgress> new_progress_bars();

std::optional<progress::ProgressEvent> human_final_event(const HumanProgress& sink);

}  // namespace tovrel::cli
