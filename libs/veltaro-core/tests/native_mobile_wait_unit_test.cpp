// The native wait the bridged families run their steps in: the stop checks
// and their order, launching a bridge operation once, delivery to the
// waiter or to the late-output handler, and the scaled timing.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "veltaro/core/native_mobile_wait.hpp"

using namespace veltaro;
using namespace veltaro::core::native_mobile_wait;
using namespace std::chrono_literals;

namespace {

using Out = std::unique_ptr<int>;  // move-only: an output can only be had once

// A clock that moves only when the test says so. `step` changes other state
// and the time as one move: a reader of the clock blocks while it runs, so
// a waiter finds either none or all of it.
class ManualClock final : public WaitClock {
 public:
  // The time is read under the same mutex `step` holds, so a reader never sees the time from
  // before a step together with other state from after it.
  rt::Clock::time_point now() const override {
    std::lock_guard g(mutex_);
    return now_;
  }
  // Each pass checks the time and enlists on the signal under one lock, so a step that takes the
  // lock afterwards always notifies a waiter that is already registered. Any step wakes every
  // sleeper, so the loop checks the time again before it returns.
  rt::Task<void> sleep_until(rt::Clock::time_point instant) const override {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      rt::Signal::Waiter w;
      {
        std::lock_guard g(mutex_);
        if (now_ >= instant) co_return;
        w = signal_.enlist(ex);
        // Counts each time a waiter parks, not distinct waiters, so one waiter that parks twice
        // counts two.
        ++sleeps_;
      }
      co_await rt::Signal::wait(std::move(w));
    }
  }
  // `also` runs before the time advances and inside the same lock, so a woken waiter sees both
  // changes or neither.
  void step(rt::Clock::duration d, const std::function<void()>& also = {}) {
    {
      std::lock_guard g(mutex_);
      if (also) also();
      now_ += d;
    }
    // The notify comes after the lock is released, so woken waiters can take the mutex at once to
    // read the new time.
    signal_.notify_all();
  }
  rt::Clock::time_point start() const { return start_; }
  // Blocks until some waiter has gone to sleep at least `n` times.
  void await_sleeps(int n) const {
    // This polls 2000 times at 500us, which gives a parked waiter about one second before the
    // check fails.
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard g(mutex_);
        if (sleeps_ >= n) return;
      }
      std::this_thread::sleep_for(500us);
    }
    FAIL() << "no waiter went to sleep";
  }

 private:
  // `start_` is taken once from the real clock, and `now_` begins equal to it, so `start()` is the
  // manual clock's time zero.
  const rt::Clock::time_point start_ = rt::Clock::now();
  mutable std::mutex mutex_;
  // These are mutable because the const `now` and `sleep_until` overrides must lock, signal and
  // count.
  mutable rt::Signal signal_;
  rt::Clock::time_point now_ = start_;
  mutable int sleeps_ = 0;
};

template <class T>
std::future<T> start(rt::Task<T> task) {
  // The promise is shared so the spawned task can fill it after `start` returns. An exception from
  // the task is stored and rethrown by `get` in `finish`.
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  rt::spawn([p, t = std::move(task)]() mutable -> rt::Task<void> {
    try {
      p->set_value(co_await std::move(t));
    } catch (...) {
      p->set_exception(std::current_exception());
    }
  });
  return f;
}

template <class T>
T finish(std::future<T>& f) {
  // The 60 second bound turns a wait that never ends into a thrown error instead of a hung run.
  if (f.wait_for(60s) != std::future_status::ready)
    throw std::runtime_error("the wait did not end");
  return f.get();
}

// This has the same budget as `await_sleeps`, about one second of polling, plus one last check
// after the loop.
bool eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 2000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(500us);
  }
  return pred();
}

// One operation's moving parts, as a using family holds them.
struct Fixture {
  // The timing uses the manual clock with the default recheck tick, so time passes only when a
  // test calls `step`.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  WaitTiming timing{clock, WAIT_RECHECK_TICK};
  std::shared_ptr<BridgeBusyCell> cell = new_shared_cell();
  std::optional<rt::WatchSender<bool>> cancel_tx;
  std::optional<CancelWatch> cancel_rx;
  // The state is held in shared pointers, so the lambdas handed to the wait share it with the
  // fixture and stay valid if they outlive a call.
  std::shared_ptr<std::atomic<bool>> live = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<int>> live_calls = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> factory_runs = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::vector<int>> late = std::make_shared<std::vector<int>>();
  std::shared_ptr<std::mutex> late_mutex = std::make_shared<std::mutex>();
  // The deadline is one second past the manual clock's start, so it is never reached unless a test
  // steps at least 1s or sets it directly.
  Deadline deadline = clock->start() + 1s;

