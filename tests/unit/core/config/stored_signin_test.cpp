// The credential-store cases run against the real Secret Service:
// scripts/with-keyring build/unit_config
#include "core/config/stored_signin.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "core/base/uuid.hpp"
#include "core/config/stored_signin_json.hpp"
#include "core/json/decode.hpp"
#include "core/platform/credential_store.hpp"
#include "tests/unit/core/platform/temp_dir.hpp"

namespace tovrel::config {
namespace {

using tovrel::testing::file_mode;
using tovrel::testing::read_file;
using tovrel::testing::TempDir;
using tovrel::testing::write_file;

constexpr const char* kServer = "https://tovrel.example";

StoredUser sample_user() {
  StoredUser user;
  user.id = "u-1";
  user.email = "ada@example.com";
  user.plan = "pro";
  return user;
}

// A configuration folder and a credential service of its own per test: parallel test processes
// share one keyring.
class StoredSignIn : public ::testing::Test {
 protected:
  StoredSignIn()
      : service_("com.tovrel.cli.test-" + new_uuid_v4()), store_(dir_.path(), service_) {}
  // Only the tear-down touches the keyring: the unreachable-keyring case must be the first to
  // connect in its process.
  void TearDown() override { (void)platform::delete_credential(service_, "refresh-token"); }

  std::optional<std::string> keyring_token() const {
    auto token = platform::read_credential(service_, "refresh-token");
    return token ? std::optional<std::string>(*token) : std::nullopt;
  }
  std::filesystem::path auth_path() const { return dir_ / "auth.json"; }

  TempDir dir_;
  std::string service_;
  AuthStore store_;
};

TEST_F(StoredSignIn, PersistPutsTheTokenInTheKeyringAndWritesTheExactFile) {
  ::testing::internal::CaptureStderr();
  persist_auth_state(store_, kServer, "rt-secret-1", sample_user());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  EXPECT_EQ(read_file(auth_path()),
            "{\n"
            "  \"serverUrl\": \"https://tovrel.example\",\n"
            "  \"refreshToken\": null,\n"
            "  \"user\": {\n"
            "    \"id\": \"u-1\",\n"
            "    \"email\": \"ada@example.com\",\n"
            "    \"plan\": \"pro\",\n"
            "    \"subscriptionPlan\": null,\n"
            "    \"storage\": null\n"
            "  }\n"
            "}");
  EXPECT_EQ(file_mode(auth_path()), 0600u);
  EXPECT_EQ(keyring_token(), "rt-secret-1");
  EXPECT_FALSE(store_.persist_failed());

  const auto file = read_auth_file(store_);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(*file, (AuthFile{kServer, std::nullopt, sample_user()}));
  EXPECT_EQ(read_stored_refresh_token(store_, *file), "rt-secret-1");

  // A second save replaces both; nested storage and a missing user are written out in full.
  StoredUser with_storage = sample_user();
  with_storage.storage = StoredStorage{"1024", std::nullopt};
  persist_auth_state(store_, kServer, "rt-secret-2", with_storage);
  EXPECT_NE(read_file(auth_path())
                .find("    \"storage\": {\n"
                      "      \"usedBytes\": \"1024\",\n"
                      "      \"capacityBytes\": null\n"
                      "    }\n"
                      "  }\n"
                      "}"),
            std::string::npos);
  EXPECT_EQ(read_auth_file(store_)->user, with_storage);
  persist_auth_state(store_, kServer, "rt-secret-3", std::nullopt);
  EXPECT_EQ(read_file(auth_path()),
            "{\n  \"serverUrl\": \"https://tovrel.example\",\n  \"refreshToken\": null,\n"
            "  \"user\": null\n}");
  EXPECT_EQ(keyring_token(), "rt-secret-3");
}

TEST_F(StoredSignIn, AStringInAnOldFileServesOnlyWhenTheKeyringHasNone) {
  write_file(auth_path(), R"({"serverUrl":"https://tovrel.example","refreshToken":"old-rt"})");
  auto file = read_auth_file(store_);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(read_stored_refresh_token(store_, *file), "old-rt");

  ASSERT_TRUE(platform::write_credential(service_, "refresh-token", "keyring-rt").has_value());
  EXPECT_EQ(read_stored_refresh_token(store_, *file), "keyring-rt");

  // The next save drops the file's copy.
  persist_auth_state(store_, kServer, "new-rt", std::nullopt);
  file = read_auth_file(store_);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->refreshToken, std::nullopt);
  EXPECT_EQ(read_file(auth_path()).find("new-rt"), std::string::npos);
}

TEST_F(StoredSignIn, ClearRemovesEntryAndFileSilentlyAndLeavesConfigAlone) {
  ASSERT_TRUE(write_config_file(store_, kServer).has_value());
  persist_auth_state(store_, kServer, "rt", sample_user());
  ::testing::internal::CaptureStderr();
  clear_stored_auth(store_);
  clear_stored_auth(store_);  // nothing left: still silent
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(std::filesystem::exists(auth_path()));
  EXPECT_EQ(keyring_token(), std::nullopt);
  EXPECT_EQ(read_config_file(store_), kServer);
}

TEST_F(StoredSignIn, AFolderThatCannotBeWrittenWarnsAndSetsTheFlagUntilCleared) {
  const AuthStore missing(dir_ / "missing", service_);
  const auto path = dir_ / "missing" / "auth.json";
  ::testing::internal::CaptureStderr();
  persist_auth_state(missing, kServer, "rt", sample_user());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[tovrel] failed to persist auth state: failed to write " + path.native() + ": " +
                core_error_from_errno(ENOENT).text + "\n");
  EXPECT_TRUE(missing.persist_failed());
  EXPECT_EQ(keyring_token(), "rt");  // the keyring step came first and worked

