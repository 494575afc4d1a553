// Share sessions: the share step with its commit, reply screening, what
// every reply does to the operation, status reports, receipts and the six
// share commands.
#include "internal.hpp"
#include "veltaro/build_config.hpp"
#include "veltaro/core/native_export_share.hpp"
#include "veltaro/shell/args.hpp"

namespace veltaro::core::native_export {

using namespace detail;
using shell::Invoke;
using shell::Json;

namespace {

using Code = ExportErrorCode;
using Out = StepOutput<Json>;

// Builds a failure tied to no session. Its receipt then carries null keys and the may-have-shared
// flag given here, which defaults to false.
ShareFailure bare(Code code, bool may = false) { return ShareFailure{err(code, may), nullptr}; }
// Ties the failure to a session, so to_share_error writes that session's current key and takes the
// may-have-shared flag from the session's state rather than from the error alone.
ShareFailure about(const std::shared_ptr<ExportSession>& s, Code code) {
  return ShareFailure{err(code), s};
}

// Rejects with the family's full error record from to_share_error, not with the bare error.
void reject(const Invoke& inv, const ShareFailure& f) { inv.resolver->reject(to_share_error(f)); }
// Used only for argument-read failures: the page gets the plain text as a JSON string, with no
// share record, key or flag.
void reject_text(const Invoke& inv, const std::string& text) { inv.resolver->reject(Json(text)); }

// ------------------------------------------------------ what replies do

void adopt_share_key(ExportSession& session, const Json& reply) {
  // Takes the key from a begin reply and stores it only when it names this operation id and no
  // live key is stored yet, so a second or mismatched reply never overwrites a key already
  // adopted.
  auto key = parse_share_reply_key(reply);
  if (!key || key->operation_id != session.operation_id) return;
  // `!**live` means the slot behind the lock is still empty; a broken lock leaves the key unset.
  if (auto live = session.live_key.lock(); live && !**live) **live = *key;
}

// Any share reply that says it may have shared, for exactly the live key, makes delivery possible
// in the state. It also drops the ticket, so nothing can be presented again, and turns a finished
// phase into Unknown.
void on_native_share_reply(ExportSession& session, const Json& reply) {
  if (session.kind != SessionKind::Share || !reply.is_object()) return;
  auto flag = reply.find(kKeyMayHaveShared);
  // The flag must be a real boolean true; a missing field, any other type or false leaves the
  // state untouched.
  if (flag == reply.end() || !flag->is_boolean() || !flag->get<bool>()) return;
  auto key = parse_share_reply_key(reply);
  if (!key) return;
  {
    auto live = session.live_key.lock();
    // The inner scope releases the live-key lock before the state lock is taken, so this function
    // never holds both.
    if (!live || !**live || !(***live == *key)) return;
  }
  auto st = session.state.lock();
  if (!st) return;
  (*st)->may_have_delivered = true;
  (*st)->ticket.reset();
  // Example: an operation already Cancelled gets a reply saying it may have shared; it moves back
  // to Unknown, because the data may have left anyway.
  if (is_terminal((*st)->phase)) (*st)->phase = ExportPhase::Unknown;
}

// Handles a reply that arrives after the command stopped waiting. The reply still updates the key
// and the may-have-shared flag, and the operation is then finished as Cancelled, since no command
// is left to report on it.
void apply_late_share_reply(const std::weak_ptr<NativeExportBroker>& weak_broker,
                            const std::shared_ptr<ExportSession>& session, bool is_begin,
                            Out output) {
  if (output.timed_out) return;  // the command that gave up decides
  if (output.outcome) {
    if (is_begin) adopt_share_key(*session, *output.outcome);
    on_native_share_reply(*session, *output.outcome);
  }
  // If the broker is already gone, the session keeps whatever the reply just set and nothing
  // finishes it here.
  if (auto broker = weak_broker.lock())
    broker->finish_export_operation(session, ExportPhase::Cancelled);
}

// Maps a step's error to the phase the operation ends in and returns the error with the session's
// may-have-shared flag. Busy leaves the operation running, since it only means another step or
// state held it.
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

// --------------------------------------------------------------- commit

struct CommitPayload {
  // Used only by StageContent: the validated content size and hash recorded in the state.
  std::uint64_t byte_length = 0;
  std::string sha256;
  // Used only by ClaimPresentation: the canonical ticket the claim must match.
  std::string ticket;
};

// A step's commit is usable only while its step waits for the bridge: once
// the command has its answer, a kept commit must not change what that
// answer said. `open` changes under the state lock, and a commit makes its
// transition and records it under the same lock, so after `close` the step
// knows for certain whether the commit ran.
struct CommitGate {
  // Set false by `close`. Every commit reads it both before and after taking the state lock.
  std::atomic<bool> open{true};
  // Written only under the state lock, after a commit changed the state, so once the gate is
  // closed the step can trust it.
  std::atomic<bool> committed{false};

  // Taking the state lock makes close wait for a commit that is already running. After it returns,
  // a new commit sees the gate shut.
  void close(ExportSession& session) {
    auto st = session.state.lock();  // a broken lock: no commit can run either
    open.store(false, std::memory_order_release);
  }
  bool is_open() const { return open.load(std::memory_order_acquire); }
};

// Closes the gate when the step's wait ends, however it ends.
class GateCloser {
 public:
  GateCloser(std::shared_ptr<CommitGate> gate, std::shared_ptr<ExportSession> session)
      : gate_(std::move(gate)), session_(std::move(session)) {}
  GateCloser(const GateCloser&) = delete;
  GateCloser& operator=(const GateCloser&) = delete;
  ~GateCloser() { close(); }
  void close() {
    // `std::exchange` makes close run once: the explicit call in the step empties session_, and
    // the destructor then does nothing.
    if (auto session = std::exchange(session_, nullptr)) gate_->close(*session);
  }

