#pragma once
// Z85: each 4-byte group, read big-endian, as five base-85 digits.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veltaro::support {

// The length must be a multiple of 4.
std::optional<std::string> z85_encode(std::span<const std::uint8_t> bytes);
std::optional<std::vector<std::uint8_t>> z85_decode(std::string_view text);

}  // namespace veltaro::support
