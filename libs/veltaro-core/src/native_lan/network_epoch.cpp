/*
 * Keeps one network-change watcher thread per process and hands out guards that tell whether the
 * network has stayed the same since the guard was made. start_network_epoch claims the global
 * running flag, creates the shared EpochState and starts the detached watcher, which holds the
 * state only through a weak_ptr. The watcher reports readiness over a one-shot channel and then
 * counts changes and refreshes a heartbeat on each turn. epoch_unchanged compares the counter with
 * the guard's captured value and checks the heartbeat and the deadline. stop_epoch_watcher sets
 * stopped, and the watcher ends on its next turn and clears the flag.
 */
#include "veltaro/core/native_lan/network_epoch.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <limits>
#include <system_error>
#include <thread>

#include "veltaro/core/native_lan/android_scope.hpp"
#include "veltaro/runtime/channels.hpp"

namespace veltaro::core::native_lan {

// Only the lifetime is scaled; the slice, heartbeat limit and setup wait keep their defaults.
EpochTiming EpochTiming::scaled(double factor) {
  EpochTiming t;
  t.lifetime = rt::scale_duration(t.lifetime, factor);
  return t;
}

namespace {

// Set by the starter before the thread is created and cleared only by the exiting watcher, or by
// the starter if thread creation fails. A second start in between is refused as busy.
std::atomic<bool> EPOCH_WATCHER_RUNNING{false};

// The watcher's own test of itself, once per turn.
bool epoch_watch_live(EpochState& st) {
  if (st.stopped.load() || st.invalid.load()) {
    st.invalid.store(true);
    return false;
  }
  auto now = BootClock::now();
  if (now >= st.deadline) {
    st.invalid.store(true);
    return false;
  }
  std::lock_guard g(st.heartbeat_mutex);
  if (st.running.load() && now - st.heartbeat >= st.heartbeat_limit) {
    st.invalid.store(true);
    return false;
  }
  st.heartbeat = now;
  return true;
}

// Increments with compare-exchange. At the maximum the state is marked invalid instead of wrapping
// to a value a stale guard could match again.
void count_change(EpochState& st) {
  auto v = st.counter.load();
  for (;;) {
    if (v == std::numeric_limits<std::uint64_t>::max()) {
      st.invalid.store(true);
      return;
    }
    if (st.counter.compare_exchange_weak(v, v + 1)) return;
  }
}

// A weak_ptr is held so the thread never keeps the state alive. Once every guard is gone, lock
// fails and the thread ends.
void watcher_main(std::weak_ptr<EpochState> weak, rt::OneShotSender<bool> ready, EpochTiming timing,
                  ChangeSourceFactory open_source) {
  netwatch::name_current_thread(kEpochThreadName);
  std::unique_ptr<netwatch::ChangeSource> source;
  if (open_source) {
    source = open_source();
  } else if (auto opened = netwatch::open_route_watch()) {
    source = std::move(*opened);
  }
  [&] {
    {
      auto st = weak.lock();
      if (!st) return;  // the starter sees a closed channel
      if (!source || !epoch_watch_live(*st)) {
        (void)ready.send(false);
        return;
      }
      st->running.store(true);
      if (!ready.send(true)) return;
    }
    for (;;) {
      {
        auto st = weak.lock();
        // The loop runs only while the counter is still 1, the value every guard captures, so the
        // first counted change ends the watcher.
        if (!st || !epoch_watch_live(*st) || st->counter.load() != 1) return;
      }
      auto turn = source->wait(timing.slice);
      auto st = weak.lock();
      if (!st) return;
      switch (turn.result) {
        case netwatch::TurnResult::quiet:
          break;
        case netwatch::TurnResult::changed:
          count_change(*st);
          break;
        // An unusable turn marks the state invalid, and the live test at the top of the next turn
        // then ends the loop. A failed turn ends it at once.
        case netwatch::TurnResult::unusable:
          st->invalid.store(true);
          break;
        case netwatch::TurnResult::failed:
          return;
      }
    }
  }();
  // Every exit path closes the source, leaves any surviving state invalid, and releases the
  // process-wide slot.
  source.reset();
  if (auto st = weak.lock()) st->invalid.store(true);
  EPOCH_WATCHER_RUNNING.store(false);
}

}  // namespace

bool epoch_watcher_running() { return EPOCH_WATCHER_RUNNING.load(); }

rt::Task<std::expected<EpochGuard, LanError>> start_network_epoch(EpochTiming timing,
                                                                  ChangeSourceFactory open_source) {
  using namespace asio::experimental::awaitable_operators;
  bool expected = false;
  if (!EPOCH_WATCHER_RUNNING.compare_exchange_strong(expected, true))
    co_return std::unexpected(lan_error(kCodeBusy));
  auto state = std::make_shared<EpochState>();
  auto now = BootClock::now();
  state->deadline = now + timing.lifetime;
  state->heartbeat = now;
  state->heartbeat_limit = timing.heartbeat_limit;
  auto [tx, rx] = rt::make_oneshot<bool>();
  try {
    std::thread(watcher_main, std::weak_ptr<EpochState>(state), std::move(tx), timing,
                std::move(open_source))
        .detach();
  } catch (const std::system_error&) {
    state->invalid.store(true);
    EPOCH_WATCHER_RUNNING.store(false);
    co_return std::unexpected(lan_error(kCodeNetworkUnavailable));
  }
  // Waits until the watcher reports or setup_wait passes, whichever comes first.
  co_await (rx.ready() || rt::sleep_for(timing.setup_wait));
  auto got = rx.try_take();
  // Refused when nothing arrived in time, when the channel closed without a value (state already
  // gone or source missing), or when the watcher reported false. Setting stopped makes a
  // late-starting watcher give up.
  if (!got || !*got || !**got) {
    state->invalid.store(true);
    state->stopped.store(true);
    co_return std::unexpected(lan_error(kCodeNetworkUnavailable));
  }
  // The guard captures 1, the counter value the watcher loop requires to keep running.
  EpochGuard guard{state, 1, nullptr};
  if (!epoch_unchanged(guard)) {
    stop_epoch_watcher(guard);
    co_return std::unexpected(lan_error(kCodeNetworkUnavailable));
  }
  co_return guard;
}

bool epoch_unchanged(const EpochGuard& guard) {
  if (guard.android_scope) return android_scope_epoch_unchanged(guard.android_scope);
  if (!guard.state) return false;
  EpochState& st = *guard.state;
  if (!st.running.load()) return false;
  if (st.invalid.load() || st.stopped.load()) return false;
  if (st.counter.load() != guard.captured) return false;
  auto now = BootClock::now();
  {
    std::lock_guard g(st.heartbeat_mutex);
    if (now - st.heartbeat >= st.heartbeat_limit) {
      st.invalid.store(true);
      return false;
    }
  }
  if (now >= st.deadline) {
    st.invalid.store(true);
    return false;
  }
  // Flags and counter are read again after the clock and heartbeat checks, so a change recorded
  // meanwhile is still caught.
  return !st.invalid.load() && !st.stopped.load() && st.counter.load() == guard.captured;
}

void stop_epoch_watcher(const EpochGuard& guard) {
  if (guard.android_scope) return cancel_android_scope(guard.android_scope);
  if (guard.state) guard.state->stopped.store(true);
}

}  // namespace veltaro::core::native_lan
