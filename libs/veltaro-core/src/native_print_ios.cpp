/*
 * Runs a system print session for the page through a platform bridge. Begin reserves a session in
 * the broker's single slot, prepare stages a checked PDF, present hands over the job under its
 * ticket, status applies the bridge's report, and cancel ends the session. Each command reads its
 * shell arguments in prologue, then runs a *_body coroutine. Every bridge call goes through
 * native_step, which bounds it by PRINT_STEP_BOUND and the session deadline and sends late replies
 * to handle_late_reply. Session state sits behind its state lock, while `active` and the slot
 * decide whether the session is live. finish_print_session is the one place that ends a session,
 * and once may_have_submitted is set it stays set and failure endings become "unknown".
 */
#include "veltaro/core/native_print_ios.hpp"

#include <algorithm>
#include <array>
#include <asio/experimental/awaitable_operators.hpp>
#include <limits>
#include <thread>

#include "veltaro/build_config.hpp"
#include "veltaro/core/system_sha256.hpp"
#include "veltaro/shell/app.hpp"
#include "veltaro/shell/args.hpp"
#include "veltaro/support/base64.hpp"

namespace veltaro::core::native_print_ios {

using shell::Invoke;
using shell::Json;
using support::Uuid;
using Code = PrintErrorCode;
namespace wire = native_export;
using bridged::read_live_key;

// Every phase whose underlying value is 4 or more counts as an ending. apply_print_status's
// numeric checks rely on the same enum order.
bool is_terminal(PrintPhase phase) { return static_cast<std::uint8_t>(phase) >= 4; }

namespace {
struct ErrorRow {
  std::string_view code;
  std::string_view message;
};
// Indexed by the PrintErrorCode value, so rows must follow the enum order. native_step maps any
// bridge code above Unavailable to InvalidResponse, which keeps lookups within these seven rows.
constexpr ErrorRow kErrors[] = {
    {"unsupported", "当前设备的系统打印尚未启用"},
    {"invalidRequest", "本次打印操作无效或已失效"},
    {"invalidResponse", "无法验证系统打印回执，请核对打印状态"},
    {"busy", "原打印操作仍在处理中，请稍后核对状态"},
    {"expired", "本次打印已过期；可能提交的作业不能据此撤回"},
    {"cancelled", "已停止本地打印操作；不撤回可能已提交的作业"},
    {"unavailable", "系统打印服务当前不可用"},
};
}  // namespace

std::string_view code_text(Code code) { return kErrors[static_cast<std::size_t>(code)].code; }
std::string_view message_text(Code code) { return kErrors[static_cast<std::size_t>(code)].message; }

// A rejection still tells the page whether a job may already be out, so a failed command is not
// read as "nothing printed".
Json print_error_record(const PrintError& error) {
  Json r = Json::object();
  r["code"] = std::string(code_text(error.code));
  r["message"] = std::string(message_text(error.code));
  r["mayHaveSubmitted"] = error.may_have_submitted;
  return r;
}

// `first` is the host-clock reading taken at begin. It seeds last_host_nanos, so every later check
// must read at least that value. The cancel watch starts false, and cancel_rx_ is its receiver.
PrintSession::PrintSession(rt::Clock::time_point d, Uuid id, std::uint64_t host_deadline,
                           std::uint64_t first)
    : deadline(d),
      operation_id(id),
      host_deadline_ns(host_deadline),
      last_host_nanos(first),
      cancel_tx_(rt::make_watch(false).first),
      cancel_rx_(cancel_tx_.subscribe()) {}

// Flips the session's watch to true. The expiry task and any wait_delivery given cancel_watch()
// see the change and stop.
void PrintSession::signal_cancel() { cancel_tx_.send(true); }

// A null clock is replaced by absent_host_clock, so host_clock is never null. `busy` is the
// broker-wide in-flight cell that every launch_mobile_wait here shares.
PrintBroker::PrintBroker(std::shared_ptr<const HostClock> clock)
    : host_clock(clock ? std::move(clock) : absent_host_clock()), busy(mw::new_shared_cell()) {}

NativeIOSPrintBroker new_ios_print_broker(std::shared_ptr<const HostClock> host_clock) {
  return NativeIOSPrintBroker{std::make_shared<PrintBroker>(std::move(host_clock))};
}

#ifdef VELTARO_TEST_SEAMS
namespace test {
std::shared_ptr<PrintBroker> make_print_broker(std::shared_ptr<PrintBridge> bridge,
                                               std::shared_ptr<const HostClock> host_clock,
                                               mw::WaitTiming timing, bool beta_enabled) {
  auto broker = std::make_shared<PrintBroker>(std::move(host_clock));
  broker->timing = std::move(timing);
  broker->beta_enabled.store(beta_enabled ? 1 : 0);
  **broker->bridge.lock() = std::move(bridge);
  return broker;
}
void set_beta_enabled(PrintBroker& broker, bool enabled) {
  broker.beta_enabled.store(enabled ? 1 : 0);
}
}  // namespace test
#endif

namespace {

using BrokerPtr = std::shared_ptr<PrintBroker>;
using SessionPtr = std::shared_ptr<PrintSession>;
template <class T>
using Result = std::expected<T, PrintError>;

// may_have_submitted defaults to false; callers that know better pass the session's flag.
PrintError err(Code code, bool may = false) { return PrintError{code, {}, may}; }

// Exactly 36 characters, a non-nil UUID, byte for byte its canonical text.
std::optional<Uuid> print_id(std::string_view text) {
  if (!support::is_session_id_exact(text)) return std::nullopt;
  return support::parse_uuid(text);
}

// Canonical texts of both UUIDs, as the bridge requests carry them.
WireKey wire_key(const LiveKey& key) {
  return {key.operation_id.canonical(), key.generation.canonical()};
}

// The session's `may_have_submitted`; a broken state counts as true.
bool may_have_submitted(PrintSession& session) {
  auto state = session.state.lock();
  return !state || (*state)->may_have_submitted;
}

// platform_enabled must be exactly 1, while beta only needs to be nonzero. capabilities_record
// uses beta alone for "implemented".
bool session_enabled_flags(const PrintBroker& broker) {
  return broker.platform_enabled.load(std::memory_order_acquire) == 1 &&
         broker.beta_enabled.load(std::memory_order_acquire) != 0;
}

// A lock that cannot be taken gives InvalidRequest; a slot holding no bridge gives Unsupported.
Result<std::shared_ptr<PrintBridge>> bridge_handle(PrintBroker& broker) {
  auto lock = broker.bridge.lock();
  if (!lock) return std::unexpected(err(Code::InvalidRequest));
  if (!**lock) return std::unexpected(err(Code::Unsupported));
  return **lock;
}

Result<std::shared_ptr<PrintBridge>> enabled_check(PrintBroker& broker) {
  if (!session_enabled_flags(broker)) return std::unexpected(err(Code::Unsupported));
  return bridge_handle(broker);
}

// Active, before its deadline and still the one in the slot.
bool is_current(PrintBroker& broker, PrintSession& session) {
  if (!session.active.load(std::memory_order_acquire)) return false;
  if (broker.now() >= session.deadline) return false;
  auto slot = broker.slot.lock();
  return slot && (*slot)->get() == &session;
}

// The session's remaining milliseconds in both clocks, or why it cannot go
// on. The host clock must move forward and stay below the host deadline.
// Who asks: the session's own code, or the platform through its guard.
enum class Asker : std::uint8_t { Session, Platform };

// One clock check at a time. The session's own checks wait for a check
// the platform is running; the platform, which may call its guard at any
// time, is answered "busy" while another check runs or one of the
// session's own waits, so it can neither fail the session's checks nor
// keep them out.
bool take_check_lock(PrintSession& session, Asker asker) {
  // The platform tries once: it refuses while any own check is waiting, then makes a single
  // compare-exchange. An own check first raises own_checks_waiting, so platform guards back off,
  // then spins until it holds the lock.
  bool clear = false;
  if (asker == Asker::Platform) {
    if (session.own_checks_waiting.load(std::memory_order_acquire) > 0) return false;
    return session.check_lock.compare_exchange_strong(clear, true, std::memory_order_acq_rel);
  }
  session.own_checks_waiting.fetch_add(1, std::memory_order_acq_rel);
  while (!session.check_lock.compare_exchange_weak(clear, true, std::memory_order_acq_rel)) {
    // A failed compare-exchange writes the value it found into `clear`, so `clear` is reset to
    // false before the next try.
    clear = false;
    std::this_thread::yield();  // held only for one clock reading
  }
  session.own_checks_waiting.fetch_sub(1, std::memory_order_acq_rel);
  return true;
}

Result<std::uint64_t> print_session_status(PrintBroker& broker, PrintSession& session,
                                           Asker asker = Asker::Session) {
  // Order matters for the code returned: a passed deadline is Expired before a lost slot is
  // Cancelled, and only then can the check lock refuse with Busy.
  if (broker.now() >= session.deadline) return std::unexpected(err(Code::Expired));
  if (!is_current(broker, session)) return std::unexpected(err(Code::Cancelled));
  if (!take_check_lock(session, asker)) return std::unexpected(err(Code::Busy));
  // Releases check_lock on every return below, the early Expired returns included.
  struct Unlock {
    std::atomic<bool>& flag;
    ~Unlock() { flag.store(false, std::memory_order_release); }
  } unlock{session.check_lock};

  auto reading = broker.host_clock->monotonic_nanos();
  const std::uint64_t last = session.last_host_nanos.load(std::memory_order_acquire);
  // The reading must be nonzero, not below the last one and below the host deadline. For example,
  // last 1000 and reading 900 gives Expired. Storing the reading makes it the floor for the next
  // check.
  if (!reading || *reading == 0 || *reading < last || *reading >= session.host_deadline_ns)
    return std::unexpected(err(Code::Expired));
  session.last_host_nanos.store(*reading, std::memory_order_release);
  const auto now = broker.now();
  // The session is checked again after the reading, since a cancel or replacement may have ended
  // it meanwhile. If it ended before its deadline the result is Cancelled; if after, Expired.
  if (is_current(broker, session))
    return remaining_ms(reading, session.host_deadline_ns, now, session.deadline);
  return std::unexpected(err(now < session.deadline ? Code::Cancelled : Code::Expired));
}

// Holds weak pointers, so a wait that outlives the command keeps neither broker nor session alive.
// A gone broker or session counts as not live.
mw::LiveCheck live_check_for(const BrokerPtr& broker, const SessionPtr& session) {
  return [wb = std::weak_ptr<PrintBroker>(broker), ws = std::weak_ptr<PrintSession>(session)] {
    auto b = wb.lock();
    auto s = ws.lock();
    return b && s && is_current(*b, *s);
  };
}

// A receiver on a new watch holding false, tied to no session. It is used only for the check
// before a launch.
mw::CancelWatch fresh_cancel_watch() { return rt::make_watch(false).second; }

Code stop_code(mw::WaitStop stop) {
  switch (stop) {
    case mw::WaitStop::Busy:
      return Code::Busy;
    case mw::WaitStop::Cancelled:
      return Code::Cancelled;
    case mw::WaitStop::Expired:
      return Code::Expired;
    case mw::WaitStop::Unavailable:
      return Code::Unavailable;
  }
  // Reached only for a value outside the enum.
  return Code::Unavailable;
}

// Anything but an object whose "version" reads as PRINT_VERSION is ignored by handle_late_reply.
bool is_version_one(const Json& reply) {
  if (!reply.is_object()) return false;
  auto it = reply.find("version");
  if (it == reply.end()) return false;
  auto v = wire::read_version(*it);
  return v && *v == PRINT_VERSION;
}

// Both ids must pass print_id, so a nil or non-canonical id gives no key.
std::optional<LiveKey> reply_key(const Json& reply) {
  auto it = reply.find("key");
  if (it == reply.end()) return std::nullopt;
  auto key = wire::read_wire_key(*it);
  if (!key) return std::nullopt;
  auto id = print_id(key->operation_id);
  auto gen = print_id(key->generation);
  if (!id || !gen) return std::nullopt;
  return LiveKey{*id, *gen};
}

// The bridge says the job may have been submitted: that is never forgotten,
// and an ending that said otherwise becomes "unknown".
void raise_may_have_submitted(PrintSession& session) {
  // The flag is set even on an ended session. Only cancelled, expired and failed become "unknown";
  // the other endings stay as they are.
  auto state = session.state.lock();
  if (!state) return;
  auto& st = **state;
  st.may_have_submitted = true;
  if (st.phase == PrintPhase::Cancelled || st.phase == PrintPhase::Expired ||
      st.phase == PrintPhase::Failed)
    st.phase = PrintPhase::Unknown;
}

// What any reply of the bridge tells, whether or not a command still waits
// for it: a begin's key names the session; a claim that the job may have
// been submitted is never forgotten.
void handle_late_reply(PrintSession& session, bool for_begin, const Json& reply) {
  if (!is_version_one(reply)) return;
  auto key = reply_key(reply);
  if (!key) return;
  // Only a begin's reply for this operation can fill the live key, and only while it is still
  // empty, so a second reply cannot change the generation.
  if (for_begin && key->operation_id == session.operation_id) {
    if (auto lk = session.live_key.lock(); lk && !**lk) **lk = *key;
  }
  auto live = read_live_key(session);
  // Only a reply naming the session's current key, with mayHaveSubmitted exactly true, raises the
  // flag. Missing, non-boolean or false values leave the state alone.
  if (!live || live->operation_id != key->operation_id || live->generation != key->generation)
    return;
  auto may = reply.find("mayHaveSubmitted");
  if (may == reply.end() || !may->is_boolean() || !may->get<bool>()) return;
  raise_may_have_submitted(session);
}

// A bridge call's outcome inside the family, or that none came within its
// bound.
struct StepOutput {
  // `timed_out` separates bounded_call's own deadline value from a bridge outcome that itself
  // carries Expired.
  PrintOutcome outcome;
  bool timed_out = false;
};

// What bounded_call yields at the deadline. Late handlers skip it, since the command that gave up
// decides.
StepOutput timed_out() { return StepOutput{std::unexpected(err(Code::Expired)), true}; }

rt::Task<StepOutput> outcome_of(rt::Task<PrintOutcome> calling) {
  // Awaited in a statement of its own: g++ 12 mishandles temporaries
  // built inside a co_await expression.
  auto outcome = co_await std::move(calling);
  co_return StepOutput{std::move(outcome), false};
}

// Ends the session unless it already ended (as "unknown" once the job may
// have been submitted) and sends the one native cancel. Never call with
// `slot` or the session's `state` held.
//
// Only the call that ends the session writes its phase, before it wakes the
// session's waiters: a step woken by a cancel must not write its own
// ending over the cancel's.
void finish_print_session(const BrokerPtr& broker, const SessionPtr& session, PrintPhase phase) {
  {
    // The state lock first: a report that ends the session clears `active`
    // under it, so this call cannot take over an ending the report made.
    auto state = session->state.lock();
    // The exchange lets exactly one caller see true, and only that caller may write a phase, and
    // only over a non-terminal one. For example, a cancel after a possible submission stores
    // Unknown.
    const bool ended_here = session->active.exchange(false, std::memory_order_acq_rel);
    if (state) {
      auto& st = **state;
      if (ended_here && !is_terminal(st.phase))
        st.phase = st.may_have_submitted ? PrintPhase::Unknown : phase;
      // The ticket is dropped even when this call did not end the session, so an ended session
      // never keeps a presentable ticket.
      st.ticket.reset();
    }
  }
  // Sent after the state lock is released; wakes the expiry task and any step waiting on the
  // session.
  session->signal_cancel();
  auto key = read_live_key(*session);
  // Without a live key the bridge never named the session, so there is nothing to cancel natively.
  if (!key) return;
  // At most one native cancel per session, however many callers finish it.
  if (session->native_cancel_sent.exchange(true, std::memory_order_acq_rel)) return;
  auto bridge = bridge_handle(*broker);
  if (!bridge) return;

  const auto cancel_deadline = broker->now() + NATIVE_CANCEL_BOUND;
  // The session has already ended, so live_check_for would stop the cancel. This check always
  // allows it.
  mw::LiveCheck always = [] { return true; };
  auto watch = fresh_cancel_watch();
  // If the wait cannot start (for example, another in-flight call holds `busy`), the cancel is not
  // sent.
  if (!mw::mobile_wait_check(watch, cancel_deadline, always, broker->timing.source())) return;
  // The cancel's guard only refuses after the cancel deadline or once the broker is gone. It
  // reports 0 ms left, since the session has no time of its own any more.
  PrintStepGuard guard = [wb = std::weak_ptr<PrintBroker>(broker),
                          cancel_deadline]() -> Result<std::uint64_t> {
    auto b = wb.lock();
    if (!b || b->now() >= cancel_deadline) return std::unexpected(err(Code::Expired));
    return std::uint64_t{0};
  };
  // The cancel's reply, whenever it comes, may still say the job may have
  // been submitted.
  mw::LateOutputHandler<StepOutput> on_reply =
      [ws = std::weak_ptr<PrintSession>(session)](StepOutput o) {
        auto s = ws.lock();
        if (s && !o.timed_out && o.outcome) handle_late_reply(*s, false, *o.outcome);
      };
  std::function<rt::Task<StepOutput>()> call =
      [bridge = *bridge, request = PrintRequest(CancelRequest{wire_key(*key)}), guard] {
        return outcome_of(bridge->call(request, guard));
      };
  // Bounded, so a cancel that never answers leaves the next one free.
  mw::NativeOperation<StepOutput> factory = [call, cancel_deadline, timing = broker->timing,
                                             on_reply] {
    return mw::bounded_call<StepOutput>(call, cancel_deadline, timing, timed_out(), on_reply);
  };
  (void)mw::launch_mobile_wait<StepOutput>(broker->busy, mw::InFlightFlag::Cancel, cancel_deadline,
                                           std::move(factory), std::move(watch), std::move(always),
                                           on_reply, broker->timing);
}

// Ends the session by the error (unless it is "busy") and adds what the
// session knows about a possible submission.
PrintError print_step_error(const BrokerPtr& broker, const SessionPtr& session, PrintError error) {
  // Raised before the session ends, so it ends "unknown".
  if (error.may_have_submitted) raise_may_have_submitted(*session);
  // Busy means another command or check holds the session, so it stays open. Expired and Cancelled
  // end it as such, and any other code ends it Failed, which becomes Unknown once a submission is
  // possible.
  if (error.code != Code::Busy) {
    const PrintPhase phase = error.code == Code::Expired     ? PrintPhase::Expired
                             : error.code == Code::Cancelled ? PrintPhase::Cancelled
                                                             : PrintPhase::Failed;
    finish_print_session(broker, session, phase);
  }
  // The caller's error also carries the session's flag, raised or earlier.
  error.may_have_submitted = error.may_have_submitted || may_have_submitted(*session);
  return error;
}

void spawn_expiry(const BrokerPtr& broker, const SessionPtr& session) {
  // Captures copies of the watch, deadline and timing, so the task needs nothing from the session
  // except its weak pointer at the end.
  rt::spawn([wb = std::weak_ptr<PrintBroker>(broker), ws = std::weak_ptr<PrintSession>(session),
             watch = session->cancel_watch(), deadline = session->deadline,
             timing = broker->timing]() mutable -> rt::Task<void> {
    using namespace asio::experimental::awaitable_operators;
    // Already cancelled before the task ran: nothing to wait for.
    if (watch.borrow()) co_return;
    auto on_cancel = watch.changed();
    auto on_deadline = timing.source().sleep_until(deadline);
    // Whichever comes first wins. Index 0 is the cancel, which has already ended the session;
    // otherwise the deadline passed and the session ends Expired, or nothing changes if it already
    // ended.
    auto woke = co_await (std::move(on_cancel) || std::move(on_deadline));
    if (woke.index() == 0) co_return;
    auto b = wb.lock();
    auto s = ws.lock();
    if (b && s) finish_print_session(b, s, PrintPhase::Expired);
  });
}

using StepClaim = bridged::StepClaim<PrintSession>;

// The command's claim of the session's step; busy while another holds it.
Result<StepClaim> claim_step(const SessionPtr& session) {
  auto claim = StepClaim::take(session);
  // Busy leaves the session open but still reports its may_have_submitted flag.
  if (!claim) return std::unexpected(err(Code::Busy, may_have_submitted(*session)));
  return std::move(*claim);
}

Result<SessionPtr> find_print_session(PrintBroker& broker, std::string_view operation_id,
                                      std::string_view generation) {
  auto id = print_id(operation_id);
  auto gen = print_id(generation);
  // Malformed ids and ids with no live session in the slot give the same InvalidRequest.
  if (!id || !gen) return std::unexpected(err(Code::InvalidRequest));
  auto session = bridged::live_session(broker.slot, *id, *gen);
  if (!session) return std::unexpected(err(Code::InvalidRequest));
  return session;
}

// A missing ticket or metadata is written as JSON null.
Json status_receipt(const WireKey& key, PrintPhase phase, const std::optional<std::string>& ticket,
                    const std::optional<PrintMetadata>& metadata, bool may,
                    std::uint64_t remaining) {
  Json r = Json::object();
  r["version"] = PRINT_VERSION;
  r[ARG_OPERATION_ID] = key.operation_id;
  r[ARG_GENERATION] = key.generation;
  r["phase"] = std::string(wire::print_phase_text(phase));
  r[ARG_TICKET] = ticket ? Json(*ticket) : Json(nullptr);
  r["metadata"] = metadata ? wire::write_print_metadata(*metadata) : Json(nullptr);
  r["mayHaveSubmitted"] = may;
  r["remainingMs"] = remaining;
  return r;
}

// The session's receipt. The clock check runs under the state lock, so the
// phase shown and the time left belong together.
Result<Json> session_receipt(PrintBroker& broker, PrintSession& session) {
  auto key = read_live_key(session);
  if (!key) return std::unexpected(err(Code::InvalidRequest));
  // The state lock is held while print_session_status takes the slot lock, so state is always
  // locked before slot.
  auto state = session.state.lock();
  if (!state) return std::unexpected(err(Code::InvalidRequest));
  const auto& st = **state;
  std::uint64_t remaining = 0;
  // Ended sessions report 0 ms without reading any clock. A live one must have time left and still
  // be current, or the receipt fails with Expired.
  if (!is_terminal(st.phase)) {
    auto left = print_session_status(broker, session);
    if (!left) return std::unexpected(left.error());
    if (*left == 0 || !is_current(broker, session)) return std::unexpected(err(Code::Expired));
    remaining = *left;
  }
  return status_receipt(wire_key(*key), st.phase, st.ticket, st.metadata, st.may_have_submitted,
                        remaining);
}

// The session's receipt, its error carrying what the session knows.
Result<Json> session_receipt_or_may(PrintBroker& broker, PrintSession& session) {
  auto r = session_receipt(broker, session);
  if (!r) {
    auto e = r.error();
    e.may_have_submitted = e.may_have_submitted || may_have_submitted(session);
    return std::unexpected(e);
  }
  return r;
}

// Used when no live session has these ids. Since a job under them cannot be ruled out, the receipt
// says Unknown, mayHaveSubmitted true and 0 ms.
Result<Json> unknown_print_receipt(std::string_view operation_id, std::string_view generation) {
  auto id = print_id(operation_id);
  auto gen = print_id(generation);
  if (!id || !gen) return std::unexpected(err(Code::InvalidRequest));
  return status_receipt({id->canonical(), gen->canonical()}, PrintPhase::Unknown, std::nullopt,
                        std::nullopt, true, 0);
}

// One request on the bridge, bounded by PRINT_STEP_BOUND and the session's
// deadline. Errors have gone through print_step_error where the session
// must end; launch errors only carry what the session knows.
rt::Task<Result<Json>> native_step(BrokerPtr broker, SessionPtr session, PrintRequest request) {
  // Read before `request` is moved into the call below.
  const bool for_begin = std::holds_alternative<BeginRequest>(request);
  if (auto left = print_session_status(*broker, *session); !left)
    co_return std::unexpected(print_step_error(broker, session, left.error()));
  auto bridge = bridge_handle(*broker);
  if (!bridge) co_return std::unexpected(print_step_error(broker, session, bridge.error()));
  // For example, with 5 s of session left and a longer PRINT_STEP_BOUND, the step deadline is the
  // session deadline.
  const auto step_deadline = std::min(broker->now() + PRINT_STEP_BOUND, session->deadline);
  auto live = live_check_for(broker, session);
  // A refusal here does not end the session; it only carries the session's flag.
  if (auto c =
          mw::mobile_wait_check(fresh_cancel_watch(), step_deadline, live, broker->timing.source());
      !c)
    co_return std::unexpected(err(stop_code(c.error()), may_have_submitted(*session)));

  // The platform may call this at any time. It gets Busy instead of blocking a session check,
  // Cancelled once broker or session is gone, or else the remaining milliseconds.
  PrintStepGuard guard = [wb = std::weak_ptr<PrintBroker>(broker),
                          ws = std::weak_ptr<PrintSession>(session)]() -> Result<std::uint64_t> {
    auto b = wb.lock();
    auto s = ws.lock();
    if (!b || !s) return std::unexpected(err(Code::Cancelled));
    return print_session_status(*b, *s, Asker::Platform);
  };
  // The request (a prepare's holds the whole document) is moved to the
  // bridge, never copied: the call is made once.
  auto shared_request = std::make_shared<PrintRequest>(std::move(request));
  std::function<rt::Task<StepOutput>()> call = [bridge = *bridge, shared_request, guard,
                                                wb = std::weak_ptr<PrintBroker>(broker),
                                                ws = std::weak_ptr<PrintSession>(session)]() {
    // The coroutine lambda takes its inputs as parameters, not captures, so they live in the
    // coroutine frame and outlive this temporary lambda.
    return
        [](std::shared_ptr<PrintBridge> bridge, PrintRequest request, PrintStepGuard guard,
           std::weak_ptr<PrintBroker> wb, std::weak_ptr<PrintSession> ws) -> rt::Task<StepOutput> {
          // The last look before the platform is asked.
          {
            auto b = wb.lock();
            auto s = ws.lock();
            if (!b || !s) co_return StepOutput{std::unexpected(err(Code::Cancelled)), false};
            // Checked again inside the bounded call, since the launch may run later than the
            // checks above.
            if (auto left = print_session_status(*b, *s); !left)
              co_return StepOutput{std::unexpected(left.error()), false};
          }
          auto calling = bridge->call(std::move(request), guard);
          auto outcome = co_await std::move(calling);
          co_return StepOutput{std::move(outcome), false};
        }(bridge, std::move(*shared_request), guard, wb, ws);
  };
  // A reply that comes after the command stopped waiting still sets the key or the flag. The
  // session then ends Cancelled, or Unknown if the bridge reported a possible submission.
  mw::LateOutputHandler<StepOutput> on_late = [wb = std::weak_ptr<PrintBroker>(broker),
                                               ws = std::weak_ptr<PrintSession>(session),
                                               for_begin](StepOutput o) {
    if (o.timed_out) return;  // the command that gave up decides
    auto b = wb.lock();
    auto s = ws.lock();
    if (!b || !s) return;
    if (o.outcome) {
      handle_late_reply(*s, for_begin, *o.outcome);
    } else if (o.outcome.error().may_have_submitted) {
      raise_may_have_submitted(*s);
    }
    finish_print_session(b, s, PrintPhase::Cancelled);
  };
  // Bounded: at the step deadline the step is released whatever the bridge
  // does, and a reply that comes later is handled as a late one.
  mw::NativeOperation<StepOutput> factory = [call, step_deadline, timing = broker->timing,
                                             on_late] {
    return mw::bounded_call<StepOutput>(call, step_deadline, timing, timed_out(), on_late);
  };
  auto rx = mw::launch_mobile_wait<StepOutput>(broker->busy, mw::InFlightFlag::Step, step_deadline,
                                               std::move(factory), session->cancel_watch(), live,
                                               on_late, broker->timing);
  // Another step or cancel is in flight on the broker. The session stays open.
  if (!rx) co_return std::unexpected(err(Code::Busy, may_have_submitted(*session)));
  // Named before it is awaited: g++ 12 destroys temporaries of a co_await
  // expression twice.
  auto waiting = mw::wait_delivery<StepOutput>(std::move(*rx), step_deadline,
                                               session->cancel_watch(), live, broker->timing);
  auto got = co_await std::move(waiting);
  if (!got)
    co_return std::unexpected(print_step_error(broker, session, err(stop_code(got.error()))));
  // The step is released at its deadline and the session ends Expired; a reply that comes later
  // goes to on_late.
  if (got->timed_out)
    co_return std::unexpected(print_step_error(broker, session, err(Code::Expired)));
  PrintOutcome& outcome = got->outcome;
  if (!outcome) {
    // The bridge's code, never its text; a code the family does not name
    // is no answer it can trust.
    const Code code = outcome.error().code;
    // For example, a code above Unavailable becomes InvalidResponse while keeping the bridge's
    // may_have_submitted.
    PrintError e = err(code > Code::Unavailable ? Code::InvalidResponse : code,
                       outcome.error().may_have_submitted);
    co_return std::unexpected(print_step_error(broker, session, e));
  }
  Json reply = std::move(*outcome);
  // An on-time reply gets the same handling as a late one, so a begin's key is set before
  // begin_body reads it.
  handle_late_reply(*session, for_begin, reply);
  // The session may have expired or been cancelled while the bridge answered.
  if (auto left = print_session_status(*broker, *session); !left)
    co_return std::unexpected(print_step_error(broker, session, left.error()));
  co_return reply;
}

// Both texts must be exact canonical ids equal to the live key's.
bool key_is(const WireKey& key, const LiveKey& live) {
  auto id = print_id(key.operation_id);
  auto gen = print_id(key.generation);
  return id && gen && *id == live.operation_id && *gen == live.generation;
}

// Validates a status report and moves the session only as far as it can
// be trusted.
Result<Json> apply_print_status(const BrokerPtr& broker, const SessionPtr& session,
                                const wire::PrintWireStatus& report) {
  // Works in two passes. The first validates under the state lock and changes nothing; the clock
  // is checked with the lock released; the second re-locks and applies.
  const auto bad = [] { return std::unexpected(err(Code::InvalidResponse)); };
  if (report.version != PRINT_VERSION) return bad();
  auto live = read_live_key(*session);
  if (!live) return std::unexpected(err(Code::InvalidRequest));
  if (!key_is(report.key, *live)) return bad();
  std::optional<std::string> ticket;
  if (report.ticket) {
    auto t = print_id(*report.ticket);
    if (!t) return bad();
    ticket = t->canonical();
  }
  const PrintPhase n = report.phase;
  const bool m = report.may_have_submitted;
  const auto ni = static_cast<std::uint8_t>(n);
  bool stale = false;
  {
    auto state = session->state.lock();
    if (!state) return std::unexpected(err(Code::InvalidRequest));
    const auto& st = **state;
    const PrintPhase c = st.phase;
    const bool p = st.presented;
    if (is_terminal(c)) return bad();
    // A claim of possible submission needs an earlier present, and "unknown" needs that claim.
    if (m && !p) return bad();
    if (n == PrintPhase::Unknown && !m) return bad();
    if (report.metadata) {
      const auto& md = *report.metadata;
      // Metadata must fit the limits and match the staged length and digest. Once recorded it may
      // not change.
      if (md.byte_length < 1 || md.byte_length > MAX_PDF_BYTES) return bad();
      if (md.page_count < 1 || md.page_count > MAX_PAGES) return bad();
      if (!st.staged || st.staged->byte_length != md.byte_length || st.staged->sha256 != md.sha256)
        return bad();
      if (st.metadata && *st.metadata != md) return bad();
    }
    // Phases below 2 carry no metadata, ticket or claim. Phases 2 to 5 must carry metadata.
    if (ni < 2 && (report.metadata || ticket || m)) return bad();
    if (ni >= 2 && ni <= 5 && !report.metadata) return bad();
    // A ticket comes with Prepared and only with it, and Prepared cannot claim a submission.
    if (ticket.has_value() != (n == PrintPhase::Prepared)) return bad();
    if (n == PrintPhase::Prepared && m) return bad();
    if (n == PrintPhase::Prepared) {
      // A Prepared report after present is stale: it is accepted but does not move the phase or
      // restore the ticket.
      if (st.ticket && *st.ticket != *ticket) return bad();
      if (p) stale = true;
    }
    if ((n == PrintPhase::Presenting || n == PrintPhase::SystemReportedCompleted ||
         n == PrintPhase::SystemReportedCancelled) &&
        !(p && m))
      return bad();
    // Phases never go backwards, except for the stale Prepared accepted above.
    if (!stale && ni < static_cast<std::uint8_t>(c)) return bad();
  }
  if (auto left = print_session_status(*broker, *session); !left)
    return std::unexpected(left.error());
  bool now_terminal = false;
  {
    auto state = session->state.lock();
    if (!state) return std::unexpected(err(Code::InvalidRequest));
    auto& st = **state;
    // A cancel or expiry between the two locks makes the report too late.
    if (!is_current(*broker, *session) || is_terminal(st.phase))
      return std::unexpected(err(Code::Cancelled));
    // A report can raise the flag but never clear it.
    st.may_have_submitted = st.may_have_submitted || m;
    bool became_unknown = false;
    if (!stale) {
      PrintPhase next = n;
      // For example, a Failed report after a present is stored as Unknown.
      if ((n == PrintPhase::Cancelled || n == PrintPhase::Expired || n == PrintPhase::Failed) &&
          st.may_have_submitted)
        next = PrintPhase::Unknown;
      became_unknown = next == PrintPhase::Unknown && st.phase != PrintPhase::Unknown;
      st.phase = next;
      st.ticket = ticket;
    }
    // Metadata from the report replaces the old one. Turning Unknown without metadata drops it.
    if (report.metadata) {
      st.metadata = report.metadata;
    } else if (became_unknown) {
      st.metadata.reset();
    }
    if (is_terminal(st.phase)) {
      st.ticket.reset();
      // `active` is cleared under the state lock, which finish_print_session relies on. The watch
      // is signalled after the unlock.
      session->active.store(false, std::memory_order_release);
      now_terminal = true;
    }
  }
  if (now_terminal) session->signal_cancel();
  // For an ended session the receipt shows 0 ms without reading the clocks.
  return session_receipt(*broker, *session);
}

// ------------------------------------------------------------- commands

struct Call {
  Invoke inv;
  // fail sends the structured error record; fail_text sends the plain text of a shell-level read
  // error.
  void fail(const PrintError& e) const { inv.resolver->reject(print_error_record(e)); }
  void fail_text(const std::string& text) const { inv.resolver->reject(Json(text)); }
  void ok(Json v) const { inv.resolver->resolve(std::move(v)); }
};

// The window must be "main" and the application the teacher edition.
std::expected<void, PrintError> require_print_window(const Invoke& inv,
                                                     const shell::Window& window) {
  // A wrong window is InvalidRequest; a missing context or another application identifier is
  // Unsupported.
  if (window.label() != MAIN_WINDOW_LABEL) return std::unexpected(err(Code::InvalidRequest));
  if (!inv.context || inv.context->identifier != TEACHER_IDENTIFIER)
    return std::unexpected(err(Code::Unsupported));
  return {};
}

template <std::size_t N>
struct Head {
  // args holds the texts in the order of the keys passed to prologue.
  BrokerPtr broker;
  std::uint8_t version = 0;
  std::array<std::string, N> args;
};

// The shell-level reads (window, broker, "version", the texts), then the
// window rule. Answers and returns nothing when one of them fails.
template <std::size_t N>
std::optional<Head<N>> prologue(Call& call, bool with_version,
                                const std::array<std::string_view, N>& keys) {
  // The window rule runs only after every read succeeds, so a call from a wrong window with a bad
  // argument gets the read's text error.
  auto window = shell::calling_window(call.inv);
  if (!window) {
    call.fail_text(window.error());
    return std::nullopt;
  }
  auto broker = shell::read_state<NativeIOSPrintBroker>(call.inv, "broker");
  if (!broker) {
    call.fail_text(broker.error());
    return std::nullopt;
  }
  Head<N> head;
  head.broker = (*broker)->record;
  if (with_version) {
    auto v = shell::read_arg<std::uint8_t>(call.inv, ARG_VERSION);
    if (!v) {
      call.fail_text(v.error());
      return std::nullopt;
    }
    head.version = *v;
  }
  for (std::size_t i = 0; i < N; ++i) {
    // Moved out, not copied: "contentBase64" holds a whole document.
    auto v = shell::take_string_arg(call.inv, keys[i]);
    if (!v) {
      call.fail_text(v.error());
      return std::nullopt;
    }
    head.args[i] = std::move(*v);
  }
  if (auto ok = require_print_window(call.inv, **window); !ok) {
    call.fail(ok.error());
    return std::nullopt;
  }
  return head;
}

// "version" must be 1; the error says whether the named session may have
// submitted a job.
std::expected<void, PrintError> check_print_version(PrintBroker& broker, std::uint8_t version,
                                                    std::string_view operation_id,
                                                    std::string_view generation) {
  // The session is looked up only to report its flag; a wrong version does not end it.
  if (version == PRINT_VERSION) return {};
  bool may = false;
  if (auto s = find_print_session(broker, operation_id, generation)) may = may_have_submitted(**s);
  return std::unexpected(err(Code::InvalidRequest, may));
}

Json capabilities_record(PrintBroker& broker) {
  bool has_bridge = false;
  // A state lock that cannot be taken counts as no bridge.
  if (auto b = broker.bridge.lock()) has_bridge = **b != nullptr;
  const bool beta = broker.beta_enabled.load(std::memory_order_acquire) != 0;
  Json r = Json::object();
  r["version"] = PRINT_VERSION;
  r["platform"] = std::string(build::PLATFORM_NAME);
  // "implemented" needs only beta and a bridge; "supported" also needs platform_enabled.
  // teacherBetaEnabled is always true.
  r["implemented"] = beta && has_bridge;
  r["supported"] = session_enabled_flags(broker) && has_bridge;
  r["hardwareValidated"] = false;
  r["teacherBetaEnabled"] = true;
  r["formats"] = Json::array({"pdf"});
  r["maxBytes"] = MAX_PDF_BYTES;
  r["maxPages"] = MAX_PAGES;
  r["ttlMs"] = static_cast<std::uint64_t>(std::chrono::milliseconds(OPERATION_TTL).count());
  return r;
}

// PDF content as the page sends it: strict Base64 of 1 byte to 32 MiB,
// starting "%PDF-" and ending "%%EOF" within its last 1024 bytes (trailing
// white space aside).
std::optional<std::string> check_pdf_content(const std::string& text) {
  // The Base64 length is bounded before decoding, so an oversized text is refused without decoding
  // it.
  if (text.empty() || text.size() > MAX_CONTENT_BASE64_CHARS) return std::nullopt;
  auto bytes = support::base64_decode(text);
  if (!bytes || bytes->empty() || bytes->size() > MAX_PDF_BYTES) return std::nullopt;
  static constexpr std::string_view kHead = "%PDF-";
  static constexpr std::string_view kEof = "%%EOF";
  if (bytes->size() < kHead.size() || !std::equal(kHead.begin(), kHead.end(), bytes->begin()))
    return std::nullopt;
  // For example, 5000 bytes with EOF_SEARCH_BYTES at 1024 gives from = 3976; a file shorter than
  // that is searched whole.
  const std::size_t from = bytes->size() > EOF_SEARCH_BYTES ? bytes->size() - EOF_SEARCH_BYTES : 0;
  std::size_t end = bytes->size();
  auto is_space = [](std::uint8_t c) {
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
  };
  while (end > from && is_space((*bytes)[end - 1])) --end;
  if (end - from < kEof.size() ||
      !std::equal(kEof.begin(), kEof.end(), bytes->begin() + (end - kEof.size())))
    return std::nullopt;
  // The hex digest of the decoded bytes becomes the staged sha256 that reports are checked
  // against.
  return sha256_hex(*bytes);
}

rt::Task<Result<Json>> begin_body(BrokerPtr broker, std::uint8_t version,
                                  std::string operation_id_text) {
  // Version, enablement and id are checked before the begin claim, so these refusals never block
  // another begin.
  if (version != PRINT_VERSION) co_return std::unexpected(err(Code::InvalidRequest));
  auto bridge = enabled_check(*broker);
  if (!bridge) co_return std::unexpected(bridge.error());
  auto operation_id = print_id(operation_id_text);
  if (!operation_id) co_return std::unexpected(err(Code::InvalidRequest));

  std::uint8_t clear = 0;
  // One begin at a time. Release clears the flag on every return, those after the step included.
  if (!broker->begin_claimed.compare_exchange_strong(clear, 1, std::memory_order_acq_rel))
    co_return std::unexpected(err(Code::Busy));
  struct Release {
    std::atomic<std::uint8_t>& flag;
    ~Release() { flag.store(0, std::memory_order_release); }
  } release{broker->begin_claimed};

  // A step still running on the broker, even one from an earlier session, refuses a new begin.
  if (mw::is_in_flight(*broker->busy, mw::InFlightFlag::Step))
    co_return std::unexpected(err(Code::Busy));
  SessionPtr session;
  SessionPtr replaced;
  std::uint64_t host_deadline = 0;
  {
    auto slot = broker->slot.lock();
    if (!slot) co_return std::unexpected(err(Code::InvalidRequest));
    const SessionPtr& current = **slot;
    // Only an active session before its deadline blocks; an ended or overdue one is replaced.
    if (current && current->active.load(std::memory_order_acquire) &&
        broker->now() < current->deadline)
      co_return std::unexpected(err(Code::Busy));
    const auto t0 = broker->now();
    auto reading = broker->host_clock->monotonic_nanos();
    if (!reading || *reading == 0) co_return std::unexpected(err(Code::Unavailable));
    // Time spent reading the host clock is taken off the TTL, so the host deadline cannot end
    // after the steady one. For example, a 2 ms read leaves TTL minus 2 ms in nanoseconds.
    const auto elapsed = broker->now() - t0;
    if (elapsed > OPERATION_TTL) co_return std::unexpected(err(Code::Expired));
    const auto left_ns = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(OPERATION_TTL - elapsed).count());
    // Refused rather than letting the host deadline wrap past the largest uint64.
    if (*reading > std::numeric_limits<std::uint64_t>::max() - left_ns)
      co_return std::unexpected(err(Code::InvalidRequest));
    host_deadline = *reading + left_ns;
    session =
        std::make_shared<PrintSession>(t0 + OPERATION_TTL, *operation_id, host_deadline, *reading);
    // The swap happens under the slot lock, so no other begin sees a half-installed session.
    replaced = std::exchange(**slot, session);
  }
  // Finished once the slot lock is released: finishing takes the old
  // session's own locks.
  if (replaced) finish_print_session(broker, replaced, PrintPhase::Expired);
  spawn_expiry(broker, session);

