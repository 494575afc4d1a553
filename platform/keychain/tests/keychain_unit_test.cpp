// The in-memory keychain behaves like a keychain: one item per identity,
// add refuses a twin, update never creates, delete reports a missing item.
#include <gtest/gtest.h>

#include <string_view>

#include "veltaro/keychain/memory_keychain.hpp"

namespace veltaro::keychain {
namespace {

// Views the characters as unsigned bytes without copying. The span is valid only while s's storage
// lives, here a string literal.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
// Copies the secret into a std::string so the tests can compare it with a literal.
std::string text(const SecretBytes& b) { return std::string(b.begin(), b.end()); }

const ItemQuery kQuery{"com.example.app", "prod|teacher"};

TEST(MemoryKeychain, ItemLifecycle) {
  MemoryKeychain kc;
  SecretBytes data;
  EXPECT_EQ(kc.copy_matching(kQuery, data), errSecItemNotFound);
  EXPECT_EQ(kc.update(kQuery, bytes("a")), errSecItemNotFound);
  EXPECT_EQ(kc.item_count(), 0u);
  EXPECT_EQ(kc.add(kQuery, bytes("a")), errSecSuccess);
  EXPECT_EQ(kc.add(kQuery, bytes("b")), errSecDuplicateItem);
  EXPECT_EQ(kc.update(kQuery, bytes("c")), errSecSuccess);
  ASSERT_EQ(kc.copy_matching(kQuery, data), errSecSuccess);
  EXPECT_EQ(text(data), "c");
  // The same service with another account is a different identity, so it is not found. The next
  // check shows that a failed copy_matching empties data rather than leaving "c" in it.
  EXPECT_EQ(kc.copy_matching({kQuery.service, "prod|student"}, data), errSecItemNotFound);
  EXPECT_TRUE(data.empty());
  EXPECT_EQ(kc.delete_item(kQuery), errSecSuccess);
  EXPECT_EQ(kc.delete_item(kQuery), errSecItemNotFound);
}

TEST(MemoryKeychain, InjectedFaultLeavesItemsAlone) {
  MemoryKeychain kc;
  // put_raw seeds the item before faults are switched on.
  kc.put_raw(kQuery, bytes("kept"));
  kc.fail_all(errSecInteractionNotAllowed);
  SecretBytes data;
  EXPECT_EQ(kc.copy_matching(kQuery, data), errSecInteractionNotAllowed);
  EXPECT_EQ(kc.update(kQuery, bytes("x")), errSecInteractionNotAllowed);
  EXPECT_EQ(kc.delete_item(kQuery), errSecInteractionNotAllowed);
  // Failed calls are counted too: the single copy_matching above returned the injected error.
  EXPECT_EQ(kc.calls(MemoryKeychain::Op::copy_matching), 1u);
  // errSecSuccess switches injection off. The item still reads "kept", so the failed update and
  // delete left it untouched.
  kc.fail_all(errSecSuccess);
  ASSERT_EQ(kc.copy_matching(kQuery, data), errSecSuccess);
  EXPECT_EQ(text(data), "kept");
}

}  // namespace
}  // namespace veltaro::keychain
