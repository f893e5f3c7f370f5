// The credential-store cases need the Secret Service: scripts/with-keyring build/unit_api
#include "core/api/auth_calls.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "core/api/session_loader.hpp"
#include "core/async/task_group.hpp"
#include "core/base/uuid.hpp"
#include "core/config/stored_signin.hpp"
#include "core/json/decode.hpp"
#include "core/platform/credential_store.hpp"
#include "tests/unit/core/api/fake_service.hpp"

namespace tovrel::api {
namespace {

using namespace std::chrono_literals;
using testing::ServiceTest;

class AuthCalls : public ServiceTest {
 protected:
  // Signs the client in through the link calls, approved at the service.
  void sign_in(const std::shared_ptr<ApiClient>& api) {
    // The link flow takes four calls in a fixed order. Create issues a code and a pendingToken,
    // and the control call approves that code at the service. Resolve then reports the link as
    // claimed, and only after that does log-in trade the pendingToken for tokens.
    auto link = run(create_sign_in_link(api));
    ASSERT_TRUE(link.has_value()) << format_core_error(link.error());
    control("POST", "/signin/approve", {{"code", link->code}});
    auto resolved = run(resolve_sign_in_link(api, link->pendingToken));
    ASSERT_TRUE(resolved.has_value());
    EXPECT_EQ(resolved->status, "claimed");
    auto login = run(log_in_with_link(api, link->pendingToken));
    ASSERT_TRUE(login.has_value()) << format_core_error(login.error());
  }

  // Makes the held access token as old as `age`.
  void age_token(const std::shared_ptr<ApiClient>& api, std::chrono::seconds age) {
    // The session lock is held only for this statement's scope. get_access_token judges reuse
    // against accessTokenObtainedAt, so backdating it lets a test cross the refresh threshold
    // without waiting.
    auto s = run(api->session.lock());
    s->accessTokenObtainedAt = std::chrono::steady_clock::now() - age;
  }

  // Counts refresh calls in the service's request log. SetUp resets the service before each test,
  // so the count covers only the current test.
  std::size_t refresh_count() { return requests("POST", "/api/desktop/v1/auth/refresh").size(); }