 private:
  std::shared_ptr<CommitGate> gate_;
  std::shared_ptr<ExportSession> session_;
};

// Runs when the bridge calls the step's ShareCommit. It fails Expired unless broker, session and
// gate are all still there and open and the operation is current. CheckCurrent stops at that
// check; the other kinds change the state under the lock and record that they did.
std::expected<void, ExportError> share_commit(const std::weak_ptr<NativeExportBroker>& weak_broker,
                                              const std::weak_ptr<ExportSession>& weak_session,
                                              CommitKind kind, const CommitPayload& payload,
                                              const std::shared_ptr<CommitGate>& gate) {
  auto broker = weak_broker.lock();
  auto session = weak_session.lock();
  if (!broker || !session || !gate->is_open()) return std::unexpected(err(Code::Expired));
  if (auto ok = ensure_share_current(*broker, session); !ok) return ok;
  if (kind == CommitKind::CheckCurrent) return {};
  // try_lock instead of lock: while the state is held elsewhere, the commit answers Busy and does
  // not wait.
  auto attempt = session->state.try_lock();
  if (!attempt) return std::unexpected(err(Code::Busy));
  // An empty guard is a broken lock, reported as InvalidResponse rather than Busy.
  if (!*attempt) return std::unexpected(err(Code::InvalidResponse));
  ExportOperationState& s = ***attempt;
  // Checked again under the lock, because `close` may have run between the first check and taking
  // the lock.
  if (!gate->is_open()) return std::unexpected(err(Code::Expired));
  if (!session->is_active() || broker->now() >= session->deadline)
    return std::unexpected(err(Code::Expired));
  // Staging is allowed only from Reserved before any presentation. It records the size and hash
  // the native side was sent and moves to Preparing.
  if (kind == CommitKind::StageContent) {
    if (s.phase != ExportPhase::Reserved || s.presented) return std::unexpected(err(Code::Busy));
    s.staged_byte_length = payload.byte_length;
    s.staged_sha256 = payload.sha256;
    s.phase = ExportPhase::Preparing;
  } else if (kind == CommitKind::ClaimPresentation) {
    // Claiming needs Prepared, no earlier presentation and the very ticket the status receipt
    // handed out; anything else is Busy.
    if (s.phase != ExportPhase::Prepared || s.presented || s.ticket != payload.ticket) {
      return std::unexpected(err(Code::Busy));
    }
    s.presented = true;
    s.may_have_delivered = true;
    // From here delivery counts as possible, and the ticket is dropped so the same ticket cannot
    // present twice.
    s.ticket.reset();
    s.phase = ExportPhase::Presenting;
  } else {
    return std::unexpected(err(Code::InvalidRequest));
  }
  // Set while the lock is still held, so a step that later closes the gate reads the final value.
  gate->committed.store(true, std::memory_order_release);
  return {};
}

// ----------------------------------------------------------------- step

rt::Task<std::expected<Json, ExportError>> run_share_step(
    std::shared_ptr<NativeExportBroker> broker, std::shared_ptr<ExportSession> session,
    ExportRequest request, CommitKind kind, CommitPayload payload) {
  // Sends one request to the native bridge, lets the bridge commit at most once while the step
  // waits, and waits up to the bound. The step then folds the reply's key and may-have-shared flag
  // into the session and returns the raw reply. A late reply goes to apply_late_share_reply
  // instead.
  if (auto ok = ensure_share_current(*broker, session); !ok) co_return std::unexpected(ok.error());
  auto bridge = broker->export_bridge();
  if (!bridge) co_return std::unexpected(bridge.error());
  // The bound is the earlier of now plus kStepBound and the session deadline. Example: with a
  // deadline closer than kStepBound, the step may wait only until the deadline.
  const auto bound = std::min(broker->now() + kStepBound, session->deadline);
  const auto timing = broker->timing();
  const bool is_begin = std::holds_alternative<BeginRequest>(request);

  std::weak_ptr<NativeExportBroker> weak_broker = broker;
  std::weak_ptr<ExportSession> weak_session = session;
  auto gate = std::make_shared<CommitGate>();
  // The commit holds weak pointers, so a commit the bridge still keeps cannot keep the broker or
  // session alive; the gate is shared with this step.
  ShareCommit commit{kind, [weak_broker, weak_session, kind, payload = std::move(payload), gate]() {
                       return share_commit(weak_broker, weak_session, kind, payload, gate);
                     }};
  // The late handler holds the session strongly so a reply that comes after the wait can still
  // update it.
  wait::LateOutputHandler<Out> late = [weak_broker, session, is_begin](Out out) {
    apply_late_share_reply(weak_broker, session, is_begin, std::move(out));
  };
  wait::LiveCheck live = operation_live_check(weak_broker, session);
  // The request sits in a shared pointer so the copyable std::function can hold it; it is moved
  // out when the call runs.
  auto shared_request = std::make_shared<ExportRequest>(std::move(request));
  std::function<rt::Task<Out>()> call = [b = *bridge, shared_request, commit, weak_broker,
                                         session]() -> rt::Task<Out> {
    // Checked once more just before the bridge is called.
    auto broker_now = weak_broker.lock();
    if (!broker_now || !ensure_share_current(*broker_now, session)) {
      co_return Out{std::unexpected(bridge_failure(ExportErrorCode::Expired)), false};
    }
    // The strong broker reference is dropped before the bridge is awaited, so the await does not
    // keep the broker alive.
    broker_now.reset();
    auto pending = b->share_exchange(std::move(*shared_request), commit);
    auto result = co_await std::move(pending);
    co_return Out{std::move(result), false};
  };
  // Wraps the call with the bound: running out of time yields Expired, and output that arrives
  // afterwards goes to `late`.
  auto factory =
      bounded_bridge_call<Json>(std::move(call), bound, timing, ExportErrorCode::Expired, late);
  // Launches the wait under the Step in-flight flag of the broker's busy set. A launch error
  // becomes an export error through export_stop_error.
  auto rx = wait::launch_mobile_wait<Out>(broker->busy(), wait::InFlightFlag::Step, bound,
                                          std::move(factory), session->cancel_watch(), live, late,
                                          timing);
  if (!rx) co_return std::unexpected(export_stop_error(rx.error()));

  // The guard stays armed during the wait, so a command dropped mid-wait ends the operation
  // through it.
  DropGuard guard(broker, session);
  GateCloser closer(gate, session);
  auto waiting = wait::wait_delivery(std::move(*rx), bound, session->cancel_watch(), live, timing);
  auto got = co_await std::move(waiting);
  // The gate is closed before the outcome is read, so no commit can run after this point and
  // `committed` is final.
  closer.close();
  guard.disarm();
  if (!got) co_return std::unexpected(export_stop_error(got.error()));
  // A wait that ran out of time is reported as Expired, whatever the bridge might still send.
  if (got->timed_out) co_return std::unexpected(err(Code::Expired));
  if (!got->outcome) {
    const auto code = got->outcome.error().code;
    // Busy after a commit already changed the state means the native side refused a step the local
    // state recorded as taken, so the operation is ended Failed.
    if (code == Code::Busy && gate->committed.load(std::memory_order_acquire)) {
      broker->finish_export_operation(session, ExportPhase::Failed);
    }
    co_return std::unexpected(err(code));
  }
  // For begin the key is adopted first, so on_native_share_reply can match the reply against it.
  if (is_begin) adopt_share_key(*session, *got->outcome);
  on_native_share_reply(*session, *got->outcome);
  // Checked again after the reply, because the operation may have been superseded or expired
  // during the wait.
  if (auto ok = ensure_share_current(*broker, session); !ok) co_return std::unexpected(ok.error());
  co_return std::move(*got->outcome);
}

// ------------------------------------------------------------- receipts

struct ShareSnapshot {
  LiveKey key;
  std::optional<ExportDocument> document;
  SharePhase phase = SharePhase::Reserved;
  // Filled only for Prepared while nothing may have been delivered.
  std::optional<std::string> ticket;
  std::optional<ExportMetadata> metadata;
  bool may_have_shared = false;
  // Zero for every finished phase.
  std::uint64_t remaining_ms = 0;
};

// Writes the status receipt with a fixed set of fields; a missing document, ticket or metadata is
// written as null.
Json write_share_status_receipt(const ShareSnapshot& s) {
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

// Copies the state under the lock into a snapshot. It fails InvalidRequest without a live key, and
// InvalidResponse on a broken lock or a phase with no share equivalent.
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
  // The document is shown only while it is bound; a status report with no document unbinds it in
  // apply_share_status.
  if (s.document_bound) snap.document = session.document;
  // The ticket is withheld once delivery may have happened, so the page cannot present a second
  // time.
  if (*phase == SharePhase::Prepared && !s.may_have_delivered) snap.ticket = s.ticket;
  snap.metadata = s.metadata;
  snap.may_have_shared = s.may_have_delivered;
  snap.remaining_ms = is_terminal(s.phase) ? 0 : remaining;
  return snap;
}

// Ends a stale or timed-out operation as Expired before taking the snapshot, then reads the
// remaining time again. If the second read is zero or the operation lost currency meanwhile, it
// expires the operation and returns a fresh snapshot with zero.
std::expected<ShareSnapshot, ExportError> refresh_share_status(
    NativeExportBroker& broker, const std::shared_ptr<ExportSession>& session) {
  if (session->kind != SessionKind::Share) return std::unexpected(err(Code::InvalidRequest));
  if (session->is_active() && !broker.operation_is_current(session)) {
    broker.finish_export_operation(session, ExportPhase::Expired);
  }
  const auto first = broker.remaining_ms(*session);
  if (first == 0 && session->is_active())
    broker.finish_export_operation(session, ExportPhase::Expired);
  auto snap = share_status_snapshot(*session, first);
  if (!snap) return snap;
  // A finished snapshot already carries zero remaining time, so no second read is needed.
  if (is_terminal(to_export_phase(snap->phase))) return snap;
  const auto second = broker.remaining_ms(*session);
  if (second > 0 && broker.operation_is_current(session) && session->is_active() &&
      broker.now() < session->deadline) {
    // Example: first 120 ms and second 80 ms give 80; the smaller value never overstates the time
    // left.
    snap->remaining_ms = std::min(first, second);
    return snap;
  }
  broker.finish_export_operation(session, ExportPhase::Expired);
  return share_status_snapshot(*session, 0);
}

// Rejects with the session attached, so even a failed refresh carries the key and the
// may-have-shared flag.
void answer_refresh(const Invoke& inv, NativeExportBroker& broker,
                    const std::shared_ptr<ExportSession>& session) {
  auto snap = refresh_share_status(broker, session);
  if (!snap) return reject(inv, ShareFailure{snap.error(), session});
  inv.resolver->resolve(write_share_status_receipt(*snap));
}

// --------------------------------------------------- the status report

std::expected<void, ExportError> apply_share_status(NativeExportBroker& broker,
                                                    const std::shared_ptr<ExportSession>& session,
                                                    ShareWireStatus report) {
  // Checks a native status report against the live key, the bound document, the local presented
  // flag and the current phase before merging it. Nearly every mismatch is InvalidResponse; a
  // missing live key is InvalidRequest and running out of time is Expired. A finished result also
  // sends a native cancel.
  const auto refuse = std::unexpected(err(Code::InvalidResponse));
  if (report.version != kShareVersion) return refuse;
  auto parsed = parse_wire_key(report.key);
  if (!parsed) return refuse;
  auto live = session->current_key();
  if (!live) return std::unexpected(err(Code::InvalidRequest));
  if (!(*parsed == *live)) return refuse;
  if (auto ok = ensure_share_current(broker, session); !ok) return ok;
  if (report.ticket) {
    auto t = parse_canonical_uuid(*report.ticket);
    if (!t) return refuse;
    // The ticket is stored in canonical form, so the later text comparison with the stored ticket
    // is exact.
    report.ticket = t->canonical();
  }
  const auto phase = to_export_phase(report.phase);
  bool end_natively = false;
  {
    auto st = session->state.lock();
    if (!st) return refuse;
    ExportOperationState& s = **st;
    // A report cannot change an operation that has already ended.
    if (is_terminal(s.phase)) return refuse;
    if (report.phase == SharePhase::Unknown && !report.may_have_shared) return refuse;
    // The native side cannot report possible sharing before a presentation was claimed here.
    if (report.may_have_shared && !s.presented) return refuse;
    bool verified = false;
    // A report without a document is allowed only as Unknown with possible sharing, and with no
    // metadata and no ticket.
    if (!report.document) {
      if (report.phase != SharePhase::Unknown || !report.may_have_shared || report.metadata ||
          report.ticket) {
        return refuse;
      }
    } else {
      // The document must equal the session's. Metadata must also pass check_report_metadata
      // against that document and the state.
      if (!(*report.document == session->document)) return refuse;
      if (report.metadata) {
        if (!check_report_metadata(*report.metadata, session->document, s)) return refuse;
        verified = true;
      }
    }
    // Once metadata is known, a report may omit it only as Unknown. Without known metadata,
    // Prepared and Claimed reports must bring it.
    if (s.metadata && !report.metadata) {
      if (report.phase != SharePhase::Unknown) return refuse;
    } else if ((report.phase == SharePhase::Prepared || report.phase == SharePhase::Claimed) &&
               !report.metadata) {
      return refuse;
    }
    // A ticket must be present exactly when the reported phase is Prepared.
    if (report.ticket.has_value() != (report.phase == SharePhase::Prepared)) return refuse;
    bool keep_phase = false;
    switch (report.phase) {
      case SharePhase::Prepared:
        if (s.ticket && *s.ticket != *report.ticket) return refuse;
        // After a local presentation claim, a Prepared report is merged without moving the phase
        // back.
        keep_phase = s.presented;
        break;
      case SharePhase::Claimed:
        // Claimed is accepted only after a local presentation and with possible sharing reported.
        if (!s.presented || !report.may_have_shared) return refuse;
        break;
      case SharePhase::Reserved:
      case SharePhase::Preparing:
        // The early phases cannot carry metadata or possible sharing.
        if (report.metadata || report.may_have_shared) return refuse;
        break;
      default:
        break;
    }
    (void)verified;
    // Unless the phase is kept, a report whose phase sorts numerically below the current phase is
    // refused; the current phase's rank is capped before the comparison.
    if (!keep_phase && static_cast<std::uint8_t>(phase) <
                           std::min<std::uint8_t>(static_cast<std::uint8_t>(s.phase), 4)) {
      return refuse;
    }
    // Expiry is checked last, still under the lock, so the merge below happens only while the
    // operation is live.
    if (!session->is_active() || broker.now() >= session->deadline)
      return std::unexpected(err(Code::Expired));
    // Possible delivery is sticky: a later report cannot clear it.
    s.may_have_delivered = s.may_have_delivered || report.may_have_shared;
    if (!keep_phase) {
      ExportPhase next = phase;
      // Example: the native side reports Cancelled after a presentation that may have shared; the
      // operation becomes Unknown, not Cancelled.
      if (s.may_have_delivered && (next == ExportPhase::Cancelled || next == ExportPhase::Expired ||
                                   next == ExportPhase::Failed)) {
        next = ExportPhase::Unknown;
      }
      s.phase = next;
      // A ticket survives only while nothing may have been delivered.
      s.ticket = s.may_have_delivered ? std::nullopt : report.ticket;
    }
    if (!report.document) {
      s.document_bound = false;
      s.metadata.reset();
    } else if (report.metadata) {
      s.metadata = std::move(report.metadata);
    }
    // A finished phase marks the session inactive and wakes its cancel watchers. The native cancel
    // is sent after the lock is released.
    if (is_terminal(s.phase)) {
      s.ticket.reset();
      session->active.store(false, std::memory_order_release);
      session->signal_cancel();
      end_natively = true;
    }
  }
  if (end_natively) {
    broker.send_native_cancel(session);
    return {};
  }
  // Otherwise the merge succeeds only if the operation is still current.
  return ensure_share_current(broker, session);
}

// ------------------------------------------------------------ arguments

struct ShareArgs {
  std::uint8_t version = 0;
  std::string operation_id;
  std::optional<std::string> generation;
  std::optional<ExportDocument> document;
  std::optional<std::string> content;
  std::optional<std::string> ticket;
};

// Bit flags: each one adds a field the request must contain, on top of version, family and
// operation id.
enum Field : unsigned { F_GENERATION = 1, F_DOCUMENT = 2, F_CONTENT = 4, F_TICKET = 8 };

// Reads the request record strictly: it must be an object holding exactly the listed fields, each
// once, with no unknown or missing ones. Each value is then checked in turn, and the first failure
// is reported by field name.
std::expected<ShareArgs, std::string> read_share_request(Invoke& inv, std::string_view record,
                                                         unsigned fields) {
  // Moved out, not copied: a prepare's request holds the whole document.
  auto value = shell::take_json_arg(inv, kArgRequest);
  if (!value) return std::unexpected(value.error());
  const std::string expected = std::string(record) + " object";
  auto refuse = [&](const std::string& description) {
    return std::unexpected(shell::invalid_args_text(inv.command, kArgRequest, description));
  };
  if (!value->is_object()) return refuse(shell::invalid_type_description(*value, expected));
  std::vector<std::string_view> names{kArgVersion, kKeyFamily, kArgOperationId};
  if (fields & F_GENERATION) names.push_back(kArgGeneration);
  if (fields & F_DOCUMENT) names.push_back(kArgDocument);
  if (fields & F_CONTENT) names.push_back(kArgContent);
  if (fields & F_TICKET) names.push_back(kArgTicket);
  for (auto it = value->begin(); it != value->end(); ++it) {
    if (std::find(names.begin(), names.end(), it.key()) == names.end()) {
      return refuse("unknown field, expected " + expected);
    }
    if (value->count(it.key()) != 1) return refuse("duplicate field, expected " + expected);
  }
  for (auto name : names) {
    if (!value->contains(name))
      return refuse("missing field `" + std::string(name) + "`, expected " + expected);
  }
  // Moves a string value out of the owned JSON, so large content is not copied; a non-string
  // yields nullopt.
  auto text = [&](std::string_view name) -> std::optional<std::string> {
    Json& v = (*value)[std::string(name)];
    if (!v.is_string()) return std::nullopt;
    return std::move(v.get_ref<std::string&>());
  };
  auto bad = [&](std::string_view name) {
    return refuse("invalid value for `" + std::string(name) + "`, expected " + expected);
  };
  ShareArgs a;
  // Only the form of the version is checked here; check_share_version compares it later, so a
  // wrong version can still name its session.
  auto version = read_version((*value)[kArgVersion]);
  if (!version) return bad(kArgVersion);
  a.version = *version;
  if (!is_share_family((*value)[kKeyFamily])) return bad(kKeyFamily);
  auto op = text(kArgOperationId);
  if (!op) return bad(kArgOperationId);
  a.operation_id = std::move(*op);
  if (fields & F_GENERATION) {
    a.generation = text(kArgGeneration);
    if (!a.generation) return bad(kArgGeneration);
  }
  if (fields & F_DOCUMENT) {
    auto doc = read_export_document((*value)[kArgDocument]);
    if (!doc) return bad(kArgDocument);
    a.document = *doc;
  }
  if (fields & F_CONTENT) {
    a.content = text(kArgContent);
    if (!a.content) return bad(kArgContent);
  }
  if (fields & F_TICKET) {
    a.ticket = text(kArgTicket);
    if (!a.ticket) return bad(kArgTicket);
  }
  return a;
}

// The request record as one read of the command's prologue, after the
// window and the broker.
struct ShareRequestRead {
  using value_type = ShareArgs;
  std::string_view record;
  unsigned fields = 0;
  // Delegates to read_share_request with this record's name and fields.
  [[nodiscard]] std::expected<ShareArgs, std::string> read(Invoke& inv) const {
    return read_share_request(inv, record, fields);
  }
};

// Yields the window, the broker from kBrokerField and the parsed ShareArgs, in that order.
auto read_share_call(Invoke& inv, std::string_view record, unsigned fields) {
  return shell::read_call(inv, shell::state<NativeExportBroker>(kBrokerField),
                          ShareRequestRead{record, fields});
}

std::expected<void, ShareFailure> require_main_window_share(const shell::Window& window) {
  // Share commands are refused from any window but the main one.
  if (window.label() != kMainWindowLabel) return std::unexpected(bare(Code::InvalidRequest));
  return {};
}

// A wrong version that still names an existing share session through operation id and generation
// is refused with that session attached, so the receipt shows its key and flag.
std::expected<void, ShareFailure> check_share_version(NativeExportBroker& broker,
                                                      const ShareArgs& a) {
  if (a.version == kShareVersion) return {};
  if (a.generation) {
    if (auto s = broker.find_session(a.operation_id, *a.generation, SessionKind::Share)) {
      return std::unexpected(about(*s, Code::InvalidRequest));
    }
  }
  return std::unexpected(bare(Code::InvalidRequest));
}

struct Opened {
  std::shared_ptr<NativeExportBroker> broker;
  std::shared_ptr<ExportSession> session;
  // Holds the step claim; releasing it lets the page start another step.
  std::optional<StepClaim> claim;
};

// The common opening of the keyed commands: main window, version, optionally share enabled,
// session lookup and step claim. A failed claim carries the session.
std::expected<Opened, ShareFailure> open_keyed(const shell::Window& window,
                                               const std::shared_ptr<NativeExportBroker>& broker,
                                               const ShareArgs& args, bool needs_enable) {
  if (auto ok = require_main_window_share(window); !ok) return std::unexpected(ok.error());
  if (auto ok = check_share_version(*broker, args); !ok) return std::unexpected(ok.error());
  if (needs_enable) {
    if (auto ok = ensure_share_enabled(*broker); !ok)
      return std::unexpected(ShareFailure{ok.error(), nullptr});
  }
  // The generation is present here because every caller reads the request with F_GENERATION.
  auto session = broker->find_session(args.operation_id, *args.generation, SessionKind::Share);
  if (!session) return std::unexpected(ShareFailure{session.error(), nullptr});
  Opened o{broker, *session, std::nullopt};
  if (auto ok = claim_export_step(o.session, o.claim); !ok)
    return std::unexpected(ShareFailure{ok.error(), o.session});
  return o;
}

// The claim goes before the answer: the page may call again at once.
void reject(const Invoke& inv, Opened& o, const ShareFailure& f) {
  o.claim.reset();
  reject(inv, f);
}

// Releases the claim first, then answers with a fresh status receipt.
void answer_refresh(const Invoke& inv, Opened& o) {
  o.claim.reset();
  answer_refresh(inv, *o.broker, o.session);
}

// Whether a reply of this family's version names this very key.
template <class Record>
bool answers_key(const Record& reply, const LiveKey& live) {
  // Requires this family's version and a wire key that parses and equals the live key.
  auto key = parse_wire_key(reply.key);
  return reply.version == kShareVersion && key && *key == live;
}

// Reads a reply after screening it.
template <class Record>
std::expected<Record, ExportError> read_reply(const Json& reply,
                                              WireRead<Record> (*reader)(const Json&)) {
  // A reply failing the screen or the record reader becomes InvalidResponse.
  if (!screen_share_reply(reply) || !reply.is_object())
    return std::unexpected(err(Code::InvalidResponse));
  auto record = reader(reply);
  if (!record) return std::unexpected(err(Code::InvalidResponse));
  return std::move(*record);
}

}  // namespace

// ------------------------------------------------------------- public

std::string_view share_error_message(ExportErrorCode code) {
  // Gives each error code a fixed user-facing message; a value outside the listed codes gets the
  // InvalidRequest text.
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
  return "本次分享参数无效或会话已失效";
}

// With a session, the key and the may-have-shared flag come from the session; without one, both
// key fields are null and the flag is the error's own.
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

// Accepts only an object with version exactly 1, the share family, and a key object holding
// exactly operation id and generation, both strings. The result is the parsed wire key, or
// nullopt.
std::optional<LiveKey> parse_share_reply_key(const Json& reply) {
  if (!reply.is_object()) return std::nullopt;
  auto version = reply.find(kArgVersion);
  if (version == reply.end() || !support::is_json_integer(*version) ||
      support::json_u64(*version) != 1u) {
    return std::nullopt;
  }
  auto family = reply.find(kKeyFamily);
  if (family == reply.end() || !is_share_family(*family)) return std::nullopt;
  auto key = reply.find(kKeyKey);
  if (key == reply.end() || !support::has_exact_fields(*key, {kWireOperationId, kWireGeneration})) {
    return std::nullopt;
  }
  const Json& op = (*key)[std::string(kWireOperationId)];
  const Json& gen = (*key)[std::string(kWireGeneration)];
  if (!op.is_string() || !gen.is_string()) return std::nullopt;
  return parse_wire_key(WireKey{op.get<std::string>(), gen.get<std::string>()});
}

std::expected<void, ExportError> ensure_share_enabled(NativeExportBroker& broker) {
  // Share must be switched on and the bridge must be of the PdfAndCsv kind; otherwise the result
  // is Unsupported.
  if (!broker.share_enabled() || broker.bridge_kind() != BridgeKind::PdfAndCsv) {
    return std::unexpected(err(Code::Unsupported));
  }
  auto bridge = broker.export_bridge();
  if (!bridge) return std::unexpected(bridge.error());
  return {};
}

std::expected<void, ExportError> ensure_share_current(
    NativeExportBroker& broker, const std::shared_ptr<ExportSession>& session) {
  // A session of another kind, or one the broker no longer holds as current, counts as Expired.
  if (session->kind != SessionKind::Share || !broker.operation_is_current(session)) {
    return std::unexpected(err(Code::Expired));
  }
  return {};
}

namespace detail {

// Sends a native cancel without waiting for it. Its commit touches no state and only checks that
// the broker lives and the bound has not passed. A reply on time or late goes through
// on_native_share_reply, so a report of possible sharing still marks the session.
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
  // Ignores timed-out output and errors. The session is held strongly so the reply can still mark
  // it after the operation ended.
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
  // The quiet watch and an always-true live check keep this wait running even though the session
  // itself is already cancelled or inactive.
  wait::LiveCheck always = [] { return true; };
  // The bounded wait runs detached under the claim passed in and delivers through tx.
  rt::spawn_detached(wait::mobile_wait(
      wait::MobileWaitTask<Out>{bound, std::move(claim), std::move(factory), quiet_cancel_watch(),
                                always, std::move(tx), timing}));
  auto waiting = wait::wait_delivery(std::move(rx), bound, quiet_cancel_watch(), always, timing);
  // A separate task awaits the delivery and hands the output to on_reply.
  rt::spawn([session, on_reply, w = std::move(waiting)]() mutable -> rt::Task<void> {
    auto got = co_await std::move(w);
    if (got) on_reply(std::move(*got));
  });
}

}  // namespace detail

