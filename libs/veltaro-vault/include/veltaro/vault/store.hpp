#pragma once
// Where the vault keeps its one record: an abstract store, and the keychain
// store that keeps it as the data of one generic-password item.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "veltaro/keychain/keychain.hpp"
#include "veltaro/keychain/secret_bytes.hpp"

namespace veltaro::vault {

using keychain::SecretBytes;

// Backend kinds, numbered as the page knows them.
enum class VaultBackend : std::uint8_t {
  keychain = 0,
  wincred = 1,
  android_keystore = 2,
  secret_service = 3,
  encrypted_file = 4,
  none = 5,
};
inline constexpr std::array<std::string_view, 6> kVaultBackendNames = {
    "keychain", "wincred", "android-keystore", "secret-service", "encrypted-file", "none"};
std::string_view backend_name(VaultBackend kind);

enum class StoreError : std::uint8_t { locked = 0, denied = 1, corrupt = 2, other = 3 };

// The keychain identity of the record.
struct VaultKey {
  std::string service;      // the bundle identifier
  std::string environment;  // always "prod"
  std::string role;         // from the edition table
};

class VaultStore {
 public:
  virtual ~VaultStore() = default;
  virtual VaultBackend kind() const = 0;
  // The item's bytes, nothing when there is no item, or why not.
  [[nodiscard]] virtual std::expected<std::optional<SecretBytes>, StoreError> get(
      const VaultKey& key) = 0;
  [[nodiscard]] virtual std::expected<void, StoreError> put(
      const VaultKey& key, std::span<const std::uint8_t> bytes) = 0;
  // Whether an item was there to delete.
  [[nodiscard]] virtual std::expected<bool, StoreError> remove(const VaultKey& key) = 0;
  // When the store last gave up on a call at its time limit (a keyring that
  // stopped answering); the clock's epoch when it never has.
  virtual std::chrono::steady_clock::time_point last_cut_off() const { return {}; }
};

// The identity of the item: service = the key's service, account = the
// environment, "|" and the role ("prod|teacher").
keychain::ItemQuery keychain_base_query(const VaultKey& key);

// The store's reading of a keychain status other than success and
// item-not-found.
StoreError keychain_error_kind(keychain::Status status);

class KeychainStore final : public VaultStore {
 public:
  // On the user's keyring (the Secret Service of the session bus).
  KeychainStore();
  explicit KeychainStore(std::shared_ptr<keychain::Keychain> keychain);

  VaultBackend kind() const override { return VaultBackend::keychain; }
  [[nodiscard]] std::expected<std::optional<SecretBytes>, StoreError> get(
      const VaultKey& key) override;
  [[nodiscard]] std::expected<void, StoreError> put(const VaultKey& key,
                                                    std::span<const std::uint8_t> bytes) override;
  [[nodiscard]] std::expected<bool, StoreError> remove(const VaultKey& key) override;
  std::chrono::steady_clock::time_point last_cut_off() const override {
    return keychain_->last_cut_off();
  }

 private:
  std::shared_ptr<keychain::Keychain> keychain_;
};

}  // namespace veltaro::vault
