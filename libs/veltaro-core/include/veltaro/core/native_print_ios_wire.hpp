#pragma once
// The print session's bridge records, read as strictly as every bridge
// record (exact field sets, a key at most once, integers told from floats),
// built on the parts every bridged family's records share (bridged_wire.hpp).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "veltaro/core/bridged_wire.hpp"

namespace veltaro::core::native_print_ios {

using bridged_wire::WireKey;
using bridged_wire::WireRead;
using support::Json;

// Print's own key; the keys every family writes are bridged_wire's.
inline constexpr std::string_view kWireKeyMayHaveSubmitted = "mayHaveSubmitted";

enum class PrintPhase : std::uint8_t {
  Reserved = 0,
  Preparing = 1,
  Prepared = 2,
  Presenting = 3,
  SystemReportedCompleted = 4,
  SystemReportedCancelled = 5,
  Cancelled = 6,
  Expired = 7,
  Failed = 8,
  Unknown = 9,
};
std::string_view print_phase_text(PrintPhase phase);
std::optional<PrintPhase> print_phase_from_text(std::string_view text);

struct PrintMetadata {
  std::uint64_t byte_length = 0;
  std::string sha256;
  std::uint64_t page_count = 0;
  friend bool operator==(const PrintMetadata&, const PrintMetadata&) = default;
};
[[nodiscard]] WireRead<PrintMetadata> read_print_metadata(const Json& value);
Json write_print_metadata(const PrintMetadata& metadata);

struct PrintReservation {
  std::uint8_t version = 0;
  WireKey key;
  std::string deadline_monotonic_ns;  // decimal digits
};
struct PrintPreparation {
  std::uint8_t version = 0;
  WireKey key;
  PrintPhase phase = PrintPhase::Reserved;
};
struct PrintPresentation {
  std::uint8_t version = 0;
  WireKey key;
  bool accepted = false;
};
struct PrintWireStatus {
  std::uint8_t version = 0;
  WireKey key;
  PrintPhase phase = PrintPhase::Reserved;
  std::optional<std::string> ticket;
  std::optional<PrintMetadata> metadata;
  bool may_have_submitted = false;
};

[[nodiscard]] WireRead<PrintReservation> read_print_reservation(const Json& value);
[[nodiscard]] WireRead<PrintPreparation> read_print_preparation(const Json& value);
[[nodiscard]] WireRead<PrintPresentation> read_print_presentation(const Json& value);
[[nodiscard]] WireRead<PrintWireStatus> read_print_wire_status(const Json& value);

// Writers of the print records, for bridges hosted in this process (and the
// test bridge). Fields in wire order; absent optionals are written as null.
Json write_print_reservation(const PrintReservation& record);
Json write_print_preparation(const PrintPreparation& record);
Json write_print_presentation(const PrintPresentation& record);
Json write_print_wire_status(const PrintWireStatus& record);

}  // namespace veltaro::core::native_print_ios
