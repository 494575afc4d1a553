#pragma once
// Time for bridged-session tests: a wait clock that moves only when the
// test says so (injected into a family's timing record, so deadlines and
// expiry are reached without sleeping), and a host clock whose reading the
// test sets.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "veltaro/core/host_clock.hpp"
#include "veltaro/core/native_mobile_wait.hpp"
#include "veltaro/runtime/channels.hpp"
#include "veltaro/testing/bridge/scripted_calls.hpp"

namespace veltaro::testing::bridge {

class ManualClock final : public core::native_mobile_wait::WaitClock {
 public:
  rt::Clock::time_point now() const override;
  rt::Task<void> sleep_until(rt::Clock::time_point instant) const override;

  // Moves the time forward by `d` and wakes every sleeper whose instant has
  // come. `also` runs under the clock's lock, so a reader of the clock
  // sees either none or all of that change and the move.
  void advance(rt::Clock::duration d, const std::function<void()>& also = {});
  rt::Clock::time_point start() const { return start_; }
  // Sleepers currently waiting on this clock.
  int sleepers() const;
  // Blocks until at least `n` sleepers wait at once (false after `timeout`).
  bool wait_sleepers(int n, std::chrono::milliseconds timeout = 10s) const;

  // A sleeper for ScriptedCalls delays that follows this clock.
  Sleeper sleeper() const;

 private:
  const rt::Clock::time_point start_ = rt::Clock::now();
  mutable std::mutex mutex_;
  mutable rt::Signal signal_;
  rt::Clock::time_point now_ = start_;
  mutable int sleeping_ = 0;
};

// A host clock the test sets; it starts with a reading of 1 second.
class SettableHostClock final : public core::HostClock {
 public:
  std::optional<std::uint64_t> monotonic_nanos() const override {
    std::lock_guard g(mutex_);
    if (switch_after_ && (*switch_after_)-- == 0) {
      reading_ = switch_to_;
      switch_after_.reset();
    }
    return reading_;
  }
  // After `readings` more readings, the clock reads `reading` from then on:
  // for a clock that moves between two checks of the same code path.
  void set_after(std::uint64_t readings, std::optional<std::uint64_t> reading) {
    std::lock_guard g(mutex_);
    switch_after_ = readings;
    switch_to_ = reading;
  }
  void set(std::optional<std::uint64_t> reading) {
    std::lock_guard g(mutex_);
    reading_ = reading;
  }
  void advance_ns(std::uint64_t ns) {
    std::lock_guard g(mutex_);
    if (reading_) *reading_ += ns;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::optional<std::uint64_t> reading_ = 1'000'000'000ULL;
  mutable std::optional<std::uint64_t> switch_after_;
  std::optional<std::uint64_t> switch_to_;
};

}  // namespace veltaro::testing::bridge
