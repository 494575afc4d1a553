#pragma once
// The push plugin "veltaro-push": one stable interface for push
// notifications. This build has no push service behind it: the queries
// answer "unsupported" without a token, and subscribing, unsubscribing and
// switching push on or off check their caller and change nothing.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "veltaro/runtime/runtime.hpp"
#include "veltaro/shell/invoke.hpp"
#include "veltaro/shell/plugin.hpp"

namespace veltaro::plugins {

inline constexpr std::string_view kPushPluginName = "veltaro-push";

// Command names, in the order the gate and the router compare them.
inline constexpr std::string_view kPushCmdGetToken = "get_token";
inline constexpr std::string_view kPushCmdStatus = "status";
inline constexpr std::string_view kPushCmdSubscribe = "subscribe";
inline constexpr std::string_view kPushCmdUnsubscribe = "unsubscribe";
inline constexpr std::string_view kPushCmdSetEnabled = "set_enabled";
inline constexpr std::array<std::string_view, 5> PUSH_COMMANDS = {
    kPushCmdGetToken, kPushCmdStatus, kPushCmdSubscribe, kPushCmdUnsubscribe, kPushCmdSetEnabled};

inline constexpr std::string_view kPushErrUnsupportedCommand = "Unsupported push command";
inline constexpr std::string_view kPushErrWindow = "Push is unavailable to this window";
inline constexpr std::string_view kPushWindowLabel = "main";

// Operation names of the platform's push query.
inline constexpr std::string_view kPushOpGetToken = "getToken";
inline constexpr std::string_view kPushOpStatus = "status";

inline constexpr std::string_view kPushArgOnEvent = "onEvent";
inline constexpr std::string_view kPushArgChannelId = "channelId";
inline constexpr std::string_view kPushArgEnabled = "enabled";
inline constexpr std::string_view kPushKeyStatus = "status";
inline constexpr std::string_view kPushKeyToken = "token";

// Status codes 0 to 4 and their texts.
enum class PushStatus : std::uint8_t {
  Granted = 0,
  Denied = 1,
  Unsupported = 2,
  Unavailable = 3,
  Disabled = 4
};
inline constexpr std::array<std::string_view, 5> kPushStatusTexts = {
    "granted", "denied", "unsupported", "unavailable", "disabled"};
std::string_view push_status_text(PushStatus status);

// The plugin's managed state; it carries nothing in this build, its
// presence is what the commands look up.
struct PushState {};

// What the platform's push query answers.
struct PushReceipt {
  PushStatus status = PushStatus::Unsupported;
  std::optional<std::string> token;  // written only when present
};
shell::Json push_receipt_json(const PushReceipt& receipt);

// The platform's push query for an operation ("getToken", "status"); this
// build has no push service, so it answers "unsupported" without a token.
PushReceipt native_push_call(std::string_view operation);

// Accepts exactly the label "main".
[[nodiscard]] std::expected<void, std::string_view> ensure_push_window(std::string_view label);

// Answers the invoke with the text as a bare JSON string error; true.
bool reject_internal_invoke(shell::Invoke& inv, std::string_view text);

// The command bodies, each run as its own task.
namespace push {
rt::Task<void> get_token(shell::Invoke inv);
rt::Task<void> status(shell::Invoke inv);
rt::Task<void> subscribe(shell::Invoke inv);
rt::Task<void> unsubscribe(shell::Invoke inv);
rt::Task<void> set_enabled(shell::Invoke inv);
}  // namespace push

// Routes the five commands into tasks on the async runtime; false for any
// other name (unreachable behind the gate).
bool push_invoke_handler(shell::Invoke& inv);
// The handler registered for the plugin: names outside PUSH_COMMANDS
// answer "Unsupported push command".
bool push_invoke_gate(shell::Invoke& inv);
// Installs an empty PushState unless one is already managed.
[[nodiscard]] std::expected<void, std::string> push_setup(shell::AppHandle& app);

// The plugin as registered: name, no page script, the gate, push_setup.
shell::Plugin push_plugin();

}  // namespace veltaro::plugins
