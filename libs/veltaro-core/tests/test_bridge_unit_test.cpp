// The scriptable fake bridge the bridged families' tests stand on: each
// way of answering behaves as scripted, in order, without sleeping.
#include <gtest/gtest.h>

#include <expected>
#include <string>

#include "veltaro/testing/bridge/clocks.hpp"
#include "veltaro/testing/bridge/run_task.hpp"
#include "veltaro/testing/bridge/scripted_calls.hpp"

using namespace veltaro;
using namespace veltaro::testing::bridge;
using namespace std::chrono_literals;

namespace {

// The scripted request: a text to record, and an optional callback that a compute step or a held
// completion may invoke.
struct Call {
  std::string request;
  std::function<int()> callback;  // a commit or guard the family hands over
};
using Outcome = std::expected<std::string, int>;
using Calls = ScriptedCalls<Call, Outcome>;
using S = Calls::StepT;

TEST(ScriptedCallsTest, PlaysStepsInOrderThenTheFallback) {
  auto calls = std::make_shared<Calls>();
  // The three steps are consumed one per call, in order; the otherwise step answers every call
  // after them.
  calls->then(S::answer("one"));
  calls->then(S::error(7));
  calls->then(S::compute(
      [](Call& c) -> Outcome { return c.request + ":" + std::to_string(c.callback()); }));
  calls->otherwise(S::answer("rest"));

  // Each play runs to completion before the next one starts, so step order matches call order.
  auto a = start_task(Calls::play(calls, {"a", nullptr})).get();
  auto b = start_task(Calls::play(calls, {"b", nullptr})).get();
  auto c = start_task(Calls::play(calls, {"c", [] { return 5; }})).get();
  auto d = start_task(Calls::play(calls, {"d", nullptr})).get();
  EXPECT_EQ(a, "one");
  EXPECT_EQ(b, std::unexpected(7));
  EXPECT_EQ(c, "c:5");
  EXPECT_EQ(d, "rest");
  // Four calls were recorded and only d fell through to the fallback; the recorded calls keep
  // their order.
  EXPECT_EQ(calls->call_count(), 4u);
  EXPECT_EQ(calls->unscripted_count(), 1u);
  EXPECT_EQ(calls->calls()[1].request, "b");
}

TEST(ScriptedCallsTest, HeldCallAnswersWhenTheTestSays) {
  auto calls = std::make_shared<Calls>();
  // The returned handle keeps its call pending until the test completes it.
  auto held = calls->then_hold();
  auto f = start_task(Calls::play(calls, {"x", [] { return 2; }}));
  ASSERT_TRUE(held->wait_called());
  EXPECT_EQ(held->call().request, "x");
  // The call is still pending after being seen, because a held step never answers on its own.
  EXPECT_EQ(f.wait_for(0ms), std::future_status::timeout);
  held->complete_with([](Call& c) -> Outcome { return std::to_string(c.callback()); });
  EXPECT_EQ(f.get(), "2");
  EXPECT_TRUE(held->wait_answered());
}

TEST(ScriptedCallsTest, DelayFollowsTheInjectedClockAndNeverStaysPending) {
  auto clock = std::make_shared<ManualClock>();
  auto calls = std::make_shared<Calls>();
  // Delays now sleep on the manual clock, so only advance moves them.
  calls->set_sleeper(clock->sleeper());
  calls->then(S::answer("late").after(12s));
  calls->then(S::never());
  auto late = start_task(Calls::play(calls, {"d", nullptr}));
  // Waits until the delayed step is actually sleeping before advancing, so that the advance is not
  // lost.
  ASSERT_TRUE(clock->wait_sleepers(1));
  // 11 of the 12 seconds leave the answer pending; the next second releases it.
  clock->advance(11s);
  EXPECT_EQ(late.wait_for(0ms), std::future_status::timeout);
  clock->advance(1s);
  EXPECT_EQ(late.get(), "late");

  auto never = start_task(Calls::play(calls, {"n", nullptr}));
  // Counts both calls, so the never step has been reached before the clock jumps.
  ASSERT_TRUE(calls->wait_calls(2));
  clock->advance(1h);
  EXPECT_EQ(never.wait_for(20ms), std::future_status::timeout);
  // Only the delayed call was answered; the never step stays pending however far the clock moves.
  EXPECT_EQ(calls->answered_count(), 1u);
}

}  // namespace