  ::testing::internal::CaptureStderr();
  clear_stored_auth(missing);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(missing.persist_failed());
  EXPECT_EQ(keyring_token(), std::nullopt);
}

TEST_F(StoredSignIn, AUserThatCannotBeSerializedWarnsAndWritesNothing) {
  StoredUser user = sample_user();
  user.email = "\xFF";
  ::testing::internal::CaptureStderr();
  persist_auth_state(store_, kServer, "rt", user);
  const std::string warnings = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(warnings.starts_with("[tovrel] failed to persist auth state: failed to serialize " +
                                   auth_path().native() + ": "))
      << warnings;
  EXPECT_TRUE(warnings.ends_with("\n"));
  EXPECT_TRUE(store_.persist_failed());
  EXPECT_FALSE(std::filesystem::exists(auth_path()));
}

TEST_F(StoredSignIn, WithTheCredentialStoreSwitchedOffOnlyTheFileIsUsed) {
  const AuthStore off(dir_.path(), service_, /*credential_store_enabled=*/false);
  ASSERT_TRUE(platform::write_credential(service_, "refresh-token", "keyring-rt").has_value());
  persist_auth_state(off, kServer, "rt", std::nullopt);
  EXPECT_EQ(keyring_token(), "keyring-rt");
  EXPECT_EQ(read_stored_refresh_token(off, AuthFile{kServer, "file-rt", std::nullopt}), "file-rt");
  clear_stored_auth(off);
  EXPECT_EQ(keyring_token(), "keyring-rt");
  EXPECT_FALSE(std::filesystem::exists(auth_path()));
}

// No Secret Service can be reached: the token goes to the credential file of the folder, which
// the first save announces. Runs in a child process, which connects to the session bus first.
TEST_F(StoredSignIn, WithoutAKeyringTheTokenIsKeptInTheCredentialFile) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tovrel-test-bus", 1);
        const auto credentials = dir_ / "credentials.json";
        ::testing::internal::CaptureStderr();
        persist_auth_state(store_, kServer, "rt-first", sample_user());
        const std::string first = ::testing::internal::GetCapturedStderr();
        ::testing::internal::CaptureStderr();
        persist_auth_state(store_, kServer, "rt-second", sample_user());
        const std::string second = ::testing::internal::GetCapturedStderr();
        const auto file = read_auth_file(store_);
        const auto token =
            read_stored_refresh_token(store_, AuthFile{kServer, "legacy", std::nullopt});
        const bool kept = file_mode(credentials) == 0600u &&
                          read_file(credentials).find("rt-second") != std::string::npos &&
                          read_file(auth_path()).find("rt-") == std::string::npos;
        ::testing::internal::CaptureStderr();
        clear_stored_auth(store_);
        const std::string cleared = ::testing::internal::GetCapturedStderr();
        const auto after =
            read_stored_refresh_token(store_, AuthFile{kServer, "legacy", std::nullopt});
        const bool ok = first == "[tovrel] no system keyring found: the sign-in is kept in " +
                                     credentials.native() + ", readable only by you\n" &&
                        second.empty() && cleared.empty() && kept && !store_.persist_failed() &&
                        file && file->refreshToken == std::nullopt && file->user == sample_user() &&
                        token == "rt-second" && after == "legacy" &&
                        !std::filesystem::exists(credentials) &&
                        !std::filesystem::exists(auth_path());
        std::fprintf(stderr, "%s%s%s%s", first.c_str(), second.c_str(), cleared.c_str(),
                     ok ? "kept in the file\n" : "unexpected outcome\n");
        std::fflush(stderr);
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "kept in the file");
}

