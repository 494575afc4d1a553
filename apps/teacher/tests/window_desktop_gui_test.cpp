// The window on a real X display, driven by real input (XTest through
// xdotool): a popup of the window (a select list, the context menu) leaves
// it in the foreground, another program's window or minimising takes the
// foreground away, with a window manager (openbox) and without one; the
// context menu offers only what works, and closes with its page.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "process_tools.hpp"
#include "teacher_gui.hpp"
#include "veltaro/core/native_lan/network_epoch.hpp"
#include "veltaro/support/uuid.hpp"
#include "veltaro/testing/web_processes.hpp"

// Last: Xlib's macros (None, Bool) would break the headers above.
#include <gdk/gdkx.h>

using namespace veltaro;
using namespace veltaro::testing;
using namespace std::chrono_literals;
using shell::Json;

namespace {

std::string xid_of(GtkWindow* w) {
  return std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(w))));
}

// Waits for something outside this process (another program's window),
// which wakes no main loop here: the loop turns in short slices meanwhile.
bool wait_outside(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    GuiSession::pump_for(50ms);
  }
  return true;
}

// A popup of this process is on screen (a select list, a menu).
bool popup_open(GtkWindow* main) {
  bool found = false;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    auto* w = GTK_WINDOW(l->data);
    if (w != main && gtk_window_get_window_type(w) == GTK_WINDOW_POPUP &&
        gtk_widget_get_mapped(GTK_WIDGET(w)))
      found = true;
  }
  g_list_free(all);
  return found;
}

// Test controls the page gets: a select list, a text area, a link and an
// image, each at a fixed place; answers the centre of each in window
// coordinates.
constexpr const char* kControls = R"(
  const add = (html, top) => {
    const box = document.createElement('div');
    box.style.cssText = 'position:fixed;left:20px;z-index:99999;background:#fff;top:' + top + 'px';
    box.innerHTML = html;
    document.body.appendChild(box);
    const r = box.firstElementChild.getBoundingClientRect();
    return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];
  };
  const svg = "data:image/svg+xml," + encodeURIComponent(
      "<svg xmlns='http://www.w3.org/2000/svg' width='80' height='60'><rect width='80' height='60' fill='red'/></svg>");
  return {
    select: add('<select style="font-size:20px"><option>one</option><option>two</option><option>three</option></select>', 20),
    text: add('<textarea style="width:300px;height:60px">words</textarea>', 80),
    link: add('<a style="font-size:20px" href="https://example.com/">a link outside</a>', 170),
    image: add('<img width="80" height="60" src="' + svg + '">', 220),
  };
)";

struct Point {
  int x = 0, y = 0;
};
Point point_of(const Json& v) { return {v[0].get<int>(), v[1].get<int>()}; }

