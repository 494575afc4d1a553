// The checks of the content the page sends.
#include <string>

#include "internal.hpp"
#include "veltaro/core/pdf_tail.hpp"
#include "veltaro/core/system_sha256.hpp"
#include "veltaro/support/base64.hpp"

namespace veltaro::core::native_print_ios::detail {

// Decodes only after the text length passes its limit, so an oversized payload is refused before
// any decoded copy exists. Returns the hex SHA-256 of the decoded bytes, which prepare keeps as
// the document's digest.
std::optional<std::string> check_pdf_content(const std::string& text) {
  if (text.empty() || text.size() > kMaxContentBase64Chars) return std::nullopt;
  auto bytes = support::base64_decode(text);
  if (!bytes || bytes->empty() || bytes->size() > kMaxPdfBytes) return std::nullopt;
  if (!is_pdf_document(*bytes)) return std::nullopt;
  return sha256_hex(*bytes);
}

}  // namespace veltaro::core::native_print_ios::detail
