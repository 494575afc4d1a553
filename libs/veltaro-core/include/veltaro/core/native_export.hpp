#pragma once
// Export and share of a generated PDF or CSV document through a platform
// bridge: the managed state `NativeExportBroker` with its one session slot
// (export and share never run at the same time), the session record with
// its phase and honesty flag, the bridge interface, the bounded native
// steps, finishing with a single native cancel, expiry, the checks on what
// the page and the bridge hand over, and the six export commands. Share's
// own machinery and commands are in native_export_share.hpp.
//
// This desktop build installs no bridge: the broker starts with bridge kind
// 2 and both enable flags off, so begin answers "unsupported" and no
// session is ever created. Only a test build can install a bridge
// (native_export_test_seam.hpp).
//
// Lock order: a session's state lock, then the broker's slot lock, then a
// session's live-key lock. Nothing waits for a session's state lock while
// holding the slot lock (a begin finishes the session it replaces after
// releasing the slot). No lock is held across a bridge call or a co_await.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "veltaro/core/bridged_session.hpp"
#include "veltaro/core/host_clock.hpp"
#include "veltaro/core/native_export_wire.hpp"
#include "veltaro/core/native_mobile_wait.hpp"
#include "veltaro/runtime/channels.hpp"
#include "veltaro/runtime/guarded.hpp"
#include "veltaro/runtime/runtime.hpp"
#include "veltaro/shell/invoke.hpp"
#include "veltaro/support/uuid.hpp"

namespace veltaro::core::native_export {

namespace wait = native_mobile_wait;
using support::Uuid;

// ------------------------------------------------------------------ errors

enum class ExportErrorCode : std::uint8_t {
  Unsupported = 0,
  InvalidRequest = 1,
  Busy = 2,
  Expired = 3,
  Cancelled = 4,
  InvalidResponse = 5,
  Unavailable = 6,
};
std::string_view export_error_code_text(ExportErrorCode code);
// The family's fixed message of the code; the page never sees other text.
std::string_view export_error_message(ExportErrorCode code);

// The rejection value of every export command (the message follows from
// the code).
struct ExportError {
  ExportErrorCode code = ExportErrorCode::InvalidRequest;
  bool may_have_exported = false;
  friend bool operator==(const ExportError&, const ExportError&) = default;
};
shell::Json write_export_error(const ExportError& error);

// What a bridge fails with. Its message is kept for diagnostics only and
// never reaches the page.
struct BridgeFailure {
  ExportErrorCode code = ExportErrorCode::Unavailable;
  std::string message;
  bool may_have_delivered = false;
};

ExportError export_stop_error(wait::WaitStop stop);

// ------------------------------------------------------- bridge interface

enum class BridgeKind : std::uint8_t { PdfAndCsv = 0, CsvOnly = 1, None = 2 };
enum class SessionKind : std::uint8_t { Export = 0, Share = 1 };

using bridged::LiveKey;

struct BeginRequest {
  std::string operation_id;  // canonical lower-case texts
  std::string generation;
  ExportDocument document;
  std::string host_deadline;  // decimal text
};
struct PrepareRequest {
  LiveKey key;
  std::string content_base64;  // as the page sent it
};
struct StatusRequest {
  LiveKey key;
};
struct PresentRequest {
  LiveKey key;
  std::string ticket;
};
struct CancelRequest {
  LiveKey key;
};
using ExportRequest =
    std::variant<BeginRequest, PrepareRequest, StatusRequest, PresentRequest, CancelRequest>;

// The file a CSV-only bridge wrote, as it describes it.
struct CsvDescriptor {
  std::string mime_type;
  std::string name;
  std::uint64_t byte_length = 0;
  std::string sha256;
};

struct ReservationReply {
  std::uint8_t version = 0;
  WireKey key;
  ExportDocument document;
  std::string host_deadline;
};
struct CsvReservationReply {
  std::uint8_t version = 0;
  WireKey key;
  std::uint8_t title = 0;
  std::string host_deadline;
};
struct PreparationReply {
  std::uint8_t version = 0;
  WireKey key;
  std::uint8_t phase = 0;
};
struct StatusReport {
  std::uint8_t version = 0;
  WireKey key;
  std::optional<std::string> ticket;
  std::optional<ExportMetadata> metadata;
  std::optional<ExportDocument> document;
  bool may_have_exported = false;
  std::uint8_t phase = 0;
};
struct CsvStatusReport {
  std::uint8_t version = 0;
  WireKey key;
  std::optional<std::string> ticket;
  std::optional<CsvDescriptor> descriptor;
  std::optional<std::uint8_t> title;
  bool may_have_exported = false;
  std::uint8_t phase = 0;
};
struct PresentationReply {
  std::uint8_t version = 0;
  WireKey key;
  bool accepted = false;
};
using ExportReply = std::variant<ReservationReply, CsvReservationReply, PreparationReply,
                                 StatusReport, CsvStatusReport, PresentationReply>;

struct BridgeAvailability {
  std::uint8_t status = 0;  // 0 unsupported, 1 and 2 busy, 3 available, 4 unavailable
  std::uint8_t version = 0;
};

// What share hands the bridge with every exchange: calling it makes the
// transition of the step at the moment the bridge acts (stage the content,
// claim the presentation) or only checks that the operation is current. Any
// thread; it never waits for a lock and never calls the bridge.
enum class CommitKind : std::uint8_t {
  StageContent = 0,
  ClaimPresentation = 1,
  CheckCurrent = 2,
  NativeCancel = 3
};
struct ShareCommit {
  CommitKind kind = CommitKind::CheckCurrent;
  std::function<std::expected<void, ExportError>()> run;
  [[nodiscard]] std::expected<void, ExportError> operator()() const { return run(); }
};

template <class T>
using BridgeResult = std::expected<T, BridgeFailure>;

// The platform bridge (shared ownership; called from runtime tasks). Every
// operation may complete late or never.
class ExportBridge {
 public:
  virtual ~ExportBridge() = default;
  virtual rt::Task<BridgeResult<ExportReply>> exchange(ExportRequest request) = 0;
  virtual rt::Task<BridgeResult<support::Json>> share_exchange(ExportRequest request,
                                                               ShareCommit commit) = 0;
  virtual rt::Task<BridgeResult<BridgeAvailability>> availability() = 0;
};

// ------------------------------------------------------------- session

inline constexpr std::chrono::seconds kStepBound{12};
inline constexpr std::chrono::seconds kProbeBound{3};
inline constexpr std::chrono::seconds NATIVE_CANCEL_BOUND{5};

struct ExportOperationState {
  std::optional<std::string> ticket;
  std::uint64_t staged_byte_length = 0;
  std::optional<std::string> staged_sha256;
  std::optional<ExportMetadata> metadata;
  bool presented = false;
  bool may_have_delivered = false;  // once true, never false again
  bool document_bound = true;
  ExportPhase phase = ExportPhase::Reserved;
};

class ExportSession {
 public:
  ExportSession(rt::Clock::time_point deadline, Uuid operation_id, std::uint64_t host_deadline_ns,
                ExportDocument document, SessionKind kind);

