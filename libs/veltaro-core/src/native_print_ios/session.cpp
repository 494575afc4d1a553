// The print broker and its session slot, clock checks, native steps, late
// replies, finishing, expiry and the status reports that move a session.
#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <thread>
#include <utility>

#include "internal.hpp"
#include "veltaro/support/try.hpp"

namespace veltaro::core::native_print_ios {

using namespace detail;

PrintSession::PrintSession(rt::Clock::time_point d, Uuid id, std::uint64_t host_deadline,
                           std::uint64_t first)
    : deadline(d), operation_id(id), host_deadline_ns(host_deadline), last_host_nanos(first) {}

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

namespace detail {

PrintError err(Code code, bool may) { return PrintError{code, {}, may}; }

// Exactly 36 characters, a non-nil UUID, byte for byte its canonical text.
std::optional<Uuid> print_id(std::string_view text) {
  if (!support::is_session_id_exact(text)) return std::nullopt;
  return support::parse_uuid(text);
}

WireKey wire_key(const LiveKey& key) {
  return {key.operation_id.canonical(), key.generation.canonical()};
}

// The session's `may_have_submitted`; a broken state counts as true.
bool may_have_submitted(PrintSession& session) {
  auto state = session.state.lock();
  return !state || (*state)->may_have_submitted;
}

bool session_enabled_flags(const PrintBroker& broker) {
  return broker.platform_enabled.load(std::memory_order_acquire) == 1 &&
         broker.beta_enabled.load(std::memory_order_acquire) != 0;
}

}  // namespace detail

namespace {

Result<std::shared_ptr<PrintBridge>> bridge_handle(PrintBroker& broker) {
  auto lock = broker.bridge.lock();
  if (!lock) return std::unexpected(err(Code::InvalidRequest));
  if (!**lock) return std::unexpected(err(Code::Unsupported));
  return **lock;
}

}  // namespace

namespace detail {

Result<std::shared_ptr<PrintBridge>> enabled_check(PrintBroker& broker) {
  if (!session_enabled_flags(broker)) return std::unexpected(err(Code::Unsupported));
  return bridge_handle(broker);
}

// Active, before its deadline and still the one in the slot.
bool is_current(PrintBroker& broker, PrintSession& session) {
  if (!session.flags.is_active()) return false;
  if (broker.now() >= session.deadline) return false;
  auto slot = broker.slot.lock();
  return slot && (*slot)->get() == &session;
}

}  // namespace detail

namespace {

// One clock check at a time. The session's own checks wait for a check
// the platform is running; the platform, which may call its guard at any
// time, is answered "busy" while another check runs or one of the
// session's own waits, so it can neither fail the session's checks nor
// keep them out.
bool take_check_lock(PrintSession& session, Asker asker) {
  bool clear = false;
  if (asker == Asker::Platform) {
    if (session.own_checks_waiting.load(std::memory_order_acquire) > 0) return false;
    return session.check_lock.compare_exchange_strong(clear, true, std::memory_order_acq_rel);
  }
  session.own_checks_waiting.fetch_add(1, std::memory_order_acq_rel);
  while (!session.check_lock.compare_exchange_weak(clear, true, std::memory_order_acq_rel)) {
    clear = false;
    std::this_thread::yield();  // held only for one clock reading
  }
  session.own_checks_waiting.fetch_sub(1, std::memory_order_acq_rel);
  return true;
}

}  // namespace

namespace detail {

Result<std::uint64_t> print_session_status(PrintBroker& broker, PrintSession& session,
                                           Asker asker) {
  if (broker.now() >= session.deadline) return std::unexpected(err(Code::Expired));
  if (!is_current(broker, session)) return std::unexpected(err(Code::Cancelled));
  if (!take_check_lock(session, asker)) return std::unexpected(err(Code::Busy));
  struct Unlock {
    std::atomic<bool>& flag;
    ~Unlock() { flag.store(false, std::memory_order_release); }
  } unlock{session.check_lock};

  auto reading = broker.host_clock->monotonic_nanos();
  const std::uint64_t last = session.last_host_nanos.load(std::memory_order_acquire);
  if (!reading || *reading == 0 || *reading < last || *reading >= session.host_deadline_ns)
    return std::unexpected(err(Code::Expired));
  session.last_host_nanos.store(*reading, std::memory_order_release);
  const auto now = broker.now();
  if (is_current(broker, session))
    return remaining_ms(reading, session.host_deadline_ns, now, session.deadline);
  return std::unexpected(err(now < session.deadline ? Code::Cancelled : Code::Expired));
}

}  // namespace detail

namespace {

mw::LiveCheck live_check_for(const BrokerPtr& broker, const SessionPtr& session) {
  return bridged::weak_live_check(
      broker, session, [](const BrokerPtr& b, const SessionPtr& s) { return is_current(*b, *s); });
}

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
  return Code::Unavailable;
}

bool is_version_one(const Json& reply) {
  if (!reply.is_object()) return false;
  auto it = reply.find(kArgVersion);
  if (it == reply.end()) return false;
  auto v = wire::read_version(*it);
  return v && *v == kPrintVersion;
}

std::optional<LiveKey> reply_key(const Json& reply) {
  auto it = reply.find(kKeyKey);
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
  if (for_begin && key->operation_id == session.operation_id) {
    if (auto lk = session.live_key.lock(); lk && !**lk) **lk = *key;
  }
  auto live = read_live_key(session);
  if (!live || live->operation_id != key->operation_id || live->generation != key->generation)
    return;
  auto may = reply.find(kKeyMayHaveSubmitted);
  if (may == reply.end() || !may->is_boolean() || !may->get<bool>()) return;
  raise_may_have_submitted(session);
}

using StepOutput = bridged::StepOutput<PrintOutcome>;

StepOutput timed_out() { return StepOutput{std::unexpected(err(Code::Expired)), true}; }

}  // namespace

