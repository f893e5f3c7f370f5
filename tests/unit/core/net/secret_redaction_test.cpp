/*
 * Tests redact_secrets: each listed secret and any URL-shaped text becomes <redacted>, while plain
 * text that only shares a host with a secret stays as it is.
 */
#include "core/net/secret_redaction.hpp"

#include <gtest/gtest.h>

namespace tovrel::net {
namespace {

TEST(SecretRedaction, HidesSecretsAndAnythingShapedLikeAUrl) {
  struct Case {
    std::string text;
    std::vector<std::string> secrets;
    std::string want;
  };
  // An empty secret changes nothing, and quotes around a URL stay outside the replacement.
  const std::vector<Case> cases = {
      {"Could not resolve host: bucket.example",
       {"https://bucket.example/k?sig=1"},
       "Could not resolve host: bucket.example"},
      {"bad request to https://bucket.example/k?sig=1 now", {}, "bad request to <redacted> now"},
      {"query sig=1&t=2 seen", {"sig=1&t=2", "?sig=1&t=2", ""}, "query <redacted> seen"},
      {"token Bearer abc in text", {"Bearer abc"}, "token <redacted> in text"},
      {"'http://x/y' and \"ftp://z\"", {}, "'<redacted>' and \"<redacted>\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_secrets(c.text, c.secrets), c.want);
  }
}

}  // namespace
}  // namespace tovrel::net
