#pragma once
// Pieces shared by the GTK shell's sources.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "veltaro/shell/app.hpp"
#include "veltaro/shell/invoke.hpp"
#include "veltaro/shell_gtk/shell.hpp"

namespace veltaro::shell::gtk {

// Largest IPC request body read (a 32 MiB document as Base64 fits).
inline constexpr std::size_t kMaxIpcBody = 64u * 1024 * 1024;
// Bodies up to this size are read and parsed on the main thread; larger ones
// on the blocking pool, so a large document never stalls the window.
inline constexpr std::size_t kMainThreadBody = 64u * 1024;

inline constexpr std::string_view kAppHost = "localhost";

// The window "main" as the core sees it. Its state (visible, focused,
// minimised, the page's address) is kept by the main thread from the
// toolkit's own notifications, so a query from any thread answers at once
// and never waits for the main thread.
class ShellWindow final : public Window {
 public:
  // Main thread: follows `window` and the web view it shows from now on.
  ShellWindow(std::string label, GtkWindow* window, WebKitWebView* view);
  const std::string& label() const override { return label_; }
  [[nodiscard]] std::expected<bool, std::string> is_visible() const override;
  [[nodiscard]] std::expected<bool, std::string> is_focused() const override;
  [[nodiscard]] std::expected<bool, std::string> is_minimized() const override;
  [[nodiscard]] std::expected<std::string, std::string> current_url() const override;
  void* native_handle() const override { return window_; }

  // Main thread: the window, or null once it was destroyed.
  GtkWindow* gtk() const { return window_; }
  // Main thread: the window was destroyed; every query answers that it is gone.
  void forget();

  struct Snapshot;

 private:
  [[nodiscard]] std::expected<bool, std::string> flag(unsigned bit) const;
  std::string label_;
  GtkWindow* window_;  // main thread only
  std::shared_ptr<Snapshot> snapshot_;
};

// What the schemes, signals and page links share; main thread only.
struct ViewState {
  std::shared_ptr<App> app;
  WebKitWebView* view = nullptr;  // null once destroyed
  std::shared_ptr<ShellWindow> window;
  std::uint64_t page_generation = 0;  // counts committed page loads
  std::shared_ptr<PageLink> page;     // the current page's link
};

// Channel messages to one page load of the view; dropped once the view
// shows another page (its channels are gone with the old page).
class ShellPage final : public PageLink {
 public:
  ShellPage(std::weak_ptr<ViewState> state, std::uint64_t generation)
      : state_(std::move(state)), generation_(generation) {}
  void send_channel(std::uint32_t channel_id, const Json& message) override;

 private:
  std::weak_ptr<ViewState> state_;
  std::uint64_t generation_;
};

// "app://localhost/..." exactly: the app scheme, the host, no port, no user.
bool is_app_url(const char* uri);

// The JSON text of a value, safe to embed in a script (ASCII only, invalid
// UTF-8 replaced).
std::string json_for_script(const Json& value);

// The program's actions on the application and its window, with their keys:
// quit (Ctrl+Q), close the window (Ctrl+W), full screen (F11).
void install_app_actions(GtkApplication* app, GtkWindow* window);

// The window's icon: the 32 x 32 default and every further size given.
void set_window_icons(GtkWindow* window, std::span<const std::uint8_t> default_rgba,
                      std::span<const WindowIcon> more);

// Keeps only the items of a page's context menu that work in this window.
void filter_context_menu(WebKitContextMenu* menu);
// The view's context menu is filtered so; an empty one is not shown.
void connect_context_menu(WebKitWebView* view);

}  // namespace veltaro::shell::gtk