  void expect_no_violations() {
    // The violations list is fetched a second time only to print it when the expectation fails.
    EXPECT_TRUE(control("GET", "/violations")["violations"].empty())
        << control("GET", "/violations").dump();
  }
};

// A full link sign-in fills the session with both tokens, the time the access token was obtained,
// and the user the service returned.
TEST_F(AuthCalls, SignInByLinkStoresTokensAndSendsTheDeviceName) {
  auto api = client();
  sign_in(api);
  {
    auto s = run(api->session.lock());
    ASSERT_TRUE(s->accessToken && s->refreshToken && s->accessTokenObtainedAt);
    ASSERT_TRUE(s->user.has_value());
    EXPECT_EQ(s->user->email, "ada@example.test");
  }
  // Exactly one log-in request is made, and its body names the device with the fixed "tovrel on
  // Linux" text.
  const auto login = requests("POST", "/api/desktop/v1/auth/link/login");
  ASSERT_EQ(login.size(), 1u);
  EXPECT_EQ(login[0]["body"]["deviceName"], "tovrel on Linux");
  // Keys on the wire in byte order.
  EXPECT_EQ(login[0]["body"].begin().key(), "deviceName");
  // The sign-in was saved for this server, without the token in the file.
  const auto file = config::read_auth_file(*api->authStore);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->serverUrl, url());
  EXPECT_EQ(file->refreshToken, std::nullopt);
  expect_no_violations();
}

// A link that was never approved stays "pending". Logging in with it fails with 409, and the
// session still has no refresh token.
TEST_F(AuthCalls, NotApprovedLoginIs409AndChangesNothing) {
  auto api = client();
  auto link = run(create_sign_in_link(api));
  ASSERT_TRUE(link.has_value());
  EXPECT_EQ(run(resolve_sign_in_link(api, link->pendingToken))->status, "pending");
  const auto login = run(log_in_with_link(api, link->pendingToken));
  ASSERT_FALSE(login.has_value());
  EXPECT_EQ(login.error().status, 409);
  EXPECT_FALSE(run(api->session.lock())->refreshToken.has_value());
}

// The access token is reused at 1079 seconds of age and refreshed at 1080. The reuse limit
// therefore lies between these two ages.
TEST_F(AuthCalls, YoungTokenIsReusedAndAStaleOneRefreshed) {
  auto api = client();
  sign_in(api);
  const std::string first = *run(api->session.lock())->accessToken;

  // One second under the threshold the same token comes back, and no refresh request reaches the
  // service.
  age_token(api, 1079s);
  EXPECT_EQ(run(get_access_token(api)), first);
  EXPECT_EQ(refresh_count(), 0u);

  age_token(api, 1080s);
  // At 1080 seconds a refresh is made and a new access token is returned.
  const auto second = run(get_access_token(api));
  ASSERT_TRUE(second.has_value()) << format_core_error(second.error());
  EXPECT_NE(*second, first);
  EXPECT_EQ(refresh_count(), 1u);
  const auto log = requests("POST", "/api/desktop/v1/auth/refresh");
  // Comparing the first 29 characters of the dumped body checks that deviceName is the body's
  // first key and carries the device name.
  EXPECT_EQ(log[0]["body"].dump().substr(0, 29), R"({"deviceName":"tovrel on Linu)");
  // The refresh request is logged without any auth value. The access token is not sent with it.
  EXPECT_TRUE(log[0]["auth"].is_null());
  expect_no_violations();
}

// Eight concurrent get_access_token calls on one stale session must lead to a single refresh, and
// all eight must receive its token.
TEST_F(AuthCalls, ConcurrentCallersShareOneRefresh) {
  auto api = client();
  sign_in(api);
  age_token(api, 2000s);
  // Slow the refresh down so that every caller queues behind it.
  queue_fault({{"path", "/api/desktop/v1/auth/refresh"}, {"kind", "delay"}, {"delayMs", 300}});

  // Each caller gets its own slot. The vector is passed by reference and outlives the work,
  // because run blocks until the group has joined.
  std::vector<std::string> tokens(8);
  // The coroutine lambda takes api and the output as parameters rather than captures. Parameters
  // are copied into the coroutine frame, while captures would live in the temporary closure.
  run([](std::shared_ptr<ApiClient> api, std::vector<std::string>& out) -> async::Task<void> {
    async::TaskGroup group(co_await boost::asio::this_coro::executor);
    for (std::string& slot : out) {
      // The same reasoning applies here. The client and the slot reference become parameters, so
      // the spawned task does not depend on the closure object outliving it.
      group.spawn([](std::shared_ptr<ApiClient> a, std::string& s) -> async::Task<VoidResult> {
        auto token = co_await get_access_token(a);
        if (!token) {
          // A failed call returns its error, which makes the group's join report failure instead
          // of leaving an empty slot unnoticed.
          co_return fail(token.error());
        }
        s = *token;
        co_return VoidResult{};
      }(api, slot));
    }
    // join waits for every spawned task. A value here means none of the eight returned an error.
    auto joined = co_await group.join();
    EXPECT_TRUE(joined.has_value());
  }(api, tokens));

  // Only one refresh reached the service. Every slot holds the same non-empty token, so the
  // waiting callers shared that refresh's result.
  EXPECT_EQ(refresh_count(), 1u);
  for (const auto& t : tokens) {
    EXPECT_FALSE(t.empty());
    EXPECT_EQ(t, tokens[0]);
  }
}

// A client with an empty session has no refresh token. get_access_token fails as unauthenticated
// without sending any POST at all.
TEST_F(AuthCalls, NoRefreshTokenIsUnauthenticatedWithoutARequest) {
  auto api = client();
  EXPECT_EQ(run(get_access_token(api)).error(), CoreError::unauthenticated());
  EXPECT_TRUE(requests("POST", "*").empty());
}

// One row of the refresh-failure table. fault is a fault spec without a path, expected is the
// error get_access_token must return, and signs_out says whether the sign-in must be cleared.
struct RefreshFailure {
  const char* name;
  nlohmann::json fault;
  CoreError expected;
  bool signs_out;
};

// Test names and failure messages show the case name, not its bytes.
void PrintTo(const RefreshFailure& c, std::ostream* os) {
  *os << c.name;
}

class RefreshFailures : public AuthCalls, public ::testing::WithParamInterface<RefreshFailure> {};

// Each row makes the refresh fail in its own way. Only a 401 whose code is INVALID_REFRESH_TOKEN
// clears the stored sign-in; the other rows fail but keep it.
TEST_P(RefreshFailures, OnlyA401OtherThanSignInRequiredSignsOut) {
  const auto& c = GetParam();
  auto api = client();
  sign_in(api);
  // Aged to 1080 seconds, so the next call must refresh and meets the queued fault.
  age_token(api, 1080s);
  // A copy of the session before the failure, kept for the comparison in the rows that keep the
  // sign-in.
  const auto before = *run(api->session.lock());
  nlohmann::json fault = c.fault;
  // The path is filled in here for every row, so the table only describes the failure itself.
  fault["path"] = "/api/desktop/v1/auth/refresh";
  queue_fault(fault);

  const auto token = run(get_access_token(api));
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error(), c.expected);
  const auto after = *run(api->session.lock());
  // A sign-out clears both tokens and the user but keeps serverUrl, and it removes auth.json from
  // the config directory.
  if (c.signs_out) {
    EXPECT_FALSE(after.refreshToken || after.accessToken || after.user);
    EXPECT_EQ(after.serverUrl, url());
    EXPECT_FALSE(std::filesystem::exists(config_dir() / "auth.json"));
  } else {
    // With the sign-in kept, the refresh token and user are unchanged and auth.json is still on
    // disk.
    EXPECT_EQ(after.refreshToken, before.refreshToken);
    EXPECT_EQ(after.user, before.user);
    EXPECT_TRUE(std::filesystem::exists(config_dir() / "auth.json"));
  }
}

