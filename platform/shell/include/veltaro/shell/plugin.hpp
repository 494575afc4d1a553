#pragma once
// Plugins: a name, an optional page script, an invoke handler (its gate) and
// an optional setup hook run once while the application is built.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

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
};

}  // namespace veltaro::shell