// Reports pdf and csv as formats, with the content size limit and the operation TTL, while
// implemented, supported and hardware_validated are all false.
Json share_capabilities_record() {
  Json j = Json::object();
  j.emplace(kArgVersion, kShareVersion);
  j.emplace(kKeyFamily, kShareFamily);
  j.emplace(kKeyPlatform, build::PLATFORM_NAME);
  j.emplace(kKeyImplemented, false);
  j.emplace(kKeySupported, false);
  j.emplace(kKeyHardwareValidated, false);
  j.emplace(kKeyFormats, Json::array({"pdf", "csv"}));
  j.emplace(kKeyMaxBytes, kMaxContentBytes);
  j.emplace(kKeyTtlMs, std::chrono::milliseconds(OPERATION_TTL).count());
  return j;
}

// Needs only the window check: no broker, session or bridge is consulted.
rt::Task<void> native_share_capabilities(Invoke inv) {
  auto call = shell::read_call(inv);
  if (!call) co_return reject_text(inv, call.error());
  auto& [window] = *call;
  if (auto ok = require_main_window_share(*window); !ok) co_return reject(inv, ok.error());
  inv.resolver->resolve(share_capabilities_record());
}

// Starts a share session. It checks window, version, enablement and operation id, starts the
// session, probes availability and sends a begin with a fresh generation. The reservation must
// echo key, document and deadline exactly. A refusal after the start ends the new operation.
rt::Task<void> native_share_begin(Invoke inv) {
  auto call = read_share_call(inv, "ShareBeginRequest", F_DOCUMENT);
  if (!call) co_return reject_text(inv, call.error());
  auto& [window, broker, args] = *call;
  if (auto ok = require_main_window_share(*window); !ok) co_return reject(inv, ok.error());
  if (auto ok = check_share_version(*broker, args); !ok) co_return reject(inv, ok.error());
  if (auto ok = ensure_share_enabled(*broker); !ok)
    co_return reject(inv, ShareFailure{ok.error(), nullptr});
  auto operation_id = parse_canonical_uuid(args.operation_id);
  if (!operation_id) co_return reject(inv, ShareFailure{operation_id.error(), nullptr});
  const ExportDocument document = *args.document;
  auto started = broker->start_export_session(*operation_id, document, SessionKind::Share);
  if (!started) co_return reject(inv, ShareFailure{started.error(), nullptr});
  auto session = *started;

  // From here every refusal ends the new operation; a dropped command
  // ends it "cancelled".
  DropGuard guard(broker, session);
  // Disarms the drop guard so only this path ends the operation, and returns the failure with the
  // session attached.
  auto refuse = [&](ExportError e) {
    guard.disarm();
    auto ended = end_share_on_error(*broker, session, e);
    broker->finish_export_operation(session, ExportPhase::Failed);
    return ShareFailure{ended, session};
  };
  {
    // The probe is bound by the earlier of now plus kProbeBound and the session deadline.
    auto probe = probe_availability(broker, session,
                                    std::min(broker->now() + kProbeBound, session->deadline));
    auto available = co_await std::move(probe);
    if (!available) co_return reject(inv, refuse(available.error()));
  }
  if (auto ok = ensure_share_current(*broker, session); !ok)
    co_return reject(inv, refuse(ok.error()));
  // The generation is made here; the reply must echo it together with the operation id to match
  // the live key.
  const auto generation = support::new_v4();
  BeginRequest request{operation_id->canonical(), generation.canonical(), document,
                       decimal_text(session->host_deadline_ns)};
  // Begin's commit only checks that the operation is current; it changes no state.
  auto step = run_share_step(broker, session, std::move(request), CommitKind::CheckCurrent, {});
  auto reply = co_await std::move(step);
  if (!reply) co_return reject(inv, refuse(reply.error()));
  auto reservation = read_reply(*reply, &read_share_reservation);
  if (!reservation) co_return reject(inv, refuse(reservation.error()));
  const auto invalid = err(Code::InvalidResponse);
  if (reservation->version != kShareVersion) co_return reject(inv, refuse(invalid));
  auto key = parse_wire_key(reservation->key);
  if (!key) co_return reject(inv, refuse(invalid));
  auto live = session->current_key();
  if (!live) co_return reject(inv, refuse(err(Code::InvalidRequest)));
  if (!(*live == *key)) co_return reject(inv, refuse(invalid));
  if (!(reservation->document == document)) co_return reject(inv, refuse(invalid));
  // The reservation must echo the host deadline in the same decimal text sent in the request.
  if (reservation->deadline_monotonic_ns != decimal_text(session->host_deadline_ns)) {
    co_return reject(inv, refuse(invalid));
  }
  if (auto ok = ensure_share_current(*broker, session); !ok)
    co_return reject(inv, refuse(ok.error()));
  const auto remaining = broker->remaining_ms(*session);
  // Even a valid reservation is refused as Expired if no time remains.
  if (remaining == 0) co_return reject(inv, refuse(err(Code::Expired)));
  // Disarmed only after every check passed, so the operation stays open for the following
  // commands.
  guard.disarm();

  Json j = Json::object();
  j.emplace(kArgVersion, kShareVersion);
  j.emplace(kKeyFamily, kShareFamily);
  j.emplace(kArgOperationId, live->operation_id.canonical());
  j.emplace(kArgGeneration, live->generation.canonical());
  j.emplace(kArgDocument, write_export_document(document));
  j.emplace(kKeyRemainingMs, remaining);
  inv.resolver->resolve(std::move(j));
}

