#include "veltaro/core/native_print.hpp"

#include <expected>
#include <memory>
#include <string>

#include "veltaro/build_config.hpp"
#include "veltaro/shell/args.hpp"
#include "veltaro/shell/command.hpp"
#include "veltaro/support/uuid.hpp"

namespace veltaro::core::native_print {

using shell::Invoke;
using shell::Json;

namespace {

constexpr std::string_view kBrokerField = "broker";

std::expected<void, std::string_view> require_main_window_print(const shell::Window& window) {
  if (window.label() != kMainWindowLabel) return std::unexpected(kErrNotMainWindow);
  return {};
}

// Both would need the platform's print panel, which this build does not
// offer: once the shell-level reads and the window check pass, nothing is
// decoded, opened or stored.
void refuse_not_enabled(const Invoke& inv, const shell::Window& window) {
  if (auto ok = require_main_window_print(window); !ok)
    return shell::reject_text(*inv.resolver, ok.error());
  shell::reject_text(*inv.resolver, kErrNotEnabled);
}

}  // namespace

Json print_capabilities_record() {
  Json record = Json::object();
  record[std::string(kKeyPlatform)] = std::string(build::PLATFORM_NAME);
  record[std::string(kKeySupported)] = false;
  record[std::string(kKeyMaxPdfBytes)] = kMaxPdfBytes;
  record[std::string(kKeyMaxPages)] = kMaxPages;
  record[std::string(kKeyLimitations)] =
      Json::array({std::string(kLimitationNotEnabled), std::string(kLimitationSystemPrintOnly)});
  return record;
}

std::string_view cancel_answer_for(std::string_view operation_id) {
  return support::parse_v4_any_form(operation_id) ? kCancelUnknown : kCancelNotFound;
}

void native_print_capabilities(Invoke inv) {
  auto call = shell::read_call(inv);
  if (!call) return shell::reject_text(*inv.resolver, call.error());
  auto& [window] = *call;
  if (auto ok = require_main_window_print(*window); !ok)
    return shell::reject_text(*inv.resolver, ok.error());
  inv.resolver->resolve(print_capabilities_record());
}

rt::Task<void> native_select_print_settings(Invoke inv) {
  // The document is moved out, not copied, though nothing reads it.
  auto call = shell::read_call(
      inv, shell::arg<std::string>(kArgOperationId), shell::arg<std::string>(kArgTitle),
      shell::take<std::string>(kArgContentBase64), shell::arg<std::string>(kArgSha256));
  if (!call) co_return shell::reject_text(*inv.resolver, call.error());
  refuse_not_enabled(inv, *std::get<0>(*call));
}

rt::Task<void> native_commit_print(Invoke inv) {
  auto call = shell::read_call(inv, shell::arg<std::string>(kArgOperationId),
                               shell::arg<std::string>(kArgTicket));
  if (!call) co_return shell::reject_text(*inv.resolver, call.error());
  refuse_not_enabled(inv, *std::get<0>(*call));
}

void native_cancel_print(Invoke inv) {
  auto call = shell::read_call(inv, shell::state<NativePrintBroker>(kBrokerField),
                               shell::arg<std::string>(kArgOperationId));
  if (!call) return shell::reject_text(*inv.resolver, call.error());
  auto& [window, broker, operation_id] = *call;
  if (auto ok = require_main_window_print(*window); !ok)
    return shell::reject_text(*inv.resolver, ok.error());

  std::string_view answer;
  {
    auto sessions = broker->sessions().lock();
    if (!sessions) return shell::reject_text(*inv.resolver, kErrStateUnavailable);
    // Nothing is ever recorded, so every well-formed id is unknown here.
    answer = cancel_answer_for(operation_id);
  }
  inv.resolver->resolve(Json(std::string(answer)));
}

}  // namespace veltaro::core::native_print
