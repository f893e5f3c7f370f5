// The credential-store cases need the Secret Service: scripts/with-keyring build/unit_api
#include "core/api/session_loader.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <stdexcept>
#include <string>

#include "core/api/auth_calls.hpp"
#include "core/api/request_pipeline.hpp"
#include "core/async/runtime.hpp"
#include "core/base/uuid.hpp"
#include "core/config/server_url.hpp"
#include "core/net/http_client.hpp"
#include "core/platform/credential_store.hpp"
#include "tests/unit/core/platform/temp_dir.hpp"

namespace tovrel::api {
namespace {

using tovrel::testing::TempDir;
using tovrel::testing::write_file;

// A std::string copy of the public origin, so rows below can append to it with +.
const std::string kPublic(config::kPublicOrigin);
constexpr const char* kUserJson = R"({"id":"u1","email":"ada@example.test","plan":"pro"})";

// Builds an auth file body. refresh is inserted as raw JSON, so callers pass a quoted token such
// as R"("rt")"; the default gives a null refresh token.
std::string auth_json(const std::string& server, const std::string& refresh = "null") {
  return R"({"serverUrl":")" + server + R"(","refreshToken":)" + refresh + R"(,"user":)" +
         kUserJson + "}";
}

class SessionLoader : public ::testing::Test {
 protected:
  // Loads a session from the temporary config directory through a fresh AuthStore; keyring says
  // whether that store may use the credential store. A failed load is reported as a test failure
  // and yields nullptr.
  std::shared_ptr<ApiClient> load(std::optional<std::string> override_url = std::nullopt,
                                  bool keyring = false) {
    auto loaded =
        load_session(std::make_shared<const config::AuthStore>(dir_.path(), service_, keyring),
                     std::move(override_url));
    EXPECT_TRUE(loaded.has_value());
    return loaded.value_or(nullptr);
  }
  // Waits on the runtime for the session lock and returns a copy of the guarded state.
  SessionState state(const std::shared_ptr<ApiClient>& api) {
    return *rt_.block_on(api->session.lock());
  }
  void write(const std::string& name, const std::string& text) { write_file(dir_ / name, text); }

