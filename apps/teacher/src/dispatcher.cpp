// The command dispatcher: every app command of the page, by name, to its family.
#include <variant>

#include "veltaro/core/native_export.hpp"
#include "veltaro/core/native_export_share.hpp"
#include "veltaro/core/native_files.hpp"
#include "veltaro/core/native_lan/scan_commands.hpp"
#include "veltaro/core/native_lan/sessions.hpp"
#include "veltaro/core/native_photos.hpp"
#include "veltaro/core/native_print.hpp"
#include "veltaro/core/native_print_ios.hpp"
#include "veltaro/runtime/runtime.hpp"
#include "veltaro/sign_in/apple_sign_in_bridge.hpp"
#include "veltaro/teacher/app.hpp"

namespace veltaro::teacher {
namespace {

using SyncBody = void (*)(shell::Invoke);
using AsyncBody = rt::Task<void> (*)(shell::Invoke);

// One command: its page-visible name and its body. The variant records whether the body runs at
// once or as a task.
struct Row {
  std::string_view name;
  std::variant<SyncBody, AsyncBody> body;
};

// The app's commands in the order they are compared. Synchronous bodies run
// here on the main thread; asynchronous ones become a task nothing awaits.
namespace files = core::native_files;
namespace print = core::native_print;
namespace print_ios = core::native_print_ios;
namespace photos = core::native_photos;
namespace lan = core::native_lan;
namespace exporting = core::native_export;
// Each body's function type picks its variant alternative: a function returning void becomes
// SyncBody, one returning rt::Task<void> becomes AsyncBody. Lookups scan this array front to back
// and stop at the first equal name. A repeated name would leave its later row unreachable, and a
// name must match the page's command string exactly.
const Row kRows[] = {
    {"native_apple_sign_in_capabilities", sign_in::native_apple_sign_in_capabilities},
    {"native_apple_sign_in_authorize", sign_in::native_apple_sign_in_authorize},
    {"native_file_capabilities", files::native_file_capabilities},
    {"native_begin_file_operation", files::native_begin_file_operation},
    {"native_select_save_target", files::native_select_save_target},
    {"native_commit_save", files::native_commit_save},
    {"native_cancel_file_operation", files::native_cancel_file_operation},
    {"native_pick_images", files::native_pick_images},
    {"native_read_selected_image", files::native_read_selected_image},
    {"native_print_capabilities", print::native_print_capabilities},
    {"native_select_print_settings", print::native_select_print_settings},
    {"native_commit_print", print::native_commit_print},
    {"native_cancel_print", print::native_cancel_print},
    {"native_ios_print_capabilities", print_ios::native_ios_print_capabilities},
    {"native_ios_print_begin", print_ios::native_ios_print_begin},
    {"native_ios_print_prepare", print_ios::native_ios_print_prepare},
    {"native_ios_print_status", print_ios::native_ios_print_status},
    {"native_ios_print_present", print_ios::native_ios_print_present},
    {"native_ios_print_cancel", print_ios::native_ios_print_cancel},
    {"native_lan_capabilities", lan::native_lan_capabilities},
    {"native_lan_begin", lan::native_lan_begin},
    {"native_lan_discover", lan::native_lan_discover},
    {"native_lan_manual_target", lan::native_lan_manual_target},
    {"native_lan_probe", lan::native_lan_probe},
    {"native_lan_cancel", lan::native_lan_cancel},
    {"native_scan_capabilities", lan::native_scan_capabilities},
    {"native_scan_begin", lan::native_scan_begin},
    {"native_scan_prepare", lan::native_scan_prepare},
    {"native_scan_commit", lan::native_scan_commit},
    {"native_scan_read_result", lan::native_scan_read_result},
    {"native_scan_status", lan::native_scan_status},
    {"native_scan_cancel", lan::native_scan_cancel},
    {"native_photos_capabilities", photos::native_photos_capabilities},
    {"native_photos_begin", photos::native_photos_begin},
    {"native_photos_activate", photos::native_photos_activate},
    {"native_photos_status", photos::native_photos_status},
    {"native_photos_read", photos::native_photos_read},
    {"native_photos_cancel", photos::native_photos_cancel},
    {"native_camera_capabilities", photos::native_camera_capabilities},
    {"native_camera_begin", photos::native_camera_begin},
    {"native_camera_activate", photos::native_camera_activate},
    {"native_camera_status", photos::native_camera_status},
    {"native_camera_read", photos::native_camera_read},
    {"native_camera_cancel", photos::native_camera_cancel},
    {"native_export_capabilities", exporting::native_export_capabilities},
    {"native_export_begin", exporting::native_export_begin},
    {"native_export_prepare", exporting::native_export_prepare},
    {"native_export_status", exporting::native_export_status},
    {"native_export_present", exporting::native_export_present},
    {"native_export_cancel", exporting::native_export_cancel},
    {"native_share_capabilities", exporting::native_share_capabilities},
    {"native_share_begin", exporting::native_share_begin},
    {"native_share_prepare", exporting::native_share_prepare},
    {"native_share_status", exporting::native_share_status},
    {"native_share_present", exporting::native_share_present},
    {"native_share_cancel", exporting::native_share_cancel},
};

}  // namespace

// Linear search by exact name. On a match the Invoke is moved into the body, or into spawn_command
// for an asynchronous body, so after a true result the caller's invoke is moved-from. On false it
// is untouched.
bool dispatch_invoke(shell::Invoke& invoke) {
  for (const auto& row : kRows) {
    if (row.name != invoke.command) continue;
    // get_if yields null when the row holds the asynchronous alternative, so the else branch
    // handles AsyncBody.
    if (auto* sync = std::get_if<SyncBody>(&row.body)) {
      (*sync)(std::move(invoke));
    } else {
      shell::spawn_command(std::move(invoke), std::get<AsyncBody>(row.body));
    }
    return true;
  }
  return false;
}

// Forwards unchanged to dispatch_invoke.
bool dispatch_invoke_entry(shell::Invoke& invoke) { return dispatch_invoke(invoke); }

// Scans the same table. A name not in the table yields false, the same answer as a synchronous
// command.
bool dispatch_runs_async(std::string_view command) {
  for (const auto& row : kRows)
    if (row.name == command) return std::holds_alternative<AsyncBody>(row.body);
  return false;
}

}  // namespace veltaro::teacher
