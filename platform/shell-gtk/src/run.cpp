#include <optional>

#include "internal.hpp"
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
  run.window = MainWindow::open(run.app, std::move(run.options));
  if (!run.window) {
    // Nothing holds the application: its run ends at once.
    run.failure = "the application context declares no window";
    return;
  }
  // The application lives while its window does.
  gtk_application_add_window(GTK_APPLICATION(gapp), run.window->gtk_window());
  install_app_actions(GTK_APPLICATION(gapp), run.window->gtk_window());
}

}  // namespace

std::expected<int, std::string> run_app(std::shared_ptr<App> app, ShellOptions options) {
  const AppContext& ctx = app->context();
  const std::string& program = ctx.package.program_name;
  if (!g_get_prgname() && !program.empty()) g_set_prgname(program.c_str());
  if (!gtk_init_check(nullptr, nullptr))
    return std::unexpected(std::string("cannot open a display"));
  // The X11 window class is the program's name as it stands, so the desktop
  // entry's StartupWMClass matches it (GDK would capitalise it).
  if (!program.empty()) gdk_set_program_class(program.c_str());
  g_set_application_name(ctx.product_name.c_str());
  install_main_thread();
  prepare_app(*app);

  // One application per session under the program's identifier; on Wayland
  // the toolkit gives the window that same id, the desktop entry's. Without
  // a session bus the application cannot register a name and runs on its
  // own, as a launch without uniqueness.
  const char* id =
      g_application_id_is_valid(ctx.identifier.c_str()) ? ctx.identifier.c_str() : nullptr;
  GtkApplication* gapp = gtk_application_new(id, G_APPLICATION_DEFAULT_FLAGS);
  Running run{std::move(app), std::move(options), nullptr, std::nullopt};
  g_signal_connect(gapp, "activate", G_CALLBACK(on_activate), &run);
  const int status = g_application_run(G_APPLICATION(gapp), 0, nullptr);
  run.window.reset();
  g_object_unref(gapp);
  close_main_thread();
  if (run.failure) return std::unexpected(std::move(*run.failure));
  return status;
}

}  // namespace veltaro::shell::gtk
