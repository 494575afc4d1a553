// The print commands: argument reading, the window rule, then one body per
// command.
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "internal.hpp"
#include "veltaro/build_config.hpp"
#include "veltaro/shell/app.hpp"
#include "veltaro/shell/args.hpp"
#include "veltaro/shell/command.hpp"
#include "veltaro/support/base64.hpp"
#include "veltaro/support/try.hpp"

namespace veltaro::core::native_print_ios {

using namespace detail;

namespace {

// ------------------------------------------------------------- commands

constexpr std::string_view kBrokerField = "broker";

// The error writer passed to shell::command for every print command; it rejects the call with the
// error's record.
void write_print_error(shell::Resolver& r, const PrintError& e) { r.reject(print_error_record(e)); }

// The window must be "main" and the application the teacher edition.
std::expected<void, PrintError> require_print_window(const Invoke& inv,
                                                     const shell::Window& window) {
  // A wrong window is an invalid request.
  if (window.label() != kMainWindowLabel) return std::unexpected(err(Code::InvalidRequest));
  // A missing context or another application identifier is reported as unsupported instead.
  if (!inv.context || inv.context->identifier != kTeacherIdentifier)
    return std::unexpected(err(Code::Unsupported));
  return {};
}

// "version" must be 1; the error says whether the named session may have
// submitted a job.
std::expected<void, PrintError> check_print_version(PrintBroker& broker, std::uint8_t version,
                                                    std::string_view operation_id,
                                                    std::string_view generation) {
  if (version == kPrintVersion) return {};
  // Only a version mismatch reaches the lookup; if the named session is not found, `may` stays
  // false.
  bool may = false;
  if (auto s = find_print_session(broker, operation_id, generation)) may = may_have_submitted(**s);
  return std::unexpected(err(Code::InvalidRequest, may));
}

// A command's session, found and holding its step until the command has
// answered.
struct OpenedStep {
  // Shared ownership keeps the session alive across the command's awaits, even if the slot is
  // given to a new session meanwhile.
  SessionPtr session;
  // Held until the OpenedStep is destroyed at the end of the command, so another command on the
  // same session gets Busy from claim_step.
  StepClaim claim;
};

// Version, enable check, lookup, claim: the opening of prepare and present.
Result<OpenedStep> open_step(PrintBroker& broker, std::uint8_t version,
                             std::string_view operation_id, std::string_view generation) {
  // Version first, so a bad version still reports what the named session knows; the claim is taken
  // last, so a request that fails earlier takes no claim.
  VELTARO_TRY_STEP(check_print_version(broker, version, operation_id, generation));
  VELTARO_TRY_STEP(enabled_check(broker));
  VELTARO_TRY(session, find_print_session(broker, operation_id, generation));
  VELTARO_TRY(claim, claim_step(*session));
  return OpenedStep{std::move(*session), std::move(*claim)};
}

// "implemented" needs only the beta flag and a bridge, while "supported" also needs the platform
// flag through session_enabled_flags.
Json capabilities_record(PrintBroker& broker) {
  bool has_bridge = false;
  // A bridge slot that cannot be locked counts as no bridge.
  if (auto b = broker.bridge.lock()) has_bridge = **b != nullptr;
  const bool beta = broker.beta_enabled.load(std::memory_order_acquire) != 0;
  Json r = Json::object();
  r[kArgVersion] = kPrintVersion;
  r[kKeyPlatform] = std::string(build::PLATFORM_NAME);
  r[kKeyImplemented] = beta && has_bridge;
  r[kKeySupported] = session_enabled_flags(broker) && has_bridge;
  r[kKeyHardwareValidated] = false;
  r[kKeyTeacherBetaEnabled] = true;
  r[kKeyFormats] = Json::array({"pdf"});
  r[kKeyMaxBytes] = kMaxPdfBytes;
  r[kKeyMaxPages] = kMaxPages;
  // The session time to live in whole milliseconds; the conversion truncates any fraction.
  r[kKeyTtlMs] = static_cast<std::uint64_t>(std::chrono::milliseconds(OPERATION_TTL).count());
  return r;
}

rt::Task<Result<Json>> begin_body(BrokerPtr broker, std::uint8_t version,
                                  std::string operation_id_text) {
  // Checked without a lookup: begin has no session to name yet.
  if (version != kPrintVersion) co_return std::unexpected(err(Code::InvalidRequest));
  VELTARO_CO_TRY_STEP(enabled_check(*broker));
  auto operation_id = print_id(operation_id_text);
  if (!operation_id) co_return std::unexpected(err(Code::InvalidRequest));

  // Only one begin runs at a time: a second begin that finds the flag set gets Busy.
  std::uint8_t clear = 0;
  if (!broker->begin_claimed.compare_exchange_strong(clear, 1, std::memory_order_acq_rel))
    co_return std::unexpected(err(Code::Busy));
  // Clears the flag on every co_return, including those after the awaited step below.
  struct Release {
    std::atomic<std::uint8_t>& flag;
    ~Release() { flag.store(0, std::memory_order_release); }
  } release{broker->begin_claimed};

  // A bridge step in flight on any session also makes begin busy.
  if (mw::is_in_flight(*broker->busy, mw::InFlightFlag::Step))
    co_return std::unexpected(err(Code::Busy));
  SessionPtr session;
  SessionPtr replaced;
  std::uint64_t host_deadline = 0;
  {
    auto slot = broker->slot.lock();
    if (!slot) co_return std::unexpected(err(Code::InvalidRequest));
    const SessionPtr& current = **slot;
    // A live, unexpired session blocks the new begin; an inactive or expired one is replaced
    // below.
    if (current && current->flags.is_active() && broker->now() < current->deadline)
      co_return std::unexpected(err(Code::Busy));
    const auto t0 = broker->now();
    // The host clock is read while the slot lock is held, so no other begin can install a session
    // in between.
    auto reading = broker->host_clock->monotonic_nanos();
    if (!reading || *reading == 0) co_return std::unexpected(err(Code::Unavailable));
    // The time spent reading is taken off the TTL. For example, a reading of 5,000,000,000 ns that
    // took 1 ms gives a host deadline of 5,000,000,000 ns plus the TTL less 1 ms.
    const auto elapsed = broker->now() - t0;
    if (elapsed > OPERATION_TTL) co_return std::unexpected(err(Code::Expired));
    const auto left_ns = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(OPERATION_TTL - elapsed).count());
    // Refuses a deadline that would wrap past the largest 64-bit value.
    if (*reading > std::numeric_limits<std::uint64_t>::max() - left_ns)
      co_return std::unexpected(err(Code::InvalidRequest));
    host_deadline = *reading + left_ns;
    session =
        std::make_shared<PrintSession>(t0 + OPERATION_TTL, *operation_id, host_deadline, *reading);
    // The new session is in the slot before the lock is released, so is_current sees it from now
    // on.
    replaced = std::exchange(**slot, session);
  }
  // Finished once the slot lock is released: finishing takes the old
  // session's own locks.
  if (replaced) finish_print_session(broker, replaced, PrintPhase::Expired);
  // The expiry timer starts only once the session is installed and any old one has been finished.
  spawn_expiry(broker, session);

