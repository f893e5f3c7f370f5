/*
 * Tests cover the watch-session request body, the upload-link token check, and the opening of and
 * actions on watch sessions against a fake service. The fixture seeds a Pro account with one
 * upload link through `control` calls. Each test then drives `create_watch_session` or
 * `post_session_action` through `client()` and `run()`. Afterwards it inspects what the fake
 * recorded with `requests()` and checks that the fake's violations list is empty. `queue_fault`
 * swaps in a chosen reply for one path, so error texts can be checked to show that they never
 * quote a reply body or the link token.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/api/auth_calls.hpp"
#include "core/api/watch_sessions.hpp"
#include "core/json/compact_json.hpp"
#include "tests/unit/core/api/fake_service.hpp"

namespace tovrel::api {
namespace {

using nlohmann::json;

// The expected strings give the keys in alphabetical order. A missing title or password becomes
// null, while an empty password stays "" and a padded title " T " is sent untrimmed.
TEST(WatchSessionBody, AlwaysFiveKeysWithNullsForMissingTexts) {
  EXPECT_EQ(tovrel::json::to_compact_json(
                build_watch_session_body("id-1", std::nullopt, 300, std::nullopt)),
            R"({"creationRequestId":"id-1","password":null,"title":null,)"
            R"("watchGraceSeconds":300,"watchSession":true})");
  EXPECT_EQ(tovrel::json::to_compact_json(build_watch_session_body("id-2", " T ", 60, "")),
            R"({"creationRequestId":"id-2","password":"","title":" T ",)"
            R"("watchGraceSeconds":60,"watchSession":true})");
}

// A valid token is exactly 48 hex digits, in either case.
TEST(WatchSessionBody, UploadLinkTokensAreFortyEightHexDigits) {
  const std::string ok(48, 'a');
  EXPECT_TRUE(is_upload_link_token(ok));
  EXPECT_TRUE(is_upload_link_token("0123456789abcdefABCDEF0123456789abcdefABCDEF0123"));
  // The rejects are: one digit short, one digit over, empty, a non-hex 'g' in the last place, a
  // trailing slash, and a percent-encoded slash that pushes the length to 49.
  for (const std::string& bad :
       {std::string(47, 'a'), std::string(49, 'a'), std::string(), std::string(47, 'a') + "g",
        std::string(47, 'a') + "/", std::string(46, 'a') + "%2F"}) {
    EXPECT_FALSE(is_upload_link_token(bad)) << bad;
  }
}

// Every test of this fixture that needs an upload link gets it from seed_link, so the account plan
// is always set before the link is made.
class WatchSessionsTest : public testing::ServiceTest {
 protected:
  // An upload link of a Pro account; its token.
  std::string seed_link() {
    control("POST", "/account", {{"plan", "pro"}});
    return control("POST", "/upload-links", {{"title", "Inbox"}})["token"].get<std::string>();
  }
};

TEST_F(WatchSessionsTest, OpensThroughAnUploadLinkAndReportsWithTheSenderToken) {
  // With this setting on, a heartbeat reply carries a new sender token, which the test must adopt
  // before it closes the session.
  control("POST", "/settings", {{"rotateSenderTokenOnHeartbeat", true}});
  const std::string token = seed_link();
  auto api = client();
  auto session = run(create_watch_session(api, "Photos", 300, std::nullopt, token));
  ASSERT_TRUE(session) << session.error().text;
  EXPECT_FALSE(session->transferId.empty());
  EXPECT_FALSE(session->senderToken.empty());

  // The upload-link route is keyed by the token in the path and carries no Authorization at all.
  const auto opened = requests("POST", "/api/u/" + token);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0]["auth"], nullptr);
  EXPECT_EQ(opened[0]["body"]["title"], "Photos");
  EXPECT_EQ(opened[0]["body"]["password"], nullptr);
  EXPECT_EQ(opened[0]["body"]["watchGraceSeconds"], 300);

  auto beat = run(post_session_action(api, *session, "heartbeat"));
  ASSERT_TRUE(beat) << beat.error().text;
  ASSERT_TRUE(beat->contains("senderToken"));
  // The close below goes out with the rotated token, not the one from the opening reply.
  session->senderToken = (*beat)["senderToken"].get<std::string>();
  auto closed = run(post_session_action(api, *session, "close"));
  ASSERT_TRUE(closed) << closed.error().text;
  EXPECT_EQ((*closed)["status"], "closed");

  // Both actions go to the same per-transfer path, and only the action name differs in the body.
  const auto actions = requests("POST", "/api/transfers/" + session->transferId + "/session");
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(actions[0]["body"], (json{{"action", "heartbeat"}}));
  EXPECT_EQ(actions[1]["body"], (json{{"action", "close"}}));
  const auto view = control("GET", "/watch-sessions");
  // The dumped view must not contain the string "earlier" anywhere.
  EXPECT_EQ(view.dump().find("\"earlier\""), std::string::npos) << view.dump();
  EXPECT_EQ(control("GET", "/violations")["violations"].size(), 0u);
}

// A session action's reply may carry a sender token: a reply that does not decode is never quoted.
TEST_F(WatchSessionsTest, AnUndecodableActionReplyIsNotQuoted) {
  const std::string token = seed_link();
  auto api = client();
  auto session = run(create_watch_session(api, "Photos", 300, std::nullopt, token));
  ASSERT_TRUE(session) << session.error().text;
  // The reply is a 200 whose body is plain text holding something token-like, so the decoder
  // fails.
  queue_fault({{"path", "/api/transfers/" + session->transferId + "/session"},
               {"kind", "status"},
               {"status", 200},
               {"bodyText", "senderToken=SECRET-TOKEN"}});
  auto beat = run(post_session_action(api, *session, "heartbeat"));
  ASSERT_FALSE(beat);
  EXPECT_TRUE(beat.error().text.starts_with("unexpected response from /api/transfers/"))
      << beat.error().text;
  // The error ends with an empty "(body: )", so not a byte of the reply is quoted.
  EXPECT_TRUE(beat.error().text.ends_with("(body: )")) << beat.error().text;
}

// All the checks below fail before any request goes out, and the final line proves that nothing
// reached /api/.
TEST_F(WatchSessionsTest, NothingIsSentForABadTokenABadTransferIdOrWithoutSignIn) {
  auto api = client();
  const CoreError invalid = CoreError::other("Invalid resource id.");
  // The last reject has 44 + 4 = 48 characters, the right length, but slashes and dots are not
  // hex.
  for (const std::string& bad :
       {std::string(47, 'a'), std::string(47, 'a') + "/", std::string(44, 'a') + "/../"}) {
    EXPECT_EQ(run(create_watch_session(api, std::nullopt, 300, std::nullopt, bad)).error(),
              invalid);
  }
  // With no token and no sign-in, there is no route to use, so the call ends as unauthenticated.
  EXPECT_EQ(run(create_watch_session(api, std::nullopt, 300, std::nullopt, std::nullopt)).error(),
            CoreError::unauthenticated());
  // Transfer ids are checked too: a slash, 129 characters and an empty id are all refused.
  for (const std::string& bad : {std::string("a/b"), std::string(129, 'a'), std::string()}) {
    EXPECT_EQ(run(post_session_action(api, WatchSession{bad, "snd", ""}, "heartbeat")).error(),
              invalid);
  }
  EXPECT_EQ(requests("*", "/api/*").size(), 0u);
}

TEST_F(WatchSessionsTest, ErrorsNeverShowTheUploadLinkTokenOrTheReply) {
  const std::string token = seed_link();
  queue_fault({{"method", "POST"},
               {"path", "/api/u/" + token},
               {"kind", "status"},
               {"status", 200},
               {"body", {{"senderToken", "snd_secret"}}}});
  auto session = run(create_watch_session(client(), std::nullopt, 300, std::nullopt, token));
  ASSERT_FALSE(session);
  // The path shows the token as an ellipsis. Column 28 is the end of the 28-character body
  // {"senderToken":"snd_secret"}, where the decoder finds that transferId is missing.
  EXPECT_EQ(session.error().text,
            "unexpected response from /api/u/\u2026: missing field `transferId` at line 1 "
            "column 28 (body: )");

  // A heartbeat reply that is not JSON is not quoted either: it may carry a token.
  auto opened = run(create_watch_session(client(), std::nullopt, 300, std::nullopt, token));
  ASSERT_TRUE(opened) << opened.error().text;
  queue_fault({{"method", "POST"},
               {"path", "/api/transfers/" + opened->transferId + "/session"},
               {"kind", "status"},
               {"status", 200},
               {"bodyText", "senderToken=snd_secret"}});
  auto beat = run(post_session_action(client(), *opened, "heartbeat"));
  ASSERT_FALSE(beat);
  EXPECT_TRUE(beat.error().text.starts_with("unexpected response from /api/transfers/"))
      << beat.error().text;
  EXPECT_TRUE(beat.error().text.ends_with(" (body: )")) << beat.error().text;
}

// Signing in takes three steps: create a pending sign-in, approve its code on the fake, then log
// in with the pending token.
TEST_F(WatchSessionsTest, EachRouteCarriesItsOwnAuthorization) {
  const std::string token = seed_link();
  auto pending = control("POST", "/signin/new", json::object());
  control("POST", "/signin/approve", {{"code", pending["code"]}});
  auto api = client();
  ASSERT_TRUE(run(log_in_with_link(api, pending["pendingToken"].get<std::string>())));

  // Signed in, the upload-link route still sends no Authorization.
  auto through_link = run(create_watch_session(api, std::nullopt, 60, "pw", token));
  ASSERT_TRUE(through_link) << through_link.error().text;
  auto in_account = run(create_watch_session(api, "T", 900, std::nullopt, std::nullopt));
  ASSERT_TRUE(in_account) << in_account.error().text;

  const auto linked = requests("POST", "/api/u/" + token);
  ASSERT_EQ(linked.size(), 1u);
  EXPECT_EQ(linked[0]["auth"], nullptr);
  EXPECT_EQ(linked[0]["body"]["password"], "pw");
  // The account route is used when no link token is given, and it is the only one recorded with an
  // auth value, here "access".
  const auto opened = requests("POST", "/api/desktop/v1/watch-sessions");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0]["auth"], "access");
  EXPECT_EQ(opened[0]["body"]["password"], nullptr);
  EXPECT_EQ(opened[0]["body"]["title"], "T");
  EXPECT_EQ(opened[0]["body"]["watchGraceSeconds"], 900);
  // Every call makes its own creation request id.
  EXPECT_NE(linked[0]["body"]["creationRequestId"], opened[0]["body"]["creationRequestId"]);
  EXPECT_EQ(control("GET", "/violations")["violations"].size(), 0u);
}

// A 204 with no body and a 200 with no body both fail as Kind::Other, and the text names the path.
TEST_F(WatchSessionsTest, AnActionReplyWithoutJsonFails) {
  const std::string token = seed_link();
  auto api = client();
  auto session = run(create_watch_session(api, std::nullopt, 300, std::nullopt, token));
  ASSERT_TRUE(session) << session.error().text;
  const std::string path = "/api/transfers/" + session->transferId + "/session";
  for (const int status : {204, 200}) {
    queue_fault({{"path", path}, {"kind", "status"}, {"status", status}});
    auto beat = run(post_session_action(api, *session, "heartbeat"));
    ASSERT_FALSE(beat) << status;
    EXPECT_EQ(beat.error().kind, CoreError::Kind::Other) << status;
    EXPECT_TRUE(beat.error().text.starts_with("unexpected response from " + path + ": "))
        << beat.error().text;
  }
  // Any JSON value is a reply.
  queue_fault({{"path", path}, {"kind", "status"}, {"status", 200}, {"body", 7}});
  auto number = run(post_session_action(api, *session, "heartbeat"));
  ASSERT_TRUE(number) << number.error().text;
  // The decoded value is handed back as it is, with no check on its shape.
  EXPECT_EQ(*number, json(7));
}

}  // namespace
}  // namespace tovrel::api
