// The program as a process: how it ends when it cannot run, what its child
// processes inherit, and how it ends when the user quits with a transfer
// still in flight or a save being written. Each case runs a fresh process
// under the test's display (the real executable, or this test program
// running the real start-up).
#include <fcntl.h>
#include <glib-unix.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "process_tools.hpp"
#include "veltaro/apple_http/test_seam.hpp"
#include "veltaro/build_config.hpp"
#include "veltaro/core/native_files_test_seam.hpp"
#include "veltaro/shell_gtk/shell.hpp"
#include "veltaro/teacher/app.hpp"
#include "veltaro/test/tls_server.hpp"
#include "veltaro/testing/keyring_session.hpp"
#include "veltaro/testing/temp_dir.hpp"

using namespace veltaro;
using namespace veltaro::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace vt = veltaro::test;

namespace {

// A private folder for the child processes' caches, settings and logs, and
// the environment they get: no session or accessibility bus (the engine's
// sandbox must not find a stale address on the display).
class Scratch {
 public:
  Scratch() {
    char pattern[] = "/tmp/veltaro-process-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    for (const char* sub : {"home", "cache", "data", "config", "state", "run"})
      fs::create_directories(dir_ / sub);
    fs::permissions(dir_ / "run", fs::perms::owner_all);
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  const fs::path& dir() const { return dir_; }
  std::map<std::string, std::optional<std::string>> env() const {
    return {{"HOME", (dir_ / "home").string()},
            {"XDG_CACHE_HOME", (dir_ / "cache").string()},
            {"XDG_DATA_HOME", (dir_ / "data").string()},
            {"XDG_CONFIG_HOME", (dir_ / "config").string()},
            {"XDG_STATE_HOME", (dir_ / "state").string()},
            {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_ / "run" / "no-session-bus").string()},
            {"NO_AT_BRIDGE", "1"},
            {"MESA_SHADER_CACHE_DISABLE", "true"},
            {"SSLKEYLOGFILE", std::nullopt}};
  }

 private:
  fs::path dir_;
};

std::vector<std::string> environment_of(pid_t pid) {
  std::vector<std::string> vars;
  const std::string text = proc_text(pid, "environ");
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\0', start);
    vars.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return vars;
}

bool has_display() { return std::getenv("DISPLAY") != nullptr; }

// The real start-up's options, with `script` run in the page once its
// document has loaded.
shell::gtk::ShellOptions with_page_script(std::string script) {
  shell::gtk::ShellOptions options;
  options.before_load = [script = std::move(script)](WebKitWebContext*,
                                                     WebKitUserContentManager* content) {
    WebKitUserScript* s =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, s);
    webkit_user_script_unref(s);
  };
  return options;
}

}  // namespace

TEST(AppProcess, WithoutADisplayTheRunSaysSoAndExitsWithStatusOne) {
  Scratch scratch;
  auto env = scratch.env();
  env["DISPLAY"] = std::nullopt;
  env["WAYLAND_DISPLAY"] = std::nullopt;
  Child app({VELTARO_TEACHER_EXE}, environment_with(env), scratch.dir() / "app.log");
  const auto status = app.wait_status(60s);
  const std::string out = app.output();
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << describe(status) << "\n"
                                                                         << out;
  EXPECT_EQ(out, "error while running the application: cannot open a display\n");
}

