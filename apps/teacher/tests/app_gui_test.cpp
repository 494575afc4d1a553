// The real application, built in-process, in a real WebKitGTK view under
// Xvfb: its embedded page, its commands and the shell's refusals.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "teacher_gui.hpp"
#include "veltaro/runtime/runtime.hpp"
#include "veltaro/support/uuid.hpp"
#include "veltaro/teacher/app.hpp"
#include "veltaro/testing/gui.hpp"

using namespace veltaro;
using namespace veltaro::testing;
using shell::Json;

namespace {

// Runs every test against one GuiSession, made from make_teacher_app and loaded once in
// SetUpTestSuite, then deleted in TearDownTestSuite, so each test sees the page and app state the
// earlier tests left. Tests read the page through value and run, and call commands through invoke,
// which hands the command and its argument text to invoke_from_page. That text need not be strict
// JSON: one test passes an object literal with a call in it. The last test skips the page and
// calls the app's route directly. Tests that open an operation cancel it before they end, so the
// next test does not find it still open.
class TeacherGui : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    session_ = new GuiSession(make_teacher_app());
    ASSERT_TRUE(session_->wait_loaded());
  }
  static void TearDownTestSuite() {
    delete session_;
    session_ = nullptr;
  }
  static GuiSession& page() { return *session_; }
  static inline GuiSession* session_ = nullptr;

  static Json invoke(const std::string& command, const std::string& args = "{}") {
    return invoke_from_page(page(), command, args);
  }
};

TEST_F(TeacherGui, TheFirstScriptFindsTheSystemHttpMarkerAndThePageCannotChangeIt) {
  Json r = page().value(R"(
    let redefine = 'changed';
    try { Object.defineProperty(window, '__VELTARO_SYSTEM_HTTP__', { value: false }); } catch (e) { redefine = 'threw'; }
    const deleted = delete window.__VELTARO_SYSTEM_HTTP__;
    window.__VELTARO_SYSTEM_HTTP__ = 0;
    return { probe: window.__VELTARO_PROBE__, redefine, deleted, after: window.__VELTARO_SYSTEM_HTTP__ };
  )");
  EXPECT_EQ(r["probe"]["systemHttp"], true);
  EXPECT_EQ(r["probe"]["ipc"], true);
  EXPECT_EQ(r["probe"]["platform"], "linux");
  EXPECT_EQ(r["probe"]["secureContext"], true);
  // defineProperty throws only on a non-configurable property. delete returning false and the
  // later assignment of 0 leaving the value true show the marker is also read-only. The assignment
  // must not throw either, or the script would never reach its return.
  EXPECT_EQ(r["redefine"], "threw");
  EXPECT_EQ(r["deleted"], false);
  EXPECT_EQ(r["after"], true);
  EXPECT_EQ(page().uri(), "app://localhost/index.html");
}

TEST_F(TeacherGui, ThePageRendersTheProductAndItsServices) {
  // The version text can fill in after the document has loaded, so the main loop is pumped for up
  // to 10s until it reads the same 2.1.1 that plugin:app|version reports. While the page is still
  // loading, run may give back nothing or a failure.
  ASSERT_TRUE(GuiSession::pump_until(
      [] {
        auto r = page().run("return document.getElementById('version').textContent;");
        return r && r->ok && r->value == "版本 2.1.1";
      },
      10s));
  Json r = page().value(R"(
    return { title: document.querySelector('h1').textContent, cards: document.querySelectorAll('[data-command]').length };
  )");
  EXPECT_EQ(r["title"], "Veltaro Teacher");
  // Counts every element carrying data-command, not only visible cards.
  EXPECT_EQ(r["cards"], 12);
}

