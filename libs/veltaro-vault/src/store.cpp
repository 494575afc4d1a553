/*
 * Maps vault keys onto keychain items and keychain status codes onto store errors. Each
 * KeychainStore call builds the same query from the key, so get, put and remove address one item;
 * not-found becomes an empty or false result instead of an error.
 */
#include "veltaro/vault/store.hpp"

#include "veltaro/keychain/secret_service.hpp"

namespace veltaro::vault {

using namespace keychain;

std::string_view backend_name(VaultBackend kind) {
  // Indexes the name table by the enum's numeric value; at() throws std::out_of_range if the value
  // lies past the table.
  return kVaultBackendNames.at(static_cast<std::size_t>(kind));
}

ItemQuery keychain_base_query(const VaultKey& key) {
  // The account joins environment and role with a bar: environment "prod" and role "teacher" give
  // "prod|teacher".
  return ItemQuery{key.service, key.environment + "|" + key.role};
}

StoreError keychain_error_kind(Status status) {
  switch (status) {
    case errSecInteractionNotAllowed:
    case errSecNotAvailable:
      return StoreError::locked;
    case errSecMissingEntitlement:
    case errSecAuthFailed:
    case errSecUserCanceled:
    case errSecNoAccessForItem:
      return StoreError::denied;
    case errSecDecode:
      return StoreError::corrupt;
    default:
      return StoreError::other;
  }
}

KeychainStore::KeychainStore() : keychain_(std::make_shared<SecretServiceKeychain>()) {}

KeychainStore::KeychainStore(std::shared_ptr<Keychain> keychain) : keychain_(std::move(keychain)) {}

std::expected<std::optional<SecretBytes>, StoreError> KeychainStore::get(const VaultKey& key) {
  SecretBytes data;
  Status status = keychain_->copy_matching(keychain_base_query(key), data);
  if (status == errSecItemNotFound) return std::optional<SecretBytes>();
  if (status != errSecSuccess) return std::unexpected(keychain_error_kind(status));
  return std::optional<SecretBytes>(std::move(data));
}

std::expected<void, StoreError> KeychainStore::put(const VaultKey& key,
                                                   std::span<const std::uint8_t> bytes) {
  const ItemQuery query = keychain_base_query(key);
  Status status = keychain_->update(query, bytes);
  // Updates first and adds only when no item matched, so a repeated put replaces the record rather
  // than adding a second item.
  if (status == errSecItemNotFound) status = keychain_->add(query, bytes);
  if (status != errSecSuccess) return std::unexpected(keychain_error_kind(status));
  return {};
}

std::expected<bool, StoreError> KeychainStore::remove(const VaultKey& key) {
  Status status = keychain_->delete_item(keychain_base_query(key));
  if (status == errSecItemNotFound) return false;
  if (status != errSecSuccess) return std::unexpected(keychain_error_kind(status));
  return true;
}

}  // namespace veltaro::vault
