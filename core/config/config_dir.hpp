#pragma once
// Where the per-user state lives, and the shared handle through which every part reaches it.

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace tovrel::config {

// The credential-store service of this client.
inline constexpr std::string_view kCredentialService = "com.tovrel.cli";

// The configuration directory and how the stored sign-in reaches the credential store. Immutable
// after creation (only the persist-failed flag changes), so it is shared without locking.
class AuthStore {
 public:
  // The directory is kept exactly as given: a relative path stays relative.
  explicit AuthStore(std::filesystem::path config_dir,
                     std::string credential_service = std::string(kCredentialService),
                     bool credential_store_enabled = true);

  const std::filesystem::path& config_dir() const noexcept { return config_dir_; }
  // A name inside the directory, e.g. "auth.json" or "upload-sessions".
  std::filesystem::path path_of(std::string_view name) const { return config_dir_ / name; }

  const std::string& credential_service() const noexcept { return credential_service_; }
  // Off: the stored sign-in never touches the credential store.
  bool credential_store_enabled() const noexcept { return credential_store_enabled_; }

  // Set when saving the sign-in failed, cleared when the stored sign-in is erased.
  bool persist_failed() const noexcept { return persist_failed_.load(std::memory_order_acquire); }
  void set_persist_failed(bool failed) const noexcept {
    persist_failed_.store(failed, std::memory_order_release);
  }

 private:
  std::filesystem::path config_dir_;
  std::string credential_service_;
  bool credential_store_enabled_;
  mutable std::atomic<bool> persist_failed_{false};
};

// TOVREL_CONFIG_DIR (valid UTF-8 and not blank; used untrimmed), else APPDATA + "tovrel-cli"
// (whenever set), else XDG_CONFIG_HOME + "tovrel" (when absolute), else HOME + ".config/tovrel"
// (when absolute or empty), else ".tovrel". Reads the environment; never fails.
std::filesystem::path resolve_config_dir();

// Creates the directory (mode 0700) with its missing parents. A failure only warns on standard
// error: "[tovrel] could not create config dir {}: {}". Never fails.
std::shared_ptr<const AuthStore> ensure_config_dir(std::filesystem::path config_dir);

}  // namespace tovrel::config
