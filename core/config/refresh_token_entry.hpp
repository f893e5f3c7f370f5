#pragma once
// The credential-store entry that holds the refresh token: the store's credential service,
// account "refresh-token". Honours the store's credential-store switch.

#include <optional>
#include <string>
#include <string_view>

#include "core/config/config_dir.hpp"

namespace tovrel::config {

inline constexpr std::string_view kRefreshTokenAccount = "refresh-token";

// The stored token; none when there is no entry, the store is switched off or cannot be read.
std::optional<std::string> read_refresh_token_entry(const AuthStore& store);

// Stores the token. When the credential store refuses it, writes one warning line to standard
// error (never the token) and returns false; true otherwise (also when switched off).
bool save_refresh_token_entry(const AuthStore& store, std::string_view refreshToken);

// Deletes the entry. A missing entry is fine; a store that refuses the deletion is warned about.
void delete_refresh_token_entry(const AuthStore& store);

}  // namespace tovrel::config
