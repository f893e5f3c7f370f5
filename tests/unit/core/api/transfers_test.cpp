/*
 * Tests create_transfer, list_transfers, delete_transfer, build_title_password_body and
 * request_upload_links against the fake service. Creation is driven with record_pause in place of
 * a real sleep, so each retry's back-off lands in the static pauses() list, which SetUp clears.
 * Tests compare that list with the attempt numbers they expect and with the fake's request log.
 * Faults are queued per path and method through fail_creation or queue_fault before the call under
 * test. The parameterised suites table the accepted and refused creation replies and the title and
 * password body shapes.
 */
#include "core/api/transfers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "core/api/auth_calls.hpp"
#include "core/base/uuid.hpp"
#include "tests/unit/core/api/fake_service.hpp"

namespace tovrel::api {
namespace {

using testing::ServiceTest;

constexpr const char* kTransfers = "/api/desktop/v1/transfers";

// The waits between attempts, recorded instead of slept, as the number of the attempt whose
// back-off each one is (500 ms << min(n, 4) plus at most 250 ms).
std::vector<std::uint32_t>& pauses() {
  // A function-local static, so record_wait can reach it without a fixture; it outlives each test,
  // hence the clear in SetUp.
  static std::vector<std::uint32_t> seen;
  return seen;
}

// Maps a wait back to its attempt number: the windows for n = 1 to 4 are 1000–1250, 2000–2250,
// 4000–4250 and 8000–8250 ms, which never overlap, so a wait of 2100 ms records 2. Any other wait
// fails the test. Nothing is slept, so retries cost no time.
async::Task<void> record_wait(async::Clock::duration wait) {
  for (std::uint32_t n = 1; n <= 4; ++n) {
    const std::chrono::milliseconds base{500 << n};
    if (wait >= base && wait <= base + std::chrono::milliseconds(250)) {
      pauses().push_back(n);
      co_return;
    }
  }
  ADD_FAILURE() << "not a back-off: "
                << std::chrono::duration_cast<std::chrono::milliseconds>(wait).count() << " ms";
  co_return;
}

// Bound once as the RetrySleep that every creation call in this file is given.
const RetrySleep record_pause = record_wait;

class Transfers : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // pauses() is shared by all tests, so it must start empty here.
    pauses().clear();
  }

  // A client signed in to the test service's default account.
  std::shared_ptr<ApiClient> signed_in(std::string plan = "free") {
    // The plan is set before signing in; the upload-link test asks for pro.
    control("POST", "/account", {{"plan", plan}});
    auto pending = control("POST", "/signin/new", nlohmann::json::object());
    control("POST", "/signin/approve", {{"code", pending["code"]}});
    auto api = client();
    EXPECT_TRUE(run(log_in_with_link(api, pending["pendingToken"].get<std::string>())).has_value());
    return api;
  }

  // Queues a POST /transfers failure with that status for times requests, its body carrying the
  // code E followed by the status, e.g. E503.
  void fail_creation(int status, int times) {
    // Named: GCC 12 at -O3 warns falsely (-Wrestrict) on `"text" + std::to_string(...)`.
    const std::string code = std::to_string(status);
    queue_fault({{"path", kTransfers},
                 {"method", "POST"},
                 {"kind", "status"},
                 {"status", status},
                 {"times", times},
                 {"body", {{"code", "E" + code}}}});
  }
};

