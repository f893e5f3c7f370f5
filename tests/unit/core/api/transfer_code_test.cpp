/*
 * Tests two download-side calls against a fake service: transfer_code_from_link, which pulls a
 * transfer code out of a bare code or a share link, and create_download, which asks for a download
 * of a code. The first test is a table of inputs and expected codes. The second seeds a
 * password-protected transfer through the fake's control calls. It then sends five downloads from
 * signed-out, refresh-failing and signed-in clients and checks the recorded requests in order.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/api/auth_calls.hpp"
#include "core/api/downloads.hpp"
#include "tests/unit/core/api/fake_service.hpp"

namespace tovrel::api {
namespace {

// One row of the table: the raw text and the expected code, where nullopt means the text must be
// refused.
struct CodeCase {
  std::string_view text;
  std::optional<std::string_view> code;
};

// Read together, the rows fix the code rules: six to thirty-two characters of lower-case letters
// and digits, so five or thirty-three characters fail. Trimming happens around the whole text and
// again around the piece cut from a link.
TEST(TransferCode, FromLinksAndBareCodes) {
  const CodeCase cases[] = {
      // Bare codes: blanks and trailing slashes around them are ignored.
      {"abc123", "abc123"},
      {"  abc123\t\n", "abc123"},
      {"abc123///", "abc123"},
      {" abc123/ ", "abc123"},
      {"\u00a0abc123\u3000", "abc123"},  // Unicode white space counts too
      {"abcdef", "abcdef"},
      {"abcdefghijklmnopqrstuvwxyz012345", "abcdefghijklmnopqrstuvwxyz012345"},
      {"abcde", std::nullopt},
      {"abcdefghijklmnopqrstuvwxyz0123456", std::nullopt},
      {"Abc123", std::nullopt},  // never lower-cased
      {"abc-123", std::nullopt},
      {"abc_123", std::nullopt},
      {"abc 123", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      // Share links: the code follows the first "/t/" up to "/", "?" or "#".
      {"https://tovrel.example/t/abc123", "abc123"},
      {"https://tovrel.example/t/abc123/", "abc123"},
      {"https://tovrel.example/t/abc123//", "abc123"},
      {"https://tovrel.example/t/abc123?x=1", "abc123"},
      {"https://tovrel.example/t/abc123#frag", "abc123"},
      {"https://tovrel.example/t/abc123/file/t/zzzzzz", "abc123"},
      {"https://tovrel.example/t/bad/t/abc123", std::nullopt},  // later "/t/" not looked at
      {"https://tovrel.example/t/ abc123 ?x", "abc123"},        // the second trim
      {"https://tovrel.example/t/?abc123", std::nullopt},
      {"https://tovrel.example/t/#abc123", std::nullopt},
      {"https://tovrel.example/t/", std::nullopt},
      {"https://tovrel.example/t", std::nullopt},
      {"https://tovrel.example/t/ABC123", std::nullopt},
      {"https://tovrel.example/t/abc", std::nullopt},
      {"https://tovrel.example/x/abc123", std::nullopt},  // no "/t/": a bare code, and not one
      {"/t/abc123", "abc123"},
  };
  for (const auto& c : cases) {
    const auto got = transfer_code_from_link(c.text);
    if (c.code) {
      // The expected view is wrapped as std::optional<std::string> before comparing; the quoted
      // input in the message keeps blanks visible.
      EXPECT_EQ(got, std::optional<std::string>(*c.code)) << '"' << c.text << '"';
    } else {
      EXPECT_EQ(got, std::nullopt) << '"' << c.text << '"';
    }
  }
}

class DownloadCreation : public testing::ServiceTest {
 protected:
  static constexpr const char* kCreate = "/api/desktop/v1/downloads/create";

  // A transfer with a password; its code.
  std::string seed_protected() {
    // Seeds the transfer straight into the fake service; the reply's slug is the code that
    // create_download takes.
    return control(
               "POST", "/transfers",
               {{"password", "pw 1"}, {"files", {{{"name", "a.txt"}, {"content", "A"}}}}})["slug"]
        .get<std::string>();
  }

  // Approving the pending sign-in on the service side first lets log_in_with_link finish at once
  // with the pending token.
  std::shared_ptr<ApiClient> signed_in() {
    auto pending = control("POST", "/signin/new", nlohmann::json::object());
    control("POST", "/signin/approve", {{"code", pending["code"]}});
    auto api = client();
    EXPECT_TRUE(run(log_in_with_link(api, pending["pendingToken"].get<std::string>())));
    return api;
  }
};

TEST_F(DownloadCreation, PasswordOnlyWhenGivenAndTheTokenOnlyWhenOneCanBeHad) {
  const std::string code = seed_protected();
  auto signed_out = client();
  // First request: no password and no session, so the service refuses it with PASSWORD_REQUIRED.
  auto refused = run(create_download(signed_out, code, std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "PASSWORD_REQUIRED");
  auto created = run(create_download(signed_out, code, "pw 1"));
  ASSERT_TRUE(created) << created.error().text;
  EXPECT_FALSE(created->downloadId.empty());

  // A refresh that fails, refused or not, leaves the request without a token.
  auto refused_refresh = client({.refreshToken = "rt-unknown"});
  // Third request: the unknown refresh token cannot be exchanged, yet the download still succeeds
  // and is sent without authorization.
  ASSERT_TRUE(run(create_download(refused_refresh, code, "pw 1")));
  auto api = signed_in();
  ASSERT_TRUE(run(create_download(api, code, "pw 1")));
  // Backdating the access token by an hour makes the fifth call try a refresh, which the queued
  // 503 then fails.
  run(api->session.lock())->accessTokenObtainedAt =
      std::chrono::steady_clock::now() - std::chrono::hours(1);
  queue_fault({{"path", "/api/desktop/v1/auth/refresh"}, {"kind", "status"}, {"status", 503}});
  ASSERT_TRUE(run(create_download(api, code, "pw 1")));

  const auto log = requests("POST", kCreate);
  ASSERT_EQ(log.size(), 5u);
  // Keys come out in byte order, and password is absent rather than null when none was given.
  EXPECT_EQ(log[0]["body"].dump(), R"({"pagedManifest":true,"slug":")" + code + R"("})");
  EXPECT_EQ(log[1]["body"].dump(),
            R"({"pagedManifest":true,"password":"pw 1","slug":")" + code + R"("})");
  // Only the fourth request, from the signed-in client with a fresh token, carries the access
  // token; a missing header is logged as null.
  const char* auth[] = {nullptr, nullptr, nullptr, "access", nullptr};
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (auth[i] == nullptr) {
      EXPECT_EQ(log[i]["auth"], nullptr) << i;
    } else {
      EXPECT_EQ(log[i]["auth"], auth[i]) << i;
    }
  }
}

}  // namespace
}  // namespace tovrel::api
