#pragma once
// Shared pieces of the LAN command bodies: answers, the end of a failed
// step and the calling page's tasks.
#include <asio/experimental/awaitable_operators.hpp>

#include "keys.hpp"
#include "veltaro/core/native_lan/sessions.hpp"
#include "veltaro/shell/args.hpp"
#include "veltaro/shell/command.hpp"

namespace veltaro::core::native_lan::detail {

using shell::Json;

inline void answer_error(shell::Resolver& r, const LanError& e) { r.reject(lan_error_json(e)); }

// A step that failed after its claim ends its session: the page must begin
// a new one. A guard the step started but never bound is stopped too, so its
// watcher does not outlive the step.
void fail_step(NativeLanBroker& broker, LanSession& session,
               const EpochGuard* unbound_guard = nullptr);

// The window rules in the shape a command holds them. Every step then reads
// the broker, the operation id and the generation, in that order, and then
// its own arguments.
inline std::expected<void, LanError> lan_window_rule(const shell::Invoke&,
                                                     const shell::Window& window) {
  return require_main_window(window);
}
inline std::expected<void, LanError> lan_foreground_rule(const shell::Invoke&,
                                                         const shell::Window& window) {
  return require_foreground_main_window(window);
}

// A step of a session in the foreground: the rule, then the broker, the
// operation id, the generation and the step's own reads, and a body that is
// given the window to hold the rule again after its waits:
//   return step_command(std::move(inv), probe_body, shell::arg<std::string>(kKeyTicket));
template <class Body, class... More>
rt::Task<void> step_command(shell::Invoke inv, Body body, More... more) {
  return shell::command(
      std::move(inv), answer_error, lan_foreground_rule, shell::with_window(std::move(body)),
      shell::state<NativeLanBroker>(kBrokerField), shell::arg<std::string>(kKeyOperationId),
      shell::arg<std::string>(kKeyGeneration), std::move(more)...);
}

// The earlier of two instants.
inline rt::Clock::time_point earlier(rt::Clock::time_point a, rt::Clock::time_point b) {
  return a < b ? a : b;
}

}  // namespace veltaro::core::native_lan::detail
