// The real application, built in-process, in a real WebKitGTK view under
// Xvfb: its embedded page, its commands and the shell's refusals.
#include <gtest/gtest.h>

#include "teacher_gui.hpp"
#include "veltaro/teacher/app.hpp"
#include "veltaro/testing/gui.hpp"

using namespace veltaro;
using namespace veltaro::testing;
using shell::Json;

namespace {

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
  EXPECT_EQ(r["redefine"], "threw");
  EXPECT_EQ(r["deleted"], false);
  EXPECT_EQ(r["after"], true);
  EXPECT_EQ(page().uri(), "app://localhost/index.html");
}

TEST_F(TeacherGui, ThePageRendersTheProductAndItsServices) {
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
  Json unseen = invoke("native_scan_status",
                       R"({"operationId":"0b0c5a3e-2f4d-4e6a-9b1c-7d8e9f0a1b2c","generation":"1c1d6b4f-3a5e-4f7b-8c2d-8e9fa0b1c2d3"})");
  EXPECT_EQ(unseen["value"]["status"], "unknown") << unseen.dump();

  EXPECT_EQ(invoke("plugin:veltaro-push|status"), (Json{{"ok", true}, {"value", {{"status", "unsupported"}}}}));
  EXPECT_EQ(invoke("plugin:app|version"), (Json{{"ok", true}, {"value", "2.1.1"}}));
  EXPECT_EQ(invoke("plugin:dialog|message", R"({"message":"hi"})"),
            (Json{{"ok", false}, {"value", "Command plugin:dialog|message not allowed by ACL"}}));
  EXPECT_EQ(invoke("plugin:veltaro-lan-internal|probe"),
            (Json{{"ok", false}, {"value", "Command plugin:veltaro-lan-internal|probe not allowed by ACL"}}));
  EXPECT_EQ(invoke("plugin:http|fetch"), (Json{{"ok", false}, {"value", "plugin http not found"}}));
  EXPECT_EQ(invoke("Native_file_capabilities"),
            (Json{{"ok", false}, {"value", "Command Native_file_capabilities not found"}}));
  EXPECT_EQ(page().value("return window.confirm('删除？');"), false);
}

TEST_F(TeacherGui, AWrongKeyRunsNothing) {
  Json r = page().value(R"(
    const r = await fetch('ipc://localhost/native_begin_file_operation', { method: 'POST',
      headers: { 'Content-Type': 'application/json', 'Veltaro-Invoke-Key': '00000000000000000000' },
      body: JSON.stringify({ operationId: crypto.randomUUID() }) });
    return [r.status, await r.json()];
  )");
  EXPECT_EQ(r, Json::array({400, "invalid invoke key"}));
  // The refused call began nothing: the first operation still gets generation 1.
  Json begun = invoke("native_begin_file_operation", "{ operationId: crypto.randomUUID() }");
  ASSERT_EQ(begun["ok"], true) << begun.dump();
  EXPECT_EQ(begun["value"]["generation"], "1");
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
  EXPECT_EQ(r["injected"], false);
  const std::string policy = r["policy"].get<std::string>();
  auto script_src = policy.substr(policy.find("script-src"));
  script_src = script_src.substr(0, script_src.find(';'));
  int hashes = 0;
  for (auto at = script_src.find("'sha256-"); at != std::string::npos; at = script_src.find("'sha256-", at + 1)) ++hashes;
  EXPECT_EQ(hashes, 3) << policy;
  EXPECT_TRUE(script_src.starts_with("script-src 'self' 'sha256-")) << policy;
  EXPECT_NE(policy.find("object-src 'none'"), std::string::npos);
}

}  // namespace
