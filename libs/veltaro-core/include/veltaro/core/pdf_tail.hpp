#pragma once
// The PDF rule print and export hold their documents to: "%PDF-" at the
// start and the "%%EOF" marker ending within the last kPdfTailWindow bytes,
// trailing PDF white space aside.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace veltaro::core {

inline constexpr std::size_t kPdfTailWindow = 1024;

[[nodiscard]] constexpr bool is_pdf_document(std::span<const std::uint8_t> bytes) {
  constexpr std::string_view kHead = "%PDF-";
  constexpr std::string_view kEof = "%%EOF";
  if (bytes.size() < kHead.size() || !std::equal(kHead.begin(), kHead.end(), bytes.begin()))
    return false;
  auto tail = bytes.size() > kPdfTailWindow ? bytes.last(kPdfTailWindow) : bytes;
  auto is_space = [](std::uint8_t c) {
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
  };
  while (!tail.empty() && is_space(tail.back())) tail = tail.first(tail.size() - 1);
  return tail.size() >= kEof.size() &&
         std::equal(kEof.begin(), kEof.end(),
                    tail.end() - static_cast<std::ptrdiff_t>(kEof.size()));
}

}  // namespace veltaro::core
