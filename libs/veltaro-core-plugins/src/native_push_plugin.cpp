#include "veltaro/plugins/native_push_plugin.hpp"

#include <memory>

#include "veltaro/shell/args.hpp"
#include "veltaro/shell/state.hpp"

namespace veltaro::plugins {

using shell::Invoke;
using shell::Json;

namespace {

constexpr std::string_view kStateField = "state";

void reject(const Invoke& inv, std::string_view text) { inv.resolver->reject(Json(std::string(text))); }

// The common head of every command: the calling window and the plugin's
// state, read as the shell reads them.
std::expected<std::shared_ptr<shell::Window>, std::string> read_window_and_state(const Invoke& inv) {
  auto window = shell::calling_window(inv);
  if (!window) return std::unexpected(window.error());
  auto state = shell::read_state<PushState>(inv, kStateField);
  if (!state) return std::unexpected(state.error());
  return *window;
}

rt::Task<void> answer_query(Invoke inv, std::string_view operation) {
  auto window = read_window_and_state(inv);
  if (!window) co_return reject(inv, window.error());
  if (auto ok = ensure_push_window((*window)->label()); !ok) co_return reject(inv, ok.error());
  inv.resolver->resolve(push_receipt_json(native_push_call(operation)));
}

template <class T>
rt::Task<void> accept_and_ignore(Invoke inv, std::string_view key) {
  auto window = read_window_and_state(inv);
  if (!window) co_return reject(inv, window.error());
  auto value = shell::read_arg<T>(inv, key);
  if (!value) co_return reject(inv, value.error());
  if (auto ok = ensure_push_window((*window)->label()); !ok) co_return reject(inv, ok.error());
  // No push service stores a subscription or a switch in this build.
  inv.resolver->resolve(nullptr);
}

}  // namespace

std::string_view push_status_text(PushStatus status) {
  return PUSH_STATUS_TEXTS.at(static_cast<std::size_t>(status));
}

Json push_receipt_json(const PushReceipt& receipt) {
  Json out = Json::object();
  out[std::string(PUSH_KEY_STATUS)] = std::string(push_status_text(receipt.status));
  if (receipt.token) out[std::string(PUSH_KEY_TOKEN)] = *receipt.token;
  return out;
}

PushReceipt native_push_call(std::string_view /*operation*/) { return PushReceipt{PushStatus::Unsupported, {}}; }

std::expected<void, std::string_view> ensure_push_window(std::string_view label) {
  if (label != PUSH_WINDOW_LABEL) return std::unexpected(PUSH_ERR_WINDOW);
  return {};
}

bool reject_internal_invoke(Invoke& inv, std::string_view text) {
  reject(inv, text);
  return true;
}

namespace push {

rt::Task<void> get_token(Invoke inv) { return answer_query(std::move(inv), PUSH_OP_GET_TOKEN); }

rt::Task<void> status(Invoke inv) { return answer_query(std::move(inv), PUSH_OP_STATUS); }

rt::Task<void> subscribe(Invoke inv) {
  auto window = read_window_and_state(inv);
  if (!window) co_return reject(inv, window.error());
  auto channel = shell::read_channel_arg(inv, PUSH_ARG_ON_EVENT);
  if (!channel) co_return reject(inv, channel.error());
  auto allowed = ensure_push_window((*window)->label());
  // The channel is released either way: nothing is ever sent on it.
  { auto released = std::move(*channel); }
  if (!allowed) co_return reject(inv, allowed.error());
  inv.resolver->resolve(nullptr);
}

rt::Task<void> unsubscribe(Invoke inv) {
  return accept_and_ignore<std::uint64_t>(std::move(inv), PUSH_ARG_CHANNEL_ID);
}

rt::Task<void> set_enabled(Invoke inv) { return accept_and_ignore<bool>(std::move(inv), PUSH_ARG_ENABLED); }

}  // namespace push

bool push_invoke_handler(Invoke& inv) {
  using Body = rt::Task<void> (*)(Invoke);
  static constexpr std::pair<std::string_view, Body> kRoutes[] = {
      {PUSH_CMD_GET_TOKEN, push::get_token},     {PUSH_CMD_STATUS, push::status},
      {PUSH_CMD_SUBSCRIBE, push::subscribe},     {PUSH_CMD_UNSUBSCRIBE, push::unsubscribe},
      {PUSH_CMD_SET_ENABLED, push::set_enabled},
  };
  for (const auto& [name, body] : kRoutes) {
    if (inv.command == name) {
      rt::spawn_detached(body(std::move(inv)));
      return true;
    }
  }
  return false;
}

bool push_invoke_gate(Invoke& inv) {
  for (auto name : PUSH_COMMANDS) {
    if (inv.command == name) return push_invoke_handler(inv);
  }
  return reject_internal_invoke(inv, PUSH_ERR_UNSUPPORTED_COMMAND);
}

std::expected<void, std::string> push_setup(shell::AppHandle& app) {
  app.state().try_manage(std::make_shared<PushState>());
  return {};
}

shell::Plugin push_plugin() {
  return shell::Plugin{std::string(PUSH_PLUGIN_NAME), std::nullopt, push_invoke_gate, push_setup};
}

}  // namespace veltaro::plugins
