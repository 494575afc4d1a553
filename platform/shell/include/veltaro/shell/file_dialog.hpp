#pragma once
// The file-dialog facility: a save panel and an open panel with one
// file-type filter. The panel is shown on the main thread; its completion is
// called on another thread, exactly once, or destroyed uncalled when the
// panel gave no answer (or was closed with its page).
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "veltaro/shell/invoke.hpp"

namespace veltaro::shell {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

// `page`: the page the panel is for; the panel closes when that page goes
// away, and one requested for a page already gone never opens.
struct SaveDialogRequest {
  std::shared_ptr<Window> parent;
  std::string title;
  std::string suggested_name;
  FileFilter filter;
  std::weak_ptr<PageLink> page = {};
};

struct OpenDialogRequest {
  std::shared_ptr<Window> parent;
  std::string title;
  FileFilter filter;
  bool multiple = false;  // files only, never folders
  std::weak_ptr<PageLink> page = {};
};

// nullopt: the user dismissed the panel.
using SaveCompletion = std::function<void(std::optional<std::filesystem::path>)>;
// nullopt: dismissed; otherwise the chosen paths in the panel's order.
using OpenCompletion = std::function<void(std::optional<std::vector<std::filesystem::path>>)>;

// Managed state: commands find it by type.
class FileDialogs {
 public:
  virtual ~FileDialogs() = default;
  // Any thread; the panel opens on the main thread.
  virtual void show_save(SaveDialogRequest request, SaveCompletion done) = 0;
  virtual void show_open(OpenDialogRequest request, OpenCompletion done) = 0;
};

}  // namespace veltaro::shell
