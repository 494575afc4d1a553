#pragma once
// Generic-password items: the four operations of a keychain (copy matching,
// add, update, delete) on one item identified by service and account.
//
// Every backend answers the keychain's own status codes (status.hpp). Items
// are local to this machine (never synchronised), and no operation ever asks
// the user anything: where the keychain would need to prompt, the operation
// fails with errSecInteractionNotAllowed.
#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "veltaro/keychain/secret_bytes.hpp"
#include "veltaro/keychain/status.hpp"

namespace veltaro::keychain {

// The identity of one generic-password item.
struct ItemQuery {
  std::string service;
  std::string account;
  bool operator==(const ItemQuery&) const = default;
};

class Keychain {
 public:
  virtual ~Keychain() = default;

  // The data of the item (match limit one). errSecItemNotFound when there is
  // none; on any status but errSecSuccess `data` is left empty.
  virtual Status copy_matching(const ItemQuery& query, SecretBytes& data) = 0;

  // Creates the item. errSecDuplicateItem when one exists already.
  virtual Status add(const ItemQuery& query, std::span<const std::uint8_t> data) = 0;

  // Replaces the data of the existing item. errSecItemNotFound when there is
  // none (nothing is created).
  virtual Status update(const ItemQuery& query, std::span<const std::uint8_t> data) = 0;

  // Removes the item. errSecItemNotFound when there is none.
  virtual Status delete_item(const ItemQuery& query) = 0;

  // When the latest call that was given up at its time limit ended (a
  // keyring that stopped answering); the clock's epoch when none was. A
  // backend without time limits never gives one up.
  virtual std::chrono::steady_clock::time_point last_cut_off() const { return {}; }
};

}  // namespace veltaro::keychain