  const std::string deadline_text = decimal_text(host_deadline);
  // The request carries the operation id, a freshly generated v4 UUID and the host deadline as
  // decimal text.
  auto stepping =
      native_step(broker, session,
                  PrintRequest(BeginRequest{operation_id->canonical(),
                                            support::new_v4().canonical(), deadline_text}));
  auto step = co_await std::move(stepping);
  // The reply must repeat the version, the session's operation id and the exact deadline text; the
  // generation only needs to be a valid id.
  auto checked = [&]() -> Result<Json> {
    if (!step) return std::unexpected(step.error());
    auto reservation = read_print_reservation(*step);
    if (!reservation || reservation->version != kPrintVersion)
      return std::unexpected(err(Code::InvalidResponse));
    auto id = print_id(reservation->key.operation_id);
    auto gen = print_id(reservation->key.generation);
    if (!id || !gen || *id != session->operation_id ||
        reservation->deadline_monotonic_ns != deadline_text)
      return std::unexpected(err(Code::InvalidResponse));
    // Time left is checked again after the step; zero left counts as expired.
    VELTARO_TRY(left, print_session_status(*broker, *session));
    if (*left == 0) return std::unexpected(err(Code::Expired));
    // The live key comes from the session, which the reply's handling in native_step fills from
    // the begin's key.
    auto key = read_live_key(*session);
    if (!key) return std::unexpected(err(Code::InvalidRequest));
    Json r = Json::object();
    r[kArgVersion] = kPrintVersion;
    r[kArgOperationId] = key->operation_id.canonical();
    r[kArgGeneration] = key->generation.canonical();
    r[kKeyRemainingMs] = *left;
    return r;
  }();
  // Any failure ends the session as Failed, which finish_print_session turns into Unknown if the
  // job may have been submitted.
  if (!checked) {
    finish_print_session(broker, session, PrintPhase::Failed);
    auto e = checked.error();
    e.may_have_submitted = e.may_have_submitted || may_have_submitted(*session);
    co_return std::unexpected(e);
  }
  co_return checked;
}

rt::Task<Result<Json>> prepare_body(BrokerPtr broker, std::uint8_t version,
                                    std::string operation_id, std::string generation,
                                    std::string content) {
  VELTARO_CO_TRY(opened, open_step(*broker, version, operation_id, generation));
  // A copy, so the session stays reachable after `opened` is moved into the lambda's scope.
  const SessionPtr session = opened->session;

  // Captures by reference; it is awaited below before prepare_body returns, so the captured locals
  // are still in scope.
  auto body = [&]() -> rt::Task<Result<Json>> {
    VELTARO_CO_TRY_STEP(print_session_status(*broker, *session));
    {
      auto state = session->state.lock();
      if (!state) co_return std::unexpected(err(Code::InvalidRequest));
      // Prepare is accepted only straight after a begin's reservation, so it runs at most once per
      // session.
      if ((*state)->phase != PrintPhase::Reserved)
        co_return std::unexpected(err(Code::InvalidRequest));
    }
    if (mw::is_in_flight(*broker->busy, mw::InFlightFlag::Step))
      co_return std::unexpected(err(Code::Busy));
    auto digest = check_pdf_content(content);
    if (!digest) co_return std::unexpected(err(Code::InvalidRequest));
    // The content already decoded in check_pdf_content, so the size is present here.
    const std::uint64_t byte_length = *support::base64_decoded_size(content);
    // Checked again because decoding and hashing a large document takes time.
    VELTARO_CO_TRY_STEP(print_session_status(*broker, *session));
    {
      auto state = session->state.lock();
      if (!state) co_return std::unexpected(err(Code::InvalidRequest));
      // Rechecked under the lock: if the session was replaced or moved on meanwhile, the answer is
      // Cancelled.
      if (!is_current(*broker, *session) || (*state)->phase != PrintPhase::Reserved)
        co_return std::unexpected(err(Code::Cancelled));
      (*state)->staged = Staged{*digest, byte_length};
      (*state)->phase = PrintPhase::Preparing;
    }
    auto key = read_live_key(*session);
    if (!key) co_return std::unexpected(err(Code::InvalidRequest));
    const WireKey wk = wire_key(*key);
    auto stepping =
        native_step(broker, session, PrintRequest(PrepareRequest{std::move(content), *digest, wk}));
    VELTARO_CO_TRY(step, co_await std::move(stepping));
    auto preparation = read_print_preparation(*step);
    // The reply must name this session's live key and still say Preparing.
    if (!preparation || preparation->version != kPrintVersion || !key_is(preparation->key, *key) ||
        preparation->phase != PrintPhase::Preparing)
      co_return std::unexpected(err(Code::InvalidResponse));
    co_return session_receipt(*broker, *session);
  };
  auto running = body();
  auto r = co_await std::move(running);
  // Any failure goes through print_step_error, which ends the session unless the error is Busy.
  if (!r) co_return std::unexpected(print_step_error(broker, session, r.error()));
  co_return r;
}

rt::Task<Result<Json>> present_body(BrokerPtr broker, std::uint8_t version,
                                    std::string operation_id, std::string generation,
                                    std::string ticket_text) {
  VELTARO_CO_TRY(opened, open_step(*broker, version, operation_id, generation));
  const SessionPtr session = opened->session;

  auto body = [&]() -> rt::Task<Result<Json>> {
    // The ticket must be a canonical id text before anything else is checked.
    if (!print_id(ticket_text)) co_return std::unexpected(err(Code::InvalidRequest));
    VELTARO_CO_TRY_STEP(print_session_status(*broker, *session));
    if (mw::is_in_flight(*broker->busy, mw::InFlightFlag::Step))
      co_return std::unexpected(err(Code::Busy));
    {
      auto state = session->state.lock();
      if (!state) co_return std::unexpected(err(Code::InvalidRequest));
      auto& st = **state;
      // Only the ticket the session holds is accepted, and only once: `presented` refuses a second
      // present.
      if (!is_current(*broker, *session) || st.phase != PrintPhase::Prepared || st.presented ||
          !st.ticket || *st.ticket != ticket_text)
        co_return std::unexpected(err(Code::InvalidRequest));
      // Marked before the bridge is asked: from here the system may submit the job, and the used
      // ticket cannot be presented again.
      st.presented = true;
      st.may_have_submitted = true;
      st.phase = PrintPhase::Presenting;
      st.ticket.reset();
    }
    auto key = read_live_key(*session);
    if (!key) co_return std::unexpected(err(Code::InvalidRequest));
    const WireKey wk = wire_key(*key);
    auto stepping = native_step(broker, session, PrintRequest(PresentRequest{ticket_text, wk}));
    VELTARO_CO_TRY(step, co_await std::move(stepping));
    auto presentation = read_print_presentation(*step);
    // The reply must name this session's key and say the presentation was accepted.
    if (!presentation || presentation->version != kPrintVersion ||
        !key_is(presentation->key, *key) || !presentation->accepted)
      co_return std::unexpected(err(Code::InvalidResponse));
    co_return session_receipt(*broker, *session);
  };
  auto running = body();
  auto r = co_await std::move(running);
  if (!r) {
    // A state that cannot be locked counts as presented, so the session ends as Unknown.
    bool presented = true;
    if (auto state = session->state.lock()) presented = (*state)->presented;
    // Once presented, a failure ends the session as Unknown before print_step_error adds its own
    // ending.
    if (presented) finish_print_session(broker, session, PrintPhase::Unknown);
    co_return std::unexpected(print_step_error(broker, session, r.error()));
  }
  co_return r;
}

rt::Task<Result<Json>> status_body(BrokerPtr broker, std::uint8_t version, std::string operation_id,
                                   std::string generation) {
  VELTARO_CO_TRY_STEP(check_print_version(*broker, version, operation_id, generation));
  auto found = find_print_session(*broker, operation_id, generation);
  // An unknown session is answered with an "unknown" receipt that says the job may have been
  // submitted, but only while printing is enabled.
  if (!found) {
    VELTARO_CO_TRY_STEP(enabled_check(*broker));
    co_return unknown_print_receipt(operation_id, generation);
  }
  const SessionPtr session = *found;
  // The claim is held until the step ends.
  // The claim is held until the step ends.
  VELTARO_CO_TRY(claim, claim_step(session));
  // Disabling printing cancels the session, but its receipt is still returned.
  if (!session_enabled_flags(*broker)) {
    finish_print_session(broker, session, PrintPhase::Cancelled);
    co_return session_receipt_or_may(*broker, *session);
  }
  // A session that is no longer current is finished as expired if still active, and answered from
  // its own state without asking the bridge.
  if (!is_current(*broker, *session)) {
    if (session->flags.is_active()) finish_print_session(broker, session, PrintPhase::Expired);
    co_return session_receipt_or_may(*broker, *session);
  }
  auto key = read_live_key(*session);
  if (!key) co_return std::unexpected(print_step_error(broker, session, err(Code::InvalidRequest)));
  auto stepping = native_step(broker, session, PrintRequest(StatusRequest{wire_key(*key)}));
  auto step = co_await std::move(stepping);
  if (!step) co_return std::unexpected(print_step_error(broker, session, step.error()));
  auto report = read_print_wire_status(*step);
  if (!report)
    co_return std::unexpected(print_step_error(broker, session, err(Code::InvalidResponse)));
  // The report moves the session only after apply_print_status has validated it.
  auto applied = apply_print_status(broker, session, *report);
  if (!applied) co_return std::unexpected(print_step_error(broker, session, applied.error()));
  co_return applied;
}

rt::Task<Result<Json>> cancel_body(BrokerPtr broker, std::uint8_t version, std::string operation_id,
                                   std::string generation) {
  VELTARO_CO_TRY_STEP(check_print_version(*broker, version, operation_id, generation));
  // Cancel takes no step claim, so it can end a session while another command holds its step.
  if (auto found = find_print_session(*broker, operation_id, generation)) {
    finish_print_session(broker, *found, PrintPhase::Cancelled);
    co_return session_receipt_or_may(*broker, **found);
  }
  // With no such session, unknown ids get the same "unknown" receipt as status, after the enable
  // check.
  VELTARO_CO_TRY_STEP(enabled_check(*broker));
  co_return unknown_print_receipt(operation_id, generation);
}

// Argument readers shared by the commands that name a session.
constexpr auto kOperationIdArg = shell::arg<std::string>(kArgOperationId);
constexpr auto kGenerationArg = shell::arg<std::string>(kArgGeneration);

// Reads the broker, "version" and then `reads`, holds the window rule,
// then answers what `body` answers.
template <class Body, class... Reads>
rt::Task<void> print_command(Invoke inv, Body body, Reads... reads) {
  // Hands the body the broker's record, then the version and the read arguments in the order they
  // are given.
  auto on_record = [body](std::shared_ptr<NativeIOSPrintBroker> broker, std::uint8_t version,
                          auto... args) {
    return body(broker->record, version, std::move(args)...);
  };
  // The window rule runs before on_record; a failure of either is written with write_print_error.
  return shell::command(std::move(inv), write_print_error, require_print_window, on_record,
                        shell::state<NativeIOSPrintBroker>(kBrokerField),
                        shell::arg<std::uint8_t>(kArgVersion), reads...);
}

}  // namespace

