#include <cstdio>
#include <cstdlib>

#include "veltaro/teacher/app.hpp"
#include "veltaro/core/native_files_state.hpp"
#include "veltaro/core/native_lan/scan_bridge.hpp"
#include "veltaro/core/native_lan/sessions.hpp"
#include "veltaro/core/native_print.hpp"
#include "veltaro/plugins/native_push_plugin.hpp"
#include "veltaro/plugins/system_http_plugin.hpp"
#include "veltaro/shell_gtk/plugins.hpp"
#include "veltaro/shell_gtk/shell.hpp"
#include "veltaro/sign_in/apple_sign_in_bridge.hpp"
#include "veltaro/vault/vault_plugin.hpp"

namespace veltaro::teacher {

shell::Builder make_builder() {
  shell::Builder builder;

  // Managed brokers, in this order.
  builder.manage(std::make_shared<core::native_files::NativeFileBroker>());
  builder.manage(std::make_shared<core::native_print::NativePrintBroker>());
  builder.manage(std::make_shared<core::native_lan::NativeLanBroker>());
  builder.manage(std::make_shared<core::native_lan::NativeScanBroker>());
  // The sign-in commands look the bundle identifier up by type.
  builder.manage(std::make_shared<sign_in::BundleIdentity>(sign_in::BundleIdentity{std::string(kIdentifier)}));

  // Plugins, in this order.
  builder.plugin(shell::gtk::opener_plugin());
  builder.plugin(shell::gtk::dialog_plugin());
  builder.plugin(shell::gtk::fs_plugin());
  builder.plugin(vault::vault_plugin());
  builder.plugin(plugins::push_plugin());
  for (auto& p : internal_plugins()) builder.plugin(std::move(p));

  // The application's own setup step does nothing on this platform.
  builder.setup([](shell::AppHandle&) -> std::expected<void, std::string> { return {}; });
  builder.invoke_handler(dispatch_invoke_entry);
  builder.plugin(plugins::system_http_plugin());
  return builder;
}

void run() {
  auto builder = make_builder();
  auto context = build_context_on_thread(build_app_context, asset_table());
  if (!context) std::exit(kContextFailedStatus);
  auto app = builder.build(std::move(*context));
  if (!app) {
    std::fprintf(stderr, "error while running the application: %s\n", app.error().c_str());
    std::abort();
  }
  std::exit(shell::gtk::run_app(*app));
}

}  // namespace veltaro::teacher
