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
  // Main thread: closes the window's open menus (the view's context menu, a
  // select list), which would otherwise keep their grab over a new page.
  void close_menus();

  struct Snapshot;

 private:
  [[nodiscard]] std::expected<bool, std::string> flag(unsigned bit) const;
  std::string label_;
  GtkWindow* window_;  // main thread only
  std::shared_ptr<Snapshot> snapshot_;
};

class ShellPage;

// What the schemes, signals and page links share; main thread only.
struct ViewState {
  std::shared_ptr<App> app;
  WebKitWebView* view = nullptr;  // null once destroyed
  std::shared_ptr<ShellWindow> window;
  std::uint64_t page_generation = 0;  // counts committed page loads
  std::shared_ptr<ShellPage> page;    // the current page's link
  struct PageLife;
  std::shared_ptr<PageLife> life;  // the web process's ends (page_life.cpp)
};

// ------------------------------------------------------ the page's life

// Creates the web view's data and cache folders (named after the program),
// owner-only, and tightens them when they exist already.
void prepare_private_folders(const std::string& program_name);
// Whether this system lets the engine build its sandbox (user namespaces).
bool user_namespaces_usable();
struct ShellOptions;
// The web view's context: its data and cache folders, named after the
// program whatever the toolkit's name for it, the memory bound of its web
// processes, and their sandbox where the system allows one (else one line
// on standard error).
WebKitWebContext* new_web_context(const ShellOptions& options, const std::string& program_name);
// The current page went away (a new document, its web process's end, the
// window's end): what it held ends, its menus close, and messages meant for
// it are not delivered to the next one.
void end_page(ViewState& state);
// What the window holds around the view: the view, and the message shown
// in its place when the page keeps stopping. Follows the web process's
// ends: the page goes with its process and is loaded again at once; after a
// few ends within a minute the message, with a way to try again, instead.
// The message and its button read the window's texts.
GtkWidget* page_container(const std::shared_ptr<ViewState>& state, std::string page_url,
                          const WindowConfig& config);

// Channel messages to one page load of the view; dropped once the view
// shows another page (its channels are gone with the old page). The page's
// running commands and its panels end with it.
class ShellPage final : public PageLink {
 public:
  ShellPage(std::weak_ptr<ViewState> state, std::uint64_t generation)
      : state_(std::move(state)), generation_(generation), tasks_(rt::TaskScope::create()) {}
  ~ShellPage() override { tasks_->end(); }
  void send_channel(std::uint32_t channel_id, const Json& message) override;
  std::shared_ptr<rt::TaskScope> tasks() const override { return tasks_; }
  // The page went away: its commands are dropped, its panels close.
  void end() { tasks_->end(); }

 private:
  std::weak_ptr<ViewState> state_;
  std::uint64_t generation_;
  std::shared_ptr<rt::TaskScope> tasks_;
};

// "app://localhost/..." exactly: the app scheme, the host, no port, no user.
bool is_app_url(const char* uri);

// The JSON text of a value, safe to embed in a script (ASCII only, invalid
// UTF-8 replaced).
std::string json_for_script(const Json& value);

// The program's actions on the application and its window, with their keys:
// quit (Ctrl+Q), close the window (Ctrl+W), full screen (F11).
void install_app_actions(GtkApplication* app, GtkWindow* window);
// Ends the program as its quit action does: every window closes and the
// application's loop ends.
void quit_application(GApplication* app);

// The window's icon: the 32 x 32 default and every further size given.
void set_window_icons(GtkWindow* window, std::span<const std::uint8_t> default_rgba,
                      std::span<const WindowIcon> more);

// Keeps only the items of a page's context menu that work in this window.
void filter_context_menu(WebKitContextMenu* menu);
// The view's context menu is filtered so; an empty one is not shown.
void connect_context_menu(WebKitWebView* view);

}  // namespace veltaro::shell::gtk
