#include "veltaro/runtime/main_thread.hpp"
#include "veltaro/shell_gtk/file_dialogs.hpp"
#include "veltaro/shell_gtk/plugins.hpp"
#include "veltaro/shell_gtk/shell.hpp"

namespace veltaro::shell::gtk {

void prepare_app(App& app) {
  for (auto& p : core_plugins(app.context_ptr())) app.add_core_plugin(std::move(p));
  app.state()->try_manage<FileDialogs>(std::make_shared<GtkFileDialogs>());
}

std::expected<int, std::string> run_app(std::shared_ptr<App> app, ShellOptions options) {
  const AppContext& ctx = app->context();
  if (!g_get_prgname() && !ctx.package.program_name.empty()) g_set_prgname(ctx.package.program_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open a display"));
  g_set_application_name(ctx.product_name.c_str());
  install_main_thread();
  prepare_app(*app);

  auto window = MainWindow::open(app, std::move(options));
  if (!window) return std::unexpected(std::string("the application context declares no window"));
  g_signal_connect(window->gtk_window(), "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_main();
  close_main_thread();
  return 0;
}

}  // namespace veltaro::shell::gtk
