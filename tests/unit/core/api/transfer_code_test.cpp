#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/api/downloads.hpp"

namespace tovrel::api {
namespace {

struct CodeCase {
  std::string_view text;
  std::optional<std::string_view> code;
};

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
      EXPECT_EQ(got, std::optional<std::string>(*c.code)) << '"' << c.text << '"';
    } else {
      EXPECT_EQ(got, std::nullopt) << '"' << c.text << '"';
    }
  }
}

}  // namespace
}  // namespace tovrel::api
