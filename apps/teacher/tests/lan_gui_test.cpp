// The LAN road from the page: the real application, in a real web view,
// working inside a client network namespace; the page types the address of
// a fake eSCL scanner that answers from a second namespace, probes it and
// shows the document with its digest. A page's LAN and scan sessions end
// with the page.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "teacher_gui.hpp"
#include "veltaro/core/native_lan/network_epoch.hpp"
#include "veltaro/core/system_sha256.hpp"
#include "veltaro/support/uuid.hpp"
#include "veltaro/teacher/app.hpp"
#include "veltaro/testing/fake_escl_scanner.hpp"
#include "veltaro/testing/gui.hpp"
#include "veltaro/testing/netns.hpp"
#include "veltaro/testing/web_processes.hpp"

using namespace veltaro;
using namespace veltaro::testing;
using shell::Json;

namespace {

class LanGui : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (auto why = netns_unavailable_reason()) {
      skip_reason_ = new std::string(*why);
      return;
    }
    testbed_ = new LanTestbed();
    ASSERT_TRUE(testbed_->ok());
    scanner_ = new FakeEsclScanner(&testbed_->scanner, LanTestbed::kScannerAddress);
    ASSERT_TRUE(scanner_->ok());
    // The whole application (its runtime, its web view) starts from here.
    ASSERT_TRUE(testbed_->client.enter_this_thread());
    GuiSession::init_process();
    auto builder = teacher::make_builder();
    auto app = builder.build(teacher::build_app_context(teacher::asset_table()));
    ASSERT_TRUE(app.has_value()) << app.error();
    session_ = new GuiSession(*app);
    g_signal_connect(session_->view(), "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer) {
                       if (e == WEBKIT_LOAD_FINISHED) ++loads_;
                     }),
                     nullptr);
    ASSERT_TRUE(session_->wait_loaded());
  }
  static void TearDownTestSuite() {
    delete session_;
    delete scanner_;
    enter_initial_namespace();
    delete testbed_;
  }
  void SetUp() override {
    if (skip_reason_) GTEST_SKIP() << *skip_reason_;
  }

  // Routes one app command from this, the main thread, and waits for its
  // answer without running the loop: the command must not need the main
  // thread. Nothing when no answer came in time.
  static std::optional<shell::Answer> call_while_busy(const std::string& command, Json args) {
    struct Slot {
      std::mutex mutex;
      std::condition_variable changed;
      std::optional<shell::Answer> answer;
    };
    auto slot = std::make_shared<Slot>();
    session_->app()->route(command, shell::CallArguments{std::move(args), nullptr},
                           session_->window().window(), nullptr, [slot](shell::Answer a) {
                             std::lock_guard g(slot->mutex);
                             slot->answer = std::move(a);
                             slot->changed.notify_all();
                           });
    std::unique_lock g(slot->mutex);
    if (!slot->changed.wait_for(g, 30s, [&] { return slot->answer.has_value(); })) {
      g.unlock();
      // Let the call finish before the next test.
      GuiSession::pump_until(
          [&] {
            std::lock_guard l(slot->mutex);
            return slot->answer.has_value();
          },
          30s);
      return std::nullopt;
    }
    return slot->answer;
  }

  // One command from the page, in its task scope: {"ok", "value"}.
  static Json page_call(const std::string& command, const Json& args) {
    return invoke_from_page(*session_, command, args.dump());
  }
  static Json ids_of(Json receipt) {
    return Json{{"operationId", receipt["operationId"]}, {"generation", receipt["generation"]}};
  }
  static std::string scanner_address() {
    return std::string(LanTestbed::kScannerAddress) + ":" + std::to_string(scanner_->port());
  }
  // One network watcher runs at a time: an ended session's goes first.
  static bool watcher_gone() {
    return GuiSession::pump_until([] { return !core::native_lan::epoch_watcher_running(); }, 30s);
  }

  // The two ways a page ends besides the window closing.
  enum class PageEnd { reload, web_process_killed };
  static const char* name_of(PageEnd how) {
    return how == PageEnd::reload ? "location.reload()" : "the web process killed";
  }
  // Ends the page and waits until the next one has loaded.
  static void end_page(PageEnd how) {
    const int before = loads_;
    if (how == PageEnd::reload) {
      ASSERT_TRUE(session_->run("setTimeout(() => location.reload(), 0); return true;"));
    } else {
      ASSERT_GT(kill_web_processes(), 0u) << "no web process found";
    }
    ASSERT_TRUE(GuiSession::pump_until([&] { return loads_ > before; }, 30s))
        << "the page did not come back";
  }

  // A page of the test's own: what an earlier test's page still holds (the
  // page's own controls leave their session open) ends with that page.
  static void fresh_page() { end_page(PageEnd::reload); }

  static inline int loads_ = 0;
  static inline std::string* skip_reason_ = nullptr;
  static inline LanTestbed* testbed_ = nullptr;
  static inline FakeEsclScanner* scanner_ = nullptr;
  static inline GuiSession* session_ = nullptr;
};

