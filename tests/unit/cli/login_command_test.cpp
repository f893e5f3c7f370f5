/*
 * Tests which sign-in addresses login may open, and how sign_in_address chooses the one to use.
 */
#include "cli/login_command.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tovrel::cli {
namespace {

TEST(SignInAddress, OpensHttpsAnywhereAndHttpOnlyHere) {
  struct Case {
    const char* url;
    bool openable;
  };
  const std::vector<Case> cases = {
      {"https://tovrel.example/link/AB-12", true},
      {"HTTPS://tovrel.example/link", true},
      {"http://127.0.0.1:8080/link/AB-12", true},
      {"http://localhost/link", true},
      {"http://[::1]:9/link", true},
      {"http://tovrel.example/link", false},
      {"http://192.168.1.10/link", false},
      {"http://localhost.evil.example/link", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"--help", false},
      {"", false},
      {"tovrel.example/link", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_openable_sign_in_address(c.url), c.openable) << c.url;
  }
}

TEST(SignInAddress, FallsBackToTheServersOwnLinkPage) {
  const std::string server = "https://tovrel.example";
  // An openable address sent by the server is used exactly as given.
  EXPECT_EQ(sign_in_address("https://auth.example/x?c=1", server, "AB-12"),
            "https://auth.example/x?c=1");
  // An absent, empty or unopenable address falls back to the server's /link/ page followed by the
  // code.
  EXPECT_EQ(sign_in_address(std::nullopt, server, "AB-12"), "https://tovrel.example/link/AB-12");
  EXPECT_EQ(sign_in_address(std::string(), server, "AB-12"), "https://tovrel.example/link/AB-12");
  EXPECT_EQ(sign_in_address("http://phish.example/", server, "AB-12"),
            "https://tovrel.example/link/AB-12");
  // The code stays one path segment of the server's own address.
  EXPECT_EQ(sign_in_address(std::nullopt, server, "../../x?y#z"),
            "https://tovrel.example/link/..%2F..%2Fx%3Fy%23z");
  // Even a bare ".." is encoded, its dots as %2E, so the address stays /link/ plus one segment.
  EXPECT_EQ(sign_in_address(std::nullopt, server, ".."), "https://tovrel.example/link/%2E%2E");
}

}  // namespace
}  // namespace tovrel::cli
