#pragma once
// Pieces the export and share halves of the module share.
#include <asio/experimental/awaitable_operators.hpp>
#include <memory>
#include <utility>

#include "veltaro/core/native_export.hpp"
#include "veltaro/support/try.hpp"

namespace veltaro::core::native_export::detail {

using wait::bounded_call;

inline constexpr std::string_view kBrokerField = "broker";
inline constexpr std::string_view kMainWindowLabel = "main";

// The keys of the page's arguments and of the records both halves answer.
inline constexpr std::string_view kArgVersion = "version";
inline constexpr std::string_view kArgOperationId = "operationId";
inline constexpr std::string_view kArgGeneration = "generation";
inline constexpr std::string_view kArgDocument = "document";
inline constexpr std::string_view kArgContent = "contentBase64";
inline constexpr std::string_view kArgTicket = "ticket";
inline constexpr std::string_view kArgRequest = "request";
inline constexpr std::string_view kKeyFamily = "family";
inline constexpr std::string_view kKeyKey = "key";
inline constexpr std::string_view kKeyPhase = "phase";
inline constexpr std::string_view kKeyMetadata = "metadata";
inline constexpr std::string_view kKeyMayHaveExported = "mayHaveExported";
inline constexpr std::string_view kKeyMayHaveShared = "mayHaveShared";
inline constexpr std::string_view kKeyRemainingMs = "remainingMs";
inline constexpr std::string_view kKeyCode = "code";
inline constexpr std::string_view kKeyMessage = "message";
inline constexpr std::string_view kKeyPlatform = "platform";
inline constexpr std::string_view kKeyImplemented = "implemented";
inline constexpr std::string_view kKeySupported = "supported";
inline constexpr std::string_view kKeyHardwareValidated = "hardwareValidated";
inline constexpr std::string_view kKeyFormats = "formats";
inline constexpr std::string_view kKeyMaxBytes = "maxBytes";
inline constexpr std::string_view kKeyTtlMs = "ttlMs";

// A step's output inside the module: the bridge's answer, or that it gave
// none within the bound.
template <class T>
using StepOutput = bridged::StepOutput<BridgeResult<T>>;

inline BridgeFailure bridge_failure(ExportErrorCode code) {
  BridgeFailure f;
  f.code = code;
  return f;
}

inline ExportError err(ExportErrorCode code, bool may = false) { return ExportError{code, may}; }

// Each attempt of a bridge call, bounded: a call still unanswered at
// `bound` reads as a timed-out `on_timeout`, and its late reply goes to
// `late`.
template <class T>
wait::NativeOperation<StepOutput<T>> bounded_bridge_call(
    std::function<rt::Task<StepOutput<T>>()> call, rt::Clock::time_point bound,
    wait::WaitTiming timing, ExportErrorCode on_timeout,
    wait::LateOutputHandler<StepOutput<T>> late) {
  using Out = StepOutput<T>;
  return [call = std::move(call), bound, timing, on_timeout, late = std::move(late)]() {
    return bounded_call<Out>(call, bound, timing,
                             Out{std::unexpected(bridge_failure(on_timeout)), true}, late);
  };
}

// Whether the session still holds the broker's current operation; a wait
// without a session has none to lose.
inline wait::LiveCheck operation_live_check(std::weak_ptr<NativeExportBroker> broker,
                                            std::shared_ptr<ExportSession> session) {
  return [broker = std::move(broker), session = std::move(session)] {
    if (!session) return true;
    auto b = broker.lock();
    return b && b->operation_is_current(session);
  };
}

// A watch that never signals (for waits that no session can cancel).
using bridged::quiet_cancel_watch;

bool key_matches(const WireKey& wire, const LiveKey& live);
[[nodiscard]] std::optional<LiveKey> parse_wire_key(const WireKey& wire);

// The share half of the native cancel (the export half is in session.cpp).
void send_share_cancel(const std::shared_ptr<NativeExportBroker>& broker,
                       const std::shared_ptr<ExportSession>& session,
                       const std::shared_ptr<ExportBridge>& bridge, LiveKey key,
                       rt::Clock::time_point bound, wait::InFlightClaim claim);

// A keyed command's session, found and claimed for its step.
struct Opened {
  std::shared_ptr<NativeExportBroker> broker;
  std::shared_ptr<ExportSession> session;
  std::optional<StepClaim> claim;