// Each slice of a LAN step checks the window; the checks answer from the
// window's own state, so a step runs to its end while the main thread is
// busy (here it waits for each answer and runs no loop).
TEST_F(LanGui, ALanStepRunsWhileTheMainThreadIsBusy) {
  const std::string address =
      std::string(LanTestbed::kScannerAddress) + ":" + std::to_string(scanner_->port());
  auto begun =
      call_while_busy("native_lan_begin", Json{{"operationId", support::new_v4().canonical()}});
  ASSERT_TRUE(begun) << "the begin waited for the main thread";
  ASSERT_TRUE(begun->ok) << begun->value.dump();
  Json ids{{"operationId", begun->value["operationId"]},
           {"generation", begun->value["generation"]}};
  // Whatever happens, the LAN family is left as the next test expects it:
  // no session, no network watcher.
  struct EndSession {
    Json ids;
    ~EndSession() {
      call_while_busy("native_lan_cancel", ids);
      GuiSession::pump_until([] { return !core::native_lan::epoch_watcher_running(); }, 30s);
    }
  } end{ids};

  Json manual_args = ids;
  manual_args["address"] = address;
  auto manual = call_while_busy("native_lan_manual_target", manual_args);
  ASSERT_TRUE(manual) << "the manual target waited for the main thread";
  ASSERT_TRUE(manual->ok) << manual->value.dump();

  Json probe_args = ids;
  probe_args["ticket"] = manual->value["devices"][0]["ticket"];
  auto probe = call_while_busy("native_lan_probe", probe_args);
  ASSERT_TRUE(probe) << "the probe waited for the main thread";
  ASSERT_TRUE(probe->ok) << probe->value.dump();
  EXPECT_EQ(probe->value["byteLength"], sample_capabilities_xml().size());
}

TEST_F(LanGui, ThePageTypesAnAddressProbesTheScannerAndShowsTheDocument) {
  const std::string address =
      std::string(LanTestbed::kScannerAddress) + ":" + std::to_string(scanner_->port());
  const std::string xml = sample_capabilities_xml();
  const std::string digest =
      core::sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(xml.data()), xml.size()));

  Json r = session_->value(R"(
    const until = async (find) => {
      for (let i = 0; i < 400; i++) {
        const found = find();
        if (found) return found;
        await new Promise((resolve) => setTimeout(resolve, 25));
      }
      throw new Error('the page did not get there: ' + document.getElementById('log').textContent);
    };
    document.getElementById('scanner-address').value = ')" +
                               address + R"(';
    document.getElementById('use-address').click();
    const item = await until(() => document.querySelector('#scanners li[data-ticket]'));
    item.querySelector('.probe-button').click();
    const shown = await until(() => item.querySelector('.probe pre'));
    return { item: item.firstChild.textContent, summary: item.querySelector('.probe div').textContent,
             xml: shown.textContent };
  )",
                           30s);
  EXPECT_EQ(r["item"], "手动扫描设备候选 (" + address + ") ");
  EXPECT_EQ(r["xml"], xml);
  EXPECT_EQ(r["summary"], std::to_string(xml.size()) + " 字节 · SHA-256 " + digest);
  ASSERT_FALSE(scanner_->requests().empty());
  EXPECT_EQ(scanner_->requests().back().target, "/eSCL/ScannerCapabilities");
}