// Reads no version argument and takes no session; it checks only the window rule before answering.
rt::Task<void> native_ios_print_capabilities(Invoke inv) {
  // A failure to read the call is rejected as text, not as a print error record.
  auto read = shell::read_call(inv, shell::state<NativeIOSPrintBroker>(kBrokerField));
  if (!read) co_return shell::reject_text(*inv.resolver, read.error());
  auto& [window, broker] = *read;
  if (auto ok = require_print_window(inv, *window); !ok)
    co_return write_print_error(*inv.resolver, ok.error());
  inv.resolver->resolve(capabilities_record(*broker->record));
}

rt::Task<void> native_ios_print_begin(Invoke inv) {
  // Begin reads only the operation id; the generation comes from the bridge's reservation.
  return print_command(std::move(inv), begin_body, kOperationIdArg);
}

rt::Task<void> native_ios_print_prepare(Invoke inv) {
  // Moved out, not copied: "contentBase64" holds a whole document.
  return print_command(std::move(inv), prepare_body, kOperationIdArg, kGenerationArg,
                       shell::take<std::string>(kArgContentBase64));
}

rt::Task<void> native_ios_print_status(Invoke inv) {
  return print_command(std::move(inv), status_body, kOperationIdArg, kGenerationArg);
}

rt::Task<void> native_ios_print_present(Invoke inv) {
  return print_command(std::move(inv), present_body, kOperationIdArg, kGenerationArg,
                       shell::arg<std::string>(kArgTicket));
}

rt::Task<void> native_ios_print_cancel(Invoke inv) {
  return print_command(std::move(inv), cancel_body, kOperationIdArg, kGenerationArg);
}

}  // namespace veltaro::core::native_print_ios
