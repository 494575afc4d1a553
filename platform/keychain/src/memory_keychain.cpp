/*
 * Keeps items in one map keyed by (service, account) and guards all state with one mutex. Each of
 * the four keychain operations takes the lock, then goes through enter, which counts the call and
 * returns any injected fault before the item map is read or changed, so a faulted operation leaves
 * every item as it was. put_raw, raw and item_count skip enter: they are neither counted nor
 * subject to faults.
 */
#include "veltaro/keychain/memory_keychain.hpp"

namespace veltaro::keychain {

// Only called with mutex_ held. The count rises even when a fault is returned, so calls() counts
// attempts, not successes.
Status MemoryKeychain::enter(Op op) {
  ++calls_[op];
  auto it = faults_.find(op);
  return it == faults_.end() ? errSecSuccess : it->second;
}

Status MemoryKeychain::copy_matching(const ItemQuery& query, SecretBytes& data) {
  std::lock_guard g(mutex_);
  // Cleared before the fault check, so any status other than errSecSuccess leaves data empty,
  // faults included.
  data.clear();
  if (auto s = enter(Op::copy_matching); s != errSecSuccess) return s;
  auto it = items_.find(key_of(query));
  if (it == items_.end()) return errSecItemNotFound;
  data = it->second;
  return errSecSuccess;
}

Status MemoryKeychain::add(const ItemQuery& query, std::span<const std::uint8_t> data) {
  std::lock_guard g(mutex_);
  if (auto s = enter(Op::add); s != errSecSuccess) return s;
  // One item per identity: a second add for the same (service, account) is refused and the stored
  // data is kept.
  if (items_.contains(key_of(query))) return errSecDuplicateItem;
  items_.emplace(key_of(query), SecretBytes(data.begin(), data.end()));
  return errSecSuccess;
}

Status MemoryKeychain::update(const ItemQuery& query, std::span<const std::uint8_t> data) {
  std::lock_guard g(mutex_);
  if (auto s = enter(Op::update); s != errSecSuccess) return s;
  auto it = items_.find(key_of(query));
  if (it == items_.end()) return errSecItemNotFound;
  it->second.assign(data.begin(), data.end());
  return errSecSuccess;
}

Status MemoryKeychain::delete_item(const ItemQuery& query) {
  std::lock_guard g(mutex_);
  if (auto s = enter(Op::delete_item); s != errSecSuccess) return s;
  // A map erase removes 0 or 1 entries, so 0 means there was no such item.
  return items_.erase(key_of(query)) == 1 ? errSecSuccess : errSecItemNotFound;
}

void MemoryKeychain::fail(Op op, Status status) {
  std::lock_guard g(mutex_);
  // Removing the entry, rather than storing errSecSuccess, makes enter's lookup miss and report
  // success.
  if (status == errSecSuccess)
    faults_.erase(op);
  else
    faults_[op] = status;
}

// Each op is locked separately, so a call running on another thread may see some operations
// faulted and others not yet.
void MemoryKeychain::fail_all(Status status) {
  for (auto op : {Op::copy_matching, Op::add, Op::update, Op::delete_item}) fail(op, status);
}

void MemoryKeychain::put_raw(const ItemQuery& query, std::span<const std::uint8_t> data) {
  std::lock_guard g(mutex_);
  // Creates or overwrites without a duplicate check, and is neither counted nor faulted.
  items_[key_of(query)] = SecretBytes(data.begin(), data.end());
}

std::optional<SecretBytes> MemoryKeychain::raw(const ItemQuery& query) const {
  std::lock_guard g(mutex_);
  auto it = items_.find(key_of(query));
  if (it == items_.end()) return std::nullopt;
  // Returns a copy; changing it leaves the stored item untouched.
  return it->second;
}

std::size_t MemoryKeychain::item_count() const {
  std::lock_guard g(mutex_);
  return items_.size();
}

std::size_t MemoryKeychain::calls(Op op) const {
  std::lock_guard g(mutex_);
  auto it = calls_.find(op);
  // An operation that was never called has no entry yet and counts as 0.
  return it == calls_.end() ? 0 : it->second;
}

}  // namespace veltaro::keychain
