#pragma once
// Buffers for secrets: every block they ever allocated is overwritten with
// zeros before it goes back to the heap (also the blocks left behind when a
// vector grows).
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

namespace veltaro::keychain {

// Overwrites the bytes with zeros in a way the compiler does not remove.
void wipe(void* data, std::size_t size) noexcept;
// Wipes a block from operator new and frees it.
void wipe_and_free(void* data, std::size_t size) noexcept;

template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { wipe_and_free(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

using SecretBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

// A string whose heap block is wiped when freed. Short contents live inside
// the object itself: call wipe_string before such an object goes away.
using SecretString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

inline void wipe_string(SecretString& s) noexcept {
  wipe(s.data(), s.capacity());
  s.clear();
}
inline void wipe_string(std::string& s) noexcept {
  wipe(s.data(), s.capacity());
  s.clear();
}

}  // namespace veltaro::keychain
