#pragma once
// Turns the first Ctrl-C (SIGINT) of a long command into a cooperative stop; later presses keep
// the default handling, which ends the process at once.

#include <iosfwd>
#include <memory>

#include "core/async/task.hpp"
#include "core/base/stop_flag.hpp"

namespace tovrel::cli {

// The handle of a spawned watcher. Ending it (stop() or destruction) before a press gives SIGINT
// back the handling it had before the watcher was spawned.
class CtrlCWatcher {
 public:
  CtrlCWatcher() = default;  // watches nothing
  CtrlCWatcher(CtrlCWatcher&&) noexcept = default;
  CtrlCWatcher& operator=(CtrlCWatcher&& other) noexcept;
  ~CtrlCWatcher();

  // Ends the watcher if it still listens; it then prints nothing and leaves the flag alone.
  // Call it while the runtime that runs the watcher still exists.
  void stop();

  struct State;

 private:
  friend CtrlCWatcher spawn_ctrl_c_watcher(async::Executor, StopFlag, std::ostream&);
  explicit CtrlCWatcher(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Registers for SIGINT at once and starts the watcher task on the executor's workers. On the
// first press it writes "\nStopping…\n" to notice_out (standard error by default; it must outlive
// the watcher) and then sets the flag. When SIGINT cannot be taken over (or another watcher
// already listens) the watcher silently watches nothing and SIGINT keeps its handling.
// Keep the handle for the whole command: dropping it ends the watcher at once.
[[nodiscard]] CtrlCWatcher spawn_ctrl_c_watcher(async::Executor executor, StopFlag stop_flag,
                                                std::ostream& notice_out);
[[nodiscard]] CtrlCWatcher spawn_ctrl_c_watcher(async::Executor executor, StopFlag stop_flag);

}  // namespace tovrel::cli
