/*
 * Opens a picked file read-only, refusing links in the last component and anything but regular
 * files. It also reads at most a given number of bytes from a descriptor, in chunks of up to 1
 * MiB.
 */
#include "veltaro/files/picked_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace veltaro::files {

bool is_symbolic_link(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::expected<UniqueFd, PickedOpenFault> open_picked_file(const std::filesystem::path& path) {
  // An empty path is refused before any open.
  if (path.empty()) return std::unexpected(PickedOpenFault::cannot_open);
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(PickedOpenFault::cannot_open);
  // Owned from here, so each early return below closes the descriptor.
  UniqueFd file(fd);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return std::unexpected(PickedOpenFault::no_metadata);
  if (!S_ISREG(st.st_mode)) return std::unexpected(PickedOpenFault::not_regular);
  return file;
}

std::expected<std::vector<std::uint8_t>, SysError> read_at_most(int fd, std::size_t max_bytes) {
  std::vector<std::uint8_t> out;
  struct stat st {};
  // A failed fstat or an empty file only skips the reservation.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    out.reserve(std::min<std::size_t>(static_cast<std::size_t>(st.st_size) + 1, max_bytes));
  }
  std::size_t have = 0;
  constexpr std::size_t kChunk = 1 << 20;
  // A max_bytes of 0 returns an empty vector without reading.
  while (have < max_bytes) {
    const std::size_t want = std::min(kChunk, max_bytes - have);
    out.resize(have + want);
    ssize_t n = ::read(fd, out.data() + have, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SysError{errno});
    }
    have += static_cast<std::size_t>(n);
    if (n == 0) break;
  }
  // Drops the unfilled tail left by short reads and the final end-of-file read.
  out.resize(have);
  return out;
}

}  // namespace veltaro::files
