#include "veltaro/files/fd.hpp"

#include <unistd.h>

namespace veltaro::files {

void UniqueFd::reset(int fd) {
  int old = std::exchange(fd_, fd);
  // close is not retried on EINTR: on Linux the descriptor is gone either way.
  if (old >= 0) ::close(old);
}

}  // namespace veltaro::files
