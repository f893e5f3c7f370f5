/*
 * Tests the file-based credential store, which keeps a service and account entry in
 * credentials.json inside a given folder. A missing file or entry gives a no_entry error, and
 * other failures do not carry that flag. A write reports whether it created the file.
 */
#include "core/platform/credential_file.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/base/error.hpp"
#include "tests/unit/core/platform/temp_dir.hpp"

namespace tovrel::platform {
namespace {

using tovrel::testing::file_mode;
using tovrel::testing::read_file;
using tovrel::testing::TempDir;
using tovrel::testing::write_file;

constexpr const char* kService = "com.tovrel.cli";
constexpr const char* kAccount = "refresh-token";

TEST(CredentialFile, WriteReadReplaceAndDelete) {
  TempDir dir;
  const auto path = dir / "credentials.json";
  EXPECT_EQ(credential_file_path(dir.path()), path);
  auto none = read_credential_file(dir.path(), kService, kAccount);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().no_entry());

  // true means a new file and false a replacement. The mode stays 0600 after each write, and the
  // old secret is gone from the file's bytes.
  EXPECT_EQ(write_credential_file(dir.path(), kService, kAccount, "rt-one"), true);  // created
  EXPECT_EQ(file_mode(path), 0600u);
  EXPECT_EQ(read_credential_file(dir.path(), kService, kAccount), "rt-one");
  EXPECT_EQ(write_credential_file(dir.path(), kService, kAccount, "rt-two \xC3\xA9"), false);
  EXPECT_EQ(read_credential_file(dir.path(), kService, kAccount), "rt-two \xC3\xA9");
  EXPECT_EQ(file_mode(path), 0600u);
  EXPECT_EQ(read_file(path).find("rt-one"), std::string::npos);

  // Another entry is neither read nor deleted.
  EXPECT_TRUE(read_credential_file(dir.path(), kService, "other").error().no_entry());
  // A delete for another service fails as no_entry and leaves the file in place, as the next read
  // shows.
  EXPECT_TRUE(delete_credential_file(dir.path(), "other.service", kAccount).error().no_entry());
  EXPECT_EQ(read_credential_file(dir.path(), kService, kAccount), "rt-two \xC3\xA9");

  ASSERT_TRUE(delete_credential_file(dir.path(), kService, kAccount).has_value());
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(delete_credential_file(dir.path(), kService, kAccount).error().no_entry());
  // Only the file itself was ever there: no temporary file is left behind.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// A secret with an embedded NUL, or with bytes that are not valid UTF-8, is refused without
// no_entry, and no file is left in the folder.
TEST(CredentialFile, RefusesSecretsThatCannotBeReadBackWhole) {
  TempDir dir;
  for (const std::string& secret : {std::string("a\0b", 3), std::string("\xFF\xFE")}) {
    auto refused = write_credential_file(dir.path(), kService, kAccount, secret);
    ASSERT_FALSE(refused.has_value());
    EXPECT_FALSE(refused.error().no_entry());
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// Each text is an existing file that holds no usable entry: the secret is missing or not a string,
// the top level is not an object, or the file is broken or empty. Reading fails without no_entry,
// yet delete still removes the file.
TEST(CredentialFile, AFileThatIsNotAnEntryFailsToReadAndIsStillRemoved) {
  for (const std::string& text :
       {std::string("{\"service\":\"com.tovrel.cli\",\"account\":\"refresh-token\"}"),
        std::string("{\"service\":\"com.tovrel.cli\",\"account\":\"refresh-token\",\"secret\":1}"),
        std::string("[1,2]"), std::string("{"), std::string("")}) {
    SCOPED_TRACE(text);
    TempDir dir;
    write_file(dir / "credentials.json", text);
    auto read = read_credential_file(dir.path(), kService, kAccount);
    ASSERT_FALSE(read.has_value());
    EXPECT_FALSE(read.error().no_entry());
    EXPECT_TRUE(delete_credential_file(dir.path(), kService, kAccount).has_value());
    EXPECT_FALSE(std::filesystem::exists(dir / "credentials.json"));
  }
}

// Writing into a folder that does not exist fails with the system text for ENOENT, and the secret
// never appears in that text.
TEST(CredentialFile, AFolderThatCannotBeWrittenFailsWithTheSystemText) {
  TempDir dir;
  auto failed = write_credential_file(dir / "missing", kService, kAccount, "rt");
  ASSERT_FALSE(failed.has_value());
  EXPECT_FALSE(failed.error().no_entry());
  EXPECT_EQ(failed.error().text, core_error_from_errno(ENOENT).text);
  EXPECT_EQ(failed.error().text.find("rt"), std::string::npos);
}

}  // namespace
}  // namespace tovrel::platform