// The program's window is up: its web process runs and the program has
// not ended.
bool window_opened(Child& app) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline && !app.wait_status(0ms)) {
    for (pid_t p : descendants_of(app.pid()))
      if (proc_text(p, "cmdline").find("WebKitWebProcess") != std::string::npos)
        return !app.wait_status(1s);
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(AppProcess, TheWebViewsFoldersAreTheOwnersAlone) {
  if (!has_display()) GTEST_SKIP() << "needs a display";
  Scratch scratch;
  // One exists already, open to all, as an earlier version left it.
  const fs::path data = scratch.dir() / "data" / "veltaro-teacher";
  const fs::path cache = scratch.dir() / "cache" / "veltaro-teacher";
  fs::create_directories(data);
  fs::permissions(data, fs::perms::all);
  Child app({VELTARO_TEACHER_EXE}, environment_with(scratch.env()), scratch.dir() / "app.log");
  ASSERT_TRUE(window_opened(app)) << describe(app.wait_status(0ms)) << "\n" << app.output();
  for (const auto& dir : {data, cache}) {
    struct stat st {};
    ASSERT_EQ(lstat(dir.c_str(), &st), 0) << dir;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << dir;
  }
  kill(app.pid(), SIGTERM);
  app.wait_status(30s);
}

TEST(AppProcess, WithoutUserNamespacesTheWindowOpensWithoutTheSandbox) {
  if (!has_display()) GTEST_SKIP() << "needs a display";
  if (geteuid() != 0) GTEST_SKIP() << "needs root to map itself into a namespace";
  // A user namespace of its own in which no further one may be made: the
  // limit is that namespace's, the machine's stays as it is.
  Scratch scratch;
  Child app({"/usr/bin/unshare", "--user", "--map-root-user", "--mount", "/bin/sh", "-c",
             "echo 0 > /proc/sys/user/max_user_namespaces && exec \"$0\"", VELTARO_TEACHER_EXE},
            environment_with(scratch.env()), scratch.dir() / "app.log");
  ASSERT_TRUE(window_opened(app)) << describe(app.wait_status(0ms)) << "\n" << app.output();
  const std::string out = app.output();
  EXPECT_NE(
      out.find(
          "veltaro: user namespaces are not available; the web process runs without its sandbox\n"),
      std::string::npos)
      << out;
  EXPECT_EQ(out.find("dbus-proxy"), std::string::npos) << out;
  kill(app.pid(), SIGTERM);
  app.wait_status(30s);
}

TEST(AppProcess, NoChildProcessInheritsTheTlsKeyLogVariable) {
  if (!has_display()) GTEST_SKIP() << "needs a display";
  Scratch scratch;
  auto env = scratch.env();
  const fs::path key_log = scratch.dir() / "keys.log";
  env["SSLKEYLOGFILE"] = key_log.string();
  Child app({VELTARO_TEACHER_EXE}, environment_with(env), scratch.dir() / "app.log");

  // The engine's processes start while the window opens.
  std::vector<pid_t> engine;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline && !app.wait_status(0ms)) {
    engine.clear();
    for (pid_t p : descendants_of(app.pid()))
      if (proc_text(p, "cmdline").find("WebKitNetworkProcess") != std::string::npos)
        engine.push_back(p);
    if (!engine.empty()) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(engine.empty()) << describe(app.wait_status(0ms)) << "\n" << app.output();
  // A child caught between its fork and its exec still runs the app's own
  // image, and its environment block is the app's initial one: only what a
  // child was started with counts.
  std::error_code ec;
  const fs::path app_image =
      fs::read_symlink(fs::path("/proc") / std::to_string(app.pid()) / "exe", ec);
  for (pid_t p : descendants_of(app.pid())) {
    if (fs::read_symlink(fs::path("/proc") / std::to_string(p) / "exe", ec) == app_image) continue;
    for (const auto& var : environment_of(p))
      EXPECT_FALSE(var.starts_with("SSLKEYLOGFILE=")) << "process " << p;
  }
  kill(app.pid(), SIGTERM);
  app.wait_status(30s);
  EXPECT_FALSE(fs::exists(key_log));
}

// The child half of the quit test: the real start-up with the transport
// pointed at the parent's server, a page script that starts a long fetch,
// and the window closed (as the user closes it) when the parent says so.
TEST(AppProcess, DISABLED_QuitChild) {
  const char* port = std::getenv("VELTARO_QUIT_PORT");
  const char* ca = std::getenv("VELTARO_QUIT_CA");
  const char* fd = std::getenv("VELTARO_QUIT_FD");
  ASSERT_TRUE(port && ca && fd);
  apple_http::test::set_seam(static_cast<std::uint16_t>(std::atoi(port)), ca);
  g_unix_fd_add(
      std::atoi(fd), G_IO_IN,
      [](gint, GIOCondition, gpointer) -> gboolean {
        GList* windows = gtk_window_list_toplevels();
        for (GList* w = windows; w; w = w->next) gtk_window_close(GTK_WINDOW(w->data));
        g_list_free(windows);
        return G_SOURCE_REMOVE;
      },
      nullptr);
  // Four loops of requests, each on a new connection: the transfer thread
  // is inside TLS (handshakes, reads) the whole time.
  static const std::string script = R"(
    const ipc = window.__VELTARO_IPC__;
    const loop = async () => {
      for (;;) {
        const id = crypto.randomUUID();
        await ipc.invoke('plugin:system-http|prepare', { id });
        await ipc.invoke('plugin:system-http|fetch', { request: {
          id, url: ')" + std::string(build::SERVICE_ORIGIN) +
                                    R"(/api/ping', method: 'GET', headers: [],
          bodyBase64: null, timeoutMs: 15000 } }).catch(() => null);
      }
    };
    for (let i = 0; i < 4; ++i) loop();
  )";
  teacher::run(with_page_script(script));
}