class WindowDesktop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { GuiSession::init_process(); }
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display";
    for (const char* tool : {"xdotool", "xprop", "xmessage"})
      if (!have_tool(tool)) GTEST_SKIP() << "needs " << tool;
  }

  // Opens the real application's window and adds the controls.
  void open_window() {
    page_ = std::make_unique<GuiSession>(make_teacher_app());
    ASSERT_TRUE(page_->wait_loaded());
    main_ = page_->window().gtk_window();
    ASSERT_TRUE(GuiSession::pump_until([&] { return focused(); }, 30s))
        << "the window never got the focus";
    auto controls = page_->value(kControls);
    select_ = point_of(controls["select"]);
    text_ = point_of(controls["text"]);
    link_ = point_of(controls["link"]);
    image_ = point_of(controls["image"]);
  }
  void TearDown() override {
    page_.reset();
    GuiSession::pump_for(100ms);
  }

  bool focused() const { return page_->window().window()->is_focused().value_or(false); }
  bool minimized() const { return page_->window().window()->is_minimized().value_or(false); }

  static bool on_x11() { return GDK_IS_X11_DISPLAY(gdk_display_get_default()); }

  // The X window that takes the input: the window itself, or on a nested
  // compositor the compositor's own window, which the window fills.
  std::string input_window() const {
    if (on_x11()) return xid_of(main_);
    const char* host = std::getenv("VELTARO_TEST_COMPOSITOR_WINDOW");
    return host ? host : "";
  }

  // Real input, as the user gives it.
  void click(Point p, int button) {
    ASSERT_TRUE(run_tool({"xdotool", "mousemove", "--window", input_window(), std::to_string(p.x),
                          std::to_string(p.y), "click", std::to_string(button)}));
  }
  void key(const char* name) { ASSERT_TRUE(run_tool({"xdotool", "key", name})); }

  // native_lan_begin from the page; an accepted begin is cancelled at once.
  Json lan_begin() {
    Json r = invoke_from_page(*page_, "native_lan_begin",
                              Json{{"operationId", support::new_v4().canonical()}}.dump());
    if (r["ok"] == true) {
      invoke_from_page(
          *page_, "native_lan_cancel",
          Json{{"operationId", r["value"]["operationId"]}, {"generation", r["value"]["generation"]}}
              .dump());
      GuiSession::pump_until([] { return !core::native_lan::epoch_watcher_running(); }, 30s);
    }
    return r;
  }
  static bool refused_for_foreground(const Json& r) {
    return r["ok"] == false && r["value"].is_object() &&
           r["value"].value("code", "") == "FOREGROUND_REQUIRED";
  }

  // A select list opened by a click: the toolkit takes "active" from the
  // window, the window stays in the foreground.
  void a_select_list_keeps_the_focus() {
    click(select_, 1);
    ASSERT_TRUE(GuiSession::pump_until([&] { return popup_open(main_); }, 20s))
        << "no select list opened";
    GuiSession::pump_until([&] { return !gtk_window_is_active(main_); }, 2s);
    EXPECT_TRUE(focused());
    EXPECT_EQ(lan_begin()["ok"], true) << "with the select list open";
    key("Escape");
    ASSERT_TRUE(GuiSession::pump_until(
        [&] { return !popup_open(main_) && gtk_window_is_active(main_); }, 20s));
    EXPECT_TRUE(focused());
  }

  // The whole round on the display as it is now (with or without a
  // window manager).
  void popups_keep_the_focus_and_other_programs_take_it(bool with_manager) {
    open_window();
    ASSERT_TRUE(lan_begin()["ok"] == true);

    a_select_list_keeps_the_focus();
    if (HasFatalFailure()) return;

    // The context menu of the text area, likewise.
    click(text_, 3);
    ASSERT_TRUE(GuiSession::pump_until([&] { return popup_open(main_); }, 20s))
        << "no context menu opened";
    GuiSession::pump_until([&] { return !gtk_window_is_active(main_); }, 2s);
    EXPECT_EQ(lan_begin()["ok"], true) << "with the context menu open";
    key("Escape");
    ASSERT_TRUE(GuiSession::pump_until(
        [&] { return !popup_open(main_) && gtk_window_is_active(main_); }, 20s));

    // Another program given the focus takes it away.
    {
      OtherProgram other({"xmessage", "-name", "veltaro-other", "-geometry", "300x100+700+600",
                          "another program"});
      ASSERT_TRUE(other.started());
      std::optional<std::string> found;
      wait_outside(
          [&] {
            found =
                run_tool({"xdotool", "search", "--onlyvisible", "--classname", "veltaro-other"});
            return found && !found->empty();
          },
          20s);
      ASSERT_TRUE(found && !found->empty()) << "the other program's window never showed";
      const std::string other_id = found->substr(0, found->find('\n'));
      ASSERT_TRUE(run_tool({"xdotool", with_manager ? "windowactivate" : "windowfocus", other_id}));
      ASSERT_TRUE(GuiSession::pump_until([&] { return !focused(); }, 20s))
          << "the focus never left";
      EXPECT_TRUE(refused_for_foreground(lan_begin())) << "another program in front";
    }
    ASSERT_TRUE(
        run_tool({"xdotool", with_manager ? "windowactivate" : "windowfocus", xid_of(main_)}));
    ASSERT_TRUE(GuiSession::pump_until([&] { return focused(); }, 20s))
        << "the focus never came back";
    EXPECT_EQ(lan_begin()["ok"], true);

    if (!with_manager) return;  // without a manager nothing minimises a window
    ASSERT_TRUE(run_tool({"xdotool", "windowminimize", xid_of(main_)}));
    ASSERT_TRUE(GuiSession::pump_until([&] { return minimized(); }, 20s)) << "never minimised";
    EXPECT_TRUE(refused_for_foreground(lan_begin())) << "minimised";
    ASSERT_TRUE(run_tool({"xdotool", "windowactivate", xid_of(main_)}));
    EXPECT_TRUE(GuiSession::pump_until([&] { return focused() && !minimized(); }, 20s));
  }

  std::unique_ptr<GuiSession> page_;
  GtkWindow* main_ = nullptr;
  Point select_, text_, link_, image_;
};