  Fixture() {
    // The watch starts as not cancelled. The fixture keeps the sender so tests can cancel or close
    // it later.
    auto [tx, rx] = rt::make_watch(false);
    cancel_tx.emplace(std::move(tx));
    cancel_rx.emplace(rx);
  }
  LiveCheck live_check() const {
    // Every call is counted, so tests can bound how often a waiter checks liveness.
    return [live = live, calls = live_calls] {
      ++*calls;
      return live->load();
    };
  }
  LateOutputHandler<Out> on_late() const {
    // The handler may run on the operation's thread, so the value is recorded under a mutex.
    return [late = late, m = late_mutex](Out o) {
      std::lock_guard g(*m);
      late->push_back(*o);
    };
  }
  std::vector<int> late_outputs() const {
    std::lock_guard g(*late_mutex);
    return *late;
  }
  // An operation that answers `value` once the test opens its gate.
  NativeOperation<Out> gated(int value, std::shared_ptr<rt::OneShotReceiver<int>> gate) const {
    // `factory_runs` counts how many times the operation's body starts. The body then blocks until
    // the gate receives a value.
    return [value, gate, runs = factory_runs]() -> rt::Task<Out> {
      ++*runs;
      (void)co_await gate->recv();
      co_return std::make_unique<int>(value);
    };
  }
  NativeOperation<Out> immediate(int value) const {
    return [value, runs = factory_runs]() -> rt::Task<Out> {
      ++*runs;
      co_return std::make_unique<int>(value);
    };
  }
  // The launch claims the Step flag of the cell. It returns `WaitStop::Busy` when that flag is
  // already held, and otherwise returns the receiver to wait on.
  std::expected<DeliveryReceiver<Out>, WaitStop> launch(NativeOperation<Out> op) {
    return launch_mobile_wait<Out>(cell, InFlightFlag::Step, deadline, std::move(op), *cancel_rx,
                                   live_check(), on_late(), timing);
  }
  std::future<std::expected<Out, WaitStop>> wait(DeliveryReceiver<Out> rx) {
    return start(wait_delivery<Out>(std::move(rx), deadline, *cancel_rx, live_check(), timing));
  }
  bool step_in_flight() const { return is_in_flight(*cell, InFlightFlag::Step); }
};

// The receiver sits in a shared pointer so the copyable operation lambda can hold it.
std::pair<rt::OneShotSender<int>, std::shared_ptr<rt::OneShotReceiver<int>>> make_gate() {
  auto [tx, rx] = rt::make_oneshot<int>();
  return {std::move(tx), std::make_shared<rt::OneShotReceiver<int>>(std::move(rx))};
}

}  // namespace

TEST(MobileWaitCheck, StopsInItsOrderAndSeesWhatMovedDuringTheLiveCheck) {
  struct Case {
    const char* name;
    bool cancelled, past_deadline, live;
    // In a row with `moves` set to 1, the live check returns true, but the cancel it sends must
    // still stop the wait. In a row with `moves` set to 2, the check returns false, but the
    // deadline it passes must take precedence over "not current".
    int moves;  // 0: nothing; 1: the check cancels; 2: the check passes the deadline
    std::optional<WaitStop> want;
    int want_live_calls;
  } cases[] = {
      {"go on", false, false, true, 0, std::nullopt, 1},
      {"cancel before the deadline", true, true, true, 0, WaitStop::Cancelled, 0},
      {"deadline before the live check", false, true, false, 0, WaitStop::Expired, 0},
      {"not current", false, false, false, 0, WaitStop::Cancelled, 1},
      {"cancelled while checking", false, false, true, 1, WaitStop::Cancelled, 1},
      {"expired while checking", false, false, false, 2, WaitStop::Expired, 1},
  };
  for (const auto& c : cases) {
    ManualClock clock;
    auto [tx, rx] = rt::make_watch(c.cancelled);
    int calls = 0;
    LiveCheck live = [&] {
      ++calls;
      if (c.moves == 1) tx.send(true);
      if (c.moves == 2) clock.step(2s);
      return c.live;
    };
    // A deadline equal to the clock's start already counts as passed, because the clock starts
    // there.
    auto got = mobile_wait_check(rx, clock.start() + (c.past_deadline ? 0s : 1s), live, clock);
    if (c.want) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error(), *c.want) << c.name;
    } else {
      EXPECT_TRUE(got.has_value()) << c.name;
    }
    EXPECT_EQ(calls, c.want_live_calls) << c.name;
  }
}