TEST(AppProcess, QuittingWhileATransferRunsExitsWithTheLoopStatus) {
  if (!has_display()) GTEST_SKIP() << "needs a display";
  vt::TestCertificates certs(build::SERVICE_HOST);
  std::atomic<int> notify_fd{-1};
  std::atomic<int> answered{0};
  // Once a few requests have been answered the parent asks the child to
  // quit; the page keeps sending more.
  vt::TlsServer server(
      certs.leaf_cert_file(), certs.leaf_key_file(),
      [&](const vt::ReceivedRequest&, vt::TlsConnection& c) {
        c.send(vt::http_response(200, {{"Content-Type", "text/plain"}}, std::string(16384, 'x')));
        c.close_after();
        if (answered.fetch_add(1) + 1 == 16) {
          const int fd = notify_fd.load();
          if (fd >= 0 && write(fd, "q", 1) != 1) return;
        }
      });
  Scratch scratch;
  constexpr int kRuns = 6;
  for (int run = 0; run < kRuns; ++run) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    notify_fd = fds[1];
    auto env = scratch.env();
    env["VELTARO_QUIT_PORT"] = std::to_string(server.port());
    env["VELTARO_QUIT_CA"] = certs.ca_file();
    env["VELTARO_QUIT_FD"] = std::to_string(fds[0]);
    answered = 0;
    std::optional<int> status;
    std::string out;
    {
      Child app({"/proc/self/exe", "--gtest_also_run_disabled_tests",
                 "--gtest_filter=AppProcess.DISABLED_QuitChild"},
                environment_with(env), scratch.dir() / ("quit-" + std::to_string(run) + ".log"),
                fds[0]);
      status = app.wait_status(120s);
      out = app.output();
    }
    // The read end stays open until here, so a late notice never meets a
    // closed pipe.
    notify_fd = -1;
    close(fds[0]);
    close(fds[1]);
    EXPECT_GE(answered.load(), 16) << "run " << run << ": the requests did not reach the server\n"
                                   << out;
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << "run " << run << ": " << describe(status) << "\n"
        << out;
  }
}

// The child half of the save tests: the real start-up, and a page script
// that saves a 32 MiB document through the real save panel, answered here
// as a user answers it. The commit tells the parent on the socket when it
// starts writing and waits there until the parent answers.
TEST(AppProcess, DISABLED_SaveQuitChild) {
  const char* folder = std::getenv("VELTARO_SAVE_DIR");
  const char* socket = std::getenv("VELTARO_SAVE_SOCKET");
  ASSERT_TRUE(folder && socket);
  static const int parent = std::atoi(socket);
  static const std::string save_folder = folder;
  core::native_files::test::set_before_write([] {
    char go = 0;
    if (write(parent, "w", 1) != 1) return;
    while (read(parent, &go, 1) < 0 && errno == EINTR) {
    }
  });
  // A panel that has just opened may not take its answer yet: it is
  // answered again until it has gone.
  g_timeout_add(
      200,
      [](gpointer) -> gboolean {
        GList* all = gtk_window_list_toplevels();
        for (GList* l = all; l; l = l->next) {
          if (!GTK_IS_FILE_CHOOSER_DIALOG(l->data) || !gtk_widget_get_visible(GTK_WIDGET(l->data)))
            continue;
          gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(l->data), save_folder.c_str());
          gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(l->data), "marks.csv");
          gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_ACCEPT);
        }
        g_list_free(all);
        return G_SOURCE_CONTINUE;
      },
      nullptr);
  static const std::string script = R"(
    (async () => {
      const ipc = window.__VELTARO_IPC__;
      const operationId = crypto.randomUUID();
      const { generation } = await ipc.invoke('native_begin_file_operation', { operationId });
      const target = await ipc.invoke('native_select_save_target',
          { operationId, generation, filename: 'marks.csv', kind: 'csv' });
      const contentBase64 = btoa('a,b\n'.repeat(8 * 1024 * 1024));
      await ipc.invoke('native_commit_save',
          { operationId, generation, ticket: target.ticket, contentBase64 });
    })();
  )";
  teacher::run(with_page_script(script));
}

namespace {

// The visible main windows of a process.
std::vector<std::string> windows_of(pid_t pid) {
  return lines_of(run_tool({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid),
                            "--name", "^Veltaro Teacher$"}));
}

bool readable_within(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, static_cast<int>(timeout.count())) == 1;
}

}  // namespace

