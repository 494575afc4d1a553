/*
 * Z85 over whole 4-byte groups: each group, read as a big-endian 32-bit number, becomes five
 * base-85 digits, most significant first. Decoding reverses this for every five characters. Empty
 * input gives empty output both ways.
 */
#include "veltaro/support/z85.hpp"

#include <array>

namespace veltaro::support {
namespace {
constexpr char kDigits[] =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
}

std::optional<std::string> z85_encode(std::span<const std::uint8_t> bytes) {
  if (bytes.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(bytes.size() / 4 * 5);
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    std::uint32_t v = (std::uint32_t{bytes[i]} << 24) | (std::uint32_t{bytes[i + 1]} << 16) |
                      (std::uint32_t{bytes[i + 2]} << 8) | bytes[i + 3];
    char group[5];
    // Filled from the last digit backwards, so the most significant digit comes first.
    for (int k = 4; k >= 0; --k) {
      group[k] = kDigits[v % 85];
      v /= 85;
    }
    out.append(group, 5);
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> z85_decode(std::string_view text) {
  if (text.size() % 5 != 0) return std::nullopt;
  // Built on each call. Characters outside the 85 digits map to -1 and make the whole text
  // refused.
  std::array<int, 256> table{};
  table.fill(-1);
  for (int i = 0; i < 85; ++i) table[static_cast<unsigned char>(kDigits[i])] = i;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 5 * 4);
  for (std::size_t i = 0; i < text.size(); i += 5) {
    std::uint64_t v = 0;
    for (int k = 0; k < 5; ++k) {
      int d = table[static_cast<unsigned char>(text[i + k])];
      if (d < 0) return std::nullopt;
      v = v * 85 + static_cast<std::uint64_t>(d);
    }
    // Five digits reach 85^5 - 1 = 4437053124, above 2^32 - 1, so a group that no four bytes could
    // produce is refused.
    if (v > 0xFFFFFFFFu) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(v >> 24));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

}  // namespace veltaro::support