// A stop found before the launch still yields a receiver. The stop arrives through the wait, the
// Step flag clears, and the operation is never run.
TEST(MobileWait, AStopFoundBeforeTheStartNeverRunsTheOperation) {
  struct Case {
    const char* name;
    int setup;  // 0: deadline passed; 1: cancelled; 2: no longer current
    WaitStop want;
  } cases[] = {{"deadline passed", 0, WaitStop::Expired},
               {"already cancelled", 1, WaitStop::Cancelled},
               {"not current", 2, WaitStop::Cancelled}};
  for (const auto& c : cases) {
    Fixture fx;
    // Setting the deadline to the start time makes it already reached.
    if (c.setup == 0) fx.deadline = fx.clock->start();
    if (c.setup == 1) fx.cancel_tx->send(true);
    if (c.setup == 2) *fx.live = false;
    auto rx = fx.launch(fx.immediate(1));
    ASSERT_TRUE(rx.has_value()) << c.name;
    auto f = fx.wait(std::move(*rx));
    auto got = finish(f);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error(), c.want) << c.name;
    EXPECT_TRUE(eventually([&] { return !fx.step_in_flight(); })) << c.name;
    EXPECT_EQ(*fx.factory_runs, 0) << c.name;
    EXPECT_TRUE(fx.late_outputs().empty()) << c.name;
  }
}

// The gate opens only after the wait has begun, so the output travels through the delivery rather
// than being ready before the wait starts.
TEST(MobileWait, TheOutputReachesTheWaiterExactlyOnceAndTheFlagIsClearFirst) {
  Fixture fx;
  auto [open, gate] = make_gate();
  auto rx = fx.launch(fx.gated(42, gate));
  ASSERT_TRUE(rx.has_value());
  EXPECT_TRUE(fx.step_in_flight());
  auto f = fx.wait(std::move(*rx));
  ASSERT_TRUE(open.send(0).has_value());
  auto got = finish(f);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(**got, 42);
  // Cleared before the output was delivered: the next launch is admitted.
  EXPECT_FALSE(fx.step_in_flight());
  EXPECT_EQ(*fx.factory_runs, 1);
  EXPECT_TRUE(fx.late_outputs().empty());
}

// While the first operation is held at its gate, a second launch is refused. The count of two runs
// at the end shows the refused operation never ran.
TEST(MobileWait, ASecondLaunchWhileOneRunsIsBusyAndNothingStarts) {
  Fixture fx;
  auto [open, gate] = make_gate();
  auto first = fx.launch(fx.gated(1, gate));
  ASSERT_TRUE(first.has_value());
  auto second = fx.launch(fx.immediate(2));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), WaitStop::Busy);
  // The other flag of the cell is independent.
  auto cancel_claim = InFlightClaim::try_claim(fx.cell, InFlightFlag::Cancel);
  EXPECT_TRUE(cancel_claim.has_value());

  auto f = fx.wait(std::move(*first));
  ASSERT_TRUE(open.send(0).has_value());
  ASSERT_TRUE(finish(f).has_value());
  // The third launch is admitted once the first operation has finished and released the Step flag.
  auto third = fx.launch(fx.immediate(3));
  ASSERT_TRUE(third.has_value());
  auto g = fx.wait(std::move(*third));
  EXPECT_EQ(**finish(g), 3);
  EXPECT_EQ(*fx.factory_runs, 2);
}

TEST(MobileWait, AnOutputAfterACancelGoesOnlyToTheLateHandler) {
  Fixture fx;
  auto [open, gate] = make_gate();
  auto rx = fx.launch(fx.gated(7, gate));
  ASSERT_TRUE(rx.has_value());
  auto f = fx.wait(std::move(*rx));
  // Waiting until the operation has started makes sure the cancel arrives while it is blocked on
  // its gate.
  ASSERT_TRUE(eventually([&] { return *fx.factory_runs == 1; }));
  fx.cancel_tx->send(true);
  auto got = finish(f);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), WaitStop::Cancelled);
  // The operation still runs to its end; it holds the flag until then.
  EXPECT_TRUE(fx.step_in_flight());
  ASSERT_TRUE(open.send(0).has_value());
  // The 7 reaches only the late handler, and after that handler runs the Step flag is free.
  EXPECT_TRUE(eventually([&] { return fx.late_outputs() == std::vector<int>{7}; }));
  EXPECT_FALSE(fx.step_in_flight());
}