// A keyring that answers and refuses keeps the warning: the token is not put into a file.
TEST_F(StoredSignIn, TheKeyringRefusingTheTokenWarnsAndSetsTheFlag) {
  const std::string refused("rt\0nul", 6);
  ::testing::internal::CaptureStderr();
  persist_auth_state(store_, kServer, refused, std::nullopt);
  const std::string warnings = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(warnings.starts_with("[tovrel] could not save the sign-in in the system keyring: "))
      << warnings;
  EXPECT_TRUE(store_.persist_failed());
  EXPECT_TRUE(std::filesystem::exists(auth_path()));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "credentials.json"));
  EXPECT_EQ(keyring_token(), std::nullopt);
}

// A save that stops halfway (here at a file size limit) leaves the previous file whole. The whole
// case runs in the child process, which has a folder of its own.
TEST_F(StoredSignIn, AWriteCutShortLeavesThePreviousFiles) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string old_config = R"({"serverUrl":"https://old.example"})";
        const std::string old_auth = R"({"serverUrl":"https://old.example","refreshToken":null})";
        write_file(dir_ / "config.json", old_config);
        write_file(auth_path(), old_auth);
        const AuthStore files_only(dir_.path(), service_, /*credential_store_enabled=*/false);
        ::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead of ending the process
        rlimit limit{};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        const rlim_t unlimited = limit.rlim_cur;
        limit.rlim_cur = 16;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const auto config_written = write_config_file(files_only, kServer);
        persist_auth_state(files_only, kServer, "rt", sample_user());
        limit.rlim_cur = unlimited;
        ::setrlimit(RLIMIT_FSIZE, &limit);

        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
          names.push_back(entry.path().filename().native());
        }
        std::sort(names.begin(), names.end());
        const bool ok = !config_written.has_value() && files_only.persist_failed() &&
                        read_file(dir_ / "config.json") == old_config &&
                        read_file(auth_path()) == old_auth &&
                        names == (std::vector<std::string>{"auth.json", "config.json"});
        std::fprintf(stderr, "%s\n", ok ? "previous files kept" : "unexpected outcome");
        std::fflush(stderr);
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "previous files kept");
}

TEST_F(StoredSignIn, ConfigFileIsWrittenExactlyAndReadBack) {
  write_file(dir_ / "config.json", R"({"serverUrl":"https://old.example","other":1})");
  ASSERT_TRUE(write_config_file(store_, "https://new.example:8443").has_value());
  EXPECT_EQ(read_file(dir_ / "config.json"), "{\n  \"serverUrl\": \"https://new.example:8443\"\n}");
  EXPECT_EQ(read_config_file(store_), "https://new.example:8443");

  std::filesystem::remove(dir_ / "config.json");
  ASSERT_TRUE(write_config_file(store_, kServer).has_value());
  EXPECT_EQ(file_mode(dir_ / "config.json"), 0600u);

  const AuthStore missing(dir_ / "missing", service_);
  const auto failed = write_config_file(missing, kServer);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(),
            CoreError::other("failed to write " + (dir_ / "missing" / "config.json").native() +
                             ": " + core_error_from_errno(ENOENT).text));

  // A folder name that is not UTF-8 is shown as text.
  const AuthStore not_text(dir_ / "miss\xFF", service_);
  EXPECT_EQ(
      write_config_file(not_text, kServer).error(),
      CoreError::other("failed to write " + (dir_ / "miss\xEF\xBF\xBD" / "config.json").native() +
                       ": " + core_error_from_errno(ENOENT).text));
}

