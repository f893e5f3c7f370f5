/*
 * Runs one watch session end to end. The grace and the folder are checked first; then an upload
 * link is matched against the server's origin, or, without one, an access token is fetched on a
 * detached task that reports through a one-slot channel, so a stop never cuts a refresh in flight.
 * The session opens under the stop flag, and the heartbeat runs on a task group beside the upload
 * loop, sharing the session record. After the loop, the heartbeat is stopped and joined, the close
 * is sent, the batch state discarded, and the result picked by precedence.
 */
#include "core/watch/watch_runner.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include "core/api/auth_calls.hpp"
#include "core/api/resource_id.hpp"
#include "core/api/session_loader.hpp"
#include "core/api/watch_sessions.hpp"
#include "core/async/runtime.hpp"
#include "core/async/task_group.hpp"
#include "core/async/time.hpp"
#include "core/async/until_stopped.hpp"
#include "core/config/origin_parser.hpp"
#include "core/upload/upload_journal.hpp"
#include "core/watch/heartbeat.hpp"
#include "core/watch/upload_loop.hpp"
#include "core/watch/watch_session_state.hpp"

namespace tovrel::watch {

namespace {

namespace asio = boost::asio;

// Inclusive bounds on disconnectGrace in seconds: the default 300 passes, while 59 or 901 fail
// with kWatchGraceOutOfRange.
constexpr std::uint32_t kMinGraceSeconds = 60;
constexpr std::uint32_t kMaxGraceSeconds = 900;

bool is_ascii_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

// The scheme of a text that the URL parser reads as an absolute URL, lower case; empty when the
// text has none. Leading and trailing controls and spaces, tabs and newlines do not count, as in
// the parser.
std::string scheme_of(std::string_view text) {
  // Tabs, carriage returns and line feeds are dropped anywhere in the text, so "h\nttps:" reads as
  // the scheme "https".
  std::string cleaned;
  for (const char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') {
      cleaned += c;
    }
  }
  std::size_t start = 0;
  // Leading bytes up to 0x20 (controls and space) are skipped; trailing ones never matter, since
  // only the prefix up to the colon is read.
  while (start < cleaned.size() && static_cast<unsigned char>(cleaned[start]) <= 0x20) {
    ++start;
  }
  // A scheme must start with an ASCII letter, so "1http:x" has none and yields empty.
  if (start == cleaned.size() || !is_ascii_alpha(cleaned[start])) {
    return {};
  }
  std::size_t end = start + 1;
  while (end < cleaned.size() &&
         (is_ascii_alpha(cleaned[end]) || is_ascii_digit(cleaned[end]) || cleaned[end] == '+' ||
          cleaned[end] == '-' || cleaned[end] == '.')) {
    ++end;
  }
  // Without a colon right after the scheme characters the text is relative: "host/u/x" stops at
  // '/' and yields empty.
  if (end == cleaned.size() || cleaned[end] != ':') {
    return {};
  }
  std::string scheme = cleaned.substr(start, end - start);
  // Lowercased so that "HTTPS:" compares equal to "https" in check_upload_link.
  for (char& c : scheme) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return scheme;
}

// The canonical watch folder: a directory, not a link, resolved by realpath. Blocking.
Result<std::filesystem::path> canonical_watch_folder(const std::string& folder) {
  // lstat, not stat: a symbolic link to a directory is not followed and is refused as not a
  // directory; only then does realpath resolve links in the parent components.
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    return fail(core_error_from_errno(errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    return fail(CoreError::other(std::string(kNotAWatchDirectory)));
  }
  // With a null buffer realpath allocates the result, which is freed as soon as the path has
  // copied it.
  char* resolved = ::realpath(folder.c_str(), nullptr);
  if (resolved == nullptr) {
    return fail(core_error_from_errno(errno));
  }
  std::filesystem::path out(resolved);
  ::free(resolved);
  return out;
}

using TokenChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, Result<std::string>)>;

// Sends once, with the token or a failure; a std::exception thrown by the fetch becomes an Other
// error, so a waiting receiver still gets a value.
async::Task<void> fetch_access_token(std::shared_ptr<api::ApiClient> api,
                                     std::shared_ptr<TokenChannel> channel) {
  Result<std::string> token = fail(CoreError::cancelled());
  try {
    token = co_await api::get_access_token(std::move(api));
  } catch (const std::exception& e) {
    std::string text = "sign-in task panicked: ";
    text += e.what();
    token = fail(CoreError::other(std::move(text)));
  }
  channel->try_send(boost::system::error_code(), std::move(token));
}

async::Task<Result<std::string>> receive_access_token(std::shared_ptr<TokenChannel> channel) {
  co_return co_await channel->async_receive(asio::use_awaitable);
}

// The account's access token, asked for on its own task: a refresh already sent is never cut
// with its caller, since the service rotates refresh tokens and a lost reply would sign the user
// out. A stop ends the wait with Cancelled, after at most `limit` more for the refresh.
async::Task<Result<std::string>> access_token_unless_stopped(std::shared_ptr<api::ApiClient> api,
                                                             StopFlag stop,
                                                             async::Clock::duration limit) {
  // Capacity 1 lets the fetch's single send complete while nobody is receiving, as after a stop
  // cut the first receive.
  const async::Executor ex = co_await asio::this_coro::executor;
  auto channel = std::make_shared<TokenChannel>(ex, 1);
  asio::co_spawn(ex, fetch_access_token(std::move(api), channel), asio::detached);
  async::Task<Result<std::string>> receiving = receive_access_token(channel);
  Result<std::string> token = co_await async::until_stopped(std::move(receiving), stop);
  // Returned as is: a token, a fetch error, or a Cancelled from the fetch itself while no stop is
  // set. Only a Cancelled caused by the stop goes on.
  if (token || !token.error().is(CoreError::Kind::Cancelled) || !stop.is_set()) {
    co_return token;
  }
  // After a stop, waits at most `limit` for the fetch to finish; its result is dropped and the
  // caller still sees Cancelled.
  async::Task<Result<std::string>> finishing = receive_access_token(channel);
  (void)co_await async::first_of(std::move(finishing), limit);
  co_return fail(CoreError::cancelled());
}

// Runs the heartbeat; its outcome, a failure included, is never read.
async::Task<VoidResult> keep_alive(std::string kept_server_url, WatchSessionFlags flags,
                                   StopFlag stop, std::shared_ptr<api::ApiClient> api,
                                   std::shared_ptr<SharedWatchSession> session,
                                   async::Clock::duration grace, WatchTiming timing) {
  // Any exception is swallowed, so joining the task group never reports one; a loss reaches the
  // session through flags.session_lost.
  try {
    co_await run_watch_heartbeat(std::move(kept_server_url), flags.heartbeat_stop, std::move(stop),
                                 std::move(api), flags.session_lost, std::move(session), grace,
                                 timing);
  } catch (...) {
  }
  co_return VoidResult{};
}

async::Task<VoidResult> close_session(std::shared_ptr<api::ApiClient> api,
                                      const std::string& kept_server_url,
                                      std::shared_ptr<SharedWatchSession> session,
                                      async::Clock::duration limit) {
  // A fresh copy carries the sender token the heartbeat renewed last.
  api::WatchSession last = co_await session->copy();
  // If the client now points at a server other than the one the session was opened on, no close is
  // sent and the result is Unauthenticated.
  if (co_await api::get_server_url(api) != kept_server_url) {
    co_return fail(CoreError::unauthenticated());
  }
  std::string action = "close";
  async::Task<Result<nlohmann::json>> request =
      api::post_session_action(std::move(api), std::move(last), std::move(action));
  std::optional<Result<nlohmann::json>> reply = co_await async::first_of(std::move(request), limit);
  // Nothing but the limit cancels the request. The limit is there so that a stopped watch ends
  // promptly; a close it cut is no failure of the watch (the service ends the session itself once
  // heartbeats stop), while a close that was answered with an error still is.
  if (!reply || (!*reply && reply->error().is(CoreError::Kind::Cancelled))) {
    co_return VoidResult{};
  }
  if (!*reply) {
    co_return fail(std::move(reply->error()));
  }
  co_return VoidResult{};
}

}  // namespace