  // Sent with the begin; the reservation must echo this exact text.
  const std::string deadline_text = decimal_text(host_deadline);
  // Each begin gets a new random generation. The live key is filled from the bridge's reply in
  // native_step.
  auto stepping =
      native_step(broker, session,
                  PrintRequest(BeginRequest{operation_id->canonical(),
                                            support::new_v4().canonical(), deadline_text}));
  auto step = co_await std::move(stepping);
  auto checked = [&]() -> Result<Json> {
    if (!step) return std::unexpected(step.error());
    auto reservation = wire::read_print_reservation(*step);
    if (!reservation || reservation->version != PRINT_VERSION)
      return std::unexpected(err(Code::InvalidResponse));
    auto id = print_id(reservation->key.operation_id);
    auto gen = print_id(reservation->key.generation);
    // The reservation must name this operation and echo the deadline text. Its generation was
    // already stored as the live key.
    if (!id || !gen || *id != session->operation_id ||
        reservation->deadline_monotonic_ns != deadline_text)
      return std::unexpected(err(Code::InvalidResponse));
    auto left = print_session_status(*broker, *session);
    if (!left) return std::unexpected(left.error());
    if (*left == 0) return std::unexpected(err(Code::Expired));
    auto key = read_live_key(*session);
    if (!key) return std::unexpected(err(Code::InvalidRequest));
    Json r = Json::object();
    r["version"] = PRINT_VERSION;
    r[ARG_OPERATION_ID] = key->operation_id.canonical();
    r[ARG_GENERATION] = key->generation.canonical();
    r["remainingMs"] = *left;
    return r;
  }();
  // Any failure ends the session Failed, or Unknown if a submission is possible.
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
  if (auto v = check_print_version(*broker, version, operation_id, generation); !v)
    co_return std::unexpected(v.error());
  if (auto e = enabled_check(*broker); !e) co_return std::unexpected(e.error());
  auto found = find_print_session(*broker, operation_id, generation);
  if (!found) co_return std::unexpected(found.error());
  const SessionPtr session = *found;
  auto claim = claim_step(session);
  if (!claim) co_return std::unexpected(claim.error());

