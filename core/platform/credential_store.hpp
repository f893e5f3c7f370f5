#pragma once
// One secret in the system keyring (the Secret Service, through libsecret): a password item found
// by its two attributes, service and account. Unreachable tells that no keyring can be reached, so
// that the caller keeps the secret in the credential file instead (credential_file.hpp); a keyring
// that answers and refuses (locked, access denied) is Failed and is not replaced by the file: its
// user chose to refuse.

#include <expected>
#include <string>
#include <string_view>

namespace tovrel::platform {

struct CredentialError {
  // Unreachable: no session bus, or no Secret Service on it. A bus is never started for us.
  enum class Kind { NoEntry, Unreachable, Failed };
  Kind kind = Kind::Failed;
  std::string text;  // the store's message; never contains the secret

  bool no_entry() const { return kind == Kind::NoEntry; }
  bool unreachable() const { return kind == Kind::Unreachable; }
};

// The stored secret, NoEntry when there is none, Unreachable without a keyring, Failed when the
// keyring refuses or the secret is not UTF-8 text.
std::expected<std::string, CredentialError> read_credential(std::string_view service,
                                                            std::string_view account);

// Stores the secret, replacing an earlier one: afterwards one unlocked item holds the two
// attributes, whichever client wrote the others. A secret that is not UTF-8 text, or that holds a
// NUL byte, is refused (it could not be read back whole).
std::expected<void, CredentialError> write_credential(std::string_view service,
                                                      std::string_view account,
                                                      std::string_view secret);

// Deletes every unlocked item with the two attributes, whichever client wrote it; NoEntry when
// there was none.
std::expected<void, CredentialError> delete_credential(std::string_view service,
                                                       std::string_view account);

}  // namespace tovrel::platform