Result<std::string> check_upload_link(std::string_view link, std::string_view server_url) {
  auto parsed = config::parse_special_url(link);
  bool other_scheme = false;
  // A text the URL parser rejects is sorted by scheme: none, http or https means a malformed link,
  // while any other scheme is an absolute URL of a foreign origin.
  if (!parsed) {
    const std::string scheme = scheme_of(link);
    if (scheme.empty() || scheme == "http" || scheme == "https") {
      return fail(CoreError::other(std::string(kInvalidUploadLink)));
    }
    // An absolute URL of another scheme: its origin is never the server's.
    other_scheme = true;
  }
  // When the server URL itself does not parse, the parser's description becomes the message.
  auto server = config::parse_special_url(server_url);
  if (!server) {
    return fail(CoreError::other(server.error()));
  }
  // other_scheme is tested first, so *parsed is never read when parsing the link failed.
  if (other_scheme || config::serialize_origin(*parsed) != config::serialize_origin(*server)) {
    return fail(CoreError::other(std::string(kUploadLinkOfAnotherServer)));
  }
  const std::vector<std::string>& path = parsed->path;
  // Exactly two segments: "/x/u/<token>" or "/u" alone are refused.
  if (path.size() != 2 || path[0] != "u" || !api::is_upload_link_token(path[1])) {
    return fail(CoreError::other(std::string(kInvalidUploadLink)));
  }
  return path[1];
}

