#pragma once
// The application core without any toolkit: the context, managed state,
// plugins and setup hooks, the invoke key and page scripts, the app-scheme
// answers and the IPC router. The GTK layer puts a window around it.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "veltaro/shell/acl.hpp"
#include "veltaro/shell/assets.hpp"
#include "veltaro/shell/invoke.hpp"
#include "veltaro/shell/plugin.hpp"
#include "veltaro/shell/state.hpp"

namespace veltaro::shell {

// The page's origin and the IPC endpoint.
inline constexpr std::string_view kAppScheme = "app";
inline constexpr std::string_view kAppOrigin = "app://localhost";
inline constexpr std::string_view kIpcScheme = "ipc";
inline constexpr std::string_view kInvokeKeyHeader = "Veltaro-Invoke-Key";

struct WindowConfig {
  std::string label;
  std::string url;  // an asset path of the app scheme, e.g. "index.html"
  std::string title;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  // What the window shows in place of a page that keeps stopping, and the
  // label of its button that loads the page again.
  std::string stopped_message;
  std::string try_again_label;
};

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre, build;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string program_name;
  std::string authors;
  std::string description;
};

// Packaging settings: carried with the context, read by nothing at run time.
struct BundleSettings {
  struct Size {
    int width = 0, height = 0;
    bool operator==(const Size&) const = default;
  };
  struct Point {
    int x = 0, y = 0;
    bool operator==(const Point&) const = default;
  };
  std::string macos_minimum_system_version;
  std::string ios_minimum_system_version;
  struct DiskImage {
    Size window;
    Point app_position;
    Point applications_folder_position;
  } disk_image;
  struct Rpm {
    std::string release;
    std::uint32_t epoch = 0;
  } rpm;
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::string csp;  // the policy text, before the script hashes are added
  std::string dev_url;
  std::string frontend_dist;
  std::vector<std::string> icons;
  BundleSettings bundle;
  std::vector<std::uint8_t> default_icon_rgba;  // 32 x 32
  PackageInfo package;
  AclTable acl;
  std::shared_ptr<const AssetTable> assets;
};

// The policy sent with a page: "script-src" extended by the global script
// hashes and the page's own.
std::string policy_for_page(const AppContext& ctx, std::string_view page_path);

// One app-scheme answer.
struct AssetResponse {
  int status = 200;
  std::string mime;
  std::vector<std::uint8_t> body;
  std::optional<std::string> csp;  // set for HTML pages
};
AssetResponse serve_asset(const AppContext& ctx, std::string_view request_path);

// One call from the page over the IPC scheme, as the toolkit received it.
struct IpcRequest {
  std::string command;  // URL path without the leading "/", percent-decoded
  std::optional<std::string> key;
  std::optional<std::string> origin;
  std::vector<std::uint8_t> body;
};

// Most values one call's body may hold (every value and object key counts):
// far above what any command reads, and a bound on what a body of small
// values builds from its text.
inline constexpr std::size_t kMaxIpcValues = 100'000;

// The router's answers for a body that does not read as arguments.
inline constexpr std::string_view kInvalidBody = "invalid IPC body: expected a JSON object";
inline constexpr std::string_view kBodyTooDeep = "invalid IPC body: nested deeper than {} levels";
inline constexpr std::string_view kBodyTooManyValues = "invalid IPC body: more than {} values";

// The IPC answer status codes the page script understands.
inline constexpr int kIpcOk = 200;
inline constexpr int kIpcError = 400;
inline constexpr int kIpcForbidden = 403;

class Builder;

// A call's arguments as read from its body: parsed, or kept raw for a
// plugin that reads its own.
struct CallArguments {
  Json args = Json::object();
  std::shared_ptr<const RawArgs> raw;
};

class App : public std::enable_shared_from_this<App> {
 public:
  const AppContext& context() const { return *context_; }
  std::shared_ptr<const AppContext> context_ptr() const { return context_; }
  const std::shared_ptr<StateStore>& state() const { return state_; }
  const std::string& invoke_key() const { return invoke_key_; }

  // Page scripts injected at document start in the app origin's top frame,
  // in order: the IPC script, then each plugin's script in registration order.
  std::vector<std::string> init_scripts() const;

  // Routes one IPC call (main thread). The sink receives the one answer, from
  // any thread; a refused call is answered at once and runs nothing. The
  // same as refusal, read_arguments and route in turn.
  void handle_ipc(IpcRequest request, std::shared_ptr<Window> window,
                  std::shared_ptr<PageLink> page, Resolver::Sink sink);

  // The key and origin checks, made before the body is read: the refusal
  // text, or nothing when the call may go on.
  std::optional<std::string> refusal(const IpcRequest& request) const;
  // Reads the call's arguments from its body, then wipes the raw text (it
  // may hold a secret): the parsed object, or for a plugin that reads its
  // own arguments a private copy of the body, is all that is kept. Any
  // thread: a large body is read off the main thread.
  [[nodiscard]] std::expected<CallArguments, std::string> read_arguments(
      const std::string& command, std::span<std::uint8_t> body) const;
  // Any thread: whether the command's handler needs no main thread for it
  // (it only starts the command as a task of its page), so that the call may
  // be routed from any thread.
  bool runs_async(std::string_view command) const;
  // Routes a call whose key, origin and arguments passed: on the main
  // thread, or on any thread for a command that runs_async.
  void route(const std::string& command, CallArguments args, std::shared_ptr<Window> window,
             std::shared_ptr<PageLink> page, Resolver::Sink sink);

  // Adds a plugin after build (the toolkit's own core plugins), before the
  // first call is routed: the plugins are read from any thread after that.
  void add_core_plugin(Plugin plugin);

 private:
  friend class Builder;
  App() = default;
  // The command names a plugin that reads its own arguments.
  bool reads_raw_args(std::string_view command) const;
  std::shared_ptr<const AppContext> context_;
  std::shared_ptr<StateStore> state_;
  std::vector<Plugin> plugins_;
  InvokeHandler invoke_handler_;
  AsyncCommands invoke_async_;
  std::string invoke_key_;
};

class Builder {
 public:
  // Draws the per-launch invoke key (16 random bytes as 20 Z85 characters).
  Builder();
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    state_->manage(std::move(value));
    return *this;
  }
  Builder& plugin(Plugin p);
  Builder& setup(SetupHook hook);
  // The app's own commands; `runs_async` names those it only starts as tasks.
  Builder& invoke_handler(InvokeHandler handler, AsyncCommands runs_async = {});
  const std::shared_ptr<StateStore>& state() const { return state_; }
  const std::string& invoke_key() const { return invoke_key_; }

  // Runs every plugin's setup hook once (registration order), then the app's
  // own setup step. An error text when a hook fails.
  [[nodiscard]] std::expected<std::shared_ptr<App>, std::string> build(AppContext context);

 private:
  std::shared_ptr<StateStore> state_;
  std::vector<Plugin> plugins_;
  SetupHook setup_;
  InvokeHandler invoke_handler_;
  AsyncCommands invoke_async_;
  std::string invoke_key_;
};

// The page-side IPC script with the key and the platform name filled in.
std::string ipc_script(std::string_view invoke_key);

}  // namespace veltaro::shell
