#include "core/watch/heartbeat.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "core/api/session_loader.hpp"
#include "core/api/watch_sessions.hpp"
#include "core/async/until_stopped.hpp"
#include "core/base/error.hpp"

namespace tovrel::watch {

namespace {

// Short outages the session rides out; anything else means the service no longer takes it.
bool tolerated(const CoreError& error) {
  if (error.is(CoreError::Kind::Network)) {
    return true;
  }
  return error.is(CoreError::Kind::Api) && (error.status == 429 || error.status >= 500);
}

// The loss first, so that whoever sees the stop also sees the loss.
void declare_lost(const StopFlag& session_lost, const StopFlag& stop) {
  session_lost.set();
  stop.set();
}

// The renewed sender token of a reply: only a JSON string under "senderToken" of an object.
std::optional<std::string> renewed_token(const nlohmann::json& reply) {
  if (!reply.is_object()) {
    return std::nullopt;
  }
  const auto it = reply.find("senderToken");
  if (it == reply.end() || !it->is_string()) {
    return std::nullopt;
  }
  return it->get<std::string>();
}

}  // namespace

async::Task<void> run_watch_heartbeat(std::string kept_server_url, StopFlag heartbeat_stop,
                                      StopFlag stop, std::shared_ptr<api::ApiClient> api,
                                      StopFlag session_lost,
                                      std::shared_ptr<SharedWatchSession> session,
                                      async::Clock::duration grace, WatchTiming timing) {
  auto last_ok = async::Clock::now();
  for (;;) {
    if (heartbeat_stop.is_set() || stop.is_set()) {
      co_return;
    }
    const std::string server_url = co_await api::get_server_url(api);
    if (server_url != kept_server_url) {
      declare_lost(session_lost, stop);
      co_return;
    }
    api::WatchSession copy = co_await session->copy();
    // A hung request must not outlast the grace by much: it is cut when the grace runs out, or
    // after the cut limit, whichever comes first, but never before it had a period to answer, so
    // that the attempt made at the end of the grace goes out and its answer counts.
    const async::Clock::duration left = grace - (async::Clock::now() - last_ok);
    const async::Clock::duration shortest = std::min(timing.heartbeat_period, timing.heartbeat_cut);
    const async::Clock::duration cut = std::clamp(left, shortest, timing.heartbeat_cut);
    std::string action = "heartbeat";
    async::Task<Result<nlohmann::json>> request =
        api::post_session_action(api, std::move(copy), std::move(action));
    std::optional<Result<nlohmann::json>> reply = co_await async::first_of(std::move(request), cut);
    // Nothing stops the request but the cut, or the owner dropping this task after setting
    // heartbeat_stop: a cancelled request is one or the other. A cut counts as a network failure.
    if (reply && !reply->has_value() && reply->error().is(CoreError::Kind::Cancelled)) {
      if (heartbeat_stop.is_set()) {
        co_return;
      }
      reply.reset();
    }
    if (reply && reply->has_value()) {
      last_ok = async::Clock::now();
      if (std::optional<std::string> token = renewed_token(**reply)) {
        co_await session->replace_sender_token(std::move(*token));
      }
    } else if (reply && !tolerated(reply->error())) {
      declare_lost(session_lost, stop);
      co_return;
    }
    // With a grace of whole seconds, this equals comparing the elapsed whole seconds.
    if (async::Clock::now() - last_ok >= grace) {
      declare_lost(session_lost, stop);
      co_return;
    }
    if (!co_await async::wait_unless_stopped(timing.heartbeat_period, heartbeat_stop)) {
      co_return;
    }
  }
}

}  // namespace tovrel::watch
