#pragma once
// The network change epoch: a watcher thread counts the network
// configuration changes it is told of; a session keeps a guard (the shared
// state and the count at binding) and every later step asks whether the
// network is still the one it was bound to. Any change, and any doubt about
// the watcher (stopped, stalled, past its lifetime, an unusable
// notification), makes the guard fail for good.
//
// Deadlines and the heartbeat read the boot clock, which keeps counting
// while the machine sleeps: a session bound before a sleep finds its watcher
// stale afterwards.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>

#include "veltaro/core/native_lan/errors.hpp"
#include "veltaro/netwatch/netwatch.hpp"
#include "veltaro/runtime/runtime.hpp"
#include "veltaro/runtime/timing.hpp"

namespace veltaro::core::native_lan {

using BootClock = netwatch::BootClock;

// A watcher ends by itself this long after it started.
inline constexpr std::chrono::seconds kEpochLifetime{180};
// A heartbeat this old means the watcher was held up.
inline constexpr std::chrono::milliseconds kEpochHeartbeatLimit{250};
// The longest the watcher blocks in one turn.
inline constexpr std::chrono::milliseconds kEpochSlice{50};
// How long a start waits for the watcher to report ready.
inline constexpr std::chrono::milliseconds kEpochSetupWait{1000};

// The durations the watcher uses; tests scale them, the product uses the
// defaults.
struct EpochTiming {
  BootClock::duration lifetime = kEpochLifetime;
  BootClock::duration heartbeat_limit = kEpochHeartbeatLimit;
  std::chrono::milliseconds slice = kEpochSlice;
  std::chrono::milliseconds setup_wait = kEpochSetupWait;
  // The lifetime times the factor. The heartbeat limit, the slice and the
  // set-up wait measure this machine's scheduling, not the protocol, and
  // stay as they are.
  static EpochTiming scaled(double factor);
};

// Opens the source of change notifications on the watcher's thread; the
// product opens the routing socket (netwatch), tests may give their own.
using ChangeSourceFactory = std::function<std::unique_ptr<netwatch::ChangeSource>()>;

struct EpochState {
  BootClock::time_point deadline;
  std::atomic<std::uint64_t> counter{1};
  std::mutex heartbeat_mutex;
  BootClock::time_point heartbeat;  // guarded by heartbeat_mutex
  std::atomic<bool> running{false};
  std::atomic<bool> invalid{false};
  std::atomic<bool> stopped{false};
  BootClock::duration heartbeat_limit{};
};

struct AndroidHostScope;

struct EpochGuard {
  std::shared_ptr<EpochState> state;
  std::uint64_t captured = 1;
  // On a mobile host the Android scope stands for the network instead of a
  // watcher; never set on this desktop.
  std::shared_ptr<AndroidHostScope> android_scope;
};

// The watcher thread's name (at most 15 bytes, the Linux limit).
inline constexpr const char* kEpochThreadName = "VeltaroNetEpoch";

// BUSY while another watcher runs; NETWORK_UNAVAILABLE when the watcher did
// not start and report ready within the set-up wait.
// Waits for the watcher's ready signal without blocking a runtime worker.
rt::Task<std::expected<EpochGuard, LanError>> start_network_epoch(EpochTiming timing,
                                                                  ChangeSourceFactory open_source);
bool epoch_unchanged(const EpochGuard& guard);
void stop_epoch_watcher(const EpochGuard& guard);

// True while a watcher thread exists (for tests that wait for its end).
bool epoch_watcher_running();

}  // namespace veltaro::core::native_lan