  const rt::Clock::time_point deadline;
  const Uuid operation_id;
  const std::uint64_t host_deadline_ns;
  const ExportDocument document;
  const SessionKind kind;

  rt::Guarded<std::optional<LiveKey>> live_key;
  rt::Guarded<ExportOperationState> state;
  bridged::SessionFlags flags;

  // The live key, or none when unset or its lock is broken.
  std::optional<LiveKey> current_key();
};

// One command's claim of its session's step; released when it goes.
using StepClaim = bridged::StepClaim<ExportSession>;

// ------------------------------------------------------------- broker

class NativeExportBroker;

#ifdef VELTARO_TEST_SEAMS
struct ExportTestSetup;
void install_test_setup(NativeExportBroker& broker, const ExportTestSetup& setup);
#endif

class NativeExportBroker : public std::enable_shared_from_this<NativeExportBroker> {
 public:
  NativeExportBroker();
  NativeExportBroker(const NativeExportBroker&) = delete;
  NativeExportBroker& operator=(const NativeExportBroker&) = delete;

  rt::Guarded<std::shared_ptr<ExportBridge>>& bridge() { return bridge_; }
  rt::Guarded<std::shared_ptr<ExportSession>>& slot() { return slot_; }
  const std::shared_ptr<wait::BridgeBusyCell>& busy() const { return busy_; }
  const HostClock& host_clock() const { return *host_clock_; }
  BridgeKind bridge_kind() const { return bridge_kind_.load(std::memory_order_acquire); }
  bool export_enabled() const { return export_enabled_.load(std::memory_order_acquire); }
  bool share_enabled() const { return share_enabled_.load(std::memory_order_acquire); }
  const wait::WaitTiming& timing() const { return timing_; }
  rt::Clock::time_point now() const { return timing_.source().now(); }

  // The bridge handle, or "invalidRequest" (broken lock) / "unsupported".
  [[nodiscard]] std::expected<std::shared_ptr<ExportBridge>, ExportError> export_bridge();
  [[nodiscard]] std::expected<std::shared_ptr<ExportBridge>, ExportError> ensure_export_enabled();

  [[nodiscard]] std::expected<std::shared_ptr<ExportSession>, ExportError> start_export_session(
      Uuid operation_id, ExportDocument document, SessionKind kind);
  // The current session of that kind named by the two texts.
  [[nodiscard]] std::expected<std::shared_ptr<ExportSession>, ExportError> find_session(
      std::string_view operation_id, std::string_view generation, SessionKind kind);
  bool operation_is_current(const std::shared_ptr<ExportSession>& session);
  std::uint64_t remaining_ms(const ExportSession& session) const;

