// Start-up: from process start to the page's first script, for the shell
// (run_app with its schemes, scripts, policies and sandbox) and for a bare
// WebKitGTK window that loads the same page from a custom scheme.
//
//   xvfb-run -a shell_startup_bench [runs]
//
// The driver starts each child itself and hands it the start instant; the
// child reports when the page's first script reached the native side.
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "veltaro/shell_gtk/shell.hpp"
#include "veltaro/testing/gui.hpp"

// The parent's environment, copied into each child's environment block.
extern char** environ;

using namespace veltaro;

namespace {

// The script sits in the head, so it runs as soon as parsing reaches it, before the body.
const char* kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>start-up</title><script src="/first.js"></script></head>
<body><p>start-up</p></body></html>
)";
// In the shell the IPC object exists and the call goes through it; in the bare window the script
// posts to the "first" handler instead. Either way the child reports and ends.
const char* kFirst =
    R"(if (window.__VELTARO_IPC__) window.__VELTARO_IPC__.invoke('bench_first_script', {});
else window.webkit.messageHandlers.first.postMessage(1);
)";

// Monotonic nanoseconds, on a clock shared by all processes of the machine, so the parent's stamp
// can be compared in the child.
std::int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Prints the milliseconds since the parent's stamp, or -1 when the variable is missing; the flush
// comes first because _exit skips stdio teardown, and _exit keeps the program's own shutdown out
// of the measure.
[[noreturn]] void report_and_exit() {
  const char* t0 = std::getenv("VELTARO_BENCH_T0");
  double ms = t0 ? double(now_ns() - std::atoll(t0)) / 1e6 : -1;
  std::printf("%.1f\n", ms);
  std::fflush(stdout);
  _exit(0);
}

// Both children serve the same two files.
std::shared_ptr<const shell::AssetTable> assets() {
  return testing::make_asset_table({{"/index.html", kPage}, {"/first.js", kFirst}});
}

int child_shell() {
  shell::Builder b;
  b.invoke_handler([](shell::Invoke& inv) {
    // report_and_exit never returns, so the first script's call ends the process; every other
    // command is left unhandled.
    if (inv.command == "bench_first_script") report_and_exit();
    return false;
  });
  auto app = b.build(testing::test_context(assets(), {}));
  if (!app) return 1;
  // A run that cannot start counts as exit code 1.
  return shell::gtk::run_app(*app).value_or(1);
}

// Serves the table from the custom scheme: "/" maps to /index.html, and an unknown path gets an
// empty body rather than an error.
void on_bare_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* table = static_cast<const shell::AssetTable*>(data);
  std::string path = webkit_uri_scheme_request_get_path(request);
  auto bytes = table->get(path == "/" ? "/index.html" : path);
  if (!bytes) bytes.emplace();
  GBytes* body = g_bytes_new(bytes->data(), bytes->size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, g_bytes_get_size(body));
  // Only .js paths are served as JavaScript; everything else goes out as HTML.
  webkit_uri_scheme_response_set_content_type(
      response, path.ends_with(".js") ? "text/javascript" : "text/html");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(body);
}

int child_bare() {
  gtk_init(nullptr, nullptr);
  auto table = assets();
  WebKitWebContext* context = webkit_web_context_new();
  // The table's shared pointer lives in this frame until gtk_main returns, which keeps the raw
  // pointer handed to the handler valid.
  webkit_web_context_register_uri_scheme(context, "app", on_bare_request,
                                         const_cast<shell::AssetTable*>(table.get()), nullptr);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(content, "first");
  g_signal_connect(
      content, "script-message-received::first",
      G_CALLBACK(+[](WebKitUserContentManager*, JSCValue*, gpointer) { report_and_exit(); }),
      nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1080, 700);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, nullptr));
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "app://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

// Stamps the start time just before spawning, pipes the child's stdout back and reads the
// milliseconds it prints; -1 on any failure.
double run_child(const char* self, const char* mode) {
  int out[2];
  if (pipe(out) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string t0 = "VELTARO_BENCH_T0=" + std::to_string(now_ns());
  std::vector<char*> env;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "VELTARO_BENCH_T0=", 17) != 0) env.push_back(*e);
  env.push_back(t0.data());
  env.push_back(nullptr);
  char* args[] = {const_cast<char*>(self), const_cast<char*>("--child"), const_cast<char*>(mode),
                  nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, self, &actions, nullptr, args, env.data());
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's write end closed, read sees end of file if the child ends without printing.
  close(out[1]);
  if (rc != 0) return -1;
  char buf[64] = {};
  // One read is enough for the single short line the child prints.
  ssize_t n = read(out[0], buf, sizeof buf - 1);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return n > 0 ? std::atof(buf) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  // A child is started as "<self> --child <mode>"; any mode other than "shell" runs the bare
  // window.
  if (argc == 3 && std::strcmp(argv[1], "--child") == 0) {
    return std::strcmp(argv[2], "shell") == 0 ? child_shell() : child_bare();
  }
  int runs = argc > 1 ? std::atoi(argv[1]) : 9;
  // Children share the private folders a GUI session would use.
  testing::GuiSession::init_process();
  std::vector<double> shell, bare;
  // The results of these first runs are thrown away.
  run_child(argv[0], "shell");  // warm the caches once
  run_child(argv[0], "bare");
  for (int i = 0; i < runs; ++i) {
    shell.push_back(run_child(argv[0], "shell"));
    bare.push_back(run_child(argv[0], "bare"));
    std::printf("run %d: shell %.1f ms, bare %.1f ms\n", i + 1, shell.back(), bare.back());
  }
  std::sort(shell.begin(), shell.end());
  std::sort(bare.begin(), bare.end());
  // Upper middle for an even count of runs.
  double s = shell[shell.size() / 2], b = bare[bare.size() / 2];
  std::printf("\nmedian over %d runs: shell %.1f ms, bare %.1f ms, ratio %.2f\n", runs, s, b,
              s / b);
  return 0;
}
