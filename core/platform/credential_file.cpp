/*
 * Keeps one credential entry as a JSON object with the string members service, account and secret,
 * in a single file under the configuration directory. read_entry is the one parser: reading and
 * deleting both go through it, and a file counts as an entry only when all three members are
 * strings and secret is valid UTF-8. Writing builds the JSON afresh and hands the text to
 * atomic_replace_task. Wiped and direct calls to explicit_bzero zero the file bytes, the parsed
 * secret and the serialized output before they are freed.
 */
#include "core/platform/credential_file.hpp"

#include <string.h>  // explicit_bzero
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/base/unicode.hpp"
#include "core/platform/durable_fs.hpp"
#include "core/platform/whole_file.hpp"

namespace tovrel::platform {

namespace {

// Far above any real entry; a bigger file is not read into memory.
constexpr std::size_t kMaxFileBytes = 64 * 1024;

CredentialError failed(std::string text) {
  return CredentialError{CredentialError::Kind::Failed, std::move(text)};
}

CredentialError no_entry() {
  return CredentialError{CredentialError::Kind::NoEntry, {}};
}

// Wipes a buffer that held the secret before it is freed.
struct Wiped {
  std::string text;
  // Runs on destruction, including early returns, so the buffer is zeroed however the owning
  // function leaves.
  ~Wiped() { explicit_bzero(text.data(), text.size()); }
};

struct Entry {
  std::string service;
  std::string account;
  Wiped secret;
};

// The entry of the file; NoEntry when there is no file.
std::expected<Entry, CredentialError> read_entry(const std::filesystem::path& path) {
  // The read is capped at kMaxFileBytes; a missing file maps to NoEntry, and any other read error
  // maps to Failed with its text.
  auto bytes = read_regular_file(path, kMaxFileBytes);
  if (!bytes) {
    if (bytes.error() == core_error_from_errno(ENOENT)) {
      return std::unexpected(no_entry());
    }
    return std::unexpected(failed(bytes.error().text));
  }
  const Wiped text{std::move(*bytes)};
  // With exceptions off, malformed JSON yields a discarded value, which is not an object, so every
  // member lookup below gives null and the result is Failed.
  nlohmann::json json = nlohmann::json::parse(text.text, nullptr, /*allow_exceptions=*/false);
  const auto text_member = [&json](const char* key) -> const std::string* {
    if (!json.is_object()) return nullptr;
    const auto it = json.find(key);
    return it != json.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
  };
  const std::string* service = text_member("service");
  const std::string* account = text_member("account");
  // Unlike the other two members, the secret is taken through a mutable pointer so the JSON's own
  // copy can be zeroed after it is copied into the entry; the contains check keeps operator[] from
  // inserting a null member.
  std::string* secret = json.is_object() && json.contains("secret") && json["secret"].is_string()
                            ? json["secret"].get_ptr<std::string*>()
                            : nullptr;
  std::optional<Entry> entry;
  // Only the secret is checked for UTF-8; service and account need only be strings. Example:
  // {"service":"s","account":"a"} with no secret leaves entry empty and gives Failed.
  if (service != nullptr && account != nullptr && secret != nullptr && is_valid_utf8(*secret)) {
    entry.emplace(Entry{*service, *account, Wiped{*secret}});
  }
  // Zeroed whether or not an entry was made, so a rejected secret is wiped too.
  if (secret != nullptr) {
    explicit_bzero(secret->data(), secret->size());
  }
  if (!entry) {
    return std::unexpected(failed("the credential file holds no entry"));
  }
  return std::move(*entry);
}

}  // namespace

std::filesystem::path credential_file_path(const std::filesystem::path& config_dir) {
  return config_dir / kCredentialFileName;
}

std::expected<std::string, CredentialError> read_credential_file(
    const std::filesystem::path& config_dir, std::string_view service, std::string_view account) {
  // NoEntry and Failed from read_entry pass through unchanged.
  auto entry = read_entry(credential_file_path(config_dir));
  if (!entry) {
    return std::unexpected(std::move(entry.error()));
  }
  // A file written for another service or account reads as no entry here, not as an error.
  if (entry->service != service || entry->account != account) {
    return std::unexpected(no_entry());
  }
  // Returns a plain copy; the entry's Wiped copy is zeroed when entry goes out of scope.
  return entry->secret.text;
}

std::expected<bool, CredentialError> write_credential_file(const std::filesystem::path& config_dir,
                                                           std::string_view service,
                                                           std::string_view account,
                                                           std::string_view secret) {
  if (secret.find('\0') != std::string_view::npos || !is_valid_utf8(secret)) {
    return std::unexpected(failed("the secret is not text"));
  }
  const std::filesystem::path path = credential_file_path(config_dir);
  struct stat before {};
  // Checked before the replace: created is true only when lstat failed with ENOENT, so any other
  // lstat error reports false.
  const bool created = ::lstat(path.c_str(), &before) != 0 && errno == ENOENT;
  Wiped bytes;
  {
    nlohmann::json json = {{"service", std::string(service)},
                           {"account", std::string(account)},
                           {"secret", std::string(secret)}};
    // Two-space indentation; the dump sits in a Wiped, so it is zeroed on every return path.
    bytes.text = json.dump(2);
    // The JSON's copy of the secret is zeroed before json is destroyed at the end of this block.
    std::string& copy = json["secret"].get_ref<std::string&>();
    explicit_bzero(copy.data(), copy.size());
  }
  bytes.text += '\n';
  if (auto replaced = atomic_replace_task(path, bytes.text); !replaced) {
    return std::unexpected(failed(std::move(replaced.error().text)));
  }
  return created;
}

std::expected<void, CredentialError> delete_credential_file(const std::filesystem::path& config_dir,
                                                            std::string_view service,
                                                            std::string_view account) {
  const std::filesystem::path path = credential_file_path(config_dir);
  auto entry = read_entry(path);
  // Only a missing file ends here; a Failed read falls through to the unlink below.
  if (!entry && entry.error().no_entry()) {
    return std::unexpected(std::move(entry.error()));
  }
  // A file that is not an entry is still ours to remove; another entry is not.
  if (entry && (entry->service != service || entry->account != account)) {
    return std::unexpected(no_entry());
  }
  if (::unlink(path.c_str()) != 0) {
    // The file vanished between the read and the unlink, so the result is no entry.
    if (errno == ENOENT) {
      return std::unexpected(no_entry());
    }
    return std::unexpected(failed(core_error_from_errno(errno).text));
  }
  return {};
}

}  // namespace tovrel::platform