// A 503 becomes an api error, with the reply's code "DOWN" used as both its code and its message.
// A 200 without refreshToken fails as a decode error that names the path and the position in the
// body.
INSTANTIATE_TEST_SUITE_P(
    Table, RefreshFailures,
    ::testing::Values(
        RefreshFailure{
            "Refused401",
            {{"kind", "status"}, {"status", 401}, {"body", {{"code", "INVALID_REFRESH_TOKEN"}}}},
            CoreError::unauthenticated(),
            true},
        RefreshFailure{
            "SignInRequired401KeepsTheSignIn",
            {{"kind", "status"}, {"status", 401}, {"body", {{"code", "SIGN_IN_REQUIRED"}}}},
            CoreError::unauthenticated(),
            false},
        RefreshFailure{"Unavailable503",
                       {{"kind", "status"}, {"status", 503}, {"body", {{"code", "DOWN"}}}},
                       CoreError::api(503, "DOWN", "DOWN"),
                       false},
        RefreshFailure{
            "ReplyWithoutRefreshToken",
            {{"kind", "status"}, {"status", 200}, {"body", {{"accessToken", "at-secret"}}}},
            CoreError::other("unexpected response from /api/desktop/v1/auth/refresh: "
                             "missing field `refreshToken` at line 1 column 27 (body: )"),
            false}),
    [](const auto& info) { return std::string(info.param.name); });

