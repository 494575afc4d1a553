#pragma once
// The file commands the dispatcher routes: saving a generated document to a
// new file and picking homework images, inside one file operation.
//
// Synchronous commands answer through inv.resolver before they return;
// asynchronous ones are tasks the dispatcher spawns and nothing awaits.
// Managed state read: NativeFileBroker, and shell::FileDialogs for the two
// panel commands (a test build replaces it with a fake).
#include <string>

#include "veltaro/core/native_files_state.hpp"
#include "veltaro/runtime/runtime.hpp"
#include "veltaro/shell/args.hpp"
#include "veltaro/shell/invoke.hpp"

namespace veltaro::shell {
// The argument "kind": exactly "pdf" or "csv".
template <>
struct ArgReader<core::native_files::SaveKind> {
  [[nodiscard]] static std::expected<core::native_files::SaveKind, std::string> read(const Json& v);
};
}  // namespace veltaro::shell

namespace veltaro::core::native_files {

// Synchronous (main thread).
void native_file_capabilities(shell::Invoke inv);
void native_begin_file_operation(shell::Invoke inv);
void native_cancel_file_operation(shell::Invoke inv);
void native_read_selected_image(shell::Invoke inv);

// Asynchronous (spawned on the async runtime).
rt::Task<void> native_select_save_target(shell::Invoke inv);
rt::Task<void> native_commit_save(shell::Invoke inv);
rt::Task<void> native_pick_images(shell::Invoke inv);

// The calling window must be labelled "main".
[[nodiscard]] std::expected<void, FileError> require_main_window_files(const shell::Window& window);

}  // namespace veltaro::core::native_files
