/*
 * A manual test clock whose time moves only when `advance` is called. Coroutines in `sleep_until`
 * wait on a shared signal and recheck the time after each advance. A count of parked sleepers lets
 * a test wait until they are parked before it advances. One mutex guards both the time and that
 * count.
 */
#include "veltaro/testing/bridge/clocks.hpp"

#include <thread>

namespace veltaro::testing::bridge {

rt::Clock::time_point ManualClock::now() const {
  std::lock_guard g(mutex_);
  return now_;
}

rt::Task<void> ManualClock::sleep_until(rt::Clock::time_point instant) const {
  auto ex = co_await asio::this_coro::executor;
  struct Count {
    const ManualClock* clock;
    bool counted = false;
    // Undoes the count at most once, whether the wait ends normally or the coroutine frame is
    // destroyed while it is suspended.
    void leave() {
      if (!counted) return;
      std::lock_guard g(clock->mutex_);
      --clock->sleeping_;
      counted = false;
    }
    ~Count() { leave(); }
  } count{this};
  for (;;) {
    rt::Signal::Waiter w;
    {
      std::lock_guard g(mutex_);
      if (now_ >= instant) break;
      // The waiter enlists under the same lock that read `now_`, so an advance landing between the
      // check and the wait still wakes it.
      w = signal_.enlist(ex);
      if (!count.counted) {
        ++sleeping_;
        count.counted = true;
      }
    }
    co_await rt::Signal::wait(std::move(w));
  }
  count.leave();
}

void ManualClock::advance(rt::Clock::duration d, const std::function<void()>& also) {
  {
    std::lock_guard g(mutex_);
    // `also` runs under the lock before the time moves, so its effects and the new time become
    // visible together.
    if (also) also();
    now_ += d;
  }
  signal_.notify_all();
}

int ManualClock::sleepers() const {
  std::lock_guard g(mutex_);
  return sleeping_;
}

// Polls every 200 microseconds. For example, n = 2 returns true once two coroutines are parked in
// sleep_until.
bool ManualClock::wait_sleepers(int n, std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (sleepers() >= n) return true;
    std::this_thread::sleep_for(200us);
  }
  return false;
}

Sleeper ManualClock::sleeper() const {
  // The lambda captures `this`, so the clock must outlive every sleeper it hands out.
  return [this](rt::Clock::duration d) { return sleep_until(now() + d); };
}

}  // namespace veltaro::testing::bridge
