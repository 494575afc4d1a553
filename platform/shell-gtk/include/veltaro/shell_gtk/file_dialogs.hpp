#pragma once
// The file-dialog facility on GtkFileChooserNative.
#include <gio/gio.h>

#include <filesystem>
#include <vector>

#include "veltaro/shell/file_dialog.hpp"

namespace veltaro::shell::gtk {

// The paths of the panel's chosen files, in its order. A choice that has no
// local path stands as an empty path, so the command refuses it instead of
// the batch shrinking without a word.
std::vector<std::filesystem::path> chosen_paths(GSList* files);

// Panels open on the main thread, modal to the request's parent window.
// Completions run on the runtime's blocking pool, exactly once per panel
// that answers. The save panel does not confirm overwriting: the save
// command refuses existing files itself.
class GtkFileDialogs final : public FileDialogs {
 public:
  void show_save(SaveDialogRequest request, SaveCompletion done) override;
  void show_open(OpenDialogRequest request, OpenCompletion done) override;
};

}  // namespace veltaro::shell::gtk