TEST_F(Transfers, CreationRetriesTransientErrorsWithTheSameRequestId) {
  auto api = signed_in();
  fail_creation(503, 1);
  fail_creation(500, 1);
  // Reusing one request id across attempts is what lets the service return the same transfer, as
  // the last check shows.
  const std::string request_id = new_uuid_v4();
  const auto created = run(create_transfer(api, request_id, record_pause));
  ASSERT_TRUE(created.has_value()) << format_core_error(created.error());
  EXPECT_FALSE(created->transferId.empty());
  EXPECT_FALSE(created->senderToken.empty());
  EXPECT_FALSE(created->slug.empty());
  // 503 then 500 fail the first two attempts; the waits before attempts two and three have
  // back-offs 1 and 2, and the third attempt succeeds.
  EXPECT_EQ(pauses(), (std::vector<std::uint32_t>{1, 2}));

  const auto log = requests("POST", kTransfers);
  ASSERT_EQ(log.size(), 3u);
  for (const auto& entry : log) {
    EXPECT_EQ(entry["body"].dump(), R"({"creationRequestId":")" + request_id + R"("})");
    EXPECT_EQ(entry["auth"], "access");
  }
  // The same id again gives the same transfer back.
  EXPECT_EQ(run(create_transfer(api, request_id, record_pause)), created);
}

TEST_F(Transfers, CreationGivesUpAfterFiveAttempts) {
  auto api = signed_in();
  // Queued with times 0, every one of the five attempts meets the 503.
  fail_creation(503, 0);
  const auto created = run(create_transfer(api, new_uuid_v4(), record_pause));
  ASSERT_FALSE(created.has_value());
  // Once attempts run out, the last reply's error is returned, with E503 taken from the body.
  EXPECT_EQ(created.error(), CoreError::api(503, "E503", "E503"));
  EXPECT_EQ(requests("POST", kTransfers).size(), 5u);
  // Five attempts leave four waits, one per back-off step.
  EXPECT_EQ(pauses(), (std::vector<std::uint32_t>{1, 2, 3, 4}));
}

TEST_F(Transfers, CreationDoesNotRetryOtherErrors) {
  for (const int status : {400, 403, 404, 409, 422}) {
    // The log is cleared per status so each count covers one creation only; the account and
    // sign-in are redone as well.
    control("POST", "/log/clear");
    auto api = signed_in();
    fail_creation(status, 1);
    const auto created = run(create_transfer(api, new_uuid_v4(), record_pause));
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error().status, status);
    EXPECT_EQ(requests("POST", kTransfers).size(), 1u) << status;
  }
  // Across all five statuses no wait was recorded.
  EXPECT_TRUE(pauses().empty());
}

