#pragma once
// The credential store of a machine without a Secret Service (SSH sessions, servers, containers):
// one file in the configuration directory, readable only by its user, holding one entry (service,
// account, secret). Replaced atomically, so a reader sees the old entry or the new one.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/platform/credential_store.hpp"

namespace tovrel::platform {

inline constexpr std::string_view kCredentialFileName = "credentials.json";

// The file inside the configuration directory.
std::filesystem::path credential_file_path(const std::filesystem::path& config_dir);

// The secret of the entry; NoEntry when there is no file or it holds another entry, Failed when
// it cannot be read or is not an entry.
std::expected<std::string, CredentialError> read_credential_file(
    const std::filesystem::path& config_dir, std::string_view service, std::string_view account);

// Replaces the file with this one entry (mode 0600). True when there was no file before. A secret
// that is not UTF-8 text, or that holds a NUL byte, is refused.
std::expected<bool, CredentialError> write_credential_file(const std::filesystem::path& config_dir,
                                                           std::string_view service,
                                                           std::string_view account,
                                                           std::string_view secret);

// Deletes the file unless it holds another entry; NoEntry when there was no such entry.
std::expected<void, CredentialError> delete_credential_file(const std::filesystem::path& config_dir,
                                                            std::string_view service,
                                                            std::string_view account);

}  // namespace tovrel::platform
