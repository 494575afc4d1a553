/*
 * Asks the kernel for transparent huge pages over the whole 2 MiB pages inside a buffer, rounding
 * the start up and the end down. A buffer that spans no whole huge page is left alone, and
 * madvise's result is not checked.
 */
#include "veltaro/support/memory.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace veltaro::support {

void advise_huge_pages(void* data, std::size_t size) {
  constexpr std::uintptr_t kHuge = 2u * 1024 * 1024;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (begin + size) & ~(kHuge - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace veltaro::support
