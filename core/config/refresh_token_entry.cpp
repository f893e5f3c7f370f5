#include "core/config/refresh_token_entry.hpp"

#include <cstdio>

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
  auto secret = platform::read_credential(store.credential_service(), kRefreshTokenAccount);
  if (!secret) {
    return std::nullopt;
  }
  return std::move(*secret);
}

bool save_refresh_token_entry(const AuthStore& store, std::string_view refreshToken) {
  if (!store.credential_store_enabled()) {
    return true;
  }
  auto saved =
      platform::write_credential(store.credential_service(), kRefreshTokenAccount, refreshToken);
  if (!saved) {
    warn("could not save the sign-in in the system keyring", saved.error().text);
    return false;
  }
  return true;
}

void delete_refresh_token_entry(const AuthStore& store) {
  if (!store.credential_store_enabled()) {
    return;
  }
  auto deleted = platform::delete_credential(store.credential_service(), kRefreshTokenAccount);
  if (!deleted && !deleted.error().no_entry()) {
    warn("could not remove the sign-in from the system keyring", deleted.error().text);
  }
}

}  // namespace tovrel::config
