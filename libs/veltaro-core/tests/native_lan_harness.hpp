#pragma once
// Drives the LAN commands the way the dispatcher does, over a scripted
// network: a list of interfaces the test sets and change notifications the
// test sends. Calls come from a page the test opens and ends, or from none.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "veltaro/core/native_lan/sessions.hpp"
#include "veltaro/runtime/runtime.hpp"
#include "veltaro/runtime/task_scope.hpp"
#include "veltaro/shell/state.hpp"
#include "veltaro/support/try.hpp"
#include "veltaro/support/uuid.hpp"
#include "veltaro/testing/fake_window.hpp"

namespace veltaro::testing {

namespace lan = core::native_lan;
using shell::Json;

// The network a test scripts: what the watcher hears and what the
// interface walk finds.
struct ScriptedNetwork {
  // Guards every field below; cv wakes ScriptedSource::wait whenever the test changes one of the
  // three wake conditions.
  std::mutex mutex;
  std::condition_variable cv;
  // Changes counted since the last turn; one wait reports them all and resets the count to zero.
  int pending_changes = 0;
  bool unusable = false;
  std::chrono::milliseconds stall{0};  // the next wait blocks this long
  lan::InterfaceList interfaces;
  // The machine's addresses besides those of `interfaces` (loopback, other
  // links).
  lan::LocalAddresses other_local;

  // The lock is released before notifying, so the woken waiter can take it at once.
  void change() {
    {
      std::lock_guard g(mutex);
      ++pending_changes;
    }
    cv.notify_all();
  }
  void garble() {
    {
      std::lock_guard g(mutex);
      unusable = true;
    }
    cv.notify_all();
  }
  void stall_next(std::chrono::milliseconds d) {
    {
      std::lock_guard g(mutex);
      stall = d;
    }
    cv.notify_all();
  }
  void set_interfaces(lan::InterfaceList list) {
    std::lock_guard g(mutex);
    interfaces = std::move(list);
  }
  void set_other_local(lan::LocalAddresses list) {
    std::lock_guard g(mutex);
    other_local = std::move(list);
  }
};

class ScriptedSource final : public netwatch::ChangeSource {
 public:
  explicit ScriptedSource(std::shared_ptr<ScriptedNetwork> net) : net_(std::move(net)) {}
  // Checks run in a fixed order: stall, then unusable, then changes. With a stall and changes both
  // pending, this turn only sleeps and the next reports the changes. The sleep runs with the lock
  // released so the test can keep scripting meanwhile. A slice that times out with nothing pending
  // returns a default Turn.
  netwatch::Turn wait(std::chrono::milliseconds slice) override {
    std::unique_lock g(net_->mutex);
    net_->cv.wait_for(g, slice, [&] {
      return net_->pending_changes > 0 || net_->unusable || net_->stall.count() > 0;
    });
    if (net_->stall.count() > 0) {
      auto d = std::exchange(net_->stall, std::chrono::milliseconds(0));
      g.unlock();
      std::this_thread::sleep_for(d);
      return {};
    }
    if (net_->unusable) {
      net_->unusable = false;
      return {netwatch::TurnResult::unusable, 0};
    }
    if (net_->pending_changes > 0) {
      // For example, three change() calls before one wait give {changed, 3}.
      auto n = std::uint32_t(std::exchange(net_->pending_changes, 0));
      return {netwatch::TurnResult::changed, n};
    }
    return {};
  }

