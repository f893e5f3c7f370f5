#include "core/config/refresh_token_entry.hpp"

#include <cstdio>

#include "core/base/unicode.hpp"
#include "core/platform/credential_file.hpp"
#include "core/platform/credential_store.hpp"

namespace tovrel::config {

namespace {

void warn(std::string_view what, const std::string& reason) {
  std::string line = "[tovrel] ";
  line += what;
  line += ": ";
  line += reason;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

std::optional<std::string> read_refresh_token_entry(const AuthStore& store) {
  if (!store.credential_store_enabled()) {
    return std::nullopt;
  }
  if (auto secret = platform::read_credential(store.credential_service(), kRefreshTokenAccount)) {
    return std::move(*secret);
  }
  // A sign-in saved where no keyring could be reached (say, over SSH on this same machine).
  auto secret = platform::read_credential_file(store.config_dir(), store.credential_service(),
                                               kRefreshTokenAccount);
  if (!secret) {
    return std::nullopt;
  }
  return std::move(*secret);
}

bool save_refresh_token_entry(const AuthStore& store, std::string_view refreshToken, bool quiet) {
  if (!store.credential_store_enabled()) {
    return true;
  }
  auto saved =
      platform::write_credential(store.credential_service(), kRefreshTokenAccount, refreshToken);
  if (saved) {
    // The keyring holds it now: no copy stays behind in a plain file.
    (void)platform::delete_credential_file(store.config_dir(), store.credential_service(),
                                           kRefreshTokenAccount);
    return true;
  }
  if (!saved.error().unreachable()) {
    // A keyring that answers and refuses (locked, denied) was the user's choice.
    if (!quiet) {
      warn("could not save the sign-in in the system keyring", saved.error().text);
    }
    return false;
  }
  const auto file = platform::credential_file_path(store.config_dir());
  auto created = platform::write_credential_file(store.config_dir(), store.credential_service(),
                                                 kRefreshTokenAccount, refreshToken);
  if (!created) {
    if (!quiet) {
      warn("could not save the sign-in in " + utf8_lossy(file.native()), created.error().text);
    }
    return false;
  }
  if (*created) {
    // Said once, when the file appears: later sign-ins replace it without a word.
    warn("no system keyring found",
         "the sign-in is kept in " + utf8_lossy(file.native()) + ", readable only by you");
  }
  return true;
}

void delete_refresh_token_entry(const AuthStore& store) {
  if (!store.credential_store_enabled()) {
    return;
  }
  auto deleted = platform::delete_credential(store.credential_service(), kRefreshTokenAccount);
  if (!deleted && !deleted.error().no_entry() && !deleted.error().unreachable()) {
    warn("could not remove the sign-in from the system keyring", deleted.error().text);
  }
  // Also when a keyring answers: the file may hold a sign-in made where none could be reached.
  auto from_file = platform::delete_credential_file(store.config_dir(), store.credential_service(),
                                                    kRefreshTokenAccount);
  if (!from_file && !from_file.error().no_entry()) {
    warn("could not remove the sign-in from " +
             utf8_lossy(platform::credential_file_path(store.config_dir()).native()),
         from_file.error().text);
  }
}

}  // namespace tovrel::config