// There are two routes to Unavailable: the operation throws, or the sender is dropped while the
// waiter is parked.
TEST(MobileWait, ANativeSideThatDropsTheOperationEndsTheWaitUnavailable) {
  {
    Fixture fx;
    auto rx = fx.launch([]() -> rt::Task<Out> {
      throw std::runtime_error("bridge went away");
      // The unreachable `co_return` makes the lambda a coroutine, so the throw happens inside the
      // task.
      co_return nullptr;
    });
    ASSERT_TRUE(rx.has_value());
    auto f = fx.wait(std::move(*rx));
    auto got = finish(f);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), WaitStop::Unavailable);
    EXPECT_TRUE(eventually([&] { return !fx.step_in_flight(); }));
  }
  {
    Fixture fx;
    auto [tx, rx] = make_delivery<Out>(fx.on_late());
    auto f = fx.wait(std::move(rx));
    // Waiting for the first sleep ensures the drop wakes a parked waiter instead of being seen on
    // its first pass.
    fx.clock->await_sleeps(1);
    { auto gone = std::move(tx); }
    auto got = finish(f);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), WaitStop::Unavailable);
  }
}

// Every event is made ready inside one `step`. The waiter's next reading of the time blocks until
// all of them are in place, so its pass sees them together. Cancel takes precedence over the
// deadline, and the deadline over the output.
TEST(WaitDelivery, EventsReadyInOnePassAreTakenInOrder) {
  struct Case {
    const char* name;
    bool cancel, deadline, output;
    WaitStop want;
  } cases[] = {
      {"cancel over deadline", true, true, false, WaitStop::Cancelled},
      {"deadline over output", false, true, true, WaitStop::Expired},
      {"cancel over output", true, false, true, WaitStop::Cancelled},
      {"all three", true, true, true, WaitStop::Cancelled},
  };
  for (const auto& c : cases) {
    Fixture fx;
    auto [tx, rx] = make_delivery<Out>(fx.on_late());
    auto f = fx.wait(std::move(rx));
    fx.clock->await_sleeps(1);  // the waiter is inside a pass
    // The sender goes into a shared optional so the lambda, which runs through a const
    // `std::function`, can still move it out.
    auto tx_slot = std::make_shared<std::optional<DeliverySender<Out>>>(std::move(tx));
    fx.clock->step(c.deadline ? 2s : 0s, [&] {
      // The clock holds back a waiter's deadline check, not its look at the
      // cancel watch, so the cancel goes first.
      if (c.cancel) fx.cancel_tx->send(true);
      if (c.output) {
        // A waiter already gone hands the item straight back.
        auto back = deliver(std::move(**tx_slot), DeliveryItem<Out>(std::make_unique<int>(5)));
        // `deliver` hands the item back when the waiter is gone. Passing it to the late handler
        // here matches what the waiter does with an output it drops.
        if (!back) fx.on_late()(std::move(*back.error()));
      }
    });
    auto got = finish(f);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error(), c.want) << c.name;
    // An output the waiter did not use is handed back, never lost.
    if (c.output) {
      EXPECT_TRUE(eventually([&] { return fx.late_outputs() == std::vector<int>{5}; })) << c.name;
    }
  }
}

// The output arrives, and the operation stops being current, in one step. The waiter's last live
// check therefore rejects the output, and 9 goes to the late handler.
TEST(WaitDelivery, AnOutputThatWentStaleAtTheLastCheckIsHandedBack) {
  Fixture fx;
  auto [tx, rx] = make_delivery<Out>(fx.on_late());
  auto f = fx.wait(std::move(rx));
  fx.clock->await_sleeps(1);
  auto tx_slot = std::make_shared<std::optional<DeliverySender<Out>>>(std::move(tx));
  fx.clock->step(0s, [&] {
    // A failed ASSERT here returns only from the lambda. The clock still advances and notifies.
    ASSERT_TRUE(deliver(std::move(**tx_slot), DeliveryItem<Out>(std::make_unique<int>(9))));
    *fx.live = false;
  });
  auto got = finish(f);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), WaitStop::Cancelled);
  EXPECT_TRUE(eventually([&] { return fx.late_outputs() == std::vector<int>{9}; }));
}

