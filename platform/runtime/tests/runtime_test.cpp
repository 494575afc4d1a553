// The runtime's parts: duration scaling, one-shot and watch channels, selects, blocking calls on
// the pool or a given executor, Guarded, the main-thread queue, job queues and task scopes.
#include "veltaro/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <atomic>
#include <condition_variable>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <variant>

#include "veltaro/runtime/channels.hpp"
#include "veltaro/runtime/exit_holds.hpp"
#include "veltaro/runtime/guarded.hpp"
#include "veltaro/runtime/job_queue.hpp"
#include "veltaro/runtime/main_thread.hpp"
#include "veltaro/runtime/task_scope.hpp"
#include "veltaro/runtime/timing.hpp"

using namespace veltaro::rt;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// Blocks the calling thread until the task ends on the global runtime, then returns its value or
// rethrows its exception. Capturing the promise by reference holds because f.get() keeps this
// frame alive until the task has set it.
template <class T>
T run_task(Task<T> task) {
  std::promise<T> p;
  auto f = p.get_future();
  spawn([&p, t = std::move(task)]() mutable -> Task<void> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(t);
        p.set_value();
      } else {
        p.set_value(co_await std::move(t));
      }
    } catch (...) {
      p.set_exception(std::current_exception());
    }
  });
  return f.get();
}

TEST(ScaleDuration, KeepsTheTypeAndRoundsTowardZero) {
  static_assert(std::is_same_v<decltype(scale_duration(5ms, 0.5)), std::chrono::milliseconds>);
  // 180 s is 180e9 ns; times 0.001 gives 180e6 ns, which is 180 ms.
  EXPECT_EQ(scale_duration(std::chrono::nanoseconds(180s), 0.001), 180ms);
  EXPECT_EQ(scale_duration(std::chrono::nanoseconds(5ms), 0.5), 2500us);
  // 2.5 ms kept in milliseconds rounds toward zero, to 2 ms.
  EXPECT_EQ(scale_duration(5ms, 0.5), 2ms);
  EXPECT_EQ(scale_duration(std::chrono::nanoseconds(60s), 1.0), 60s);
  // 3 ns times 0.1 is 0.3 ns, which rounds down to nothing.
  EXPECT_EQ(scale_duration(std::chrono::nanoseconds(3), 0.1), std::chrono::nanoseconds(0));
  EXPECT_EQ(scale_duration(80s, 1000.0), 80000s);
}

TEST(Runtime, HasAtLeastTwoWorkers) { EXPECT_GE(Runtime::global().workers(), 2u); }

TEST(OneShot, ValueSentFromAnotherThreadArrivesOnce) {
  auto [tx, rx] = make_oneshot<int>();
  std::thread t([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(5ms);
    // A send that reaches a live receiver answers a value.
    ASSERT_TRUE(tx.send(7).has_value());
  });
  auto got = run_task(rx.recv());
  t.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 7);
  // Taken once: a second take finds the channel closed.
  auto again = rx.try_take();
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->has_value());
}

TEST(OneShot, DroppedSenderClosesAndDroppedReceiverGivesValueBack) {
  {
    auto [tx, rx] = make_oneshot<int>();
    { auto gone = std::move(tx); }
    EXPECT_FALSE(run_task(rx.recv()).has_value());
  }
  {
    auto [tx, rx] = make_oneshot<std::string>();
    { auto gone = std::move(rx); }
    // With no receiver left, send hands the value back as its error.
    auto back = tx.send("stale");
    ASSERT_FALSE(back.has_value());
    EXPECT_EQ(back.error(), "stale");
  }
}

TEST(Select, FirstReadyBranchWinsAndTheOtherIsCancelled) {
  auto [tx, rx] = make_oneshot<int>();
  auto start = Clock::now();
  auto r = run_task([](OneShotReceiver<int>& rx)
                        -> Task<std::variant<std::monostate, std::expected<int, ChannelClosed>>> {
    // The sleep finishes first after 20 ms, so the variant holds index 0 and the recv branch is
    // cancelled.
    co_return co_await (sleep_for(20ms) || rx.recv());
  }(rx));
  EXPECT_EQ(r.index(), 0u);
  EXPECT_GE(Clock::now() - start, 20ms);
  // The receiver is still usable after its wait was cancelled.
  ASSERT_TRUE(tx.send(3).has_value());
  auto v = run_task(rx.recv());
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, 3);
}

