// The scan broker's records without a network: the status machine, the
// flag rule, retirement and the history of retired sessions, and the end of
// a session with its page.
#include <gtest/gtest.h>

#include "native_lan_harness.hpp"
#include "veltaro/core/native_lan/scan_commands.hpp"
#include "veltaro/support/uuid.hpp"
#include "veltaro/testing/fake_window.hpp"

namespace {

using namespace veltaro::core::native_lan;
using veltaro::rt::Clock;
using K = ScanErrorKind;

ScanSessionRef make_session() {
  auto s = std::make_shared<ScanSession>();
  s->operation_id = veltaro::support::new_v4().canonical();
  s->generation = veltaro::support::new_v4().canonical();
  s->deadline = Clock::now() + std::chrono::seconds(80);
  s->submit_deadline = s->deadline;
  s->window = std::make_shared<veltaro::testing::FakeWindow>("main");
  s->lan = std::make_shared<LanSession>(veltaro::support::new_v4().canonical(),
                                        veltaro::support::new_v4().canonical(), s->deadline);
  return s;
}

void put(ScanBrokerState& b, const ScanSessionRef& s) {
  ScanSlot slot;
  slot.session = s;
  slot.lan = s->lan;
  slot.deadline = s->deadline;
  b.slot = std::move(slot);
}

ScanStatus status_of(ScanSession& s) { return **s.status.lock(); }

TEST(ScanSessionRecords, FlagRuleAndClose) {
  auto s = make_session();
  ASSERT_TRUE(advance_scan_status(*s, ScanStatus::New, ScanStatus::Preparing));
  EXPECT_EQ(advance_scan_status(*s, ScanStatus::New, ScanStatus::Preparing).error(), K::Busy);
  EXPECT_EQ(fail_scan_status(*s, K::Cancelled), (ScanError{K::Cancelled, false}));
  EXPECT_EQ(status_of(*s), ScanStatus::Cancelled);
  EXPECT_EQ(fail_scan_status(*s, K::Timeout), (ScanError{K::Timeout, false}));
  EXPECT_EQ(status_of(*s), ScanStatus::Failed);

  // Once a submission was attempted every failure is UNKNOWN with the flag.
  s->job_may_have_started->store(true);
  EXPECT_EQ(fail_scan_status(*s, K::InvalidImage), (ScanError{K::Unknown, true}));
  EXPECT_EQ(status_of(*s), ScanStatus::Unknown);

  auto fresh = make_session();
  close_scan_session(*fresh);
  EXPECT_EQ(status_of(*fresh), ScanStatus::Cancelled);
  EXPECT_EQ(scan_session_liveness(*fresh).error(), K::Cancelled);

  // A completed page stays completed whatever happens after.
  auto done = make_session();
  **done->status.lock() = ScanStatus::Completed;
  done->job_may_have_started->store(true);
  fail_scan_status(*done, K::Cancelled);
  close_scan_session(*done);
  EXPECT_EQ(status_of(*done), ScanStatus::Completed);
}

TEST(ScanSessionRecords, LivenessFollowsTheLanSessionAndDeadlines) {
  auto s = make_session();
  EXPECT_TRUE(scan_step_live(*s));
  s->submit_deadline = Clock::now();
  EXPECT_EQ(scan_step_live(*s).error(), K::Timeout);
  EXPECT_TRUE(scan_session_liveness(*s));  // the submit deadline is not the session's
  s->lan->cancelled.store(true);
  EXPECT_EQ(scan_session_liveness(*s).error(), K::Cancelled);

  auto bg = make_session();
  bg->window = std::make_shared<veltaro::testing::FakeWindow>("other");
  EXPECT_EQ(scan_session_liveness(*bg).error(), K::Cancelled);
}

TEST(ScanSessionRecords, RetireCancelsTheLanSessionAndKeepsHistory) {
  veltaro::rt::Guarded<ScanBrokerState> state;
  auto lock = state.lock();
  ASSERT_TRUE(lock);
  ScanBrokerState& b = **lock;
  std::vector<ScanSessionRef> sessions;
  for (std::size_t i = 0; i < kScanHistoryLimit + 1; ++i) {
    auto s = make_session();
    put(b, s);
    retire_scan_session(*lock, *make_session());  // another session: nothing happens
    ASSERT_TRUE(b.slot);
    retire_scan_session(*lock, *s);
    EXPECT_FALSE(b.slot);
    EXPECT_TRUE(s->lan->cancelled.load());
    EXPECT_TRUE(s->closed.load());
    sessions.push_back(s);
  }
  ASSERT_EQ(b.history.size(), kScanHistoryLimit);
  // The 129th retirement dropped the oldest.
  EXPECT_EQ(b.history.front().operation_id, sessions[1]->operation_id);
  EXPECT_EQ(b.history.back().status, ScanStatus::Cancelled);
  // A snapshot follows the live flag of its session.
  sessions.back()->job_may_have_started->store(true);
  EXPECT_TRUE(b.history.back().flag->load());
}

TEST(ScanSessionRecords, DueSessionsExpireOnAccess) {
  veltaro::rt::Guarded<ScanBrokerState> state;
  auto lock = state.lock();
  ASSERT_TRUE(lock);
  ScanBrokerState& b = **lock;
  auto s = make_session();
  put(b, s);
  expire_scan_session_if_due(*lock);
  EXPECT_TRUE(b.slot);
  b.slot->deadline = Clock::now();
  expire_scan_session_if_due(*lock);
  EXPECT_FALSE(b.slot);
  EXPECT_EQ(b.history.back().status, ScanStatus::Cancelled);
}

// A page's end retires the scan session it began, as its cancel does, and
// leaves a later page's alone.
TEST(ScanSessionRecords, APageEndRetiresTheSessionItBegan) {
  using veltaro::shell::Json;
  using veltaro::testing::LanHarness;
  LanHarness h;
  auto scan = std::make_shared<NativeScanBroker>();
  h.state->manage(scan);
  // Looked at before any scan command, whose expiry sweep would also retire
  // a session whose LAN session ended.
  auto scan_slot_taken = [&] {
    auto l = scan->guarded().lock();
    return l && (*l)->slot.has_value();
  };
  // A LAN session of the current page, its one manual candidate and a scan
  // session begun from it: the scan session's receipt. The network watcher
  // of an ended session goes first: one runs at a time.
  auto begin_scan = [&]() -> Json {
    LanHarness::wait_watcher_gone();
    auto lan = h.begin();
    auto found = h.manual(lan, "192.168.1.30");
    EXPECT_TRUE(found.ok) << found.value.dump();
    if (!found.ok) return Json::object();
    auto a = h.sync(native_scan_begin, Json{{"operationId", veltaro::support::new_v4().canonical()},
                                            {"discoveryOperationId", lan.id},
                                            {"discoveryGeneration", lan.generation},
                                            {"ticket", found.value["devices"][0]["ticket"]}});
    EXPECT_TRUE(a.ok) << a.value.dump();
    return a.value;
  };
  auto ids = [](Json receipt) {
    return Json{{"operationId", receipt["operationId"]}, {"generation", receipt["generation"]}};
  };
  auto status = [&](Json receipt) {
    return h.sync(native_scan_status, ids(receipt)).value["status"];
  };

  auto first = h.open_page();
  auto r1 = begin_scan();
  EXPECT_EQ(status(r1), "new");
  first->end();
  EXPECT_FALSE(scan_slot_taken());
  EXPECT_EQ(status(r1), "cancelled");
  EXPECT_FALSE(h.slot_present());

  // The next page begins a LAN session and a scan session at once.
  auto second = h.open_page();
  auto r2 = begin_scan();
  EXPECT_EQ(h.sync(native_scan_cancel, ids(r2)).value["status"], "cancelled");
  auto third = h.open_page();
  auto r3 = begin_scan();
  second->end();
  EXPECT_TRUE(scan_slot_taken());
  EXPECT_EQ(status(r3), "new");
  third->end();
  EXPECT_FALSE(scan_slot_taken());
  EXPECT_EQ(status(r3), "cancelled");
  EXPECT_FALSE(h.slot_present());
}

TEST(ScanSessionRecords, CapabilitiesRecord) {
  EXPECT_EQ(
      scan_capabilities_json().dump(),
      R"({"platform":"linux","prepareImplemented":true,"supported":false,"hardwareValidated":false,)"
      R"("limitations":["单页 Platen/JPEG 候选；真实扫描提交保持关闭","不支持 ADF、双面、TLS、IPv6 或自动重试",)"
      R"("不会上传、注册学校设备或声称取消了硬件作业"]})");
  EXPECT_EQ(scan_error_json({K::Unknown, true}).dump(),
            R"({"code":"UNKNOWN","jobMayHaveStarted":true})");
}

}  // namespace

TEST(ScanTimingScale, EveryDurationIsTimesTheFactor) {
  using namespace std::chrono_literals;
  struct Case {
    double factor;
    veltaro::rt::Clock::duration lifetime, capabilities, submission, page, slice;
  } cases[] = {
      {1.0, kScanLifetime, kScanCapabilitiesStep, kScanSubmissionStep, kScanPageStep,
       kScanWaitSlice},
      {0.01, 800ms, 50ms, 100ms, 600ms, 250us},
      {2.0, 160s, 10s, 20s, 120s, 50ms},
  };
  for (const auto& c : cases) {
    const auto t = ScanTiming::scaled(c.factor);
    EXPECT_EQ(t.lifetime, c.lifetime) << c.factor;
    EXPECT_EQ(t.capabilities, c.capabilities) << c.factor;
    EXPECT_EQ(t.submission, c.submission) << c.factor;
    EXPECT_EQ(t.page, c.page) << c.factor;
    EXPECT_EQ(t.slice, c.slice) << c.factor;
  }
}
