#include "core/config/stored_signin.hpp"

#include <unistd.h>

#include <cstddef>
#include <cstdio>

#include "core/base/unicode.hpp"
#include "core/config/refresh_token_entry.hpp"
#include "core/config/stored_signin_json.hpp"
#include "core/platform/durable_fs.hpp"
#include "core/platform/whole_file.hpp"

namespace tovrel::config {

namespace {

// Far above any real sign-in file; a bigger one is not read into memory.
constexpr std::size_t kMaxFileBytes = 1 << 20;

std::string failure_text(std::string_view what, const std::filesystem::path& path,
                         std::string_view reason) {
  std::string text(what);
  text += ' ';
  text += utf8_lossy(path.native());  // a path that is not UTF-8 is shown as text
  text += ": ";
  text += reason;
  return text;
}

// Serialized bytes put in place of the file (mode 0600), or the text of the first failure. The
// file is replaced atomically: a crash or a full disk mid-write leaves the old file, never a
// partial one that would sign the user out or point at no server.
std::expected<void, std::string> write_json_file(
    const std::filesystem::path& path, const std::expected<std::string, std::string>& bytes) {
  if (!bytes) {
    return std::unexpected(failure_text("failed to serialize", path, bytes.error()));
  }
  // Worded "failed to write {path}: {system text}".
  const std::string label = "failed to write " + utf8_lossy(path.native());
  if (auto written = platform::replace_file_atomically_blocking(path, *bytes, label); !written) {
    return std::unexpected(std::move(written.error().text));
  }
  return {};
}

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  auto text = platform::read_regular_file(path, kMaxFileBytes);
  if (!text) {
    return std::nullopt;
  }
  return std::move(*text);
}

}  // namespace

void persist_auth_state(const AuthStore& store, std::string_view serverUrl,
                        std::string_view refreshToken, const std::optional<StoredUser>& user) {
  // A command may save more than once (login saves the tokens, then the account): a store that
  // refused an earlier save of this command has been warned about already.
  if (!save_refresh_token_entry(store, refreshToken, /*quiet=*/store.persist_failed())) {
    store.set_persist_failed(true);
  }
  const std::filesystem::path path = store.path_of(kAuthFileName);
  if (auto written = write_json_file(path, serialize_auth_file(serverUrl, user)); !written) {
    const std::string line = "[tovrel] failed to persist auth state: " + written.error() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    store.set_persist_failed(true);
  }
}

void clear_stored_auth(const AuthStore& store) {
  delete_refresh_token_entry(store);
  ::unlink(store.path_of(kAuthFileName).c_str());
  store.set_persist_failed(false);
}

VoidResult write_config_file(const AuthStore& store, std::string_view serverUrl) {
  const std::filesystem::path path = store.path_of(kConfigFileName);
  const ConfigFile file{std::string(serverUrl)};
  if (auto written = write_json_file(path, serialize_config_file(file)); !written) {
    return fail(CoreError::other(std::move(written.error())));
  }
  return {};
}

std::optional<std::string> read_config_file(const AuthStore& store) {
  const std::optional<std::string> text = read_small_file(store.path_of(kConfigFileName));
  if (!text) {
    return std::nullopt;
  }
  std::optional<ConfigFile> file = parse_config_file(*text);
  if (!file) {
    return std::nullopt;
  }
  return std::move(file->serverUrl);
}

std::optional<AuthFile> read_auth_file(const AuthStore& store) {
  const std::optional<std::string> text = read_small_file(store.path_of(kAuthFileName));
  if (!text) {
    return std::nullopt;
  }
  return parse_auth_file(*text);
}

std::optional<std::string> read_stored_refresh_token(const AuthStore& store, const AuthFile& file) {
  if (std::optional<std::string> token = read_refresh_token_entry(store)) {
    return token;
  }
  return file.refreshToken;
}

}  // namespace tovrel::config