 private:
  std::shared_ptr<ScriptedNetwork> net_;
};

// Packs the octets high byte first: ip4(192, 168, 1, 20) is 0xC0A80114. Each octet is assumed to
// be 0–255; larger values spill into the neighbouring octet.
inline lan::Ipv4 ip4(unsigned a, unsigned b, unsigned c, unsigned d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

// A window that can be put in the background.
class SwitchableWindow final : public shell::Window {
 public:
  explicit SwitchableWindow(std::string label) : label_(std::move(label)) {}
  const std::string& label() const override { return label_; }
  // Visible and focused both follow foreground, minimized is its inverse, and none of the three
  // ever returns an error.
  [[nodiscard]] std::expected<bool, std::string> is_visible() const override {
    return foreground.load();
  }
  [[nodiscard]] std::expected<bool, std::string> is_focused() const override {
    return foreground.load();
  }
  [[nodiscard]] std::expected<bool, std::string> is_minimized() const override {
    return !foreground.load();
  }
  std::atomic<bool> foreground{true};

 private:
  std::string label_;
};

// A page of the window: its commands run in its task scope, which the test
// ends as a new document or the web process's end ends it.
class FakePage final : public shell::PageLink {
 public:
  // Channel messages are dropped.
  void send_channel(std::uint32_t, const Json&) override {}
  std::shared_ptr<rt::TaskScope> tasks() const override { return tasks_; }
  // Each page creates its own scope, so ending this one leaves pages opened later unaffected.
  void end() { tasks_->end(); }

 private:
  std::shared_ptr<rt::TaskScope> tasks_ = rt::TaskScope::create();
};

using SyncCommand = void (*)(shell::Invoke);
using AsyncCommand = rt::Task<void> (*)(shell::Invoke);

class LanHarness {
 public:
  explicit LanHarness(lan::LanTiming timing = {}, bool scripted = true)
      : state(std::make_shared<shell::StateStore>()),
        net(std::make_shared<ScriptedNetwork>()),
        window(std::make_shared<SwitchableWindow>("main")) {
    lan::LanEnvironment env;
    if (scripted) {
      auto n = net;
      env.interfaces =
          [n](const lan::WalkCheck& check) -> std::expected<lan::InterfaceList, lan::LanError> {
        // The walk's check runs first, outside the network lock.
        if (check) VELTARO_TRY_STEP(check());
        std::lock_guard g(n->mutex);
        // An empty list is reported as network-unavailable, not as an empty success.
        if (n->interfaces.empty())
          return std::unexpected(lan::lan_error(lan::kCodeNetworkUnavailable));
        return n->interfaces;
      };
      // Union of other_local and the interface addresses, sorted and deduplicated, so an address
      // listed in both appears once.
      env.local_addresses = [n]() -> std::expected<lan::LocalAddresses, lan::LanError> {
        std::lock_guard g(n->mutex);
        lan::LocalAddresses out = n->other_local;
        for (const auto& i : n->interfaces) out.push_back(i.address);
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
        return out;
      };
      env.change_source = [n]() -> std::unique_ptr<netwatch::ChangeSource> {
        return std::make_unique<ScriptedSource>(n);
      };
      net->set_interfaces(
          {lan::LanInterface{"eth0", 2, ip4(192, 168, 1, 20), ip4(255, 255, 255, 0)}});
    }
    // Registered in the state store so commands reach the broker through inv.state.
    broker = std::make_shared<lan::NativeLanBroker>(timing, std::move(env));
    state->manage(broker);
  }

  ~LanHarness() {
    // The session is ended while the broker's guarded lock is held. Only afterwards does the
    // destructor wait for its watcher to leave.
    if (auto lock = broker->guarded().lock(); lock && (*lock)->slot) {
      auto session = (*lock)->slot->session;
      lan::end_lan_session(*lock, *session);
    }
    wait_watcher_gone();
  }

  shell::Invoke invoke(Json args, std::shared_ptr<shell::Window> w,
                       std::shared_ptr<std::promise<shell::Answer>> promise) {
    shell::Invoke inv;
    inv.command = "lan";
    inv.args = std::move(args);
    // A null window falls back to the harness's main window. page stays null until open_page is
    // called.
    inv.window = w ? std::move(w) : window;
    inv.page = page;
    inv.state = state;
    inv.resolver = std::make_shared<shell::Resolver>(
        [promise](shell::Answer a) { promise->set_value(std::move(a)); });
    return inv;
  }

  shell::Answer sync(SyncCommand fn, Json args, std::shared_ptr<shell::Window> w = nullptr) {
    auto promise = std::make_shared<std::promise<shell::Answer>>();
    auto fut = promise->get_future();
    fn(invoke(std::move(args), std::move(w), promise));
    // A zero-second wait checks that the command answered before returning rather than later.
    EXPECT_EQ(fut.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    return fut.get();
  }

  std::future<shell::Answer> start(AsyncCommand fn, Json args,
                                   std::shared_ptr<shell::Window> w = nullptr) {
    auto promise = std::make_shared<std::promise<shell::Answer>>();
    auto fut = promise->get_future();
    shell::spawn_command(invoke(std::move(args), std::move(w), promise), fn);
    return fut;
  }

  static shell::Answer wait(std::future<shell::Answer>& fut) {
    // On timeout this returns a failed Answer whose value is the JSON string "timeout", and the
    // future is left unread.
    if (fut.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer in time";
      return shell::Answer{false, Json("timeout"), std::nullopt};
    }
    return fut.get();
  }

  shell::Answer run(AsyncCommand fn, Json args, std::shared_ptr<shell::Window> w = nullptr) {
    auto fut = start(fn, std::move(args), std::move(w));
    return wait(fut);
  }

  struct Session {
    std::string id, generation;
    Json ids() const { return Json{{"operationId", id}, {"generation", generation}}; }
  };

  Session begin() {
    // Each session gets a fresh v4 UUID in canonical form as its operation id. The generation is
    // empty if begin failed.
    auto id = support::new_v4().canonical();
    auto a = run(lan::native_lan_begin, Json{{"operationId", id}});
    EXPECT_TRUE(a.ok) << a.value.dump();
    return Session{id, a.ok ? a.value["generation"].get<std::string>() : ""};
  }

  shell::Answer manual(const Session& s, const std::string& address) {
    auto args = s.ids();
    args["address"] = address;
    return run(lan::native_lan_manual_target, std::move(args));
  }

  bool cancel(const Session& s) {
    auto a = sync(lan::native_lan_cancel, s.ids());
    EXPECT_TRUE(a.ok && a.value.is_boolean()) << a.value.dump();
    // A failed or non-boolean answer counts as false.
    return a.ok && a.value.get<bool>();
  }

  // A new page: the calls after this come from it.
  std::shared_ptr<FakePage> open_page() {
    // Replaces the current page; an earlier page stays alive only through the pointer the caller
    // kept.
    page = std::make_shared<FakePage>();
    return page;
  }

  bool slot_present() {
    auto lock = broker->guarded().lock();
    return lock && (*lock)->slot.has_value();
  }

  // The watcher thread of an ended session goes within a few slices.
  static void wait_watcher_gone() {
    // Polls at most 400 times at 5 ms each, about two seconds in all.
    for (int i = 0; i < 400 && lan::epoch_watcher_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(lan::epoch_watcher_running());
  }

  std::shared_ptr<shell::StateStore> state;
  std::shared_ptr<ScriptedNetwork> net;
  std::shared_ptr<SwitchableWindow> window;
  std::shared_ptr<lan::NativeLanBroker> broker;
  // The page the calls come from; none where pages never go.
  std::shared_ptr<FakePage> page;
};

// Gives "ok" on success and the code string for a failure shaped like {"code": ...}. Any other
// failure gives its dumped value, so the timeout answer from wait yields "\"timeout\"" with the
// quotes.
inline std::string code_of(const shell::Answer& a) {
  if (a.ok || !a.value.is_object() || !a.value.contains("code"))
    return a.ok ? "ok" : a.value.dump();
  return a.value["code"].get<std::string>();
}

}  // namespace veltaro::testing
