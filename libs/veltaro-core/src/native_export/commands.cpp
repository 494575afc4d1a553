// The six export commands and their records.
#include "internal.hpp"
#include "veltaro/build_config.hpp"
#include "veltaro/shell/args.hpp"
#include "veltaro/shell/command.hpp"
#include "veltaro/support/try.hpp"

namespace veltaro::core::native_export {

using namespace detail;
using shell::Invoke;
using shell::Json;

namespace {

using BrokerRef = std::shared_ptr<NativeExportBroker>;

// Each error reaches the page as the export error record.
void write_error(shell::Resolver& r, const ExportError& e) { r.reject(write_export_error(e)); }

// Only the main window may export.
std::expected<void, ExportError> from_main_window(const Invoke&, const shell::Window& window) {
  // Any window label other than the main one is refused before the broker or any argument is read.
  if (window.label() != kMainWindowLabel)
    return std::unexpected(err(ExportErrorCode::InvalidRequest));
  return {};
}

// The document argument, moved out of the arguments (it can be large) and
// read with the export family's own text.
struct DocumentRead {
  using value_type = ExportDocument;
  [[nodiscard]] std::expected<ExportDocument, std::string> read(Invoke& inv) const {
    // The argument is moved out of the invocation, so it cannot be read a second time; a malformed
    // document is reported with the command name, the argument name and the reader's text.
    VELTARO_TRY(value, shell::take_json_arg(inv, kArgDocument));
    auto doc = read_export_document(*value);
    if (!doc)
      return std::unexpected(shell::invalid_args_text(inv.command, kArgDocument, doc.error().what));
    return std::move(*doc);
  }
};

// The key every command after begin names, read after the window and the
// broker.
struct Keyed {
  std::uint8_t version = 0;
  std::string operation_id;
  std::string generation;
};

struct KeyedRead {
  using value_type = Keyed;
  [[nodiscard]] std::expected<Keyed, std::string> read(Invoke& inv) const {
    // Read in this order; the first missing or mistyped argument returns its text and the later
    // ones are not read.
    VELTARO_TRY(version, shell::read_arg<std::uint8_t>(inv, kArgVersion));
    VELTARO_TRY(op, shell::read_arg<std::string>(inv, kArgOperationId));
    VELTARO_TRY(gen, shell::read_arg<std::string>(inv, kArgGeneration));
    return Keyed{*version, std::move(*op), std::move(*gen)};
  }
};

// Whether a bridge reply of this version names this very key.
template <class Reply>
bool answers_key(const Reply& reply, const LiveKey& live) {
  // Both the reply's version and its key must match; a reply naming another generation of the same
  // operation fails.
  return reply.version == kExportVersion && key_matches(reply.key, live);
}

std::expected<void, ExportError> check_export_version(NativeExportBroker& broker, const Keyed& k) {
  // A right version passes at once; a wrong one looks up the session so the refusal carries that
  // session's may-have flag, or returns the lookup's own error when no session matches.
  if (k.version == kExportVersion) return {};
  VELTARO_TRY(session, broker.find_session(k.operation_id, k.generation, SessionKind::Export));
  return std::unexpected(with_may_have_flag(**session, err(ExportErrorCode::InvalidRequest)));
}

// The export side of the shared keyed opener: its session kind, its enable check, plain errors
// passed through unchanged, and errors tied to a session given that session's flag.
const KeyedHalf<ExportError> kExportHalf{
    SessionKind::Export,
    [](NativeExportBroker& broker) -> std::expected<void, ExportError> {
      VELTARO_TRY_STEP(broker.ensure_export_enabled());
      return {};
    },
    [](ExportError e) { return e; },
    [](const std::shared_ptr<ExportSession>& s, ExportError e) {
      return with_may_have_flag(*s, e);
    },
};

std::expected<Opened, ExportError> open_keyed(const BrokerRef& broker, const Keyed& k,
                                              bool needs_enable) {
  // The version check is passed as a callback, so the opener decides when it runs.
  return open_keyed(kExportHalf, broker, k.operation_id, k.generation, needs_enable,
                    [&] { return check_export_version(*broker, k); });
}

std::expected<Json, ExportError> receipt(NativeExportBroker& broker,
                                         const std::shared_ptr<ExportSession>& session) {
  // A receipt that cannot be built is still returned with the session's may-have flag.
  auto data = export_status_receipt(broker, session);
  if (!data) return std::unexpected(with_may_have_flag(*session, data.error()));
  return write_status_receipt(*data);
}

// The receipt once the claim is released: the page may call again at once.
std::expected<Json, ExportError> receipt(Opened& o) {
  // The claim is released before the receipt is built, so a second command on this operation is
  // not turned away while this one returns.
  o.claim.reset();
  return receipt(*o.broker, o.session);
}

ExportError expire(NativeExportBroker& broker, const std::shared_ptr<ExportSession>& session) {
  // The operation is finished as Expired first, so the flag read afterwards reflects the final
  // state.
  broker.finish_export_operation(session, ExportPhase::Expired);
  return with_may_have_flag(*session, err(ExportErrorCode::Expired));
}

ExportError fail(NativeExportBroker& broker, const std::shared_ptr<ExportSession>& session,
                 ExportPhase phase, ExportError e) {
  broker.finish_export_operation(session, phase);
  return with_may_have_flag(*session, e);
}

// Begin's checks of the bridge's reservation; the live key is recorded as
// soon as it is known to name this operation, so that the native cancel of
// a later refusal reaches the bridge. The key and the remaining time.
std::expected<std::pair<LiveKey, std::uint64_t>, ExportError> accept_reservation(
    NativeExportBroker& broker, const std::shared_ptr<ExportSession>& session,
    const ExportReply& reply, const ExportDocument& document) {
  // A reply of the wrong type, key, version, document or deadline is InvalidResponse; only a lost
  // state lock or an empty remaining time differs.
  const auto invalid = std::unexpected(err(ExportErrorCode::InvalidResponse));
  const auto kind = broker.bridge_kind();
  WireKey key;
  std::uint8_t version = 0;
  ExportDocument reply_document;
  std::string deadline;
  // The reply type must match the bridge kind: the full reservation comes only from a PdfAndCsv
  // bridge and the CSV one only from a CsvOnly bridge.
  if (auto* r = std::get_if<ReservationReply>(&reply); r && kind == BridgeKind::PdfAndCsv) {
    key = r->key;
    version = r->version;
    reply_document = r->document;
    deadline = r->host_deadline;
  } else if (auto* c = std::get_if<CsvReservationReply>(&reply); c && kind == BridgeKind::CsvOnly) {
    // The CSV reply's deadline must also parse as a signed-range decimal before it is compared as
    // text below.
    if (!parse_signed_range_deadline(c->host_deadline)) return invalid;
    key = c->key;
    version = c->version;
    // The CSV reply carries only a title, so the document is rebuilt as CSV for the equality
    // check.
    reply_document = ExportDocument{DocumentFormat::Csv, c->title};
    deadline = c->host_deadline;
  } else {
    return invalid;
  }
  auto live = parse_wire_key(key);
  // The operation id must be this session's; the generation is taken as the bridge gives it.
  if (!live || live->operation_id != session->operation_id) return invalid;
  {
    auto slot = session->live_key.lock();
    // A state lock that cannot be taken is a request error rather than a bridge error.
    if (!slot) return std::unexpected(err(ExportErrorCode::InvalidRequest));
    **slot = *live;
  }
  // These checks follow the store of the key, so a refused reply still leaves a key that the
  // cancel of the failure can name.
  if (version != kExportVersion || !(reply_document == document)) return invalid;
  // Compared as text, so the bridge must return exactly the digits begin sent: for 1500000000 ns,
  // "1500000000"; "01500000000" fails.
  if (deadline != decimal_text(session->host_deadline_ns)) return invalid;
  // A session that stopped being current during the step is refused as InvalidResponse.
  if (!broker.operation_is_current(session)) return invalid;
  const auto remaining = broker.remaining_ms(*session);
  // A reservation that arrives with no time left is Expired.
  if (remaining == 0) return std::unexpected(err(ExportErrorCode::Expired));
  return std::pair{*live, remaining};
}

// Begin after its session exists: the availability probe, then the Begin
// step and its reply checks.
rt::Task<std::expected<std::pair<LiveKey, std::uint64_t>, ExportError>> begin_steps(
    std::shared_ptr<NativeExportBroker> broker, std::shared_ptr<ExportSession> session,
    ExportDocument document) {
  // Begin's errors never say a document may have been exported: nothing
  // has been presented yet.
  auto no_flag = [](ExportError e) {
    e.may_have_exported = false;
    return e;
  };
  {
    // Until the Begin step runs, any way out ends the operation "cancelled".
    DropGuard guard(broker, session);
    // Until the guard is disarmed, a failed enable check or probe leaves through it.
    VELTARO_CO_TRY_STEP(broker->ensure_export_enabled());
    // The probe ends at kProbeBound from now or at the session's deadline, whichever comes first.
    auto probe = probe_availability(broker, session,
                                    std::min(broker->now() + kProbeBound, session->deadline));
    auto available = co_await std::move(probe);
    if (!available) co_return std::unexpected(no_flag(available.error()));
    // The probe is awaited, so the session may have expired or been replaced in the meantime.
    if (!broker->operation_is_current(session))
      co_return std::unexpected(err(ExportErrorCode::Expired));
    guard.disarm();
  }
  // From the Begin step on, any refusal ends the operation "failed".
  const auto generation = support::new_v4();
  BeginRequest request{session->operation_id.canonical(), generation.canonical(), document,
                       decimal_text(session->host_deadline_ns)};
  auto step = run_export_step(broker, session, std::move(request));
  auto reply = co_await std::move(step);
  if (!reply)
    co_return std::unexpected(no_flag(fail(*broker, session, ExportPhase::Failed, reply.error())));
  auto accepted = accept_reservation(*broker, session, *reply, document);
  if (!accepted)
    co_return std::unexpected(
        no_flag(fail(*broker, session, ExportPhase::Failed, accepted.error())));
  // The live key and the remaining milliseconds, checked by accept_reservation.
  co_return *accepted;
}

}  // namespace

Json write_status_receipt(const StatusReceiptData& d) {
  // Fields are written in a fixed order; an absent document, ticket or metadata is written as
  // null, and the delivered flag goes out under the page's "mayHaveExported" key.
  Json j = Json::object();
  j.emplace(kArgVersion, kExportVersion);
  j.emplace(kArgOperationId, d.key.operation_id.canonical());
  j.emplace(kArgGeneration, d.key.generation.canonical());
  j.emplace(kArgDocument, d.document ? write_export_document(*d.document) : Json(nullptr));
  j.emplace(kKeyPhase, export_phase_text(d.phase));
  j.emplace(kArgTicket, d.ticket ? Json(*d.ticket) : Json(nullptr));
  j.emplace(kKeyMetadata, d.metadata ? write_export_metadata(*d.metadata) : Json(nullptr));
  j.emplace(kKeyMayHaveExported, d.may_have_delivered);
  j.emplace(kKeyRemainingMs, d.remaining_ms);
  return j;
}

Json export_capabilities_record(BridgeKind kind, bool supported) {
  Json j = Json::object();
  j.emplace(kArgVersion, kExportVersion);
  j.emplace(kKeyPlatform, build::PLATFORM_NAME);
  // implemented and hardwareValidated are false in every record; formats depend on the bridge
  // kind, a CsvOnly bridge listing only "csv".
  j.emplace(kKeyImplemented, false);
  j.emplace(kKeySupported, supported);
  j.emplace(kKeyHardwareValidated, false);
  j.emplace(kKeyFormats,
            kind == BridgeKind::CsvOnly ? Json::array({"csv"}) : Json::array({"pdf", "csv"}));
  j.emplace(kKeyMaxBytes, kMaxContentBytes);
  // The operation lifetime is written in whole milliseconds.
  j.emplace(kKeyTtlMs, std::chrono::milliseconds(OPERATION_TTL).count());
  return j;
}

namespace {

rt::Task<std::expected<Json, ExportError>> capabilities_body(BrokerRef broker) {
  bool supported = false;
  // Supported only when export is enabled and a probe succeeds; the probe runs with no session and
  // is bounded by kProbeBound from now.
  if (broker->ensure_export_enabled()) {
    auto probe = probe_availability(broker, nullptr, broker->now() + kProbeBound);
    auto available = co_await std::move(probe);
    supported = available.has_value();
  }
  co_return export_capabilities_record(broker->bridge_kind(), supported);
}

rt::Task<std::expected<Json, ExportError>> begin_body(BrokerRef broker, std::uint8_t version,
                                                      std::string op_text,
                                                      ExportDocument document) {
  // Checks run in this order: version, the bridge kind's fit, enablement, id parse, then the
  // session; no session exists yet, so no refusal here carries a flag.
  if (version != kExportVersion) co_return std::unexpected(err(ExportErrorCode::InvalidRequest));
  const auto kind = broker->bridge_kind();
  // A CsvOnly bridge accepts only CSV documents; a PDF there is Unsupported rather than invalid.
  const bool suits = kind == BridgeKind::PdfAndCsv ||
                     (kind == BridgeKind::CsvOnly && document.format == DocumentFormat::Csv);
  if (!suits) co_return std::unexpected(err(ExportErrorCode::Unsupported));
  VELTARO_CO_TRY_STEP(broker->ensure_export_enabled());
  VELTARO_CO_TRY(operation_id, parse_canonical_uuid(op_text));
  VELTARO_CO_TRY(started,
                 broker->start_export_session(*operation_id, document, SessionKind::Export));
  auto session = *started;

  auto steps = begin_steps(broker, session, document);
  // Every refusal from begin_steps is returned as is; begin_steps has already finished the session
  // where needed.
  VELTARO_CO_TRY(accepted, co_await std::move(steps));
  const auto& live = accepted->first;
  const auto remaining = accepted->second;

  // The reply names the key the bridge reserved, echoes the page's document and gives the time
  // left.
  Json j = Json::object();
  j.emplace(kArgVersion, kExportVersion);
  j.emplace(kArgOperationId, live.operation_id.canonical());
  j.emplace(kArgGeneration, live.generation.canonical());
  j.emplace(kArgDocument, write_export_document(document));
  j.emplace(kKeyRemainingMs, remaining);
  co_return j;
}

rt::Task<std::expected<Json, ExportError>> prepare_body(BrokerRef common_broker, Keyed keyed,
                                                        std::string content) {
  // Prepare requires export to be enabled; status does not.
  VELTARO_CO_TRY(opened, open_keyed(common_broker, keyed, true));
  auto& broker = opened->broker;
  auto& session = opened->session;

  // Currency is checked again after validation, since decoding and hashing a large document take
  // time.
  if (!broker->operation_is_current(session)) co_return opened->refuse(expire(*broker, session));
  bool reserved = false;
  // Only a Reserved session may prepare, so a second prepare finds Preparing and is refused
  // without ending the session.
  if (auto st = session->state.lock()) reserved = (*st)->phase == ExportPhase::Reserved;
  if (!reserved)
    co_return opened->refuse(with_may_have_flag(*session, err(ExportErrorCode::InvalidRequest)));
  auto valid = validate_export_content(content, session->document.format);
  if (!valid) co_return opened->refuse(with_may_have_flag(*session, valid.error()));
  if (!broker->operation_is_current(session)) co_return opened->refuse(expire(*broker, session));
  // A bridge step already in flight refuses with Busy and leaves the session as it is.
  if (wait::is_in_flight(*broker->busy(), wait::InFlightFlag::Step)) {
    co_return opened->refuse(with_may_have_flag(*session, err(ExportErrorCode::Busy)));
  }
  bool staged = false;
  if (auto st = session->state.lock(); st && (*st)->phase == ExportPhase::Reserved) {
    // Still reserved: a cancel may have ended the operation meanwhile.
    (*st)->staged_sha256 = valid->sha256;
    (*st)->staged_byte_length = valid->byte_length;
    (*st)->phase = ExportPhase::Preparing;
    staged = true;
  }
  if (!staged)
    co_return opened->refuse(with_may_have_flag(*session, err(ExportErrorCode::InvalidRequest)));
  auto live = session->current_key();
  // A session without a current key cannot address the bridge, so it ends Failed.
  if (!live)
    co_return opened->refuse(
        fail(*broker, session, ExportPhase::Failed, err(ExportErrorCode::InvalidRequest)));
  // The content is moved into the request, not copied.
  auto step = run_export_step(broker, session, PrepareRequest{*live, std::move(content)});
  auto reply = co_await std::move(step);
  if (!reply) co_return opened->refuse(fail(*broker, session, ExportPhase::Failed, reply.error()));
  auto* p = std::get_if<PreparationReply>(&*reply);
  // The reply must be a preparation of this version and key that reports Preparing; anything else
  // ends the operation Failed.
  if (p == nullptr || !answers_key(*p, *live) ||
      p->phase != static_cast<std::uint8_t>(ExportPhase::Preparing)) {
    co_return opened->refuse(
        fail(*broker, session, ExportPhase::Failed, err(ExportErrorCode::InvalidResponse)));
  }
  co_return receipt(*opened);
}

rt::Task<std::expected<Json, ExportError>> status_body(BrokerRef common_broker, Keyed keyed) {
  // No enable requirement, so a disabled broker still answers status from local state.
  VELTARO_CO_TRY(opened, open_keyed(common_broker, keyed, false));
  auto& broker = opened->broker;
  auto& session = opened->session;

  if (!broker->operation_is_current(session)) {
    // A session no longer current is finished Expired only while still active, and a receipt is
    // returned either way.
    if (session->flags.is_active()) broker->finish_export_operation(session, ExportPhase::Expired);
    co_return receipt(*opened);
  }
  // With export disabled the bridge is not asked; the local receipt is returned.
  if (!broker->export_enabled()) co_return receipt(*opened);
  auto live = session->current_key();
  if (!live)
    co_return opened->refuse(
        fail(*broker, session, ExportPhase::Failed, err(ExportErrorCode::InvalidRequest)));
  auto step = run_export_step(broker, session, StatusRequest{*live});
  auto reply = co_await std::move(step);
  auto verified = [&]() -> std::expected<void, ExportError> {
    if (!reply) return std::unexpected(reply.error());
    const auto kind = broker->bridge_kind();
    // A full report from a PdfAndCsv bridge goes straight to the shared receipt check.
    if (auto* r = std::get_if<StatusReport>(&*reply); r && kind == BridgeKind::PdfAndCsv) {
      return verify_export_receipt(*broker, session,
                                   VerifiedReport{r->version, r->key, r->ticket, r->metadata,
                                                  r->document, r->may_have_exported, r->phase});
    }
    auto* c = std::get_if<CsvStatusReport>(&*reply);
    // A CSV report is accepted only from a CsvOnly bridge; any other pairing is InvalidResponse.
    if (c == nullptr || kind != BridgeKind::CsvOnly)
      return std::unexpected(err(ExportErrorCode::InvalidResponse));
    const auto invalid = std::unexpected(err(ExportErrorCode::InvalidResponse));
    if (!answers_key(*c, *live) || !broker->operation_is_current(session)) {
      return invalid;
    }
    {
      auto st = session->state.lock();
      if (!st) return std::unexpected(err(ExportErrorCode::InvalidRequest));
      // A session already in a terminal phase accepts no report.
      if (is_terminal((*st)->phase)) return invalid;
      // Kept even if the report is refused below.
      (*st)->may_have_delivered = (*st)->may_have_delivered || c->may_have_exported;
    }
    const auto exported = static_cast<std::uint8_t>(ExportPhase::SystemReportedExported);
    const auto cancelled = static_cast<std::uint8_t>(ExportPhase::SystemReportedCancelled);
    // A CSV report may never claim SystemReportedExported, and a system-cancelled report may not
    // carry a descriptor.
    if (c->phase == exported || (c->phase == cancelled && c->descriptor)) return invalid;
    std::optional<ExportMetadata> metadata;
    if (c->descriptor) {
      // A descriptor that is not text/csv makes the whole report invalid.
      metadata = metadata_from_descriptor(*c->descriptor);
      if (!metadata) return invalid;
    }
    std::optional<ExportDocument> document;
    // An absent title leaves the document empty for the receipt check.
    if (c->title) document = ExportDocument{DocumentFormat::Csv, *c->title};
    // The version is written as kExportVersion, which answers_key has already required.
    return verify_export_receipt(
        *broker, session,
        VerifiedReport{kExportVersion, c->key, c->ticket, std::move(metadata), document,
                       c->may_have_exported, c->phase});
  }();
  if (!verified) {
    // Busy leaves the session alive; every other refusal of the report ends it Failed.
    if (verified.error().code != ExportErrorCode::Busy) {
      co_return opened->refuse(fail(*broker, session, ExportPhase::Failed, verified.error()));
    }
    co_return opened->refuse(with_may_have_flag(*session, verified.error()));
  }
  co_return receipt(*opened);
}

rt::Task<std::expected<Json, ExportError>> present_body(BrokerRef common_broker, Keyed keyed,
                                                        std::string ticket_text) {
  VELTARO_CO_TRY(opened, open_keyed(common_broker, keyed, true));
  auto& broker = opened->broker;
  auto& session = opened->session;

  // The ticket is canonicalised, so differently cased text naming the same ticket still matches
  // the stored one.
  auto ticket = parse_canonical_uuid(ticket_text);
  if (!ticket) co_return opened->refuse(with_may_have_flag(*session, ticket.error()));
  const std::string canonical_ticket = ticket->canonical();
  if (!broker->operation_is_current(session)) co_return opened->refuse(expire(*broker, session));
  if (wait::is_in_flight(*broker->busy(), wait::InFlightFlag::Step)) {
    co_return opened->refuse(with_may_have_flag(*session, err(ExportErrorCode::Busy)));
  }
  bool claimed = false;
  // The claim needs Prepared, no earlier presentation and the stored ticket; clearing the ticket
  // means a second present with it is refused.
  if (auto st = session->state.lock(); st && (*st)->phase == ExportPhase::Prepared &&
                                       !(*st)->presented && (*st)->ticket == canonical_ticket) {
    // Before the bridge is asked: from here the document may reach the
    // user's chosen place.
    (*st)->presented = true;
    (*st)->may_have_delivered = true;
    (*st)->ticket.reset();
    (*st)->phase = ExportPhase::Presenting;
    claimed = true;
  }
  if (!claimed)
    co_return opened->refuse(with_may_have_flag(*session, err(ExportErrorCode::InvalidRequest)));
  auto live = session->current_key();
  if (!live)
    co_return opened->refuse(
        fail(*broker, session, ExportPhase::Unknown, err(ExportErrorCode::InvalidRequest)));
  auto step = run_export_step(broker, session, PresentRequest{*live, canonical_ticket});
  auto reply = co_await std::move(step);
  if (!reply) co_return opened->refuse(fail(*broker, session, ExportPhase::Unknown, reply.error()));
  auto* p = std::get_if<PresentationReply>(&*reply);
  // A reply that answers the key but reports accepted as false is refused like a malformed one.
  if (p == nullptr || !answers_key(*p, *live) || !p->accepted) {
    co_return opened->refuse(
        fail(*broker, session, ExportPhase::Unknown, err(ExportErrorCode::InvalidResponse)));
  }
  co_return receipt(*opened);
}

rt::Task<std::expected<Json, ExportError>> cancel_body(BrokerRef broker, Keyed keyed) {
  // A wrong version is refused first, carrying a matching session's flag when there is one.
  VELTARO_CO_TRY_STEP(check_export_version(*broker, keyed));
  auto op = parse_canonical_uuid(keyed.operation_id);
  auto gen = parse_canonical_uuid(keyed.generation);
  // Both ids must parse before any session is looked up; either failure is InvalidRequest.
  if (!op || !gen) co_return std::unexpected(err(ExportErrorCode::InvalidRequest));
  auto session = broker->find_session(keyed.operation_id, keyed.generation, SessionKind::Export);
  if (session) {
    // A matching session is finished Cancelled, and its receipt reports what is known of it.
    broker->finish_export_operation(*session, ExportPhase::Cancelled);
    co_return receipt(*broker, *session);
  }
  // With no matching session nothing is known of the operation, so the receipt says Unknown and
  // that delivery may have happened; document, ticket and metadata go out as null.
  StatusReceiptData unknown;
  unknown.key = LiveKey{*op, *gen};
  unknown.phase = ExportPhase::Unknown;
  unknown.may_have_delivered = true;
  co_return write_status_receipt(unknown);
}

// A command on one export: the main window, then the broker and the key,
// then the command's own reads.
template <class Body, class... More>
rt::Task<void> keyed_command(Invoke inv, Body body, More... more) {
  // Reads run in this order: the window check, the broker state, the key, then the command's own
  // arguments.
  return shell::command(std::move(inv), write_error, from_main_window, std::move(body),
                        shell::state<NativeExportBroker>(kBrokerField), KeyedRead{},
                        std::move(more)...);
}

}  // namespace

rt::Task<void> native_export_capabilities(Invoke inv) {
  return shell::command(std::move(inv), write_error, from_main_window, capabilities_body,
                        shell::state<NativeExportBroker>(kBrokerField));
}

rt::Task<void> native_export_begin(Invoke inv) {
  // Begin reads version, operation id and then the document, each refusal naming the argument that
  // failed.
  return shell::command(std::move(inv), write_error, from_main_window, begin_body,
                        shell::state<NativeExportBroker>(kBrokerField),
                        shell::arg<std::uint8_t>(kArgVersion),
                        shell::arg<std::string>(kArgOperationId), DocumentRead{});
}

rt::Task<void> native_export_prepare(Invoke inv) {
  // The content is taken out of the arguments rather than copied, since it can be large.
  return keyed_command(std::move(inv), prepare_body, shell::take<std::string>(kArgContent));
}

rt::Task<void> native_export_status(Invoke inv) {
  return keyed_command(std::move(inv), status_body);
}

rt::Task<void> native_export_present(Invoke inv) {
  return keyed_command(std::move(inv), present_body, shell::arg<std::string>(kArgTicket));
}

rt::Task<void> native_export_cancel(Invoke inv) {
  return keyed_command(std::move(inv), cancel_body);
}

}  // namespace veltaro::core::native_export
