#include "veltaro/plugins/native_push_plugin.hpp"

#include <memory>

#include "veltaro/shell/args.hpp"
#include "veltaro/shell/command.hpp"
#include "veltaro/shell/state.hpp"

namespace veltaro::plugins {

using shell::Invoke;
using shell::Json;

namespace {

constexpr std::string_view kStateField = "state";

// The plugin's state is read though no command uses it: a missing one
// answers as the shell does.
constexpr auto kState = shell::state<PushState>(kStateField);

// A page channel argument as a read of the command's prologue.
struct ChannelRead {
  using value_type = shell::Channel;
  std::string_view key;
  [[nodiscard]] std::expected<shell::Channel, std::string> read(Invoke& inv) const {
    return shell::read_channel_arg(inv, key);
  }
};

rt::Task<void> answer_query(Invoke inv, std::string_view operation) {
  auto call = shell::read_call(inv, kState);
  if (!call) co_return shell::reject_text(*inv.resolver, call.error());
  auto& [window, state] = *call;
  if (auto ok = ensure_push_window(window->label()); !ok)
    co_return shell::reject_text(*inv.resolver, ok.error());
  inv.resolver->resolve(push_receipt_json(native_push_call(operation)));
}

template <class T>
rt::Task<void> accept_and_ignore(Invoke inv, std::string_view key) {
  auto call = shell::read_call(inv, kState, shell::arg<T>(key));
  if (!call) co_return shell::reject_text(*inv.resolver, call.error());
  auto& [window, state, value] = *call;
  if (auto ok = ensure_push_window(window->label()); !ok)
    co_return shell::reject_text(*inv.resolver, ok.error());
  // No push service stores a subscription or a switch in this build.
  inv.resolver->resolve(nullptr);
}

}  // namespace

std::string_view push_status_text(PushStatus status) {
  return kPushStatusTexts.at(static_cast<std::size_t>(status));
}

Json push_receipt_json(const PushReceipt& receipt) {
  Json out = Json::object();
  out[std::string(kPushKeyStatus)] = std::string(push_status_text(receipt.status));
  if (receipt.token) out[std::string(kPushKeyToken)] = *receipt.token;
  return out;
}

PushReceipt native_push_call(std::string_view /*operation*/) {
  return PushReceipt{PushStatus::Unsupported, {}};
}

std::expected<void, std::string_view> ensure_push_window(std::string_view label) {
  if (label != kPushWindowLabel) return std::unexpected(kPushErrWindow);
  return {};
}

bool reject_internal_invoke(Invoke& inv, std::string_view text) {
  shell::reject_text(*inv.resolver, text);
  return true;
}

namespace push {

rt::Task<void> get_token(Invoke inv) { return answer_query(std::move(inv), kPushOpGetToken); }

rt::Task<void> status(Invoke inv) { return answer_query(std::move(inv), kPushOpStatus); }

rt::Task<void> subscribe(Invoke inv) {
  auto call = shell::read_call(inv, kState, ChannelRead{kPushArgOnEvent});
  if (!call) co_return shell::reject_text(*inv.resolver, call.error());
  auto& [window, state, channel] = *call;
  auto allowed = ensure_push_window(window->label());
  // The channel is released either way: nothing is ever sent on it.
  { auto released = std::move(channel); }
  if (!allowed) co_return shell::reject_text(*inv.resolver, allowed.error());
  inv.resolver->resolve(nullptr);
}

rt::Task<void> unsubscribe(Invoke inv) {
  return accept_and_ignore<std::uint64_t>(std::move(inv), kPushArgChannelId);
}

rt::Task<void> set_enabled(Invoke inv) {
  return accept_and_ignore<bool>(std::move(inv), kPushArgEnabled);
}

}  // namespace push

bool push_invoke_handler(Invoke& inv) {
  using Body = rt::Task<void> (*)(Invoke);
  static constexpr std::pair<std::string_view, Body> kRoutes[] = {
      {kPushCmdGetToken, push::get_token},     {kPushCmdStatus, push::status},
      {kPushCmdSubscribe, push::subscribe},    {kPushCmdUnsubscribe, push::unsubscribe},
      {kPushCmdSetEnabled, push::set_enabled},
  };
  for (const auto& [name, body] : kRoutes) {
    if (inv.command == name) {
      shell::spawn_command(std::move(inv), body);
      return true;
    }
  }
  return false;
}

bool push_invoke_gate(Invoke& inv) {
  for (auto name : PUSH_COMMANDS) {
    if (inv.command == name) return push_invoke_handler(inv);
  }
  return reject_internal_invoke(inv, kPushErrUnsupportedCommand);
}

std::expected<void, std::string> push_setup(shell::AppHandle& app) {
  app.state().try_manage(std::make_shared<PushState>());
  return {};
}

shell::Plugin push_plugin() {
  // Every command starts a task; any other name is answered with a text.
  return shell::Plugin{
      std::string(kPushPluginName), std::nullopt, push_invoke_gate, push_setup, false,
      shell::every_command};
}

}  // namespace veltaro::plugins
