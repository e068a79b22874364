#include "platform/linux/secret_service_store.hpp"

#include <libsecret/secret.h>

#include <string>

namespace qh::platform::linux_backend {
namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {
      "com.quillharbor.Credential",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SecretSchemaAttributeType(0)},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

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
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", service_.c_str(),
                                                "account", account_.c_str(), nullptr);
    if (error) return std::unexpected(CredentialReadError{false, take_message(error, "Secret Service error")});
    if (!secret) return std::unexpected(CredentialReadError{true, "No matching entry found in secure storage"});
    std::string text(secret);
    secret_password_free(secret);
    return text;
  }

  Status set_secret(const std::string& secret) override {
    GError* error = nullptr;
    const std::string label = service_ + " " + account_;
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                             nullptr, &error, "service", service_.c_str(), "account",
                                             account_.c_str(), nullptr);
    if (!ok) return Err(take_message(error, "Secret Service refused to store the secret"));
    return {};
  }

 private:
  std::string service_;
  std::string account_;
};

class SecretServiceStore final : public CredentialStore {
 public:
  Result<std::unique_ptr<CredentialEntry>> open_entry(const std::string& service,
                                                      const std::string& account) override {
    // Reaching the service up front gives one clear failure when no Secret Service runs.
    GError* error = nullptr;
    SecretService* svc = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (!svc) return Err(take_message(error, "Secret Service unavailable"));
    g_object_unref(svc);
    return std::unique_ptr<CredentialEntry>(new SecretServiceEntry(service, account));
  }
};

}  // namespace

std::shared_ptr<CredentialStore> make_secret_service_store() { return std::make_shared<SecretServiceStore>(); }

}  // namespace qh::platform::linux_backend
