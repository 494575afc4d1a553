// The program's start: its brokers, plugins and dispatcher registered in order, the
// application context, the window and the loop, and the one way the process ends.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "veltaro/core/native_export.hpp"
#include "veltaro/core/native_files_state.hpp"
#include "veltaro/core/native_lan/scan_session.hpp"
#include "veltaro/core/native_lan/sessions.hpp"
#include "veltaro/core/native_photos.hpp"
#include "veltaro/core/native_print.hpp"
#include "veltaro/core/native_print_ios.hpp"
#include "veltaro/plugins/native_push_plugin.hpp"
#include "veltaro/plugins/system_http_plugin.hpp"
#include "veltaro/shell_gtk/plugins.hpp"
#include "veltaro/shell_gtk/shell.hpp"
#include "veltaro/sign_in/apple_sign_in_bridge.hpp"
#include "veltaro/teacher/app.hpp"
#include "veltaro/vault/vault_plugin.hpp"

namespace veltaro::teacher {

shell::Builder make_builder() {
  shell::Builder builder;

  // Managed brokers, in this order.
  builder.manage(std::make_shared<core::native_files::NativeFileBroker>());
  builder.manage(std::make_shared<core::native_print::NativePrintBroker>());
  builder.manage(std::make_shared<core::native_print_ios::NativeIOSPrintBroker>(
      core::native_print_ios::new_ios_print_broker(core::absent_host_clock())));
  builder.manage(std::make_shared<core::native_lan::NativeLanBroker>());
  builder.manage(std::make_shared<core::native_lan::NativeScanBroker>());
  {
    namespace photos = core::native_photos;
    builder.manage(std::make_shared<photos::NativePhotosBroker>(photos::NativePhotosBroker{
        photos::new_media_broker(core::absent_host_clock(), photos::PhotoKind::Photos)}));
    builder.manage(std::make_shared<photos::NativeCameraBroker>(photos::NativeCameraBroker{
        photos::new_media_broker(core::absent_host_clock(), photos::PhotoKind::Camera)}));
  }
  builder.manage(std::make_shared<core::native_export::NativeExportBroker>());
  // The sign-in commands look the bundle identifier up by type.
  builder.manage(
      std::make_shared<sign_in::BundleIdentity>(sign_in::BundleIdentity{std::string(kIdentifier)}));

  // Plugins, in this order.
  builder.plugin(shell::gtk::opener_plugin());
  builder.plugin(shell::gtk::dialog_plugin());
  builder.plugin(shell::gtk::fs_plugin());
  builder.plugin(vault::vault_plugin());
  builder.plugin(plugins::push_plugin());
  for (auto& p : internal_plugins()) builder.plugin(std::move(p));

  // The application's own setup step does nothing on this platform.
  builder.setup([](shell::AppHandle&) -> std::expected<void, std::string> { return {}; });
  builder.invoke_handler(dispatch_invoke_entry, dispatch_runs_async);
  builder.plugin(plugins::system_http_plugin());
  return builder;
}

namespace {

// The application could not be built or run: one line with the cause, and
// the program stops.
[[noreturn]] void running_failed(const std::string& cause) {
  std::fprintf(stderr, "error while running the application: %s\n", cause.c_str());
  std::abort();
}

// The window could not open (no display, say): one line with the cause and
// exit status 1. Nothing ran yet that a stop would need to show.
[[noreturn]] void start_failed(const std::string& cause) {
  std::fprintf(stderr, "error while running the application: %s\n", cause.c_str());
  end_process(1);
}

}  // namespace

void end_process(int status) {
  // The runtime's workers, the blocking pool and the transfer thread may
  // still be inside libraries (OpenSSL, libcurl) whose exit-time clean-up
  // would tear their state down under them: no exit handler or static
  // destructor runs. Pending operations end with the process.
  std::fflush(nullptr);
  std::_Exit(status);
}

void run(const shell::gtk::ShellOptions& options) {
  auto builder = make_builder();
  auto context = build_context_on_thread(build_app_context, asset_table());
  if (!context) end_process(kContextFailedStatus);
  auto app = builder.build(std::move(*context));
  if (!app) running_failed(app.error());
  auto with_icons = options;
  with_icons.icons = {{128, kWindowIcon128Rgba}, {256, kWindowIcon256Rgba}};
  auto status = shell::gtk::run_app(*app, with_icons);
  if (!status) start_failed(status.error());
  end_process(*status);
}

void run() { run(shell::gtk::ShellOptions{}); }

}  // namespace veltaro::teacher
