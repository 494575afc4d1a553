#pragma once
// Read-only access to a file the user picked: never through a symbolic link
// in its last component, never blocking on a FIFO or device, regular files
// only.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <vector>

#include "veltaro/files/fd.hpp"

namespace veltaro::files {

// Tested without following it; false when nothing is there.
bool is_symbolic_link(const std::filesystem::path& path);

enum class PickedOpenFault {
  cannot_open,  // open refused (missing, permission, a link swapped in, ...)
  no_metadata,  // fstat failed on the open descriptor
  not_regular,  // a folder, FIFO, socket or device
};

// open(O_RDONLY|O_NONBLOCK|O_NOFOLLOW|O_CLOEXEC), then fstat must show a
// regular file. O_NONBLOCK keeps a FIFO without a writer from hanging the
// caller; the fstat check then refuses it.
[[nodiscard]] std::expected<UniqueFd, PickedOpenFault> open_picked_file(
    const std::filesystem::path& path);

// Reads from the current position until end of file or `max_bytes`.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, SysError> read_at_most(
    int fd, std::size_t max_bytes);

}  // namespace veltaro::files
