// What export and share accept from outside: ids, the page's content and
// the bridge's metadata.
#include <array>

#include "veltaro/core/native_export.hpp"
#include "veltaro/core/pdf_tail.hpp"
#include "veltaro/core/system_sha256.hpp"
#include "veltaro/support/base64.hpp"
#include "veltaro/support/utf8.hpp"

namespace veltaro::core::native_export {

namespace {
// Every refusal in this file is InvalidRequest with the second field false, so none of them
// reports a document as possibly delivered.
ExportError invalid_request() { return ExportError{ExportErrorCode::InvalidRequest, false}; }
}  // namespace

std::expected<Uuid, ExportError> parse_canonical_uuid(std::string_view text) {
  // The text must first pass the case-insensitive session-id shape check and then parse; either
  // failure is the same refusal.
  if (!support::is_session_id_case_insensitive(text)) return std::unexpected(invalid_request());
  auto id = support::parse_uuid(text);
  if (!id) return std::unexpected(invalid_request());
  return *id;
}

std::expected<ValidatedContent, ExportError> validate_export_content(
    std::string_view content_base64, DocumentFormat format) {
  // The encoded length is bounded before decoding, so an oversized argument is refused without
  // building its decoded bytes.
  if (content_base64.empty() || content_base64.size() > kMaxContentBase64)
    return std::unexpected(invalid_request());
  // The strict decoder accepts only the canonical padded encoding (no
  // whitespace, padding present, no stray bits), which is what
  // re-encoding and comparing would establish.
  auto bytes = support::base64_decode(content_base64);
  // Decoding can still yield zero bytes or more than the byte cap, so both bounds are checked
  // again on the decoded bytes.
  if (!bytes || bytes->empty() || bytes->size() > kMaxContentBytes)
    return std::unexpected(invalid_request());
  const std::span<const std::uint8_t> view(*bytes);
  // PDF content must pass the head and tail rule; any other format must be UTF-8 with no NUL byte.
  const bool ok = format == DocumentFormat::Pdf
                      ? is_pdf_document(view)
                      : support::is_valid_utf8(view.data(), view.size(), {.refuse_nul = true});
  if (!ok) return std::unexpected(invalid_request());
  // The hash and length are taken from the decoded bytes, which later bridge metadata is compared
  // against.
  return ValidatedContent{sha256_hex(view), bytes->size()};
}

std::string default_export_file_name(const ExportDocument& document) {
  // For example, a CSV document gives "Veltaro-", then the format's title text, then ".csv".
  return "Veltaro-" + std::string(title_text(document.format, document.title)) + "." +
         std::string(format_text(document.format));
}

bool check_page_count(const ExportMetadata& metadata, DocumentFormat format) {
  if (metadata.kind != format) return false;
  // Only PDF carries a page bound, from 1 to kMaxPageCount; other formats pass once the kind
  // matches.
  if (format == DocumentFormat::Pdf)
    return metadata.page_count >= 1 && metadata.page_count <= kMaxPageCount;
  return true;
}

bool check_report_metadata(const ExportMetadata& metadata, const ExportDocument& document,
                           const ExportOperationState& state) {
  if (metadata.name != default_export_file_name(document)) return false;
  if (metadata.byte_length < 1 || metadata.byte_length > kMaxContentBytes) return false;
  if (!check_page_count(metadata, document.format)) return false;
  // A report is refused unless prepare has staged content; its length and hash must then equal
  // what was staged.
  if (!state.staged_sha256) return false;
  if (metadata.byte_length != state.staged_byte_length || metadata.sha256 != *state.staged_sha256)
    return false;
  // Once metadata has been recorded, each later report must repeat it exactly.
  if (state.metadata && !(*state.metadata == metadata)) return false;
  return true;
}

std::optional<ExportMetadata> metadata_from_descriptor(const CsvDescriptor& descriptor) {
  // Only a text/csv descriptor converts; its page count is 0, which check_page_count allows for
  // non-PDF formats.
  if (descriptor.mime_type != "text/csv") return std::nullopt;
  return ExportMetadata{DocumentFormat::Csv, descriptor.name, descriptor.byte_length,
                        descriptor.sha256, 0};
}

}  // namespace veltaro::core::native_export
