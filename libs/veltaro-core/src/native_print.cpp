#include "veltaro/core/native_print.hpp"

#include <expected>
#include <memory>
#include <string>

#include "veltaro/build_config.hpp"
#include "veltaro/shell/args.hpp"
#include "veltaro/shell/command.hpp"
#include "veltaro/support/try.hpp"
#include "veltaro/support/uuid.hpp"

namespace veltaro::core::native_print {

using shell::Invoke;
using shell::Json;

namespace {

constexpr std::string_view kBrokerField = "broker";

// The family's answers: a JSON value, or one of its texts.
using Answer = std::expected<Json, std::string_view>;

std::expected<void, std::string_view> require_main_window_print(const Invoke& /*inv*/,
                                                                const shell::Window& window) {
  if (window.label() != kMainWindowLabel) return std::unexpected(kErrNotMainWindow);
  return {};
}

Answer capabilities_body() { return print_capabilities_record(); }

// Both would need the platform's print panel, which this build does not
// offer: once the shell-level reads and the window check pass, nothing is
// decoded, opened or stored. The document is moved out of the arguments,
// not copied, though nothing reads it.
rt::Task<Answer> select_body(std::string /*operation_id*/, std::string /*title*/,
                             std::string /*content_base64*/, std::string /*sha256*/) {
  co_return std::unexpected(std::string_view(kErrNotEnabled));
}
rt::Task<Answer> commit_body(std::string /*operation_id*/, std::string /*ticket*/) {
  co_return std::unexpected(std::string_view(kErrNotEnabled));
}

std::expected<rt::Guarded<PrintSessions>::Lock, std::string_view> lock_print_sessions(
    NativePrintBroker& broker) {
  auto lock = broker.sessions().lock();
  if (!lock) return std::unexpected(kErrStateUnavailable);
  return std::move(*lock);
}

Answer cancel_body(std::shared_ptr<NativePrintBroker> broker, std::string operation_id) {
  // Nothing is ever recorded, so every well-formed id is unknown here; a
  // broken state is still reported.
  VELTARO_TRY_STEP(lock_print_sessions(*broker));
  return Json(std::string(cancel_answer_for(operation_id)));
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
  shell::sync_command(std::move(inv), shell::reject_text, require_main_window_print,
                      capabilities_body);
}

rt::Task<void> native_select_print_settings(Invoke inv) {
  return shell::command(
      std::move(inv), shell::reject_text, require_main_window_print, select_body,
      shell::arg<std::string>(kArgOperationId), shell::arg<std::string>(kArgTitle),
      shell::take<std::string>(kArgContentBase64), shell::arg<std::string>(kArgSha256));
}

rt::Task<void> native_commit_print(Invoke inv) {
  return shell::command(std::move(inv), shell::reject_text, require_main_window_print, commit_body,
                        shell::arg<std::string>(kArgOperationId),
                        shell::arg<std::string>(kArgTicket));
}

void native_cancel_print(Invoke inv) {
  shell::sync_command(std::move(inv), shell::reject_text, require_main_window_print, cancel_body,
                      shell::state<NativePrintBroker>(kBrokerField),
                      shell::arg<std::string>(kArgOperationId));
}

}  // namespace veltaro::core::native_print
