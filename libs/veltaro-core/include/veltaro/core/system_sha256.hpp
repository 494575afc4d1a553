#pragma once
// SHA-256 (FIPS 180-4) of byte slices, and the 64-character lower-case hex
// text every "sha256" field carries. Stateless; any thread.
#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace veltaro::core {

using Sha256Digest = std::array<std::uint8_t, 32>;

// One pass over the caller's bytes, without copying them.
Sha256Digest sha256_digest(std::span<const std::uint8_t> bytes);
// Two lower-case hex digits per byte, in order.
std::string digest_hex(const Sha256Digest& digest);
std::string sha256_hex(std::span<const std::uint8_t> bytes);

}  // namespace veltaro::core
