#pragma once
// The shell's own plugins: the URL opener, the dialogs and the file system
// (registered by the application), and the core plugins the shell adds to
// every application (app, window, webview, event, path, menu, image,
// resources).
#include <gtk/gtk.h>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "veltaro/shell/app.hpp"
#include "veltaro/shell/plugin.hpp"

namespace veltaro::shell::gtk {

// Texts the shell's plugins answer.
inline constexpr std::string_view kNotAvailable = "{} is not available on this platform";
inline constexpr std::string_view kOpenerRefused = "the opener only opens pages of {}";
inline constexpr std::string_view kOpenerFailed = "the system could not open the link: {}";
inline constexpr std::string_view kWindowGone = "the window is no longer available";
inline constexpr std::string_view kWindowNotFound = "window not found";

// Plugin names.
inline constexpr std::string_view kOpenerPlugin = "opener";
inline constexpr std::string_view kDialogPlugin = "dialog";
inline constexpr std::string_view kFsPlugin = "fs";

// True for the URLs the opener hands to the system: an https URL of the
// service host (default port, no user information) with a path.
bool opener_allows(std::string_view url);

// Hands an allowed URL to the system (main thread); an error text when the
// system could not open it.
using UrlLauncher =
    std::function<std::expected<void, std::string>(GtkWindow* parent, const std::string& url)>;
[[nodiscard]] std::expected<void, std::string> launch_with_system(GtkWindow* parent,
                                                                  const std::string& url);

// The opener: page script (links with target "_blank" or Ctrl/Shift held
// become "plugin:opener|open_url") and the command open_url.
Plugin opener_plugin(UrlLauncher launcher = launch_with_system);
// The dialogs: page script routing window.alert and window.confirm to the
// plugin's commands (confirm answers false at once); every command refused.
Plugin dialog_plugin();
// The file system: no page script; every command refused.
Plugin fs_plugin();

std::string opener_script();
std::string dialog_script();

// The core plugins, in the order the shell adds them; the application
// queries answer from the context.
std::vector<Plugin> core_plugins(std::shared_ptr<const AppContext> context);

}  // namespace veltaro::shell::gtk
