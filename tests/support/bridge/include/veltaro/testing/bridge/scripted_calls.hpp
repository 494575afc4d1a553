#pragma once
// The scripting core of the fake platform bridges.
//
// A fake bridge operation owns one `ScriptedCalls<Call, Outcome>`: every
// call is recorded and plays the next scripted `Step` (oldest first), or the
// fallback step once the script is used up. A step answers at once, answers
// with a value computed from the call on the bridge's own task (where it may
// call the commit or guard callbacks the call carries), answers after a
// delay, never answers, or is held until the test completes it. `Call` is
// whatever the family's operation receives (a request, plus any callback);
// `Outcome` is what the operation completes with (usually a
// std::expected<reply, family error>).
//
// Held calls are how tests order races without sleeping: the test waits
// until the call has reached the bridge, does what it wants while the
// family is waiting, then completes the call.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "veltaro/runtime/channels.hpp"
#include "veltaro/runtime/runtime.hpp"

namespace veltaro::testing::bridge {

using namespace std::chrono_literals;

// How a fake sleeps for a delayed step; by default the runtime's steady
// sleep, or a manual clock's (see manual_clock.hpp).
using Sleeper = std::function<rt::Task<void>(rt::Clock::duration)>;

// One call that the test completes by hand.
template <class Call, class Outcome>
class HeldCall {
 public:
  HeldCall() {
    auto [tx, rx] = rt::make_oneshot<std::function<Outcome(Call&)>>();
    tx_.emplace(std::move(tx));
    rx_.emplace(std::move(rx));
  }

  // Blocks the test thread until the call has reached the bridge.
  bool wait_called(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock g(mutex_);
    return cv_.wait_for(g, timeout, [&] { return call_.has_value(); });
  }
  bool called() const {
    std::lock_guard g(mutex_);
    return call_.has_value();
  }
  // The call as it arrived (wait_called first).
  Call call() const {
    std::lock_guard g(mutex_);
    return *call_;
  }

  // Completes the call with this outcome.
  void complete(Outcome outcome) {
    complete_with([o = std::move(outcome)](Call&) mutable { return std::move(o); });
  }
  // Completes the call with what `respond` gives; it runs on the bridge's
  // task, so callbacks the call carries are invoked from there.
  void complete_with(std::function<Outcome(Call&)> respond) {
    std::optional<rt::OneShotSender<std::function<Outcome(Call&)>>> tx;
    {
      std::lock_guard g(mutex_);
      tx.swap(tx_);
    }
    if (tx) (void)tx->send(std::move(respond));
  }
  // Blocks until the bridge's task has produced its outcome (the family is
  // then about to receive it).
  bool wait_answered(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock g(mutex_);
    return cv_.wait_for(g, timeout, [&] { return answered_; });
  }

  // Used by ScriptedCalls.
  rt::OneShotReceiver<std::function<Outcome(Call&)>> arrive(const Call& call) {
    std::lock_guard g(mutex_);
    call_.emplace(call);
    cv_.notify_all();
    return std::move(*rx_);
  }
  void mark_answered() {
    std::lock_guard g(mutex_);
    answered_ = true;
    cv_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<Call> call_;
  bool answered_ = false;
  std::optional<rt::OneShotSender<std::function<Outcome(Call&)>>> tx_;
  std::optional<rt::OneShotReceiver<std::function<Outcome(Call&)>>> rx_;
};

template <class Call, class Outcome>
struct Step {
  enum class Kind { Answer, Compute, Never, Held };
  Kind kind = Kind::Never;
  std::function<Outcome(Call&)> respond;  // Answer and Compute
  rt::Clock::duration delay{};            // before answering (Answer, Compute)
  std::shared_ptr<HeldCall<Call, Outcome>> held;

