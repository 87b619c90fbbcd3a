// The credential vault on the Secret Service (libsecret). One schema, "com.quarrin.desktop", with
// the attributes service and account; the secret is stored as UTF-8 text. Every call is a short
// synchronous D-Bus exchange made from the calling thread, except that a locked keyring may ask
// the user to unlock it first. libsecret answers "nothing found" for an entry in a keyring that
// stays locked; such an answer is checked with the service before it counts as a missing entry.
#include "auth/credential_vault.hpp"

#include <libsecret/secret.h>

#include <string>

#include "base/utf8.hpp"

namespace quarrin {
namespace {

const SecretSchema* vault_schema() {
  static const SecretSchema schema = {
      "com.quarrin.desktop",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// The vault's own message for a GLib error, which is then freed.
Error vault_error(std::string_view what, GError* error) {
  std::string text = error && error->message ? error->message : "unknown failure";
  if (error) g_error_free(error);
  return Error{"credential vault: " + std::string(what), std::make_shared<Error>(Error{text, nullptr})};
}

std::size_t utf16_length(std::string_view utf8) {
  std::size_t units = 0;
  for (unsigned char c : utf8) {
    if ((c & 0xC0) == 0x80) continue;   // continuation byte
    units += (c >= 0xF0) ? 2 : 1;       // four-byte sequences need a surrogate pair
  }
  return units;
}

constexpr std::string_view kLocked = "credential vault: the keyring is locked";

// Whether the Secret Service holds the entry in a locked keyring. Asked of the service itself:
// libsecret's item objects can keep a lock state from before the keyring was locked.
Result<bool> held_locked(const VaultEntry& entry) {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (!service) return fail(vault_error("the Secret Service did not answer", error));
  GVariantBuilder attributes;
  g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&attributes, "{ss}", "xdg:schema", vault_schema()->name);
  g_variant_builder_add(&attributes, "{ss}", "service", entry.service.c_str());
  g_variant_builder_add(&attributes, "{ss}", "account", entry.account.c_str());
  GVariant* reply = g_dbus_proxy_call_sync(G_DBUS_PROXY(service), "SearchItems", g_variant_new("(a{ss})", &attributes),
                                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  g_object_unref(service);
  if (!reply) return fail(vault_error("the Secret Service did not answer", error));
  GVariant* locked = g_variant_get_child_value(reply, 1);
  bool any = g_variant_n_children(locked) > 0;
  g_variant_unref(locked);
  g_variant_unref(reply);
  return any;
}

}  // namespace

Result<VaultEntry> open_vault_entry(std::string_view service, std::string_view account) {
  if (service.empty() || account.empty()) return fail("credential vault: an entry needs a service and an account name");
  return VaultEntry{std::string(service), std::string(account)};
}

Result<void> vault_write(const VaultEntry& entry, std::string_view secret) {
  if (!is_valid_utf8(secret)) return fail("credential vault: the secret is not UTF-8 text");
  if (utf16_length(secret) > kVaultMaxSecretUtf16)
    return fail("credential vault: the secret is longer than " + std::to_string(kVaultMaxSecretUtf16) +
                " UTF-16 code units");
  std::string text(secret);
  std::string label = "Quarrin " + entry.account + " for " + entry.service;
  GError* error = nullptr;
  gboolean stored = secret_password_store_sync(vault_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                               text.c_str(), nullptr, &error, "service",
                                               entry.service.c_str(), "account", entry.account.c_str(),
                                               nullptr);
  // The copy of the secret is wiped before it is released.
  std::fill(text.begin(), text.end(), '\0');
  if (!stored || error) return fail(vault_error("the secret could not be stored", error));
  return {};
}

Result<std::optional<std::string>> vault_read(const VaultEntry& entry) {
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_sync(vault_schema(), nullptr, &error, "service",
                                              entry.service.c_str(), "account", entry.account.c_str(),
                                              nullptr);
  if (error) {
    if (secret) secret_password_free(secret);
    return fail(vault_error("the secret could not be read", error));
  }
  if (!secret) {
    auto locked = held_locked(entry);
    if (!locked) return fail(locked.error());
    if (*locked) return fail(std::string(kLocked));
    return std::optional<std::string>();
  }
  std::string text(secret);
  secret_password_free(secret);
  if (!is_valid_utf8(text)) return fail("credential vault: the stored secret is not UTF-8 text");
  return std::optional<std::string>(std::move(text));
}

Result<bool> vault_delete(const VaultEntry& entry) {
  GError* error = nullptr;
  gboolean removed = secret_password_clear_sync(vault_schema(), nullptr, &error, "service",
                                                entry.service.c_str(), "account", entry.account.c_str(),
                                                nullptr);
  if (error) return fail(vault_error("the secret could not be removed", error));
  if (removed) return true;
  auto locked = held_locked(entry);
  if (!locked) return fail(locked.error());
  if (*locked) return fail(std::string(kLocked));
  return false;
}

}  // namespace quarrin
