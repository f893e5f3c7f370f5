/*
 * These table tests cover is_safe_windows_name, which limits names to 1–160 bytes of plain
 * characters and refuses reserved device names, and package_folder_candidate, which appends
 * "_<index>" to a base and cuts the base so the result stays within 160 bytes. Every candidate is
 * also checked to pass is_safe_windows_name.
 */
#include "core/incoming/package_names.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tovrel::incoming {
namespace {

TEST(IsSafeWindowsName, AcceptsPlainNamesAndRefusesEverythingElse) {
  struct Case {
    std::string name;
    bool safe;
  };
  // Hyphens, dots, spaces, separators, non-ASCII bytes and NUL are all refused. CON, PRN, AUX,
  // NUL, COM1–COM9 and LPT1–LPT9 are refused in any letter case, yet COM0, LPT0, COM10, CONSOLE
  // and NULL pass.
  const Case cases[] = {
      {"Photos_2024", true},
      {"a", true},
      {"_", true},
      {"0", true},
      {std::string(160, 'x'), true},
      {"COM0", true},
      {"LPT0", true},
      {"COM10", true},
      {"CONSOLE", true},
      {"CON_1", true},
      {"NULL", true},
      {"COM", true},
      {"", false},
      {std::string(161, 'x'), false},
      {"my-files", false},
      {"a-b", false},
      {"report.pdf", false},
      {"con", false},
      {"Con", false},
      {"CON", false},
      {"prn", false},
      {"aux", false},
      {"NUL", false},
      {"COM1", false},
      {"com9", false},
      {"lpt9", false},
      {"LpT1", false},
      {"my files", false},
      {"caf\xC3\xA9", false},
      {"/", false},
      {"..", false},
      {"../x", false},
      {"/etc", false},
      {"a/b", false},
      {"a\\b", false},
      {".tovrel-x", false},
      {".TOVREL-x", false},
      {".marrowgate-incoming.lock", false},
      {std::string("a\0b", 3), false},
      {"C:", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_safe_windows_name(c.name), c.safe);
  }
}

TEST(PackageFolderCandidate, SuffixesTheBaseAndCutsItToStayWithin160Bytes) {
  struct Case {
    std::string base;
    unsigned index;
    std::string candidate;
  };
  const std::string x159(159, 'x');
  const std::string x160(160, 'x');
  // Index 0 returns the base unchanged. For x160 and index 1, "_1" takes 2 bytes, so the base is
  // cut to 158. x159 is cut the same way, because 159 + 2 = 161. A base of 155 with "_9999" fits
  // exactly at 160 and is not cut. "CON_" still gets its own "_" before the index.
  const Case cases[] = {
      {"Photos", 0, "Photos"},
      {"Photos", 1, "Photos_1"},
      {"Photos", 42, "Photos_42"},
      {"Photos", 9999, "Photos_9999"},
      {"CON_", 1, "CON__1"},
      {x160, 0, x160},
      {x160, 1, std::string(158, 'x') + "_1"},
      {x159, 1, std::string(158, 'x') + "_1"},
      {x160, 10, std::string(157, 'x') + "_10"},
      {x160, 9999, std::string(155, 'x') + "_9999"},
      {std::string(155, 'x'), 9999, std::string(155, 'x') + "_9999"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base.size());
    SCOPED_TRACE(c.index);
    const std::string candidate = package_folder_candidate(c.base, c.index);
    EXPECT_EQ(candidate, c.candidate);
    EXPECT_TRUE(is_safe_windows_name(candidate));
  }
}

// A suffix never produces a reserved name (for example "COM" gives "COM_1"). Cutting trims only
// the base, so each candidate ends with the whole "_<i>" for every index up to
// kMaxPackageFolderSuffix.
TEST(PackageFolderCandidate, EverySuffixOfASafeBaseIsSafe) {
  // The bases that come closest to a reserved name or to the length limit.
  const std::string bases[] = {
      "C", "CO", "LPT", "COM", std::string(160, 'a'), std::string(157, 'a')};
  for (const std::string& base : bases) {
    for (unsigned i = 1; i <= kMaxPackageFolderSuffix; ++i) {
      const std::string candidate = package_folder_candidate(base, i);
      ASSERT_TRUE(is_safe_windows_name(candidate)) << candidate;
      std::string suffix = "_";
      suffix += std::to_string(i);
      ASSERT_TRUE(candidate.ends_with(suffix)) << candidate;
    }
  }
}

}  // namespace
}  // namespace tovrel::incoming
