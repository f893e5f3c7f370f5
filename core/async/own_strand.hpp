#pragma once
// Runs a task on a strand of its own, made from the caller's executor, with the caller's
// cancellation carried over to that strand.

#include "core/async/task.hpp"

namespace tovrel::async {

// Awaits task on a new strand over the caller's executor; an exception of the task is rethrown.
// A cancel of the caller is emitted into the task on its strand, and only while it still runs:
// the task's own steps change its cancellation slot on that strand, and Asio allows no two
// threads at one slot. (Asio's own forwarding for an awaiting caller keeps only a raw pointer,
// which a cancel crossing the task's end finds freed.)
Task<void> on_own_strand(Task<void> task);

}  // namespace tovrel::async