TEST_F(TeacherGui, AppAndPluginCommandsAnswerAndTheTablesRefuseTheRest) {
  Json files = invoke("native_file_capabilities");
  EXPECT_EQ(files["ok"], true) << files.dump();
  EXPECT_TRUE(files["value"].is_object()) << files.dump();

  // The scan family answers from the page; a status of ids never seen says
  // a job may have started.
  Json scan = invoke("native_scan_capabilities");
  EXPECT_EQ(scan["ok"], true) << scan.dump();
  EXPECT_EQ(scan["value"]["supported"], false) << scan.dump();
  Json unseen = invoke(
      "native_scan_status",
      R"({"operationId":"0b0c5a3e-2f4d-4e6a-9b1c-7d8e9f0a1b2c","generation":"1c1d6b4f-3a5e-4f7b-8c2d-8e9fa0b1c2d3"})");
  EXPECT_EQ(unseen["value"]["status"], "unknown") << unseen.dump();

  EXPECT_EQ(invoke("plugin:veltaro-push|status"),
            (Json{{"ok", true}, {"value", {{"status", "unsupported"}}}}));
  EXPECT_EQ(invoke("plugin:app|version"), (Json{{"ok", true}, {"value", "2.1.1"}}));
  // The refusals come in three kinds. A registered command the ACL does not allow names the full
  // command. An unregistered plugin says the plugin is not found: http is absent although
  // system-http is present. A command name differing only in case is not found, so lookup is
  // case-sensitive.
  EXPECT_EQ(invoke("plugin:dialog|message", R"({"message":"hi"})"),
            (Json{{"ok", false}, {"value", "Command plugin:dialog|message not allowed by ACL"}}));
  EXPECT_EQ(invoke("plugin:veltaro-lan-internal|probe"),
            (Json{{"ok", false},
                  {"value", "Command plugin:veltaro-lan-internal|probe not allowed by ACL"}}));
  EXPECT_EQ(invoke("plugin:http|fetch"), (Json{{"ok", false}, {"value", "plugin http not found"}}));
  EXPECT_EQ(invoke("Native_file_capabilities"),
            (Json{{"ok", false}, {"value", "Command Native_file_capabilities not found"}}));
  // The shell answers the page's confirm dialog with false, without a user.
  EXPECT_EQ(page().value("return window.confirm('删除？');"), false);
}

TEST_F(TeacherGui, AWrongKeyRunsNothing) {
  Json r = page().value(R"(
    const r = await fetch('ipc://localhost/native_begin_file_operation', { method: 'POST',
      headers: { 'Content-Type': 'application/json', 'Veltaro-Invoke-Key': '00000000000000000000' },
      body: JSON.stringify({ operationId: crypto.randomUUID() }) });
    return [r.status, await r.json()];
  )");
  // A key other than the session's own gets a 400 before any command runs.
  EXPECT_EQ(r, Json::array({400, "invalid invoke key"}));
  // The refused call began nothing: the first operation still gets generation 1.
  Json begun = invoke("native_begin_file_operation", "{ operationId: crypto.randomUUID() }");
  ASSERT_EQ(begun["ok"], true) << begun.dump();
  EXPECT_EQ(begun["value"]["generation"], "1");
  // Builds the argument by splicing the operation id's JSON text into the literal. The cancel
  // leaves no open file operation for later tests.
  invoke("native_cancel_file_operation",
         "{ operationId: " + begun["value"]["operationId"].dump() + ", generation: '1' }");
}

TEST_F(TeacherGui, ThePolicyCarriesTheThreeScriptHashesAndBlocksInjectedScripts) {
  Json r = page().value(R"(
    const policy = (await fetch('/index.html')).headers.get('Content-Security-Policy');
    const injected = document.createElement('script');
    injected.textContent = 'window.__injected_ran = true;';
    document.head.append(injected);
    return { policy, injected: window.__injected_ran === true };
  )");
  // The injected inline script matches none of the policy's hashes, so it never runs.
  EXPECT_EQ(r["injected"], false);
  const std::string policy = r["policy"].get<std::string>();
  // Cuts the policy down to the script-src directive, from its name to the next semicolon. For
  // example, "script-src 'self' 'sha256-A' 'sha256-B' 'sha256-C'" gives three hits, because each
  // search resumes one character after the last match.
  auto script_src = policy.substr(policy.find("script-src"));
  script_src = script_src.substr(0, script_src.find(';'));
  int hashes = 0;
  for (auto at = script_src.find("'sha256-"); at != std::string::npos;
       at = script_src.find("'sha256-", at + 1))
    ++hashes;
  EXPECT_EQ(hashes, 3) << policy;
  EXPECT_TRUE(script_src.starts_with("script-src 'self' 'sha256-")) << policy;
  EXPECT_NE(policy.find("object-src 'none'"), std::string::npos);
}

