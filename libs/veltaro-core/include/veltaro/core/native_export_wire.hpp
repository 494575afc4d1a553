#pragma once
// Export and share's records on a platform bridge, built on the parts every
// bridged family's records share (bridged_wire.hpp): the document and
// metadata forms export and share send and receive, the two families'
// phases, and the share flavour's replies.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "veltaro/core/bridged_wire.hpp"

namespace veltaro::core::native_export {

using bridged_wire::WireKey;
using bridged_wire::WireRead;
using support::Json;

// ------------------------------------------------------------ records

// Export and share's own keys; the keys every family writes are
// bridged_wire's.
inline constexpr std::string_view kWireKeyFamily = "family";
inline constexpr std::string_view kWireKeyMayHaveShared = "mayHaveShared";
inline constexpr std::string_view kWireKeyDocument = "document";
inline constexpr std::string_view kWireKeyKind = "kind";
inline constexpr std::string_view kWireKeyName = "name";
inline constexpr std::string_view kWireKeyTitle = "title";

enum class DocumentFormat : std::uint8_t { Pdf = 0, Csv = 1 };
std::string_view format_text(DocumentFormat format);

// A PDF is titled by index 0 "document", 1 "feedback", 2 "resource"; a CSV
// by 0 "roster", 1 "results", 2 "report". No other pairing exists.
struct ExportDocument {
  DocumentFormat format = DocumentFormat::Pdf;
  std::uint8_t title = 0;
  friend bool operator==(const ExportDocument&, const ExportDocument&) = default;
};
inline constexpr std::uint8_t kTitleCount = 3;
// The title's text; empty for an index out of range.
std::string_view title_text(DocumentFormat format, std::uint8_t title);

[[nodiscard]] WireRead<ExportDocument> read_export_document(const Json& value);
Json write_export_document(const ExportDocument& document);

// What a bridge says about the file it wrote; `page_count` only for PDF.
struct ExportMetadata {
  DocumentFormat kind = DocumentFormat::Pdf;
  std::string name;
  std::uint64_t byte_length = 0;
  std::string sha256;
  std::uint64_t page_count = 0;  // 0 and unused for CSV
  friend bool operator==(const ExportMetadata&, const ExportMetadata&) = default;
};

[[nodiscard]] WireRead<ExportMetadata> read_export_metadata(const Json& value);
Json write_export_metadata(const ExportMetadata& metadata);

// ------------------------------------------------------------ share flavour

// The phase an export or share operation is in; above `Presenting` it is
// terminal and never changes again.
enum class ExportPhase : std::uint8_t {
  Reserved = 0,
  Preparing = 1,
  Prepared = 2,
  Presenting = 3,
  SystemReportedExported = 4,
  SystemReportedCancelled = 5,
  DescriptorVerified = 6,
  Cancelled = 7,
  Expired = 8,
  Failed = 9,
  Unknown = 10,
};
std::string_view export_phase_text(ExportPhase phase);
inline bool is_terminal(ExportPhase phase) { return static_cast<std::uint8_t>(phase) > 3; }

// The phase a share shows; each stands for one export phase.
enum class SharePhase : std::uint8_t {
  Reserved = 0,
  Preparing = 1,
  Prepared = 2,
  Claimed = 3,
  Cancelled = 4,
  Expired = 5,
  Failed = 6,
  Unknown = 7,
};
std::string_view share_phase_text(SharePhase phase);
std::optional<SharePhase> share_phase_from_text(std::string_view text);
ExportPhase to_export_phase(SharePhase phase);
// None for the export phases a share never enters (4, 5, 6).
std::optional<SharePhase> to_share_phase(ExportPhase phase);

inline constexpr std::string_view kShareFamily = "share";
// "family": the text "share" or the object {"share": null}.
bool is_share_family(const Json& value);

struct ShareReservation {
  std::uint8_t version = 0;
  WireKey key;
  ExportDocument document;
  std::string deadline_monotonic_ns;  // decimal digits
};
struct SharePreparation {
  std::uint8_t version = 0;
  WireKey key;
  SharePhase phase = SharePhase::Reserved;
  bool may_have_shared = false;
};
struct SharePresentation {
  std::uint8_t version = 0;
  WireKey key;
  bool accepted = false;
  bool may_have_shared = false;
};
struct ShareWireStatus {
  std::uint8_t version = 0;
  WireKey key;
  std::optional<ExportDocument> document;
  SharePhase phase = SharePhase::Reserved;
  std::optional<std::string> ticket;
  std::optional<ExportMetadata> metadata;
  bool may_have_shared = false;
};

[[nodiscard]] WireRead<ShareReservation> read_share_reservation(const Json& value);
[[nodiscard]] WireRead<SharePreparation> read_share_preparation(const Json& value);
[[nodiscard]] WireRead<SharePresentation> read_share_presentation(const Json& value);
[[nodiscard]] WireRead<ShareWireStatus> read_share_wire_status(const Json& value);

// Writers of the share records, for bridges hosted in this process (and the
// test bridge). Fields in wire order; absent optionals are written as null.
Json write_share_reservation(const ShareReservation& record);
Json write_share_preparation(const SharePreparation& record);
Json write_share_presentation(const SharePresentation& record);
Json write_share_wire_status(const ShareWireStatus& record);

}  // namespace veltaro::core::native_export
