#pragma once
// The native wait: how a command waits for a native operation that answers
// later (a platform-bridge step, a mobile host's reply) without ever waiting
// past the operation's deadline, after a cancel, or after the operation
// stopped being its broker's current one.
//
// The launcher claims the broker's in-flight flag and spawns `mobile_wait`,
// which runs the native operation and delivers its one output (or the reason
// it stopped) through a `Delivery`; the command awaits `wait_delivery`. Both
// sides apply `mobile_wait_check`. An output nobody may use any more (the
// waiter gave up, or the operation went stale just as it completed) is never
// silently lost: it goes to the using family's late-output handler, which may
// record what it says (a document may already have been exported).
#include <asio/experimental/awaitable_operators.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <variant>

#include "veltaro/runtime/channels.hpp"
#include "veltaro/runtime/runtime.hpp"
#include "veltaro/runtime/timing.hpp"
#include "veltaro/support/try.hpp"

namespace veltaro::core::native_mobile_wait {

// Why a wait ended without a result; each using family maps these to its
// own error value.
enum class WaitStop : std::uint8_t { Busy = 0, Cancelled = 1, Expired = 2, Unavailable = 3 };

std::string_view wait_stop_name(WaitStop stop);

using Deadline = rt::Clock::time_point;

// The operation's cancel signal: false at creation; its owner sends true
// when it ends the operation.
using CancelWatch = rt::WatchReceiver<bool>;

// True while the operation is still its broker's current one and may go on.
// Called from both the task and the waiter, possibly at once.
using LiveCheck = std::function<bool()>;

// A stale output is handed here, on whichever thread found it stale.
template <class Output>
using LateOutputHandler = std::function<void(Output)>;

// A `LiveCheck` that turns false without any notification is noticed
// within this long.
inline constexpr std::chrono::milliseconds WAIT_RECHECK_TICK{5};

// ------------------------------------------------------------------ timing

// The time source of a wait. The product uses the steady clock; tests
// inject their own so orderings can be set up exactly.
class WaitClock {
 public:
  virtual ~WaitClock() = default;
  virtual rt::Clock::time_point now() const = 0;
  // Resumes at or after the instant; cancellable like rt::sleep_until (so
  // it can be one branch of an awaitable `||`).
  virtual rt::Task<void> sleep_until(rt::Clock::time_point instant) const = 0;
};

const WaitClock& steady_wait_clock();

// Injected time, the one way every family does it: a family's timing
// record holds the durations it uses, each defaulting to its named
// constant, and `scaled(factor)` gives them times the factor for tests. A
// record whose tests must order events exactly also holds the clock, as this
// one does; that is the only place a clock object is injected. Bounds a
// family never scales stay named constants, reached in tests through it.
struct WaitTiming {
  std::shared_ptr<const WaitClock> clock;  // null: the steady clock
  rt::Clock::duration recheck_tick = WAIT_RECHECK_TICK;

  // The steady clock, with every duration times the factor.
  static WaitTiming scaled(double factor);
  const WaitClock& source() const { return clock ? *clock : steady_wait_clock(); }
};

// ------------------------------------------------------------ in-flight cell

// Two flags a broker shares with its tasks: a native step or availability
// probe runs on the bridge, a native cancel runs.
struct BridgeBusyCell {
  std::atomic<std::uint8_t> step_in_flight{0};
  std::atomic<std::uint8_t> cancel_in_flight{0};
};

enum class InFlightFlag : std::uint8_t { Step = 0, Cancel = 1 };

std::shared_ptr<BridgeBusyCell> new_shared_cell();

// Ownership of one claimed flag. The task that holds it clears it when its
// wait ends, and in any case when it is destroyed, so a task that ended by
// a broken invariant never leaves the broker busy for good.
class InFlightClaim {
 public:
  // Sets the flag if it is clear; nullopt when it is already set.
  static std::optional<InFlightClaim> try_claim(std::shared_ptr<BridgeBusyCell> cell,
                                                InFlightFlag flag);

  InFlightClaim(InFlightClaim&& other) noexcept
      : cell_(std::move(other.cell_)), flag_(other.flag_) {}
  InFlightClaim& operator=(InFlightClaim&&) = delete;
  ~InFlightClaim() { release(); }