TEST(Watch, ChangedSeesNewValuesAndClosedAnswersFalseAtOnce) {
  auto [tx, rx] = make_watch<int>(0);
  std::thread t([&tx] {
    std::this_thread::sleep_for(5ms);
    tx.send(1);
  });
  // changed() resolves true once the other thread's send arrives.
  EXPECT_TRUE(run_task(rx.changed()));
  t.join();
  EXPECT_EQ(rx.borrow(), 1);
  // The new value now counts as seen, so nothing is pending.
  EXPECT_FALSE(rx.has_changed());
  { auto gone = std::move(tx); }
  // With the sender gone, changed() answers false at once, and again on each later call.
  EXPECT_FALSE(run_task(rx.changed()));
  EXPECT_FALSE(run_task(rx.changed()));
}

TEST(RunBlocking, ResultAndExceptionReturnToTheCaller) {
  EXPECT_EQ(run_task(run_blocking([] { return 41 + 1; })), 42);
  EXPECT_THROW(run_task(run_blocking([]() -> int { throw std::runtime_error("x"); })),
               std::runtime_error);
}

TEST(Guarded, ExceptionThroughAHeldLockBreaksTheState) {
  Guarded<int> g(1);
  {
    auto l = g.lock();
    ASSERT_TRUE(l.has_value());
    **l = 2;
  }
  // The exception leaves the block while the lock is still held, which breaks the state, so every
  // later lock() answers no value.
  EXPECT_THROW(
      {
        auto l = g.lock();
        **l = 3;
        throw std::runtime_error("holder failed");
      },
      std::runtime_error);
  EXPECT_FALSE(g.lock().has_value());
}

TEST(MainThread, QueuedWorkRunsInOrderWithoutAPoster) {
  std::vector<int> seen;
  MainThread::post([&] { seen.push_back(1); });
  MainThread::post([&] { seen.push_back(2); });
  // No poster is installed in this test binary, so both posts queue and run_pending runs them in
  // post order.
  EXPECT_EQ(MainThread::run_pending(), 2u);
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
}

TEST(RunBlocking, NamedLambdasWithOwningCapturesAreDestroyedOnce) {
  auto owned = std::make_shared<int>(5);
  std::weak_ptr<int> watch = owned;
  auto task = [](std::shared_ptr<int> sp) -> Task<int> {
    // Each callable owning sp is a named variable passed as an lvalue, as run_on requires.
    auto read = [sp] { return *sp + 1; };
    int a = co_await run_blocking(read);
    auto bump = [sp] { *sp += 1; };
    co_await run_blocking(bump);
    co_return a + *sp;
  };
  // a is 5 + 1 = 6, bump makes *sp 6, and 6 + 6 = 12. The expired watch shows the int was freed
  // once the task ended.
  EXPECT_EQ(run_task(task(std::move(owned))), 12);
  EXPECT_TRUE(watch.expired());
}

// A capture whose destruction takes a while: the live copy counts when it
// goes. Moved-from copies count nothing.
struct SlowDrop {
  std::atomic<int>* drops;
  bool live = true;
  explicit SlowDrop(std::atomic<int>* d) : drops(d) {}
  SlowDrop(const SlowDrop& o) : drops(o.drops), live(o.live) {}
  // A move hands liveness to the new copy, so only one copy of a capture counts its drop.
  SlowDrop(SlowDrop&& o) noexcept : drops(o.drops), live(std::exchange(o.live, false)) {}
  SlowDrop& operator=(const SlowDrop&) = delete;
  ~SlowDrop() {
    if (!live) return;
    // The sleep makes a drop that ran after the caller resumed show up as a count that is still
    // too low at that point.
    std::this_thread::sleep_for(30ms);
    drops->fetch_add(1);
  }
};