  // Releases the claim, then gives the refusal to answer: the claim goes
  // before the answer, since the page may call again at once.
  template <class Failure>
  [[nodiscard]] std::unexpected<Failure> refuse(Failure f) {
    claim.reset();
    return std::unexpected(std::move(f));
  }
};

// What the opening of a keyed command differs in between the export and
// the share half: the session kind, the enable check, and how the half
// tells an error without (`bare`) and with (`about`) the session it
// concerns.
template <class Failure>
struct KeyedHalf {
  SessionKind kind;
  std::expected<void, ExportError> (*ensure_enabled)(NativeExportBroker&);
  Failure (*bare)(ExportError);
  Failure (*about)(const std::shared_ptr<ExportSession>&, ExportError);
};

// Version, (enable), lookup, claim: the opening of prepare, status and
// present, once the command has held its window rule. `check_version()`
// answers the half's version rule.
template <class Failure, class CheckVersion>
std::expected<Opened, Failure> open_keyed(const KeyedHalf<Failure>& half,
                                          const std::shared_ptr<NativeExportBroker>& broker,
                                          std::string_view operation_id,
                                          std::string_view generation, bool needs_enable,
                                          const CheckVersion& check_version) {
  VELTARO_TRY_STEP(check_version());
  if (needs_enable) {
    if (auto ok = half.ensure_enabled(*broker); !ok) return std::unexpected(half.bare(ok.error()));
  }
  auto session = broker->find_session(operation_id, generation, half.kind);
  if (!session) return std::unexpected(half.bare(session.error()));
  Opened o{broker, *session, std::nullopt};
  if (auto ok = claim_export_step(o.session, o.claim); !ok)
    return std::unexpected(half.about(o.session, ok.error()));
  return o;
}

// What applying a bridge's status report differs in between the export and
// the share half.
struct ReportRules {
  std::uint8_t version;
  // Whether the operation is still the broker's, before the state is locked.
  std::expected<void, ExportError> (*check_current)(NativeExportBroker&,
                                                    const std::shared_ptr<ExportSession>&);
  // The same, under the state lock just before the report is applied.
  bool (*still_current)(NativeExportBroker&, const std::shared_ptr<ExportSession>&);
  ExportErrorCode broken_state;    // the answer when the state's lock is broken
  bool keep_unpresented_delivery;  // a delivery claimed before presenting still counts
  bool csv_rules;                  // a CSV-only bridge's phase rules apply
  bool no_ticket_once_delivered;   // a report's ticket is dropped once anything was delivered
};

// Checks a status report against the operation and applies it: true when it
// ended the operation.
[[nodiscard]] std::expected<bool, ExportError> apply_status_report(
    NativeExportBroker& broker, const std::shared_ptr<ExportSession>& session,
    VerifiedReport report, const ReportRules& rules);

// Finishes the operation when the command is dropped before it answers.
class DropGuard {
 public:
  DropGuard(std::shared_ptr<NativeExportBroker> b, std::shared_ptr<ExportSession> s)
      : broker_(std::move(b)), session_(std::move(s)) {}
  DropGuard(const DropGuard&) = delete;
  DropGuard& operator=(const DropGuard&) = delete;
  ~DropGuard() {
    if (broker_ && session_) broker_->finish_export_operation(session_, ExportPhase::Cancelled);
  }
  void disarm() { broker_.reset(); }

 private:
  std::shared_ptr<NativeExportBroker> broker_;
  std::shared_ptr<ExportSession> session_;
};

}  // namespace veltaro::core::native_export::detail
