// The credential vault that keeps the refresh token between runs: the desktop's Secret Service,
// reached through libsecret. An entry is named by a service and an account; there is never a
// plain-text fallback when no Secret Service answers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quarrin {

inline constexpr std::string_view kVaultService = "com.quarrin.desktop";
inline constexpr std::string_view kVaultAccount = "refresh-token";

// The largest secret an entry takes, in UTF-16 code units (the limit of the platform vaults the
// application also runs on; kept here so that every platform accepts the same tokens).
inline constexpr std::size_t kVaultMaxSecretUtf16 = 1280;

struct VaultEntry {
  std::string service;
  std::string account;
};

// The entry for (service, account). Fails only for empty names.
Result<VaultEntry> open_vault_entry(std::string_view service, std::string_view account);

// Replaces the entry's secret. Fails when the secret is not UTF-8, is longer than
// kVaultMaxSecretUtf16 UTF-16 code units, or the Secret Service cannot store it.
Result<void> vault_write(const VaultEntry& entry, std::string_view secret);

// The entry's secret; none when the entry is missing; an error when the vault cannot be read,
// "credential vault: the keyring is locked" when the entry is in a keyring that stays locked.
Result<std::optional<std::string>> vault_read(const VaultEntry& entry);

// Removes the entry: true, or false when there was none. Errors as for vault_read.
Result<bool> vault_delete(const VaultEntry& entry);

}  // namespace quarrin
