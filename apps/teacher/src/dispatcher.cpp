#include <variant>

#include "veltaro/core/native_files.hpp"
#include "veltaro/core/native_lan/sessions.hpp"
#include "veltaro/core/native_print.hpp"
#include "veltaro/runtime/runtime.hpp"
#include "veltaro/sign_in/apple_sign_in_bridge.hpp"
#include "veltaro/teacher/app.hpp"

namespace veltaro::teacher {
namespace {

using SyncBody = void (*)(shell::Invoke);
using AsyncBody = rt::Task<void> (*)(shell::Invoke);

struct Row {
  std::string_view name;
  std::variant<SyncBody, AsyncBody> body;
};

// The app's commands in the order they are compared. Synchronous bodies run
// here on the main thread; asynchronous ones become a task nothing awaits.
namespace files = core::native_files;
namespace print = core::native_print;
namespace lan = core::native_lan;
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
    {"native_lan_capabilities", lan::native_lan_capabilities},
    {"native_lan_begin", lan::native_lan_begin},
    {"native_lan_discover", lan::native_lan_discover},
    {"native_lan_manual_target", lan::native_lan_manual_target},
    {"native_lan_probe", lan::native_lan_probe},
    {"native_lan_cancel", lan::native_lan_cancel},
};

}  // namespace

bool dispatch_invoke(shell::Invoke& invoke) {
  for (const auto& row : kRows) {
    if (row.name != invoke.command) continue;
    if (auto* sync = std::get_if<SyncBody>(&row.body)) {
      (*sync)(std::move(invoke));
    } else {
      rt::spawn_detached(std::get<AsyncBody>(row.body)(std::move(invoke)));
    }
    return true;
  }
  return false;
}

bool dispatch_invoke_entry(shell::Invoke& invoke) { return dispatch_invoke(invoke); }

}  // namespace veltaro::teacher
