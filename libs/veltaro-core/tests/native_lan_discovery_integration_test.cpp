// Discovery through real mDNS daemons: one in the client namespace on a
// private system bus (the process's own client talks to it), one in the
// scanner namespace publishing the fake scanner. Neither runs in the
// namespace the process started in.
#include <net/if.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "native_lan_harness.hpp"
#include "veltaro/core/native_lan/avahi_dns.hpp"
#include "veltaro/testing/avahi_daemons.hpp"
#include "veltaro/testing/fake_escl_scanner.hpp"
#include "veltaro/testing/netns.hpp"

namespace veltaro::testing {
namespace {

using namespace std::chrono_literals;

class LanDiscovery : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (auto why = avahi_unavailable_reason()) {
      skip_reason_ = new std::string(*why);
      return;
    }
    folder_ = new std::string(std::filesystem::temp_directory_path() /
                              ("vlt-dnssd-" + std::to_string(::getpid())));
    testbed_ = new LanTestbed();
    if (!testbed_->ok()) return fail("could not wire the test namespaces");
    // A second address on the client's interface: a hostile answer names it.
    if (testbed_->client.ip(
            {"addr", "add", std::string(kClientAlias) + "/24", "dev", LanTestbed::kInterface}) != 0)
      return fail("could not add the client's second address");
    scanner_ = new FakeEsclScanner(&testbed_->scanner, LanTestbed::kScannerAddress);
    bus_ = new PrivateSystemBus(testbed_->client, *folder_ + "/bus");
    if (!bus_->ok()) return fail("the private system bus did not start");
    client_daemon_ =
        new AvahiDaemon(testbed_->client, *folder_ + "/client", "vltclient", bus_->address(), {});
    const int port = scanner_->port();
    scanner_daemon_ =
        new AvahiDaemon(testbed_->scanner, *folder_ + "/scanner", "vltscanner", std::nullopt,
                        {{"Scanner A", "_uscan._tcp", port, ""},
                         {"Scanner B", "_uscan._tcp", port, ""},
                         {"Remote Scanner", "_uscan._tcp", port, "printer.example.com"},
                         {"Hostile Scanner", "_uscan._tcp", 631, "vltalias.local"}},
                        {{kClientAlias, "vltalias.local"}});
    if (!client_daemon_->ok() || !scanner_daemon_->ok())
      return fail("an mDNS daemon did not start");
    // The process's own mDNS client talks to the private bus only.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_->address().c_str(), 1);
    if (!testbed_->client.enter_this_thread()) return fail("could not enter the client namespace");
    if (!wait_until_published()) return fail("the scanner's services were not seen within 20 s");
  }
  static void fail(const char* why) { failure_ = new std::string(why); }
  static constexpr const char* kClientAlias = "192.168.77.11";

  // The daemons need a moment to claim their names and announce.
  static bool wait_until_published() {
    auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      auto dns = dnssd::Session::connect();
      if (dns) {
        int seen = 0;
        auto b = (*dns)->browse(
            if_nametoindex(LanTestbed::kInterface), "_uscan._tcp", "local",
            [&](const dnssd::BrowseReply& r) { seen += r.event == dnssd::Event::added; });
        auto end = std::chrono::steady_clock::now() + 1s;
        while (b && seen < 4 && std::chrono::steady_clock::now() < end) (void)(*dns)->pump(50ms);
        if (seen >= 4) return true;
      }
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  static void TearDownTestSuite() {
    delete scanner_daemon_;
    delete client_daemon_;
    delete bus_;
    delete scanner_;
    enter_initial_namespace();
    delete testbed_;
    if (folder_) std::filesystem::remove_all(*folder_);
  }

  void SetUp() override {
    if (skip_reason_) GTEST_SKIP() << *skip_reason_;
    ASSERT_FALSE(failure_) << *failure_;
  }

  static inline std::string* skip_reason_ = nullptr;
  static inline std::string* failure_ = nullptr;
  static inline std::string* folder_ = nullptr;
  static inline LanTestbed* testbed_ = nullptr;
  static inline FakeEsclScanner* scanner_ = nullptr;
  static inline PrivateSystemBus* bus_ = nullptr;
  static inline AvahiDaemon* client_daemon_ = nullptr;
  static inline AvahiDaemon* scanner_daemon_ = nullptr;
};

TEST_F(LanDiscovery, DaemonsRunOnlyInTheTestNamespaces) {
  for (pid_t pid : {bus_->pid(), client_daemon_->pid(), scanner_daemon_->pid()}) {
    EXPECT_FALSE(in_initial_namespace(pid)) << pid;
  }
  // The packaged daemon is installed but kept from running.
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "avahi-daemon") {
      EXPECT_FALSE(in_initial_namespace(std::stoi(pid)))
          << "an mDNS daemon runs outside the test namespaces: " << pid;
    }
  }
}

