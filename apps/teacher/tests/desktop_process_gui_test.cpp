// The program as the desktop meets it: one application per session (a
// second launch brings the first window forward and ends), a launch without
// a session bus still opens its window, Ctrl+Q and Ctrl+W end the program
// with status 0, F11 toggles full screen, and the X11 window carries the desktop entry's class and
// every icon size; on Wayland the window carries the program's identifier.
// Real executables, real key events (XTest through xdotool), a private
// session bus, a nested compositor.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "process_tools.hpp"
#include "veltaro/testing/keyring_session.hpp"

using namespace veltaro::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* kTitle = "^Veltaro Teacher$";

// The program in a process group of its own, with the session's
// environment and the display; whatever is left of it is killed with the
// object.
class Launch : public Child {
 public:
  Launch(const std::vector<std::string>& env, const fs::path& log)
      : Child({VELTARO_TEACHER_EXE}, with_display(env), log) {}

  // The launch's visible main window, once it shows; none once the launch
  // has ended without one.
  std::optional<std::string> window(std::chrono::seconds timeout = 90s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!wait_status(0ms)) {
      auto found = lines_of(run_tool({"xdotool", "search", "--onlyvisible", "--pid",
                                      std::to_string(pid()), "--name", kTitle}));
      if (!found.empty()) return found.front();
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

 private:
  static std::vector<std::string> with_display(std::vector<std::string> env) {
    for (const char* keep : {"DISPLAY", "XAUTHORITY"})
      if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
    env.push_back("NO_AT_BRIDGE=1");
    env.push_back("MESA_SHADER_CACHE_DISABLE=true");
    return env;
  }
};

std::vector<std::string> visible_windows() {
  return lines_of(run_tool({"xdotool", "search", "--onlyvisible", "--name", kTitle}));
}

std::optional<std::string> focused_window() {
  auto out = lines_of(run_tool({"xdotool", "getwindowfocus"}));
  if (out.empty()) return std::nullopt;
  return out.front();
}

// Real key events to whatever has the keyboard, after giving it to `window`.
bool press_keys(const std::string& window, const char* keys) {
  return run_tool({"xdotool", "windowfocus", "--sync", window}) &&
         run_tool({"xdotool", "key", keys});
}

int processes_of_the_program() {
  int n = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    if (fs::read_symlink(entry.path() / "exe", ec) == fs::path(VELTARO_TEACHER_EXE)) ++n;
  }
  return n;
}

class DesktopProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
    for (const char* tool : {"xdotool", "xprop", "xmessage"})
      if (!have_tool(tool)) GTEST_SKIP() << "needs " << tool;
  }
};

TEST_F(DesktopProcess, ASecondLaunchPresentsTheFirstWindowAndEnds) {
  // A session bus of the test's own, with nothing on it to activate.
  veltaro::testing::KeyringSession session(
      veltaro::testing::KeyringOptions{.secret_service = false});
  Launch first(session.environment(), session.root() / "first.log");
  const auto ours = first.window();
  ASSERT_TRUE(ours) << first.output();

  // Another program has the keyboard when the second launch comes.
  OtherProgram other(
      {"xmessage", "-name", "veltaro-other", "-geometry", "300x100+700+600", "other"});
  ASSERT_TRUE(other.started());
  const auto other_window = poll([]() -> std::optional<std::string> {
    auto found =
        lines_of(run_tool({"xdotool", "search", "--onlyvisible", "--classname", "veltaro-other"}));
    if (found.empty()) return std::nullopt;
    return found.front();
  });
  ASSERT_TRUE(other_window);
  ASSERT_TRUE(run_tool({"xdotool", "windowfocus", "--sync", *other_window}));
  ASSERT_NE(focused_window(), ours);

  Launch second(session.environment(), session.root() / "second.log");
  EXPECT_TRUE(second.exited_with(0, 90s)) << second.output();
  EXPECT_TRUE(poll([&] { return focused_window() == ours; }, 30s))
      << "the first window was not presented";
  EXPECT_EQ(visible_windows(), std::vector<std::string>{*ours});
  EXPECT_EQ(processes_of_the_program(), 1);
  EXPECT_FALSE(first.wait_status(0ms)) << "the first launch ended";

  ASSERT_TRUE(press_keys(*ours, "ctrl+q"));
  EXPECT_TRUE(first.exited_with(0, 60s)) << first.output();
}

TEST_F(DesktopProcess, WithoutASessionBusTheLaunchStillOpensItsWindow) {
  veltaro::testing::KeyringSession session(
      veltaro::testing::KeyringOptions{.secret_service = false});
  auto env = session.environment();
  for (auto& e : env)
    if (e.starts_with("DBUS_SESSION_BUS_ADDRESS="))
      e = "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (session.root() / "none").string();
  Launch app(env, session.root() / "app.log");
  const auto window = app.window();
  ASSERT_TRUE(window) << app.output();
  ASSERT_TRUE(press_keys(*window, "ctrl+w"));
  EXPECT_TRUE(app.exited_with(0, 60s)) << app.output();
}