// Sends the content for a Reserved operation. It checks the phase, the content against the
// document's format and that no step is in flight. The commit records size and hash, and the
// answer is a fresh status receipt.
rt::Task<void> native_share_prepare(Invoke inv) {
  auto call = read_share_call(inv, "SharePrepareRequest", F_GENERATION | F_CONTENT);
  if (!call) co_return reject_text(inv, call.error());
  auto& [window, common_broker, args] = *call;
  auto opened = open_keyed(*window, common_broker, args, true);
  if (!opened) co_return reject(inv, opened.error());
  auto& broker = opened->broker;
  auto& session = opened->session;
  auto ended = [&](ExportError e) {
    return ShareFailure{end_share_on_error(*broker, session, e), session};
  };

  if (auto ok = ensure_share_current(*broker, session); !ok)
    co_return reject(inv, *opened, ended(ok.error()));
  std::optional<bool> reserved;
  // `reserved` stays empty on a broken lock, which is answered as InvalidResponse with
  // may-have-shared set.
  if (auto st = session->state.lock()) reserved = (*st)->phase == ExportPhase::Reserved;
  if (!reserved) co_return reject(inv, *opened, bare(Code::InvalidResponse, true));
  // A phase past Reserved is Busy, and the operation is left running.
  if (!*reserved) co_return reject(inv, *opened, about(session, Code::Busy));
  auto valid = validate_export_content(*args.content, session->document.format);
  if (!valid) co_return reject(inv, *opened, about(session, Code::InvalidRequest));
  if (auto ok = ensure_share_current(*broker, session); !ok)
    co_return reject(inv, *opened, ended(ok.error()));
  // A step already in flight is refused as Busy without ending the operation.
  if (wait::is_in_flight(*broker->busy(), wait::InFlightFlag::Step))
    co_return reject(inv, *opened, about(session, Code::Busy));
  auto live = session->current_key();
  if (!live) co_return reject(inv, *opened, ended(err(Code::InvalidRequest)));
  auto step = run_share_step(broker, session, PrepareRequest{*live, std::move(*args.content)},
                             CommitKind::StageContent,
                             CommitPayload{valid->byte_length, valid->sha256, {}});
  auto reply = co_await std::move(step);
  if (!reply) co_return reject(inv, *opened, ended(reply.error()));
  auto prep = read_reply(*reply, &read_share_preparation);
  if (!prep) co_return reject(inv, *opened, ended(prep.error()));
  // The reply must echo the live key, report Preparing and deny any sharing.
  if (!answers_key(*prep, *live) || prep->phase != SharePhase::Preparing || prep->may_have_shared) {
    co_return reject(inv, *opened, ended(err(Code::InvalidResponse)));
  }
  if (auto ok = ensure_share_current(*broker, session); !ok)
    co_return reject(inv, *opened, ended(ok.error()));
  answer_refresh(inv, *opened);
}

