#pragma once
// The ticketed print session: the page hands one PDF to the platform's
// print service through its `PrintBridge`: begin, prepare (the PDF),
// status (until the platform has prepared it and issued a ticket), present
// (the system print panel for that ticket), status again, or cancel.
//
// The session never claims more than the platform reported: once the
// print panel may have been shown, a local cancel, expiry or failure ends
// in "unknown" and every error and receipt says "mayHaveSubmitted" true.
//
// This desktop has no print bridge and the session's beta flag is clear,
// so the session is not enabled: begin, prepare and present answer
// "unsupported", and so do status and cancel for anything that passes the
// window and version checks.
//
// Locks: `bridge`, `slot`, a session's `live_key` and `state` are separate
// mutexes, never held across a wait or a bridge call. Where two are held at
// once the order is the session's `state`, then the broker's `slot` (a
// receipt checks the clock under the state lock, and that check looks at
// the slot); a session is never finished while either is held.
#include <atomic>
#include <chrono>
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
#include "veltaro/core/native_mobile_wait.hpp"
#include "veltaro/core/native_print_ios_wire.hpp"
#include "veltaro/runtime/channels.hpp"
#include "veltaro/runtime/guarded.hpp"
#include "veltaro/runtime/runtime.hpp"
#include "veltaro/shell/invoke.hpp"
#include "veltaro/support/uuid.hpp"

namespace veltaro::core::native_print_ios {

namespace mw = native_mobile_wait;

// ------------------------------------------------------------- constants

inline constexpr std::chrono::seconds kPrintStepBound{12};
inline constexpr std::chrono::seconds NATIVE_CANCEL_BOUND{5};
inline constexpr std::uint8_t kPrintVersion = 1;
inline constexpr std::uint64_t kMaxPdfBytes = 33554432;
inline constexpr std::size_t kMaxContentBase64Chars = 44739244;  // Base64 of kMaxPdfBytes
inline constexpr std::uint64_t kMaxPages = 1000;
inline constexpr std::string_view kTeacherIdentifier = "com.kestrix.veltaro.teacher";
inline constexpr std::string_view kMainWindowLabel = "main";

inline constexpr std::string_view kArgVersion = "version";
inline constexpr std::string_view kArgOperationId = "operationId";
inline constexpr std::string_view kArgGeneration = "generation";
inline constexpr std::string_view kArgContentBase64 = "contentBase64";
inline constexpr std::string_view kArgTicket = "ticket";

// Keys of the records the family writes and reads; the argument keys
// above stand for themselves in records too.
inline constexpr std::string_view kKeyPlatform = "platform";
inline constexpr std::string_view kKeyImplemented = "implemented";
inline constexpr std::string_view kKeySupported = "supported";
inline constexpr std::string_view kKeyHardwareValidated = "hardwareValidated";
inline constexpr std::string_view kKeyTeacherBetaEnabled = "teacherBetaEnabled";
inline constexpr std::string_view kKeyFormats = "formats";
inline constexpr std::string_view kKeyMaxBytes = "maxBytes";
inline constexpr std::string_view kKeyMaxPages = "maxPages";
inline constexpr std::string_view kKeyTtlMs = "ttlMs";
inline constexpr std::string_view kKeyRemainingMs = "remainingMs";
inline constexpr std::string_view kKeyPhase = "phase";
inline constexpr std::string_view kKeyMetadata = "metadata";
inline constexpr std::string_view kKeyMayHaveSubmitted = "mayHaveSubmitted";
inline constexpr std::string_view kKeyKey = "key";
inline constexpr std::string_view kKeyCode = "code";
inline constexpr std::string_view kKeyMessage = "message";

bool is_terminal(PrintPhase phase);

// ----------------------------------------------------------------- errors

enum class PrintErrorCode : std::uint8_t {
  Unsupported = 0,
  InvalidRequest = 1,
  InvalidResponse = 2,
  Busy = 3,
  Expired = 4,
  Cancelled = 5,
  Unavailable = 6,
};

std::string_view code_text(PrintErrorCode code);
std::string_view message_text(PrintErrorCode code);

struct PrintError {
  PrintErrorCode code = PrintErrorCode::InvalidResponse;
  // The bridge's own text, if it gave one: never shown to the page.
  std::string message;
  bool may_have_submitted = false;
};

// {"code", "message", "mayHaveSubmitted"} with the fixed text of the code.
shell::Json print_error_record(const PrintError& error);

// ------------------------------------------------------------ the bridge

struct BeginRequest {
  std::string operation_id;
  std::string generation;
  std::string host_deadline;  // decimal nanoseconds
};
struct PrepareRequest {
  std::string content_base64;
  std::string sha256;
  WireKey key;
};
struct StatusRequest {
  WireKey key;
};
struct PresentRequest {
  std::string ticket;
  WireKey key;
};
struct CancelRequest {
  WireKey key;
};
using PrintRequest =
    std::variant<BeginRequest, PrepareRequest, StatusRequest, PresentRequest, CancelRequest>;

// What the platform side may ask while it works: for a step, the session's
// remaining milliseconds or the error that stops it; for the native cancel,
// success until the cancel's deadline, "expired" after it.
using PrintStepGuard = std::function<std::expected<std::uint64_t, PrintError>()>;

// A reply is a JSON value, read as the wire record the step expects.
using PrintOutcome = std::expected<shell::Json, PrintError>;

class PrintBridge {
 public:
  virtual ~PrintBridge() = default;
  // Runs on the async runtime; may never complete.
  virtual rt::Task<PrintOutcome> call(PrintRequest request, PrintStepGuard guard) = 0;
};

// -------------------------------------------------------------- sessions

using bridged::LiveKey;

struct Staged {
  std::string sha256;
  std::uint64_t byte_length = 0;
};

struct PrintSessionState {
  std::optional<Staged> staged;
  std::optional<std::string> ticket;
  std::optional<PrintMetadata> metadata;
  bool presented = false;
  bool may_have_submitted = false;  // once true, never false again
  PrintPhase phase = PrintPhase::Reserved;
};

struct PrintSession {
  PrintSession(rt::Clock::time_point deadline, support::Uuid operation_id,
               std::uint64_t host_deadline_ns, std::uint64_t first_host_nanos);