TEST(ReadConfigFile, GivesNoneForAnythingButAUsableServer) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"({"serverUrl":"https://a.example"})", "https://a.example"},
      {R"(  {"other":{"x":[1,2]},"serverUrl":"https://a.example"}  )", "https://a.example"},
      {R"(["https://a.example"])", "https://a.example"},
      {R"({"serverUrl":null})", std::nullopt},
      {R"({})", std::nullopt},
      {R"([])", std::nullopt},
      {R"({"serverUrl":"a","serverUrl":"b"})", std::nullopt},
      {"\xEF\xBB\xBF{\"serverUrl\":\"https://a.example\"}", std::nullopt},
      {R"({"serverUrl":"https://a.example"} x)", std::nullopt},
      {R"({"serverUrl":1})", std::nullopt},
      {R"(["a","b"])", std::nullopt},
      {R"("https://a.example")", std::nullopt},
      {"", std::nullopt},
  };
  TempDir dir;
  const AuthStore store(dir.path(), "unused", false);
  EXPECT_EQ(read_config_file(store), std::nullopt);  // no file
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    write_file(dir / "config.json", text);
    EXPECT_EQ(read_config_file(store), expected);
  }
}

TEST(ParseAuthFile, FollowsTheRecordRules) {
  const StoredUser user = sample_user();
  StoredUser with_storage = user;
  with_storage.storage = StoredStorage{"10", "100"};
  const std::vector<std::pair<std::string, std::optional<AuthFile>>> cases = {
      {R"({"serverUrl":"s","refreshToken":null,"user":{"id":"u-1","email":"ada@example.com","plan":"pro"}})",
       AuthFile{"s", std::nullopt, user}},
      {R"({"user":null,"serverUrl":"s","extra":{"deep":[{}]}})",
       AuthFile{"s", std::nullopt, std::nullopt}},
      {R"({"user":{"id":"u-1","email":"ada@example.com","plan":"pro","storage":{"usedBytes":"10","capacityBytes":"100","x":1}}})",
       AuthFile{std::nullopt, std::nullopt, with_storage}},
      {R"(["s","rt",["u-1","ada@example.com","pro",null,["10","100"]]])",
       AuthFile{"s", "rt", with_storage}},
      {R"(["s"])", AuthFile{"s", std::nullopt, std::nullopt}},
      {" \t\r\n{}\n", AuthFile{}},
      // Unusable files.
      {R"({"user":{"storage":{"capacityBytes":"100"}}})", std::nullopt},
      {R"({"user":{"storage":{"usedBytes":10}}})", std::nullopt},
      {R"({"user":{"storage":{"usedBytes":null}}})", std::nullopt},
      {R"({"user":{"storage":["10"]}})", std::nullopt},
      {R"({"user":{"storage":["10",null,null]}})", std::nullopt},
      {R"(["s",null,null,null])", std::nullopt},
      {R"({"serverUrl":"s","serverUrl":"s"})", std::nullopt},
      {R"({"user":{"id":"a","id":"b"}})", std::nullopt},
      {R"({"extra":{"k":1,"k":2}})", std::nullopt},
      {R"({"refreshToken":5})", std::nullopt},
      {R"({"user":"ada"})", std::nullopt},
      {R"({"serverUrl":"s"}{})", std::nullopt},
      {R"({"serverUrl":"s",})", std::nullopt},
      {R"({"serverUrl":"s"} // note)", std::nullopt},
      {"{\"serverUrl\":\"\xFF\"}", std::nullopt},
      {"\xEF\xBB\xBF{}", std::nullopt},
      {"null", std::nullopt},
      {R"({"serverUrl":"s")", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_auth_file(text), expected);
  }
  EXPECT_EQ(parse_auth_file(R"({"user":{"storage":{"usedBytes":"10"}}})")->user->storage,
            (StoredStorage{"10", std::nullopt}));
}

// The files' records are read by the same tables as the service's replies, so their failures
// name them as every record is named.
TEST(StoredSignInRecords, FailuresNameTheRecords) {
  const std::pair<std::string, std::string> cases[] = {
      {"null", "invalid type: null, expected struct AuthFile at line 1 column 4"},
      {R"({"user":5})", "invalid type: integer `5`, expected struct StoredUser at line 1 column 9"},
      {R"({"user":{"storage":true}})",
       "invalid type: boolean `true`, expected struct StoredStorage at line 1 column 23"},
      {R"({"user":{"storage":["1"]}})",
       "invalid length 1, expected struct StoredStorage with 2 elements at line 1 column 24"},
      {R"({"user":{"storage":{}}})", "missing field `usedBytes` at line 1 column 21"},
  };
  for (const auto& [text, failure] : cases) {
    const auto file = json::decode<AuthFile>(text);
    ASSERT_FALSE(file.has_value()) << text;
    EXPECT_EQ(file.error().text, failure);
  }
  EXPECT_EQ(json::decode<ConfigFile>("7").error().text,
            "invalid type: integer `7`, expected struct ConfigFile at line 1 column 1");
}

// The exact bytes of both files, nested records, escapes and nulls included, and the failure
// text of a string that is not UTF-8, which the warning quotes.
TEST(SerializeStoredSignIn, WritesTheExactPrettyBytes) {
  StoredUser user;
  user.id = "u-\"1\"";
  user.email = "a\\b\n\x01 caf\xC3\xA9";
  user.subscriptionPlan = "pro";
  user.storage = StoredStorage{"10", "18446744073709551616"};
  const std::pair<std::expected<std::string, std::string>, std::string> cases[] = {
      {serialize_auth_file("s", user),
       "{\n"
       "  \"serverUrl\": \"s\",\n"
       "  \"refreshToken\": null,\n"
       "  \"user\": {\n"
       "    \"id\": \"u-\\\"1\\\"\",\n"
       "    \"email\": \"a\\\\b\\n\\u0001 caf\xC3\xA9\",\n"
       "    \"plan\": null,\n"
       "    \"subscriptionPlan\": \"pro\",\n"
       "    \"storage\": {\n"
       "      \"usedBytes\": \"10\",\n"
       "      \"capacityBytes\": \"18446744073709551616\"\n"
       "    }\n"
       "  }\n"
       "}"},
      {serialize_auth_file("", StoredUser{}),
       "{\n"
       "  \"serverUrl\": \"\",\n"
       "  \"refreshToken\": null,\n"
       "  \"user\": {\n"
       "    \"id\": null,\n"
       "    \"email\": null,\n"
       "    \"plan\": null,\n"
       "    \"subscriptionPlan\": null,\n"
       "    \"storage\": null\n"
       "  }\n"
       "}"},
      {serialize_config_file(ConfigFile{}), "{\n  \"serverUrl\": null\n}"},
      {serialize_config_file(ConfigFile{"h\tt"}), "{\n  \"serverUrl\": \"h\\tt\"\n}"},
  };
  for (const auto& [written, expected] : cases) {
    ASSERT_TRUE(written.has_value()) << written.error();
    EXPECT_EQ(*written, expected);
  }

  user.storage->capacityBytes = "1\xFF";
  EXPECT_EQ(serialize_auth_file("s", user),
            std::unexpected(std::string(
                "[json.exception.type_error.316] invalid UTF-8 byte at index 1: 0xFF")));
  EXPECT_EQ(serialize_config_file(ConfigFile{"\xC3"}),
            std::unexpected(std::string(
                "[json.exception.type_error.316] incomplete UTF-8 string; last byte: 0xC3")));
}

TEST(ReadAuthFile, MissingOrNotARegularFileGivesNone) {
  TempDir dir;
  const AuthStore store(dir.path(), "unused", false);
  EXPECT_EQ(read_auth_file(store), std::nullopt);
  std::filesystem::create_directory(dir / "auth.json");
  EXPECT_EQ(read_auth_file(store), std::nullopt);
}

}  // namespace
}  // namespace tovrel::config
