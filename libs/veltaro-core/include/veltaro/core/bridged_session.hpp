#pragma once
// What every bridged session (export and share, photos and camera, print)
// holds the same way: its live key, its flags, the claim of its one step at
// a time, the lookup of the session a command names, the live check and the
// output of a bridge step, the cancel watch of a wait no session can cancel,
// and the task that expires a session.
#include <asio/experimental/awaitable_operators.hpp>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "veltaro/runtime/channels.hpp"
#include "veltaro/runtime/runtime.hpp"
#include "veltaro/support/uuid.hpp"

namespace veltaro::core::bridged {

// The live key of an operation on the bridge.
struct LiveKey {
  support::Uuid operation_id;
  support::Uuid generation;
  friend bool operator==(const LiveKey&, const LiveKey&) = default;
};

// The flags of a session, held as its `flags`. `active` is true until the
// session ends; whoever ends it clears it while holding the session's state
// lock, so a reader under that lock never sees an ended session in a
// running phase. `step_claimed` belongs to the one command that holds the
// step (StepClaim); `native_cancel_sent` lets the one native cancel go
// (take_native_cancel). The cancel watch turns true when the session
// finishes and wakes every wait on it. Atomics and a watch only: the flags
// take no lock, so they add nothing to a session's lock order.
class SessionFlags {
 public:
  SessionFlags() : cancel_tx_(rt::make_watch(false).first), cancel_rx_(cancel_tx_.subscribe()) {}
  SessionFlags(const SessionFlags&) = delete;
  SessionFlags& operator=(const SessionFlags&) = delete;

  std::atomic<bool> active{true};
  std::atomic<bool> step_claimed{false};
  std::atomic<bool> native_cancel_sent{false};

  bool is_active() const { return active.load(std::memory_order_acquire); }
  rt::WatchReceiver<bool> cancel_watch() const { return cancel_rx_; }
  void signal_cancel() { cancel_tx_.send(true); }

 private:
  rt::WatchSender<bool> cancel_tx_;
  rt::WatchReceiver<bool> cancel_rx_;
};

// One command's claim of its session's step; released when it goes.
template <class Session>
class StepClaim {
 public:
  // The claim, or none while another command holds the step.
  [[nodiscard]] static std::optional<StepClaim> take(std::shared_ptr<Session> session) {
    bool clear = false;
    if (!session->flags.step_claimed.compare_exchange_strong(clear, true,
                                                             std::memory_order_acq_rel))
      return std::nullopt;
    return StepClaim(std::move(session));
  }
  StepClaim(StepClaim&& o) noexcept : session_(std::move(o.session_)) {}
  StepClaim& operator=(StepClaim&&) = delete;
  ~StepClaim() {
    if (session_) session_->flags.step_claimed.store(false, std::memory_order_release);
  }

 private:
  explicit StepClaim(std::shared_ptr<Session> s) : session_(std::move(s)) {}
  std::shared_ptr<Session> session_;
};

// The session's live key, or none when unset or its lock is broken. A
// session has an `rt::Guarded<std::optional<LiveKey>> live_key`.
template <class Session>
[[nodiscard]] std::optional<LiveKey> read_live_key(Session& session) {
  auto key = session.live_key.lock();
  if (!key) return std::nullopt;
  return **key;
}

// The key for the session's one native cancel: none when its live key is
// not known or the cancel was sent before; marks it sent.
template <class Session>
[[nodiscard]] std::optional<LiveKey> take_native_cancel(Session& session) {
  auto key = read_live_key(session);
  if (!key || session.flags.native_cancel_sent.exchange(true, std::memory_order_acq_rel))
    return std::nullopt;
  return key;
}

// The session in the broker's slot when its live key is exactly the pair
// named; none when the slot is empty, its lock is broken or the key differs.
template <class Slot>
[[nodiscard]] auto live_session(Slot& slot, const support::Uuid& operation_id,
                                const support::Uuid& generation)
    -> std::remove_cvref_t<decltype(**slot.lock())> {
  std::remove_cvref_t<decltype(**slot.lock())> session;
  {
    auto held = slot.lock();
    if (!held) return nullptr;
    session = **held;
  }
  if (!session) return nullptr;
  auto key = read_live_key(*session);
  if (!key || key->operation_id != operation_id || key->generation != generation) return nullptr;
  return session;
}

// A live check for waits that may outlive the command: it holds neither
// the broker nor the session, and asks `live(broker, session)` while both
// are still there.
template <class Broker, class Session, class Live>
std::function<bool()> weak_live_check(const std::shared_ptr<Broker>& broker,
                                      const std::shared_ptr<Session>& session, Live live) {
  return [wb = std::weak_ptr<Broker>(broker), ws = std::weak_ptr<Session>(session), live] {
    auto b = wb.lock();
    auto s = ws.lock();
    return b && s && live(b, s);
  };
}

// A bridge call's outcome inside a family, or that none came within its
// bound.
template <class Outcome>
struct StepOutput {
  Outcome outcome;
  bool timed_out = false;
};

// The outcome of `calling` once it answers.
template <class Outcome>
rt::Task<StepOutput<Outcome>> step_output_of(rt::Task<Outcome> calling) {
  // Awaited in a statement of its own: g++ 12 mishandles temporaries
  // built inside a co_await expression.
  auto outcome = co_await std::move(calling);
  co_return StepOutput<Outcome>{std::move(outcome), false};
}

// A cancel watch that never signals: its sender goes at once, so it stays
// false for good.
inline rt::WatchReceiver<bool> quiet_cancel_watch() { return rt::make_watch(false).second; }

// Expires the session at its deadline with `finish(broker, session)`, unless
// it is cancelled first. The task holds neither the broker nor the session
// while it waits. A session has `deadline` and `flags`; `timing` is the
// broker's.
template <class Broker, class Session, class Timing, class Finish>
void spawn_session_expiry(const std::shared_ptr<Broker>& broker,
                          const std::shared_ptr<Session>& session, const Timing& timing,
                          Finish finish) {
  rt::spawn([wb = std::weak_ptr<Broker>(broker), ws = std::weak_ptr<Session>(session),
             watch = session->flags.cancel_watch(), deadline = session->deadline, timing,
             finish = std::move(finish)]() mutable -> rt::Task<void> {
    using namespace asio::experimental::awaitable_operators;
    auto cancelled = [](auto watch) -> rt::Task<void> {
      for (;;) {
        if (watch.borrow()) co_return;
        auto next = watch.changed();
        const bool changed = co_await std::move(next);
        // Closed: the session is gone, and with it anything to expire.
        if (!changed) co_return;
      }
    };
    auto on_cancel = cancelled(std::move(watch));
    auto on_deadline = timing.source().sleep_until(deadline);
    auto woke = co_await (std::move(on_deadline) || std::move(on_cancel));
    if (woke.index() != 0) co_return;
    auto b = wb.lock();
    auto s = ws.lock();
    if (b && s) finish(b, s);
  });
}

}  // namespace veltaro::core::bridged
