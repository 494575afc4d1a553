#include "veltaro/core/native_print.hpp"

#include <expected>
#include <memory>
#include <string>

#include "veltaro/build_config.hpp"
#include "veltaro/shell/args.hpp"
#include "veltaro/support/uuid.hpp"

namespace veltaro::core::native_print {

using shell::Invoke;
using shell::Json;

namespace {

constexpr std::string_view kBrokerField = "broker";

void reject(const Invoke& inv, std::string_view text) { inv.resolver->reject(Json(std::string(text))); }

std::expected<void, std::string_view> require_main_window_print(const shell::Window& window) {
  if (window.label() != MAIN_WINDOW_LABEL) return std::unexpected(ERR_NOT_MAIN_WINDOW);
  return {};
}

// Both would need the platform's print panel, which this build does not
// offer: once the shell-level reads and the window check pass, nothing is
// decoded, opened or stored.
rt::Task<void> refuse_not_enabled(Invoke inv, const std::string_view* keys, std::size_t count) {
  auto window = shell::calling_window(inv);
  if (!window) {
    reject(inv, window.error());
    co_return;
  }
  for (std::size_t i = 0; i < count; ++i) {
    auto v = shell::read_arg<std::string>(inv, keys[i]);
    if (!v) {
      reject(inv, v.error());
      co_return;
    }
  }
  if (auto ok = require_main_window_print(**window); !ok) {
    reject(inv, ok.error());
    co_return;
  }
  reject(inv, ERR_NOT_ENABLED);
}

constexpr std::string_view kSelectKeys[] = {ARG_OPERATION_ID, ARG_TITLE, ARG_CONTENT_BASE64, ARG_SHA256};
constexpr std::string_view kCommitKeys[] = {ARG_OPERATION_ID, ARG_TICKET};

}  // namespace

Json print_capabilities_record() {
  Json record = Json::object();
  record[std::string(KEY_PLATFORM)] = std::string(build::PLATFORM_NAME);
  record[std::string(KEY_SUPPORTED)] = false;
  record[std::string(KEY_MAX_PDF_BYTES)] = MAX_PDF_BYTES;
  record[std::string(KEY_MAX_PAGES)] = MAX_PAGES;
  record[std::string(KEY_LIMITATIONS)] =
      Json::array({std::string(LIMITATION_NOT_ENABLED), std::string(LIMITATION_SYSTEM_PRINT_ONLY)});
  return record;
}

std::string_view cancel_answer_for(std::string_view operation_id) {
  return support::parse_v4_any_form(operation_id) ? CANCEL_UNKNOWN : CANCEL_NOT_FOUND;
}

void native_print_capabilities(Invoke inv) {
  auto window = shell::calling_window(inv);
  if (!window) return reject(inv, window.error());
  if (auto ok = require_main_window_print(**window); !ok) return reject(inv, ok.error());
  inv.resolver->resolve(print_capabilities_record());
}

rt::Task<void> native_select_print_settings(Invoke inv) {
  return refuse_not_enabled(std::move(inv), kSelectKeys, std::size(kSelectKeys));
}

rt::Task<void> native_commit_print(Invoke inv) {
  return refuse_not_enabled(std::move(inv), kCommitKeys, std::size(kCommitKeys));
}

void native_cancel_print(Invoke inv) {
  auto window = shell::calling_window(inv);
  if (!window) return reject(inv, window.error());
  auto broker = shell::read_state<NativePrintBroker>(inv, kBrokerField);
  if (!broker) return reject(inv, broker.error());
  auto operation_id = shell::read_arg<std::string>(inv, ARG_OPERATION_ID);
  if (!operation_id) return reject(inv, operation_id.error());
  if (auto ok = require_main_window_print(**window); !ok) return reject(inv, ok.error());

  std::string_view answer;
  {
    auto sessions = (*broker)->sessions().lock();
    if (!sessions) return reject(inv, ERR_STATE_UNAVAILABLE);
    // Nothing is ever recorded, so every well-formed id is unknown here.
    answer = cancel_answer_for(*operation_id);
  }
  inv.resolver->resolve(Json(std::string(answer)));
}

}  // namespace veltaro::core::native_print
