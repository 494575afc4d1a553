#pragma once
// A keychain in memory with the same semantics as a real one (one item per
// identity), for unit tests: faults can be injected per operation and calls
// are counted.
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "veltaro/keychain/keychain.hpp"

namespace veltaro::keychain {

class MemoryKeychain final : public Keychain {
 public:
  enum class Op { copy_matching, add, update, delete_item };

  Status copy_matching(const ItemQuery& query, SecretBytes& data) override;
  Status add(const ItemQuery& query, std::span<const std::uint8_t> data) override;
  Status update(const ItemQuery& query, std::span<const std::uint8_t> data) override;
  Status delete_item(const ItemQuery& query) override;

  // From now on `op` answers `status` without touching any item;
  // errSecSuccess restores normal work.
  void fail(Op op, Status status);
  void fail_all(Status status);

  // Writes or reads an item directly, as another program would.
  void put_raw(const ItemQuery& query, std::span<const std::uint8_t> data);
  std::optional<SecretBytes> raw(const ItemQuery& query) const;
  std::size_t item_count() const;

  std::size_t calls(Op op) const;

 private:
  using Key = std::pair<std::string, std::string>;
  static Key key_of(const ItemQuery& q) { return {q.service, q.account}; }
  Status enter(Op op);  // counts the call; the injected fault or success

  mutable std::mutex mutex_;
  std::map<Key, SecretBytes> items_;
  std::map<Op, Status> faults_;
  std::map<Op, std::size_t> calls_;
};

}  // namespace veltaro::keychain
