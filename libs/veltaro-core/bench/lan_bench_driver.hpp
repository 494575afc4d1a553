/*
 * Runs LAN commands for the benchmarks through one StateStore that manages one NativeLanBroker.
 * run builds an Invoke for a command coroutine, spawns it detached and blocks the calling thread
 * on a promise that the resolver fulfils with the answer. begin and end bracket each benchmark
 * round: begin opens a session under a new v4 operation id, and end ends the broker's current
 * session and then waits for the epoch watcher to stop. median_ms and ms_since are the timing
 * helpers the benchmarks share.
 */
#pragma once
// Drives the LAN commands as the dispatcher does, for the LAN benchmarks.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>

#include "veltaro/core/native_lan/sessions.hpp"
#include "veltaro/shell/state.hpp"
#include "veltaro/support/uuid.hpp"
#include "veltaro/testing/fake_window.hpp"

namespace veltaro::bench {

namespace lan = core::native_lan;
using shell::Json;
using Clock = std::chrono::steady_clock;

class LanDriver {
 public:
  LanDriver()
      : state_(std::make_shared<shell::StateStore>()),
        broker_(std::make_shared<lan::NativeLanBroker>()) {
    state_->manage(broker_);
  }

  // Blocks until the command calls its resolver; the answer arrives through the shared promise,
  // which the resolver lambda keeps alive.
  shell::Answer run(rt::Task<void> (*fn)(shell::Invoke), Json args) {
    auto promise = std::make_shared<std::promise<shell::Answer>>();
    auto fut = promise->get_future();
    shell::Invoke inv;
    inv.command = "bench";
    inv.args = std::move(args);
    inv.window = std::make_shared<testing::FakeWindow>("main");
    inv.state = state_;
    inv.resolver = std::make_shared<shell::Resolver>(
        [promise](shell::Answer a) { promise->set_value(std::move(a)); });
    rt::spawn_detached(fn(std::move(inv)));
    return fut.get();
  }

  // A fresh session: answers {operationId, generation}.
  Json begin() {
    auto a = run(lan::native_lan_begin, Json{{"operationId", support::new_v4().canonical()}});
    require(a, "begin");
    return Json{{"operationId", a.value["operationId"]}, {"generation", a.value["generation"]}};
  }

  void end(const Json& ids) {
    // If the lock cannot be taken or no slot is held, nothing is ended and only the wait below
    // runs.
    auto lock = broker_->guarded().lock();
    if (lock && (*lock)->slot) lan::end_lan_session(*lock, *(*lock)->slot->session);
    (void)ids;
    // Polls at most 400 times at 5 ms, about 2 s, returning early once the watcher reports it is
    // not running; it does not report a timeout.
    for (int i = 0; i < 400 && lan::epoch_watcher_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  static void require(const shell::Answer& a, const char* what) {
    if (!a.ok) {
      std::fprintf(stderr, "%s failed: %s\n", what, a.value.dump().c_str());
      std::exit(1);
    }
  }

 private:
  std::shared_ptr<shell::StateStore> state_;
  std::shared_ptr<lan::NativeLanBroker> broker_;
};

// For an even count this takes the upper middle value, e.g. {1, 2, 3, 4} gives 3; an empty vector
// gives 0.
inline double median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

inline double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

}  // namespace veltaro::bench
