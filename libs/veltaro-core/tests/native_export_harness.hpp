/*
 * ExportHarness wires one broker to a fake bridge, a manual wait clock, a settable host clock and
 * a state store, then runs each command as a detached task whose answer reaches the test through a
 * promise. Tests start with begin_export or begin_share, which queue a reserving bridge step and
 * return the receipt; keyed and share_request turn that receipt into the bodies that later
 * commands take. session, live_key and wire read the broker's slot, so they need an operation to
 * have begun.
 */
#pragma once
// Drives the export and share commands the way the dispatcher does, with
// the fake bridge installed through the test seam, a manual wait clock and
// a settable host clock: nothing sleeps, deadlines come when the test
// moves the clock.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "veltaro/core/native_export.hpp"
#include "veltaro/core/native_export_share.hpp"
#include "veltaro/core/native_export_test_seam.hpp"
#include "veltaro/shell/state.hpp"
#include "veltaro/support/base64.hpp"
#include "veltaro/testing/bridge/clocks.hpp"
#include "veltaro/testing/bridge/fake_export_bridge.hpp"
#include "veltaro/testing/fake_window.hpp"

namespace veltaro::testing {

namespace ex = core::native_export;
using bridge::FakeExportBridge;
using shell::Json;
using namespace std::chrono_literals;

using AsyncCommand = rt::Task<void> (*)(shell::Invoke);

// Fixed operation ids and a fixed ticket, so replies and requests can be matched against them.
inline const std::string kOp = "3f2b8c1e-9d4a-4e6b-8f10-2a3b4c5d6e7f";
inline const std::string kOtherOp = "5a1b2c3d-4e5f-4a6b-9c7d-8e9f0a1b2c3d";
inline const std::string kTicket = "7c6b5a49-3827-4165-9f8e-7d6c5b4a3921";

inline std::string b64(std::string_view bytes) {
  return support::base64_encode(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}
inline const std::string kPdfBytes = "%PDF-1.7\nbody\n%%EOF\n";
inline const std::string kCsvBytes = "name,score\nA,1\n";

class ExportHarness {
 public:
  // The test setup is installed before the broker enters the state store, and the fake's sleeper
  // comes from the manual clock, so bridge-side waits end only when a test advances that clock.
  explicit ExportHarness(ex::BridgeKind kind = ex::BridgeKind::PdfAndCsv, bool export_on = true,
                         bool share_on = true)
      : clock(std::make_shared<bridge::ManualClock>()),
        host(std::make_shared<bridge::SettableHostClock>()),
        fake(std::make_shared<FakeExportBridge>()),
        broker(std::make_shared<ex::NativeExportBroker>()),
        state(std::make_shared<shell::StateStore>()) {
    ex::ExportTestSetup setup;
    setup.bridge = fake;
    setup.kind = kind;
    setup.export_enabled = export_on;
    setup.share_enabled = share_on;
    setup.host_clock = host;
    setup.timing.clock = clock;
    ex::install_test_setup(*broker, setup);
    fake->set_sleeper(clock->sleeper());
    state->manage(broker);
  }

  // The resolver fulfils the promise with the command's answer; because the command runs detached,
  // the returned future is the only way to see it. The label names the fake window.
  std::future<shell::Answer> start(AsyncCommand fn, Json args, std::string label = "main") {
    auto promise = std::make_shared<std::promise<shell::Answer>>();
    auto fut = promise->get_future();
    shell::Invoke inv;
    inv.command = "cmd";
    inv.args = std::move(args);
    inv.window = std::make_shared<FakeWindow>(std::move(label));
    inv.state = state;
    inv.resolver = std::make_shared<shell::Resolver>(
        [promise](shell::Answer a) { promise->set_value(std::move(a)); });
    rt::spawn_detached(fn(std::move(inv)));
    return fut;
  }
  // Waits up to 30 real seconds; on timeout it records a test failure and returns a not-ok answer
  // holding "timeout" instead of blocking forever.
  static shell::Answer wait(std::future<shell::Answer>& fut) {
    if (fut.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "no answer in time";
      return shell::Answer{false, Json("timeout"), std::nullopt};
    }
    return fut.get();
  }
  shell::Answer run(AsyncCommand fn, Json args, std::string label = "main") {
    auto fut = start(fn, std::move(args), std::move(label));
    return wait(fut);
  }

  // The current session (from the slot).
  std::shared_ptr<ex::ExportSession> session() {
    // Returns nullptr instead of dereferencing when the slot yields nothing.
    auto slot = broker->slot().lock();
    return slot ? **slot : nullptr;
  }

  // --------------------------------------------------------- export

  // Scripts the bridge to reserve as asked and begins an export.
  Json begin_export(std::string kind = "pdf", std::string title = "document",
                    std::string op = kOp) {
    // Queues one step for the next exchange call, answering with a reservation built from the
    // begin request itself.
    fake->exchange_calls->then(
        FakeExportBridge::ExchangeCalls::StepT::compute([](ex::ExportRequest& r) {
          return ex::BridgeResult<ex::ExportReply>(
              bridge::reservation_for(std::get<ex::BeginRequest>(r)));
        }));
    auto a = run(ex::native_export_begin, Json{{"version", 2},
                                               {"operationId", op},
                                               {"document", {{"kind", kind}, {"title", title}}}});
    EXPECT_TRUE(a.ok) << a.value.dump();
    return a.value;
  }
  // Copies operationId and generation from a begin receipt; the version can be changed to exercise
  // refusals.
  static Json keyed(const Json& receipt, int version = 2) {
    return Json{{"version", version},
                {"operationId", receipt["operationId"]},
                {"generation", receipt["generation"]}};
  }
  // Both dereference the current key directly, so a session with a live key must exist.
  ex::LiveKey live_key() { return *session()->current_key(); }
  ex::WireKey wire() { return bridge::wire_key(live_key()); }

  // ---------------------------------------------------------- share

  Json begin_share(std::string kind = "pdf", std::string title = "document", std::string op = kOp) {
    fake->share_calls->then(FakeExportBridge::ShareCalls::StepT::compute([](bridge::ShareCall& c) {
      return ex::BridgeResult<Json>(
          bridge::share_reservation_for(std::get<ex::BeginRequest>(c.request)));
    }));
    auto a =
        run(ex::native_share_begin, Json{{"request",
                                          {{"version", 1},
                                           {"family", "share"},
                                           {"operationId", op},
                                           {"document", {{"kind", kind}, {"title", title}}}}}});
    EXPECT_TRUE(a.ok) << a.value.dump();
    return a.value;
  }
  // Keys in extra override the base ones, so tests can add content or a ticket, or change the
  // version; share commands take their body under "request".
  static Json share_request(const Json& receipt, Json extra = Json::object()) {
    Json r{{"version", 1},
           {"family", "share"},
           {"operationId", receipt["operationId"]},
           {"generation", receipt["generation"]}};
    for (auto it = extra.begin(); it != extra.end(); ++it) r[it.key()] = it.value();
    return Json{{"request", r}};
  }

  // Public, so tests can script the fake, move either clock and reach the broker and its session.
  std::shared_ptr<bridge::ManualClock> clock;
  std::shared_ptr<bridge::SettableHostClock> host;
  std::shared_ptr<FakeExportBridge> fake;
  std::shared_ptr<ex::NativeExportBroker> broker;
  std::shared_ptr<shell::StateStore> state;
};

}  // namespace veltaro::testing
