#include "core/config/config_dir.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "core/base/unicode.hpp"
#include "core/platform/directories.hpp"

namespace tovrel::config {

namespace {

// An empty base gives the name alone; a base that ends in a separator gets none inserted.
std::filesystem::path join(std::string_view base, std::string_view name) {
  std::string joined(base);
  if (!joined.empty() && joined.back() != '/' && joined.back() != '\\') {
    joined += '/';
  }
  joined += name;
  return std::filesystem::path(std::move(joined));
}

}  // namespace

AuthStore::AuthStore(std::filesystem::path config_dir, std::string credential_service,
                     bool credential_store_enabled)
    : config_dir_(std::move(config_dir)),
      credential_service_(std::move(credential_service)),
      credential_store_enabled_(credential_store_enabled) {}

std::filesystem::path resolve_config_dir() {
  if (const char* value = std::getenv("TOVREL_CONFIG_DIR")) {
    const std::string_view text(value);
    if (is_valid_utf8(text) && !trim_white_space(text).empty()) {
      return std::filesystem::path(std::string(text));
    }
  }
  if (const char* value = std::getenv("APPDATA")) {
    return join(value, "tovrel-cli");
  }
  // A relative XDG_CONFIG_HOME or HOME is not a home at all (the XDG rule: ignore it); taking it
  // would put the folder under whatever the working directory happens to be.
  if (const char* value = std::getenv("XDG_CONFIG_HOME"); value != nullptr && *value == '/') {
    return join(value, "tovrel");
  }
  if (const char* value = std::getenv("HOME");
      value != nullptr && (*value == '/' || *value == '\0')) {
    return join(value, ".config/tovrel");
  }
  return std::filesystem::path(".tovrel");
}

std::shared_ptr<const AuthStore> ensure_config_dir(std::filesystem::path config_dir) {
  if (auto made = platform::create_directories(config_dir, 0700); !made) {
    std::string line = "[tovrel] could not create config dir ";
    line += utf8_lossy(config_dir.native());  // a path that is not UTF-8 is shown as text
    line += ": ";
    line += made.error().text;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  return std::make_shared<const AuthStore>(std::move(config_dir));
}

}  // namespace tovrel::config
