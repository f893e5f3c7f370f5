#include "core/config/config_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "tests/unit/core/platform/temp_dir.hpp"

namespace tovrel::config {
namespace {

using tovrel::testing::file_mode;
using tovrel::testing::TempDir;

constexpr std::array<const char*, 4> kVariables = {"TOVREL_CONFIG_DIR", "APPDATA",
                                                   "XDG_CONFIG_HOME", "HOME"};

// Sets the four variables for one case and puts the old values back afterwards.
class ConfigEnvironment {
 public:
  ConfigEnvironment() {
    for (std::size_t i = 0; i < kVariables.size(); ++i) {
      if (const char* value = std::getenv(kVariables[i])) {
        saved_[i] = value;
      }
    }
  }
  ~ConfigEnvironment() { apply(saved_); }

  void apply(const std::array<std::optional<std::string>, 4>& values) {
    for (std::size_t i = 0; i < kVariables.size(); ++i) {
      if (values[i]) {
        ::setenv(kVariables[i], values[i]->c_str(), 1);
      } else {
        ::unsetenv(kVariables[i]);
      }
    }
  }

 private:
  std::array<std::optional<std::string>, 4> saved_;
};

struct ResolveCase {
  const char* name;
  std::array<std::optional<std::string>, 4> env;  // TOVREL_CONFIG_DIR, APPDATA, XDG, HOME
  std::string expected;
};

TEST(ResolveConfigDir, TakesTheFirstRuleThatApplies) {
  const std::nullopt_t unset = std::nullopt;
  const std::vector<ResolveCase> cases = {
      {"nothing set", {unset, unset, unset, unset}, ".tovrel"},
      {"own variable wins", {"/cfg", "/app", "/xdg", "/home/u"}, "/cfg"},
      {"own variable kept untrimmed", {" /cfg ", "/app", unset, unset}, " /cfg "},
      {"blank own variable ignored", {" \t ", "/app", unset, unset}, "/app/tovrel-cli"},
      {"Unicode-blank own variable ignored",
       {"\xE3\x80\x80\xC2\xA0", unset, unset, "/home/u"},
       "/home/u/.config/tovrel"},
      {"empty own variable ignored", {"", unset, "/xdg", unset}, "/xdg/tovrel"},
      {"own variable that is not UTF-8 ignored",
       {"/cfg\xFF", "/app", unset, unset},
       "/app/tovrel-cli"},
      {"APPDATA used raw", {unset, "/app\xFE", unset, unset}, "/app\xFE/tovrel-cli"},
      {"empty APPDATA still applies", {unset, "", "/xdg", "/home/u"}, "tovrel-cli"},
      {"APPDATA ending in a slash", {unset, "/app/", unset, unset}, "/app/tovrel-cli"},
      {"APPDATA ending in a backslash",
       {unset, "C:\\Users\\u\\", unset, unset},
       "C:\\Users\\u\\tovrel-cli"},
      {"XDG_CONFIG_HOME", {unset, unset, "/xdg", "/home/u"}, "/xdg/tovrel"},
      {"empty XDG_CONFIG_HOME falls through",
       {unset, unset, "", "/home/u"},
       "/home/u/.config/tovrel"},
      {"empty HOME still applies", {unset, unset, unset, ""}, ".config/tovrel"},
      {"relative XDG_CONFIG_HOME ignored",
       {unset, unset, "xdg", "/home/u"},
       "/home/u/.config/tovrel"},
      {"dot XDG_CONFIG_HOME ignored", {unset, unset, "./xdg", "/home/u"}, "/home/u/.config/tovrel"},
      {"relative HOME ignored", {unset, unset, unset, "home/u"}, ".tovrel"},
      {"relative XDG_CONFIG_HOME and HOME ignored", {unset, unset, "..", "~"}, ".tovrel"},
      {"relative XDG_CONFIG_HOME ignored before an empty HOME",
       {unset, unset, "x", ""},
       ".config/tovrel"},
  };
  ConfigEnvironment environment;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    environment.apply(c.env);
    EXPECT_EQ(resolve_config_dir().native(), c.expected);
  }
}

TEST(EnsureConfigDir, CreatesThePrivateFolderWithItsParents) {
  TempDir dir;
  const mode_t old_mask = ::umask(022);
  const auto path = dir / "a/b/tovrel";
  ::testing::internal::CaptureStderr();
  const auto store = ensure_config_dir(path);
  const auto again = ensure_config_dir(path);  // existing already: no warning
  const std::string warnings = ::testing::internal::GetCapturedStderr();
  ::umask(old_mask);

  EXPECT_EQ(warnings, "");
  EXPECT_EQ(file_mode(path), 0700u);
  EXPECT_EQ(file_mode(dir / "a"), 0755u);
  EXPECT_EQ(store->config_dir(), path);
  EXPECT_EQ(store->credential_service(), "com.tovrel.cli");
  EXPECT_TRUE(store->credential_store_enabled());
  EXPECT_FALSE(store->persist_failed());
  EXPECT_EQ(store->path_of("auth.json"), path / "auth.json");
}

TEST(EnsureConfigDir, AFailureOnlyWarnsAndKeepsThePathAsGiven) {
  struct Case {
    std::string file;   // a file in the way
    std::string shown;  // how the warning names it
  };
  // A name that is not UTF-8 is shown as text, with a replacement character.
  const std::vector<Case> cases = {{"file", "file"}, {"f\xFFle", "f\xEF\xBF\xBDle"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    TempDir dir;
    tovrel::testing::write_file(dir / c.file, "");
    const auto path = dir / c.file / "tovrel";
    ::testing::internal::CaptureStderr();
    const auto store = ensure_config_dir(path);
    const std::string warnings = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(warnings, "[tovrel] could not create config dir " + (dir / c.shown).native() +
                            "/tovrel: " + core_error_from_errno(ENOTDIR).text + "\n");
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->config_dir(), path);
  }
}

TEST(EnsureConfigDir, ARelativePathStaysRelative) {
  TempDir dir;
  const auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  const auto store = ensure_config_dir(".tovrel");
  std::filesystem::current_path(old_cwd);
  EXPECT_EQ(store->config_dir().native(), ".tovrel");
  EXPECT_TRUE(std::filesystem::is_directory(dir / ".tovrel"));
}

}  // namespace
}  // namespace tovrel::config
