#pragma once
// A real window with the real shell and web view, in the test process, under
// Xvfb: the application's page loads from its app scheme, the test evaluates
// page JavaScript and iterates the main loop until an answer or a time-out.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "veltaro/shell/app.hpp"
#include "veltaro/shell_gtk/shell.hpp"

namespace veltaro::testing {

using namespace std::chrono_literals;

// What the page's code answered: ok false when it threw or its promise
// rejected (value is then the thrown value, an Error as "Error: message").
struct PageAnswer {
  bool ok = false;
  shell::Json value;
};

class GuiSession {
 public:
  // Once per process, before anything else touches GTK or WebKit: points
  // HOME and XDG_* at a fresh private folder, initialises GTK and installs
  // the main-thread queue. Aborts with a clear message without a display.
  static void init_process();
  // The private folder of init_process.
  static const std::filesystem::path& scratch_dir();

  // Prepares the application as the shell's run does (core plugins; the GTK
  // file dialogs unless a facility is managed already) and opens its window.
  explicit GuiSession(std::shared_ptr<shell::App> app, shell::gtk::ShellOptions options = {});
  ~GuiSession();
  GuiSession(const GuiSession&) = delete;
  GuiSession& operator=(const GuiSession&) = delete;

  // Until the page has finished loading (false on time-out).
  bool wait_loaded(std::chrono::milliseconds timeout = 30s);

  // Runs `body` as the body of an async function in the page's main world
  // (await allowed) and answers its return value through JSON.stringify.
  // The error text when the evaluation itself failed or timed out.
  [[nodiscard]] std::expected<PageAnswer, std::string> run(std::string_view body,
                                                           std::chrono::milliseconds timeout = 15s);
  // run() that must succeed: the value, or a thrown test failure text.
  shell::Json value(std::string_view body, std::chrono::milliseconds timeout = 15s);

  // Iterates the main loop until `done` answers true (false on time-out).
  static bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  static void pump_for(std::chrono::milliseconds duration);
  // The longest the main loop went without a turn while `run` ran (`run`
  // iterates the loop itself, as run() and value() do).
  static std::chrono::steady_clock::duration longest_main_loop_gap(
      const std::function<void()>& run);

  // Writes what the web view shows as a PNG file (for looking at a failure).
  bool save_snapshot(const std::filesystem::path& png, std::chrono::milliseconds timeout = 10s);

  shell::gtk::MainWindow& window() { return *window_; }
  WebKitWebView* view() const { return window_->web_view(); }
  const std::shared_ptr<shell::App>& app() const { return app_; }
  std::string uri() const;

 private:
  std::shared_ptr<shell::App> app_;
  std::unique_ptr<shell::gtk::MainWindow> window_;
  std::shared_ptr<bool> loaded_;
};

}  // namespace veltaro::testing

namespace veltaro::testing {

// An asset table built at run time from (path, content) pairs.
std::shared_ptr<const shell::AssetTable> make_asset_table(
    const std::vector<std::pair<std::string, std::string>>& files,
    std::vector<std::string> global_script_hashes = {},
    std::map<std::string, std::vector<std::string>, std::less<>> page_script_hashes = {});

// The policy's hash source of a script text: "'sha256-<Base64>'".
std::string script_hash(std::string_view script);

// A context with the one window "main" (1080 x 700, at least 800 x 500)
// showing "index.html", the application's kind of policy for the service
// origin, the given assets and capability tables.
shell::AppContext test_context(std::shared_ptr<const shell::AssetTable> assets,
                               shell::AclTable acl);

}  // namespace veltaro::testing