  // Clears the flag (release ordering); later calls do nothing.
  void release();

 private:
  InFlightClaim(std::shared_ptr<BridgeBusyCell> cell, InFlightFlag flag)
      : cell_(std::move(cell)), flag_(flag) {}
  std::shared_ptr<BridgeBusyCell> cell_;
  InFlightFlag flag_;
};

bool is_in_flight(const BridgeBusyCell& cell, InFlightFlag flag);

// ------------------------------------------------------------------- check

// In this exact order: a cancel seen, the deadline passed, then the
// `LiveCheck`, then cancel and deadline once more (either may have moved
// while the check ran), and last the check's own answer.
[[nodiscard]] std::expected<void, WaitStop> mobile_wait_check(const CancelWatch& cancel,
                                                              Deadline deadline,
                                                              const LiveCheck& live,
                                                              const WaitClock& clock);

// ---------------------------------------------------------------- delivery

template <class Output>
using DeliveryItem = std::expected<Output, WaitStop>;

namespace detail {
template <class Output>
struct DeliveryGate {
  std::mutex mutex;
  bool waiter_gone = false;
  LateOutputHandler<Output> on_late;

  void hand_back(Output output) const {
    if (on_late) on_late(std::move(output));
  }
};
}  // namespace detail

template <class Output>
class DeliverySender;
template <class Output>
class DeliveryReceiver;

// One item from the task to the waiting command. `on_late` receives every
// output the waiter does not take (may be empty: such outputs are dropped).
template <class Output>
std::pair<DeliverySender<Output>, DeliveryReceiver<Output>> make_delivery(
    LateOutputHandler<Output> on_late = {});

// Used once. Dropping it unused closes the delivery without an item.
template <class Output>
class DeliverySender {
 public:
  DeliverySender(DeliverySender&&) noexcept = default;
  DeliverySender& operator=(DeliverySender&&) = delete;

  const std::shared_ptr<detail::DeliveryGate<Output>>& gate() const { return gate_; }

 private:
  template <class O>
  friend std::pair<DeliverySender<O>, DeliveryReceiver<O>> make_delivery(LateOutputHandler<O>);
  template <class O>
  friend std::expected<void, DeliveryItem<O>> deliver(DeliverySender<O> sender,
                                                      DeliveryItem<O> item);
  DeliverySender(rt::OneShotSender<DeliveryItem<Output>> tx,
                 std::shared_ptr<detail::DeliveryGate<Output>> gate)
      : tx_(std::move(tx)), gate_(std::move(gate)) {}
  rt::OneShotSender<DeliveryItem<Output>> tx_;
  std::shared_ptr<detail::DeliveryGate<Output>> gate_;
};

// Owned by the waiting command. When it goes away with an output still in
// the slot, or one arrives after it is gone, that output goes to the
// late-output handler.
template <class Output>
class DeliveryReceiver {
 public:
  DeliveryReceiver(DeliveryReceiver&&) noexcept = default;
  DeliveryReceiver& operator=(DeliveryReceiver&&) = delete;
  ~DeliveryReceiver() {
    if (!gate_) return;
    std::optional<Output> leftover;
    {
      std::lock_guard g(gate_->mutex);
      gate_->waiter_gone = true;
      if (auto item = rx_.try_take(); item && item->has_value() && (*item)->has_value()) {
        leftover.emplace(std::move(**std::move(*item)));
      }
    }
    if (leftover) gate_->hand_back(std::move(*leftover));
  }

  bool valid() const { return gate_ != nullptr; }
  // The item if it has arrived (taken out), ChannelClosed when the sender
  // went without one, nullopt while pending.
  [[nodiscard]] std::optional<std::expected<DeliveryItem<Output>, rt::ChannelClosed>> try_take() {
    return rx_.try_take();
  }
  rt::Task<void> ready() { return rx_.ready(); }
  // Gives an output the waiter may not use back to its owner.
  void refuse(Output output) const { gate_->hand_back(std::move(output)); }