// The child half of the Wayland case: the same window on the nested
// compositor the parent started.
TEST_F(WindowDesktop, DISABLED_OnWaylandChild) {
  ASSERT_FALSE(on_x11()) << "not on the nested compositor";
  // The engine's sandbox gives its web process the compositor's socket
  // from the runtime folder by name: the socket is linked into this
  // process's private one.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const char* socket = std::getenv("WAYLAND_DISPLAY");
  ASSERT_TRUE(runtime && socket);
  const auto linked = std::filesystem::path(runtime) / "wayland-test";
  ASSERT_EQ(link(socket, linked.c_str()), 0) << socket;
  setenv("WAYLAND_DISPLAY", "wayland-test", 1);
  open_window();
  a_select_list_keeps_the_focus();
}

// Nested Wayland (weston on the X display, its kiosk shell showing the
// window over the whole output): the select list holds the keyboard
// itself there, and the window still counts as focused.
TEST_F(WindowDesktop, OnANestedWaylandCompositorASelectListKeepsTheFocus) {
  if (!on_x11()) GTEST_SKIP() << "the parent runs on X";
  if (!have_tool("weston")) GTEST_SKIP() << "needs weston";
  const auto socket = GuiSession::scratch_dir() / "wayland-test";
  OtherProgram compositor({"weston", "--backend=x11-backend.so", "--shell=kiosk-shell.so",
                           "--idle-time=0", "--width=1080", "--height=700",
                           "--socket=" + socket.string()});
  ASSERT_TRUE(compositor.started());
  std::optional<std::string> host;
  wait_outside(
      [&] {
        host = run_tool({"xdotool", "search", "--onlyvisible", "--class", "^Weston Compositor$"});
        return host && !host->empty();
      },
      30s);
  ASSERT_TRUE(host && !host->empty()) << "the compositor never showed";
  const std::string host_window = host->substr(0, host->find('\n'));
  ASSERT_TRUE(run_tool({"xdotool", "windowfocus", "--sync", host_window}));

  // The child's report goes to a file: its engine processes may keep its
  // standard output open after it ends.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const auto report = GuiSession::scratch_dir() / "wayland-child.xml";
  const std::string output = "--gtest_output=xml:" + report.string();
  gchar** env = g_get_environ();
  env = g_environ_setenv(env, "GDK_BACKEND", "wayland", TRUE);
  env = g_environ_setenv(env, "WAYLAND_DISPLAY", socket.c_str(), TRUE);
  env = g_environ_setenv(env, "VELTARO_TEST_COMPOSITOR_WINDOW", host_window.c_str(), TRUE);
  const gchar* argv[] = {self.c_str(), "--gtest_also_run_disabled_tests",
                         "--gtest_filter=WindowDesktop.DISABLED_OnWaylandChild", output.c_str(),
                         nullptr};
  gint status = 0;
  const bool ran =
      g_spawn_sync(nullptr, const_cast<gchar**>(argv), env,
                   GSpawnFlags(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL), nullptr,
                   nullptr, nullptr, nullptr, &status, nullptr);
  g_strfreev(env);
  ASSERT_TRUE(ran);
  gchar* text = nullptr;
  g_file_get_contents(report.c_str(), &text, nullptr, nullptr);
  const std::string xml = text ? text : "";
  g_free(text);
  EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr)) << xml;
  EXPECT_NE(xml.find("tests=\"1\" failures=\"0\""), std::string::npos) << xml;
}

TEST_F(WindowDesktop, WithoutAWindowManagerPopupsKeepTheFocusAndAnotherProgramTakesIt) {
  if (!on_x11()) GTEST_SKIP() << "needs an X display";
  if (window_manager_running()) GTEST_SKIP() << "a window manager runs on this display";
  popups_keep_the_focus_and_other_programs_take_it(false);
}

TEST_F(WindowDesktop, UnderOpenboxPopupsKeepTheFocusAndAnotherProgramOrMinimisingTakesIt) {
  if (!on_x11()) GTEST_SKIP() << "needs an X display";
  if (!have_tool("openbox")) GTEST_SKIP() << "needs openbox";
  if (window_manager_running()) GTEST_SKIP() << "another window manager runs on this display";
  OtherProgram manager({"openbox", "--sm-disable"});
  ASSERT_TRUE(manager.started());
  ASSERT_TRUE(wait_outside([] { return window_manager_running(); }, 30s))
      << "openbox never started";
  popups_keep_the_focus_and_other_programs_take_it(true);
  // The manager goes with this test; the window before it.
  TearDown();
}

