// The allocator's settings for this program's large, short-lived buffers.
#include <malloc.h>

#include "veltaro/teacher/app.hpp"

namespace veltaro::teacher {

void tune_allocator() {
  // glibc raises its mmap threshold each time a large mapped block is freed,
  // up to 32 MiB, so the blocks of later large calls (IPC bodies, decoded
  // documents) come from the heap and their pages are kept after the call.
  // A fixed threshold keeps every block from kLargeBlockBytes up in a
  // mapping of its own, handed back to the system when it is freed; fixing
  // it also stops the trim threshold from rising, so the heap's free top is
  // given back as before.
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeBlockBytes));
}

}  // namespace veltaro::teacher
