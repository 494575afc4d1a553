// The program as the desktop meets it: one application per session (a
// second launch brings the first window forward and ends), a launch without
// a session bus still opens its window, Ctrl+Q and Ctrl+W end the program
// with status 0, F11 toggles full screen, and the X11 window carries the desktop entry's class and
// every icon size. Real executables, real key events (XTest through
// xdotool), a private session bus.
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "veltaro/testing/keyring_session.hpp"

extern char** environ;

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* kTitle = "^Veltaro Teacher$";

std::optional<std::string> run_tool(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  gchar* out = nullptr;
  gint status = 0;
  if (!g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out,
                    nullptr, &status, nullptr))
    return std::nullopt;
  std::string text = out ? out : "";
  g_free(out);
  if (!g_spawn_check_wait_status(status, nullptr)) return std::nullopt;
  return text;
}

std::vector<std::string> lines_of(const std::optional<std::string>& text) {
  std::vector<std::string> out;
  if (!text) return out;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

// Polls `probe` until it answers something; bounded generously, the CI
// machine is loaded.
template <class F>
auto poll(F probe, std::chrono::seconds timeout = 60s) -> decltype(probe()) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto got = probe()) return got;
    if (std::chrono::steady_clock::now() >= deadline) return {};
    std::this_thread::sleep_for(50ms);
  }
}

// The program in a process group of its own; whatever is left of it is
// killed with the object.
class Launch {
 public:
  Launch(const std::vector<std::string>& env, const fs::path& log) : log_(log) {
    std::vector<std::string> env_text = env;
    for (const char* keep : {"DISPLAY", "XAUTHORITY"})
      if (const char* v = std::getenv(keep)) env_text.push_back(std::string(keep) + "=" + v);
    env_text.push_back("NO_AT_BRIDGE=1");
    env_text.push_back("MESA_SHADER_CACHE_DISABLE=true");
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int out = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      const rlimit no_core{0, 0};
      setrlimit(RLIMIT_CORE, &no_core);
      dup2(out, STDOUT_FILENO);
      dup2(out, STDERR_FILENO);
      char* argv[] = {const_cast<char*>(VELTARO_TEACHER_EXE), nullptr};
      execve(argv[0], argv, envp.data());
      _exit(127);
    }
    close(out);
  }
  ~Launch() {
    if (!status_ && pid_ > 0) {
      kill(pid_, SIGKILL);
      wait_status(10s);
    }
    if (pid_ > 0) kill(-pid_, SIGKILL);  // the engine's processes
  }
  pid_t pid() const { return pid_; }

  std::optional<int> wait_status(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
      int status = 0;
      const pid_t got = waitpid(pid_, &status, WNOHANG);
      if (got == pid_) {
        status_ = status;
      } else if (got < 0 || std::chrono::steady_clock::now() >= deadline) {
        break;
      } else {
        std::this_thread::sleep_for(20ms);
      }
    }
    return status_;
  }
  bool exited_with(int code, std::chrono::milliseconds timeout) {
    auto s = wait_status(timeout);
    return s && WIFEXITED(*s) && WEXITSTATUS(*s) == code;
  }
  std::string output() const {
    std::ifstream in(log_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // The launch's visible main window, once it shows.
  std::optional<std::string> window(std::chrono::seconds timeout = 90s) const {
    return poll(
        [&]() -> std::optional<std::string> {
          auto found = lines_of(run_tool({"xdotool", "search", "--onlyvisible", "--pid",
                                          std::to_string(pid_), "--name", kTitle}));
          if (found.empty()) return std::nullopt;
          return found.front();
        },
        timeout);
  }

 private:
  fs::path log_;
  pid_t pid_ = -1;
  std::optional<int> status_;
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
    for (const char* tool : {"xdotool", "xprop", "xmessage"}) {
      gchar* path = g_find_program_in_path(tool);
      g_free(path);
      if (!path) GTEST_SKIP() << "needs " << tool;
    }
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
  GPid other = 0;
  const char* xmessage[] = {"xmessage",        "-name", "veltaro-other", "-geometry",
                            "300x100+700+600", "other", nullptr};
  ASSERT_TRUE(g_spawn_async(nullptr, const_cast<gchar**>(xmessage), nullptr,
                            GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr,
                            nullptr, &other, nullptr));
  struct EndOther {
    GPid pid;
    ~EndOther() {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  } end_other{other};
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

bool manager_running() {
  auto out = run_tool({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"});
  return out && out->find("window id") != std::string::npos;
}

// F11 asks the window manager for full screen and back.
TEST_F(DesktopProcess, F11TogglesFullScreen) {
  gchar* openbox = g_find_program_in_path("openbox");
  g_free(openbox);
  if (!openbox) GTEST_SKIP() << "needs openbox";
  if (manager_running()) GTEST_SKIP() << "another window manager runs on this display";
  veltaro::testing::KeyringSession session(
      veltaro::testing::KeyringOptions{.secret_service = false});
  const char* argv[] = {"openbox", "--sm-disable", nullptr};
  GPid manager = 0;
  ASSERT_TRUE(g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr,
                            GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr,
                            nullptr, &manager, nullptr));
  struct EndManager {
    GPid pid;
    ~EndManager() {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  } end_manager{manager};
  ASSERT_TRUE(poll([] { return manager_running(); })) << "openbox never started";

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

}  // namespace