TEST(RunBlocking, TheCallableIsGoneBeforeTheCallerResumes) {
  std::atomic<int> drops{0};
  auto task = [](std::atomic<int>* d) -> Task<std::pair<int, int>> {
    // run_on copies this lvalue into the pool's job, and that copy's 30 ms drop must be counted
    // before the await returns.
    auto value = [s = SlowDrop(d)] { return 7; };
    co_await run_blocking(value);
    const int after_value = d->load();
    auto effect = [s = SlowDrop(d)] {};
    co_await run_blocking(effect);
    co_return std::pair{after_value, d->load()};
  };
  // The pool's copy of each callable has been destroyed when the await
  // returns; only the caller's named ones are still alive.
  EXPECT_EQ(run_task(task(&drops)), (std::pair{1, 2}));
  // Four live drops in all: the two pool copies inside the awaits, and the two named callables
  // when the coroutine frame ended.
  EXPECT_EQ(drops.load(), 4);
}

TEST(RunOn, RunsOnTheGivenExecutorAndResumesTheCallerOnItsOwn) {
  // A pool with a single thread, so every job posted to it runs on one known thread.
  asio::thread_pool lane(1);
  std::promise<std::thread::id> lane_id;
  asio::post(lane, [&lane_id] { lane_id.set_value(std::this_thread::get_id()); });
  const std::thread::id lane_thread = lane_id.get_future().get();

  auto task =
      [](asio::thread_pool::executor_type on) -> Task<std::pair<std::thread::id, std::thread::id>> {
    auto where = [] { return std::this_thread::get_id(); };
    const std::thread::id ran = co_await run_on(on, where);
    co_return std::pair{ran, std::this_thread::get_id()};
  };
  const auto [ran, resumed] = run_task(task(lane.get_executor()));
  EXPECT_EQ(ran, lane_thread);
  // The caller resumes on its strand of the global runtime, not on the lane's only thread.
  EXPECT_NE(resumed, lane_thread);
  EXPECT_THROW(
      run_task(run_on(lane.get_executor(), []() -> int { throw std::runtime_error("x"); })),
      std::runtime_error);
}

namespace {
// Jobs that each wait to be let go, and what the test sees of them.
struct HeldJobs {
  std::mutex mutex;
  std::condition_variable changed;
  std::set<int> running;
  std::set<int> released;
  std::size_t most_at_once = 0;

  JobQueue::Job job(int k) {
    // Each job marks itself running, then holds its pool thread until release(k), so the test
    // decides when each place frees.
    return [this, k] {
      std::unique_lock g(mutex);
      running.insert(k);
      // Records the peak, which shows whether the queue ever let more than the limit run.
      most_at_once = std::max(most_at_once, running.size());
      changed.notify_all();
      changed.wait(g, [&] { return released.contains(k); });
      running.erase(k);
      changed.notify_all();
    };
  }
  void release(int k) {
    std::lock_guard g(mutex);
    released.insert(k);
    changed.notify_all();
  }
  // Waits for a state, with a bound only a broken queue reaches.
  bool wait_running(const std::set<int>& expected) {
    std::unique_lock g(mutex);
    // The predicate is checked after each notify, so a state passed through briefly can be missed;
    // the test only waits for states that hold until it releases a job.
    return changed.wait_for(g, 30s, [&] { return running == expected; });
  }
};
}  // namespace

TEST(JobQueue, AFewRunAtOnceTheRestWaitInOrderHoldingNoThread) {
  asio::thread_pool pool(4);
  auto queue = JobQueue::create(pool.get_executor(), 2);
  HeldJobs held;
  for (int k = 0; k < 8; ++k) queue->post(held.job(k));
  // Jobs 0 and 1 take the two places, and jobs 2 to 7 are queued.
  ASSERT_TRUE(held.wait_running({0, 1}));
  EXPECT_EQ(queue->running(), 2u);
  EXPECT_EQ(queue->waiting(), 6u);

  // The waiting six hold no thread: other work on the pool runs now.
  std::promise<void> other;
  asio::post(pool, [&] { other.set_value(); });
  // Two of the four pool threads are held by running jobs, so this runs only if the queued jobs
  // hold no thread.
  EXPECT_EQ(other.get_future().wait_for(30s), std::future_status::ready);

  // Each place freed goes to the next in the order posted.
  held.release(0);
  // Job 2, first in line, takes the place that job 0 freed.
  ASSERT_TRUE(held.wait_running({1, 2}));
  held.release(2);
  ASSERT_TRUE(held.wait_running({1, 3}));
  // Job 0 and job 2 are already released; releasing them again changes nothing.
  for (int k = 1; k < 8; ++k) held.release(k);
  ASSERT_TRUE(held.wait_running({}));
  // join waits until each job's wrapper has run finished(), so the counts below are final.
  pool.join();
  EXPECT_EQ(held.most_at_once, 2u);
  EXPECT_EQ(queue->running(), 0u);
  EXPECT_EQ(queue->waiting(), 0u);
}

