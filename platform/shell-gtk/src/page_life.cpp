// The life of the page around its web process: private folders for what the
// engine stores, the memory bound, the sandbox check, and what happens when
// the page goes away (a new document, or the web process's end).
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <string>

#include "internal.hpp"
#include "veltaro/shell_gtk/shell.hpp"

namespace veltaro::shell::gtk {
namespace {

using Clock = std::chrono::steady_clock;

// The engine's processes are bounded well below the machine's memory: half
// of it, never more than this.
constexpr unsigned kMemoryBoundMib = 2048;
// How often the web process measures itself against the bound.
constexpr double kMemoryPollSeconds = 2.0;
// A page that ends this often within the window is not loaded again by
// itself: the window shows that it stopped.
constexpr std::size_t kEndsBeforeMessage = 3;
constexpr auto kEndWindow = std::chrono::seconds(60);

constexpr const char* kStoppedChild = "stopped";
constexpr const char* kPageChild = "page";

const char* end_reason(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "the web process crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "the web process exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "the web process was ended";
  }
  return "the web process ended";
}

// Owner-only; a folder that exists is tightened, unless it is not ours or
// not a folder (a link is left alone: the engine will not use it as ours).
void private_folder(const std::string& path) {
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return;
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (fstat(fd, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 07777) != 0700)
    fchmod(fd, 0700);
  close(fd);
}

int probe_child(void*) { _exit(0); }

}  // namespace

struct ViewState::PageLife {
  std::weak_ptr<ViewState> state;
  std::string url;
  std::deque<Clock::time_point> ends;
  GtkStack* stack = nullptr;       // the view, or the message in its place
  GtkWidget* try_again = nullptr;  // the message's button
};

namespace {

void load_app_page(ViewState& s) {
  if (!s.view || !s.life) return;
  gtk_stack_set_visible_child_name(s.life->stack, kPageChild);
  webkit_web_view_load_uri(s.view, s.life->url.c_str());
}

void on_try_again(GtkButton*, gpointer data) {
  auto* life = static_cast<ViewState::PageLife*>(data);
  auto s = life->state.lock();
  if (!s) return;
  life->ends.clear();
  load_app_page(*s);
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  auto s = static_cast<std::weak_ptr<ViewState>*>(data)->lock();
  if (!s || !s->life) return;
  // The page is gone with its process.
  end_page(*s);

  auto& ends = s->life->ends;
  const auto now = Clock::now();
  ends.push_back(now);
  while (!ends.empty() && now - ends.front() > kEndWindow) ends.pop_front();
  if (ends.size() >= kEndsBeforeMessage) {
    std::fprintf(
        stderr, "veltaro: %s; the page stopped %zu times within a minute and is not loaded again\n",
        end_reason(reason), ends.size());
    gtk_stack_set_visible_child_name(s->life->stack, kStoppedChild);
    // The message answers the keyboard: Return or Space tries again.
    gtk_widget_grab_focus(s->life->try_again);
    gtk_widget_grab_default(s->life->try_again);
    return;
  }
  std::fprintf(stderr, "veltaro: %s; loading the page again\n", end_reason(reason));
  load_app_page(*s);
}

}  // namespace

void end_page(ViewState& s) {
  if (s.page) s.page->end();
  if (s.window) s.window->close_menus();
  ++s.page_generation;
}

void prepare_private_folders(const std::string& program_name) {
  if (program_name.empty()) return;
  for (const char* base : {g_get_user_data_dir(), g_get_user_cache_dir()}) {
    if (g_mkdir_with_parents(base, 0700) != 0) continue;
    private_folder(std::string(base) + "/" + program_name);
  }
}