// A refresh reply that leaves user out, or sets it to null, still updates both tokens and keeps
// the user from the sign-in.
TEST_F(AuthCalls, RefreshReplyWithoutUserKeepsTheUser) {
  // The "absent" string is only a marker for the loop. Only the null value puts a user key in the
  // body.
  for (const nlohmann::json& user : {nlohmann::json("absent"), nlohmann::json(nullptr)}) {
    auto api = client();
    sign_in(api);
    age_token(api, 1080s);
    nlohmann::json body = {{"accessToken", "at-new"}, {"refreshToken", "rt-new"}};
    if (user.is_null()) {
      body["user"] = nullptr;
    }
    queue_fault({{"path", "/api/desktop/v1/auth/refresh"},
                 {"kind", "status"},
                 {"status", 200},
                 {"body", body}});
    // The new access and refresh tokens come from the queued 200 reply, while the email still
    // comes from the original sign-in.
    EXPECT_EQ(run(get_access_token(api)), "at-new");
    auto s = run(api->session.lock());
    EXPECT_EQ(s->refreshToken, "rt-new");
    ASSERT_TRUE(s->user.has_value());
    EXPECT_EQ(s->user->email, "ada@example.test");
  }
}

// --- the account -------------------------------------------------------------------------------

struct AccountCase {
  const char* name;
  // The body the service returns for /api/me in this case.
  nlohmann::json reply;
  // When this is empty, the reply must be rejected and the stored user must stay as it was.
  std::optional<config::StoredUser> expected;  // none: "did not include an identity or plan"
};

// Test names and failure messages show the case name, not its bytes.
void PrintTo(const AccountCase& c, std::ostream* os) {
  *os << c.name;
}

// Parameterized over AccountCase, and run against the service so that get_account makes a real
// request.
class AccountReplies : public AuthCalls, public ::testing::WithParamInterface<AccountCase> {};

TEST_P(AccountReplies, BuildTheUser) {
  auto api = client({.accessToken = "at",
                     .refreshToken = "rt",
                     .user = config::StoredUser{.id = "old-id",
                                                .email = "old@example.test",
                                                .plan = "free",
                                                .subscriptionPlan = "old-sub"},
                     .accessTokenObtainedAt = std::chrono::steady_clock::now()});
  // The service answers /api/me with this case's reply instead of its own account.
  queue_fault(
      {{"path", "/api/me"}, {"kind", "status"}, {"status", 200}, {"body", GetParam().reply}});
  const auto user = run(get_account(api));
  // A rejected reply returns the fixed error and leaves the current user as it was.
  if (!GetParam().expected) {
    ASSERT_FALSE(user.has_value());
    EXPECT_EQ(user.error(),
              CoreError::other("account response did not include an identity or plan"));
    EXPECT_EQ(run(get_current_user(api))->email, "old@example.test");
    return;
  }
  // An accepted reply becomes the returned user and the session's current user, and it is written
  // to auth.json.
  ASSERT_TRUE(user.has_value()) << format_core_error(user.error());
  EXPECT_EQ(*user, *GetParam().expected);
  EXPECT_EQ(run(get_current_user(api)), *GetParam().expected);
  EXPECT_EQ(config::read_auth_file(*api->authStore)->user, *GetParam().expected);
}

