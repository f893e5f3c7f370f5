#pragma once
// One pass of the incoming receiver: the ids to visit (every listed package, or the one
// requested), then each package not yet closed: its live state, its folder, its new files.

#include "core/async/task.hpp"
#include "core/base/error.hpp"
#include "core/incoming/live_state.hpp"
#include "core/incoming/package_receiver.hpp"

namespace tovrel::incoming {

// Visits every id once (a listed id twice when listed twice). Changes `state` in place and saves
// it after every change; what was changed before a failure stays changed.
async::Task<VoidResult> run_incoming_pass(const IncomingRun& run, MirrorState& state);

}  // namespace tovrel::incoming