bool user_namespaces_usable() {
  // The engine's sandbox needs a user namespace with mount and process
  // namespaces inside it; a child made with all three and ended at once
  // shows whether this system allows them.
  constexpr std::size_t kStack = 64 * 1024;
  auto* stack = static_cast<char*>(g_malloc(kStack));
  const pid_t child = clone(probe_child, stack + kStack,
                            CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWPID | SIGCHLD, nullptr);
  bool usable = false;
  if (child > 0) {
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    usable = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  g_free(stack);
  return usable;
}

WebKitWebContext* new_web_context(const ShellOptions& options, const std::string& program_name) {
  WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
  unsigned limit = options.memory_limit_mib;
  if (limit == 0) {
    const long pages = sysconf(_SC_PHYS_PAGES), page_size = sysconf(_SC_PAGESIZE);
    const unsigned long long half_mib =
        pages > 0 && page_size > 0
            ? static_cast<unsigned long long>(pages) * page_size / 2 / (1024 * 1024)
            : 0;
    limit = half_mib > 0
                ? static_cast<unsigned>(std::min<unsigned long long>(half_mib, kMemoryBoundMib))
                : kMemoryBoundMib;
  }
  webkit_memory_pressure_settings_set_memory_limit(memory, limit);
  // Releasing memory starts early; the process is ended at the bound.
  // (Each threshold must stay above the one before: set from the top.)
  webkit_memory_pressure_settings_set_kill_threshold(memory, 1.0);
  webkit_memory_pressure_settings_set_strict_threshold(memory, 0.75);
  webkit_memory_pressure_settings_set_conservative_threshold(memory, 0.5);
  webkit_memory_pressure_settings_set_poll_interval(
      memory, options.memory_poll_seconds > 0 ? options.memory_poll_seconds : kMemoryPollSeconds);
  // The engine would name its folders after the toolkit's program name,
  // which on Wayland is the application's identifier: they keep the
  // program's own name, and their layout (the HSTS store stays with the
  // data), so nothing stored before is lost.
  WebKitWebsiteDataManager* data = nullptr;
  if (!program_name.empty()) {
    const std::string data_dir = std::string(g_get_user_data_dir()) + "/" + program_name;
    const std::string cache_dir = std::string(g_get_user_cache_dir()) + "/" + program_name;
    data = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                           "base-cache-directory", cache_dir.c_str(),
                                           "hsts-cache-directory", data_dir.c_str(), nullptr);
  }
  auto* context =
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                      "memory-pressure-settings", memory, nullptr));
  webkit_memory_pressure_settings_free(memory);
  if (data) g_object_unref(data);

  if (options.sandbox) {
    if (user_namespaces_usable()) {
      webkit_web_context_set_sandbox_enabled(context, TRUE);
    } else {
      std::fprintf(
          stderr,
          "veltaro: user namespaces are not available; the web process runs without its sandbox\n");
    }
  }
  return context;
}

GtkWidget* page_container(const std::shared_ptr<ViewState>& state, std::string url,
                          const WindowConfig& config) {
  auto life = std::make_shared<ViewState::PageLife>();
  life->state = state;
  life->url = std::move(url);
  state->life = life;

  GtkWidget* stack = gtk_stack_new();
  life->stack = GTK_STACK(stack);
  gtk_stack_add_named(GTK_STACK(stack), GTK_WIDGET(state->view), kPageChild);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_widget_set_halign(box, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
  gtk_box_pack_start(GTK_BOX(box), gtk_label_new(config.stopped_message.c_str()), FALSE, FALSE, 0);
  GtkWidget* button = gtk_button_new_with_label(config.try_again_label.c_str());
  gtk_widget_set_halign(button, GTK_ALIGN_CENTER);
  gtk_widget_set_can_default(button, TRUE);
  life->try_again = button;
  gtk_box_pack_start(GTK_BOX(box), button, FALSE, FALSE, 0);
  gtk_stack_add_named(GTK_STACK(stack), box, kStoppedChild);
  // The life record goes with the state; the button reaches it while the
  // window lives, which the state outlives.
  g_signal_connect(button, "clicked", G_CALLBACK(on_try_again), life.get());

  g_signal_connect_data(
      state->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
      new std::weak_ptr<ViewState>(state),
      [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<ViewState>*>(data); },
      GConnectFlags(0));
  gtk_widget_show_all(stack);
  gtk_stack_set_visible_child_name(GTK_STACK(stack), kPageChild);
  return stack;
}

}  // namespace veltaro::shell::gtk