TEST_F(Transfers, CreationCountsAFailedTokenRefreshAsAnAttempt) {
  auto api = signed_in();
  {
    // A stale access token: every attempt must ask for a token again.
    auto s = run(api->session.lock());
    // Backdated by 1080 seconds, the token is treated as stale, so the attempt refreshes first.
    s->accessTokenObtainedAt = std::chrono::steady_clock::now() - std::chrono::seconds(1080);
  }
  queue_fault({{"path", "/api/desktop/v1/auth/refresh"},
               {"kind", "status"},
               {"status", 503},
               {"times", 1},
               {"body", {{"code", "DOWN"}}}});
  // The first refresh fails with 503 and uses up attempt one with a back-off 1 wait; the second
  // refresh works, so only one POST reaches /transfers.
  const auto created = run(create_transfer(api, new_uuid_v4(), record_pause));
  ASSERT_TRUE(created.has_value()) << format_core_error(created.error());
  EXPECT_EQ(pauses(), (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(requests("POST", "/api/desktop/v1/auth/refresh").size(), 2u);
  EXPECT_EQ(requests("POST", kTransfers).size(), 1u);
}

TEST_F(Transfers, CreationNeedsASignIn) {
  auto api = client();
  const auto created = run(create_transfer(api, new_uuid_v4(), record_pause));
  // Without a session the call stops before any request or wait.
  EXPECT_EQ(created.error(), CoreError::unauthenticated());
  EXPECT_TRUE(requests("*", "*").empty());
  EXPECT_TRUE(pauses().empty());
}

// A creation reply to serve with status 201; error_start is the expected prefix of the error text.
struct ReplyCase {
  const char* name;
  std::string body;
  std::string error_start;  // empty: accepted
};

// Test names and failure messages show the case name, not its bytes.
void PrintTo(const ReplyCase& c, std::ostream* os) {
  *os << c.name;
}

// Joins the Transfers fixture, for signed_in and the fault queue, to the parameter table.
class CreationReplies : public Transfers, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(CreationReplies, DecodeOrFailWithoutRetry) {
  auto api = signed_in();
  queue_fault({{"path", kTransfers},
               {"method", "POST"},
               {"kind", "status"},
               {"status", 201},
               {"bodyText", GetParam().body}});
  const auto created = run(create_transfer(api, new_uuid_v4(), record_pause));
  // A reply that fails to decode is never retried: one request either way.
  EXPECT_EQ(requests("POST", kTransfers).size(), 1u);
  if (GetParam().error_start.empty()) {
    ASSERT_TRUE(created.has_value()) << format_core_error(created.error());
    // Values come in the order transfer id, sender token, slug, as the three-element array case
    // fixes.
    EXPECT_EQ(*created, (CreateTransferResp{"t1", "s1", "g1"}));
    return;
  }
  ASSERT_FALSE(created.has_value());
  EXPECT_TRUE(created.error().text.starts_with(GetParam().error_start)) << created.error().text;
  // Its sender token must not show up in the error.
  EXPECT_TRUE(created.error().text.ends_with(" (body: )")) << created.error().text;
}

// Objects may carry unknown keys in any order; arrays must have exactly three elements; a missing,
// null or repeated field is refused. The name generator turns each case name into the test name.
INSTANTIATE_TEST_SUITE_P(
    Table, CreationReplies,
    ::testing::Values(
        ReplyCase{"ExtraKeyAccepted",
                  R"({"slug":"g1","extra":[1],"senderToken":"s1","transferId":"t1"})", ""},
        ReplyCase{"ArrayOfThreeAccepted", R"(["t1","s1","g1"])", ""},
        ReplyCase{"MissingSlug", R"({"transferId":"t1","senderToken":"s1"})",
                  "unexpected response from /api/desktop/v1/transfers: missing field `slug`"},
        ReplyCase{"ArrayOfTwo", R"(["t1","s1"])",
                  "unexpected response from /api/desktop/v1/transfers: invalid length 2, "
                  "expected struct CreateTransferResp with 3 elements"},
        ReplyCase{"NullToken", R"({"transferId":"t1","senderToken":null,"slug":"g"})",
                  "unexpected response from /api/desktop/v1/transfers: invalid type: null"},
        ReplyCase{"DuplicateKey", R"({"transferId":"t1","senderToken":"s1","slug":"g","slug":"h"})",
                  "unexpected response from /api/desktop/v1/transfers: duplicate field `slug`"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Transfers, ListingReturnsTheReplyAsIs) {
  auto api = signed_in();
  ASSERT_TRUE(run(create_transfer(api, new_uuid_v4(), record_pause)).has_value());
  const auto listed = run(list_transfers(api));
  ASSERT_TRUE(listed.has_value()) << format_core_error(listed.error());
  // One transfer was just created for this account, so the listing holds one entry.
  EXPECT_EQ((*listed)["transfers"].size(), 1u);

  for (const std::string body : {"[]", "{}"}) {
    queue_fault({{"path", kTransfers},
                 {"method", "GET"},
                 {"kind", "status"},
                 {"status", 200},
                 {"bodyText", body}});
    // Empty arrays and objects come back unchanged: the listing's shape is not checked, only that
    // it parses as JSON.
    EXPECT_EQ(run(list_transfers(api)), nlohmann::json::parse(body));
  }
  queue_fault({{"path", kTransfers},
               {"method", "GET"},
               {"kind", "status"},
               {"status", 200},
               {"bodyText", "<html>"}});
  // Non-JSON text is the one failure here, reported with the route and an empty body quote.
  const auto broken = run(list_transfers(api));
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().text.starts_with("unexpected response from /api/desktop/v1/transfers"))
      << broken.error().text;
  // Listings carry share links, so a broken one is not quoted.
  EXPECT_TRUE(broken.error().text.ends_with("(body: )")) << broken.error().text;
}

TEST_F(Transfers, DeletionChecksTheIdFirst) {
  auto api = signed_in();
  for (const std::string& id :
       std::vector<std::string>{"a/b", "a.b", "..", "", std::string(129, 'a')}) {
    EXPECT_EQ(run(delete_transfer(api, id)).error(), CoreError::other("Invalid resource id."));
  }
  EXPECT_TRUE(requests("DELETE", "*").empty());

  const auto created = run(create_transfer(api, new_uuid_v4(), record_pause));
  ASSERT_TRUE(created.has_value());
  const auto removed = run(delete_transfer(api, created->transferId));
  ASSERT_TRUE(removed.has_value()) << format_core_error(removed.error());
  // The valid id is sent as one path segment under /transfers, exactly once.
  const auto log = requests("DELETE", std::string(kTransfers) + "/" + created->transferId);
  EXPECT_EQ(log.size(), 1u);
  // Deleting again reaches the service, which no longer knows the id.
  EXPECT_EQ(run(delete_transfer(api, created->transferId)).error().status, 404);
}

// The sign-in comes first: a signed-out user is told to sign in, whatever the id.
TEST_F(Transfers, DeletionNeedsASignInBeforeTheId) {
  auto api = client();
  // Ids that would fail the local check still get the sign-in error, and nothing is sent.
  for (const std::string& id : std::vector<std::string>{"a.b", "", "abc"}) {
    EXPECT_EQ(run(delete_transfer(api, id)).error(), CoreError::unauthenticated()) << id;
  }
  EXPECT_TRUE(requests("*", "*").empty());
}

// Inputs for build_title_password_body and the JSON expected from it, where nullopt means no body
// is built.
struct BodyCase {
  const char* name;
  std::optional<std::string> title;
  std::optional<std::string> password;
  std::optional<std::string> wire;
};

// Test names and failure messages show the case name, not its bytes.
void PrintTo(const BodyCase& c, std::ostream* os) {
  *os << c.name;
}

class TitlePasswordBody : public ::testing::TestWithParam<BodyCase> {};

// A body exists only when a title is given. An absent password is written as null, and neither
// value is trimmed or dropped when empty.
TEST_P(TitlePasswordBody, IsBuiltOnlyWithATitle) {
  const auto body = build_title_password_body(GetParam().title, GetParam().password);
  ASSERT_EQ(body.has_value(), GetParam().wire.has_value());
  if (body) {
    EXPECT_EQ(body->dump(), *GetParam().wire);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, TitlePasswordBody,
    ::testing::Values(
        BodyCase{"NothingGiven", std::nullopt, std::nullopt, std::nullopt},
        BodyCase{"PasswordWithoutTitle", std::nullopt, "pw", std::nullopt},
        BodyCase{"TitleOnly", "Inbox", std::nullopt, R"({"password":null,"title":"Inbox"})"},
        BodyCase{"EmptyTitleKept", "", std::nullopt, R"({"password":null,"title":""})"},
        BodyCase{"UntrimmedBoth", " T ", " p ", R"({"password":" p ","title":" T "})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Transfers, UploadLinksGetWithoutBodyAndPostWithOne) {
  // Upload links are asked for on the pro plan.
  auto api = signed_in("pro");
  const auto created =
      run(request_upload_links(api, build_title_password_body(std::string("Inbox"), std::nullopt)));
  ASSERT_TRUE(created.has_value()) << format_core_error(created.error());
  const auto posted = requests("POST", "/api/upload-links");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0]["body"].dump(), R"({"password":null,"title":"Inbox"})");

  // Passing nullopt turns the same call into a GET that lists links; the log records its body as
  // null.
  const auto listed = run(request_upload_links(api, std::nullopt));
  ASSERT_TRUE(listed.has_value()) << format_core_error(listed.error());
  EXPECT_EQ((*listed)["uploadLinks"].size(), 1u);
  const auto got = requests("GET", "/api/upload-links");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0]["body"].is_null());
  // The fake service saw no request it considers malformed.
  EXPECT_TRUE(control("GET", "/violations")["violations"].empty());
}

}  // namespace
}  // namespace tovrel::api
