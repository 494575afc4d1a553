// The print session's bridge records: its phases, the metadata of the
// document it prints, and the replies to reserve, prepare, present and
// status.
#include <array>

#include "veltaro/core/native_print_ios_wire.hpp"

namespace veltaro::core::native_print_ios {

using namespace bridged_wire;

namespace {

// A phase's position in this array links it to its wire text: print_phase_text,
// print_phase_from_text and the phase field reader all look names up here, so reordering it
// changes how every phase is read and written.
constexpr std::array<std::string_view, 10> kPrintPhases{"reserved",
                                                        "preparing",
                                                        "prepared",
                                                        "presenting",
                                                        "systemReportedCompleted",
                                                        "systemReportedCancelled",
                                                        "cancelled",
                                                        "expired",
                                                        "failed",
                                                        "unknown"};
// Shared by the preparation and status readers; text outside the ten names fails with this fixed
// message.
WireRead<PrintPhase> print_phase_field(const Fields& f) {
  return phase_field<PrintPhase>(f, kPrintPhases, "phase: not a print phase");
}

}  // namespace

std::string_view print_phase_text(PrintPhase phase) { return name_of(kPrintPhases, phase); }

// Empty for any text that is not one of the ten names.
std::optional<PrintPhase> print_phase_from_text(std::string_view text) {
  return named<PrintPhase>(kPrintPhases, text);
}

// Opens the object against its three keys, then reads each field in turn; a failed read leaves
// through VELTARO_TRY before any record is built.
WireRead<PrintMetadata> read_print_metadata(const Json& value) {
  VELTARO_TRY(
      f, Fields::open(value, "metadata", {kWireKeyByteLength, kWireKeySha256, kWireKeyPageCount}));
  VELTARO_TRY(length, f->u64(kWireKeyByteLength));
  VELTARO_TRY(sha, f->text(kWireKeySha256));
  VELTARO_TRY(pages, f->u64(kWireKeyPageCount));
  return PrintMetadata{*length, std::move(*sha), *pages};
}

Json write_print_metadata(const PrintMetadata& m) {
  Json j = Json::object();
  j.emplace(kWireKeyByteLength, m.byte_length);
  j.emplace(kWireKeySha256, m.sha256);
  j.emplace(kWireKeyPageCount, m.page_count);
  return j;
}

WireRead<PrintReservation> read_print_reservation(const Json& value) {
  VELTARO_TRY(f,
              Fields::open(value, "Reservation",
                           {kWireKeyVersion, kWireKeyKey, kWireKeyDeadlineMonotonicNanoseconds}));
  VELTARO_TRY(version, f->version());
  VELTARO_TRY(key, f->key());
  // The deadline is read with digits() and moved into the record as read, unlike the byte length
  // and page count, which go through u64().
  VELTARO_TRY(deadline, f->digits(kWireKeyDeadlineMonotonicNanoseconds));
  return PrintReservation{*version, std::move(*key), std::move(*deadline)};
}

WireRead<PrintPreparation> read_print_preparation(const Json& value) {
  VELTARO_TRY(f, Fields::open(value, "Preparation", {kWireKeyVersion, kWireKeyKey, kWireKeyPhase}));
  VELTARO_TRY(version, f->version());
  VELTARO_TRY(key, f->key());
  VELTARO_TRY(phase, print_phase_field(*f));
  return PrintPreparation{*version, std::move(*key), *phase};
}

WireRead<PrintPresentation> read_print_presentation(const Json& value) {
  VELTARO_TRY(
      f, Fields::open(value, "Presentation", {kWireKeyVersion, kWireKeyKey, kWireKeyAccepted}));
  VELTARO_TRY(version, f->version());
  VELTARO_TRY(key, f->key());
  VELTARO_TRY(accepted, f->boolean(kWireKeyAccepted));
  return PrintPresentation{*version, std::move(*key), *accepted};
}

// Ticket and metadata may be absent, while version, key, phase and the may-have-submitted flag are
// read as required; the record's fields are filled only after every read has passed.
WireRead<PrintWireStatus> read_print_wire_status(const Json& value) {
  VELTARO_TRY(f, Fields::open(value, "WireStatus",
                              {kWireKeyVersion, kWireKeyKey, kWireKeyPhase, kWireKeyTicket,
                               kWireKeyMetadata, kWireKeyMayHaveSubmitted}));
  PrintWireStatus s;
  VELTARO_TRY(version, f->version());
  VELTARO_TRY(key, f->key());
  VELTARO_TRY(phase, print_phase_field(*f));
  VELTARO_TRY(ticket, f->optional_text(kWireKeyTicket));
  // Present metadata must pass read_print_metadata in full or the whole status fails; absent
  // metadata leaves s.metadata empty.
  if (const Json* m = f->optional(kWireKeyMetadata)) {
    VELTARO_TRY(metadata, read_print_metadata(*m));
    s.metadata = std::move(*metadata);
  }
  VELTARO_TRY(may, f->boolean(kWireKeyMayHaveSubmitted));
  s.version = *version;
  s.key = std::move(*key);
  s.phase = *phase;
  s.ticket = std::move(*ticket);
  s.may_have_submitted = *may;
  return s;
}

// The writers mirror the readers key for key and encode the key through write_wire_key.
Json write_print_reservation(const PrintReservation& r) {
  Json j = Json::object();
  j.emplace(kWireKeyVersion, r.version);
  j.emplace(kWireKeyKey, write_wire_key(r.key));
  j.emplace(kWireKeyDeadlineMonotonicNanoseconds, r.deadline_monotonic_ns);
  return j;
}

Json write_print_preparation(const PrintPreparation& r) {
  Json j = Json::object();
  j.emplace(kWireKeyVersion, r.version);
  j.emplace(kWireKeyKey, write_wire_key(r.key));
  // The phase is written as its name from kPrintPhases.
  j.emplace(kWireKeyPhase, print_phase_text(r.phase));
  return j;
}

Json write_print_presentation(const PrintPresentation& r) {
  Json j = Json::object();
  j.emplace(kWireKeyVersion, r.version);
  j.emplace(kWireKeyKey, write_wire_key(r.key));
  j.emplace(kWireKeyAccepted, r.accepted);
  return j;
}

// All six keys are always written; an absent ticket or absent metadata becomes JSON null rather
// than a missing key.
Json write_print_wire_status(const PrintWireStatus& r) {
  Json j = Json::object();
  j.emplace(kWireKeyVersion, r.version);
  j.emplace(kWireKeyKey, write_wire_key(r.key));
  j.emplace(kWireKeyPhase, print_phase_text(r.phase));
  j.emplace(kWireKeyTicket, optional_or_null(r.ticket));
  j.emplace(kWireKeyMetadata, r.metadata ? write_print_metadata(*r.metadata) : Json(nullptr));
  j.emplace(kWireKeyMayHaveSubmitted, r.may_have_submitted);
  return j;
}

}  // namespace veltaro::core::native_print_ios
