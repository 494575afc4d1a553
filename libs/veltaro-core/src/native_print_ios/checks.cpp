// The checks of the content the page sends.
#include <algorithm>
#include <string>

#include "internal.hpp"
#include "veltaro/core/system_sha256.hpp"
#include "veltaro/support/base64.hpp"

namespace veltaro::core::native_print_ios::detail {

std::optional<std::string> check_pdf_content(const std::string& text) {
  if (text.empty() || text.size() > MAX_CONTENT_BASE64_CHARS) return std::nullopt;
  auto bytes = support::base64_decode(text);
  if (!bytes || bytes->empty() || bytes->size() > MAX_PDF_BYTES) return std::nullopt;
  static constexpr std::string_view kHead = "%PDF-";
  static constexpr std::string_view kEof = "%%EOF";
  if (bytes->size() < kHead.size() || !std::equal(kHead.begin(), kHead.end(), bytes->begin()))
    return std::nullopt;
  const std::size_t from = bytes->size() > EOF_SEARCH_BYTES ? bytes->size() - EOF_SEARCH_BYTES : 0;
  std::size_t end = bytes->size();
  auto is_space = [](std::uint8_t c) {
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
  };
  while (end > from && is_space((*bytes)[end - 1])) --end;
  if (end - from < kEof.size() ||
      !std::equal(kEof.begin(), kEof.end(), bytes->begin() + (end - kEof.size())))
    return std::nullopt;
  return sha256_hex(*bytes);
}

}  // namespace veltaro::core::native_print_ios::detail
