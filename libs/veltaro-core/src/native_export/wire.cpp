// Export and share's bridge records: the document and its titles, the
// metadata of the file a bridge wrote, the export and share phase tables,
// and the share flavour's replies, read and written.
#include <array>

#include "veltaro/core/native_export_wire.hpp"

namespace veltaro::core::native_export {

using namespace bridged_wire;

namespace {

// A title's position in its table is the index that ExportDocument::title stores. Reordering an
// entry changes which title an existing index names, both when reading by text and when writing by
// index.
constexpr std::array<std::string_view, 3> kPdfTitles{"document", "feedback", "resource"};
constexpr std::array<std::string_view, 3> kCsvTitles{"roster", "results", "report"};
// Export phase names by index, from 0 "reserved" to 10 "unknown". kShareToExport values point into
// this table.
constexpr std::array<std::string_view, 11> kExportPhases{"reserved",
                                                         "preparing",
                                                         "prepared",
                                                         "presenting",
                                                         "systemReportedExported",
                                                         "systemReportedCancelled",
                                                         "descriptorVerified",
                                                         "cancelled",
                                                         "expired",
                                                         "failed",
                                                         "unknown"};
constexpr std::array<std::string_view, 8> kSharePhases{
    "reserved", "preparing", "prepared", "claimed", "cancelled", "expired", "failed", "unknown"};
// Entry i is the export phase index for share phase i. For example, share "claimed" (3) maps to
// export 3 "presenting", and share "cancelled" (4) maps to export 7 "cancelled". Export indices 4
// to 6 have no share phase.
constexpr std::array<std::uint8_t, 8> kShareToExport{0, 1, 2, 3, 7, 8, 9, 10};

// Only the exact lowercase texts are accepted. Any other text gives nullopt, which the readers
// below turn into a refusal.
std::optional<DocumentFormat> format_from_text(std::string_view t) {
  if (t == "pdf") return DocumentFormat::Pdf;
  if (t == "csv") return DocumentFormat::Csv;
  return std::nullopt;
}

// Every format other than Pdf gets the CSV titles.
const std::array<std::string_view, 3>& titles_of(DocumentFormat f) {
  return f == DocumentFormat::Pdf ? kPdfTitles : kCsvTitles;
}

WireRead<SharePhase> share_phase_field(const Fields& f) {
  return phase_field<SharePhase>(f, kSharePhases, "phase: not a share phase");
}

// "family": share's, in either of its two forms.
WireRead<void> share_family_field(const Fields& f) {
  // A missing family stops the read here, before its form is checked.
  VELTARO_TRY(v, f.required(kWireKeyFamily));
  if (!is_share_family(**v)) return refuse(f.what(kWireKeyFamily, "not the share family"));
  return {};
}

}  // namespace

// ------------------------------------------------------------ documents

std::string_view format_text(DocumentFormat format) {
  // Every format other than Pdf is written as "csv".
  return format == DocumentFormat::Pdf ? "pdf" : "csv";
}

// An index at or above kTitleCount gives an empty view rather than reading past the table.
std::string_view title_text(DocumentFormat format, std::uint8_t title) {
  if (title >= kTitleCount) return {};
  return titles_of(format)[title];
}

// Both fields must be text. The title is matched exactly against its own kind's table, and its
// position becomes the stored index. For example, csv "results" becomes {Csv, 1}, while a pdf
// title such as "feedback" under kind csv is refused.
WireRead<ExportDocument> read_export_document(const Json& value) {
  VELTARO_TRY(f, Fields::open(value, "document", {kWireKeyKind, kWireKeyTitle}));
  VELTARO_TRY(kind, f->text(kWireKeyKind));
  VELTARO_TRY(title, f->text(kWireKeyTitle));
  auto format = format_from_text(*kind);
  if (!format) return refuse("document.kind: not a document kind");
  const auto& titles = titles_of(*format);
  for (std::uint8_t i = 0; i < kTitleCount; ++i)
    if (titles[i] == *title) return ExportDocument{*format, i};
  return refuse("document.title: not a title of its kind");
}

Json write_export_document(const ExportDocument& document) {
  Json j = Json::object();
  j.emplace(kWireKeyKind, format_text(document.format));
  // An out-of-range title index is written as an empty title, which matches no entry in either
  // table.
  j.emplace(kWireKeyTitle, title_text(document.format, document.title));
  return j;
}

WireRead<ExportMetadata> read_export_metadata(const Json& value) {
  // The kind decides the field set, so it is looked at first.
  if (!value.is_object()) return refuse("metadata: not an object");
  auto kind_it = value.find(kWireKeyKind);
  if (kind_it == value.end() || !kind_it->is_string()) return refuse("metadata.kind: missing");
  auto format = format_from_text(kind_it->get<std::string>());
  if (!format) return refuse("metadata.kind: not a document kind");
  // The kind picks the key list passed to Fields::open: pdf metadata lists a page count, csv
  // metadata does not.
  const bool pdf = *format == DocumentFormat::Pdf;
  VELTARO_TRY(opened,
              pdf ? Fields::open(value, "metadata",
                                 {kWireKeyKind, kWireKeyName, kWireKeyByteLength, kWireKeySha256,
                                  kWireKeyPageCount})
                  : Fields::open(value, "metadata",
                                 {kWireKeyKind, kWireKeyName, kWireKeyByteLength, kWireKeySha256}));
  const Fields& f = *opened;
  ExportMetadata m;
  m.kind = *format;
  VELTARO_TRY(name, f.text(kWireKeyName));
  VELTARO_TRY(length, f.u64(kWireKeyByteLength));
  VELTARO_TRY(sha, f.text(kWireKeySha256));
  m.name = std::move(*name);
  m.byte_length = *length;
  m.sha256 = std::move(*sha);
  // The page count is read only for pdf. CSV metadata keeps page_count at its default.
  if (pdf) {
    VELTARO_TRY(pages, f.u64(kWireKeyPageCount));
    m.page_count = *pages;
  }
  return m;
}

Json write_export_metadata(const ExportMetadata& m) {
  Json j = Json::object();
  j.emplace(kWireKeyKind, format_text(m.kind));
  j.emplace(kWireKeyName, m.name);
  j.emplace(kWireKeyByteLength, m.byte_length);
  j.emplace(kWireKeySha256, m.sha256);
  // This mirrors the reader, which expects a page count only for pdf.
  if (m.kind == DocumentFormat::Pdf) j.emplace(kWireKeyPageCount, m.page_count);
  return j;
}

// ------------------------------------------------------------ share flavour

std::string_view export_phase_text(ExportPhase phase) { return name_of(kExportPhases, phase); }

std::string_view share_phase_text(SharePhase phase) { return name_of(kSharePhases, phase); }

std::optional<SharePhase> share_phase_from_text(std::string_view text) {
  return named<SharePhase>(kSharePhases, text);
}

// The modulo keeps any SharePhase value inside the 8-entry table. For example, a value of 9 would
// wrap to index 1 and give export "preparing".
ExportPhase to_export_phase(SharePhase phase) {
  return static_cast<ExportPhase>(
      kShareToExport[static_cast<std::size_t>(phase) % kShareToExport.size()]);
}

// The search runs over the mapping's values, and the index of the match is the share phase. For
// example, export 8 "expired" gives share 5 "expired". Export phases 4, 5 and 6 match nothing and
// give nullopt.
std::optional<SharePhase> to_share_phase(ExportPhase phase) {
  for (std::size_t i = 0; i < kShareToExport.size(); ++i)
    if (kShareToExport[i] == static_cast<std::uint8_t>(phase)) return static_cast<SharePhase>(i);
  return std::nullopt;
}

// Two forms are accepted: the bare family string, or an object whose single key is the family with
// a null value. An object with another key, a second key or a non-null value is not the share
// family.
bool is_share_family(const Json& value) {
  if (value.is_string()) return value.get_ref<const std::string&>() == kShareFamily;
  return value.is_object() && value.size() == 1 && value.begin().key() == kShareFamily &&
         value.begin()->is_null();
}

// Each field is read in turn, and the first failure returns its refusal without reading the rest.
// The deadline is kept in the form f->digits produces and is moved into the reservation.
WireRead<ShareReservation> read_share_reservation(const Json& value) {
  VELTARO_TRY(f, Fields::open(value, "Reservation",
                              {kWireKeyVersion, kWireKeyFamily, kWireKeyKey, kWireKeyDocument,
                               kWireKeyDeadlineMonotonicNanoseconds}));
  VELTARO_TRY(version, f->version());
  VELTARO_TRY_STEP(share_family_field(*f));
  VELTARO_TRY(key, f->key());
  VELTARO_TRY(doc_value, f->required(kWireKeyDocument));
  VELTARO_TRY(document, read_export_document(**doc_value));
  VELTARO_TRY(deadline, f->digits(kWireKeyDeadlineMonotonicNanoseconds));
  return ShareReservation{*version, std::move(*key), *document, std::move(*deadline)};
}

// The phase must be one of kSharePhases' names. may_have_shared must be a boolean.
WireRead<SharePreparation> read_share_preparation(const Json& value) {
  VELTARO_TRY(f, Fields::open(value, "Preparation",
                              {kWireKeyVersion, kWireKeyFamily, kWireKeyKey, kWireKeyPhase,
                               kWireKeyMayHaveShared}));
  VELTARO_TRY(version, f->version());
  VELTARO_TRY_STEP(share_family_field(*f));
  VELTARO_TRY(key, f->key());
  VELTARO_TRY(phase, share_phase_field(*f));
  VELTARO_TRY(may, f->boolean(kWireKeyMayHaveShared));
  return SharePreparation{*version, std::move(*key), *phase, *may};
}

// Both accepted and may_have_shared are required booleans. Neither has a default.
WireRead<SharePresentation> read_share_presentation(const Json& value) {
  VELTARO_TRY(f, Fields::open(value, "Presentation",
                              {kWireKeyVersion, kWireKeyFamily, kWireKeyKey, kWireKeyAccepted,
                               kWireKeyMayHaveShared}));
  VELTARO_TRY(version, f->version());
  VELTARO_TRY_STEP(share_family_field(*f));
  VELTARO_TRY(key, f->key());
  VELTARO_TRY(accepted, f->boolean(kWireKeyAccepted));
  VELTARO_TRY(may, f->boolean(kWireKeyMayHaveShared));
  return SharePresentation{*version, std::move(*key), *accepted, *may};
}

// Document, ticket and metadata are optional. The key, phase and may_have_shared are required.
WireRead<ShareWireStatus> read_share_wire_status(const Json& value) {
  VELTARO_TRY(
      f, Fields::open(value, "ShareWireStatus",
                      {kWireKeyVersion, kWireKeyFamily, kWireKeyKey, kWireKeyDocument,
                       kWireKeyPhase, kWireKeyTicket, kWireKeyMetadata, kWireKeyMayHaveShared}));
  // The status is filled in only after every field has been read, so a failed read never hands
  // back a partly set status.
  ShareWireStatus s;
  VELTARO_TRY(version, f->version());
  VELTARO_TRY_STEP(share_family_field(*f));
  VELTARO_TRY(key, f->key());
  // A document that is present must still read as a valid document; a bad one refuses the whole
  // status.
  if (const Json* d = f->optional(kWireKeyDocument)) {
    VELTARO_TRY(document, read_export_document(*d));
    s.document = *document;
  }
  VELTARO_TRY(phase, share_phase_field(*f));
  VELTARO_TRY(ticket, f->optional_text(kWireKeyTicket));
  // Metadata that is present goes through read_export_metadata, so its kind still decides whether
  // a page count is read.
  if (const Json* m = f->optional(kWireKeyMetadata)) {
    VELTARO_TRY(metadata, read_export_metadata(*m));
    s.metadata = std::move(*metadata);
  }
  VELTARO_TRY(may, f->boolean(kWireKeyMayHaveShared));
  s.version = *version;
  s.key = std::move(*key);
  s.phase = *phase;
  s.ticket = std::move(*ticket);
  s.may_have_shared = *may;
  return s;
}

// The family is always written as the bare string, although the readers also accept the one-key
// object form.
Json write_share_reservation(const ShareReservation& r) {
  Json j = Json::object();
  j.emplace(kWireKeyVersion, r.version);
  j.emplace(kWireKeyFamily, kShareFamily);
  j.emplace(kWireKeyKey, write_wire_key(r.key));
  j.emplace(kWireKeyDocument, write_export_document(r.document));
  j.emplace(kWireKeyDeadlineMonotonicNanoseconds, r.deadline_monotonic_ns);
  return j;
}

// The phase is written through share_phase_text, so it uses the same names share_phase_field reads
// back.
Json write_share_preparation(const SharePreparation& r) {
  Json j = Json::object();
  j.emplace(kWireKeyVersion, r.version);
  j.emplace(kWireKeyFamily, kShareFamily);
  j.emplace(kWireKeyKey, write_wire_key(r.key));
  j.emplace(kWireKeyPhase, share_phase_text(r.phase));
  j.emplace(kWireKeyMayHaveShared, r.may_have_shared);
  return j;
}

Json write_share_presentation(const SharePresentation& r) {
  Json j = Json::object();
  j.emplace(kWireKeyVersion, r.version);
  j.emplace(kWireKeyFamily, kShareFamily);
  j.emplace(kWireKeyKey, write_wire_key(r.key));
  j.emplace(kWireKeyAccepted, r.accepted);
  j.emplace(kWireKeyMayHaveShared, r.may_have_shared);
  return j;
}

// Every key is always written, with null standing for an absent document, ticket or metadata. This
// keeps the record's set of keys the same whatever the status holds.
Json write_share_wire_status(const ShareWireStatus& r) {
  Json j = Json::object();
  j.emplace(kWireKeyVersion, r.version);
  j.emplace(kWireKeyFamily, kShareFamily);
  j.emplace(kWireKeyKey, write_wire_key(r.key));
  j.emplace(kWireKeyDocument, r.document ? write_export_document(*r.document) : Json(nullptr));
  j.emplace(kWireKeyPhase, share_phase_text(r.phase));
  j.emplace(kWireKeyTicket, optional_or_null(r.ticket));
  j.emplace(kWireKeyMetadata, r.metadata ? write_export_metadata(*r.metadata) : Json(nullptr));
  j.emplace(kWireKeyMayHaveShared, r.may_have_shared);
  return j;
}

}  // namespace veltaro::core::native_export
