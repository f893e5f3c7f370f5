/*
 * Runs the receive loop that `incoming --output` and `get --when-ready` share. Start-up has to go
 * in order: the access token first, then the server URL and user id, the canonical destination and
 * its lock, the state folder, and the checkpoint loaded for that identity. The IncomingRun built
 * from the job and the single MirrorState are then handed to every pass. Each pass changes that
 * state in place. Between passes the loop sleeps, longer after an outage, and it rechecks the
 * session before each new pass.
 */
#include "core/incoming/receive_loop.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "core/api/auth_calls.hpp"
#include "core/api/session_loader.hpp"
#include "core/async/runtime.hpp"
#include "core/async/until_stopped.hpp"
#include "core/base/unicode.hpp"
#include "core/incoming/incoming_lock.hpp"
#include "core/incoming/incoming_pass.hpp"
#include "core/incoming/live_state.hpp"
#include "core/incoming/package_receiver.hpp"
#include "core/incoming/service_call.hpp"
#include "core/incoming/session_check.hpp"
#include "core/progress/transfer_context.hpp"

namespace tovrel::incoming {

namespace fs = std::filesystem;

namespace {

// The destination with its links resolved; it must be a directory.
async::Task<Result<fs::path>> resolve_destination(std::string typed) {
  // The canonical path is computed through run_blocking_result, and any filesystem error comes
  // back as core_error_from_io. A path that does not exist already fails at this step.
  auto resolve = [typed]() -> Result<fs::path> {
    std::error_code ec;
    fs::path canonical = fs::canonical(fs::path(typed), ec);
    if (ec) {
      return fail(core_error_from_io(ec));
    }
    return canonical;
  };
  auto resolved = co_await async::run_blocking_result(std::move(resolve));
  if (!resolved) {
    co_return fail(std::move(resolved.error()));
  }
  struct stat st {};
  // stat follows links, so this catches an existing path that is a regular file or anything else
  // other than a directory. A stat failure gets the same message.
  if (::stat(resolved->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    co_return fail(CoreError::other("Choose an existing download directory."));
  }
  co_return std::move(*resolved);
}

// The saved state, a new one when there is none yet; a damaged or foreign one is refused and
// left as it is.
async::Task<Result<MirrorState>> load_checkpoint(fs::path path, MirrorState fresh) {
  auto loaded = co_await load_live_state(std::move(path));
  if (!loaded) {
    co_return fail(std::move(loaded.error()));
  }
  // The load gives an optional state inside a Result. When there is no checkpoint file yet, the
  // run starts from `fresh`.
  if (!*loaded) {
    co_return fresh;
  }
  MirrorState& state = **loaded;
  // The stored identity has to match the origin, the user id and the lossy destination text. On a
  // mismatch the file stays untouched.
  if (state.origin != fresh.origin || state.user_id != fresh.user_id ||
      state.destination != fresh.destination) {
    co_return fail(CoreError::other("Incoming checkpoint belongs to another account or folder."));
  }
  co_return std::move(state);
}

// Returns false when no transfer was requested, and also when the requested package has no receipt
// in the state yet.
bool requested_closed(const IncomingRun& run, const MirrorState& state) {
  if (!run.requested) {
    return false;
  }
  const auto found = state.packages.find(*run.requested);
  return found != state.packages.end() && found->second.closed;
}

}  // namespace

bool is_incoming_outage(const CoreError& error) {
  if (error.is(CoreError::Kind::Network)) {
    return true;
  }
  // For example, an Api failure with 503 or 429 is an outage, but 404 or 408 is not.
  return error.is(CoreError::Kind::Api) && (error.status == 429 || error.status >= 500);
}

async::Task<VoidResult> run_incoming_receive_loop(const IncomingJob& job, IncomingTiming timing) {
  const auto& api = job.apiClient;
  auto token_call = api::get_access_token(api);
  // The token call runs under call_unless_stopped, so Ctrl-C during start-up ends it. A failure
  // here returns before any other work.
  if (auto token = co_await call_unless_stopped(std::move(token_call), job.stopFlag, api); !token) {
    co_return fail(std::move(token.error()));
  }
  IncomingRun run;
  run.taskId = job.taskId;
  run.requested = job.transfer;
  run.api = api;
  run.stop = job.stopFlag;
  run.sink = job.sink;
  run.origin = co_await api::get_server_url(api);
  const auto user = co_await api::get_current_user(api);
  // A user with no id counts the same as no user at all.
  if (!user || !user->id) {
    co_return fail(CoreError::unauthenticated());
  }
  run.userId = *user->id;

  auto destination = co_await resolve_destination(job.destination);
  if (!destination) {
    co_return fail(std::move(destination.error()));
  }
  run.destination = std::move(*destination);
  // Held until the loop ends, whichever way.
  auto lock = lock_incoming_destination(run.destination);
  if (!lock) {
    co_return fail(std::move(lock.error()));
  }
  // The folder comes from the auth store and is created before the checkpoint path inside it is
  // built.
  const fs::path incoming_folder = live_state_folder(*api->authStore);
  if (auto made = co_await create_live_state_folder(incoming_folder); !made) {
    co_return made;
  }
  MirrorState fresh;
  fresh.origin = run.origin;
  fresh.user_id = run.userId;
  // This lossy text is what load_checkpoint compares and what the waiting events show.
  fresh.destination = utf8_lossy(run.destination.native());
  // Named by the path's bytes as they are, so two paths that read alike once made lossy keep
  // apart; the file itself stores the lossy text.
  auto checkpoint_path =
      live_state_path(incoming_folder, fresh.origin, fresh.user_id, run.destination.native());
  if (!checkpoint_path) {
    co_return fail(std::move(checkpoint_path.error()));
  }
  run.checkpointPath = std::move(*checkpoint_path);
  auto state = co_await load_checkpoint(run.checkpointPath, fresh);
  if (!state) {
    co_return fail(std::move(state.error()));
  }

  for (;;) {
    // Checked at the top of each round, so a stop noticed in a pass or during the wait ends the
    // run as Cancelled.
    if (run.stop.is_set()) {
      co_return fail(CoreError::cancelled());
    }
    // Without sending a request, this ends the loop as Unauthenticated if the user signed out or
    // switched server or account since start-up.
    if (auto session = co_await check_incoming_session(api, run.origin, run.userId); !session) {
      co_return session;
    }
    // The pass changes `*state` in place, so the next pass and requested_closed see what it
    // received.
    auto passed = co_await run_incoming_pass(run, *state);
    async::Clock::duration pause = timing.after_pass;
    if (passed) {
      // This is the only way the loop ends with success. Without a requested transfer it keeps
      // going until stopped or until a failure that is not an outage.
      if (requested_closed(run, *state)) {
        co_return VoidResult{};
      }
      progress::emit_status_event(*run.sink, run.taskId, "download", progress::phase::waiting, fresh.destination);
    } else if (is_incoming_outage(passed.error())) {
      progress::emit_status_event(*run.sink, run.taskId, "download", progress::phase::waiting, fresh.destination,
                                  std::string(kConnectionInterrupted));
      pause = timing.after_outage;
    } else {
      // A failure that is not an outage, such as a 404 or any Io error, is returned as it is.
      co_return passed;
    }
    // The wait returns early with a failure once the flag is set, and that failure ends the loop.
    if (auto waited = co_await async::wait_unless_stopped(pause, run.stop); !waited) {
      co_return waited;
    }
  }
}

}  // namespace tovrel::incoming