TEST(JobQueue, AJobThatThrowsFreesItsPlace) {
  asio::thread_pool pool(2);
  auto queue = JobQueue::create(pool.get_executor(), 1);
  std::promise<void> after;
  // The wrapper catches and reports the throw and still calls finished(), so the single place
  // passes to the next job.
  queue->post([] { throw std::runtime_error("broken"); });
  queue->post([&] { after.set_value(); });
  EXPECT_EQ(after.get_future().wait_for(30s), std::future_status::ready);
  pool.join();
  EXPECT_EQ(queue->running(), 0u);
}

// Runs `f` when destroyed: stands for a family's drop guard.
struct OnDrop {
  std::function<void()> f;
  ~OnDrop() {
    if (f) f();
  }
};

TEST(TaskScope, EndDropsEveryWaitingTaskSoItsGuardsRun) {
  auto scope = TaskScope::create();
  std::promise<void> dropped_a, dropped_b;
  std::atomic<int> ended_normally{0};
  // One waits on a channel, one inside a select with a timer: both end.
  auto [tx, rx] = make_oneshot<int>();
  scope->spawn(
      [](OneShotReceiver<int> rx, std::promise<void>& p, std::atomic<int>& n) -> Task<void> {
        // A local in the coroutine frame, so it runs when the frame is destroyed, whether the task
        // finishes or is cancelled.
        OnDrop guard{[&p] { p.set_value(); }};
        (void)co_await rx.recv();
        ++n;
      }(std::move(rx), dropped_a, ended_normally));
  scope->spawn([](std::promise<void>& p, std::atomic<int>& n) -> Task<void> {
    OnDrop guard{[&p] { p.set_value(); }};
    // Neither branch finishes within the test, so only the scope's cancellation ends this task.
    co_await (sleep_for(1h) || wait_forever());
    ++n;
  }(dropped_b, ended_normally));
  std::atomic<bool> action_ran{false};
  // Registered before end(), so it waits in the scope until end() runs it.
  scope->on_end([&] { action_ran = true; });
  EXPECT_FALSE(action_ran);

  scope->end();
  // end() runs its actions before it returns, on this thread.
  EXPECT_TRUE(action_ran);
  EXPECT_EQ(dropped_a.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_EQ(dropped_b.get_future().wait_for(30s), std::future_status::ready);
  // Neither task got past its wait: cancellation unwound both.
  EXPECT_EQ(ended_normally.load(), 0);
  // A task leaves running_ in its completion handler, after its frame has unwound, so this polls
  // for up to 30 s.
  for (int i = 0; i < 3000 && scope->running() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(scope->running(), 0u);
  // The value that comes late finds nobody.
  EXPECT_FALSE(tx.send(1).has_value());
}

TEST(TaskScope, AfterItsEndNothingStartsAndActionsRunAtOnce) {
  auto scope = TaskScope::create();
  std::promise<void> done;
  scope->spawn([](std::promise<void>& p) -> Task<void> {
    p.set_value();
    co_return;
  }(done));
  EXPECT_EQ(done.get_future().wait_for(30s), std::future_status::ready);
  // The second end() returns at once.
  scope->end();
  scope->end();
  bool started = false, action = false;
  // Spawned after the end, this coroutine is dropped without starting, so s stays false.
  scope->spawn([](bool& s) -> Task<void> {
    s = true;
    co_return;
  }(started));
  // After the end, on_end runs the action here, at once.
  scope->on_end([&] { action = true; });
  EXPECT_TRUE(action);
  // Gives a wrongly started task time to run before started is checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(started);
}

TEST(TaskScope, ATaskInsideABlockingCallEndsAtItsNextWait) {
  auto scope = TaskScope::create();
  std::promise<void> in_call, release;
  auto released = release.get_future().share();
  std::atomic<bool> after_call{false}, reached_next_wait_end{false};
  std::promise<void> dropped;
  scope->spawn([](std::promise<void>& in, std::shared_future<void> rel, std::atomic<bool>& after,
                  std::atomic<bool>& past, std::promise<void>& d) -> Task<void> {
    OnDrop guard{[&d] { d.set_value(); }};
    auto call = [&in, rel] {
      in.set_value();
      rel.wait();
    };
    // The cancellation arrives while the task is inside this call; the call itself runs on to its
    // end, and the task resumes after it.
    co_await run_blocking(call);
    after = true;
    // The cancellation recorded during the blocking call makes this wait throw at once, so the
    // guard runs as the frame unwinds.
    co_await sleep_for(1h);
    past = true;
  }(in_call, released, after_call, reached_next_wait_end, dropped));
  ASSERT_EQ(in_call.get_future().wait_for(30s), std::future_status::ready);
  scope->end();
  // Released only after end(), so the cancellation is already pending when the call returns.
  release.set_value();
  EXPECT_EQ(dropped.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(after_call);
  EXPECT_FALSE(reached_next_wait_end);
}

TEST(TaskScope, TasksStartedFromOtherThreadsWhileItEndsAreEachDroppedOrCancelled) {
  // Calls are routed from pool threads while the main thread may be ending
  // their page: no task may slip past the end and stay running.
  constexpr int kThreads = 4, kEach = 200, kAll = kThreads * kEach;
  auto scope = TaskScope::create();
  std::atomic<int> started{0}, gone{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < kEach; ++i) {
        // The coroutine owns the guard, so it counts once the task's frame goes, whether the task
        // was dropped unstarted or cancelled.
        auto guard = std::make_shared<OnDrop>();
        guard->f = [&gone] { ++gone; };
        scope->spawn([](std::shared_ptr<OnDrop>, std::atomic<int>& s) -> Task<void> {
          ++s;
          co_await wait_forever();
        }(std::move(guard), started));
      }
    });
  go = true;
  while (started < kAll / 4) std::this_thread::yield();
  scope->end();
  for (auto& t : threads) t.join();
  // 6000 × 10 ms bounds the wait at 60 s.
  for (int i = 0; i < 6000 && (gone < kAll || scope->running() != 0); ++i)
    std::this_thread::sleep_for(10ms);
  // Every one of the 800 guards ran: no task kept running after the end.
  EXPECT_EQ(gone.load(), kAll) << started.load() << " started";
  EXPECT_EQ(scope->running(), 0u);
}

TEST(ExitHolds, TheEndWaitsForAHeldWorkUntilItIsReleased) {
  ExitHolds holds;
  // An hour ahead, so within the test only the release can end the wait.
  auto hold = holds.take(Clock::now() + 1h);
  ASSERT_TRUE(hold);
  std::atomic<bool> released{false};
  std::thread work([&, h = std::move(*hold)]() mutable {
    std::this_thread::sleep_for(100ms);
    released = true;
    { auto gone = std::move(h); }
  });
  holds.end_and_wait();
  EXPECT_TRUE(released.load());
  work.join();
}

TEST(ExitHolds, AHoldPastItsDeadlineNoLongerKeepsTheEndWaiting) {
  ExitHolds holds;
  // A deadline already past does not hold the end.
  auto expired = holds.take(Clock::now() - 1s);
  auto soon = holds.take(Clock::now() + 100ms);
  ASSERT_TRUE(expired && soon);
  const auto start = Clock::now();
  // Both are still held: the end waits for the one whose deadline is ahead
  // until that deadline, and no longer.
  holds.end_and_wait();
  // end_and_wait reads the latest deadline, 100 ms ahead, and waits until it.
  EXPECT_GE(Clock::now() - start, 100ms);
}

TEST(ExitHolds, OnceTheEndBeganNoHoldIsGiven) {
  ExitHolds holds;
  holds.end_and_wait();
  // Once ended_ is set, take answers nullopt.
  EXPECT_FALSE(holds.take(Clock::now() + 1h));
}