// Precedence: a loss reported by the heartbeat hides both results, then a loop failure hides the
// close result; a Network loop failure with a successful close yields the Network failure.
VoidResult watch_session_result(bool session_lost, VoidResult loop, VoidResult close) {
  if (session_lost) {
    return fail(CoreError::other(std::string(kWatchSessionLost)));
  }
  if (!loop) {
    return loop;
  }
  return close;
}

async::Task<VoidResult> run_watch_session(WatchJob job, WatchTiming timing,
                                          upload::UploadSessionTuning session_tuning) {
  if (job.disconnectGrace < kMinGraceSeconds || job.disconnectGrace > kMaxGraceSeconds) {
    co_return fail(CoreError::other(std::string(kWatchGraceOutOfRange)));
  }
  auto check_folder = [folder = job.folder] { return canonical_watch_folder(folder); };
  // Two layers: the outer failure comes from run_blocking and is converted from its text, the
  // inner one is canonical_watch_folder's own error.
  auto checked = co_await async::run_blocking(std::move(check_folder));
  if (!checked) {
    co_return fail(core_error_from_io_text(checked.error()));
  }
  if (!*checked) {
    co_return fail(std::move(checked->error()));
  }
  const std::filesystem::path folder = std::move(**checked);
  const std::shared_ptr<api::ApiClient> api = job.apiClient;
  // Passed to the heartbeat, the loop and the close; close_session sends nothing once the client's
  // URL no longer equals it.
  const std::string kept_server_url = co_await api::get_server_url(api);

  std::optional<std::string> link_token;
  if (job.uploadLink) {
    const std::string server_url = co_await api::get_server_url(api);
    Result<std::string> token = check_upload_link(*job.uploadLink, server_url);
    if (!token) {
      co_return fail(std::move(token.error()));
    }
    link_token = std::move(*token);
  } else {
    Result<std::string> token =
        co_await access_token_unless_stopped(api, job.stopFlag, timing.refresh_limit);
    if (!token) {
      // A stop before the session exists ends the watch as stopped: there is nothing to close.
      if (token.error().is(CoreError::Kind::Cancelled) && job.stopFlag.is_set()) {
        co_return VoidResult{};
      }
      co_return fail(std::move(token.error()));
    }
  }

  // link_token is empty for an account session and holds the checked link token otherwise.
  async::Task<Result<api::WatchSession>> opening = api::create_watch_session(
      api, job.title, job.disconnectGrace, job.password, std::move(link_token));
  Result<api::WatchSession> opened =
      co_await async::until_stopped(std::move(opening), job.stopFlag);
  if (!opened) {
    if (opened.error().is(CoreError::Kind::Cancelled) && job.stopFlag.is_set()) {
      co_return VoidResult{};
    }
    co_return fail(std::move(opened.error()));
  }
  // The id names the batch state file and goes into every request path of the session.
  if (VoidResult valid = api::check_resource_id(opened->transferId); !valid) {
    co_return fail(std::move(valid.error()));
  }
  // Computed before the loop so that the state file can be discarded after it under the same name.
  const std::filesystem::path state_path =
      watch_batch_state_path(api->authStore->config_dir(), opened->transferId);

  std::shared_ptr<SharedWatchSession> session = make_shared_watch_session(std::move(*opened));
  WatchSessionFlags flags;
  // The heartbeat runs on its own task group on this coroutine's executor, concurrently with the
  // loop below.
  async::TaskGroup heartbeat(co_await asio::this_coro::executor);
  heartbeat.spawn(keep_alive(kept_server_url, flags, job.stopFlag, api, session,
                             std::chrono::seconds(job.disconnectGrace), timing));

  WatchLoopArgs args;
  args.taskId = job.taskId;
  args.stop = job.stopFlag;
  args.api = api;
  args.keptServerUrl = kept_server_url;
  args.sink = job.sink;
  args.folder = folder;
  args.session = session;
  args.timing = timing;
  args.sessionTuning = std::move(session_tuning);
  VoidResult loop;
  try {
    // An exception from the loop becomes an Other error, so the heartbeat is still stopped and the
    // session still closed.
    loop = co_await run_watch_upload_loop(std::move(args));
  } catch (const std::exception& e) {
    std::string text = "watch upload loop panicked: ";
    text += e.what();
    loop = fail(CoreError::other(std::move(text)));
  }

  // Order matters: the flag ends the heartbeat's pause, cancel cuts any request in flight, and
  // join waits, so the heartbeat has finished before the close is sent.
  flags.heartbeat_stop.set();
  heartbeat.cancel();
  (void)co_await heartbeat.join();
  VoidResult closed = co_await close_session(api, kept_server_url, session, timing.close_limit);
  // Done whatever the loop and the close returned.
  co_await upload::discard_upload_state(state_path);
  // Read only after the join, so a loss the heartbeat recorded before it ended is seen.
  co_return watch_session_result(flags.session_lost.is_set(), std::move(loop), std::move(closed));
}

}  // namespace tovrel::watch
