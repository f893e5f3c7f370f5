/*
 * Checks how the server override is chosen from a flag and an environment variable. A flag that is
 * present wins even when it is blank. Blank or non-UTF-8 text yields no override, and a value that
 * is kept is not trimmed.
 */
#include "cli/server_override.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tovrel::cli {
namespace {

TEST(ChooseServerOverride, FlagThenVariableBlanksMeanNone) {
  struct Case {
    const char* name;
    std::optional<std::string> flag;
    const char* env;
    std::optional<std::string> expected;
  };
  // A null env pointer stands for an unset variable. An empty or blank flag hides a set variable
  // instead of letting it through.
  const std::vector<Case> cases = {
      {"neither", std::nullopt, nullptr, std::nullopt},
      {"flag", "https://a.example", "https://b.example", "https://a.example"},
      {"blank flag silences the variable", " \t ", "https://b.example", std::nullopt},
      {"empty flag silences the variable", "", "https://b.example", std::nullopt},
      {"variable kept untrimmed", std::nullopt, "  https://b.example \n", "  https://b.example \n"},
      {"flag kept untrimmed", " x ", nullptr, " x "},
      {"blank variable", std::nullopt, "   ", std::nullopt},
      {"unicode blanks only", std::nullopt, "\u00a0\u3000", std::nullopt},
      {"variable that is not UTF-8", std::nullopt, "https://b\xff.example", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose_server_override(c.flag, c.env), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace tovrel::cli