namespace detail {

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
    const bool ended_here = session->flags.active.exchange(false, std::memory_order_acq_rel);
    if (state) {
      auto& st = **state;
      if (ended_here && !is_terminal(st.phase))
        st.phase = st.may_have_submitted ? PrintPhase::Unknown : phase;
      st.ticket.reset();
    }
  }
  session->flags.signal_cancel();
  auto key = bridged::take_native_cancel(*session);
  if (!key) return;
  auto bridge = bridge_handle(*broker);
  if (!bridge) return;

  const auto cancel_deadline = broker->now() + NATIVE_CANCEL_BOUND;
  mw::LiveCheck always = [] { return true; };
  auto watch = bridged::quiet_cancel_watch();
  if (!mw::mobile_wait_check(watch, cancel_deadline, always, broker->timing.source())) return;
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
        return bridged::step_output_of(bridge->call(request, guard));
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
  if (error.code != Code::Busy) {
    const PrintPhase phase = error.code == Code::Expired     ? PrintPhase::Expired
                             : error.code == Code::Cancelled ? PrintPhase::Cancelled
                                                             : PrintPhase::Failed;
    finish_print_session(broker, session, phase);
  }
  error.may_have_submitted = error.may_have_submitted || may_have_submitted(*session);
  return error;
}

void spawn_expiry(const BrokerPtr& broker, const SessionPtr& session) {
  bridged::spawn_session_expiry(broker, session, broker->timing,
                                [](const BrokerPtr& b, const SessionPtr& s) {
                                  finish_print_session(b, s, PrintPhase::Expired);
                                });
}

// The command's claim of the session's step; busy while another holds it.
Result<StepClaim> claim_step(const SessionPtr& session) {
  auto claim = StepClaim::take(session);
  if (!claim) return std::unexpected(err(Code::Busy, may_have_submitted(*session)));
  return std::move(*claim);
}

Result<SessionPtr> find_print_session(PrintBroker& broker, std::string_view operation_id,
                                      std::string_view generation) {
  auto id = print_id(operation_id);
  auto gen = print_id(generation);
  if (!id || !gen) return std::unexpected(err(Code::InvalidRequest));
  auto session = bridged::live_session(broker.slot, *id, *gen);
  if (!session) return std::unexpected(err(Code::InvalidRequest));
  return session;
}

}  // namespace detail

