#pragma once
// The teacher application: its compiled-in context, the registrations of
// start-up, the command dispatcher and the app's own plugin gates.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "veltaro/build_config.hpp"
#include "veltaro/shell/app.hpp"

namespace veltaro::shell::gtk {
struct ShellOptions;
}

namespace veltaro::teacher {

inline constexpr std::string_view kProductName = "Veltaro Teacher";
inline constexpr std::string_view kVersion = build::VERSION;
inline constexpr std::string_view kIdentifier = "com.kestrix.veltaro.teacher";
inline constexpr std::string_view kDevUrl = "http://127.0.0.1:5173/";  // never loaded
inline constexpr std::string_view kFrontendDist = "../../../web/apps/teacher/dist";
inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;
inline constexpr int kContextFailedStatus = 101;
// What the window says when its page keeps stopping, and its button's label.
inline constexpr std::string_view kPageStoppedText = "页面多次意外停止，已暂停自动重新加载。";
inline constexpr std::string_view kTryAgainText = "重新加载页面";

// The window's default icon, 32 x 32 straight RGBA, rendered at build time from
// the same picture as the installed icons.
extern const std::array<std::uint8_t, 32 * 32 * 4> kWindowIconRgba;
// The window's larger icons, at the other sizes the package installs.
extern const std::array<std::uint8_t, 128 * 128 * 4> kWindowIcon128Rgba;
extern const std::array<std::uint8_t, 256 * 256 * 4> kWindowIcon256Rgba;

// The content-security policy of the page, before the script hashes.
std::string content_security_policy();

// The capability tables of the window "main".
shell::AclTable permission_tables();

// Pure construction from constants.
shell::AppContext build_app_context(std::shared_ptr<const shell::AssetTable> assets);

// The embedded front end.
std::shared_ptr<const shell::AssetTable> asset_table();

// Builds the context on a thread with an 8 MiB stack and waits for it.
// nullopt (after one line on standard error) when building failed there.
std::optional<shell::AppContext> build_context_on_thread(
    std::function<shell::AppContext(std::shared_ptr<const shell::AssetTable>)> build,
    std::shared_ptr<const shell::AssetTable> assets);

// Start-up steps 1 to 6: the builder with every broker, plugin, the setup
// step and the dispatcher registered in order.
shell::Builder make_builder();

// Routes an app command by name; false when no command has that name.
bool dispatch_invoke(shell::Invoke& invoke);
bool dispatch_invoke_entry(shell::Invoke& invoke);
// Any thread: the app command only starts a task (routable off the main thread).
bool dispatch_runs_async(std::string_view command);

// The app's own command-less plugins and their shared pieces.
[[nodiscard]] std::expected<void, std::string> noop_plugin_setup(shell::AppHandle& app);
std::vector<shell::Plugin> internal_plugins();

// The whole program: never returns while the application lives; the
// process exits with the event loop's status.
[[noreturn]] void run();
// The same with shell options (tests and benchmarks add page hooks).
[[noreturn]] void run(const shell::gtk::ShellOptions& options);

// Blocks from this size up are mapped apart and returned when freed.
inline constexpr std::size_t kLargeBlockBytes = 128 * 1024;

// Sets the allocator so that memory a large call used goes back to the
// system after it. Once, at the start of main, before any thread exists.
void tune_allocator();

// Ends the process with `status` after flushing standard I/O, running no
// exit handler: threads still at work (a transfer in flight) never see
// their libraries cleaned up under them.
[[noreturn]] void end_process(int status);

}  // namespace veltaro::teacher