// What the context menu holds after the window's filter: recorded by a
// handler after the window's own, which shows nothing itself. A menu the
// filter emptied never reaches it.
struct MenuSeen {
  int emitted = 0;
  std::optional<std::vector<WebKitContextMenuAction>> shown;
};
gboolean record_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                     gpointer data) {
  auto& seen = *static_cast<MenuSeen*>(data);
  std::vector<WebKitContextMenuAction> actions;
  for (GList* i = webkit_context_menu_get_items(menu); i; i = i->next)
    actions.push_back(webkit_context_menu_item_get_stock_action(WEBKIT_CONTEXT_MENU_ITEM(i->data)));
  seen.shown = std::move(actions);
  return TRUE;
}
gboolean count_menu(GSignalInvocationHint*, guint, const GValue*, gpointer data) {
  ++static_cast<MenuSeen*>(data)->emitted;
  return TRUE;
}

TEST_F(WindowDesktop, TheContextMenuOffersOnlyEditingInputMethodAndSpellingItems) {
  if (!on_x11()) GTEST_SKIP() << "needs an X display";
  open_window();
  MenuSeen seen;
  const gulong handler =
      g_signal_connect(page_->view(), "context-menu", G_CALLBACK(record_menu), &seen);
  const guint signal = g_signal_lookup("context-menu", WEBKIT_TYPE_WEB_VIEW);
  const gulong hook = g_signal_add_emission_hook(signal, 0, count_menu, &seen, nullptr);

  const std::set<WebKitContextMenuAction> allowed = {
      WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION,  // a separator
      WEBKIT_CONTEXT_MENU_ACTION_COPY,
      WEBKIT_CONTEXT_MENU_ACTION_CUT,
      WEBKIT_CONTEXT_MENU_ACTION_PASTE,
      WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT,
      WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL,
      WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS,
      WEBKIT_CONTEXT_MENU_ACTION_UNICODE,
      WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI,
      WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS,
      WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND,
      WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING,
      WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING,
      WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR,
  };
  struct Case {
    const char* what;
    Point at;
    std::optional<WebKitContextMenuAction> must_have;  // none: no menu at all
  };
  const Case cases[] = {
      {"a link", link_, std::nullopt},
      {"an image", image_, std::nullopt},
      {"the page's background", {600, 600}, std::nullopt},
      {"a text area", text_, WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL},
  };
  for (const auto& c : cases) {
    seen = {};
    click(c.at, 3);
    ASSERT_TRUE(GuiSession::pump_until([&] { return seen.emitted > 0; }, 20s))
        << c.what << ": no context menu asked";
    GuiSession::pump_for(200ms);
    if (!c.must_have) {
      EXPECT_FALSE(seen.shown) << c.what << ": an emptied menu reached the screen";
      EXPECT_FALSE(popup_open(main_)) << c.what;
      continue;
    }
    ASSERT_TRUE(seen.shown) << c.what;
    EXPECT_NE(std::find(seen.shown->begin(), seen.shown->end(), *c.must_have), seen.shown->end())
        << c.what;
    for (auto a : *seen.shown)
      EXPECT_TRUE(allowed.contains(a)) << c.what << ": action " << a << " kept";
  }
  g_signal_remove_emission_hook(signal, hook);
  g_signal_handler_disconnect(page_->view(), handler);
}

// A menu open when its page goes (here with its web process) closes with
// it: left over the page loaded again, it would keep the keyboard's grab,
// the window would still count as focused and the first keys meant for
// another program would be lost.
TEST_F(WindowDesktop, AContextMenuClosesWithItsPage) {
  if (!on_x11()) GTEST_SKIP() << "needs an X display";
  open_window();
  int ends = 0;
  const gulong handler =
      g_signal_connect(page_->view(), "web-process-terminated",
                       G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason,
                                      gpointer n) { ++*static_cast<int*>(n); }),
                       &ends);
  click(text_, 3);
  ASSERT_TRUE(GuiSession::pump_until([&] { return popup_open(main_); }, 20s))
      << "no context menu opened";
  ASSERT_GT(kill_web_processes(), 0u) << "no web process found";
  ASSERT_TRUE(GuiSession::pump_until([&] { return ends > 0; }, 30s)) << "the page did not end";
  EXPECT_TRUE(GuiSession::pump_until([&] { return !popup_open(main_); }, 2s))
      << "the menu outlived its page";
  GdkDisplay* display = gdk_display_get_default();
  GdkDevice* keyboard = gdk_seat_get_keyboard(gdk_display_get_default_seat(display));
  EXPECT_TRUE(
      GuiSession::pump_until([&] { return !gdk_display_device_is_grabbed(display, keyboard); }, 2s))
      << "a grab was left behind";
  g_signal_handler_disconnect(page_->view(), handler);
}

}  // namespace