// A session the page holds (bound to the network by a manual target) ends
// with the page: the next page begins at once, without the old one's ids.
TEST_F(LanGui, APageLanSessionEndsWithThePage) {
  fresh_page();
  for (PageEnd how : {PageEnd::reload, PageEnd::web_process_killed}) {
    SCOPED_TRACE(name_of(how));
    ASSERT_TRUE(watcher_gone());
    auto held = page_call("native_lan_begin", {{"operationId", support::new_v4().canonical()}});
    ASSERT_TRUE(held["ok"].get<bool>()) << held.dump();
    Json manual_args = ids_of(held["value"]);
    manual_args["address"] = scanner_address();
    auto manual = page_call("native_lan_manual_target", manual_args);
    ASSERT_TRUE(manual["ok"].get<bool>()) << manual.dump();
    auto busy = page_call("native_lan_begin", {{"operationId", support::new_v4().canonical()}});
    EXPECT_EQ(busy["value"]["code"], "BUSY") << busy.dump();

    end_page(how);
    auto next = page_call("native_lan_begin", {{"operationId", support::new_v4().canonical()}});
    ASSERT_TRUE(next["ok"].get<bool>()) << next.dump();
    EXPECT_EQ(page_call("native_lan_cancel", ids_of(held["value"])),
              (Json{{"ok", true}, {"value", false}}));
    EXPECT_EQ(page_call("native_lan_cancel", ids_of(next["value"])),
              (Json{{"ok", true}, {"value", true}}));
  }
  EXPECT_TRUE(watcher_gone()) << "the ended session's network watcher still runs";
}

// A prepared scan session ends with its page as its cancel ends it: the
// next page begins a LAN session at once, and a scan session from it.
TEST_F(LanGui, APagePreparedScanSessionEndsWithThePage) {
  // From the page: a LAN session, its manual candidate and a scan session
  // begun from it, prepared when asked; the scan session's receipt.
  auto begin_scan = [](bool prepare) {
    const Json given{{"lan", support::new_v4().canonical()},
                     {"scan", support::new_v4().canonical()},
                     {"address", scanner_address()},
                     {"prepare", prepare}};
    return session_->run("const given = " + given.dump() + ";" + R"(
      const ipc = (command, args) => window.__VELTARO_IPC__.invoke(command, args);
      const lan = await ipc('native_lan_begin', { operationId: given.lan });
      const found = await ipc('native_lan_manual_target',
        { operationId: lan.operationId, generation: lan.generation, address: given.address });
      const scan = await ipc('native_scan_begin', { operationId: given.scan,
        discoveryOperationId: lan.operationId, discoveryGeneration: lan.generation,
        ticket: found.devices[0].ticket });
      const ids = { operationId: scan.operationId, generation: scan.generation };
      if (given.prepare) await ipc('native_scan_prepare', { ...ids, preferredDpi: 300 });
      return await ipc('native_scan_status', ids);
    )",
                         30s);
  };
  fresh_page();
  for (PageEnd how : {PageEnd::reload, PageEnd::web_process_killed}) {
    SCOPED_TRACE(name_of(how));
    ASSERT_TRUE(watcher_gone());
    auto old = begin_scan(true);
    ASSERT_TRUE(old && old->ok) << (old ? old->value.dump() : old.error());
    EXPECT_EQ(old->value["status"], "prepared");

    end_page(how);
    auto lan = page_call("native_lan_begin", {{"operationId", support::new_v4().canonical()}});
    ASSERT_TRUE(lan["ok"].get<bool>()) << lan.dump();
    auto status = page_call("native_scan_status", ids_of(old->value));
    EXPECT_EQ(status["value"]["status"], "cancelled") << status.dump();
    EXPECT_EQ(status["value"]["jobMayHaveStarted"], false);
    ASSERT_EQ(page_call("native_lan_cancel", ids_of(lan["value"]))["value"], true);

    ASSERT_TRUE(watcher_gone());
    auto next = begin_scan(false);
    ASSERT_TRUE(next && next->ok) << (next ? next->value.dump() : next.error());
    EXPECT_EQ(next->value["status"], "new");
    // Left as the next test expects it: the scan cancel ends its LAN
    // session too.
    auto cancelled = page_call("native_scan_cancel", ids_of(next->value));
    EXPECT_EQ(cancelled["value"]["status"], "cancelled") << cancelled.dump();
  }
  EXPECT_TRUE(watcher_gone()) << "an ended session's network watcher still runs";
}

}  // namespace
