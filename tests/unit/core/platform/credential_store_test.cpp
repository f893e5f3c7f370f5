// Runs against the real Secret Service: scripts/with-keyring build/unit_platform
#include "core/platform/credential_store.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "core/base/uuid.hpp"
#include "tests/unit/core/platform/temp_dir.hpp"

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

// Another Secret Service client's item with the same two attributes, as `secret-tool store` writes
// it (its own schema, its own label), and any further attributes of its own.
void store_foreign_item(const std::string& service, const std::string& secret,
                        const std::string& more_attributes = "") {
  const std::string command = "printf %s '" + secret +
                              "' | secret-tool store --label='another client' service '" + service +
                              "' account refresh-token " + more_attributes;
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// How many items of any client carry the two attributes, locked ones included.
int matching_items(const std::string& service) {
  const std::string command =
      "secret-tool search --all service '" + service + "' account refresh-token 2>/dev/null";
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) {
    return -1;
  }
  int items = 0;
  char line[512];
  while (std::fgets(line, sizeof line, out) != nullptr) {
    if (line[0] == '[') {  // each item starts with "[its object path]"
      ++items;
    }
  }
  ::pclose(out);
  return items;
}

// An item written by another client is the entry too: a save replaces it rather than adding a
// second item beside it (a later read could return either), and a delete removes it.
TEST(CredentialStore, ItemsOfOtherClientsAreReplacedAndDeletedToo) {
  const std::string service = unique_service();
  store_foreign_item(service, "rt-foreign");
  ASSERT_EQ(matching_items(service), 1);
  EXPECT_EQ(read_credential(service, "refresh-token"), "rt-foreign");

  // Rotations, each read back at once, with the other client writing again now and then (the
  // keyring may then put either client's next secret into the other's item).
  for (const std::string secret : {"rt-1", "rt-2", "rt-3", "rt-4", "rt-5", "rt-6"}) {
    ASSERT_TRUE(write_credential(service, "refresh-token", secret).has_value());
    EXPECT_EQ(matching_items(service), 1) << "after saving " << secret;
    EXPECT_EQ(read_credential(service, "refresh-token"), secret);
    if (secret != "rt-1" && secret != "rt-4") {
      store_foreign_item(service, "rt-stale-" + secret);
    }
    if (secret == "rt-3" || secret == "rt-4") {
      store_foreign_item(service, "rt-provisioned-" + secret, "origin provisioning");
    }
  }
  // Another account of the same service is not the entry: it stays.
  ASSERT_EQ(std::system(("printf other | secret-tool store --label=x service '" + service +
                         "' account other")
                            .c_str()),
            0);

  store_foreign_item(service, "rt-stale");
  ASSERT_TRUE(delete_credential(service, "refresh-token").has_value());
  EXPECT_EQ(matching_items(service), 0);
  EXPECT_TRUE(read_credential(service, "refresh-token").error().no_entry());
  EXPECT_EQ(read_credential(service, "other"), "other");
  ASSERT_TRUE(delete_credential(service, "other").has_value());

  // A foreign item alone is deleted as well.
  store_foreign_item(service, "rt-foreign");
  ASSERT_TRUE(delete_credential(service, "refresh-token").has_value());
  EXPECT_EQ(matching_items(service), 0);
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

// Runs every operation in a child process that has not connected to a bus yet, with the
// environment that `setup` leaves. Each must give Unreachable, at once and without starting a bus:
// a dbus-launch that GLib could run records that it was called.
void expect_unreachable(const std::function<void(const std::filesystem::path&)>& setup) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        tovrel::testing::TempDir dir;
        const auto marker = dir / "dbus-launch-ran";
        tovrel::testing::write_file(dir / "dbus-launch",
                                    "#!/bin/sh\ntouch '" + marker.native() + "'\nexit 1\n");
        std::filesystem::permissions(dir / "dbus-launch", std::filesystem::perms::owner_all);
        ::setenv("PATH", (dir.path().native() + ":" + std::getenv("PATH")).c_str(), 1);
        ::setenv("DISPLAY", ":0", 1);
        setup(dir.path());
        const std::string service = unique_service();
        const bool ok = read_credential(service, "refresh-token").error().unreachable() &&
                        write_credential(service, "refresh-token", "rt").error().unreachable() &&
                        delete_credential(service, "refresh-token").error().unreachable() &&
                        !std::filesystem::exists(marker);
        std::fprintf(stderr, "%s\n", ok ? "unreachable" : "unexpected outcome");
        std::fflush(stderr);
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "unreachable");
}

TEST(CredentialStore, NoSessionBusIsUnreachableAndNoBusIsStarted) {
  expect_unreachable([](const std::filesystem::path& dir) {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);  // no "bus" socket in it
  });
  expect_unreachable([](const std::filesystem::path&) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "", 1);
    ::unsetenv("XDG_RUNTIME_DIR");
  });
  expect_unreachable(
      [](const std::filesystem::path&) { ::setenv("DBUS_SESSION_BUS_ADDRESS", "autolaunch:", 1); });
}

TEST(CredentialStore, ABusThatCannotBeConnectedIsUnreachable) {
  expect_unreachable([](const std::filesystem::path& dir) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir / "gone").native()).c_str(), 1);
  });
}

}  // namespace
}  // namespace tovrel::platform