  static Step answer(Outcome outcome) {
    Step s;
    s.kind = Kind::Answer;
    s.respond = [o = std::move(outcome)](Call&) { return o; };
    return s;
  }
  // An error outcome of a std::expected Outcome.
  template <class E>
  static Step error(E e) {
    return answer(Outcome(std::unexpected(std::move(e))));
  }
  static Step compute(std::function<Outcome(Call&)> respond) {
    Step s;
    s.kind = Kind::Compute;
    s.respond = std::move(respond);
    return s;
  }
  static Step never() { return Step{}; }
  static Step hold(std::shared_ptr<HeldCall<Call, Outcome>> held) {
    Step s;
    s.kind = Kind::Held;
    s.held = std::move(held);
    return s;
  }
  // This step, answered after `d` (by the fake's sleeper).
  Step after(rt::Clock::duration d) && {
    delay = d;
    return std::move(*this);
  }
};

template <class Call, class Outcome>
class ScriptedCalls {
 public:
  using StepT = Step<Call, Outcome>;
  using Held = HeldCall<Call, Outcome>;

  // Appends a step to the script.
  void then(StepT step) {
    std::lock_guard g(mutex_);
    script_.push_back(std::move(step));
  }
  // Appends a held step and gives its handle.
  std::shared_ptr<Held> then_hold() {
    auto held = std::make_shared<Held>();
    then(StepT::hold(held));
    return held;
  }
  // The step every call plays once the script is used up (from the start:
  // never answer).
  void otherwise(StepT step) {
    std::lock_guard g(mutex_);
    fallback_ = std::move(step);
  }
  void set_sleeper(Sleeper sleeper) {
    std::lock_guard g(mutex_);
    sleeper_ = std::move(sleeper);
  }

  std::size_t call_count() const {
    std::lock_guard g(mutex_);
    return calls_.size();
  }
  std::vector<Call> calls() const {
    std::lock_guard g(mutex_);
    return calls_;
  }
  // Calls that found the script used up.
  std::size_t unscripted_count() const {
    std::lock_guard g(mutex_);
    return unscripted_;
  }
  // Calls that have finished answering.
  std::size_t answered_count() const {
    std::lock_guard g(mutex_);
    return answered_;
  }
  bool wait_calls(std::size_t n, std::chrono::milliseconds timeout = 10s) const {
    std::unique_lock g(mutex_);
    return cv_.wait_for(g, timeout, [&] { return calls_.size() >= n; });
  }
  bool wait_answered(std::size_t n, std::chrono::milliseconds timeout = 10s) const {
    std::unique_lock g(mutex_);
    return cv_.wait_for(g, timeout, [&] { return answered_ >= n; });
  }

  // The operation itself: what the fake bridge's method returns. The
  // script is shared, so the fake may go away while a call still runs.
  static rt::Task<Outcome> play(std::shared_ptr<ScriptedCalls> self, Call call) {
    StepT step;
    Sleeper sleeper;
    {
      std::lock_guard g(self->mutex_);
      self->calls_.push_back(call);
      if (!self->script_.empty()) {
        step = std::move(self->script_.front());
        self->script_.pop_front();
      } else {
        step = self->fallback_;
        ++self->unscripted_;
      }
      sleeper = self->sleeper_;
    }
    self->cv_.notify_all();

    std::function<Outcome(Call&)> respond;
    switch (step.kind) {
      case StepT::Kind::Never:
        for (;;) co_await rt::wait_forever();
      case StepT::Kind::Held: {
        auto rx = step.held->arrive(call);
        auto got = co_await rx.recv();
        // A held call the test dropped without completing never answers.
        if (!got) {
          for (;;) co_await rt::wait_forever();
        }
        respond = std::move(*got);
        break;
      }
      case StepT::Kind::Answer:
      case StepT::Kind::Compute:
        respond = std::move(step.respond);
        if (step.delay > rt::Clock::duration::zero()) {
          if (sleeper) {
            co_await sleeper(step.delay);
          } else {
            co_await rt::sleep_for(step.delay);
          }
        }
        break;
    }
    Outcome outcome = respond(call);
    if (step.held) step.held->mark_answered();
    {
      std::lock_guard g(self->mutex_);
      ++self->answered_;
    }
    self->cv_.notify_all();
    co_return outcome;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::deque<StepT> script_;
  StepT fallback_ = StepT::never();
  Sleeper sleeper_;
  std::vector<Call> calls_;
  std::size_t unscripted_ = 0;
  std::size_t answered_ = 0;
};

}  // namespace veltaro::testing::bridge
