// The synchronous file commands: capabilities, begin, cancel and the read of
// a picked image.
#include "common.hpp"
#include "veltaro/build_config.hpp"
#include "veltaro/shell/command.hpp"
#include "veltaro/support/try.hpp"

namespace veltaro::shell {

std::expected<core::native_files::SaveKind, std::string>
ArgReader<core::native_files::SaveKind>::read(const Json& v) {
  using core::native_files::SaveKind;
  if (!v.is_string()) return std::unexpected(invalid_type_description(v, "`pdf` or `csv`"));
  const auto& s = v.get_ref<const std::string&>();
  if (s == core::native_files::kKindPdf) return SaveKind::pdf;
  if (s == core::native_files::kKindCsv) return SaveKind::csv;
  // The text itself is not repeated.
  return std::unexpected(std::string("unknown variant, expected `pdf` or `csv`"));
}

}  // namespace veltaro::shell

namespace veltaro::core::native_files {

using namespace detail;

std::expected<void, FileError> require_main_window_files(const shell::Window& window) {
  if (window.label() != kMainWindowLabel) return std::unexpected(kErrNotMainWindow);
  return {};
}

namespace {

Result capabilities_body() {
  Json caps = Json::object();
  caps[kCapPlatform] = build::PLATFORM_NAME;
  caps[kCapFileSave] = true;
  caps[kCapImageSelection] = true;
  caps[kCapSharing] = false;
  caps[kCapCamera] = false;
  caps[kCapHeicConversion] = false;
  caps[kCapMaxFileBytes] = kMaxFileBytes;
  caps[kCapMaxImageBytes] = kMaxImageBytes;
  caps[kCapMaxBatchBytes] = kMaxBatchBytes;
  caps[kCapMaxPages] = kMaxPages;
  caps[kCapLimitations] = Json::array({kLimitationSelection, kLimitationSave});
  return caps;
}

Result begin_body(std::shared_ptr<NativeFileBroker> broker, std::string id,
                  std::shared_ptr<rt::TaskScope> page_tasks) {
  VELTARO_TRY(receipt, begin_file_operation(broker, id, page_tasks));
  Json out = Json::object();
  out[kKeyOperationId] = receipt->operation_id;
  out[kKeyGeneration] = std::to_string(receipt->generation);
  return out;
}

Result cancel_body(std::shared_ptr<NativeFileBroker> broker, std::string id,
                   std::string generation) {
  VELTARO_TRY(lock, lock_file_broker(*broker));
  VELTARO_TRY_STEP(parse_generation(generation));
  auto key = find_current_file_operation(*lock, id, generation);
  if (!key) return Json(false);
  return Json(cancel_file_operation(*lock, *key));
}

}  // namespace

void native_file_capabilities(shell::Invoke inv) {
  shell::sync_command(std::move(inv), shell::reject_text, from_main_window, capabilities_body);
}

void native_begin_file_operation(shell::Invoke inv) {
  shell::sync_command(std::move(inv), shell::reject_text, from_main_window, begin_body,
                      shell::state<NativeFileBroker>(kBrokerField),
                      shell::arg<std::string>(kKeyOperationId), shell::page_tasks());
}

void native_cancel_file_operation(shell::Invoke inv) {
  shell::sync_command(std::move(inv), shell::reject_text, from_main_window, cancel_body,
                      shell::state<NativeFileBroker>(kBrokerField),
                      shell::arg<std::string>(kKeyOperationId),
                      shell::arg<std::string>(kKeyGeneration));
}

namespace {

// The picked image's bytes, handed over and not copied: a ticket is read
// once.
std::expected<std::vector<std::uint8_t>, std::string_view> read_image_body(
    std::shared_ptr<NativeFileBroker> broker, std::string id, std::string generation,
    std::string ticket) {
  VELTARO_TRY(lock, lock_file_broker(*broker));
  FileBrokerState& s = **lock;
  VELTARO_TRY_STEP(find_current_file_operation(*lock, id, generation));
  expire_stale_file_operation(*lock);
  if (!s.pending || s.pending->stage != FileStage::imagesPicked) {
    return std::unexpected(kErrImageOperation);
  }
  auto& map = s.pending->image_tickets;
  auto it = map.find(std::string_view(ticket));
  if (it == map.end()) return std::unexpected(kErrImageTicket);
  auto bytes = std::move(it->second.bytes);
  map.erase(it);
  if (map.empty()) release_file_operation(*lock);
  return bytes;
}

}  // namespace

void native_read_selected_image(shell::Invoke inv) {
  shell::sync_command(std::move(inv), shell::reject_text, from_main_window, read_image_body,
                      shell::state<NativeFileBroker>(kBrokerField),
                      shell::arg<std::string>(kKeyOperationId),
                      shell::arg<std::string>(kKeyGeneration), shell::arg<std::string>(kKeyTicket));
}

}  // namespace veltaro::core::native_files
