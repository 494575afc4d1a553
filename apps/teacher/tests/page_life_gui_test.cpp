// The page's life in the real application and a real web view: a web
// process that is killed, a reload, a page over its memory bound and a page
// that keeps dying. The save panel is the toolkit's real one.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "process_tools.hpp"
#include "teacher_gui.hpp"
#include "veltaro/support/uuid.hpp"
#include "veltaro/testing/temp_dir.hpp"
#include "veltaro/testing/web_processes.hpp"

// Last: Xlib's macros (None, Bool) would break the headers above.
#include <gdk/gdkx.h>

using namespace veltaro;
using namespace veltaro::testing;
using shell::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The toolkit's own file panels on screen.
int open_panels() {
  int n = 0;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next)
    if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) ++n;
  g_list_free(all);
  return n;
}

// Counts what the view reports: finished loads and web-process ends.
struct ViewEvents {
  int loads = 0;
  int ends = 0;
  WebKitWebProcessTerminationReason last_reason = WEBKIT_WEB_PROCESS_CRASHED;
};

class PageLife : public ::testing::Test {
 protected:
  void open(shell::gtk::ShellOptions options = {}) {
    // The real panel keeps its settings; no settings daemon here.
    setenv("GSETTINGS_BACKEND", "memory", 1);
    options.sandbox = false;
    session_ = std::make_unique<GuiSession>(make_teacher_app(), std::move(options));
    g_signal_connect(session_->view(), "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer d) {
                       if (e == WEBKIT_LOAD_FINISHED) ++static_cast<ViewEvents*>(d)->loads;
                     }),
                     &events_);
    g_signal_connect(
        session_->view(), "web-process-terminated",
        G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason r, gpointer d) {
          auto* ev = static_cast<ViewEvents*>(d);
          ++ev->ends;
          ev->last_reason = r;
        }),
        &events_);
    ASSERT_TRUE(session_->wait_loaded());
  }
  void TearDown() override {
    if (session_)
      g_signal_handlers_disconnect_matched(session_->view(), G_SIGNAL_MATCH_DATA, 0, 0, nullptr,
                                           nullptr, &events_);
    session_.reset();
  }

  Json call(const std::string& command, const Json& args) {
    return invoke_from_page(*session_, command, args.dump());
  }
  // Begins an operation and opens the real save panel for it; the select
  // call stays pending in the page.
  std::pair<std::string, std::string> begin_with_open_panel() {
    const std::string id = support::new_v4().canonical();
    auto begun = call("native_begin_file_operation", {{"operationId", id}});
    EXPECT_TRUE(begun["ok"].get<bool>()) << begun.dump();
    const std::string generation = begun["value"]["generation"].get<std::string>();
    auto started = session_->run(
        "window.__pending = window.__VELTARO_IPC__.invoke('native_select_save_target', " +
        Json{{"operationId", id},
             {"generation", generation},
             {"filename", "marks.csv"},
             {"kind", "csv"}}
            .dump() +
        "); return true;");
    EXPECT_TRUE(started && started->ok);
    EXPECT_TRUE(GuiSession::pump_until([] { return open_panels() == 1; }, 20s))
        << "no save panel opened";
    return {id, generation};
  }
  void kill_web_process() { ASSERT_GT(kill_web_processes(), 0u) << "no web process found"; }
  // After the page went away: it is back, its panel is gone, the old
  // operation was released and a new one begins at once.
  void expect_page_back_and_free(int loads_before, const std::pair<std::string, std::string>& old) {
    ASSERT_TRUE(GuiSession::pump_until([&] { return events_.loads > loads_before; }, 30s))
        << "the page did not come back";
    EXPECT_TRUE(GuiSession::pump_until([] { return open_panels() == 0; }, 10s))
        << "the panel outlived its page";
    auto begun =
        call("native_begin_file_operation", {{"operationId", support::new_v4().canonical()}});
    ASSERT_TRUE(begun["ok"].get<bool>()) << begun.dump();
    EXPECT_EQ(begun["value"]["generation"], "2");
    // The old operation is over: it can no longer be cancelled or used.
    auto cancel = call("native_cancel_file_operation",
                       {{"operationId", old.first}, {"generation", old.second}});
    EXPECT_EQ(cancel, (Json{{"ok", true}, {"value", false}}));
  }
  // Answers the real panel as a user would: a folder, a name, Save.
  static void save_in_panel(const fs::path& folder, const std::string& name) {
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
      if (!GTK_IS_FILE_CHOOSER_DIALOG(l->data) || !gtk_widget_get_visible(GTK_WIDGET(l->data)))
        continue;
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(l->data), folder.c_str());
      gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(l->data), name.c_str());
      gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_ACCEPT);
    }
    g_list_free(all);
  }
  std::string visible_child() {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(session_->window().gtk_window()));
    if (!GTK_IS_STACK(child)) return "";
    const char* name = gtk_stack_get_visible_child_name(GTK_STACK(child));
    return name ? name : "";
  }

  std::unique_ptr<GuiSession> session_;
  ViewEvents events_;
};

TEST_F(PageLife, AKilledWebProcessComesBackWithoutItsPanelOrItsOperation) {
  open();
  auto old = begin_with_open_panel();
  const int loads = events_.loads;
  kill_web_process();
  expect_page_back_and_free(loads, old);
  EXPECT_EQ(events_.ends, 1);
  EXPECT_EQ(visible_child(), "page");
}