// The user quits, or the session ends, while a save is being written: the
// window goes at once, a launch meanwhile opens a window of its own, and the
// program ends with status 0 once the file is complete in place. Where the
// file system has no unnamed temporaries, no named one is left behind.
TEST(AppProcess, QuittingWhileASaveIsWrittenEndsWithTheFileComplete) {
  if (!has_display()) GTEST_SKIP() << "needs a display";
  if (!have_tool("xdotool")) GTEST_SKIP() << "needs xdotool";
  veltaro::testing::KeyringSession bus(veltaro::testing::KeyringOptions{.secret_service = false});
  std::string expected;
  for (int i = 0; i < 8 * 1024 * 1024; ++i) expected += "a,b\n";
  struct Case {
    const char* quit;
    bool named_temporaries;
    bool launch_meanwhile;
  } cases[] = {
      {"ctrl+q", false, true},
      {"ctrl+q", true, false},
      {"SIGTERM", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.quit) + (c.named_temporaries ? ", named temporaries" : ""));
    TempDir folder("veltaro-save-quit");
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    std::vector<std::string> env = bus.environment();
    for (const char* keep : {"DISPLAY", "XAUTHORITY"})
      if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
    for (const char* set :
         {"NO_AT_BRIDGE=1", "MESA_SHADER_CACHE_DISABLE=true", "GSETTINGS_BACKEND=memory"})
      env.push_back(set);
    std::vector<std::string> launch_env = env;
    env.push_back("VELTARO_SAVE_DIR=" + folder.path().string());
    env.push_back("VELTARO_SAVE_SOCKET=" + std::to_string(pair[1]));
    if (c.named_temporaries) env.push_back(std::string("LD_PRELOAD=") + VELTARO_REFUSE_TMPFILE);

    Child app({"/proc/self/exe", "--gtest_also_run_disabled_tests",
               "--gtest_filter=AppProcess.DISABLED_SaveQuitChild"},
              env, bus.root() / "save-quit.log", pair[1]);
    close(pair[1]);
    const int child = pair[0];
    char writing = 0;
    ASSERT_TRUE(readable_within(child, 120s) && read(child, &writing, 1) == 1)
        << "the save never started writing\n"
        << app.output();

    if (std::string_view(c.quit) == "SIGTERM") {
      kill(app.pid(), SIGTERM);
    } else {
      const auto window = windows_of(app.pid());
      ASSERT_FALSE(window.empty()) << app.output();
      ASSERT_TRUE(run_tool({"xdotool", "windowfocus", "--sync", window.front()}));
      ASSERT_TRUE(run_tool({"xdotool", "key", c.quit}));
    }
    EXPECT_TRUE(poll([&] { return windows_of(app.pid()).empty(); }, 30s))
        << "the window stayed while the file was written";
    // A session that ends may say so twice.
    if (std::string_view(c.quit) == "SIGTERM") kill(app.pid(), SIGTERM);
    EXPECT_FALSE(app.wait_status(200ms)) << "the program ended before the file was written\n"
                                         << app.output();
    if (c.named_temporaries) {
      bool temporary = false;
      for (const auto& entry : fs::directory_iterator(folder.path()))
        temporary |= entry.path().filename().string().starts_with(".veltaro-save.tmp");
      EXPECT_TRUE(temporary) << "the save did not take the named road";
    }
    if (c.launch_meanwhile) {
      Child next({VELTARO_TEACHER_EXE}, launch_env, bus.root() / "next.log");
      const auto window = poll(
          [&]() -> std::optional<std::string> {
            auto found = windows_of(next.pid());
            if (found.empty()) return std::nullopt;
            return found.front();
          },
          90s);
      ASSERT_TRUE(window) << "a launch while the first one finished found no window of its own\n"
                          << next.output();
      ASSERT_TRUE(run_tool({"xdotool", "windowfocus", "--sync", *window}));
      ASSERT_TRUE(run_tool({"xdotool", "key", "ctrl+q"}));
      EXPECT_TRUE(next.exited_with(0, 60s)) << next.output();
    }

    ASSERT_EQ(send(child, "g", 1, MSG_NOSIGNAL), 1);
    const auto status = app.wait_status(120s);
    close(child);
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << describe(status) << "\n"
        << app.output();
    EXPECT_TRUE(read_text(folder / "marks.csv") == expected)
        << "the saved file is not the document";
    std::vector<std::string> entries;
    for (const auto& entry : fs::directory_iterator(folder.path()))
      entries.push_back(entry.path().filename());
    EXPECT_EQ(entries, std::vector<std::string>{"marks.csv"});
  }
}
