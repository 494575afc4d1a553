// The program's run: one GtkApplication under the program's identifier, its
// window, and the program's end.
#include <gdk/gdkwayland.h>
#include <glib-unix.h>
#include <signal.h>

#include <optional>
#include <vector>

#include "internal.hpp"
#include "veltaro/runtime/exit_holds.hpp"
#include "veltaro/runtime/main_thread.hpp"
#include "veltaro/shell_gtk/file_dialogs.hpp"
#include "veltaro/shell_gtk/plugins.hpp"
#include "veltaro/shell_gtk/shell.hpp"

namespace veltaro::shell::gtk {

void prepare_app(App& app) {
  for (auto& p : core_plugins(app.context_ptr())) app.add_core_plugin(std::move(p));
  app.state()->try_manage<FileDialogs>(std::make_shared<GtkFileDialogs>());
}

namespace {

// What one run holds while the application's loop turns.
struct Running {
  std::shared_ptr<App> app;
  ShellOptions options;
  std::unique_ptr<MainWindow> window;
  std::optional<std::string> failure;
};

// The first activation opens the window; each later one (a second launch
// handing over to this one) brings it forward.
void on_activate(GApplication* gapp, gpointer data) {
  auto& run = *static_cast<Running*>(data);
  if (run.window) {
    if (auto* open = static_cast<GtkWindow*>(run.window->window()->native_handle()))
      gtk_window_present(open);
    return;
  }
  // The window belongs to the application, which lives while it does.
  run.window = MainWindow::open(run.app, std::move(run.options), GTK_APPLICATION(gapp));
  if (!run.window) {
    // Nothing holds the application: its run ends at once.
    run.failure = "the application context declares no window";
    return;
  }
  install_app_actions(GTK_APPLICATION(gapp), run.window->gtk_window());
}

// A session that ends (a logout, a terminal's Ctrl+C) ends the program as
// its quit action does, so what is being written is finished.
gboolean on_end_signal(gpointer gapp) {
  quit_application(G_APPLICATION(gapp));
  return G_SOURCE_CONTINUE;
}

}  // namespace

std::expected<int, std::string> run_app(std::shared_ptr<App> app, ShellOptions options) {
  const AppContext& ctx = app->context();
  const std::string& program = ctx.package.program_name;
  if (!g_get_prgname() && !program.empty()) g_set_prgname(program.c_str());
  if (!gtk_init_check(nullptr, nullptr))
    return std::unexpected(std::string("cannot open a display"));
  // A Wayland desktop knows a window by its app id, which the toolkit takes
  // from the program's name when the window is first shown: there the name
  // is the application's identifier, as the desktop entry's is. (The web
  // view's folders keep the program's own name.)
  if (GDK_IS_WAYLAND_DISPLAY(gdk_display_get_default()) &&
      g_application_id_is_valid(ctx.identifier.c_str()))
    g_set_prgname(ctx.identifier.c_str());
  // The X11 window class is the program's name as it stands, so the desktop
  // entry's StartupWMClass matches it (GDK would capitalise it).
  if (!program.empty()) gdk_set_program_class(program.c_str());
  g_set_application_name(ctx.product_name.c_str());
  install_main_thread();
  prepare_app(*app);

  // One application per session under the program's identifier. Without
  // a session bus the application cannot register a name and runs on its
  // own, as a launch without uniqueness.
  const char* id =
      g_application_id_is_valid(ctx.identifier.c_str()) ? ctx.identifier.c_str() : nullptr;
  GtkApplication* gapp = gtk_application_new(id, G_APPLICATION_DEFAULT_FLAGS);
  Running run{std::move(app), std::move(options), nullptr, std::nullopt};
  g_signal_connect(gapp, "activate", G_CALLBACK(on_activate), &run);
  std::vector<guint> end_signals;
  for (int signal : {SIGTERM, SIGINT, SIGHUP})
    end_signals.push_back(g_unix_signal_add(signal, on_end_signal, gapp));
  const int status = g_application_run(G_APPLICATION(gapp), 0, nullptr);
  run.window.reset();
  // The application gives its name up with its last reference: a launch
  // from now on opens a window of its own while this run finishes.
  g_object_unref(gapp);
  // The loop no longer turns: what the display still has to hear of the
  // window's end is sent now, so it leaves the screen at once.
  gdk_display_flush(gdk_display_get_default());
  // The signals stay caught (and unanswered: nothing dispatches them now)
  // until what is being written is complete, so a second one cannot cut
  // the file short either.
  rt::ExitHolds::process().end_and_wait();
  for (guint source : end_signals) g_source_remove(source);
  close_main_thread();
  if (run.failure) return std::unexpected(std::move(*run.failure));
  return status;
}

}  // namespace veltaro::shell::gtk
