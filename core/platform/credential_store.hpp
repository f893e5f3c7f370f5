#pragma once
// One secret in the system keyring (the Secret Service, through libsecret): a password item found
// by its two attributes, service and account. There is no fallback: when no Secret Service
// answers, every operation fails.

#include <expected>
#include <string>
#include <string_view>

namespace tovrel::platform {

struct CredentialError {
  enum class Kind { NoEntry, Failed };
  Kind kind = Kind::Failed;
  std::string text;  // the keyring's message for Failed; never contains the secret

  bool no_entry() const { return kind == Kind::NoEntry; }
};

// The stored secret, NoEntry when there is none, Failed when the keyring cannot be reached or
// the secret is not UTF-8 text.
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