// Asks the native side for its status and merges the report. If the operation is no longer
// current, it expires it and answers from local state without calling the bridge.
rt::Task<void> native_share_status(Invoke inv) {
  auto call = read_share_call(inv, "ShareKeyRequest", F_GENERATION);
  if (!call) co_return reject_text(inv, call.error());
  auto& [window, common_broker, args] = *call;
  auto opened = open_keyed(*window, common_broker, args, false);
  if (!opened) co_return reject(inv, opened.error());
  auto& broker = opened->broker;
  auto& session = opened->session;
  auto ended = [&](ExportError e) {
    return ShareFailure{end_share_on_error(*broker, session, e), session};
  };

  if (!broker->operation_is_current(session)) {
    if (session->is_active()) broker->finish_export_operation(session, ExportPhase::Expired);
    co_return answer_refresh(inv, *opened);
  }
  auto live = session->current_key();
  if (!live) co_return reject(inv, *opened, ended(err(Code::InvalidRequest)));
  auto step = run_share_step(broker, session, StatusRequest{*live}, CommitKind::CheckCurrent, {});
  auto reply = co_await std::move(step);
  if (!reply) co_return reject(inv, *opened, ended(reply.error()));
  auto status = read_reply(*reply, &read_share_wire_status);
  if (!status) co_return reject(inv, *opened, ended(status.error()));
  // A report the session cannot accept ends the operation according to the error code.
  if (auto ok = apply_share_status(*broker, session, std::move(*status)); !ok) {
    co_return reject(inv, *opened, ended(ok.error()));
  }
  answer_refresh(inv, *opened);
}

