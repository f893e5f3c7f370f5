#pragma once
// A set of spawned tasks that is joined as one: the first failure cancels the rest.

#include <memory>
#include <string>

#include "core/async/task.hpp"
#include "core/base/error.hpp"

namespace tovrel::async {

// Runs `task`; an exception escaping it becomes Other "{prefix}{its text}", so that a worker's
// fault reaches its group as a failure in the crew's own words. Asio's cancellation is left to
// travel as the exception it is.
Task<VoidResult> failure_from_exception(Task<VoidResult> task, std::string prefix);

class TaskGroup {
  struct State;

 public:
  explicit TaskGroup(Executor ex);
  ~TaskGroup();  // cancels what still runs
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts the task on the worker threads at once.
  void spawn(Task<VoidResult> task);
  // Waits for every task. Returns the first failure (after cancelling the others and waiting for
  // them to end), else success.
  Task<VoidResult> join();
  // Asks every running task to stop (Asio cancellation); join() still waits for them.
  void cancel();

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tovrel::async