// The runtime's tasks check the real window from its snapshot: with the
// main thread busy (here it waits for them and runs no loop), LAN begins
// for more than every worker, a scan step, a file task and the sign-in
// check all answer.
TEST_F(TeacherGui, TasksAnswerWhileTheMainThreadIsBusy) {
  // Shared through a shared_ptr so that answers arriving after a timeout still write into live
  // memory. Each slot in got is filled by the call at the same index.
  struct Answers {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::optional<shell::Answer>> got;
  };
  auto fresh = [] { return support::new_v4().canonical(); };
  // With 4 workers this queues 8 begins at indexes 0 to 7, the scan step at 8, the save at 9 and
  // the sign-in check at 10. If a handler held a worker while waiting on the main thread, the
  // later calls could not all be answered.
  const unsigned begins = 2 * rt::Runtime::global().workers();
  std::vector<std::pair<std::string, Json>> calls;
  for (unsigned i = 0; i < begins; ++i)
    calls.emplace_back("native_lan_begin", Json{{"operationId", fresh()}});
  calls.emplace_back("native_scan_prepare",
                     Json{{"operationId", fresh()}, {"generation", fresh()}});
  // Generation "1" paired with a ticket never issued makes the save fail with a string error
  // rather than write.
  calls.emplace_back("native_commit_save", Json{{"operationId", fresh()},
                                                {"generation", "1"},
                                                {"ticket", fresh()},
                                                {"contentBase64", "YQ=="}});
  calls.emplace_back("native_apple_sign_in_capabilities", Json::object());

  auto answers = std::make_shared<Answers>();
  answers->got.resize(calls.size());
  for (std::size_t at = 0; at < calls.size(); ++at) {
    // Called from the test's own thread, which then blocks and pumps no loop. Callbacks may arrive
    // on other threads, hence the lock.
    page().app()->route(calls[at].first, shell::CallArguments{std::move(calls[at].second), nullptr},
                        page().window().window(), nullptr, [answers, at](shell::Answer a) {
                          std::lock_guard g(answers->mutex);
                          answers->got[at] = std::move(a);
                          answers->changed.notify_all();
                        });
  }

  auto all_in = [&] {
    return std::ranges::all_of(answers->got, [](const auto& a) { return a.has_value(); });
  };
  bool in_time;
  {
    std::unique_lock g(answers->mutex);
    // wait_for with a predicate returns false only if some answer is still missing after 30s.
    in_time = answers->changed.wait_for(g, 30s, all_in);
  }
  if (!in_time) {
    // Let whatever waits for the main thread finish before the next test.
    GuiSession::pump_until(
        [&] {
          std::lock_guard g(answers->mutex);
          return all_in();
        },
        30s);
  }
  ASSERT_TRUE(in_time) << "the tasks waited for the main thread";

  std::lock_guard g(answers->mutex);
  std::optional<Json> begun;
  for (std::size_t i = 0; i < begins; ++i) {
    const auto& a = *answers->got[i];
    // One session at a time: one begin opens it, the others find it busy;
    // none is refused for the window.
    if (a.ok) {
      // Exactly one begin may succeed; a second success fails here.
      EXPECT_FALSE(begun) << a.value.dump();
      begun = a.value;
    } else {
      EXPECT_EQ(a.value["code"], "BUSY") << a.value.dump();
    }
  }
  ASSERT_TRUE(begun);
  const auto& scan = *answers->got[begins];
  // Preparing under ids never begun is refused as INVALID_OPERATION, and no job is reported as
  // possibly started.
  EXPECT_EQ(scan.value, (Json{{"code", "INVALID_OPERATION"}, {"jobMayHaveStarted", false}}));
  const auto& save = *answers->got[begins + 1];
  EXPECT_FALSE(save.ok);
  EXPECT_TRUE(save.value.is_string()) << save.value.dump();
  const auto& sign_in = *answers->got[begins + 2];
  EXPECT_TRUE(sign_in.ok) << sign_in.value.dump();
  // The capabilities answer carries the application's bundle identifier.
  EXPECT_EQ(sign_in.value["bundleId"], "com.kestrix.veltaro.teacher");

  // Closes the one LAN session that opened, so later tests do not find it BUSY.
  invoke("native_lan_cancel",
         Json{{"operationId", (*begun)["operationId"]}, {"generation", (*begun)["generation"]}}
             .dump());
}

}  // namespace
