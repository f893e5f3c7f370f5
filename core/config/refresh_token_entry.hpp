#pragma once
// The credential-store entry that holds the refresh token: the store's credential service,
// account "refresh-token", in the system keyring or, where none can be reached, in the credential
// file of the configuration directory. Honours the store's credential-store switch.

#include <optional>
#include <string>
#include <string_view>

#include "core/config/config_dir.hpp"

namespace tovrel::config {

inline constexpr std::string_view kRefreshTokenAccount = "refresh-token";

// The stored token; none when there is no entry, the store is switched off or cannot be read.
std::optional<std::string> read_refresh_token_entry(const AuthStore& store);

// Stores the token. When the credential store refuses it, returns false, after one warning line
// on standard error (never the token) unless `quiet`; true otherwise (also when switched off). The
// save that creates the credential file says so in one line on standard error.
bool save_refresh_token_entry(const AuthStore& store, std::string_view refreshToken,
                              bool quiet = false);

// Deletes the entry from the keyring and from the file. A missing entry or keyring is fine; a
// store that refuses the deletion is warned about.
void delete_refresh_token_entry(const AuthStore& store);

}  // namespace tovrel::config