// Claims the presentation for a Prepared operation with the ticket from the last receipt. It
// checks the ticket, the phase, the presented flag and that no step is in flight. The reply must
// confirm acceptance and possible sharing.
rt::Task<void> native_share_present(Invoke inv) {
  auto call = read_share_call(inv, "SharePresentRequest", F_GENERATION | F_TICKET);
  if (!call) co_return reject_text(inv, call.error());
  auto& [window, common_broker, args] = *call;
  auto opened = open_keyed(*window, common_broker, args, true);
  if (!opened) co_return reject(inv, opened.error());
  auto& broker = opened->broker;
  auto& session = opened->session;
  auto ended = [&](ExportError e) {
    return ShareFailure{end_share_on_error(*broker, session, e), session};
  };

  // The ticket is canonicalized so it compares as text with the stored canonical ticket.
  auto ticket = parse_canonical_uuid(*args.ticket);
  if (!ticket) co_return reject(inv, *opened, about(session, Code::InvalidRequest));
  const std::string canonical_ticket = ticket->canonical();
  if (auto ok = ensure_share_current(*broker, session); !ok)
    co_return reject(inv, *opened, ended(ok.error()));
  if (wait::is_in_flight(*broker->busy(), wait::InFlightFlag::Step))
    co_return reject(inv, *opened, about(session, Code::Busy));
  std::optional<bool> ready;
  if (auto st = session->state.lock()) {
    ready = (*st)->phase == ExportPhase::Prepared && !(*st)->presented &&
            (*st)->ticket == canonical_ticket;
  }
  // A broken state lock gives InvalidResponse with may-have-shared false; a mismatched ticket or
  // phase gives InvalidRequest and keeps the operation.
  if (!ready) co_return reject(inv, *opened, bare(Code::InvalidResponse, false));
  if (!*ready) co_return reject(inv, *opened, about(session, Code::InvalidRequest));
  auto live = session->current_key();
  if (!live) co_return reject(inv, *opened, ended(err(Code::InvalidRequest)));
  auto step = run_share_step(broker, session, PresentRequest{*live, canonical_ticket},
                             CommitKind::ClaimPresentation, CommitPayload{0, {}, canonical_ticket});
  auto reply = co_await std::move(step);
  if (!reply) co_return reject(inv, *opened, ended(reply.error()));
  auto presentation = read_reply(*reply, &read_share_presentation);
  if (!presentation) co_return reject(inv, *opened, ended(presentation.error()));
  // An accepted presentation must also report possible sharing, since delivery may follow at once.
  if (!answers_key(*presentation, *live) || !presentation->accepted ||
      !presentation->may_have_shared) {
    co_return reject(inv, *opened, ended(err(Code::InvalidResponse)));
  }
  if (auto ok = ensure_share_current(*broker, session); !ok)
    co_return reject(inv, *opened, ended(ok.error()));
  answer_refresh(inv, *opened);
}

