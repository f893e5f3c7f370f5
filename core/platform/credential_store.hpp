#pragma once
// The credential store of this user: one secret found by two attributes, service and account.
// It is the system keyring (the Secret Service, through libsecret) when one can be reached on the
// session bus, else the credential file of the configuration directory (credential_file.hpp). A
// keyring that answers and refuses (locked, access denied) is not replaced by the file: its user
// chose to refuse.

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

// Stores the secret, replacing an earlier one. A secret that is not UTF-8 text, or that holds a
// NUL byte, is refused (it could not be read back whole).
std::expected<void, CredentialError> write_credential(std::string_view service,
                                                      std::string_view account,
                                                      std::string_view secret);

// Deletes the secret; NoEntry when there was none.
std::expected<void, CredentialError> delete_credential(std::string_view service,
                                                       std::string_view account);

}  // namespace tovrel::platform