  // The body captures by reference and is awaited right here, so the references stay valid for its
  // whole run.
  auto body = [&]() -> rt::Task<Result<Json>> {
    if (auto left = print_session_status(*broker, *session); !left)
      co_return std::unexpected(left.error());
    {
      auto state = session->state.lock();
      if (!state) co_return std::unexpected(err(Code::InvalidRequest));
      // Only a Reserved session can be prepared, so a second prepare is refused.
      if ((*state)->phase != PrintPhase::Reserved)
        co_return std::unexpected(err(Code::InvalidRequest));
    }
    if (mw::is_in_flight(*broker->busy, mw::InFlightFlag::Step))
      co_return std::unexpected(err(Code::Busy));
    // Decoding and hashing run with no lock held. The session is checked again below.
    auto digest = check_pdf_content(content);
    if (!digest) co_return std::unexpected(err(Code::InvalidRequest));
    // check_pdf_content has already decoded the text, so the size is present.
    const std::uint64_t byte_length = *support::base64_decoded_size(content);
    if (auto left = print_session_status(*broker, *session); !left)
      co_return std::unexpected(left.error());
    {
      auto state = session->state.lock();
      if (!state) co_return std::unexpected(err(Code::InvalidRequest));
      // The session must still be current and Reserved after the validation. The staged length and
      // digest are what apply_print_status compares metadata against.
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
    auto step = co_await std::move(stepping);
    if (!step) co_return std::unexpected(step.error());
    auto preparation = wire::read_print_preparation(*step);
    // The bridge must answer Preparing; Prepared only arrives through a later status report.
    if (!preparation || preparation->version != PRINT_VERSION || !key_is(preparation->key, *key) ||
        preparation->phase != PrintPhase::Preparing)
      co_return std::unexpected(err(Code::InvalidResponse));
    co_return session_receipt(*broker, *session);
  };
  auto running = body();
  auto r = co_await std::move(running);
  // Every error other than Busy ends the session through print_step_error.
  if (!r) co_return std::unexpected(print_step_error(broker, session, r.error()));
  co_return r;
}

rt::Task<Result<Json>> present_body(BrokerPtr broker, std::uint8_t version,
                                    std::string operation_id, std::string generation,
                                    std::string ticket_text) {
  if (auto v = check_print_version(*broker, version, operation_id, generation); !v)
    co_return std::unexpected(v.error());
  if (auto e = enabled_check(*broker); !e) co_return std::unexpected(e.error());
  auto found = find_print_session(*broker, operation_id, generation);
  if (!found) co_return std::unexpected(found.error());
  const SessionPtr session = *found;
  auto claim = claim_step(session);
  if (!claim) co_return std::unexpected(claim.error());

  auto body = [&]() -> rt::Task<Result<Json>> {
    // A ticket that is not a canonical UUID is refused before the clocks are read.
    if (!print_id(ticket_text)) co_return std::unexpected(err(Code::InvalidRequest));
    if (auto left = print_session_status(*broker, *session); !left)
      co_return std::unexpected(left.error());
    if (mw::is_in_flight(*broker->busy, mw::InFlightFlag::Step))
      co_return std::unexpected(err(Code::Busy));
    {
      auto state = session->state.lock();
      if (!state) co_return std::unexpected(err(Code::InvalidRequest));
      auto& st = **state;
      // Present needs a current, Prepared, not yet presented session whose ticket matches exactly.
      if (!is_current(*broker, *session) || st.phase != PrintPhase::Prepared || st.presented ||
          !st.ticket || *st.ticket != ticket_text)
        co_return std::unexpected(err(Code::InvalidRequest));
      // All this is set before the bridge is called. The ticket is spent, so a second present
      // fails, and any later failure ends the session Unknown.
      st.presented = true;
      st.may_have_submitted = true;
      st.phase = PrintPhase::Presenting;
      st.ticket.reset();
    }
    auto key = read_live_key(*session);
    if (!key) co_return std::unexpected(err(Code::InvalidRequest));
    const WireKey wk = wire_key(*key);
    auto stepping = native_step(broker, session, PrintRequest(PresentRequest{ticket_text, wk}));
    auto step = co_await std::move(stepping);
    if (!step) co_return std::unexpected(step.error());
    auto presentation = wire::read_print_presentation(*step);
    if (!presentation || presentation->version != PRINT_VERSION ||
        !key_is(presentation->key, *key) || !presentation->accepted)
      co_return std::unexpected(err(Code::InvalidResponse));
    co_return session_receipt(*broker, *session);
  };
  auto running = body();
  auto r = co_await std::move(running);
  // If the state cannot be read, the session counts as presented. Otherwise, for example after a
  // ticket mismatch, the session is ended by print_step_error as Failed.
  if (!r) {
    bool presented = true;
    if (auto state = session->state.lock()) presented = (*state)->presented;
    if (presented) finish_print_session(broker, session, PrintPhase::Unknown);
    co_return std::unexpected(print_step_error(broker, session, r.error()));
  }
  co_return r;
}

rt::Task<Result<Json>> status_body(BrokerPtr broker, std::uint8_t version, std::string operation_id,
                                   std::string generation) {
  if (auto v = check_print_version(*broker, version, operation_id, generation); !v)
    co_return std::unexpected(v.error());
  // For an unknown id, enablement is checked before answering with the Unknown receipt.
  auto found = find_print_session(*broker, operation_id, generation);
  if (!found) {
    if (auto e = enabled_check(*broker); !e) co_return std::unexpected(e.error());
    co_return unknown_print_receipt(operation_id, generation);
  }
  const SessionPtr session = *found;
  auto claim = claim_step(session);
  if (!claim) co_return std::unexpected(claim.error());
  // With the feature turned off, the session is ended and its receipt returned without asking the
  // bridge.
  if (!session_enabled_flags(*broker)) {
    finish_print_session(broker, session, PrintPhase::Cancelled);
    co_return session_receipt_or_may(*broker, *session);
  }
  // An active session past its deadline ends Expired; one already ended only gets its receipt.
  if (!is_current(*broker, *session)) {
    if (session->active.load(std::memory_order_acquire))
      finish_print_session(broker, session, PrintPhase::Expired);
    co_return session_receipt_or_may(*broker, *session);
  }
  auto key = read_live_key(*session);
  if (!key) co_return std::unexpected(print_step_error(broker, session, err(Code::InvalidRequest)));
  auto stepping = native_step(broker, session, PrintRequest(StatusRequest{wire_key(*key)}));
  auto step = co_await std::move(stepping);
  if (!step) co_return std::unexpected(print_step_error(broker, session, step.error()));
  auto report = wire::read_print_wire_status(*step);
  if (!report)
    co_return std::unexpected(print_step_error(broker, session, err(Code::InvalidResponse)));
  auto applied = apply_print_status(broker, session, *report);
  if (!applied) co_return std::unexpected(print_step_error(broker, session, applied.error()));
  co_return applied;
}

rt::Task<Result<Json>> cancel_body(BrokerPtr broker, std::uint8_t version, std::string operation_id,
                                   std::string generation) {
  if (auto v = check_print_version(*broker, version, operation_id, generation); !v)
    co_return std::unexpected(v.error());
  // A found session is cancelled even when the feature is disabled; enablement is checked only for
  // unknown ids.
  if (auto found = find_print_session(*broker, operation_id, generation)) {
    finish_print_session(broker, *found, PrintPhase::Cancelled);
    co_return session_receipt_or_may(*broker, **found);
  }
  if (auto e = enabled_check(*broker); !e) co_return std::unexpected(e.error());
  co_return unknown_print_receipt(operation_id, generation);
}

void answer(const Call& call, const Result<Json>& r) {
  if (r) {
    call.ok(*r);
  } else {
    call.fail(r.error());
  }
}

}  // namespace

rt::Task<void> native_ios_print_capabilities(Invoke inv) {
  Call call{std::move(inv)};
  // No version and no texts, but the window rule still applies.
  auto head = prologue<0>(call, false, {});
  if (!head) co_return;
  call.ok(capabilities_record(*head->broker));
}

rt::Task<void> native_ios_print_begin(Invoke inv) {
  Call call{std::move(inv)};
  auto head = prologue<1>(call, true, {ARG_OPERATION_ID});
  if (!head) co_return;
  auto task = begin_body(head->broker, head->version, std::move(head->args[0]));
  answer(call, co_await std::move(task));
}

rt::Task<void> native_ios_print_prepare(Invoke inv) {
  Call call{std::move(inv)};
  // Arguments are passed in the order of the keys.
  auto head = prologue<3>(call, true, {ARG_OPERATION_ID, ARG_GENERATION, ARG_CONTENT_BASE64});
  if (!head) co_return;
  auto task = prepare_body(head->broker, head->version, std::move(head->args[0]),
                           std::move(head->args[1]), std::move(head->args[2]));
  answer(call, co_await std::move(task));
}

rt::Task<void> native_ios_print_status(Invoke inv) {
  Call call{std::move(inv)};
  auto head = prologue<2>(call, true, {ARG_OPERATION_ID, ARG_GENERATION});
  if (!head) co_return;
  auto task =
      status_body(head->broker, head->version, std::move(head->args[0]), std::move(head->args[1]));
  answer(call, co_await std::move(task));
}

rt::Task<void> native_ios_print_present(Invoke inv) {
  Call call{std::move(inv)};
  auto head = prologue<3>(call, true, {ARG_OPERATION_ID, ARG_GENERATION, ARG_TICKET});
  if (!head) co_return;
  auto task = present_body(head->broker, head->version, std::move(head->args[0]),
                           std::move(head->args[1]), std::move(head->args[2]));
  answer(call, co_await std::move(task));
}

rt::Task<void> native_ios_print_cancel(Invoke inv) {
  Call call{std::move(inv)};
  auto head = prologue<2>(call, true, {ARG_OPERATION_ID, ARG_GENERATION});
  if (!head) co_return;
  auto task =
      cancel_body(head->broker, head->version, std::move(head->args[0]), std::move(head->args[1]));
  answer(call, co_await std::move(task));
}

}  // namespace veltaro::core::native_print_ios
