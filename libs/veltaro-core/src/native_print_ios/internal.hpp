#pragma once
// What the print files share: the session machinery the commands drive and
// the checks of what the page sends.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "veltaro/core/native_print_ios.hpp"
#include "veltaro/support/try.hpp"

namespace veltaro::core::native_print_ios {

using shell::Invoke;
using shell::Json;
using support::Uuid;
using Code = PrintErrorCode;
namespace wire = bridged_wire;
using bridged::read_live_key;

namespace detail {

using BrokerPtr = std::shared_ptr<PrintBroker>;
using SessionPtr = std::shared_ptr<PrintSession>;
template <class T>
using Result = std::expected<T, PrintError>;
using StepClaim = bridged::StepClaim<PrintSession>;

// Who asks: the session's own code, or the platform through its guard.
enum class Asker : std::uint8_t { Session, Platform };

// ------------------------------------------------------------------ checks

// PDF content as the page sends it: strict Base64 of 1 byte to 32 MiB,
// starting "%PDF-" and ending "%%EOF" within its last 1024 bytes (trailing
// white space aside).
[[nodiscard]] std::optional<std::string> check_pdf_content(const std::string& text);

// ------------------------------------------------------- session machinery

PrintError err(Code code, bool may = false);
// Exactly 36 characters, a non-nil UUID, byte for byte its canonical text.
[[nodiscard]] std::optional<Uuid> print_id(std::string_view text);
WireKey wire_key(const LiveKey& key);
bool key_is(const WireKey& key, const LiveKey& live);
// The session's `may_have_submitted`; a broken state counts as true.
bool may_have_submitted(PrintSession& session);
bool session_enabled_flags(const PrintBroker& broker);
[[nodiscard]] Result<std::shared_ptr<PrintBridge>> enabled_check(PrintBroker& broker);
// Active, before its deadline and still the one in the slot.
bool is_current(PrintBroker& broker, PrintSession& session);
// The session's remaining milliseconds in both clocks, or why it cannot go
// on. The host clock must move forward and stay below the host deadline.
[[nodiscard]] Result<std::uint64_t> print_session_status(PrintBroker& broker, PrintSession& session,
                                                         Asker asker = Asker::Session);
// Ends the session unless it already ended (as "unknown" once the job may
// have been submitted) and sends the one native cancel. Never call with
// `slot` or the session's `state` held.
void finish_print_session(const BrokerPtr& broker, const SessionPtr& session, PrintPhase phase);
// Ends the session by the error (unless it is "busy") and adds what the
// session knows about a possible submission.
PrintError print_step_error(const BrokerPtr& broker, const SessionPtr& session, PrintError error);
void spawn_expiry(const BrokerPtr& broker, const SessionPtr& session);
// The command's claim of the session's step; busy while another holds it.
[[nodiscard]] Result<StepClaim> claim_step(const SessionPtr& session);
[[nodiscard]] Result<SessionPtr> find_print_session(PrintBroker& broker,
                                                    std::string_view operation_id,
                                                    std::string_view generation);
// The session's receipt. The clock check runs under the state lock, so the
// phase shown and the time left belong together.
[[nodiscard]] Result<Json> session_receipt(PrintBroker& broker, PrintSession& session);
// The session's receipt, its error carrying what the session knows.
[[nodiscard]] Result<Json> session_receipt_or_may(PrintBroker& broker, PrintSession& session);
[[nodiscard]] Result<Json> unknown_print_receipt(std::string_view operation_id,
                                                 std::string_view generation);
// One request on the bridge, bounded by kPrintStepBound and the session's
// deadline. Errors have gone through print_step_error where the session
// must end; launch errors only carry what the session knows.
[[nodiscard]] rt::Task<Result<Json>> native_step(BrokerPtr broker, SessionPtr session,
                                                 PrintRequest request);
// Validates a status report and moves the session only as far as it can
// be trusted.
[[nodiscard]] Result<Json> apply_print_status(const BrokerPtr& broker, const SessionPtr& session,
                                              const PrintWireStatus& report);

}  // namespace detail
}  // namespace veltaro::core::native_print_ios