TEST_F(PageLife, AReloadDropsThePanelAndTheOperationOfThePageBefore) {
  open();
  auto old = begin_with_open_panel();
  const int loads = events_.loads;
  ASSERT_TRUE(session_->run("setTimeout(() => location.reload(), 0); return true;").has_value());
  expect_page_back_and_free(loads, old);
  EXPECT_EQ(events_.ends, 0);
}

TEST_F(PageLife, ASelectedTargetNeverWrittenIsNotRecentAndEndsWithItsPage) {
  open();
  TempDir dir("veltaro-page-life");
  auto old = begin_with_open_panel();
  GuiSession::pump_for(300ms);  // the panel has settled on screen
  save_in_panel(dir.path(), "marks.csv");
  auto selected = session_->run("return await window.__pending;");
  ASSERT_TRUE(selected && selected->ok) << (selected ? selected->value.dump() : selected.error());
  EXPECT_EQ(selected->value["status"], "selected");
  // Nothing was written, so nothing is listed as recently used, also once
  // the toolkit has had time to write its list.
  GuiSession::pump_for(1500ms);
  const fs::path recent = fs::path(g_get_user_data_dir()) / "recently-used.xbel";
  EXPECT_EQ(read_text(recent).find("marks.csv"), std::string::npos) << read_text(recent);
  EXPECT_FALSE(fs::exists(dir.path() / "marks.csv"));

  // The page goes with its selected target: the next page begins at once.
  const int loads = events_.loads;
  ASSERT_TRUE(session_->run("setTimeout(() => location.reload(), 0); return true;").has_value());
  expect_page_back_and_free(loads, old);
}

TEST_F(PageLife, APageOverItsMemoryBoundIsEndedAndComesBack) {
  shell::gtk::ShellOptions options;
  options.memory_limit_mib = 700;
  options.memory_poll_seconds = 0.2;
  open(options);
  const int loads = events_.loads;
  // Touched memory, a little at a time, far past the bound (never past
  // 3 GiB, should the bound not hold).
  ASSERT_TRUE(
      session_
          ->run("window.__hog = []; (async () => { for (let i = 0; i < 96; ++i) {"
                " const b = new Uint8Array(32 * 1024 * 1024); b.fill(i + 1); window.__hog.push(b);"
                " await new Promise(r => setTimeout(r, 20)); } })(); return true;")
          .has_value());
  ASSERT_TRUE(GuiSession::pump_until([&] { return events_.ends == 1; }, 60s))
      << "the page was not stopped";
  EXPECT_EQ(events_.last_reason, WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT);
  ASSERT_TRUE(GuiSession::pump_until([&] { return events_.loads > loads; }, 30s))
      << "the page did not come back";
  auto caps = call("native_file_capabilities", Json::object());
  EXPECT_TRUE(caps["ok"].get<bool>()) << caps.dump();
}

// Tried again from the keyboard (Return, as real key events to the focused
// window) and by a click; trying again clears the count of ends.
TEST_F(PageLife, APageThatKeepsDyingShowsTheMessageAndTryingAgainLoadsIt) {
  if (!have_tool("xdotool")) GTEST_SKIP() << "needs xdotool";
  open();
  for (const std::string how : {"Return", "click"}) {
    SCOPED_TRACE(how);
    const int ends_before = events_.ends;
    for (int i = 1; i <= 3; ++i) {
      const int loads = events_.loads;
      kill_web_process();
      ASSERT_TRUE(GuiSession::pump_until([&] { return events_.ends == ends_before + i; }, 30s));
      if (i < 3) {
        ASSERT_TRUE(GuiSession::pump_until([&] { return events_.loads > loads; }, 30s))
            << "end " << i;
      }
    }
    // The third end within the minute: the message, and no new load.
    const int loads_at_stop = events_.loads;
    GuiSession::pump_for(1500ms);
    EXPECT_EQ(visible_child(), "stopped");
    EXPECT_EQ(events_.loads, loads_at_stop);
    EXPECT_EQ(events_.ends, ends_before + 3);

    GtkWidget* stack = gtk_bin_get_child(GTK_BIN(session_->window().gtk_window()));
    GtkWidget* message = gtk_stack_get_child_by_name(GTK_STACK(stack), "stopped");
    GList* children = gtk_container_get_children(GTK_CONTAINER(message));
    GtkWidget* button = nullptr;
    for (GList* l = children; l; l = l->next)
      if (GTK_IS_BUTTON(l->data)) button = GTK_WIDGET(l->data);
    g_list_free(children);
    ASSERT_NE(button, nullptr);
    const int loads = events_.loads;
    EXPECT_EQ(gtk_button_get_label(GTK_BUTTON(button)), teacher::kTryAgainText);
    if (how == "Return") {
      EXPECT_TRUE(gtk_widget_has_focus(button)) << "the button does not hold the focus";
      const std::string xid = std::to_string(gdk_x11_window_get_xid(
          gtk_widget_get_window(GTK_WIDGET(session_->window().gtk_window()))));
      ASSERT_TRUE(run_tool({"xdotool", "windowfocus", "--sync", xid}));
      ASSERT_TRUE(run_tool({"xdotool", "key", "Return"}));
    } else {
      gtk_button_clicked(GTK_BUTTON(button));
    }
    ASSERT_TRUE(GuiSession::pump_until([&] { return events_.loads > loads; }, 30s));
    EXPECT_EQ(visible_child(), "page");
    auto caps = call("native_file_capabilities", Json::object());
    EXPECT_TRUE(caps["ok"].get<bool>()) << caps.dump();
  }
}

}  // namespace
