#pragma once
// The shared handle to the service, one per command: the process's transfer limits, the
// command's HTTP client, the configuration directory and the sign-in state.
//
// Lock order: refreshLock before the session lock, never the other way round. The session lock is
// held only for short reads and writes (and while the sign-in is written to disk), never across
// a request.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/async/mutex.hpp"
#include "core/async/task.hpp"
#include "core/config/config_dir.hpp"
#include "core/config/stored_signin.hpp"
#include "core/limits/transfer_limits.hpp"
#include "core/progress/control_diagnostic.hpp"

namespace tovrel::net {
class HttpClient;
}

namespace tovrel::api {

struct SessionState {
  // Always an origin without a trailing "/"; the public origin when the chosen address was refused.
  std::string serverUrl;
  // The refusal text of a refused server address; every service call then fails with it.
  std::optional<std::string> serverUrlError;
  std::optional<std::string> accessToken;  // never restored from disk
  std::optional<std::string> refreshToken;
  std::optional<config::StoredUser> user;
  std::optional<std::chrono::steady_clock::time_point> accessTokenObtainedAt;

  // Forgets the held sign-in (tokens and user); the server fields stay.
  void clear_sign_in() {
    accessToken.reset();
    accessTokenObtainedAt.reset();
    refreshToken.reset();
    user.reset();
  }
};

// SessionState behind an asynchronous FIFO mutex. The state is reachable only through a lock.
class GuardedSession {
 public:
  explicit GuardedSession(SessionState initial) : state_(std::move(initial)) {}
  GuardedSession(const GuardedSession&) = delete;
  GuardedSession& operator=(const GuardedSession&) = delete;

  class Lock {
   public:
    SessionState& operator*() const { return *state_; }
    SessionState* operator->() const { return state_; }
    void unlock() {
      guard_.reset();
      state_ = nullptr;
    }

   private:
    friend class GuardedSession;
    Lock(async::AsyncMutex::Guard guard, SessionState* state)
        : guard_(std::move(guard)), state_(state) {}
    async::AsyncMutex::Guard guard_;
    SessionState* state_;
  };

  async::Task<Lock> lock();

 private:
  async::AsyncMutex mutex_;
  SessionState state_;
};

// The upload cool-down after a 429 to the Desktop initialisation that names no usable wait.
inline constexpr std::chrono::seconds kDefaultUploadCoolDown{60};

// How long a service API call may wait (storage exchanges keep their own deadlines). Each limit
// passed ends the call with Network, so callers retry it as any network failure. Fixed for the
// program; tests shorten them.
struct ServiceCallLimits {
  std::chrono::milliseconds connect{std::chrono::seconds(30)};
  // Without a byte of the response: until its head, and between two pieces of its body.
  std::chrono::milliseconds idle{std::chrono::seconds(120)};
  std::chrono::milliseconds uploadCoolDown{kDefaultUploadCoolDown};
};

struct ApiClient {
  ApiClient(std::shared_ptr<limits::TransferLimits> limits,
            std::shared_ptr<net::HttpClient> httpClient,
            std::shared_ptr<const config::AuthStore> authStore, SessionState session,
            progress::ControlDiagnosticSink controlDiagnostics = {});
  ApiClient(const ApiClient&) = delete;
  ApiClient& operator=(const ApiClient&) = delete;
  ~ApiClient();

  // The engines put this same instance into every transfer context they create.
  std::shared_ptr<limits::TransferLimits> limits;
  // Serves the service API and the presigned storage URLs alike.
  std::shared_ptr<net::HttpClient> httpClient;
  std::shared_ptr<const config::AuthStore> authStore;
  GuardedSession session;
  // Held across one whole access-token refresh so that one refresh serves every waiter.
  async::AsyncMutex refreshLock;
  // Where each service call whose reply was read reports; set once when the client is built.
  progress::ControlDiagnosticSink controlDiagnostics;
  ServiceCallLimits callLimits;
};

}  // namespace tovrel::api
