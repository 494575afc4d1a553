#pragma once
// Bytes from the operating system's randomness.
#include <cstdint>
#include <span>

namespace veltaro::support {

// Fills every byte; false only when the kernel refuses (errno says why).
bool fill_random(std::span<std::uint8_t> out);

}  // namespace veltaro::support