// Each key ends the program the way the user expects, with status 0; the
// window it ends carries the desktop entry's class and every icon size.
TEST_F(DesktopProcess, CtrlQQuitsAndCtrlWClosesTheWindow) {
  veltaro::testing::KeyringSession session(
      veltaro::testing::KeyringOptions{.secret_service = false});
  for (const char* keys : {"ctrl+q", "ctrl+w"}) {
    Launch app(session.environment(), session.root() / (std::string(keys) + ".log"));
    const auto window = app.window();
    ASSERT_TRUE(window) << keys << "\n" << app.output();
    EXPECT_EQ(run_tool({"xprop", "-id", *window, "WM_CLASS"}),
              "WM_CLASS(STRING) = \"veltaro-teacher\", \"veltaro-teacher\"\n");
    const auto icons = run_tool({"xprop", "-len", "100000000", "-id", *window, "_NET_WM_ICON"});
    ASSERT_TRUE(icons);
    for (const char* size : {"Icon (32 x 32)", "Icon (128 x 128)", "Icon (256 x 256)"})
      EXPECT_NE(icons->find(size), std::string::npos) << size;
    ASSERT_TRUE(press_keys(*window, keys));
    EXPECT_TRUE(app.exited_with(0, 60s)) << keys << "\n" << app.output();
  }
}

// F11 asks the window manager for full screen and back.
TEST_F(DesktopProcess, F11TogglesFullScreen) {
  if (!have_tool("openbox")) GTEST_SKIP() << "needs openbox";
  if (window_manager_running()) GTEST_SKIP() << "another window manager runs on this display";
  veltaro::testing::KeyringSession session(
      veltaro::testing::KeyringOptions{.secret_service = false});
  OtherProgram manager({"openbox", "--sm-disable"});
  ASSERT_TRUE(manager.started());
  ASSERT_TRUE(poll([] { return window_manager_running(); })) << "openbox never started";

  Launch app(session.environment(), session.root() / "f11.log");
  const auto window = app.window();
  ASSERT_TRUE(window) << app.output();
  auto full_screen = [&] {
    auto state = run_tool({"xprop", "-id", *window, "_NET_WM_STATE"});
    return state && state->find("_NET_WM_STATE_FULLSCREEN") != std::string::npos;
  };
  ASSERT_TRUE(run_tool({"xdotool", "windowactivate", "--sync", *window}));
  ASSERT_FALSE(full_screen());
  ASSERT_TRUE(run_tool({"xdotool", "key", "F11"}));
  EXPECT_TRUE(poll(full_screen, 30s)) << "F11 did not make the window full screen";
  ASSERT_TRUE(run_tool({"xdotool", "key", "F11"}));
  EXPECT_TRUE(poll([&] { return !full_screen(); }, 30s)) << "F11 again did not end full screen";
  ASSERT_TRUE(press_keys(*window, "ctrl+q"));
  EXPECT_TRUE(app.exited_with(0, 60s)) << app.output();
}

// On a Wayland desktop the window is the desktop entry's: the toolkit names
// it by the program's identifier (read from the requests the program sends,
// WAYLAND_DEBUG, under a nested compositor), and the web view's folders keep
// their names.
TEST_F(DesktopProcess, OnWaylandTheWindowCarriesTheProgramsIdentifier) {
  if (!have_tool("weston")) GTEST_SKIP() << "needs weston";
  veltaro::testing::KeyringSession session(
      veltaro::testing::KeyringOptions{.secret_service = false});
  // The compositor's socket in the program's runtime folder, where the
  // engine's sandbox looks for it by name.
  const fs::path socket = session.root() / "run" / "wayland-veltaro";
  OtherProgram compositor({"weston", "--backend=x11-backend.so", "--shell=kiosk-shell.so",
                           "--idle-time=0", "--width=800", "--height=600",
                           "--socket=" + socket.string()});
  ASSERT_TRUE(compositor.started());
  ASSERT_TRUE(poll([&] { return fs::exists(socket); }, 30s)) << "the compositor never started";

  auto env = session.environment();
  for (const char* add : {"GDK_BACKEND=wayland", "WAYLAND_DISPLAY=wayland-veltaro",
                          "WAYLAND_DEBUG=client", "NO_AT_BRIDGE=1"})
    env.push_back(add);
  Child app({VELTARO_TEACHER_EXE}, env, session.root() / "wayland.log");
  const std::string request = ".set_app_id(";
  ASSERT_TRUE(poll([&] { return app.output().find(request) != std::string::npos; }, 90s))
      << "the window never named itself\n"
      << describe(app.wait_status(0ms));
  const std::string out = app.output();
  std::vector<std::string> named;
  for (auto at = out.find(request); at != std::string::npos; at = out.find(request, at + 1))
    named.push_back(out.substr(at + request.size(), out.find(')', at) - at - request.size()));
  EXPECT_EQ(named, std::vector<std::string>{"\"com.kestrix.veltaro.teacher\""});
  // The web view's data and cache keep the program's own name.
  for (const char* base : {"home/.local/share", "home/.cache"}) {
    EXPECT_TRUE(fs::is_directory(session.root() / base / "veltaro-teacher")) << base;
    EXPECT_FALSE(fs::exists(session.root() / base / "com.kestrix.veltaro.teacher")) << base;
  }
  kill(app.pid(), SIGTERM);
  EXPECT_TRUE(app.exited_with(0, 60s)) << describe(app.wait_status(0ms));
}

}  // namespace
