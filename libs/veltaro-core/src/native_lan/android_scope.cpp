/*
 * Checks and tears down the host-side scopes that Android and iOS LAN operations run under.
 * `check` is the shared path: it applies a clock rule to the host's elapsed-realtime reading, asks
 * the bridge for the scope state, and for the `Step` form also requires a ready scope in state 2.
 * Any failure there tears the scope down. `teardown` first sets `cancel_requested`. Then, at most
 * once per scope, it spawns a task that sends a cancel over the bridge and waits up to
 * `kHostCancelAckWait` before marking the scope finished. All shared flags are atomics on the
 * scope, and `last_reading` is read and written under its own lock.
 */
#include "veltaro/core/native_lan/android_scope.hpp"

#include <asio/experimental/awaitable_operators.hpp>

namespace veltaro::core::native_lan {
namespace {

using namespace asio::experimental::awaitable_operators;

// The iOS form reports the cancellation to the bridge on every call until the scope is finished.
// Only the first call that finds `torn_down` unset goes on to send a cancel, and a finished scope,
// a missing bridge or a closed bridge gets none.
void teardown(const std::shared_ptr<HostScope>& scope, bool ios) {
  scope->cancel_requested.store(true, std::memory_order_release);
  const bool finished = scope->finished.load(std::memory_order_acquire);
  if (ios && !finished && scope->bridge) scope->bridge->scope_cancelled();
  if (finished || scope->torn_down.exchange(true, std::memory_order_acq_rel)) return;
  if (!scope->bridge || scope->bridge->closed()) return;
  // The task holds its own reference to the scope, so the scope outlives the cancel exchange.
  // `finished` is set on acknowledgement and on timeout alike, so later checks see the scope as
  // done.
  rt::spawn([scope]() -> rt::Task<void> {
    const auto until = rt::Clock::now() + kHostCancelAckWait;
    // The acknowledgement or the wait's end, whichever is first.
    co_await (scope->bridge->send_cancel() || rt::sleep_until(until));
    scope->finished.store(true, std::memory_order_release);
  });
}

// The reading must lie before the deadline and not before the last one;
// any failure tears the scope down.
bool host_clock_rule(const std::shared_ptr<HostScope>& scope, bool android) {
  // The lock is held across the read, the compare and the store, so two concurrent checks cannot
  // each accept a reading out of order.
  auto last = scope->last_reading.lock();
  if (!last || !scope->bridge) return false;
  const auto reading = scope->bridge->elapsed_realtime_ns();
  // Example: with a last reading of 500 and a deadline of 1000, a reading of 700 passes and
  // becomes the new last reading. A reading of 400 fails because it moved backward, and 1000 fails
  // because it lies at the deadline. A reading equal to the last one passes.
  if (!reading || *reading >= scope->deadline_ns || *reading < **last) return false;
  if (android) {
    if (*reading < 1) return false;
    if (*reading >= scope->ready_deadline_ns && !scope->ready.load(std::memory_order_acquire)) {
      return false;
    }
  }
  **last = *reading;
  return true;
}

// On Android, a requested cancel or a passed core deadline returns `Cancelled` without a teardown.
// Every other failure goes through `fail`, which tears down in the iOS form when `android` is
// false.
ScopeVerdict check(const std::shared_ptr<HostScope>& scope, ScopeForm form, bool android) {
  auto fail = [&] {
    teardown(scope, !android);
    return ScopeVerdict::Cancelled;
  };
  if (android) {
    if (scope->cancel_requested.load(std::memory_order_acquire) ||
        rt::Clock::now() >= scope->core_deadline) {
      return ScopeVerdict::Cancelled;
    }
  }
  if (!host_clock_rule(scope, android)) return fail();
  const bool done = android ? scope->final_result.load(std::memory_order_acquire)
                            : scope->finished.load(std::memory_order_acquire);
  std::optional<int> state;
  if (!done) {
    state = scope->bridge->scope_state();
    // A closed Android bridge is an unsupported platform; an iOS scope without
    // a state answer is torn down like one with any answer other than 1 or 2.
    if (!state && android) return ScopeVerdict::UnsupportedPlatform;
    if (state != 1 && state != 2) return fail();
    // The reading is taken again after the state query, so the answer must also arrive before the
    // deadline.
    if (!host_clock_rule(scope, android)) return fail();
  }
  // When `done` is true, no state is queried and `state` stays empty, so a `Step` check of a
  // finished scope always fails here.
  if (form == ScopeForm::Step) {
    if (done || scope->finished.load(std::memory_order_acquire) || state != 2 ||
        !scope->ready.load(std::memory_order_acquire)) {
      return ScopeVerdict::InvalidOperation;
    }
  }
  return ScopeVerdict::Ok;
}

}  // namespace

ScopeVerdict check_android_scope(const std::shared_ptr<AndroidHostScope>& scope, ScopeForm form) {
  return check(scope, form, true);
}

ScopeVerdict check_ios_scope(const std::shared_ptr<IosHostScope>& scope, ScopeForm form) {
  return check(scope, form, false);
}

// Any verdict other than `Ok` cancels the Android scope, including `UnsupportedPlatform`. A repeat
// teardown is harmless because `torn_down` and `finished` stop it from sending a second cancel.
bool android_scope_epoch_unchanged(const std::shared_ptr<AndroidHostScope>& scope) {
  if (check_android_scope(scope, ScopeForm::Step) == ScopeVerdict::Ok) return true;
  cancel_android_scope(scope);
  return false;
}

void cancel_android_scope(const std::shared_ptr<AndroidHostScope>& scope) {
  teardown(scope, false);
}
void cancel_ios_scope(const std::shared_ptr<IosHostScope>& scope) { teardown(scope, true); }

}  // namespace veltaro::core::native_lan
