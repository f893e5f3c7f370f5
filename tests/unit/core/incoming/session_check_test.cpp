/*
 * Tests that check_incoming_session accepts a client's session only while its server URL and
 * signed-in user id equal the expected origin and user byte for byte and a refresh token is still
 * held. It also tests that each call reads the session as it is at that moment. Each case starts
 * from a fresh signed-in session, applies one change, wraps the session in a client that has no
 * HTTP transport and runs the check to completion on a one-thread runtime.
 */
#include "core/incoming/session_check.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "core/async/runtime.hpp"
#include "core/config/transfer_settings.hpp"
#include "core/limits/transfer_limits.hpp"

namespace tovrel::incoming {
namespace {

constexpr const char* kOrigin = "http://127.0.0.1:8080";
constexpr const char* kUser = "user-1";

// Baseline that passes: the origin and user id equal the constants given to the check, and both
// tokens are set.
api::SessionState signed_in() {
  api::SessionState session;
  session.serverUrl = kOrigin;
  session.accessToken = "access";
  session.refreshToken = "refresh";
  session.user = config::StoredUser{.id = kUser};
  return session;
}

// No HTTP client: the check must never reach the service.
std::shared_ptr<api::ApiClient> client(api::SessionState session) {
  return std::make_shared<api::ApiClient>(
      limits::normalize_transfer_limits(config::TransferSettings{}), nullptr,
      std::make_shared<const config::AuthStore>("/nonexistent", "svc", false), std::move(session));
}

// Each row mutates a fresh baseline. The comparisons are exact, so a trailing slash or a change of
// letter case fails. A missing access token or another email still passes, since only the refresh
// token and user id decide the result.
TEST(CheckIncomingSession, PassesOnlyForTheSameServerAndAccountStillSignedIn) {
  struct Case {
    const char* name;
    std::function<void(api::SessionState&)> change;
    bool passes;
  };
  const Case cases[] = {
      {"unchanged", [](api::SessionState&) {}, true},
      {"no access token held", [](api::SessionState& s) { s.accessToken.reset(); }, true},
      {"another email", [](api::SessionState& s) { s.user->email = "x@example.com"; }, true},
      {"another server", [](api::SessionState& s) { s.serverUrl = "http://127.0.0.1:8081"; },
       false},
      {"server with a trailing slash", [](api::SessionState& s) { s.serverUrl += "/"; }, false},
      {"server in other case", [](api::SessionState& s) { s.serverUrl = "HTTP://127.0.0.1:8080"; },
       false},
      {"no user", [](api::SessionState& s) { s.user.reset(); }, false},
      {"user without id", [](api::SessionState& s) { s.user->id.reset(); }, false},
      {"another user", [](api::SessionState& s) { s.user->id = "user-2"; }, false},
      {"user id in other case", [](api::SessionState& s) { s.user->id = "USER-1"; }, false},
      {"refresh token cleared", [](api::SessionState& s) { s.refreshToken.reset(); }, false},
      {"signed out", [](api::SessionState& s) { s.clear_sign_in(); }, false},
  };
  // block_on drives each coroutine to completion on this single-thread runtime before the loop
  // goes on.
  async::Runtime rt(1);
  for (const Case& c : cases) {
    // Labels any failure with the row's name, so a failing case can be told apart inside the loop.
    SCOPED_TRACE(c.name);
    api::SessionState session = signed_in();
    c.change(session);
    const VoidResult checked =
        rt.block_on(check_incoming_session(client(std::move(session)), kOrigin, kUser));
    if (c.passes) {
      EXPECT_TRUE(checked.has_value());
    } else {
      // ASSERT ends the test here, so error() is never read from a result that holds a value.
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error(), CoreError::unauthenticated());
    }
  }
}

TEST(CheckIncomingSession, SeesAChangeMadeDuringTheRun) {
  async::Runtime rt(1);
  auto api = client(signed_in());
  EXPECT_TRUE(rt.block_on(check_incoming_session(api, kOrigin, kUser)).has_value());
  // A refused token refresh clears the sign-in while the receiver runs.
  rt.block_on([](std::shared_ptr<api::ApiClient> a) -> async::Task<void> {
    auto session = co_await a->session.lock();
    session->refreshToken.reset();
  }(api));
  // The whole result is compared, so it must be a failure with exactly the unauthenticated error.
  EXPECT_EQ(rt.block_on(check_incoming_session(api, kOrigin, kUser)),
            VoidResult(fail(CoreError::unauthenticated())));
}

}  // namespace
}  // namespace tovrel::incoming