  TempDir dir_;
  // A fresh service name per test keeps the credential-store entries of separate tests and runs
  // apart.
  std::string service_ = "com.tovrel.cli.unit-loader-" + new_uuid_v4();
  async::Runtime rt_;
};

// With an empty directory, the loader must use the public origin, stay signed out, use default
// transfer settings and create no files.
TEST_F(SessionLoader, NothingStoredGivesThePublicOriginSignedOutWithDefaults) {
  auto api = load();
  const SessionState s = state(api);
  EXPECT_EQ(s.serverUrl, kPublic);
  EXPECT_FALSE(s.serverUrlError || s.accessToken || s.refreshToken || s.user ||
               s.accessTokenObtainedAt);
  EXPECT_EQ(api->limits->settings, config::TransferSettings{});
  EXPECT_TRUE(api->httpClient != nullptr);
  EXPECT_EQ(api->authStore->config_dir(), dir_.path());
  // Nothing was written.
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

TEST_F(SessionLoader, ConfigFileNamesTheServerAndItsSignIn) {
  write("config.json", R"({"serverUrl":"https://a.example"})");
  write("auth.json", auth_json("https://a.example", R"("rt-file")"));
  const SessionState s = state(load());
  EXPECT_EQ(s.serverUrl, "https://a.example");
  EXPECT_EQ(s.refreshToken, "rt-file");
  ASSERT_TRUE(s.user.has_value());
  EXPECT_EQ(s.user->email, "ada@example.test");
  EXPECT_FALSE(s.accessToken.has_value());
}

TEST_F(SessionLoader, OverrideWinsAndConfigFileIsNotRead) {
  write("config.json", R"({"serverUrl":"https://a.example"})");
  write("auth.json", auth_json("https://b.example", R"("rt-b")"));
  EXPECT_EQ(state(load("https://B.example/")).serverUrl, "https://b.example");
  EXPECT_EQ(state(load("https://B.example/")).refreshToken, "rt-b");

  write("config.json", "{not json");
  EXPECT_EQ(state(load("https://b.example")).serverUrl, "https://b.example");
}

struct MalformedCase {
  const char* name;
  std::string config;
  std::string auth;
};

// Test names and failure messages show the case name, not its bytes.
void PrintTo(const MalformedCase& c, std::ostream* os) {
  *os << c.name;
}

class SessionLoaderMalformed : public SessionLoader,
                               public ::testing::WithParamInterface<MalformedCase> {};

// Every malformed or mismatched file must be ignored without output: the public origin is used
// with no URL error, and no token or user is restored.
TEST_P(SessionLoaderMalformed, FallsBackSilently) {
  write("config.json", GetParam().config);
  write("auth.json", GetParam().auth);
  ::testing::internal::CaptureStderr();
  const SessionState s = state(load());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(s.serverUrl, kPublic);
  EXPECT_FALSE(s.serverUrlError.has_value());
  EXPECT_FALSE(s.refreshToken || s.user);
}

// Rows refuse a byte-order mark, trailing garbage, a wrongly typed value and a repeated key. An
// auth file is used only when its serverUrl equals the chosen server as written, so a trailing
// slash or a different letter case does not match.
INSTANTIATE_TEST_SUITE_P(
    Table, SessionLoaderMalformed,
    ::testing::Values(
        MalformedCase{"ConfigWithByteOrderMark",
                      "\xEF\xBB\xBF{\"serverUrl\":\"https://a.example\"}",
                      auth_json("https://a.example", R"("rt")")},
        MalformedCase{"AuthWithByteOrderMark", "{}",
                      "\xEF\xBB\xBF" + auth_json(kPublic, R"("rt")")},
        MalformedCase{"AuthForOriginWithTrailingSlash", "{}", auth_json(kPublic + "/", R"("rt")")},
        MalformedCase{"AuthWithoutServer", "{}", R"({"refreshToken":"rt"})"},
        MalformedCase{"AuthInOtherLetterCase", "{}",
                      auth_json("HTTPS://TOVREL.EXAMPLE", R"("rt")")},
        MalformedCase{
            "AuthWithRepeatedKey", "{}",
            R"({"serverUrl":")" + kPublic + R"(","refreshToken":"a","refreshToken":"b"})"},
        MalformedCase{"ConfigWithWrongType", R"({"serverUrl":5})", "{}"},
        MalformedCase{"ConfigWithTrailingGarbage", R"({"serverUrl":"https://a.example"} x)",
                      auth_json("https://a.example", R"("rt")")}),
    [](const auto& info) { return std::string(info.param.name); });

// A plain-HTTP private address is refused. The session keeps the public origin but records the
// error, and it restores nothing even though auth.json matches that origin. A request then fails
// with that error, while get_server_url still reports the origin.
TEST_F(SessionLoader, RefusedAddressRunsSignedOutAndFailsEveryCall) {
  write("auth.json", auth_json(kPublic, R"("rt")"));
  auto api = load("http://192.168.1.10");
  const SessionState s = state(api);
  EXPECT_EQ(s.serverUrl, kPublic);
  EXPECT_EQ(s.serverUrlError, "server URLs require HTTPS outside this computer");
  EXPECT_FALSE(s.refreshToken || s.user);

  const auto call = rt_.block_on(
      send_api_request<nlohmann::json>(api, Method::Get, "/api/me", std::nullopt, std::nullopt));
  ASSERT_FALSE(call.has_value());
  EXPECT_EQ(call.error(), CoreError::other("invalid server URL: server URLs require HTTPS outside "
                                           "this computer"));
  EXPECT_EQ(rt_.block_on(get_server_url(api)), kPublic);
}

TEST_F(SessionLoader, RefusedConfigFileAddressToo) {
  write("config.json", R"({"serverUrl":"http://example.com"})");
  const SessionState s = state(load());
  EXPECT_EQ(s.serverUrl, kPublic);
  EXPECT_TRUE(s.serverUrlError.has_value());
}

// A user can be restored from a file whose refresh token is null, but asking for an access token
// then fails as unauthenticated.
TEST_F(SessionLoader, UserWithoutRefreshTokenIsRestoredButCannotGetAToken) {
  write("auth.json", auth_json(kPublic));
  auto api = load();
  const SessionState s = state(api);
  EXPECT_TRUE(s.user.has_value());
  EXPECT_FALSE(s.refreshToken.has_value());
  EXPECT_EQ(rt_.block_on(get_access_token(api)).error(), CoreError::unauthenticated());
}

// A single wrongly typed field, the quoted "2", discards the whole file; leaving that field out
// keeps the other valid values.
TEST_F(SessionLoader, OneBadSettingGivesAllDefaults) {
  write(
      "transfer-settings.json",
      R"({"maxConcurrentDownloads":9,"maxConcurrentUploads":"2","uploadBandwidthLimitBps":1000})");
  EXPECT_EQ(load()->limits->settings, config::TransferSettings{});

  write("transfer-settings.json", R"({"maxConcurrentDownloads":9,"uploadBandwidthLimitBps":1000})");
  const auto settings = load()->limits->settings;
  EXPECT_EQ(settings.maxConcurrentDownloads, 9u);
  EXPECT_EQ(settings.uploadBandwidthLimitBps, 1000u);
}

TEST_F(SessionLoader, EachLoadHasItsOwnLimits) {
  // Compares pointers: two loads must not share one limits object.
  EXPECT_NE(load()->limits, load()->limits);
}

TEST_F(SessionLoader, AnHttpClientThatCannotStartIsReturnedNotPrinted) {
  write("auth.json", auth_json(kPublic, R"("rt-file")"));
  // A factory that throws; load_session must catch the exception and return its message as an
  // error with its own prefix, printing nothing.
  const HttpClientFactory refusing = []() -> std::shared_ptr<net::HttpClient> {
    throw std::runtime_error("no TLS library");
  };
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  auto loaded =
      load_session(std::make_shared<const config::AuthStore>(dir_.path(), service_, false),
                   std::nullopt, refusing);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(loaded,
            fail(CoreError::other("internal error: cannot start the HTTP client: no TLS library")));
}

// The variable is read during load_session and its result kept, so on stays enabled after the
// variable is unset. Only the exact value "1" switches diagnostics on; "01" does not.
TEST_F(SessionLoader, DiagnosticsAreSwitchedOnceFromTheEnvironment) {
  ::setenv("TOVREL_UPLOAD_DIAGNOSTICS", "1", 1);
  auto on = load();
  ::setenv("TOVREL_UPLOAD_DIAGNOSTICS", "01", 1);
  auto off = load();
  ::unsetenv("TOVREL_UPLOAD_DIAGNOSTICS");
  EXPECT_TRUE(on->controlDiagnostics.enabled());
  EXPECT_FALSE(off->controlDiagnostics.enabled());
  EXPECT_FALSE(load()->controlDiagnostics.enabled());
}

// --- with the real credential store ------------------------------------------------------------

class SessionLoaderKeyring : public SessionLoader {
 protected:
  // Skips unless TOVREL_IN_KEYRING_SESSION is set, so runs without a credential store pass with
  // these tests skipped.
  void SetUp() override {
    if (std::getenv("TOVREL_IN_KEYRING_SESSION") == nullptr) {
      GTEST_SKIP() << "needs scripts/with-keyring";
    }
  }
  // Removes this test's token; the result is ignored because a test may have stored none.
  void TearDown() override { (void)platform::delete_credential(service_, "refresh-token"); }
  void store_token(const std::string& token) {
    // An ASSERT here reports the failure but returns only from this helper, so the calling test
    // carries on after a failed write.
    ASSERT_TRUE(platform::write_credential(service_, "refresh-token", token).has_value());
  }
};

// The stored credential wins over the file's token, and it is used even when the file's refresh
// token is null, as long as the auth file matches the server.
TEST_F(SessionLoaderKeyring, KeyringTokenWinsOverTheFile) {
  store_token("rt-keyring");
  write("auth.json", auth_json(kPublic, R"("rt-file")"));
  EXPECT_EQ(state(load(std::nullopt, true)).refreshToken, "rt-keyring");
  write("auth.json", auth_json(kPublic));
  EXPECT_EQ(state(load(std::nullopt, true)).refreshToken, "rt-keyring");
}

TEST_F(SessionLoaderKeyring, FileTokenServesWhenTheKeyringHasNone) {
  write("auth.json", auth_json(kPublic, R"("rt-file")"));
  EXPECT_EQ(state(load(std::nullopt, true)).refreshToken, "rt-file");
}

// The credential store is consulted only when an auth file names the chosen server: no file,
// another server or a refused address all leave no token.
TEST_F(SessionLoaderKeyring, KeyringIsNotUsedWithoutAMatchingAuthFile) {
  store_token("rt-keyring");
  EXPECT_FALSE(state(load(std::nullopt, true)).refreshToken.has_value());
  write("auth.json", auth_json("https://other.example"));
  EXPECT_FALSE(state(load(std::nullopt, true)).refreshToken.has_value());
  // A refused address never reaches the keyring either.
  write("auth.json", auth_json(kPublic));
  EXPECT_FALSE(state(load("http://10.0.0.1", true)).refreshToken.has_value());
}

}  // namespace
}  // namespace tovrel::api
