// The structural check of a scanned JPEG page: one pass over the markers,
// no decoding. Every segment's length is checked against the bytes that are
// really there before anything inside the segment is read.
#include <cstring>

#include "veltaro/core/native_lan/escl.hpp"

namespace veltaro::core::native_lan {

std::optional<JpegSize> check_jpeg_page_size(std::span<const std::uint8_t> page) {
  const std::uint8_t* p = page.data();
  const std::size_t n = page.size();
  if (n < 4 || p[0] != 0xFF || p[1] != 0xD8) return std::nullopt;

  bool frame_seen = false, in_scan = false;
  std::size_t scans = 0;
  std::uint64_t entropy = 0;
  unsigned next_restart = 0;
  JpegSize size;
  std::size_t pos = 2;
  while (pos < n) {
    if (p[pos] != 0xFF) {
      if (!in_scan) return std::nullopt;
      // Entropy-coded data: skip to the next 0xFF in one step.
      const void* ff = std::memchr(p + pos + 1, 0xFF, n - pos - 1);
      const std::size_t next =
          ff ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(ff) - p) : n;
      entropy += next - pos;
      pos = next;
      continue;
    }
    ++pos;
    while (pos < n && p[pos] == 0xFF) ++pos;  // fill bytes
    if (pos >= n) return std::nullopt;
    const std::uint8_t code = p[pos++];
    if (code == 0x00) {  // a stuffed 0xFF inside entropy data
      if (!in_scan) return std::nullopt;
      ++entropy;
      continue;
    }
    if (code >= 0xD0 && code <= 0xD7) {
      if (!in_scan || entropy == 0 || code - 0xD0u != next_restart) return std::nullopt;
      next_restart = (next_restart + 1) % 8;
      continue;
    }
    if (code == 0xD9) {
      if (!in_scan || entropy == 0 || !frame_seen || pos != n) return std::nullopt;
      return size;
    }
    if (in_scan && entropy == 0) return std::nullopt;
    if (n - pos < 2) return std::nullopt;
    const std::size_t length = (std::size_t{p[pos]} << 8) | p[pos + 1];
    if (length < 2 || length > n - pos) return std::nullopt;
    const std::uint8_t* seg = p + pos + 2;  // length - 2 bytes are readable
    switch (code) {
      case 0xC4:
      case 0xDB:
      case 0xDD:
      case 0xFE:
      case 0xE0:
      case 0xE1:
      case 0xE2:
      case 0xE3:
      case 0xE4:
      case 0xE5:
      case 0xE6:
      case 0xE7:
      case 0xE8:
      case 0xE9:
      case 0xEA:
      case 0xEB:
      case 0xEC:
      case 0xED:
      case 0xEE:
      case 0xEF:
        in_scan = false;
        break;
      case 0xC0:
      case 0xC2: {
        if (frame_seen || length < 11 || seg[0] != 8) return std::nullopt;
        const std::uint32_t height = (std::uint32_t{seg[1]} << 8) | seg[2];
        const std::uint32_t width = (std::uint32_t{seg[3]} << 8) | seg[4];
        const std::uint32_t components = seg[5];
        if (height < 1 || height > kMaxPageSide || width < 1 || width > kMaxPageSide ||
            std::uint64_t{width} * height > kMaxPagePixels) {
          return std::nullopt;
        }
        if ((components != 1 && components != 3) || length != 8 + 3 * components) {
          return std::nullopt;
        }
        frame_seen = true;
        size = {width, height};
        break;
      }
      case 0xDA: {
        // The component count is the segment's first byte: it must be there.
        if (!frame_seen || length < 3) return std::nullopt;
        const std::uint32_t components = seg[0];
        if (components < 1 || components > 3 || length != 6 + 2 * components) return std::nullopt;
        if (++scans > kMaxJpegScans) return std::nullopt;
        in_scan = true;
        entropy = 0;
        next_restart = 0;
        break;
      }
      default:
        return std::nullopt;
    }
    pos += length;
  }
  return std::nullopt;  // no end marker
}

#if defined(__cpp_lib_expected)
std::expected<JpegSize, EsclErrorKind> check_jpeg_page(std::span<const std::uint8_t> page) {
  if (auto size = check_jpeg_page_size(page)) return *size;
  return std::unexpected(EsclErrorKind::InvalidImage);
}
#endif

}  // namespace veltaro::core::native_lan
