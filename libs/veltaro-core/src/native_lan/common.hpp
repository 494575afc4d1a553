#pragma once
// Shared pieces of the LAN command bodies: answers and the end of a failed
// step.
#include <asio/experimental/awaitable_operators.hpp>

#include "veltaro/core/native_lan/sessions.hpp"
#include "veltaro/shell/args.hpp"

namespace veltaro::core::native_lan::detail {

using shell::Json;

inline constexpr std::string_view kBrokerField = "broker";
inline constexpr std::string_view kKeyOperationId = "operationId";
inline constexpr std::string_view kKeyGeneration = "generation";
inline constexpr std::string_view kKeyTicket = "ticket";
inline constexpr std::string_view kKeyAddress = "address";

inline void answer_text(shell::Resolver& r, const std::string& text) { r.reject(Json(text)); }
inline void answer_error(shell::Resolver& r, const LanError& e) { r.reject(lan_error_json(e)); }

// A step that failed after its claim ends its session: the page must begin
// a new one. A guard the step started but never bound is stopped too, so its
// watcher does not outlive the step.
void fail_step(NativeLanBroker& broker, LanSession& session,
               const EpochGuard* unbound_guard = nullptr);

// The arguments every step reads, in the order the bodies declare them.
struct StepArgs {
  std::shared_ptr<shell::Window> window;
  std::shared_ptr<NativeLanBroker> broker;
  std::string operation_id;
  std::string generation;
};
// Answers the shell's text and returns nullopt when an argument is missing.
std::optional<StepArgs> read_step_args(shell::Invoke& inv);

// The earlier of two instants.
inline rt::Clock::time_point earlier(rt::Clock::time_point a, rt::Clock::time_point b) {
  return a < b ? a : b;
}

}  // namespace veltaro::core::native_lan::detail