 private:
  template <class O>
  friend std::pair<DeliverySender<O>, DeliveryReceiver<O>> make_delivery(LateOutputHandler<O>);
  DeliveryReceiver(rt::OneShotReceiver<DeliveryItem<Output>> rx,
                   std::shared_ptr<detail::DeliveryGate<Output>> gate)
      : rx_(std::move(rx)), gate_(std::move(gate)) {}
  rt::OneShotReceiver<DeliveryItem<Output>> rx_;
  std::shared_ptr<detail::DeliveryGate<Output>> gate_;
};

template <class Output>
std::pair<DeliverySender<Output>, DeliveryReceiver<Output>> make_delivery(
    LateOutputHandler<Output> on_late) {
  auto gate = std::make_shared<detail::DeliveryGate<Output>>();
  gate->on_late = std::move(on_late);
  auto [tx, rx] = rt::make_oneshot<DeliveryItem<Output>>();
  return {DeliverySender<Output>(std::move(tx), gate),
          DeliveryReceiver<Output>(std::move(rx), gate)};
}

// Puts the item into the delivery and wakes the waiter. When the waiter is
// already gone the item comes back to the caller.
template <class Output>
[[nodiscard]] std::expected<void, DeliveryItem<Output>> deliver(DeliverySender<Output> sender,
                                                                DeliveryItem<Output> item) {
  if (!sender.gate_) return std::unexpected(std::move(item));
  std::lock_guard g(sender.gate_->mutex);
  if (sender.gate_->waiter_gone) return std::unexpected(std::move(item));
  auto sent = sender.tx_.send(std::move(item));
  if (!sent) return std::unexpected(std::move(sent.error()));
  return {};
}

// ---------------------------------------------------------------- the task

// Makes the native operation; used once.
template <class Output>
using NativeOperation = std::function<rt::Task<Output>()>;

template <class Output>
struct MobileWaitTask {
  Deadline deadline;
  InFlightClaim in_flight;
  NativeOperation<Output> factory;
  CancelWatch cancel;
  LiveCheck live;
  DeliverySender<Output> sender;
  WaitTiming timing;
};

// The task body: checks, runs the native operation to completion, clears
// the in-flight flag, then delivers the output if the operation is still
// live (else hands it to the late-output handler) or delivers the stop.
template <class Output>
rt::Task<void> mobile_wait(MobileWaitTask<Output> task) {
  const WaitClock& clock = task.timing.source();
  auto stopped = [&](WaitStop stop) {
    task.in_flight.release();
    // A stop the waiter can no longer receive needs nobody.
    (void)deliver(std::move(task.sender), DeliveryItem<Output>(std::unexpected(stop)));
  };
  if (auto c = mobile_wait_check(task.cancel, task.deadline, task.live, clock); !c) {
    stopped(c.error());
    co_return;
  }
  auto factory = std::exchange(task.factory, nullptr);
  if (!factory) throw std::logic_error("native wait: the operation factory was used twice");
  if (auto c = mobile_wait_check(task.cancel, task.deadline, task.live, clock); !c) {
    stopped(c.error());
    co_return;
  }
  Output output = co_await factory();
  task.in_flight.release();
  auto gate = task.sender.gate();
  if (auto c = mobile_wait_check(task.cancel, task.deadline, task.live, clock); !c) {
    gate->hand_back(std::move(output));
    co_return;
  }
  auto sent = deliver(std::move(task.sender), DeliveryItem<Output>(std::move(output)));
  if (!sent && sent.error().has_value()) gate->hand_back(std::move(*sent.error()));
}

// Claims the flag and spawns the task on the async runtime; `Busy` when the
// flag is already set (nothing is started then).
template <class Output>
[[nodiscard]] std::expected<DeliveryReceiver<Output>, WaitStop> launch_mobile_wait(
    std::shared_ptr<BridgeBusyCell> cell, InFlightFlag flag, Deadline deadline,
    NativeOperation<Output> factory, CancelWatch cancel, LiveCheck live,
    LateOutputHandler<Output> on_late, WaitTiming timing = {}) {
  auto claim = InFlightClaim::try_claim(std::move(cell), flag);
  if (!claim) return std::unexpected(WaitStop::Busy);
  auto [tx, rx] = make_delivery<Output>(std::move(on_late));
  rt::spawn_detached(mobile_wait(
      MobileWaitTask<Output>{deadline, std::move(*claim), std::move(factory), std::move(cancel),
                             std::move(live), std::move(tx), std::move(timing)}));
  return std::move(rx);
}

// A bridge call that may never complete, bounded: the call runs as its own
// task; at the bound the caller goes on with `on_timeout`, and whatever the
// call gives later goes to `late`. Used as a wait's native operation, it
// releases the in-flight flag at the bound at the latest, so a bridge that
// never answers cannot keep its family busy for good.
template <class Output>
rt::Task<Output> bounded_call(std::function<rt::Task<Output>()> call, rt::Clock::time_point bound,
                              WaitTiming timing, Output on_timeout,
                              LateOutputHandler<Output> late) {
  using namespace asio::experimental::awaitable_operators;
  auto [tx, rx] = make_delivery<Output>(std::move(late));
  rt::spawn([call = std::move(call), tx = std::move(tx)]() mutable -> rt::Task<void> {
    auto pending = call();
    Output out = co_await std::move(pending);
    auto gate = tx.gate();
    auto sent = deliver(std::move(tx), DeliveryItem<Output>(std::move(out)));
    if (!sent && sent.error().has_value()) gate->hand_back(std::move(*sent.error()));
  });
  {
    auto on_ready = rx.ready();
    auto on_time = timing.source().sleep_until(bound);
    co_await (std::move(on_ready) || std::move(on_time));
  }
  if (auto item = rx.try_take(); item && item->has_value() && (*item)->has_value()) {
    co_return std::move(***item);
  }
  co_return on_timeout;  // `rx` goes now; a later output reaches `late`
}

// --------------------------------------------------------------- the waiter

namespace detail {
// The cancel branch of a pass. It waits on a copy of the receiver, so a
// change it sees stays unseen on the waiter's own receiver even when
// another branch wins the race: the pass then still finds it first. A
// closed watch never changes again and would answer at once forever, so
// then the branch never wins.
inline rt::Task<void> next_cancel_change(CancelWatch probe, bool enabled) {
  if (!enabled) co_await rt::wait_forever();
  co_await probe.changed();
}
}  // namespace detail

// Waits for the operation's output, pass by pass: check, then the first of
// a cancel-watch change (next pass), the deadline (`Expired`), the delivery
// (its item, re-checked) and the re-check tick (next pass). When several
// are ready in one pass they are taken in that order. Whatever output the
// wait does not return goes to the delivery's late-output handler.
template <class Output>
rt::Task<std::expected<Output, WaitStop>> wait_delivery(DeliveryReceiver<Output> rx,
                                                        Deadline deadline, CancelWatch cancel,
                                                        LiveCheck live, WaitTiming timing = {}) {
  using namespace asio::experimental::awaitable_operators;
  if (!rx.valid()) throw std::logic_error("native wait: waiting on a delivery that was moved away");
  const WaitClock& clock = timing.source();
  for (;;) {
    VELTARO_CO_TRY_STEP(mobile_wait_check(cancel, deadline, live, clock));

    const bool cancel_can_change = !cancel.is_closed() || cancel.has_changed();
    const auto wake = std::min(deadline, clock.now() + timing.recheck_tick);
    // Each branch is made in a statement of its own: g++ 12 mishandles
    // temporaries built inside a co_await expression.
    auto on_cancel = detail::next_cancel_change(cancel, cancel_can_change);
    auto on_time = clock.sleep_until(wake);
    auto on_item = rx.ready();
    auto woke = co_await (std::move(on_cancel) || std::move(on_time) || std::move(on_item));

    // 1: the cancel watch moved, or was just closed: check again.
    if (cancel.has_changed()) {
      (void)cancel.borrow_and_update();
      continue;
    }
    if (woke.index() == 0) continue;
    // 2: the deadline.
    if (clock.now() >= deadline) co_return std::unexpected(WaitStop::Expired);
    // 3: the delivery.
    if (auto item = rx.try_take()) {
      if (!item->has_value()) co_return std::unexpected(WaitStop::Unavailable);
      DeliveryItem<Output> delivered = std::move(**item);
      if (!delivered) co_return std::unexpected(delivered.error());
      if (auto c = mobile_wait_check(cancel, deadline, live, clock); !c) {
        rx.refuse(std::move(*delivered));
        co_return std::unexpected(c.error());
      }
      co_return std::move(*delivered);
    }
    // 4: the tick.
  }
}

}  // namespace veltaro::core::native_mobile_wait
