#pragma once
// Memory hints for large buffers.
#include <cstddef>

namespace veltaro::support {

// Buffers at least this large are worth the hint below.
inline constexpr std::size_t kLargeBuffer = 4u * 1024 * 1024;

// Asks the kernel to back the not yet touched pages of [data, data + size)
// with huge pages: a buffer of tens of megabytes filled once (a request
// body, a document string) otherwise costs one page fault per 4 KiB, which
// is most of its cost. A hint only; nothing changes where it is refused.
void advise_huge_pages(void* data, std::size_t size);

}  // namespace veltaro::support
