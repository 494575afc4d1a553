// The share session: the step with its commit gate, what every reply does
// to the operation, status reports and receipts, and the share family's
// error record.
#include "share_session.hpp"

#include "veltaro/support/try.hpp"

namespace veltaro::core::native_export {

using namespace detail;
using shell::Json;

namespace {

using Code = ExportErrorCode;
using Out = StepOutput<Json>;

// ------------------------------------------------------ what replies do

void adopt_share_key(ExportSession& session, const Json& reply) {
  // Fills the session's live key from the reply only when the slot is still empty and the reply's
  // operation id is the session's; an existing key is never replaced, and a failed lock skips the
  // update.
  auto key = parse_share_reply_key(reply);
  if (!key || key->operation_id != session.operation_id) return;
  if (auto live = session.live_key.lock(); live && !**live) **live = *key;
}

// Acts only on share sessions and on replies whose may-have-shared flag is boolean true and whose
// key equals the live key; it then marks the operation as possibly delivered, drops its ticket,
// and turns a terminal phase into Unknown.
void on_native_share_reply(ExportSession& session, const Json& reply) {
  if (session.kind != SessionKind::Share || !reply.is_object()) return;
  auto flag = reply.find(kKeyMayHaveShared);
  if (flag == reply.end() || !flag->is_boolean() || !flag->get<bool>()) return;
  auto key = parse_share_reply_key(reply);
  if (!key) return;
  {
    // The key lock is released at the end of this block, before the state lock is taken, so the
    // two are never held together here.
    auto live = session.live_key.lock();
    if (!live || !**live || !(***live == *key)) return;
  }
  auto st = session.state.lock();
  if (!st) return;
  (*st)->may_have_delivered = true;
  (*st)->ticket.reset();
  if (is_terminal((*st)->phase)) (*st)->phase = ExportPhase::Unknown;
}

// Output that arrives after its command stopped waiting: it still updates the key and delivery
// flags, then the operation is finished as Cancelled while the broker lives.
void apply_late_share_reply(const std::weak_ptr<NativeExportBroker>& weak_broker,
                            const std::shared_ptr<ExportSession>& session, bool is_begin,
                            Out output) {
  if (output.timed_out) return;  // the command that gave up decides
  if (output.outcome) {
    if (is_begin) adopt_share_key(*session, *output.outcome);
    on_native_share_reply(*session, *output.outcome);
  }
  if (auto broker = weak_broker.lock())
    broker->finish_export_operation(session, ExportPhase::Cancelled);
}

// --------------------------------------------------------------- commit

// A step's commit is usable only while its step waits for the bridge: once
// the command has its answer, a kept commit must not change what that
// answer said. `open` changes under the state lock, and a commit makes its
// transition and records it under the same lock, so after `close` the step
// knows for certain whether the commit ran.
struct CommitGate {
  // Changed to false only under the state lock, by close.
  std::atomic<bool> open{true};
  // Set only after a commit has changed the phase under the state lock; run_share_step reads it
  // when the bridge answers Busy.
  std::atomic<bool> committed{false};

  // Storing under the state lock means a commit already holding the lock finishes before the gate
  // closes, and any later commit sees it closed when it rechecks under the lock.
  void close(ExportSession& session) {
    auto st = session.state.lock();  // a broken lock: no commit can run either
    open.store(false, std::memory_order_release);
  }
  bool is_open() const { return open.load(std::memory_order_acquire); }
};

// Closes the gate when the step's wait ends, however it ends.
class GateCloser {
 public:
  // Holds the session only until the first close; exchange makes later calls, including the
  // destructor's, do nothing.
  GateCloser(std::shared_ptr<CommitGate> gate, std::shared_ptr<ExportSession> session)
      : gate_(std::move(gate)), session_(std::move(session)) {}
  GateCloser(const GateCloser&) = delete;
  GateCloser& operator=(const GateCloser&) = delete;
  ~GateCloser() { close(); }
  void close() {
    if (auto session = std::exchange(session_, nullptr)) gate_->close(*session);
  }

