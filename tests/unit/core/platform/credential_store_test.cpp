// Runs against the real Secret Service: scripts/with-keyring build/unit_platform
#include "core/platform/credential_store.hpp"

#include <gtest/gtest.h>

#include "core/base/uuid.hpp"

namespace tovrel::platform {
namespace {

// A service name of its own per test, so that parallel test processes sharing one keyring
// never see each other's entries.
std::string unique_service() {
  return "com.tovrel.cli.test-" + new_uuid_v4();
}

TEST(CredentialStore, WriteReadReplaceAndDelete) {
  const std::string service = unique_service();
  auto none = read_credential(service, "refresh-token");
  ASSERT_FALSE(none.has_value());
  ASSERT_TRUE(none.error().no_entry()) << none.error().text;

  ASSERT_TRUE(write_credential(service, "refresh-token", "rt-one").has_value());
  EXPECT_EQ(read_credential(service, "refresh-token"), "rt-one");
  ASSERT_TRUE(write_credential(service, "refresh-token", "rt-two \xC3\xA9").has_value());
  EXPECT_EQ(read_credential(service, "refresh-token"), "rt-two \xC3\xA9");
  // Another account of the same service is another entry.
  EXPECT_FALSE(read_credential(service, "other").has_value());

  ASSERT_TRUE(delete_credential(service, "refresh-token").has_value());
  auto gone = read_credential(service, "refresh-token");
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().no_entry());
  auto again = delete_credential(service, "refresh-token");
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().no_entry());
}

TEST(CredentialStore, RefusesSecretsThatCannotBeReadBackWhole) {
  const std::string service = unique_service();
  for (const std::string& secret : {std::string("a\0b", 3), std::string("\xFF\xFE")}) {
    auto refused = write_credential(service, "refresh-token", secret);
    ASSERT_FALSE(refused.has_value());
    EXPECT_FALSE(refused.error().no_entry());
    EXPECT_EQ(refused.error().text.find(secret), std::string::npos);
  }
  EXPECT_TRUE(read_credential(service, "refresh-token").error().no_entry());
}

}  // namespace
}  // namespace tovrel::platform