namespace {

Json status_receipt(const WireKey& key, PrintPhase phase, const std::optional<std::string>& ticket,
                    const std::optional<PrintMetadata>& metadata, bool may,
                    std::uint64_t remaining) {
  Json r = Json::object();
  r[kArgVersion] = kPrintVersion;
  r[kArgOperationId] = key.operation_id;
  r[kArgGeneration] = key.generation;
  r[kKeyPhase] = std::string(print_phase_text(phase));
  r[kArgTicket] = ticket ? Json(*ticket) : Json(nullptr);
  r[kKeyMetadata] = metadata ? write_print_metadata(*metadata) : Json(nullptr);
  r[kKeyMayHaveSubmitted] = may;
  r[kKeyRemainingMs] = remaining;
  return r;
}

}  // namespace

namespace detail {

// The session's receipt. The clock check runs under the state lock, so the
// phase shown and the time left belong together.
Result<Json> session_receipt(PrintBroker& broker, PrintSession& session) {
  auto key = read_live_key(session);
  if (!key) return std::unexpected(err(Code::InvalidRequest));
  auto state = session.state.lock();
  if (!state) return std::unexpected(err(Code::InvalidRequest));
  const auto& st = **state;
  std::uint64_t remaining = 0;
  if (!is_terminal(st.phase)) {
    VELTARO_TRY(left, print_session_status(broker, session));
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

Result<Json> unknown_print_receipt(std::string_view operation_id, std::string_view generation) {
  auto id = print_id(operation_id);
  auto gen = print_id(generation);
  if (!id || !gen) return std::unexpected(err(Code::InvalidRequest));
  return status_receipt({id->canonical(), gen->canonical()}, PrintPhase::Unknown, std::nullopt,
                        std::nullopt, true, 0);
}

// One request on the bridge, bounded by kPrintStepBound and the session's
// deadline. Errors have gone through print_step_error where the session
// must end; launch errors only carry what the session knows.
rt::Task<Result<Json>> native_step(BrokerPtr broker, SessionPtr session, PrintRequest request) {
  const bool for_begin = std::holds_alternative<BeginRequest>(request);
  if (auto left = print_session_status(*broker, *session); !left)
    co_return std::unexpected(print_step_error(broker, session, left.error()));
  auto bridge = bridge_handle(*broker);
  if (!bridge) co_return std::unexpected(print_step_error(broker, session, bridge.error()));
  const auto step_deadline = std::min(broker->now() + kPrintStepBound, session->deadline);
  auto live = live_check_for(broker, session);
  if (auto c = mw::mobile_wait_check(bridged::quiet_cancel_watch(), step_deadline, live,
                                     broker->timing.source());
      !c)
    co_return std::unexpected(err(stop_code(c.error()), may_have_submitted(*session)));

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
    return
        [](std::shared_ptr<PrintBridge> bridge, PrintRequest request, PrintStepGuard guard,
           std::weak_ptr<PrintBroker> wb, std::weak_ptr<PrintSession> ws) -> rt::Task<StepOutput> {
          // The last look before the platform is asked.
          {
            auto b = wb.lock();
            auto s = ws.lock();
            if (!b || !s) co_return StepOutput{std::unexpected(err(Code::Cancelled)), false};
            if (auto left = print_session_status(*b, *s); !left)
              co_return StepOutput{std::unexpected(left.error()), false};
          }
          auto calling = bridge->call(std::move(request), guard);
          auto outcome = co_await std::move(calling);
          co_return StepOutput{std::move(outcome), false};
        }(bridge, std::move(*shared_request), guard, wb, ws);
  };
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
                                               std::move(factory), session->flags.cancel_watch(),
                                               live, on_late, broker->timing);
  if (!rx) co_return std::unexpected(err(Code::Busy, may_have_submitted(*session)));
  // Named before it is awaited: g++ 12 destroys temporaries of a co_await
  // expression twice.
  auto waiting = mw::wait_delivery<StepOutput>(std::move(*rx), step_deadline,
                                               session->flags.cancel_watch(), live, broker->timing);
  auto got = co_await std::move(waiting);
  if (!got)
    co_return std::unexpected(print_step_error(broker, session, err(stop_code(got.error()))));
  if (got->timed_out)
    co_return std::unexpected(print_step_error(broker, session, err(Code::Expired)));
  PrintOutcome& outcome = got->outcome;
  if (!outcome) {
    // The bridge's code, never its text; a code the family does not name
    // is no answer it can trust.
    const Code code = outcome.error().code;
    PrintError e = err(code > Code::Unavailable ? Code::InvalidResponse : code,
                       outcome.error().may_have_submitted);
    co_return std::unexpected(print_step_error(broker, session, e));
  }
  Json reply = std::move(*outcome);
  handle_late_reply(*session, for_begin, reply);
  if (auto left = print_session_status(*broker, *session); !left)
    co_return std::unexpected(print_step_error(broker, session, left.error()));
  co_return reply;
}

bool key_is(const WireKey& key, const LiveKey& live) {
  auto id = print_id(key.operation_id);
  auto gen = print_id(key.generation);
  return id && gen && *id == live.operation_id && *gen == live.generation;
}

// Validates a status report and moves the session only as far as it can
// be trusted.
Result<Json> apply_print_status(const BrokerPtr& broker, const SessionPtr& session,
                                const PrintWireStatus& report) {
  const auto bad = [] { return std::unexpected(err(Code::InvalidResponse)); };
  if (report.version != kPrintVersion) return bad();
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
    if (m && !p) return bad();
    if (n == PrintPhase::Unknown && !m) return bad();
    if (report.metadata) {
      const auto& md = *report.metadata;
      if (md.byte_length < 1 || md.byte_length > kMaxPdfBytes) return bad();
      if (md.page_count < 1 || md.page_count > kMaxPages) return bad();
      if (!st.staged || st.staged->byte_length != md.byte_length || st.staged->sha256 != md.sha256)
        return bad();
      if (st.metadata && *st.metadata != md) return bad();
    }
    if (ni < 2 && (report.metadata || ticket || m)) return bad();
    if (ni >= 2 && ni <= 5 && !report.metadata) return bad();
    if (ticket.has_value() != (n == PrintPhase::Prepared)) return bad();
    if (n == PrintPhase::Prepared && m) return bad();
    if (n == PrintPhase::Prepared) {
      if (st.ticket && *st.ticket != *ticket) return bad();
      if (p) stale = true;
    }
    if ((n == PrintPhase::Presenting || n == PrintPhase::SystemReportedCompleted ||
         n == PrintPhase::SystemReportedCancelled) &&
        !(p && m))
      return bad();
    if (!stale && ni < static_cast<std::uint8_t>(c)) return bad();
  }
  VELTARO_TRY_STEP(print_session_status(*broker, *session));
  bool now_terminal = false;
  {
    auto state = session->state.lock();
    if (!state) return std::unexpected(err(Code::InvalidRequest));
    auto& st = **state;
    if (!is_current(*broker, *session) || is_terminal(st.phase))
      return std::unexpected(err(Code::Cancelled));
    st.may_have_submitted = st.may_have_submitted || m;
    bool became_unknown = false;
    if (!stale) {
      PrintPhase next = n;
      if ((n == PrintPhase::Cancelled || n == PrintPhase::Expired || n == PrintPhase::Failed) &&
          st.may_have_submitted)
        next = PrintPhase::Unknown;
      became_unknown = next == PrintPhase::Unknown && st.phase != PrintPhase::Unknown;
      st.phase = next;
      st.ticket = ticket;
    }
    if (report.metadata) {
      st.metadata = report.metadata;
    } else if (became_unknown) {
      st.metadata.reset();
    }
    if (is_terminal(st.phase)) {
      st.ticket.reset();
      session->flags.active.store(false, std::memory_order_release);
      now_terminal = true;
    }
  }
  if (now_terminal) session->flags.signal_cancel();
  return session_receipt(*broker, *session);
}

}  // namespace detail

}  // namespace veltaro::core::native_print_ios