 private:
  std::shared_ptr<CommitGate> gate_;
  std::shared_ptr<ExportSession> session_;
};

// Run by the bridge during its exchange. Dead pointers or a closed gate are Expired; CheckCurrent
// stops after the currency check without locking. Other kinds take the state lock without waiting,
// recheck the gate and the deadline, and make one transition: StageContent from Reserved to
// Preparing, ClaimPresentation from Prepared to Presenting.
std::expected<void, ExportError> share_commit(const std::weak_ptr<NativeExportBroker>& weak_broker,
                                              const std::weak_ptr<ExportSession>& weak_session,
                                              CommitKind kind, const CommitPayload& payload,
                                              const std::shared_ptr<CommitGate>& gate) {
  auto broker = weak_broker.lock();
  auto session = weak_session.lock();
  if (!broker || !session || !gate->is_open()) return std::unexpected(err(Code::Expired));
  VELTARO_TRY_STEP(ensure_share_current(*broker, session));
  if (kind == CommitKind::CheckCurrent) return {};
  // try_lock keeps the bridge from blocking: a held lock is Busy, a broken one is InvalidResponse.
  auto attempt = session->state.try_lock();
  if (!attempt) return std::unexpected(err(Code::Busy));
  if (!*attempt) return std::unexpected(err(Code::InvalidResponse));
  ExportOperationState& s = ***attempt;
  // The check that close relies on: it runs under the same lock close takes.
  if (!gate->is_open()) return std::unexpected(err(Code::Expired));
  if (!session->flags.is_active() || broker->now() >= session->deadline)
    return std::unexpected(err(Code::Expired));
  if (kind == CommitKind::StageContent) {
    if (s.phase != ExportPhase::Reserved || s.presented) return std::unexpected(err(Code::Busy));
    s.staged_byte_length = payload.byte_length;
    s.staged_sha256 = payload.sha256;
    s.phase = ExportPhase::Preparing;
  } else if (kind == CommitKind::ClaimPresentation) {
    // The ticket must still be the one the command checked, so two presents with one ticket cannot
    // both claim.
    if (s.phase != ExportPhase::Prepared || s.presented || s.ticket != payload.ticket) {
      return std::unexpected(err(Code::Busy));
    }
    s.presented = true;
    s.may_have_delivered = true;
    s.ticket.reset();
    s.phase = ExportPhase::Presenting;
  } else {
    return std::unexpected(err(Code::InvalidRequest));
  }
  gate->committed.store(true, std::memory_order_release);
  return {};
}

// `remaining` is supplied by the caller; terminal phases always report zero, the document appears
// only once bound, and the ticket only while Prepared with nothing possibly delivered.
std::expected<ShareSnapshot, ExportError> share_status_snapshot(ExportSession& session,
                                                                std::uint64_t remaining) {
  auto key = session.current_key();
  if (!key) return std::unexpected(err(Code::InvalidRequest));
  auto st = session.state.lock();
  if (!st) return std::unexpected(err(Code::InvalidResponse));
  const ExportOperationState& s = **st;
  auto phase = to_share_phase(s.phase);
  if (!phase) return std::unexpected(err(Code::InvalidResponse));
  ShareSnapshot snap;
  snap.key = *key;
  snap.phase = *phase;
  if (s.document_bound) snap.document = session.document;
  if (*phase == SharePhase::Prepared && !s.may_have_delivered) snap.ticket = s.ticket;
  snap.metadata = s.metadata;
  snap.may_have_shared = s.may_have_delivered;
  snap.remaining_ms = is_terminal(s.phase) ? 0 : remaining;
  return snap;
}

}  // namespace

namespace detail {

// Busy leaves the operation running; Cancelled and Expired finish it with the matching phase;
// every other code finishes it as Failed. The returned error gains the session's may-have-exported
// flag.
ExportError end_share_on_error(NativeExportBroker& broker,
                               const std::shared_ptr<ExportSession>& session, ExportError e) {
  switch (e.code) {
    case Code::Busy:
      break;
    case Code::Cancelled:
      broker.finish_export_operation(session, ExportPhase::Cancelled);
      break;
    case Code::Expired:
      broker.finish_export_operation(session, ExportPhase::Expired);
      break;
    default:
      broker.finish_export_operation(session, ExportPhase::Failed);
      break;
  }
  return with_may_have_flag(*session, e);
}

// ----------------------------------------------------------------- step

rt::Task<std::expected<Json, ExportError>> run_share_step(
    std::shared_ptr<NativeExportBroker> broker, std::shared_ptr<ExportSession> session,
    ExportRequest request, CommitKind kind, CommitPayload payload) {
  // Checks currency and gets the bridge, builds a gated commit and a late-output handler, launches
  // the bridge call under the Step in-flight flag, waits for its delivery, closes the gate as soon
  // as the wait ends, then applies the reply to the session.
  VELTARO_CO_TRY_STEP(ensure_share_current(*broker, session));
  VELTARO_CO_TRY(bridge, broker->export_bridge());
  // The step's bound is the earlier of now plus kStepBound and the session deadline.
  const auto bound = std::min(broker->now() + kStepBound, session->deadline);
  const auto timing = broker->timing();
  const bool is_begin = std::holds_alternative<BeginRequest>(request);

  std::weak_ptr<NativeExportBroker> weak_broker = broker;
  std::weak_ptr<ExportSession> weak_session = session;
  auto gate = std::make_shared<CommitGate>();
  // The commit holds only weak pointers, so a bridge keeping it cannot keep the broker or the
  // session alive; the payload is moved in.
  ShareCommit commit{kind, [weak_broker, weak_session, kind, payload = std::move(payload), gate]() {
                       return share_commit(weak_broker, weak_session, kind, payload, gate);
                     }};
  wait::LateOutputHandler<Out> late = [weak_broker, session, is_begin](Out out) {
    apply_late_share_reply(weak_broker, session, is_begin, std::move(out));
  };
  wait::LiveCheck live = operation_live_check(weak_broker, session);
  // Shared so the copyable call can move the request out when it runs.
  auto shared_request = std::make_shared<ExportRequest>(std::move(request));
  std::function<rt::Task<Out>()> call = [b = *bridge, shared_request, commit, weak_broker,
                                         session]() -> rt::Task<Out> {
    // Checked once more just before the bridge is called.
    auto broker_now = weak_broker.lock();
    if (!broker_now || !ensure_share_current(*broker_now, session)) {
      co_return Out{std::unexpected(bridge_failure(ExportErrorCode::Expired)), false};
    }
    // The strong broker reference is dropped before the exchange so it is not held across the
    // await.
    broker_now.reset();
    auto pending = b->share_exchange(std::move(*shared_request), commit);
    auto result = co_await std::move(pending);
    co_return Out{std::move(result), false};
  };
  auto factory =
      bounded_bridge_call<Json>(std::move(call), bound, timing, ExportErrorCode::Expired, late);
  // Launching claims the Step flag that prepare and present test for; a refused launch becomes a
  // stop error before any guard exists.
  auto rx = wait::launch_mobile_wait<Out>(broker->busy(), wait::InFlightFlag::Step, bound,
                                          std::move(factory), session->flags.cancel_watch(), live,
                                          late, timing);
  if (!rx) co_return std::unexpected(export_stop_error(rx.error()));

  DropGuard guard(broker, session);
  GateCloser closer(gate, session);
  auto waiting =
      wait::wait_delivery(std::move(*rx), bound, session->flags.cancel_watch(), live, timing);
  auto got = co_await std::move(waiting);
  // Closed explicitly before anything reads the result, so no commit can land after the answer is
  // known.
  closer.close();
  guard.disarm();
  if (!got) co_return std::unexpected(export_stop_error(got.error()));
  if (got->timed_out) co_return std::unexpected(err(Code::Expired));
  if (!got->outcome) {
    const auto code = got->outcome.error().code;
    // A Busy answer after the commit had already moved the phase finishes the operation as Failed;
    // a Busy with no commit leaves it running.
    if (code == Code::Busy && gate->committed.load(std::memory_order_acquire)) {
      broker->finish_export_operation(session, ExportPhase::Failed);
    }
    co_return std::unexpected(err(code));
  }
  // Begin adopts the key before the may-have-shared check, so that check compares against the
  // newly adopted key.
  if (is_begin) adopt_share_key(*session, *got->outcome);
  on_native_share_reply(*session, *got->outcome);
  // Checked once more after applying the reply, since applying may follow a long await.
  VELTARO_CO_TRY_STEP(ensure_share_current(*broker, session));
  co_return std::move(*got->outcome);
}

// ------------------------------------------------------------- receipts

Json write_share_status_receipt(const ShareSnapshot& s) {
  // Absent document, ticket or metadata are written as JSON null, so every receipt has the same
  // keys.
  Json j = Json::object();
  j.emplace(kArgVersion, kShareVersion);
  j.emplace(kKeyFamily, kShareFamily);
  j.emplace(kArgOperationId, s.key.operation_id.canonical());
  j.emplace(kArgGeneration, s.key.generation.canonical());
  j.emplace(kArgDocument, s.document ? write_export_document(*s.document) : Json(nullptr));
  j.emplace(kKeyPhase, share_phase_text(s.phase));
  j.emplace(kArgTicket, s.ticket ? Json(*s.ticket) : Json(nullptr));
  j.emplace(kKeyMetadata, s.metadata ? write_export_metadata(*s.metadata) : Json(nullptr));
  j.emplace(kKeyMayHaveShared, s.may_have_shared);
  j.emplace(kKeyRemainingMs, s.remaining_ms);
  return j;
}

// Finishes the operation as Expired if it is no longer current or has no time left, then snapshots
// it. A non-terminal snapshot is kept only if a second reading still shows time, currency,
// activity and a deadline in the future; it then reports the smaller of the two readings, else the
// operation expires and is snapshotted with zero.
std::expected<ShareSnapshot, ExportError> refresh_share_status(
    NativeExportBroker& broker, const std::shared_ptr<ExportSession>& session) {
  if (session->kind != SessionKind::Share) return std::unexpected(err(Code::InvalidRequest));
  if (session->flags.is_active() && !broker.operation_is_current(session)) {
    broker.finish_export_operation(session, ExportPhase::Expired);
  }
  const auto first = broker.remaining_ms(*session);
  if (first == 0 && session->flags.is_active())
    broker.finish_export_operation(session, ExportPhase::Expired);
  auto snap = share_status_snapshot(*session, first);
  if (!snap) return snap;
  if (is_terminal(to_export_phase(snap->phase))) return snap;
  const auto second = broker.remaining_ms(*session);
  if (second > 0 && broker.operation_is_current(session) && session->flags.is_active() &&
      broker.now() < session->deadline) {
    snap->remaining_ms = std::min(first, second);
    return snap;
  }
  broker.finish_export_operation(session, ExportPhase::Expired);
  return share_status_snapshot(*session, 0);
}

// --------------------------------------------------- the status report

std::expected<void, ExportError> apply_share_status(NativeExportBroker& broker,
                                                    const std::shared_ptr<ExportSession>& session,
                                                    ShareWireStatus report) {
  // Built once; the third rule treats an operation as open while it is active and before its
  // deadline.
  static const ReportRules kShareReportRules{
      kShareVersion,
      ensure_share_current,
      [](NativeExportBroker& b, const std::shared_ptr<ExportSession>& s) {
        return s->flags.is_active() && b.now() < s->deadline;
      },
      Code::InvalidResponse,
      /*keep_unpresented_delivery=*/false,
      /*csv_rules=*/false,
      /*no_ticket_once_delivered=*/true,
  };
  auto ended = apply_status_report(
      broker, session,
      VerifiedReport{report.version, std::move(report.key), std::move(report.ticket),
                     std::move(report.metadata), std::move(report.document), report.may_have_shared,
                     static_cast<std::uint8_t>(to_export_phase(report.phase))},
      kShareReportRules);
  if (!ended) return std::unexpected(ended.error());
  // A report that ended the operation is followed by a native cancel and counts as success;
  // otherwise the operation must still be current.
  if (*ended) {
    broker.send_native_cancel(session);
    return {};
  }
  return ensure_share_current(broker, session);
}

}  // namespace detail

// ------------------------------------------------------------- public

std::string_view share_error_message(ExportErrorCode code) {
  switch (code) {
    case Code::Unsupported:
      return "当前设备的系统分享候选尚未启用";
    case Code::InvalidRequest:
      return "本次分享参数无效或会话已失效";
    case Code::Busy:
      return "原文件或分享操作仍在处理中；没有新增分享";
    case Code::Expired:
      return "本次分享已过期；不表示外部应用没有收到数据";
    case Code::Cancelled:
      return "已停止本地分享；不撤回可能已交付的数据";
    case Code::InvalidResponse:
      return "无法核验系统分享回执；可能已交付的数据不能撤回";
    case Code::Unavailable:
      return "系统分享服务当前不可用";
  }
  // Values outside the listed codes get the same text as InvalidRequest.
  return "本次分享参数无效或会话已失效";
}

// Without a session the ids are null and the flag is the error's own; with one, the ids are the
// session's current key, also null when it has none.
Json to_share_error(const ShareFailure& f) {
  Json j = Json::object();
  j.emplace(kArgVersion, kShareVersion);
  j.emplace(kKeyFamily, kShareFamily);
  j.emplace(kKeyCode, export_error_code_text(f.error.code));
  j.emplace(kKeyMessage, share_error_message(f.error.code));
  std::optional<LiveKey> key;
  bool may = f.error.may_have_exported;
  if (f.session) {
    key = f.session->current_key();
    may = with_may_have_flag(*f.session, f.error).may_have_exported;
  }
  j.emplace(kArgOperationId, key ? Json(key->operation_id.canonical()) : Json(nullptr));
  j.emplace(kArgGeneration, key ? Json(key->generation.canonical()) : Json(nullptr));
  j.emplace(kKeyMayHaveShared, may);
  return j;
}

std::optional<LiveKey> parse_share_reply_key(const Json& reply) {
  if (!reply.is_object()) return std::nullopt;
  auto version = reply.find(kArgVersion);
  // The version must be an integer equal to 1, checked before the family and the key are looked
  // at.
  if (version == reply.end() || !support::is_json_integer(*version) ||
      support::json_u64(*version) != 1u) {
    return std::nullopt;
  }
  auto family = reply.find(kKeyFamily);
  if (family == reply.end() || !is_share_family(*family)) return std::nullopt;
  auto key_value = reply.find(kKeyKey);
  if (key_value == reply.end()) return std::nullopt;
  auto key = bridged_wire::read_wire_key(*key_value);
  if (!key) return std::nullopt;
  return parse_wire_key(*key);
}

std::expected<void, ExportError> ensure_share_enabled(NativeExportBroker& broker) {
  // Share must be enabled and the bridge must be of the PdfAndCsv kind; after that, a bridge that
  // cannot be obtained passes its own error through.
  if (!broker.share_enabled() || broker.bridge_kind() != BridgeKind::PdfAndCsv) {
    return std::unexpected(err(Code::Unsupported));
  }
  VELTARO_TRY_STEP(broker.export_bridge());
  return {};
}

std::expected<void, ExportError> ensure_share_current(
    NativeExportBroker& broker, const std::shared_ptr<ExportSession>& session) {
  // A session of another kind is reported as Expired, the same as a finished operation.
  if (session->kind != SessionKind::Share || !broker.operation_is_current(session)) {
    return std::unexpected(err(Code::Expired));
  }
  return {};
}

namespace detail {

// Sends a cancel for the key without blocking: the commit only checks that the bound has not
// passed, the wait uses the caller's in-flight claim, a quiet cancel watch and a check that always
// passes, and any reply is applied through on_native_share_reply.
void send_share_cancel(const std::shared_ptr<NativeExportBroker>& broker,
                       const std::shared_ptr<ExportSession>& session,
                       const std::shared_ptr<ExportBridge>& bridge, LiveKey key,
                       rt::Clock::time_point bound, wait::InFlightClaim claim) {
  const auto timing = broker->timing();
  std::weak_ptr<NativeExportBroker> weak_broker = broker;
  ShareCommit commit{CommitKind::NativeCancel,
                     [weak_broker, bound]() -> std::expected<void, ExportError> {
                       auto b = weak_broker.lock();
                       if (b && b->now() < bound) return {};
                       return std::unexpected(err(Code::Expired));
                     }};
  wait::LateOutputHandler<Out> on_reply = [session](Out out) {
    if (!out.timed_out && out.outcome) on_native_share_reply(*session, *out.outcome);
  };
  auto request = std::make_shared<ExportRequest>(CancelRequest{key});
  std::function<rt::Task<Out>()> call = [bridge, request, commit] {
    return bridged::step_output_of(bridge->share_exchange(std::move(*request), commit));
  };
  auto factory = bounded_bridge_call<Json>(std::move(call), bound, timing,
                                           ExportErrorCode::Unavailable, on_reply);
  auto [tx, rx] = wait::make_delivery<Out>(on_reply);
  // The cancel's wait is never cut short by the operation's liveness.
  wait::LiveCheck always = [] { return true; };
  rt::spawn_detached(wait::mobile_wait(
      wait::MobileWaitTask<Out>{bound, std::move(claim), std::move(factory), quiet_cancel_watch(),
                                always, std::move(tx), timing}));
  auto waiting = wait::wait_delivery(std::move(rx), bound, quiet_cancel_watch(), always, timing);
  // The spawned task keeps the session alive until the reply, if any, has been applied.
  rt::spawn([session, on_reply, w = std::move(waiting)]() mutable -> rt::Task<void> {
    auto got = co_await std::move(w);
    if (got) on_reply(std::move(*got));
  });
}

}  // namespace detail

}  // namespace veltaro::core::native_export
