#pragma once
// Plugins: a name, an optional page script, an invoke handler (its gate) and
// an optional setup hook run once while the application is built.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "veltaro/shell/invoke.hpp"
#include "veltaro/shell/state.hpp"

namespace veltaro::shell {

struct AppContext;

// What a setup hook is given: the managed state and the context.
class AppHandle {
 public:
  AppHandle(std::shared_ptr<StateStore> state, std::shared_ptr<const AppContext> context)
      : state_(std::move(state)), context_(std::move(context)) {}
  StateStore& state() const { return *state_; }
  const AppContext& context() const { return *context_; }

 private:
  std::shared_ptr<StateStore> state_;
  std::shared_ptr<const AppContext> context_;
};

using SetupHook = std::function<std::expected<void, std::string>(AppHandle&)>;

// Names the commands an invoke handler needs no main thread for: it starts
// them as tasks of their page (spawn_command), each body doing no work before
// it first runs on the runtime, or answers them at once with a text. Such a
// call may be routed from any thread; every other call is routed on the main
// thread.
using AsyncCommands = std::function<bool(std::string_view command)>;
// For a handler that treats every call so.
inline bool every_command(std::string_view) { return true; }

struct Plugin {
  std::string name;
  std::optional<std::string> init_script;
  InvokeHandler handler;
  SetupHook setup;  // may be empty
  // The shell hands the calls' bodies to the handler unparsed
  // (Invoke::raw_args), for a plugin whose arguments carry a secret that no
  // general-purpose reader may leave copies of. The plugin then answers
  // unreadable arguments itself.
  bool reads_raw_args = false;
  // The plugin's commands (without "plugin:<name>|") that may be routed from
  // any thread; empty when every call is routed on the main thread.
  AsyncCommands runs_async = {};
};

}  // namespace veltaro::shell
