/*
 * Zeroes memory with explicit_bzero, which the compiler must keep, and frees heap blocks only
 * after zeroing them.
 */
#include "veltaro/keychain/secret_bytes.hpp"

#include <string.h>

#include <new>

namespace veltaro::keychain {

void wipe(void* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) explicit_bzero(data, size);
}

void wipe_and_free(void* data, std::size_t size) noexcept {
  wipe(data, size);
  ::operator delete(data);
}

}  // namespace veltaro::keychain
