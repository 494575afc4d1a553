// Host scope checks and teardown, driven by a scripted host bridge.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "veltaro/core/native_lan/android_scope.hpp"
#include "veltaro/core/native_lan/sessions.hpp"
#include "veltaro/runtime/channels.hpp"

namespace {

using namespace veltaro::core::native_lan;
using namespace std::chrono_literals;
using veltaro::rt::Clock;
using V = ScopeVerdict;

// A HostBridge whose answers the test scripts in advance. The mutex guards readings, state and
// told_cancelled. cancels_sent is atomic because send_cancel touches it without the lock, and the
// teardown test reads it while teardown work runs on another thread.
class ScriptedHost final : public HostBridge {
 public:
  std::mutex mutex;
  std::deque<std::optional<std::uint64_t>> readings;  // the last one repeats
  std::optional<int> state = 2;
  bool is_closed = false;
  bool ack = true;  // answer the cancel at once
  int told_cancelled = 0;
  std::atomic<int> cancels_sent{0};

  // Hands out the readings in order but never empties the deque, so {10, 20} answers 10 and then
  // 20 on every later call. The deque must hold at least one entry, because front() on an empty
  // deque is undefined.
  std::optional<std::uint64_t> elapsed_realtime_ns() override {
    std::lock_guard g(mutex);
    auto r = readings.front();
    if (readings.size() > 1) readings.pop_front();
    return r;
  }
  std::optional<int> scope_state() override {
    std::lock_guard g(mutex);
    return state;
  }
  void scope_cancelled() override {
    std::lock_guard g(mutex);
    ++told_cancelled;
  }
  // Counts every send. With ack false the coroutine awaits wait_forever and never returns, so the
  // scope's teardown can only finish through its own bounded wait for an acknowledgement.
  veltaro::rt::Task<bool> send_cancel() override {
    ++cancels_sent;
    if (!ack) co_await veltaro::rt::wait_forever();
    co_return true;
  }
  bool closed() const override { return is_closed; }
};

// Builds a scope that passes every check until a case alters it. Host deadlines are in nanoseconds
// against the bridge's readings: the deadline is 1,000,000 and the ready deadline 500,000, while
// readings such as 10 and 20 fall well inside both. The core deadline is a minute away, and the
// scope starts ready.
template <class Scope>
std::shared_ptr<Scope> make_scope(std::shared_ptr<ScriptedHost> host) {
  auto s = std::make_shared<Scope>();
  s->bridge = host;
  s->deadline_ns = 1'000'000;
  s->ready_deadline_ns = 500'000;
  s->core_deadline = Clock::now() + 60s;
  s->ready.store(true);
  return s;
}

// Polls f up to 2000 times with 5 ms sleeps, roughly ten seconds, then tries once more. It is used
// where the teardown finishes on another thread.
bool eventually(const std::function<bool()>& f) {
  for (int i = 0; i < 2000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

TEST(HostScope, AndroidChecks) {
  struct Case {
    const char* what;
    std::deque<std::optional<std::uint64_t>> readings;
    std::optional<int> state;
    bool ready;
    ScopeForm form;
    V want;
    bool torn_down;
  };
  // Worked cases against make_scope's deadlines. A reading of exactly 1,000,000 already counts as
  // past the deadline. A reading of 600,000 is past the 500,000 ready deadline: it cancels a scope
  // that is not ready but not one that is. {20, 10} is a clock that runs backwards, and a missing
  // or zero reading also cancels. In every row teardown happens exactly when the verdict is
  // Cancelled.
  const std::vector<Case> cases = {
      {"ready, step form", {10, 20}, 2, true, ScopeForm::Step, V::Ok, false},
      {"working, plain form", {10, 20}, 1, true, ScopeForm::Plain, V::Ok, false},
      {"working, step form", {10, 20}, 1, true, ScopeForm::Step, V::InvalidOperation, false},
      {"not ready, step form", {10, 20}, 2, false, ScopeForm::Step, V::InvalidOperation, false},
      {"state 3", {10, 20}, 3, true, ScopeForm::Plain, V::Cancelled, true},
      {"bridge closed",
       {10, 20},
       std::nullopt,
       true,
       ScopeForm::Plain,
       V::UnsupportedPlatform,
       false},
      {"no reading", {std::nullopt}, 2, true, ScopeForm::Plain, V::Cancelled, true},
      {"reading 0", {0}, 2, true, ScopeForm::Plain, V::Cancelled, true},
      {"clock going back", {20, 10}, 2, true, ScopeForm::Plain, V::Cancelled, true},
      {"at the deadline", {1'000'000}, 2, true, ScopeForm::Plain, V::Cancelled, true},
      {"past ready deadline, not ready", {600'000}, 1, false, ScopeForm::Plain, V::Cancelled, true},
      {"past ready deadline, ready", {600'000, 600'001}, 2, true, ScopeForm::Plain, V::Ok, false},
  };
  for (const auto& c : cases) {
    auto host = std::make_shared<ScriptedHost>();
    host->readings = c.readings;
    host->state = c.state;
    auto scope = make_scope<AndroidHostScope>(host);
    scope->ready.store(c.ready);
    EXPECT_EQ(check_android_scope(scope, c.form), c.want) << c.what;
    EXPECT_EQ(scope->torn_down.load(), c.torn_down) << c.what;
    // A teardown must also have raised the cancel flag, so both are checked against the same
    // column.
    EXPECT_EQ(scope->cancel_requested.load(), c.torn_down) << c.what;
  }
}

// Three ways to be cancelled while the host is healthy: a core deadline that has already arrived,
// a cancel flag raised beforehand, and an epoch check on a scope that is no longer ready. All
// three scopes share one host, whose single reading of 10 repeats.
TEST(HostScope, AndroidCancelFlagAndCoreDeadline) {
  auto host = std::make_shared<ScriptedHost>();
  host->readings = {10};
  auto scope = make_scope<AndroidHostScope>(host);
  scope->core_deadline = Clock::now();
  EXPECT_EQ(check_android_scope(scope, ScopeForm::Plain), V::Cancelled);
  auto other = make_scope<AndroidHostScope>(host);
  other->cancel_requested.store(true);
  EXPECT_EQ(check_android_scope(other, ScopeForm::Plain), V::Cancelled);
  // The epoch guard's test cancels the scope when it fails.
  auto guarded = make_scope<AndroidHostScope>(host);
  guarded->ready.store(false);
  EXPECT_FALSE(android_scope_epoch_unchanged(guarded));
  EXPECT_TRUE(guarded->cancel_requested.load());
}

TEST(HostScope, IosCheckNeedsStateOneOrTwo) {
  // Any other answer, no answer included (an iOS bridge has no closed-bridge
  // answer of its own), tears the scope down.
  for (std::optional<int> state :
       {std::optional<int>(0), std::optional<int>(3), std::optional<int>()}) {
    auto host = std::make_shared<ScriptedHost>();
    host->readings = {5, 6};
    host->state = state;
    auto scope = make_scope<IosHostScope>(host);
    EXPECT_EQ(check_ios_scope(scope, ScopeForm::Plain), V::Cancelled) << state.value_or(-1);
    EXPECT_EQ(host->told_cancelled, 1) << state.value_or(-1);  // told at once
    EXPECT_TRUE(scope->torn_down.load()) << state.value_or(-1);
    // The same refusal through the session path: check_scope consults the attached iOS scope and
    // reports kCodeCancelled.
    auto session = std::make_shared<LanSession>("a", "b", Clock::now() + 60s);
    session->ios_host_scope = make_scope<IosHostScope>(host);
    EXPECT_EQ(check_scope(*session).error().code, kCodeCancelled) << state.value_or(-1);
  }
  auto host = std::make_shared<ScriptedHost>();
  // A finished scope is not asked for its state, and fails the step form.
  auto done = make_scope<IosHostScope>(std::make_shared<ScriptedHost>());
  done->bridge = host;
  host->readings = {7};
  done->finished.store(true);
  EXPECT_EQ(check_ios_scope(done, ScopeForm::Plain), V::Ok);
  EXPECT_EQ(check_ios_scope(done, ScopeForm::Step), V::InvalidOperation);
}

// Three teardown rules are checked. Repeated cancels send one host cancel. A host that never
// acknowledges delays finished by at least kHostCancelAckWait without blocking the caller. A
// closed bridge is told of the cancel but is sent nothing.
TEST(HostScope, TeardownRunsOnceAndWaitsBoundedForTheHost) {
  auto host = std::make_shared<ScriptedHost>();
  host->readings = {1};
  auto scope = make_scope<AndroidHostScope>(host);
  cancel_android_scope(scope);
  cancel_android_scope(scope);
  EXPECT_TRUE(eventually([&] { return scope->finished.load(); }));
  EXPECT_EQ(host->cancels_sent.load(), 1);

  // A host that never acknowledges: the scope is finished after the wait.
  auto silent = std::make_shared<ScriptedHost>();
  silent->ack = false;
  auto s2 = make_scope<AndroidHostScope>(silent);
  const auto start = Clock::now();
  cancel_android_scope(s2);
  EXPECT_FALSE(s2->finished.load());  // the caller does not wait
  EXPECT_TRUE(eventually([&] { return s2->finished.load(); }));
  EXPECT_GE(Clock::now() - start, kHostCancelAckWait);

  // A closed bridge gets no cancel sent.
  auto closed = std::make_shared<ScriptedHost>();
  closed->is_closed = true;
  auto s3 = make_scope<IosHostScope>(closed);
  cancel_ios_scope(s3);
  // These checks run right after the call, so the flag and the told_cancelled count must already
  // be set when cancel_ios_scope returns.
  EXPECT_TRUE(s3->cancel_requested.load());
  EXPECT_EQ(closed->cancels_sent.load(), 0);
  EXPECT_EQ(closed->told_cancelled, 1);
}

}  // namespace

namespace {

// The session paths that test for a scope, with one attached as a mobile
// host would (this desktop never does).
TEST(HostScopeSessions, SessionPathsConsultTheScope) {
  // A session with no scopes passes both checks. Attaching an Android scope makes
  // require_no_android_scope refuse with the unsupported-platform code, while check_scope still
  // passes.
  auto host = std::make_shared<ScriptedHost>();
  host->readings = {10};
  auto session = std::make_shared<LanSession>("a", "b", Clock::now() + 60s);
  EXPECT_TRUE(check_scope(*session));
  EXPECT_TRUE(require_no_android_scope(*session));

  auto scope = make_scope<AndroidHostScope>(host);
  session->android_host_scope = scope;
  EXPECT_EQ(require_no_android_scope(*session).error().code, kCodeUnsupportedPlatform);
  EXPECT_TRUE(check_scope(*session));
  host->state = 1;  // working, not ready: the step form refuses
  EXPECT_TRUE(check_scope(*session));
  EXPECT_EQ(check_scope_step(*session).error().code, kCodeInvalidOperation);
  host->state = std::nullopt;
  EXPECT_EQ(check_scope(*session).error().code, kCodeUnsupportedPlatform);

  // An epoch guard held for the scope asks the scope, and stopping it
  // cancels the scope.
  host->state = 2;
  EpochGuard guard;
  guard.android_scope = scope;
  EXPECT_TRUE(epoch_unchanged(guard));
  // Stopping the watcher cancels the scope, so the session's next check fails as cancelled even
  // though the host still reports state 2.
  stop_epoch_watcher(guard);
  EXPECT_TRUE(scope->cancel_requested.load());
  EXPECT_EQ(check_scope(*session).error().code, kCodeCancelled);

  // The session's cancel always reaches its scopes.
  auto s2 = std::make_shared<LanSession>("c", "d", Clock::now() + 60s);
  s2->android_host_scope = make_scope<AndroidHostScope>(host);
  s2->ios_host_scope = make_scope<IosHostScope>(host);
  // Both scope kinds share one host on one session, and cancel_session must raise the flag on
  // each.
  cancel_session(*s2);
  EXPECT_TRUE(s2->android_host_scope->cancel_requested.load());
  EXPECT_TRUE(s2->ios_host_scope->cancel_requested.load());
}

}  // namespace
