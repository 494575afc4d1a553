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

// The family's answers: a JSON value, or one of its texts.
using Answer = std::expected<Json, std::string_view>;

std::expected<void, std::string_view> from_push_window(const Invoke& /*inv*/,
                                                       const shell::Window& window) {
  return ensure_push_window(window.label());
}

rt::Task<Answer> token_body(std::shared_ptr<PushState> /*state*/) {
  co_return push_receipt_json(native_push_call(kPushOpGetToken));
}
rt::Task<Answer> status_body(std::shared_ptr<PushState> /*state*/) {
  co_return push_receipt_json(native_push_call(kPushOpStatus));
}

// No push service stores a subscription or a switch in this build, and
// nothing is ever sent on a subscribed channel: it is released when the
// body ends.
template <class T>
rt::Task<Answer> accept_and_ignore(std::shared_ptr<PushState> /*state*/, T /*value*/) {
  co_return Json(nullptr);
}

template <class Body, class... Reads>
rt::Task<void> push_command(Invoke inv, Body body, Reads... reads) {
  return shell::command(std::move(inv), shell::reject_text, from_push_window, body, kState,
                        reads...);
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

rt::Task<void> get_token(Invoke inv) { return push_command(std::move(inv), token_body); }

rt::Task<void> status(Invoke inv) { return push_command(std::move(inv), status_body); }

rt::Task<void> subscribe(Invoke inv) {
  return push_command(std::move(inv), accept_and_ignore<shell::Channel>,
                      ChannelRead{kPushArgOnEvent});
}

rt::Task<void> unsubscribe(Invoke inv) {
  return push_command(std::move(inv), accept_and_ignore<std::uint64_t>,
                      shell::arg<std::uint64_t>(kPushArgChannelId));
}

rt::Task<void> set_enabled(Invoke inv) {
  return push_command(std::move(inv), accept_and_ignore<bool>, shell::arg<bool>(kPushArgEnabled));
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