// Cancels without needing share enabled or a step claim. A known session is finished as Cancelled
// and answered with its status. For an unknown key it answers Unknown with may-have-shared true,
// because nothing local can rule out a delivery.
rt::Task<void> native_share_cancel(Invoke inv) {
  auto call = read_share_call(inv, "ShareKeyRequest", F_GENERATION);
  if (!call) co_return reject_text(inv, call.error());
  auto& [window, broker, args] = *call;
  if (auto ok = require_main_window_share(*window); !ok) co_return reject(inv, ok.error());
  if (auto ok = check_share_version(*broker, args); !ok) co_return reject(inv, ok.error());
  auto op = parse_canonical_uuid(args.operation_id);
  auto gen = parse_canonical_uuid(*args.generation);
  // Operation id and generation must both be canonical UUIDs before the lookup.
  if (!op || !gen) co_return reject(inv, bare(Code::InvalidRequest));
  auto session = broker->find_session(args.operation_id, *args.generation, SessionKind::Share);
  if (session) {
    broker->finish_export_operation(*session, ExportPhase::Cancelled);
    co_return answer_refresh(inv, *broker, *session);
  }
  ShareSnapshot unknown;
  unknown.key = LiveKey{*op, *gen};
  unknown.phase = SharePhase::Unknown;
  unknown.may_have_shared = true;
  inv.resolver->resolve(write_share_status_receipt(unknown));
}

}  // namespace veltaro::core::native_export