// A live check that turns false sends no signal, so the waiter notices only when its recheck tick
// elapses. Stepping exactly one tick is enough to wake it.
TEST(WaitDelivery, ALiveCheckThatTurnsFalseSilentlyIsSeenAtTheNextTick) {
  Fixture fx;
  auto [tx, rx] = make_delivery<Out>(fx.on_late());
  auto f = fx.wait(std::move(rx));
  fx.clock->await_sleeps(1);
  *fx.live = false;
  // No notification and no time passed: the waiter keeps waiting.
  EXPECT_EQ(f.wait_for(20ms), std::future_status::timeout);
  fx.clock->step(WAIT_RECHECK_TICK);
  auto got = finish(f);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), WaitStop::Cancelled);
}

TEST(WaitDelivery, AClosedCancelWatchMeansNeverCancelledAndDoesNotSpin) {
  Fixture fx;
  auto [tx, rx] = make_delivery<Out>(fx.on_late());
  auto f = fx.wait(std::move(rx));
  fx.clock->await_sleeps(1);
  // Dropping the sender closes the watch. The wait must then treat it as "never cancelled", not as
  // an event that is always ready.
  fx.cancel_tx.reset();
  std::this_thread::sleep_for(20ms);
  // One pass for the close itself, then the waiter sleeps until an event.
  EXPECT_LE(fx.live_calls->load(), 3);
  EXPECT_EQ(f.wait_for(0s), std::future_status::timeout);
  // After the close, the waiter can still be woken by a delivery, and it returns the value as
  // normal.
  ASSERT_TRUE(deliver(std::move(tx), DeliveryItem<Out>(std::make_unique<int>(4))));
  auto got = finish(f);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(**got, 4);
  EXPECT_TRUE(fx.late_outputs().empty());
}

TEST(WaitDelivery, AStopDeliveredByTheTaskIsTheWaitersAnswer) {
  Fixture fx;
  auto [tx, rx] = make_delivery<Out>(fx.on_late());
  // A stop carried by the delivered item is delivered before the wait begins. The wait returns it
  // as its error unchanged.
  ASSERT_TRUE(deliver(std::move(tx), DeliveryItem<Out>(std::unexpected(WaitStop::Expired))));
  auto f = fx.wait(std::move(rx));
  auto got = finish(f);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), WaitStop::Expired);
}

TEST(Deliver, AnItemForAWaiterThatIsGoneComesBack) {
  // With no late handler given, an item for a dropped receiver comes back to the caller inside the
  // error.
  auto [tx, rx] = make_delivery<Out>();
  { auto gone = std::move(rx); }
  auto back = deliver(std::move(tx), DeliveryItem<Out>(std::make_unique<int>(3)));
  ASSERT_FALSE(back.has_value());
  ASSERT_TRUE(back.error().has_value());
  EXPECT_EQ(**back.error(), 3);
}

// The real clock end to end: a deadline ends the wait while the operation is
// still running; its output, arriving later, reaches the late handler.
TEST(MobileWait, OnTheSteadyClockTheDeadlineEndsTheWaitAndTheLateOutputIsKept) {
  Fixture fx;
  // The default timing has no clock, so it uses the steady clock and the real passage of time.
  fx.timing = WaitTiming{};
  fx.deadline = rt::Clock::now() + 30ms;
  auto [open, gate] = make_gate();
  auto rx = fx.launch(fx.gated(11, gate));
  ASSERT_TRUE(rx.has_value());
  const auto began = rt::Clock::now();
  auto f = fx.wait(std::move(*rx));
  auto got = finish(f);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), WaitStop::Expired);
  // The wait must not end before the deadline. The 10 second bound only catches a wait that hangs.
  EXPECT_GE(rt::Clock::now(), fx.deadline);
  EXPECT_LT(rt::Clock::now() - began, 10s);
  ASSERT_TRUE(open.send(0).has_value());
  // The output, produced after the wait has already expired, reaches the late handler, and the
  // flag is released after that.
  EXPECT_TRUE(eventually([&] { return fx.late_outputs() == std::vector<int>{11}; }));
  EXPECT_FALSE(fx.step_in_flight());
}

TEST(WaitTimingScale, ScalesTheRecheckTickAndKeepsTheSteadyClock) {
  const rt::Clock::duration tick = WAIT_RECHECK_TICK;
  struct Case {
    double factor;
    rt::Clock::duration tick;
  } cases[] = {{1.0, tick}, {0.5, tick / 2}, {4.0, tick * 4}};
  for (const auto& c : cases) {
    const auto t = WaitTiming::scaled(c.factor);
    EXPECT_EQ(t.recheck_tick, c.tick) << c.factor;
    // A timing with no clock falls back to the shared steady wait clock through `source()`.
    EXPECT_EQ(t.clock, nullptr);
    EXPECT_EQ(&t.source(), &steady_wait_clock());
  }
}
