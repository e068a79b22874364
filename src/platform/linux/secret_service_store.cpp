/*
 * Keeps credentials as keyring items through libsecret's blocking calls. The store hands out entry
 * objects that hold just a service and account pair; a read or write goes to the Secret Service
 * anew with that pair as lookup attributes, so no secret is cached here. A separate probe asks the
 * session bus whether a Secret Service runs or can be started, and the last function returns that
 * probe together with a store. Error text for callers goes through one helper that also frees the
 * GError.
 */
#include "platform/linux/secret_service_store.hpp"

#include <libsecret/secret.h>

#include <gio/gio.h>

#include <string>

namespace qh::platform::linux_backend {
namespace {

// The attribute names here must match the ones passed to the lookup, store and search calls.
// SECRET_SCHEMA_NONE makes libsecret match the schema name too, so renaming it would hide the
// items already stored.
const SecretSchema* schema() {
  static const SecretSchema s = {"com.quillharbor.Credential",
                                 SECRET_SCHEMA_NONE,
                                 {
                                     {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {nullptr, SecretSchemaAttributeType(0)},
                                 },
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

// Takes ownership of `error`. The text is copied before g_error_free, because the message belongs
// to the error; a null error gives the fallback.
std::string take_message(GError* error, const char* fallback) {
  if (!error) return fallback;
  std::string text = error->message ? error->message : fallback;
  g_error_free(error);
  return text;
}

class SecretServiceEntry final : public CredentialEntry {
 public:
  SecretServiceEntry(std::string service, std::string account)
      : service_(std::move(service)), account_(std::move(account)) {}

  std::expected<std::string, CredentialReadError> get_secret() override {
    GError* error = nullptr;
    // The variable arguments are name and value pairs and must end with nullptr.
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", service_.c_str(), "account",
                                                account_.c_str(), nullptr);
    // Checked before the null test: the secret is null after a failure too, and would otherwise be
    // reported as a missing entry.
    if (error) return std::unexpected(CredentialReadError{false, take_message(error, "Secret Service error")});
    if (!secret) {
      // libsecret answers a dismissed unlock prompt as it answers a missing entry: no secret and
      // no error. An entry that is there but locked is not a missing one.
      if (entry_locked()) return std::unexpected(CredentialReadError{false, kLockedText, true});
      return std::unexpected(CredentialReadError{true, "No matching entry found in secure storage"});
    }
    // Copied first, since the buffer belongs to libsecret and is wiped and released by
    // secret_password_free.
    std::string text(secret);
    secret_password_free(secret);
    return text;
  }

  // Storing again under the same pair replaces the item, because libsecret matches on the
  // attributes. The label is only what a keyring viewer shows: service "mail" and account "bob"
  // give "mail bob".
  Status set_secret(const std::string& secret) override {
    GError* error = nullptr;
    const std::string label = service_ + " " + account_;
    gboolean ok =
        secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr, &error,
                                   "service", service_.c_str(), "account", account_.c_str(), nullptr);
    if (!ok) return Err(take_message(error, "Secret Service refused to store the secret"));
    return {};
  }

 private:
  // Whether the store holds this entry, locked (searched without unlocking: no prompt).
  bool entry_locked() const {
    GError* error = nullptr;
    SecretService* svc = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    // With no service to ask, the answer is false, and get_secret then reports the entry as not
    // found.
    if (!svc) {
      g_clear_error(&error);
      return false;
    }
    // The table has no destroy functions: it borrows the literals and the member strings, which
    // outlive it. The casts only satisfy GLib's untyped pointers.
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(service_.c_str()));
    g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>(account_.c_str()));
    // SECRET_SEARCH_ALL asks for every match instead of just one, so a locked duplicate is noticed
    // as well.
    GList* items = secret_service_search_sync(svc, schema(), attributes, SECRET_SEARCH_ALL, nullptr, &error);
    g_hash_table_unref(attributes);
    // A failed search leaves an empty list, so the loop is skipped and the result is false.
    g_clear_error(&error);
    bool locked = false;
    for (GList* at = items; at; at = at->next) locked = locked || secret_item_get_locked(SECRET_ITEM(at->data));
    // The caller owns both the list and a reference to each item in it.
    g_list_free_full(items, g_object_unref);
    g_object_unref(svc);
    return locked;
  }

  static constexpr const char* kLockedText = "The keyring that holds the entry is locked and was not unlocked";

  std::string service_;
  std::string account_;
};

class SecretServiceStore final : public CredentialStore {
 public:
  Result<std::unique_ptr<CredentialEntry>> open_entry(const std::string& service, const std::string& account) override {
    // Reaching the service up front gives one clear failure when no Secret Service runs.
    GError* error = nullptr;
    SecretService* svc = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (!svc) return Err(take_message(error, "Secret Service unavailable"));
    // The reference served only as a probe. Whether the entry exists is not checked here; that
    // shows in get_secret.
    g_object_unref(svc);
    return std::unique_ptr<CredentialEntry>(new SecretServiceEntry(service, account));
  }
};

constexpr const char* kSecretServiceName = "org.freedesktop.secrets";
// Applies to each call. The probe makes up to two, so a bus that stays silent can hold it for
// about 10 seconds.
constexpr int kBusCallTimeoutMs = 5000;

// One call to the bus itself; null on failure.
GVariant* call_bus(GDBusConnection* bus, const char* method, GVariant* args, const GVariantType* reply) {
  return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     method, args, reply, G_DBUS_CALL_FLAGS_NONE, kBusCallTimeoutMs, nullptr, nullptr);
}

bool name_has_owner(GDBusConnection* bus) {
  GVariant* reply = call_bus(bus, "NameHasOwner", g_variant_new("(s)", kSecretServiceName), G_VARIANT_TYPE("(b)"));
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

bool name_activatable(GDBusConnection* bus) {
  GVariant* reply = call_bus(bus, "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"));
  if (!reply) return false;
  GVariantIter* names = nullptr;
  // The iterator is allocated here and must be freed, while "&s" yields pointers into `reply`;
  // hence the reply is released only after the loop.
  g_variant_get(reply, "(as)", &names);
  bool found = false;
  const gchar* name = nullptr;
  while (!found && g_variant_iter_next(names, "&s", &name)) found = g_strcmp0(name, kSecretServiceName) == 0;
  g_variant_iter_free(names);
  g_variant_unref(reply);
  return found;
}

}  // namespace

bool secret_service_on_session_bus() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  // The owner is asked first, so the list of activatable names is fetched only when no service is
  // running yet.
  const bool offered = name_has_owner(bus) || name_activatable(bus);
  g_object_unref(bus);
  return offered;
}

std::shared_ptr<CredentialStore> make_secret_service_store() { return std::make_shared<SecretServiceStore>(); }

}  // namespace qh::platform::linux_backend

namespace qh::platform {

SystemCredentialStore system_credential_store() {
  // The function itself is passed, not its result, so building this value makes no bus call.
  return {.available = linux_backend::secret_service_on_session_bus,
          .store = linux_backend::make_secret_service_store()};
}

}  // namespace qh::platform
