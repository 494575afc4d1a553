// The six share commands: reading the page's request, the opening every
// keyed command shares, and each command's body.
#include "share_session.hpp"
#include "veltaro/build_config.hpp"
#include "veltaro/shell/args.hpp"
#include "veltaro/shell/command.hpp"
#include "veltaro/support/try.hpp"

namespace veltaro::core::native_export {

using namespace detail;
using shell::Invoke;
using shell::Json;

namespace {

using Code = ExportErrorCode;

// Builds a failure tied to no operation, handing `may` to err, so the error record gets null
// operation and generation ids and takes its may-have-shared flag from the error alone.
ShareFailure bare(Code code, bool may = false) { return ShareFailure{err(code, may), nullptr}; }
// Ties the failure to a session, so to_share_error reads the session's current key and derives the
// may-have-shared flag from the session as well as the error.
ShareFailure about(const std::shared_ptr<ExportSession>& s, Code code) {
  return ShareFailure{err(code), s};
}

using BrokerRef = std::shared_ptr<NativeExportBroker>;

// Every share command rejects its resolver with the share family's error record, never a bare
// message.
void write_error(shell::Resolver& r, const ShareFailure& f) { r.reject(to_share_error(f)); }

// Only the main window may share.
std::expected<void, ShareFailure> from_main_window(const Invoke&, const shell::Window& window) {
  // Any other window is refused with InvalidRequest before the broker or the request is read.
  if (window.label() != kMainWindowLabel) return std::unexpected(bare(Code::InvalidRequest));
  return {};
}

// Refreshing can itself finish the operation as Expired, so the receipt may show a later phase
// than the caller saw; a failed refresh is reported against the session so the page still gets its
// key.
std::expected<Json, ShareFailure> refreshed(NativeExportBroker& broker,
                                            const std::shared_ptr<ExportSession>& session) {
  auto snap = refresh_share_status(broker, session);
  if (!snap) return std::unexpected(ShareFailure{snap.error(), session});
  return write_share_status_receipt(*snap);
}

// ------------------------------------------------------------ arguments

struct ShareArgs {
  // Read from the wire but only compared with kShareVersion later, in check_share_version, so a
  // wrong version still passes reading and can be reported against an existing session.
  std::uint8_t version = 0;
  std::string operation_id;
  // These four are set only when the command's field bits ask for them; each body dereferences
  // only the ones its bits guarantee.
  std::optional<std::string> generation;
  std::optional<ExportDocument> document;
  std::optional<std::string> content;
  std::optional<std::string> ticket;
};

// The fields a request holds beside its version, family and operation id,
// as a bit set.
constexpr unsigned kFieldGeneration = 1;
// Bits combine with `|`: prepare passes kFieldGeneration | kFieldContent, which is 5, and begin
// passes only kFieldDocument.
constexpr unsigned kFieldDocument = 2;
constexpr unsigned kFieldContent = 4;
constexpr unsigned kFieldTicket = 8;

// Takes the request argument and accepts it only if it is an object whose keys are exactly the
// three always-present names plus those the bits add, then reads each one; every refusal is an
// invalid-arguments text that names the record, such as "missing field `x`, expected
// ShareBeginRequest object".
std::expected<ShareArgs, std::string> read_share_request(Invoke& inv, std::string_view record,
                                                         unsigned fields) {
  // Moved out, not copied: a prepare's request holds the whole document.
  VELTARO_TRY(value, shell::take_json_arg(inv, kArgRequest));
  // The record name goes into every message this reader can give.
  const std::string expected = std::string(record) + " object";
  auto refuse = [&](const std::string& description) {
    return std::unexpected(shell::invalid_args_text(inv.command, kArgRequest, description));
  };
  if (!value->is_object()) return refuse(shell::invalid_type_description(*value, expected));
  // This list is both the allowed set and the required set: an unknown key fails the first loop,
  // an absent one fails the second.
  std::vector<std::string_view> names{kArgVersion, kKeyFamily, kArgOperationId};
  if (fields & kFieldGeneration) names.push_back(kArgGeneration);
  if (fields & kFieldDocument) names.push_back(kArgDocument);
  if (fields & kFieldContent) names.push_back(kArgContent);
  if (fields & kFieldTicket) names.push_back(kArgTicket);
  // Each key once: a Json object holds no repeats.
  for (auto it = value->begin(); it != value->end(); ++it) {
    // Extra fields are refused rather than ignored.
    if (std::find(names.begin(), names.end(), it.key()) == names.end()) {
      return refuse("unknown field, expected " + expected);
    }
  }
  for (auto name : names) {
    if (!value->contains(name))
      return refuse("missing field `" + std::string(name) + "`, expected " + expected);
  }
  // Moves each string out of the Json instead of copying it, so a field must be read only once; a
  // non-string value gives nullopt, which the caller turns into an invalid-value refusal.
  auto text = [&](std::string_view name) -> std::optional<std::string> {
    Json& v = (*value)[std::string(name)];
    if (!v.is_string()) return std::nullopt;
    return std::move(v.get_ref<std::string&>());
  };
  auto bad = [&](std::string_view name) {
    return refuse("invalid value for `" + std::string(name) + "`, expected " + expected);
  };
  ShareArgs a;
  // The version goes through bridged_wire::read_version; any value it rejects is reported as an
  // invalid version field.
  auto version = bridged_wire::read_version((*value)[kArgVersion]);
  if (!version) return bad(kArgVersion);
  a.version = *version;
  // The family field is checked for being the share family but not kept in ShareArgs.
  if (!is_share_family((*value)[kKeyFamily])) return bad(kKeyFamily);
  auto op = text(kArgOperationId);
  if (!op) return bad(kArgOperationId);
  a.operation_id = std::move(*op);
  if (fields & kFieldGeneration) {
    a.generation = text(kArgGeneration);
    if (!a.generation) return bad(kArgGeneration);
  }
  if (fields & kFieldDocument) {
    // A document that read_export_document cannot read is an invalid document field; the parsed
    // value is copied into the optional.
    auto doc = read_export_document((*value)[kArgDocument]);
    if (!doc) return bad(kArgDocument);
    a.document = *doc;
  }
  if (fields & kFieldContent) {
    a.content = text(kArgContent);
    if (!a.content) return bad(kArgContent);
  }
  if (fields & kFieldTicket) {
    a.ticket = text(kArgTicket);
    if (!a.ticket) return bad(kArgTicket);
  }
  return a;
}

// The request record as one read of the command's call, after the window
// and the broker.
struct ShareRequestRead {
  using value_type = ShareArgs;
  // The record name and field bits are fixed per command; read hands them to read_share_request
  // when the command's call reaches this read.
  std::string_view record;
  unsigned fields = 0;
  [[nodiscard]] std::expected<ShareArgs, std::string> read(Invoke& inv) const {
    return read_share_request(inv, record, fields);
  }
};

// A matching version passes. Otherwise the answer is InvalidRequest, tied to the share session
// named by the request's operation id and generation when one exists, so the page gets its key
// back; begin sends no generation, so its mismatch is always bare.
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

// The share-specific parts of the keyed opening: the session kind, the enabled check, and how an
// error is wrapped without a session and with one.
const KeyedHalf<ShareFailure> kShareHalf{
    SessionKind::Share,
    ensure_share_enabled,
    [](ExportError e) {
      return ShareFailure{e, nullptr};
    },
    [](const std::shared_ptr<ExportSession>& s, ExportError e) {
      return ShareFailure{e, s};
    },
};

// Dereferences the generation, so only commands whose fields include kFieldGeneration may call it;
// the version check runs as the opening's extra step, and status passes false for needs_enable
// while prepare and present pass true.
std::expected<Opened, ShareFailure> open_keyed(const BrokerRef& broker, const ShareArgs& args,
                                               bool needs_enable) {
  return open_keyed(kShareHalf, broker, args.operation_id, *args.generation, needs_enable,
                    [&] { return check_share_version(*broker, args); });
}

// The receipt once the claim is released: the page may call again at once.
std::expected<Json, ShareFailure> refreshed(Opened& o) {
  // The claim is dropped before the receipt is built.
  o.claim.reset();
  return refreshed(*o.broker, o.session);
}

// Ends the operation as the error says, then releases the claim and gives
// the error with the operation.
std::unexpected<ShareFailure> ended(Opened& o, ExportError e) {
  // end_share_on_error leaves the operation running on Busy and finishes it otherwise; the failure
  // carries the session either way.
  return o.refuse(ShareFailure{end_share_on_error(*o.broker, o.session, e), o.session});
}

// Whether a reply of this family's version names this very key.
template <class Record>
bool answers_key(const Record& reply, const LiveKey& live) {
  // Both the reply's version and its key must match, so a reply for another generation of the same
  // operation is refused.
  return reply.version == kShareVersion && key_matches(reply.key, live);
}

// Reads a reply after screening it.
template <class Record>
std::expected<Record, ExportError> read_reply(const Json& reply,
                                              WireRead<Record> (*reader)(const Json&)) {
  // Screening comes first so the reader never sees a reply past the size limits; a non-object, a
  // screening failure and a reader failure all become InvalidResponse.
  if (!screen_share_reply(reply) || !reply.is_object())
    return std::unexpected(err(Code::InvalidResponse));
  auto record = reader(reply);
  if (!record) return std::unexpected(err(Code::InvalidResponse));
  return std::move(*record);
}

}  // namespace

// A fixed record: implemented, supported and hardware-validated are always false here, the formats
// are pdf and csv, and the TTL is OPERATION_TTL converted to whole milliseconds.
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

namespace {

// Capabilities read neither the broker nor a request; only the window check runs before this.
rt::Task<std::expected<Json, ShareFailure>> capabilities_body() {
  co_return share_capabilities_record();
}

// g++ 12 misreads asio's coroutine frame allocator (its operator new and
// delete are a matching pair) in this frame.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// Checks version, enablement and the operation id before any session exists, so those refusals
// carry no key; then starts a share session, probes availability, sends the begin step with a
// fresh generation, and accepts the reply only if it echoes back what was sent.
rt::Task<std::expected<Json, ShareFailure>> begin_body(BrokerRef broker, ShareArgs args) {
  VELTARO_CO_TRY_STEP(check_share_version(*broker, args));
  if (auto ok = ensure_share_enabled(*broker); !ok)
    co_return std::unexpected(ShareFailure{ok.error(), nullptr});
  // The operation id must parse as a canonical UUID; its error is passed through unchanged.
  auto operation_id = parse_canonical_uuid(args.operation_id);
  if (!operation_id) co_return std::unexpected(ShareFailure{operation_id.error(), nullptr});
  // Kept as a copy so the reply's echoed document can be compared with what was sent.
  const ExportDocument document = *args.document;
  auto started = broker->start_export_session(*operation_id, document, SessionKind::Share);
  if (!started) co_return std::unexpected(ShareFailure{started.error(), nullptr});
  auto session = *started;

  // From here every refusal ends the new operation; a dropped command
  // ends it "cancelled".
  DropGuard guard(broker, session);
  // Disarms the guard so a later drop cannot also finish the operation, ends it by the error's
  // code, then finishes it as Failed; the failure carries the session so the page learns the key.
  auto refuse = [&](ExportError e) {
    guard.disarm();
    auto ended = end_share_on_error(*broker, session, e);
    broker->finish_export_operation(session, ExportPhase::Failed);
    return ShareFailure{ended, session};
  };
  {
    // The probe's bound is the earlier of now plus kProbeBound and the session deadline, so the
    // probe never outlives the operation.
    auto probe = probe_availability(broker, session,
                                    std::min(broker->now() + kProbeBound, session->deadline));
    auto available = co_await std::move(probe);
    if (!available) co_return std::unexpected(refuse(available.error()));
  }
  if (auto ok = ensure_share_current(*broker, session); !ok)
    co_return std::unexpected(refuse(ok.error()));
  // The generation is made here and sent with the operation id, the document and the host deadline
  // written as decimal text; the reply must repeat all of them.
  const auto generation = support::new_v4();
  BeginRequest request{operation_id->canonical(), generation.canonical(), document,
                       decimal_text(session->host_deadline_ns)};
  // CheckCurrent makes the step's commit only check that the operation is still current, with no
  // phase change.
  auto step = run_share_step(broker, session, std::move(request), CommitKind::CheckCurrent, {});
  auto reply = co_await std::move(step);
  if (!reply) co_return std::unexpected(refuse(reply.error()));
  // Every field of the reservation is checked against the request; any mismatch ends the operation
  // as an invalid response.
  auto reservation = read_reply(*reply, &read_share_reservation);
  if (!reservation) co_return std::unexpected(refuse(reservation.error()));
  const auto invalid = err(Code::InvalidResponse);
  if (reservation->version != kShareVersion) co_return std::unexpected(refuse(invalid));
  auto key = parse_wire_key(reservation->key);
  if (!key) co_return std::unexpected(refuse(invalid));
  // The session's key is the one run_share_step adopted from this reply when its operation id
  // matched; no key here is InvalidRequest.
  auto live = session->current_key();
  if (!live) co_return std::unexpected(refuse(err(Code::InvalidRequest)));
  if (!(*live == *key)) co_return std::unexpected(refuse(invalid));
  if (!(reservation->document == document)) co_return std::unexpected(refuse(invalid));
  if (reservation->deadline_monotonic_ns != decimal_text(session->host_deadline_ns)) {
    co_return std::unexpected(refuse(invalid));
  }
  // Checked again because the reply was checked after an await and the operation may have ended
  // meanwhile.
  if (auto ok = ensure_share_current(*broker, session); !ok)
    co_return std::unexpected(refuse(ok.error()));
  const auto remaining = broker->remaining_ms(*session);
  // Zero remaining time is Expired even when everything else matched.
  if (remaining == 0) co_return std::unexpected(refuse(err(Code::Expired)));
  // Only a fully checked reservation survives a drop of the command.
  guard.disarm();

  Json j = Json::object();
  j.emplace(kArgVersion, kShareVersion);
  j.emplace(kKeyFamily, kShareFamily);
  j.emplace(kArgOperationId, live->operation_id.canonical());
  j.emplace(kArgGeneration, live->generation.canonical());
  j.emplace(kArgDocument, write_export_document(document));
  j.emplace(kKeyRemainingMs, remaining);
  co_return j;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Opens the keyed share with the enabled check, requires the phase to be Reserved, validates the
// content for the document's format, refuses while another step is in flight, then stages the
// content; the reply must name this key, show Preparing and not claim anything was shared.
rt::Task<std::expected<Json, ShareFailure>> prepare_body(BrokerRef common_broker, ShareArgs args) {
  VELTARO_CO_TRY(opened, open_keyed(common_broker, args, true));
  auto& broker = opened->broker;
  auto& session = opened->session;

  if (auto ok = ensure_share_current(*broker, session); !ok) co_return ended(*opened, ok.error());
  std::optional<bool> reserved;
  // A failed state lock leaves `reserved` empty, which is answered as a bare InvalidResponse with
  // may-have-shared true; a phase other than Reserved is Busy about the session.
  if (auto st = session->state.lock()) reserved = (*st)->phase == ExportPhase::Reserved;
  if (!reserved) co_return opened->refuse(bare(Code::InvalidResponse, true));
  if (!*reserved) co_return opened->refuse(about(session, Code::Busy));
  auto valid = validate_export_content(*args.content, session->document.format);
  // Invalid content is refused without ending the operation, so the page may retry with other
  // content.
  if (!valid) co_return opened->refuse(about(session, Code::InvalidRequest));
  if (auto ok = ensure_share_current(*broker, session); !ok) co_return ended(*opened, ok.error());
  // Another step holding the Step flag makes this Busy without ending the operation.
  if (wait::is_in_flight(*broker->busy(), wait::InFlightFlag::Step))
    co_return opened->refuse(about(session, Code::Busy));
  auto live = session->current_key();
  if (!live) co_return ended(*opened, err(Code::InvalidRequest));
  // The content is moved into the request; the commit gets the validated byte length and SHA-256,
  // and moves the phase from Reserved to Preparing only while the step's gate is open.
  auto step = run_share_step(broker, session, PrepareRequest{*live, std::move(*args.content)},
                             CommitKind::StageContent,
                             CommitPayload{valid->byte_length, valid->sha256, {}});
  auto reply = co_await std::move(step);
  if (!reply) co_return ended(*opened, reply.error());
  auto prep = read_reply(*reply, &read_share_preparation);
  if (!prep) co_return ended(*opened, prep.error());
  if (!answers_key(*prep, *live) || prep->phase != SharePhase::Preparing || prep->may_have_shared) {
    co_return ended(*opened, err(Code::InvalidResponse));
  }
  if (auto ok = ensure_share_current(*broker, session); !ok) co_return ended(*opened, ok.error());
  co_return refreshed(*opened);
}

// Calls the bridge only for a current operation; one that is no longer current is finished as
// Expired if it was still active, and its receipt is returned with no step.
rt::Task<std::expected<Json, ShareFailure>> status_body(BrokerRef common_broker, ShareArgs args) {
  VELTARO_CO_TRY(opened, open_keyed(common_broker, args, false));
  auto& broker = opened->broker;
  auto& session = opened->session;

  if (!broker->operation_is_current(session)) {
    if (session->flags.is_active()) broker->finish_export_operation(session, ExportPhase::Expired);
    co_return refreshed(*opened);
  }
  auto live = session->current_key();
  if (!live) co_return ended(*opened, err(Code::InvalidRequest));
  // The status step only checks currency at commit, so the report changes state only through
  // apply_share_status.
  auto step = run_share_step(broker, session, StatusRequest{*live}, CommitKind::CheckCurrent, {});
  auto reply = co_await std::move(step);
  if (!reply) co_return ended(*opened, reply.error());
  auto status = read_reply(*reply, &read_share_wire_status);
  if (!status) co_return ended(*opened, status.error());
  if (auto ok = apply_share_status(*broker, session, std::move(*status)); !ok) {
    co_return ended(*opened, ok.error());
  }
  co_return refreshed(*opened);
}

// Opens the keyed share with the enabled check and requires a Prepared, not yet presented
// operation whose stored ticket equals the request's canonical ticket, then claims the
// presentation; the reply must accept it and report that sharing may have happened.
rt::Task<std::expected<Json, ShareFailure>> present_body(BrokerRef common_broker, ShareArgs args) {
  VELTARO_CO_TRY(opened, open_keyed(common_broker, args, true));
  auto& broker = opened->broker;
  auto& session = opened->session;

  // The ticket is canonicalised first, so it matches the stored form whatever case or form the
  // page sent, as long as it parses.
  auto ticket = parse_canonical_uuid(*args.ticket);
  if (!ticket) co_return opened->refuse(about(session, Code::InvalidRequest));
  const std::string canonical_ticket = ticket->canonical();
  if (auto ok = ensure_share_current(*broker, session); !ok) co_return ended(*opened, ok.error());
  if (wait::is_in_flight(*broker->busy(), wait::InFlightFlag::Step))
    co_return opened->refuse(about(session, Code::Busy));
  std::optional<bool> ready;
  // A failed state lock leaves `ready` empty, which is a bare InvalidResponse with may-have-shared
  // false; a wrong phase, an earlier presentation or a different ticket is InvalidRequest about
  // the session.
  if (auto st = session->state.lock()) {
    ready = (*st)->phase == ExportPhase::Prepared && !(*st)->presented &&
            (*st)->ticket == canonical_ticket;
  }
  if (!ready) co_return opened->refuse(bare(Code::InvalidResponse, false));
  if (!*ready) co_return opened->refuse(about(session, Code::InvalidRequest));
  auto live = session->current_key();
  if (!live) co_return ended(*opened, err(Code::InvalidRequest));
  // The payload carries only the ticket; the commit checks it again under the state lock before
  // marking the operation presented.
  auto step = run_share_step(broker, session, PresentRequest{*live, canonical_ticket},
                             CommitKind::ClaimPresentation, CommitPayload{0, {}, canonical_ticket});
  auto reply = co_await std::move(step);
  if (!reply) co_return ended(*opened, reply.error());
  auto presentation = read_reply(*reply, &read_share_presentation);
  if (!presentation) co_return ended(*opened, presentation.error());
  // A presentation reply that does not say it may have shared is refused, unlike prepare, which
  // refuses one that does.
  if (!answers_key(*presentation, *live) || !presentation->accepted ||
      !presentation->may_have_shared) {
    co_return ended(*opened, err(Code::InvalidResponse));
  }
  if (auto ok = ensure_share_current(*broker, session); !ok) co_return ended(*opened, ok.error());
  co_return refreshed(*opened);
}

// Uses no keyed opening and no enabled check; both ids must parse as canonical UUIDs. A found
// session is finished as Cancelled and its receipt returned; otherwise the receipt names the key
// with phase Unknown and may-have-shared true.
rt::Task<std::expected<Json, ShareFailure>> cancel_body(BrokerRef broker, ShareArgs args) {
  VELTARO_CO_TRY_STEP(check_share_version(*broker, args));
  auto op = parse_canonical_uuid(args.operation_id);
  auto gen = parse_canonical_uuid(*args.generation);
  if (!op || !gen) co_return std::unexpected(bare(Code::InvalidRequest));
  // The lookup uses the request's id strings as given, not their canonical forms.
  auto session = broker->find_session(args.operation_id, *args.generation, SessionKind::Share);
  if (session) {
    broker->finish_export_operation(*session, ExportPhase::Cancelled);
    co_return refreshed(*broker, *session);
  }
  ShareSnapshot unknown;
  unknown.key = LiveKey{*op, *gen};
  unknown.phase = SharePhase::Unknown;
  unknown.may_have_shared = true;
  co_return write_share_status_receipt(unknown);
}

// A command on one share: the main window, then the broker and the
// request record with its fields.
template <class Body>
rt::Task<void> request_command(Invoke inv, Body body, std::string_view record, unsigned fields) {
  // The body is called with the broker and the ShareArgs only after all three of these reads
  // succeed.
  return shell::command(std::move(inv), write_error, from_main_window, std::move(body),
                        shell::state<NativeExportBroker>(kBrokerField),
                        ShareRequestRead{record, fields});
}

}  // namespace

rt::Task<void> native_share_capabilities(Invoke inv) {
  // Capabilities need neither the broker nor a request record.
  return shell::command(std::move(inv), write_error, from_main_window, capabilities_body);
}

rt::Task<void> native_share_begin(Invoke inv) {
  // Begin has no generation field: the generation is made inside begin_body.
  return request_command(std::move(inv), begin_body, "ShareBeginRequest", kFieldDocument);
}

rt::Task<void> native_share_prepare(Invoke inv) {
  return request_command(std::move(inv), prepare_body, "SharePrepareRequest",
                         kFieldGeneration | kFieldContent);
}

rt::Task<void> native_share_status(Invoke inv) {
  // Status and cancel read the same record with the same single extra field.
  return request_command(std::move(inv), status_body, "ShareKeyRequest", kFieldGeneration);
}

rt::Task<void> native_share_present(Invoke inv) {
  return request_command(std::move(inv), present_body, "SharePresentRequest",
                         kFieldGeneration | kFieldTicket);
}

rt::Task<void> native_share_cancel(Invoke inv) {
  return request_command(std::move(inv), cancel_body, "ShareKeyRequest", kFieldGeneration);
}

}  // namespace veltaro::core::native_export