  // Ends the operation (cancelled, expired, failed, or unknown after a
  // failed present); a second finish changes nothing and sends nothing.
  // True for the one call that ended the operation. The phase changes under
  // the state lock together with the active flag, so no reader sees an
  // inactive operation still in a running phase.
  bool finish_export_operation(const std::shared_ptr<ExportSession>& session, ExportPhase phase);
  void send_native_cancel(const std::shared_ptr<ExportSession>& session);

 private:
#ifdef VELTARO_TEST_SEAMS
  friend void install_test_setup(NativeExportBroker& broker, const ExportTestSetup& setup);
#endif
  rt::Guarded<std::shared_ptr<ExportBridge>> bridge_;
  std::shared_ptr<const HostClock> host_clock_;
  rt::Guarded<std::shared_ptr<ExportSession>> slot_;
  std::shared_ptr<wait::BridgeBusyCell> busy_;
  std::atomic<BridgeKind> bridge_kind_{BridgeKind::None};
  std::atomic<bool> export_enabled_{false};
  std::atomic<bool> share_enabled_{false};
  wait::WaitTiming timing_;
};

// ------------------------------------------------- checks on what comes in

inline constexpr std::uint64_t kMaxContentBytes = 33554432;
inline constexpr std::size_t kMaxContentBase64 = 44739244;
inline constexpr std::uint64_t kMaxPageCount = 1000;

// 36 characters that parse, not nil, equal to the canonical text once
// lower-cased (upper-case digits accepted, braced/URN/plain refused).
[[nodiscard]] std::expected<Uuid, ExportError> parse_canonical_uuid(std::string_view text);

struct ValidatedContent {
  std::string sha256;
  std::uint64_t byte_length = 0;
};
// Canonical standard Base64 of 1 byte to 32 MiB: a PDF with its header and
// end-of-file marker, or a CSV without NUL in valid UTF-8.
[[nodiscard]] std::expected<ValidatedContent, ExportError> validate_export_content(
    std::string_view content_base64, DocumentFormat format);
std::string default_export_file_name(const ExportDocument& document);
bool check_page_count(const ExportMetadata& metadata, DocumentFormat format);
// The metadata a report carries against the session's document, what
// prepare staged and what was accepted before.
bool check_report_metadata(const ExportMetadata& metadata, const ExportDocument& document,
                           const ExportOperationState& state);
std::optional<ExportMetadata> metadata_from_descriptor(const CsvDescriptor& descriptor);

// --------------------------------------------------------------- steps

// Every error after a command found its session carries the session's
// flag (true when its state lock is broken).
ExportError with_may_have_flag(ExportSession& session, ExportError error);
[[nodiscard]] std::expected<void, ExportError> claim_export_step(
    const std::shared_ptr<ExportSession>& session, std::optional<StepClaim>& claim);

rt::Task<std::expected<ExportReply, ExportError>> run_export_step(
    std::shared_ptr<NativeExportBroker> broker, std::shared_ptr<ExportSession> session,
    ExportRequest request);
// `session` null: capabilities' probe, always live.
rt::Task<std::expected<BridgeAvailability, ExportError>> probe_availability(
    std::shared_ptr<NativeExportBroker> broker, std::shared_ptr<ExportSession> session,
    rt::Clock::time_point bound);

// A report from the bridge, as verification reads it.
struct VerifiedReport {
  std::uint8_t version = 0;
  WireKey key;
  std::optional<std::string> ticket;
  std::optional<ExportMetadata> metadata;
  std::optional<ExportDocument> document;
  bool may_have = false;
  std::uint8_t phase = 0;
};
[[nodiscard]] std::expected<void, ExportError> verify_export_receipt(
    NativeExportBroker& broker, const std::shared_ptr<ExportSession>& session,
    VerifiedReport report);

// ------------------------------------------------------------ receipts

struct StatusReceiptData {
  LiveKey key;
  std::optional<ExportDocument> document;
  ExportPhase phase = ExportPhase::Reserved;
  std::optional<std::string> ticket;
  std::optional<ExportMetadata> metadata;
  bool may_have_delivered = false;
  std::uint64_t remaining_ms = 0;
};
[[nodiscard]] std::expected<StatusReceiptData, ExportError> export_status_receipt(
    NativeExportBroker& broker, const std::shared_ptr<ExportSession>& session);
shell::Json write_status_receipt(const StatusReceiptData& data);

// --------------------------------------------------------------- commands

inline constexpr std::uint8_t kExportVersion = 2;
inline constexpr std::uint8_t kAvailabilityVersion = 1;

shell::Json export_capabilities_record(BridgeKind kind, bool supported);

rt::Task<void> native_export_capabilities(shell::Invoke inv);
rt::Task<void> native_export_begin(shell::Invoke inv);
rt::Task<void> native_export_prepare(shell::Invoke inv);
rt::Task<void> native_export_status(shell::Invoke inv);
rt::Task<void> native_export_present(shell::Invoke inv);
rt::Task<void> native_export_cancel(shell::Invoke inv);

}  // namespace veltaro::core::native_export
