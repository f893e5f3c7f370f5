#pragma once
// The sign-in kept between commands: "config.json" (the server last signed in to), "auth.json"
// (whose sign-in it is and the user) and the refresh token in the credential store. The token is
// never written to "auth.json".

#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/config/config_dir.hpp"

namespace tovrel::config {

inline constexpr std::string_view kConfigFileName = "config.json";
inline constexpr std::string_view kAuthFileName = "auth.json";

// Storage use; the byte counts stay decimal text exactly as the service gave them.
struct StoredStorage {
  std::string usedBytes;
  std::optional<std::string> capacityBytes;

  bool operator==(const StoredStorage&) const = default;
};

// The signed-in user; also the user record of the service's sign-in reply.
struct StoredUser {
  std::optional<std::string> id;
  std::optional<std::string> email;
  std::optional<std::string> plan;
  std::optional<std::string> subscriptionPlan;
  std::optional<StoredStorage> storage;

  bool operator==(const StoredUser&) const = default;
};

// "auth.json". refreshToken is only ever read (an older file may hold one); it is written as null.
struct AuthFile {
  std::optional<std::string> serverUrl;
  std::optional<std::string> refreshToken;
  std::optional<StoredUser> user;

  bool operator==(const AuthFile&) const = default;
};

// "config.json".
struct ConfigFile {
  std::optional<std::string> serverUrl;

  bool operator==(const ConfigFile&) const = default;
};

// Saves a sign-in: the refresh token in the credential store, then "auth.json" (mode 0600,
// replaced atomically). Never fails; each failure writes one "[tovrel] " warning line to standard
// error and sets the store's persist-failed flag. The token is never printed.
void persist_auth_state(const AuthStore& store, std::string_view serverUrl,
                        std::string_view refreshToken, const std::optional<StoredUser>& user);

// Erases the stored sign-in: the credential-store entry and "auth.json". A missing entry or file
// is fine; only a credential store that refuses the deletion is warned about (the token would
// stay behind). Clears the persist-failed flag.
void clear_stored_auth(const AuthStore& store);

// Replaces "config.json" (atomically, mode 0600). Other "failed to serialize {path}: {text}" or
// "failed to write {path}: {text}".
VoidResult write_config_file(const AuthStore& store, std::string_view serverUrl);

// The serverUrl of "config.json"; none when the file is missing, unusable or names no server.
std::optional<std::string> read_config_file(const AuthStore& store);

// "auth.json"; none when it is missing or unusable. Nothing is reported.
std::optional<AuthFile> read_auth_file(const AuthStore& store);

// The refresh token of a stored sign-in: the credential-store entry, else the file's own
// refreshToken. Call it only for a file whose serverUrl is the chosen server. Nothing is reported.
std::optional<std::string> read_stored_refresh_token(const AuthStore& store, const AuthFile& file);

}  // namespace tovrel::config