  const rt::Clock::time_point deadline;
  const support::Uuid operation_id;
  const std::uint64_t host_deadline_ns;
  std::atomic<std::uint64_t> last_host_nanos;
  rt::Guarded<std::optional<LiveKey>> live_key;
  rt::Guarded<PrintSessionState> state;
  std::atomic<bool> check_lock{false};
  std::atomic<int> own_checks_waiting{0};  // the session's own checks waiting for `check_lock`
  bridged::SessionFlags flags;
};

// The shared record behind the managed `NativeIOSPrintBroker`.
struct PrintBroker {
  explicit PrintBroker(std::shared_ptr<const HostClock> host_clock);

  rt::Guarded<std::shared_ptr<PrintBridge>> bridge;
  const std::shared_ptr<const HostClock> host_clock;
  rt::Guarded<std::shared_ptr<PrintSession>> slot;
  const std::shared_ptr<mw::BridgeBusyCell> busy;
  std::atomic<std::uint8_t> begin_claimed{0};
  std::atomic<std::uint8_t> platform_enabled{1};
  std::atomic<std::uint8_t> beta_enabled{0};
  // The product's clock; tests inject their own.
  mw::WaitTiming timing;

  rt::Clock::time_point now() const { return timing.source().now(); }
};

// The managed state: a handle to one shared record.
struct NativeIOSPrintBroker {
  std::shared_ptr<PrintBroker> record;
};

// Idle, platform flag set, beta flag clear, no bridge.
NativeIOSPrintBroker new_ios_print_broker(std::shared_ptr<const HostClock> host_clock);

// ---------------------------------------------------------------- commands

rt::Task<void> native_ios_print_capabilities(shell::Invoke inv);
rt::Task<void> native_ios_print_begin(shell::Invoke inv);
rt::Task<void> native_ios_print_prepare(shell::Invoke inv);
rt::Task<void> native_ios_print_status(shell::Invoke inv);
rt::Task<void> native_ios_print_present(shell::Invoke inv);
rt::Task<void> native_ios_print_cancel(shell::Invoke inv);

#ifdef VELTARO_TEST_SEAMS
// Test builds only: a broker with a bridge, host clock, clock and beta flag
// of the test's choosing, and switching the flag afterwards.
namespace test {
std::shared_ptr<PrintBroker> make_print_broker(std::shared_ptr<PrintBridge> bridge,
                                               std::shared_ptr<const HostClock> host_clock,
                                               mw::WaitTiming timing, bool beta_enabled);
void set_beta_enabled(PrintBroker& broker, bool enabled);
}  // namespace test
#endif

}  // namespace veltaro::core::native_print_ios