// Fields missing from the reply keep their old values: id stays old-id, but the old
// subscriptionPlan is not kept. A null user counts as absent. Storage text such as "+10" is stored
// as written. An id alone, or a plan and email of the wrong JSON types, is rejected.
INSTANTIATE_TEST_SUITE_P(
    Table, AccountReplies,
    ::testing::Values(
        AccountCase{"PlanFromRootEmailFromUser",
                    {{"plan", "pro"}, {"user", {{"email", "ada@example.test"}}}},
                    config::StoredUser{.id = "old-id", .email = "ada@example.test", .plan = "pro"}},
        AccountCase{"FlatAccountWithStorage",
                    {{"id", "u1"},
                     {"email", "e@x"},
                     {"plan", "plus"},
                     {"subscriptionPlan", "yearly"},
                     {"storageBytesUsed", "+10"},
                     {"capacityBytes", nullptr}},
                    config::StoredUser{.id = "u1",
                                       .email = "e@x",
                                       .plan = "plus",
                                       .subscriptionPlan = "yearly",
                                       .storage = config::StoredStorage{"+10", std::nullopt}}},
        AccountCase{"NullUserIsTheAccount",
                    {{"user", nullptr}, {"plan", "pro"}},
                    config::StoredUser{.id = "old-id", .email = "old@example.test", .plan = "pro"}},
        AccountCase{"IdAloneIsNotEnough", {{"id", "u1"}}, std::nullopt},
        AccountCase{"NonStringPlanAndEmail", {{"plan", 1}, {"email", true}}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Against the service's own account, get_account reports the signed-in email, plan "free" and
// storage as two decimal strings.
TEST_F(AuthCalls, AccountOfTheTestService) {
  auto api = client();
  sign_in(api);
  const auto user = run(get_account(api));
  ASSERT_TRUE(user.has_value()) << format_core_error(user.error());
  EXPECT_EQ(user->email, "ada@example.test");
  EXPECT_EQ(user->plan, "free");
  EXPECT_EQ(user->storage, (config::StoredStorage{"0", "5368709120"}));
  expect_no_violations();
}

// One input for read_account_storage and the StoredStorage it must return, or nothing.
struct StorageCase {
  const char* name;
  nlohmann::json account;
  std::optional<config::StoredStorage> expected;
};

// Test names and failure messages show the case name, not its bytes.
void PrintTo(const StorageCase& c, std::ostream* os) {
  *os << c.name;
}

// A plain parameterized test that uses no service, because read_account_storage only reads a JSON
// value.
class AccountStorage : public ::testing::TestWithParam<StorageCase> {};

// read_account_storage returns the used and capacity values together, or nothing at all.
TEST_P(AccountStorage, ReadsDecimalTextOnly) {
  EXPECT_EQ(read_account_storage(GetParam().account), GetParam().expected);
}

// Both fields must be present and used must be a string. Capacity may be a string or null. Strings
// are kept exactly as written, including a leading '+'. Numbers, leading spaces, a value one past
// 18446744073709551615, an absent capacity or a non-object input all give nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, AccountStorage,
    ::testing::Values(
        StorageCase{"Both",
                    {{"storageBytesUsed", "5"}, {"capacityBytes", "10"}},
                    config::StoredStorage{"5", "10"}},
        StorageCase{"NullCapacity",
                    {{"storageBytesUsed", "5"}, {"capacityBytes", nullptr}},
                    config::StoredStorage{"5", std::nullopt}},
        StorageCase{"AbsentCapacityGivesNothing", {{"storageBytesUsed", "5"}}, std::nullopt},
        StorageCase{"NumberUsedGivesNothing",
                    {{"storageBytesUsed", 5}, {"capacityBytes", "10"}},
                    std::nullopt},
        StorageCase{"NumberCapacityGivesNothing",
                    {{"storageBytesUsed", "5"}, {"capacityBytes", 10}},
                    std::nullopt},
        StorageCase{"SpacesGiveNothing",
                    {{"storageBytesUsed", " 5"}, {"capacityBytes", "10"}},
                    std::nullopt},
        StorageCase{"Over64BitsGivesNothing",
                    {{"storageBytesUsed", "18446744073709551616"}, {"capacityBytes", nullptr}},
                    std::nullopt},
        StorageCase{"MaxU64",
                    {{"storageBytesUsed", "18446744073709551615"}, {"capacityBytes", "+0"}},
                    config::StoredStorage{"18446744073709551615", "+0"}},
        StorageCase{"NotAnObject", nlohmann::json::array(), std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// --- logout ------------------------------------------------------------------------------------

TEST_F(AuthCalls, LogOutRevokesAtTheServiceAndSignsOut) {
  // Logging out sends one logout request that carries the refresh token. It then clears the
  // session's refresh token and deletes auth.json.
  auto api = client();
  sign_in(api);
  run(log_out(api));
  const auto log = requests("POST", "/api/desktop/v1/auth/logout");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0]["body"].contains("refreshToken"));
  EXPECT_FALSE(run(api->session.lock())->refreshToken.has_value());
  EXPECT_FALSE(std::filesystem::exists(config_dir() / "auth.json"));
  expect_no_violations();
}

TEST_F(AuthCalls, LogOutWithoutTokenSendsNothingAndStillClears) {
  // The auth file holds only a null server URL, so the client starts with no refresh token to
  // revoke.
  tovrel::testing::write_file(config_dir() / "auth.json", R"({"serverUrl":null})");
  auto api = client();
  run(log_out(api));
  // Without a refresh token no request is made, yet the auth file is still deleted.
  EXPECT_TRUE(requests("POST", "*").empty());
  EXPECT_FALSE(std::filesystem::exists(config_dir() / "auth.json"));
}

// A logout whose connection the service closes still returns, and the local session loses its
// refresh token anyway.
TEST_F(AuthCalls, LogOutFailureIsIgnored) {
  auto api = client({.refreshToken = "rt"});
  queue_fault({{"path", "/api/desktop/v1/auth/logout"}, {"kind", "close"}});
  run(log_out(api));
  EXPECT_FALSE(run(api->session.lock())->refreshToken.has_value());
}

// The held logout request is never answered. log_out stops waiting after the 300 ms limit given
// here, rather than after its kLogoutLimit default of 5 s, and signs out locally.
TEST_F(AuthCalls, LogOutGivesUpOnAServiceThatDoesNotAnswer) {
  auto api = client();
  sign_in(api);
  queue_fault({{"path", "/api/desktop/v1/auth/logout"}, {"kind", "hold"}, {"name", "logout"}});
  const auto start = std::chrono::steady_clock::now();
  run(log_out(api, std::chrono::milliseconds(300)));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::seconds(3));
  // The request is still held at the service, which shows that log_out returned without a reply.
  EXPECT_EQ(control("GET", "/held")["held"].size(), 1u);
  EXPECT_FALSE(run(api->session.lock())->refreshToken.has_value());
  EXPECT_FALSE(std::filesystem::exists(config_dir() / "auth.json"));
  EXPECT_EQ(kLogoutLimit, std::chrono::seconds(5));
  // Releases the held logout so that it is answered before the next test's reset.
  release_held();
}

// The sign-in reply as the service may word it; `fault` is a part of the decoding error, empty
// when the reply decodes.
struct TokensReplyCase {
  // Used as the test name as well as the label shown by PrintTo.
  std::string name;
  std::string body;
  // A substring that must occur in the decoder's error text.
  std::string fault;
};

// Test names and failure messages show the case name, not its bytes.
void PrintTo(const TokensReplyCase& c, std::ostream* os) {
  *os << c.name;
}

class TokensReply : public ::testing::TestWithParam<TokensReplyCase> {};

// A row with an empty fault must decode. Otherwise decoding must fail with text that contains the
// fault.
TEST_P(TokensReply, DecodesByTheRecordRules) {
  const auto r = json::decode<AuthTokensResp>(GetParam().body);
  if (GetParam().fault.empty()) {
    EXPECT_TRUE(r.has_value()) << r.error().text;
  } else {
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().text.find(GetParam().fault), std::string::npos) << r.error().text;
  }
}

// AuthTokensResp accepts a positional array, and two elements are enough, while one is too few. A
// user may itself be an array. StoredStorage needs usedBytes as a string and allows capacity to be
// missing in object form, but not in array form.
INSTANTIATE_TEST_SUITE_P(
    Table, TokensReply,
    ::testing::Values(
        TokensReplyCase{"ArrayOfTwo", R"(["a","r"])", ""},
        TokensReplyCase{"ArrayOfOne", R"(["a"])",
                        "invalid length 1, expected struct AuthTokensResp with 4 elements"},
        TokensReplyCase{"UserAsArray", R"({"accessToken":"a","refreshToken":"r","user":["i"]})",
                        ""},
        TokensReplyCase{
            "StorageObjectWithoutCapacity",
            R"({"accessToken":"a","refreshToken":"r","user":{"storage":{"usedBytes":"1"}}})", ""},
        TokensReplyCase{"StorageArrayOfTwo",
                        R"({"accessToken":"a","refreshToken":"r","user":{"storage":["1",null]}})",
                        ""},
        // The storage array must hold both values, unlike every other optional field.
        TokensReplyCase{"StorageArrayOfOne",
                        R"({"accessToken":"a","refreshToken":"r","user":{"storage":["5"]}})",
                        "invalid length 1, expected struct StoredStorage with 2 elements"},
        TokensReplyCase{"StorageWithoutUsedBytes",
                        R"({"accessToken":"a","refreshToken":"r","user":{"storage":{}}})",
                        "missing field `usedBytes`"},
        TokensReplyCase{
            "StorageNumber",
            R"({"accessToken":"a","refreshToken":"r","user":{"storage":{"usedBytes":1}}})",
            "invalid type: "}),
    [](const auto& info) { return info.param.name; });

// --- with the real credential store ------------------------------------------------------------

class AuthCallsKeyring : public AuthCalls {
 protected:
  // The test is skipped before the base SetUp runs, so no service reset or control client is set
  // up for a skipped test.
  void SetUp() override {
    if (std::getenv("TOVREL_IN_KEYRING_SESSION") == nullptr) {
      GTEST_SKIP() << "needs scripts/with-keyring";
    }
    AuthCalls::SetUp();
  }
  // Removes the keyring entry under this test's own service name. The result is ignored because a
  // test may have left nothing behind.
  void TearDown() override {
    (void)platform::delete_credential(service_, "refresh-token");
    AuthCalls::TearDown();
  }
  // Reuses the limits and HTTP client from an ordinary client(), but swaps in an AuthStore with
  // the credential store enabled under service_.
  std::shared_ptr<ApiClient> keyring_client() {
    auto api = client();
    return std::make_shared<ApiClient>(
        api->limits, api->httpClient,
        std::make_shared<const config::AuthStore>(config_dir(), service_, true),
        SessionState{.serverUrl = url()});
  }
  // Any read failure is reported as no stored token.
  std::optional<std::string> stored_token() const {
    auto token = platform::read_credential(service_, "refresh-token");
    return token ? std::optional<std::string>(*token) : std::nullopt;
  }

  // A fresh UUID per test keeps keyring entries from concurrent or earlier runs apart.
  std::string service_ = "com.tovrel.cli.unit-api-" + new_uuid_v4();
};

// With the keyring enabled, the stored refresh token follows the session through sign-in and
// rotation. A refresh that fails as unauthenticated removes it along with auth.json.
TEST_F(AuthCallsKeyring, RefreshKeepsTheKeyringCurrentAndA401ErasesIt) {
  auto api = keyring_client();
  sign_in(api);
  const auto first = stored_token();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first, run(api->session.lock())->refreshToken);

  // The refresh rotates the refresh token, and the keyring must then hold the new one.
  age_token(api, 1080s);
  ASSERT_TRUE(run(get_access_token(api)).has_value());
  const auto rotated = stored_token();
  EXPECT_NE(rotated, first);
  EXPECT_EQ(rotated, run(api->session.lock())->refreshToken);

  age_token(api, 1080s);
  // The service expires its refresh tokens, so the next refresh fails as unauthenticated.
  control("POST", "/tokens/expire", {{"kind", "refresh"}});
  EXPECT_EQ(run(get_access_token(api)).error(), CoreError::unauthenticated());
  EXPECT_EQ(stored_token(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(config_dir() / "auth.json"));
}

}  // namespace
}  // namespace tovrel::api
