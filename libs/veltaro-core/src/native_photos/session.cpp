// The brokers and their session slot, native steps, finishing, expiry, late
// replies and the reports that move a session.
#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <utility>

#include "internal.hpp"
#include "veltaro/support/try.hpp"

namespace veltaro::core::native_photos {

using namespace detail;

// ------------------------------------------------------------- records

PhotoSession::PhotoSession(rt::Clock::time_point d, Uuid id, std::uint64_t host_deadline)
    : deadline(d), operation_id(id), host_deadline_ns(host_deadline) {}

MediaBroker::MediaBroker(PhotoKind k, std::shared_ptr<const HostClock> clock)
    : kind(k),
      host_clock(clock ? std::move(clock) : absent_host_clock()),
      busy(mw::new_shared_cell()) {}

std::shared_ptr<MediaBroker> new_media_broker(std::shared_ptr<const HostClock> host_clock,
                                              PhotoKind kind) {
  return std::make_shared<MediaBroker>(kind, std::move(host_clock));
}

#ifdef VELTARO_TEST_SEAMS
namespace test {
std::shared_ptr<MediaBroker> make_media_broker(PhotoKind kind, std::shared_ptr<PhotoBridge> bridge,
                                               std::shared_ptr<const HostClock> host_clock,
                                               mw::WaitTiming timing, bool enabled) {
  auto broker = new_media_broker(std::move(host_clock), kind);
  broker->timing = std::move(timing);
  broker->enabled.store(enabled);
  **broker->bridge.lock() = std::move(bridge);
  return broker;
}
}  // namespace test
#endif

// ------------------------------------------------------- session machinery

namespace {

Result<std::shared_ptr<PhotoBridge>> bridge_handle(MediaBroker& broker) {
  auto lock = broker.bridge.lock();
  if (!lock) return std::unexpected(Code::InvalidRequest);
  if (!**lock) return std::unexpected(Code::Unsupported);
  return **lock;
}

}  // namespace

namespace detail {

Result<std::shared_ptr<PhotoBridge>> enabled_check(MediaBroker& broker) {
  if (!broker.enabled.load(std::memory_order_acquire)) return std::unexpected(Code::Unsupported);
  return bridge_handle(broker);
}

KeyTexts key_texts(const LiveKey& key) {
  return {key.operation_id.canonical(), key.generation.canonical()};
}

// Still the broker's current, live session: active, before its deadline,
// the host clock before its host deadline, and still in the slot.
bool photo_live_check(MediaBroker& broker, const SessionPtr& session) {
  if (!session->flags.is_active()) return false;
  if (broker.now() >= session->deadline) return false;
  auto reading = broker.host_clock->monotonic_nanos();
  if (!reading || *reading >= session->host_deadline_ns) return false;
  auto slot = broker.slot.lock();
  if (!slot) return false;
  return (*slot)->get() == session.get();
}

}  // namespace detail

namespace {

// A LiveCheck for waits that may outlive the command.
mw::LiveCheck live_check_for(const BrokerPtr& broker, const SessionPtr& session) {
  return bridged::weak_live_check(broker, session, [](const BrokerPtr& b, const SessionPtr& s) {
    return photo_live_check(*b, s);
  });
}

using StepOutput = bridged::StepOutput<PhotoOutcome>;

StepOutput timed_out() {
  return StepOutput{std::unexpected(PhotoError{PhotoErrorCode::Expired, {}}), true};
}

}  // namespace

namespace detail {

// Ends the session with `phase` unless it already ended, empties its files
// and sends the one native cancel. True when this call is the one that
// ended it. Never call with `slot` or the session's `state` held.
//
// Only the call that ends the session writes its phase, and it does so
// before it wakes the session's waiters: a cancel that races a failing
// step must not read "failed" because the step woke first and wrote.
bool finish_photo_session(const BrokerPtr& broker, const SessionPtr& session, PhotoPhase phase) {
  bool ended_here = false;
  {
    // The state lock first: a report that ends the session clears `active`
    // under it, so this call cannot claim an ending the report made.
    auto state = session->state.lock();
    ended_here = session->flags.active.exchange(false, std::memory_order_acq_rel);
    if (state) {
      if (ended_here && !is_terminal((*state)->phase)) (*state)->phase = phase;
      (*state)->files.clear();
    }
  }
  session->flags.signal_cancel();
  auto key = bridged::take_native_cancel(*session);
  if (!key) return ended_here;
  auto bridge = bridge_handle(*broker);
  if (!bridge) return ended_here;

  const auto cancel_deadline = broker->now() + NATIVE_CANCEL_BOUND;
  mw::LiveCheck always = [] { return true; };
  auto watch = bridged::quiet_cancel_watch();
  if (!mw::mobile_wait_check(watch, cancel_deadline, always, broker->timing.source()))
    return ended_here;
  std::function<rt::Task<StepOutput>()> call =
      [bridge = *bridge, request = PhotoRequest(CancelRequest{key_texts(*key)})] {
        return bridged::step_output_of(bridge->call(request));
      };
  // Bounded, so a cancel that never answers leaves the next one free;
  // nobody waits for the reply: it is dropped when it comes.
  mw::NativeOperation<StepOutput> factory = [call, cancel_deadline, timing = broker->timing] {
    return mw::bounded_call<StepOutput>(call, cancel_deadline, timing, timed_out(), {});
  };
  (void)mw::launch_mobile_wait<StepOutput>(broker->busy, mw::InFlightFlag::Cancel, cancel_deadline,
                                           std::move(factory), std::move(watch), std::move(always),
                                           {}, broker->timing);
  return ended_here;
}

void spawn_expiry(const BrokerPtr& broker, const SessionPtr& session) {
  bridged::spawn_session_expiry(broker, session, broker->timing,
                                [](const BrokerPtr& b, const SessionPtr& s) {
                                  finish_photo_session(b, s, PhotoPhase::Expired);
                                });
}

// The command's claim of the session's step; busy while another holds it.
Result<StepClaim> claim_step(SessionPtr session) {
  auto claim = StepClaim::take(std::move(session));
  if (!claim) return std::unexpected(Code::Busy);
  return std::move(*claim);
}

Result<SessionPtr> find_photo_session(MediaBroker& broker, std::string_view operation_id,
                                      std::string_view generation) {
  auto id = session_id(operation_id);
  auto gen = session_id(generation);
  if (!id || !gen) return std::unexpected(Code::InvalidRequest);
  auto session = bridged::live_session(broker.slot, *id, *gen);
  if (!session) return std::unexpected(Code::InvalidRequest);
  return session;
}

Result<Json> photo_session_receipt(PhotoSession& session) {
  auto key = read_live_key(session);
  if (!key) return std::unexpected(Code::InvalidRequest);
  auto state = session.state.lock();
  if (!state) return std::unexpected(Code::InvalidRequest);
  Json r = Json::object();
  r[kArgOperationId] = key->operation_id.canonical();
  r[kArgGeneration] = key->generation.canonical();
  r[kKeyPhase] = std::string(phase_text((*state)->phase));
  Json files = Json::array();
  if ((*state)->phase == PhotoPhase::Ready) {
    for (const auto& f : (*state)->files) files.push_back(photo_file_record(f));
  }
  r[kKeyFiles] = std::move(files);
  return r;
}

}  // namespace detail

namespace {

Code stop_code(mw::WaitStop stop) {
  switch (stop) {
    case mw::WaitStop::Busy:
      return Code::Busy;
    case mw::WaitStop::Cancelled:
      return Code::Cancelled;
    case mw::WaitStop::Expired:
      return Code::Expired;
    case mw::WaitStop::Unavailable:
      return Code::DrainerStopped;
  }
  return Code::DrainerStopped;
}

// A reply nobody will use: a reservation still names the session's key
// (so the one native cancel can reach it), then the session ends.
void drain_photo_reply(const std::weak_ptr<MediaBroker>& wb, const std::weak_ptr<PhotoSession>& ws,
                       StepOutput output) {
  if (output.timed_out) return;  // the command that gave up decides
  const PhotoOutcome& outcome = output.outcome;
  auto broker = wb.lock();
  auto session = ws.lock();
  if (!broker || !session) return;
  if (outcome) {
    if (const auto* reservation = std::get_if<PhotoReservation>(&*outcome)) {
      auto id = session_id(reservation->operation_id);
      auto gen = session_id(reservation->generation);
      if (id && gen && *id == session->operation_id) {
        if (auto key = session->live_key.lock(); key && !**key) **key = LiveKey{*id, *gen};
      }
    }
  }
  finish_photo_session(broker, session, PhotoPhase::Cancelled);
}

// What the bridge answered, as the session may use it: a code or a phase
// the family does not name is no answer it can trust.
Result<PhotoReply> from_bridge(PhotoOutcome outcome) {
  if (!outcome) {
    const Code code = outcome.error().code;
    if (code > Code::ResultLost) return std::unexpected(Code::InvalidResponse);
    return std::unexpected(code);
  }
  if (const auto* report = std::get_if<PhotoReport>(&*outcome);
      report && report->phase > PhotoPhase::Failed)
    return std::unexpected(Code::InvalidResponse);
  return std::move(*outcome);
}

}  // namespace

namespace detail {

// One request on the bridge, bounded by `bound` and the session's deadline.
rt::Task<Result<PhotoReply>> native_step(BrokerPtr broker, SessionPtr session, PhotoRequest request,
                                         rt::Clock::duration bound) {
  if (!photo_live_check(*broker, session)) {
    finish_photo_session(broker, session, PhotoPhase::Expired);
    co_return std::unexpected(Code::Expired);
  }
  VELTARO_CO_TRY(bridge, bridge_handle(*broker));
  const auto step_deadline = std::min(broker->now() + bound, session->deadline);
  auto live = live_check_for(broker, session);
  if (auto c = mw::mobile_wait_check(bridged::quiet_cancel_watch(), step_deadline, live,
                                     broker->timing.source());
      !c) {
    co_return std::unexpected(stop_code(c.error()));
  }
  mw::LateOutputHandler<StepOutput> on_late =
      [wb = std::weak_ptr<MediaBroker>(broker), ws = std::weak_ptr<PhotoSession>(session)](
          StepOutput o) { drain_photo_reply(wb, ws, std::move(o)); };
  std::function<rt::Task<StepOutput>()> call = [bridge = *bridge, request = std::move(request)] {
    return bridged::step_output_of(bridge->call(request));
  };
  // Bounded: at the step deadline the step is released whatever the bridge
  // does, and a reply that comes later is drained.
  mw::NativeOperation<StepOutput> factory = [call, step_deadline, timing = broker->timing,
                                             on_late] {
    return mw::bounded_call<StepOutput>(call, step_deadline, timing, timed_out(), on_late);
  };
  auto rx = mw::launch_mobile_wait<StepOutput>(broker->busy, mw::InFlightFlag::Step, step_deadline,
                                               std::move(factory), session->flags.cancel_watch(),
                                               live, on_late, broker->timing);
  if (!rx) co_return std::unexpected(Code::Busy);
  // Tasks are named before they are awaited: g++ 12 destroys temporaries
  // of a co_await expression twice.
  auto waiting = mw::wait_delivery<StepOutput>(std::move(*rx), step_deadline,
                                               session->flags.cancel_watch(), live, broker->timing);
  auto waited = co_await std::move(waiting);
  if (!waited) co_return std::unexpected(stop_code(waited.error()));
  if (waited->timed_out) co_return std::unexpected(Code::Expired);
  if (!photo_live_check(*broker, session)) {
    // Not used, but not lost: a reservation in it still gets its cancel.
    drain_photo_reply(broker, session, std::move(*waited));
    co_return std::unexpected(Code::Cancelled);
  }
  co_return from_bridge(std::move(waited->outcome));
}

// Validates a report of the bridge and moves the session by it.
Result<Json> apply_photo_report(MediaBroker& broker, const SessionPtr& session,
                                const PhotoReport& report) {
  const PhotoKind kind = broker.kind;
  auto key = read_live_key(*session);
  if (!key) return std::unexpected(Code::InvalidRequest);
  if (!key_matches(report.operation_id, report.generation, *key))
    return std::unexpected(Code::InvalidResponse);
  if (!phase_allowed(kind, report.phase)) return std::unexpected(Code::InvalidResponse);
  const PhotoPhase next = report.phase;

  std::vector<PhotoFile> files;
  if (next == PhotoPhase::Ready) {
    if (report.files.empty() || report.files.size() > max_pages(kind))
      return std::unexpected(Code::InvalidResponse);
    std::set<std::string> tickets;
    std::uint64_t sum = 0;
    for (const auto& reported : report.files) {
      VELTARO_TRY(file, validate_photo_file(reported, kind));
      if (!tickets.insert(file->ticket).second) return std::unexpected(Code::InvalidResponse);
      sum += file->byte_length;  // each at most 12 MiB, at most 20: no overflow
      if (sum > batch_budget(kind)) return std::unexpected(Code::InvalidResponse);
      files.push_back(std::move(*file));
    }
  } else if (!report.files.empty()) {
    return std::unexpected(Code::InvalidResponse);
  }
  if (!photo_live_check(broker, session)) return std::unexpected(Code::Cancelled);

  bool now_terminal = false;
  {
    auto state = session->state.lock();
    if (!state) return std::unexpected(Code::InvalidRequest);
    auto& st = **state;
    // Ended meanwhile (a cancel, the expiry): the report comes too late.
    if (!session->flags.is_active()) return std::unexpected(Code::Cancelled);
    const PhotoPhase current = st.phase;
    if (is_terminal(current)) return std::unexpected(Code::InvalidResponse);
    if (phase_rank(next) < phase_rank(current)) return std::unexpected(Code::InvalidResponse);
    if (next == PhotoPhase::Consumed && !(st.files_fixed && st.files.empty()))
      return std::unexpected(Code::InvalidResponse);
    if (next == PhotoPhase::Ready) {
      if (st.files_fixed) {
        if (files != st.files) return std::unexpected(Code::InvalidResponse);
      } else {
        for (std::size_t i = 0; i < files.size(); ++i) {
          if (files[i].index != i) return std::unexpected(Code::InvalidResponse);
        }
      }
    }
    if (next == PhotoPhase::Ready) st.files_fixed = true;
    st.phase = next;
    st.files = std::move(files);
    now_terminal = is_terminal(next);
    if (now_terminal) session->flags.active.store(false, std::memory_order_release);
  }
  if (now_terminal) session->flags.signal_cancel();
  return photo_session_receipt(*session);
}

}  // namespace detail

}  // namespace veltaro::core::native_photos