TEST_F(LanDiscovery, FindsTheScannerOnceAndProbesIt) {
  LanHarness h({}, false);
  auto s = h.begin();
  auto started = std::chrono::steady_clock::now();
  auto a = h.run(lan::native_lan_discover, s.ids());
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(a.ok) << a.value.dump();
  // The browse window is fixed; the whole budget is 8 s.
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 8s);
  // Two names for one address and port give one candidate; the service on
  // a host outside ".local" is skipped, and so is the one whose host is an
  // address of the client machine itself.
  ASSERT_EQ(a.value["devices"].size(), 1u) << a.value.dump();
  const auto& d = a.value["devices"][0];
  EXPECT_TRUE(d["name"] == "Scanner A" || d["name"] == "Scanner B") << d.dump();
  EXPECT_EQ(d["address"], LanTestbed::kScannerAddress);
  EXPECT_EQ(d["port"], scanner_->port());
  EXPECT_EQ(d["interfaceIndex"], if_nametoindex(LanTestbed::kInterface));
  EXPECT_EQ(d["source"], "bonjour");
  EXPECT_EQ(a.value["truncated"], false);

  // One discovery per session: the second is BUSY and leaves the session.
  EXPECT_EQ(code_of(h.run(lan::native_lan_discover, s.ids())), lan::kCodeBusy);
  EXPECT_TRUE(h.slot_present());

  auto args = s.ids();
  args["ticket"] = d["ticket"];
  auto p = h.run(lan::native_lan_probe, args);
  ASSERT_TRUE(p.ok) << p.value.dump();
  EXPECT_EQ(p.value["xml"], sample_capabilities_xml());
}

TEST_F(LanDiscovery, CancelDuringTheBrowseAnswersPromptly) {
  LanHarness h({}, false);
  auto s = h.begin();
  auto fut = h.start(lan::native_lan_discover, s.ids());
  // Inside the browse window.
  std::this_thread::sleep_for(500ms);
  auto cancelled = std::chrono::steady_clock::now();
  EXPECT_TRUE(h.cancel(s));
  auto a = LanHarness::wait(fut);
  EXPECT_EQ(code_of(a), lan::kCodeCancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 2s);
  // The blocking task sees the cancel within a poll slice and lets a new
  // session begin.
  for (int i = 0; i < 2000 && lan::DISCOVERY_TASK_RUNNING.load(); ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(lan::DISCOVERY_TASK_RUNNING.load());
  h.begin();
}

// A daemon that stops answering (stopped by a signal here) holds neither the
// family nor a pool thread past the step: each of its calls would otherwise
// wait out the bus library's 25 s. Runs last: the daemon resumes afterwards.
TEST_F(LanDiscovery, StoppedDaemonHoldsNothingPastTheStep) {
  using Clock = std::chrono::steady_clock;
  lan::LanTiming timing;
  timing.discovery_budget = 1s;
  LanHarness h(timing, false);
  const pid_t daemon = client_daemon_->pid();
  ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{daemon};
  // From the deadline or the cancel to the end of the task (a new begin is
  // no longer BUSY): a slice, with room for a loaded sanitizer build.
  constexpr auto kPrompt = 1s;
  auto task_gone_after = [](Clock::time_point from) {
    while (lan::DISCOVERY_TASK_RUNNING.load() && Clock::now() - from < 40s)
      std::this_thread::sleep_for(1ms);
    return Clock::now() - from;
  };

  auto s = h.begin();
  EXPECT_EQ(code_of(h.run(lan::native_lan_discover, s.ids())), lan::kCodeTimeout);
  auto gone = task_gone_after(Clock::now());
  EXPECT_LT(gone, kPrompt) << std::chrono::duration<double>(gone).count() << " s after TIMEOUT";

  LanHarness::wait_watcher_gone();
  auto s2 = h.begin();
  auto fut = h.start(lan::native_lan_discover, s2.ids());
  while (!lan::DISCOVERY_TASK_RUNNING.load() && fut.wait_for(0s) != std::future_status::ready)
    std::this_thread::sleep_for(1ms);
  const auto cancelled = Clock::now();
  EXPECT_TRUE(h.cancel(s2));
  EXPECT_EQ(code_of(LanHarness::wait(fut)), lan::kCodeCancelled);
  gone = task_gone_after(cancelled);
  EXPECT_LT(gone, kPrompt) << std::chrono::duration<double>(gone).count() << " s after the cancel";
  h.begin();
}

}  // namespace
}  // namespace veltaro::testing
