#pragma once
// The GTK 3 + WebKitGTK shell around the toolkit-free core: the window
// "main" with its web view, the app and IPC schemes, the page scripts, the
// navigation lock, the main-thread queue and the event loop.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "veltaro/shell/app.hpp"

namespace veltaro::shell::gtk {

// One square picture of the window's icon: `size` x `size` pixels of
// RGBA, rows top to bottom.
struct WindowIcon {
  int size = 0;
  std::span<const std::uint8_t> rgba;
};

struct ShellOptions {
  // The web process runs in its bubblewrap sandbox, where the system lets
  // it build one.
  bool sandbox = true;
  // The web process's memory bound in MiB (0: half the machine's memory, at
  // most 2 GiB) and how often it is measured (0: every 2 s); beyond the
  // bound the engine ends the process and the page is loaded again.
  unsigned memory_limit_mib = 0;
  double memory_poll_seconds = 0;
  // Called with the web view's context before the first page load; the
  // benchmarks use it to add a bare engine path beside the shell's.
  std::function<void(WebKitWebContext*, WebKitUserContentManager*)> before_load;
  // The window's icon at each size the program ships, beside the context's
  // 32 x 32 default; the pictures must outlive the window.
  std::vector<WindowIcon> icons;
};

// Installs the main-thread poster on the calling thread: one FIFO queue
// drained by one idle source of the default main context. Idempotent.
void install_main_thread();
// After the main loop has ended: work queued for the main thread, and any
// posted later, is dropped unrun.
void close_main_thread();

// What the shell adds to a built application before its window opens: the
// core plugins and, unless one is managed already (tests put a fake there),
// the GTK file-dialog facility.
void prepare_app(App& app);

class ShellWindow;
class ShellPage;

// The window "main" and its web view; lives on the main thread.
class MainWindow {
 public:
  // Creates the window from the context's first window record, registers
  // the schemes and page scripts and loads the window's page. The window
  // belongs to `application`, when one is given, from before it shows.
  static std::unique_ptr<MainWindow> open(std::shared_ptr<App> app, ShellOptions options = {},
                                          GtkApplication* application = nullptr);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  GtkWindow* gtk_window() const;
  WebKitWebView* web_view() const;
  std::shared_ptr<Window> window() const;
  const std::shared_ptr<App>& app() const;

  struct Impl;

 private:
  explicit MainWindow(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Initialises GTK, prepares the application, opens the window "main", runs
// the event loop until the window closes and answers the loop's exit code;
// the cause when the application cannot run (no display, no window). Main
// thread only.
//
// The program ends by its quit action (Ctrl+Q), by closing its window, or
// by SIGTERM, SIGINT or SIGHUP (a session that ends), all alike: the window
// goes at once, and the run answers once every file already being written
// is complete (rt::ExitHolds). While it waits, the program is no longer the
// session's instance.
//
// The program is one application on the session bus, named by the
// context's identifier: a second launch while one runs presents the first
// one's window and answers 0 without opening its own. Without a session bus
// every launch runs on its own.
[[nodiscard]] std::expected<int, std::string> run_app(std::shared_ptr<App> app,
                                                      ShellOptions options = {});

}  // namespace veltaro::shell::gtk
