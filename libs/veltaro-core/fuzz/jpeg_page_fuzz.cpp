// Any bytes a scanner may send as its page: the check answers a size within
// the pixel limits or a refusal, and never reads outside the bytes given.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "veltaro/core/native_lan/escl.hpp"

using namespace veltaro::core::native_lan;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An exact-size copy, so that a read one byte past the end is caught.
  std::vector<std::uint8_t> page(data, data + size);
  const auto r = check_jpeg_page_size(page);
  if (r && (r->width < 1 || r->width > kMaxPageSide || r->height < 1 || r->height > kMaxPageSide ||
            std::uint64_t{r->width} * r->height > kMaxPagePixels)) {
    std::abort();
  }
  return 0;
}
