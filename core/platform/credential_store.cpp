#include "core/platform/credential_store.hpp"

#include <libsecret/secret.h>
#include <string.h>  // explicit_bzero
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "core/base/unicode.hpp"

namespace tovrel::platform {

namespace {

// Items are matched by the two attributes alone, not by the schema name, so that an entry made
// by another Secret Service client with the same attributes is found too.
const SecretSchema kSchema = {
    "com.tovrel.cli.Credential",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
};

struct HashTableFree {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
// Frees and wipes a secret returned in non-pageable memory.
struct SecretFree {
  void operator()(gchar* secret) const { secret_password_free(secret); }
};

using Attributes = std::unique_ptr<GHashTable, HashTableFree>;

// The table borrows the strings: they must outlive it.
Attributes make_attributes(const std::string& service, const std::string& account) {
  Attributes table(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(table.get(), const_cast<char*>("service"),
                      const_cast<char*>(service.c_str()));
  g_hash_table_insert(table.get(), const_cast<char*>("account"),
                      const_cast<char*>(account.c_str()));
  return table;
}

// No Secret Service on the bus: nobody owns the name and nothing could be started for it.
bool no_secret_service(const GError& error) {
  if (error.domain != G_DBUS_ERROR) {
    return false;
  }
  switch (error.code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_FORK_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
    case G_DBUS_ERROR_SPAWN_FAILED:
    case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
    case G_DBUS_ERROR_SPAWN_CONFIG_INVALID:
    case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
    case G_DBUS_ERROR_SPAWN_FILE_INVALID:
    case G_DBUS_ERROR_SPAWN_NO_MEMORY:
      return true;
    default:
      return false;
  }
}

CredentialError failed(GError* raw) {
  std::unique_ptr<GError, ErrorFree> error(raw);
  std::string text = error && error->message ? error->message : "keyring operation failed";
  const auto kind = error && no_secret_service(*error) ? CredentialError::Kind::Unreachable
                                                       : CredentialError::Kind::Failed;
  return CredentialError{kind, std::move(text)};
}

CredentialError unreachable(std::string text) {
  return CredentialError{CredentialError::Kind::Unreachable, std::move(text)};
}

// Whether a session bus has an address. Without one GLib would run dbus-launch to start a bus of
// its own (and wait for an X display): a command-line tool must neither leave a daemon behind nor
// hang, so an address that asks for that counts as none too.
bool session_bus_address_known() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
      address != nullptr && *address != '\0') {
    return std::string_view(address).find("autolaunch:") == std::string_view::npos;
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime != '/') {
    return false;
  }
  struct stat bus {};
  return ::stat((std::string(runtime) + "/bus").c_str(), &bus) == 0 && S_ISSOCK(bus.st_mode);
}

// Connects to the session bus (GLib keeps the connection for libsecret), or says why it cannot.
std::expected<void, CredentialError> reach_session_bus() {
  if (!session_bus_address_known()) {
    return std::unexpected(unreachable("no session bus"));
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::unique_ptr<GError, ErrorFree> owned(error);
    return std::unexpected(
        unreachable(owned && owned->message ? owned->message : "no session bus"));
  }
  g_object_unref(bus);
  return {};
}

CredentialError failed(std::string text) {
  return CredentialError{CredentialError::Kind::Failed, std::move(text)};
}

struct ItemListFree {
  void operator()(GList* items) const { g_list_free_full(items, g_object_unref); }
};
struct ValueFree {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
struct TextFree {
  void operator()(gchar* text) const { g_free(text); }
};

bool has_our_schema(SecretItem* item) {
  std::unique_ptr<gchar, TextFree> schema(secret_item_get_schema_name(item));
  return schema && std::string_view(schema.get()) == kSchema.name;
}

bool holds_secret(SecretItem* item, std::string_view secret) {
  std::unique_ptr<SecretValue, ValueFree> value(secret_item_get_secret(item));
  if (!value) {
    return false;
  }
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  return bytes != nullptr && std::string_view(bytes, length) == secret;
}

// Removes every unlocked item with the attributes but the one holding the secret just stored:
// items that other clients (another build, `secret-tool`, a provisioning script) wrote under
// their own schema, which the store above does not always replace. Left beside ours, either could
// be the one a later lookup returns. The item kept is found by its secret, one of our schema
// first: a keyring that replaces by attributes may have stored ours into another client's item.
// Locked items are left alone: removing them would prompt, and a lookup prefers an unlocked item.
// When no item holds our secret, a later save has replaced it and does this clean-up itself.
std::expected<void, CredentialError> remove_other_items(GHashTable* attributes,
                                                        std::string_view secret) {
  GError* error = nullptr;
  std::unique_ptr<GList, ItemListFree> items(secret_service_search_sync(
      nullptr, &kSchema, attributes,
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr,
      &error));
  if (error != nullptr) {
    return std::unexpected(failed(error));
  }
  std::vector<SecretItem*> others;
  SecretItem* ours = nullptr;
  for (GList* node = items.get(); node != nullptr; node = node->next) {
    auto* item = static_cast<SecretItem*>(node->data);
    if (secret_item_get_locked(item)) {
      continue;
    }
    if (!holds_secret(item, secret)) {
      others.push_back(item);
    } else if (ours == nullptr) {
      ours = item;
    } else if (!has_our_schema(ours) && has_our_schema(item)) {
      others.push_back(ours);
      ours = item;
    } else {
      others.push_back(item);
    }
  }
  if (ours == nullptr) {
    return {};
  }
  for (SecretItem* item : others) {
    if (!secret_item_delete_sync(item, nullptr, &error)) {
      return std::unexpected(failed(error));
    }
  }
  return {};
}

}  // namespace

std::expected<std::string, CredentialError> read_credential(std::string_view service,
                                                            std::string_view account) {
  if (auto bus = reach_session_bus(); !bus) {
    return std::unexpected(std::move(bus.error()));
  }
  const std::string service_text(service);
  const std::string account_text(account);
  Attributes attributes = make_attributes(service_text, account_text);
  GError* error = nullptr;
  std::unique_ptr<gchar, SecretFree> secret(
      secret_password_lookupv_nonpageable_sync(&kSchema, attributes.get(), nullptr, &error));
  if (error != nullptr) {
    return std::unexpected(failed(error));
  }
  if (!secret) {
    return std::unexpected(CredentialError{CredentialError::Kind::NoEntry, {}});
  }
  std::string value(secret.get());
  if (!is_valid_utf8(value)) {
    return std::unexpected(failed("the stored secret is not text"));
  }
  return value;
}

std::expected<void, CredentialError> write_credential(std::string_view service,
                                                      std::string_view account,
                                                      std::string_view secret) {
  if (secret.find('\0') != std::string_view::npos || !is_valid_utf8(secret)) {
    return std::unexpected(failed("the secret is not text"));
  }
  if (auto bus = reach_session_bus(); !bus) {
    return std::unexpected(std::move(bus.error()));
  }
  const std::string service_text(service);
  const std::string account_text(account);
  // A NUL-terminated copy for libsecret, wiped once handed over.
  std::string secret_text(secret);
  const std::string label = service_text + " " + account_text;
  Attributes attributes = make_attributes(service_text, account_text);
  GError* error = nullptr;
  const gboolean stored =
      secret_password_storev_sync(&kSchema, attributes.get(), SECRET_COLLECTION_DEFAULT,
                                  label.c_str(), secret_text.c_str(), nullptr, &error);
  explicit_bzero(secret_text.data(), secret_text.size());
  if (error != nullptr || !stored) {
    return std::unexpected(failed(error));
  }
  // Stored first, the others removed after: a save cut short leaves a duplicate at worst, never
  // no token at all.
  return remove_other_items(attributes.get(), secret);
}

std::expected<void, CredentialError> delete_credential(std::string_view service,
                                                       std::string_view account) {
  if (auto bus = reach_session_bus(); !bus) {
    return std::unexpected(std::move(bus.error()));
  }
  const std::string service_text(service);
  const std::string account_text(account);
  Attributes attributes = make_attributes(service_text, account_text);
  GError* error = nullptr;
  const gboolean removed = secret_password_clearv_sync(&kSchema, attributes.get(), nullptr, &error);
  if (error != nullptr) {
    return std::unexpected(failed(error));
  }
  if (!removed) {
    return std::unexpected(CredentialError{CredentialError::Kind::NoEntry, {}});
  }
  return {};
}

}  // namespace tovrel::platform
