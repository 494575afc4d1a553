// The export broker, its session slot, native steps, finishing, expiry and
// the verification of status reports.
#include <asio/experimental/awaitable_operators.hpp>

#include "internal.hpp"
#include "veltaro/support/try.hpp"

namespace veltaro::core::native_export {

using namespace detail;

namespace {

// A CSV-only bridge gets no session whose host deadline is 2^63 nanoseconds or more, which is
// beyond the signed 64-bit range. A host clock reading of zero is also refused.
constexpr std::uint64_t kCsvOnlyHostLimit = std::uint64_t{1} << 63;

// A late step reply: record a reservation's key if none is known yet (so
// the native cancel reaches the bridge), then end the operation.
void apply_late_reply(const std::weak_ptr<NativeExportBroker>& weak_broker,
                      const std::shared_ptr<ExportSession>& session,
                      StepOutput<ExportReply> output) {
  if (output.timed_out) return;  // the command that gave up decides
  auto broker = weak_broker.lock();
  if (!broker) return;
  // Only a successful reply can carry a reservation key. A failed reply still ends the operation
  // below.
  if (output.outcome) {
    // A key counts only when the reply type fits the bridge kind. A ReservationReply counts from a
    // PDF-and-CSV bridge and a CsvReservationReply from a CSV-only bridge. Any other pairing
    // leaves the key null, so nothing is recorded.
    const WireKey* key = nullptr;
    const auto kind = broker->bridge_kind();
    if (auto* r = std::get_if<ReservationReply>(&*output.outcome);
        r && kind == BridgeKind::PdfAndCsv)
      key = &r->key;
    if (auto* r = std::get_if<CsvReservationReply>(&*output.outcome);
        r && kind == BridgeKind::CsvOnly)
      key = &r->key;
    if (key != nullptr) {
      auto parsed = parse_wire_key(*key);
      // A key for another operation id is ignored. A well-formed key is still checked against this
      // session.
      if (parsed && parsed->operation_id == session->operation_id) {
        // The key is written only when the session has none yet. If the live-key lock cannot be
        // taken, nothing is written.
        if (auto live = session->live_key.lock(); live && !**live) **live = *parsed;
      }
    }
  }
  // Always finishes as Cancelled. finish_export_operation turns this into Unknown when delivery
  // may already have happened, and it sends the native cancel using any key recorded just above.
  broker->finish_export_operation(session, ExportPhase::Cancelled);
}

}  // namespace

namespace detail {

// Both ids must parse as canonical UUIDs. If either fails, the whole key is rejected.
std::optional<LiveKey> parse_wire_key(const WireKey& wire) {
  auto op = parse_canonical_uuid(wire.operation_id);
  auto gen = parse_canonical_uuid(wire.generation);
  if (!op || !gen) return std::nullopt;
  return LiveKey{*op, *gen};
}

// A wire key that does not parse never matches any live key.
bool key_matches(const WireKey& wire, const LiveKey& live) {
  auto parsed = parse_wire_key(wire);
  return parsed && *parsed == live;
}

}  // namespace detail

// ------------------------------------------------------------- errors

std::string_view export_error_code_text(ExportErrorCode code) {
  // These are the wire names of the error codes that the page receives in the code field.
  switch (code) {
    case ExportErrorCode::Unsupported:
      return "unsupported";
    case ExportErrorCode::InvalidRequest:
      return "invalidRequest";
    case ExportErrorCode::Busy:
      return "busy";
    case ExportErrorCode::Expired:
      return "expired";
    case ExportErrorCode::Cancelled:
      return "cancelled";
    case ExportErrorCode::InvalidResponse:
      return "invalidResponse";
    case ExportErrorCode::Unavailable:
      return "unavailable";
  }
  // An enum value outside the listed cases reads as invalidRequest.
  return "invalidRequest";
}

// These are user-facing messages, one per code, sent next to the code text.
std::string_view export_error_message(ExportErrorCode code) {
  switch (code) {
    case ExportErrorCode::Unsupported:
      return "当前设备的受保护文件导出尚未启用";
    case ExportErrorCode::InvalidRequest:
      return "导出操作无效或已失效";
    case ExportErrorCode::Busy:
      return "导出操作仍在处理中，请稍后核对状态";
    case ExportErrorCode::Expired:
      return "本次导出已过期，请核对文件是否已经导出";
    case ExportErrorCode::Cancelled:
      return "本地导出操作已取消；不撤回可能已导出的文件";
    case ExportErrorCode::InvalidResponse:
      return "无法验证系统导出回执，请核对文件";
    case ExportErrorCode::Unavailable:
      return "系统导出服务当前不可用";
  }
  // Out-of-range values get the invalidRequest message, matching the code text fallback.
  return "导出操作无效或已失效";
}

// The error record has three keys: code, message and mayHaveExported.
shell::Json write_export_error(const ExportError& error) {
  shell::Json j = shell::Json::object();
  j.emplace(kKeyCode, export_error_code_text(error.code));
  j.emplace(kKeyMessage, export_error_message(error.code));
  j.emplace(kKeyMayHaveExported, error.may_have_exported);
  return j;
}

// Maps a wait's stop reason one to one onto an export error, with the may-have flag left false.
ExportError export_stop_error(wait::WaitStop stop) {
  switch (stop) {
    case wait::WaitStop::Busy:
      return err(ExportErrorCode::Busy);
    case wait::WaitStop::Cancelled:
      return err(ExportErrorCode::Cancelled);
    case wait::WaitStop::Expired:
      return err(ExportErrorCode::Expired);
    case wait::WaitStop::Unavailable:
      return err(ExportErrorCode::Unavailable);
  }
  // A stop value outside the listed cases is reported as Unavailable.
  return err(ExportErrorCode::Unavailable);
}

// ------------------------------------------------------------- session

ExportSession::ExportSession(rt::Clock::time_point deadline_, Uuid operation_id_,
                             std::uint64_t host_deadline_ns_, ExportDocument document_,
                             SessionKind kind_)
    : deadline(deadline_),
      operation_id(operation_id_),
      host_deadline_ns(host_deadline_ns_),
      document(document_),
      kind(kind_),
      live_key(std::nullopt) {}

std::optional<LiveKey> ExportSession::current_key() { return bridged::read_live_key(*this); }

// When the state lock cannot be taken, the error says the file may have been exported. It never
// claims that nothing was delivered.
ExportError with_may_have_flag(ExportSession& session, ExportError error) {
  auto st = session.state.lock();
  error.may_have_exported = st ? (*st)->may_have_delivered : true;
  return error;
}

// Only one step can hold a session's claim. A second caller gets Busy, and its claim is left
// untouched.
std::expected<void, ExportError> claim_export_step(const std::shared_ptr<ExportSession>& session,
                                                   std::optional<StepClaim>& claim) {
  auto taken = StepClaim::take(session);
  if (!taken) return std::unexpected(err(ExportErrorCode::Busy));
  claim.emplace(std::move(*taken));
  return {};
}

// ------------------------------------------------------------- broker

NativeExportBroker::NativeExportBroker()
    : bridge_(nullptr),
      host_clock_(absent_host_clock()),
      slot_(nullptr),
      busy_(wait::new_shared_cell()) {}

// A broken bridge lock answers InvalidRequest. A lock that holds no bridge answers Unsupported.
std::expected<std::shared_ptr<ExportBridge>, ExportError> NativeExportBroker::export_bridge() {
  auto g = bridge_.lock();
  if (!g) return std::unexpected(err(ExportErrorCode::InvalidRequest));
  if (!**g) return std::unexpected(err(ExportErrorCode::Unsupported));
  return **g;
}

// The enabled flag and the bridge kind are checked first. A disabled module therefore answers
// Unsupported even when a bridge is installed.
std::expected<std::shared_ptr<ExportBridge>, ExportError>
NativeExportBroker::ensure_export_enabled() {
  if (!export_enabled() || bridge_kind() == BridgeKind::None)
    return std::unexpected(err(ExportErrorCode::Unsupported));
  return export_bridge();
}

std::expected<std::shared_ptr<ExportSession>, ExportError> NativeExportBroker::start_export_session(
    Uuid operation_id, ExportDocument document, SessionKind kind) {
  // Each failure has its own answer. An unreadable host clock gives Unavailable, and a host
  // deadline that cannot be computed gives InvalidRequest.
  auto reading = host_clock_->monotonic_nanos();
  if (!reading) return std::unexpected(err(ExportErrorCode::Unavailable));
  // Two deadlines are tracked: one on the runtime clock and one on the host's monotonic clock.
  // operation_is_current requires both to lie ahead.
  const auto deadline = now() + OPERATION_TTL;
  auto host_deadline = host_deadline_after(*reading);
  if (!host_deadline) return std::unexpected(err(ExportErrorCode::InvalidRequest));
  if (bridge_kind() == BridgeKind::CsvOnly &&
      (*reading == 0 || *host_deadline >= kCsvOnlyHostLimit)) {
    return std::unexpected(err(ExportErrorCode::InvalidRequest));
  }
  auto session =
      std::make_shared<ExportSession>(deadline, operation_id, *host_deadline, document, kind);

  std::shared_ptr<ExportSession> replaced;
  {
    auto slot = slot_.lock();
    if (!slot) return std::unexpected(err(ExportErrorCode::InvalidRequest));
    const auto& current = **slot;
    // A session counts as blocking only while it is active and before its deadline. A session that
    // is still flagged active after its deadline is replaced. Any step in flight, from any
    // session, also answers Busy.
    if ((current && current->flags.is_active() && now() < current->deadline) ||
        wait::is_in_flight(*busy_, wait::InFlightFlag::Step)) {
      return std::unexpected(err(ExportErrorCode::Busy));
    }
    // The new session takes the slot under the lock. The old one is kept so it can be finished
    // after the lock is released.
    replaced = std::exchange(**slot, session);
  }
  // Finished only now: finishing takes the old session's state lock, and a
  // status report may hold that lock while it asks whether its session is
  // still in the slot.
  if (replaced) finish_export_operation(replaced, ExportPhase::Expired);

  // The expiry callback finishes the session as Expired. finish_export_operation is a no-op on an
  // already terminal state, apart from signalling and cancelling again.
  bridged::spawn_session_expiry(
      shared_from_this(), session, timing_,
      [](const std::shared_ptr<NativeExportBroker>& b, const std::shared_ptr<ExportSession>& s) {
        b->finish_export_operation(s, ExportPhase::Expired);
      });
  return session;
}

std::expected<std::shared_ptr<ExportSession>, ExportError> NativeExportBroker::find_session(
    std::string_view operation_id, std::string_view generation, SessionKind kind) {
  // Malformed ids answer InvalidRequest with the may-have flag false. Every other miss below
  // carries true.
  auto op = parse_canonical_uuid(operation_id);
  auto gen = parse_canonical_uuid(generation);
  if (!op || !gen) return std::unexpected(err(ExportErrorCode::InvalidRequest, false));
  const auto not_found = err(ExportErrorCode::InvalidRequest, true);
  auto slot = slot_.lock();
  if (!slot) return std::unexpected(not_found);
  auto session = **slot;
  // The slot holds a single session. A session of the other kind, or none at all, reads as not
  // found.
  if (!session || session->kind != kind) return std::unexpected(not_found);
  auto key = session->live_key.lock();
  // A session that has no key yet cannot be found. Both the operation id and the generation must
  // match.
  if (!key || !**key || !(***key == LiveKey{*op, *gen})) return std::unexpected(not_found);
  return session;
}

bool NativeExportBroker::operation_is_current(const std::shared_ptr<ExportSession>& session) {
  // Being current needs four things: the session is active, the runtime deadline has not passed,
  // the host clock is readable and below the host deadline, and the session still sits in the
  // slot. A failed clock read counts as not current.
  if (!session->flags.is_active() || now() >= session->deadline) return false;
  auto reading = host_clock_->monotonic_nanos();
  if (!reading || *reading >= session->host_deadline_ns) return false;
  auto slot = slot_.lock();
  return slot && **slot == session;
}

std::uint64_t NativeExportBroker::remaining_ms(const ExportSession& session) const {
  // The remaining time is computed from both clocks and both deadlines together.
  return core::remaining_ms(host_clock_->monotonic_nanos(), session.host_deadline_ns, now(),
                            session.deadline);
}

// Returns true only for the caller that flips active from true to false, so concurrent finishers
// see a single true.
bool NativeExportBroker::finish_export_operation(const std::shared_ptr<ExportSession>& session,
                                                 ExportPhase phase) {
  bool ended = false;
  {
    auto st = session->state.lock();
    ended = session->flags.active.exchange(false, std::memory_order_acq_rel);
    // A terminal phase is left as it is. Otherwise the given phase is recorded, or Unknown when
    // something may have been delivered, and any ticket is dropped.
    if (st && !is_terminal((*st)->phase)) {
      (*st)->phase = (*st)->may_have_delivered ? ExportPhase::Unknown : phase;
      (*st)->ticket.reset();
    }
  }
  // Signalling and the native cancel happen after the state lock is released.
  session->flags.signal_cancel();
  send_native_cancel(session);
  return ended;
}

void NativeExportBroker::send_native_cancel(const std::shared_ptr<ExportSession>& session) {
  // When there is no key to cancel, no bridge call is made.
  auto key = bridged::take_native_cancel(*session);
  if (!key) return;
  auto bridge = export_bridge();
  if (!bridge) return;
  const auto bound = now() + NATIVE_CANCEL_BOUND;
  // Only one native cancel may be in flight at a time across the broker. A second one is dropped
  // rather than queued.
  auto claim = wait::InFlightClaim::try_claim(busy_, wait::InFlightFlag::Cancel);
  if (!claim) return;
  if (session->kind == SessionKind::Share) {
    send_share_cancel(shared_from_this(), session, *bridge, *key, bound, std::move(*claim));
    return;
  }
  using Out = StepOutput<ExportReply>;
  // The request sits behind a shared_ptr so the copyable call can hold it and move it out when it
  // is invoked.
  auto request = std::make_shared<ExportRequest>(CancelRequest{*key});
  std::function<rt::Task<Out>()> call = [b = *bridge, request] {
    return bridged::step_output_of(b->exchange(std::move(*request)));
  };
  // There is no late handler: a reply that arrives after the bound is discarded.
  auto factory = bounded_bridge_call<ExportReply>(std::move(call), bound, timing_,
                                                  ExportErrorCode::Unavailable, nullptr);
  // The cancel's reply says nothing the operation needs: dropped unread.
  auto [tx, rx] = wait::make_delivery<Out>(nullptr);
  // The bounded call runs under the cancel claim. Its live check is always true and its watch
  // never fires, so only the bound ends it.
  rt::spawn_detached(wait::mobile_wait(
      wait::MobileWaitTask<Out>{bound, std::move(*claim), std::move(factory), quiet_cancel_watch(),
                                [] { return true; }, std::move(tx), timing_}));
  // The receiving side is awaited in a detached task only so the delivery completes. Its result is
  // thrown away.
  auto waiting = wait::wait_delivery(
      std::move(rx), bound, quiet_cancel_watch(), [] { return true; }, timing_);
  rt::spawn_detached([](rt::Task<std::expected<Out, wait::WaitStop>> w) -> rt::Task<void> {
    (void)co_await std::move(w);
  }(std::move(waiting)));
}

// --------------------------------------------------------------- steps

rt::Task<std::expected<ExportReply, ExportError>> run_export_step(
    std::shared_ptr<NativeExportBroker> broker, std::shared_ptr<ExportSession> session,
    ExportRequest request) {
  using Out = StepOutput<ExportReply>;
  // A stale session is finished as Expired before any bridge call is made.
  if (!broker->operation_is_current(session)) {
    broker->finish_export_operation(session, ExportPhase::Expired);
    co_return std::unexpected(with_may_have_flag(*session, err(ExportErrorCode::Expired)));
  }
  auto bridge = broker->export_bridge();
  if (!bridge) co_return std::unexpected(with_may_have_flag(*session, bridge.error()));
  // The step ends at whichever comes first: now plus kStepBound, or the session deadline.
  const auto bound = std::min(broker->now() + kStepBound, session->deadline);
  const auto timing = broker->timing();

  std::weak_ptr<NativeExportBroker> weak_broker = broker;
  // Replies that arrive after this command stopped waiting are routed to apply_late_reply.
  wait::LateOutputHandler<Out> late = [weak_broker, session](Out out) {
    apply_late_reply(weak_broker, session, std::move(out));
  };
  wait::LiveCheck live = operation_live_check(weak_broker, session);
  auto shared_request = std::make_shared<ExportRequest>(std::move(request));
  std::function<rt::Task<Out>()> call = [b = *bridge, shared_request] {
    return bridged::step_output_of(b->exchange(std::move(*shared_request)));
  };
  auto factory = bounded_bridge_call<ExportReply>(std::move(call), bound, timing,
                                                  ExportErrorCode::Expired, late);
  // The step takes the broker-wide Step flag. If the launch fails, its stop reason is mapped to an
  // export error.
  auto rx = wait::launch_mobile_wait<Out>(broker->busy(), wait::InFlightFlag::Step, bound,
                                          std::move(factory), session->flags.cancel_watch(), live,
                                          late, timing);
  if (!rx) co_return std::unexpected(with_may_have_flag(*session, export_stop_error(rx.error())));

  // If the coroutine is destroyed while it is suspended here, the guard finishes the operation as
  // Cancelled. Once the wait resumes, the guard is disarmed.
  DropGuard guard(broker, session);
  auto waiting =
      wait::wait_delivery(std::move(*rx), bound, session->flags.cancel_watch(), live, timing);
  auto got = co_await std::move(waiting);
  guard.disarm();
  if (!got) co_return std::unexpected(with_may_have_flag(*session, export_stop_error(got.error())));
  // A call that was still unanswered at the bound reads as Expired.
  if (got->timed_out)
    co_return std::unexpected(with_may_have_flag(*session, err(ExportErrorCode::Expired)));
  // A bridge failure passes its own code through, together with the session's may-have flag.
  if (!got->outcome)
    co_return std::unexpected(with_may_have_flag(*session, err(got->outcome.error().code)));
  // The operation stopped being current while the reply was on its way. The reply is then handled
  // like a late one, recording its key and finishing the operation, and the command answers
  // Cancelled.
  if (!broker->operation_is_current(session)) {
    apply_late_reply(broker, session, std::move(*got));
    co_return std::unexpected(with_may_have_flag(*session, err(ExportErrorCode::Cancelled)));
  }
  co_return std::move(*got->outcome);
}

// The session may be null. In that case the live check is always true and the cancel watch never
// fires.
rt::Task<std::expected<BridgeAvailability, ExportError>> probe_availability(
    std::shared_ptr<NativeExportBroker> broker, std::shared_ptr<ExportSession> session,
    rt::Clock::time_point bound) {
  using Out = StepOutput<BridgeAvailability>;
  VELTARO_CO_TRY(bridge, broker->export_bridge());
  const auto timing = broker->timing();
  std::weak_ptr<NativeExportBroker> weak_broker = broker;
  wait::LiveCheck live = operation_live_check(weak_broker, session);
  auto cancel = session ? session->flags.cancel_watch() : quiet_cancel_watch();
  std::function<rt::Task<Out>()> call = [b = *bridge] {
    return bridged::step_output_of(b->availability());
  };
  auto factory = bounded_bridge_call<BridgeAvailability>(std::move(call), bound, timing,
                                                         ExportErrorCode::Expired, nullptr);
  auto rx = wait::launch_mobile_wait<Out>(broker->busy(), wait::InFlightFlag::Step, bound,
                                          std::move(factory), cancel, live, nullptr, timing);
  if (!rx) co_return std::unexpected(export_stop_error(rx.error()));
  auto waiting = wait::wait_delivery(std::move(*rx), bound, cancel, live, timing);
  auto got = co_await std::move(waiting);
  if (!got) co_return std::unexpected(export_stop_error(got.error()));
  if (got->timed_out) co_return std::unexpected(err(ExportErrorCode::Expired));
  if (!got->outcome) co_return std::unexpected(err(got->outcome.error().code));
  const auto a = *got->outcome;
  // A reply with the wrong version is refused before its status is read.
  if (a.version != kAvailabilityVersion)
    co_return std::unexpected(err(ExportErrorCode::InvalidResponse));
  // Only status 3 yields the availability. Statuses 0, 1, 2 and 4 map to errors, and any other
  // value is an invalid response.
  switch (a.status) {
    case 0:
      co_return std::unexpected(err(ExportErrorCode::Unsupported));
    case 1:
    case 2:
      co_return std::unexpected(err(ExportErrorCode::Busy));
    case 3:
      co_return a;
    case 4:
      co_return std::unexpected(err(ExportErrorCode::Unavailable));
    default:
      co_return std::unexpected(err(ExportErrorCode::InvalidResponse));
  }
}

// ---------------------------------------------------------- verification

namespace detail {

std::expected<bool, ExportError> apply_status_report(NativeExportBroker& broker,
                                                     const std::shared_ptr<ExportSession>& session,
                                                     VerifiedReport report,
                                                     const ReportRules& rules) {
  // Every rule failure below answers InvalidResponse. The exceptions are a missing live key, a
  // broken state lock and a session that stops being current under the lock.
  const auto refuse = std::unexpected(err(ExportErrorCode::InvalidResponse));
  const auto kind = broker.bridge_kind();
  if (report.version != rules.version) return refuse;
  // Any phase number above Unknown's is refused before the cast, so only known enum values are
  // converted.
  if (report.phase > static_cast<std::uint8_t>(ExportPhase::Unknown)) return refuse;
  const auto phase = static_cast<ExportPhase>(report.phase);

  auto parsed_key = parse_wire_key(report.key);
  if (!parsed_key) return refuse;
  // If the session has no key yet, there is nothing to report on, and the answer is InvalidRequest
  // rather than InvalidResponse.
  auto live_key = session->current_key();
  if (!live_key) return std::unexpected(err(ExportErrorCode::InvalidRequest));
  if (!(*parsed_key == *live_key)) return refuse;
  VELTARO_TRY_STEP(rules.check_current(broker, session));
  if (report.ticket) {
    auto t = parse_canonical_uuid(*report.ticket);
    if (!t) return refuse;
    // The ticket is stored in canonical form, so a later comparison with a re-reported ticket
    // matches exactly.
    report.ticket = t->canonical();
  }

  auto st = session->state.lock();
  if (!st) return std::unexpected(err(rules.broken_state));
  ExportOperationState& s = **st;
  // Once the state is terminal, every report is refused.
  if (is_terminal(s.phase)) return refuse;
  if (phase == ExportPhase::Unknown && !report.may_have) return refuse;
  // A delivery claimed before presenting is refused. Under rules that keep such claims, it still
  // marks the operation as possibly delivered, so finishing later gives Unknown.
  if (report.may_have && !s.presented) {
    if (rules.keep_unpresented_delivery) s.may_have_delivered = true;
    return refuse;
  }
  // The CSV phase rules apply only when the rules ask for them and the bridge really is CSV-only.
  const bool csv_only = rules.csv_rules && kind == BridgeKind::CsvOnly;
  const bool csv_cancelled = csv_only && phase == ExportPhase::SystemReportedCancelled;
  if (csv_only && phase == ExportPhase::SystemReportedExported) return refuse;
  if (!csv_only && phase == ExportPhase::DescriptorVerified) return refuse;
  if (csv_cancelled && report.metadata) return refuse;

  bool verified = false;
  // A report without a document can only be Unknown with delivery claimed, and it may carry
  // neither metadata nor a ticket.
  if (!report.document) {
    if (phase != ExportPhase::Unknown || !report.may_have || report.metadata || report.ticket)
      return refuse;
  } else {
    if (!(*report.document == session->document)) return refuse;
    if (report.metadata) {
      // Only metadata that passes check_report_metadata against the session's document and state
      // counts as verified.
      if (!check_report_metadata(*report.metadata, session->document, s)) return refuse;
      verified = true;
    }
  }
  // Once metadata is held, a report without metadata is refused. The exceptions are Unknown and a
  // CSV-only cancel.
  if (!report.metadata && s.metadata && phase != ExportPhase::Unknown && !csv_cancelled)
    return refuse;
  const auto p = static_cast<std::uint8_t>(phase);
  // Phase numbers 2 through 6 require verified metadata, except for a CSV-only cancel.
  if (p >= 2 && p <= 6 && !verified && !csv_cancelled) return refuse;
  // A ticket must be present exactly when the phase is Prepared.
  if (report.ticket.has_value() != (phase == ExportPhase::Prepared)) return refuse;

  bool keep_phase = false;
  switch (phase) {
    case ExportPhase::Prepared:
      // A Prepared report cannot change a ticket already held. After presenting, a repeated
      // Prepared is accepted without moving the phase back.
      if (s.ticket && *s.ticket != *report.ticket) return refuse;
      keep_phase = s.presented;
      break;
    case ExportPhase::Presenting:
    case ExportPhase::SystemReportedExported:
    case ExportPhase::SystemReportedCancelled:
    case ExportPhase::DescriptorVerified:
      if (!s.presented || !report.may_have) return refuse;
      break;
    case ExportPhase::Reserved:
    case ExportPhase::Preparing:
      if (report.may_have || verified) return refuse;
      break;
    default:
      break;
  }
  // Phases move forward, with the floor capped at 4. For example, with the state at 6, a report of
  // 4 passes because min(6, 4) is 4, but a report of 3 is refused.
  if (!keep_phase && p < std::min<std::uint8_t>(static_cast<std::uint8_t>(s.phase), 4))
    return refuse;

  // This is checked under the state lock, just before any change is made.
  if (!rules.still_current(broker, session)) return std::unexpected(err(ExportErrorCode::Expired));
  // The may-have flag never goes back to false.
  s.may_have_delivered = s.may_have_delivered || report.may_have;
  if (!keep_phase) {
    ExportPhase next = phase;
    // Once something may have been delivered, Cancelled, Expired and Failed are recorded as
    // Unknown.
    if (s.may_have_delivered && (next == ExportPhase::Cancelled || next == ExportPhase::Expired ||
                                 next == ExportPhase::Failed)) {
      next = ExportPhase::Unknown;
    }
    s.phase = next;
    s.ticket =
        rules.no_ticket_once_delivered && s.may_have_delivered ? std::nullopt : report.ticket;
  }
  // A report without a document unbinds the document and drops the metadata. A CSV-only cancel or
  // Unknown also drops the metadata. Otherwise, new metadata replaces the old.
  if (!report.document) {
    s.document_bound = false;
    s.metadata.reset();
  } else if (csv_only &&
             (phase == ExportPhase::SystemReportedCancelled || phase == ExportPhase::Unknown)) {
    s.metadata.reset();
  } else if (report.metadata) {
    s.metadata = std::move(report.metadata);
  }
  // A terminal phase ends the operation here, without going through finish_export_operation. This
  // call sends no native cancel.
  if (is_terminal(s.phase)) {
    s.ticket.reset();
    session->flags.active.store(false, std::memory_order_release);
    session->flags.signal_cancel();
    return true;
  }
  return false;
}

}  // namespace detail

namespace {

// These are the export half's rules. Both currency checks use operation_is_current: before the
// lock a failure answers InvalidResponse, and under the lock it answers Expired.
const ReportRules kExportReportRules{
    kExportVersion,
    [](NativeExportBroker& broker,
       const std::shared_ptr<ExportSession>& session) -> std::expected<void, ExportError> {
      if (!broker.operation_is_current(session))
        return std::unexpected(err(ExportErrorCode::InvalidResponse));
      return {};
    },
    [](NativeExportBroker& broker, const std::shared_ptr<ExportSession>& session) {
      return broker.operation_is_current(session);
    },
    ExportErrorCode::InvalidRequest,
    /*keep_unpresented_delivery=*/true,
    /*csv_rules=*/true,
    /*no_ticket_once_delivered=*/false,
};

}  // namespace

std::expected<void, ExportError> verify_export_receipt(
    NativeExportBroker& broker, const std::shared_ptr<ExportSession>& session,
    VerifiedReport report) {
  // Whether the report ended the operation is not passed on to the caller.
  VELTARO_TRY_STEP(apply_status_report(broker, session, std::move(report), kExportReportRules));
  return {};
}

// ------------------------------------------------------------ receipts

std::expected<StatusReceiptData, ExportError> export_status_receipt(
    NativeExportBroker& broker, const std::shared_ptr<ExportSession>& session) {
  auto key = session->current_key();
  // A receipt needs the session's key. If there is no key or the state lock is broken, the answer
  // is InvalidRequest.
  if (!key) return std::unexpected(err(ExportErrorCode::InvalidRequest));
  StatusReceiptData d;
  d.key = *key;
  auto st = session->state.lock();
  if (!st) return std::unexpected(err(ExportErrorCode::InvalidRequest));
  const ExportOperationState& s = **st;
  // The document is reported only while it is still bound to the state.
  if (s.document_bound) d.document = session->document;
  d.phase = s.phase;
  d.ticket = s.ticket;
  d.metadata = s.metadata;
  d.may_have_delivered = s.may_have_delivered;
  // A terminal phase reports zero milliseconds left, whatever the clocks read.
  d.remaining_ms = is_terminal(s.phase) ? 0 : broker.remaining_ms(*session);
  return d;
}

}  // namespace veltaro::core::native_export
