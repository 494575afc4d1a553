// Picking homework images in the open panel and keeping their bytes for the
// page to read once per ticket.
#include <filesystem>

#include "common.hpp"
#include "veltaro/core/native_files_content.hpp"
#include "veltaro/core/system_sha256.hpp"
#include "veltaro/files/picked_file.hpp"
#include "veltaro/shell/command.hpp"
#include "veltaro/shell/file_dialog.hpp"
#include "veltaro/support/try.hpp"
#include "veltaro/support/uuid.hpp"

namespace veltaro::core::native_files {

using namespace detail;
namespace fs = std::filesystem;

namespace {

using Paths = std::vector<fs::path>;

struct ReadImage {
  std::string stem;
  std::vector<std::uint8_t> bytes;
};

Json image_selection(std::string_view status, const FileOperationKey& key, Json files) {
  Json out = Json::object();
  out[kKeyStatus] = status;
  out[kKeyOperationId] = key.operation_id;
  out[kKeyFiles] = std::move(files);
  return out;
}

Json cancelled_images(const FileOperationKey& key) {
  return image_selection(kStatusCancelled, key, Json::array());
}

// Opens and reads one chosen file (blocking).
std::expected<std::vector<std::uint8_t>, FileError> read_chosen_file(const fs::path& path) {
  // A selection that is not an absolute local path cannot be opened.
  if (path.empty() || !path.is_absolute()) return std::unexpected(kErrImageUnreadable);
  auto fd = files::open_picked_file(path);
  if (!fd) {
    switch (fd.error()) {
      case files::PickedOpenFault::cannot_open:
        return std::unexpected(kErrImageUnreadable);
      case files::PickedOpenFault::no_metadata:
        return std::unexpected(kErrImageMetadata);
      case files::PickedOpenFault::not_regular:
        return std::unexpected(kErrNotRegularImage);
    }
  }
  auto bytes = files::read_at_most(fd->get(), kMaxImageBytes + 1);
  if (!bytes) return std::unexpected(kErrImageRead);
  if (bytes->size() > kMaxImageBytes) return std::unexpected(kErrImageTooLarge);
  return std::move(*bytes);
}

std::expected<bool, FileError> still_current(NativeFileBroker& broker,
                                             const FileOperationKey& key) {
  VELTARO_TRY(lock, lock_file_broker(broker));
  return is_current_file_operation(*lock, key);
}

// The checks after reading, the tickets and the answer, with the broker
// locked.
Result record_images(NativeFileBroker& broker, const FileOperationKey& key,
                     std::vector<ReadImage>& read, OperationReleaseGuard& release) {
  VELTARO_TRY(lock, lock_file_broker(broker));
  FileBrokerState& s = **lock;
  if (!is_current_file_operation(*lock, key)) return cancelled_images(key);
  if (s.pending->stage != FileStage::claimed) return std::unexpected(kErrPickStage);
  if (read.empty() || read.size() > kMaxPages) return std::unexpected(kErrPageCount);

  std::map<std::string, PickedImage, std::less<>> tickets;
  Json files = Json::array();
  std::size_t total = 0;
  for (std::size_t i = 0; i < read.size(); ++i) {
    auto& bytes = read[i].bytes;
    if (bytes.empty() || bytes.size() > kMaxImageBytes)
      return std::unexpected(kErrImageEmptyOrTooLarge);
    total += bytes.size();
    if (total > kMaxBatchBytes) return std::unexpected(kErrBatchTooLarge);
    auto type = sniff_image_type(bytes);
    if (!type) return std::unexpected(kErrImageFormat);

    PickedImage image;
    image.name = picked_image_name(read[i].stem, type->extension, i + 1);
    image.mime = type->mime;
    image.byte_length = bytes.size();
    image.sha256 = sha256_hex(bytes);
    image.bytes = std::move(bytes);
    std::string ticket = support::new_v4().canonical();

    Json meta = Json::object();
    meta[kKeyTicket] = ticket;
    meta[kKeyName] = image.name;
    meta[kKeyMime] = image.mime;
    meta[kKeyByteLength] = image.byte_length;
    meta[kKeySha256] = image.sha256;
    files.push_back(std::move(meta));
    tickets.emplace(std::move(ticket), std::move(image));
  }

  if (!is_current_file_operation(*lock, key)) return cancelled_images(key);
  s.pending->image_tickets = std::move(tickets);
  s.pending->stage = FileStage::imagesPicked;
  release.disarm();
  return image_selection(kStatusSelected, key, std::move(files));
}

struct PickCall {
  std::shared_ptr<NativeFileBroker> broker;
  std::shared_ptr<shell::FileDialogs> dialogs;
  std::shared_ptr<shell::Window> window;
  std::string operation_id, generation;
  // From the claim on; settled before the answer leaves.
  std::optional<OperationReleaseGuard> release;
  std::weak_ptr<shell::PageLink> page = {};  // the panel goes with it
};

// Takes its call by reference (the caller's frame owns it): g++ 12 may
// destroy argument temporaries of a co_await expression twice.
rt::Task<Result> pick_images(PickCall& call) {
  const auto& broker = call.broker;
  const auto& window = call.window;
  VELTARO_CO_TRY(claimed, co_await claim_panel(*broker, call.operation_id, call.generation));
  OperationReleaseGuard& release = call.release.emplace(broker, claimed->claim.key);
  const FileOperationKey& key = release.key();

  auto [tx, rx] = rt::make_oneshot<std::optional<Paths>>();
  auto completion =
      std::make_shared<PanelCompletion<Paths>>(std::move(tx), std::move(claimed->claim.guard));
  shell::OpenDialogRequest request{window, std::string(kOpenPanelTitle),
                                   shell::FileFilter{std::string(kImageFilterName), {}}, true};
  for (auto ext : kImageFilterExtensions) request.filter.extensions.emplace_back(ext);
  request.page = call.page;
  call.dialogs->show_open(std::move(request), [completion](std::optional<Paths> paths) {
    completion->complete(std::move(paths));
  });
  completion.reset();

  VELTARO_CO_TRY(answered, co_await wait_for_panel(key, claimed->changes, rx));
  if (!*answered) co_return cancelled_images(key);
  const Paths chosen = std::move(**answered);
  if (chosen.size() > kMaxPages) co_return std::unexpected(kErrTooManyChosen);

  std::vector<ReadImage> read;
  std::size_t total = 0;
  for (const auto& path : chosen) {
    {
      auto pass = co_await broker->gate().enter();
      VELTARO_CO_TRY(current, still_current(*broker, key));
      if (!*current) co_return cancelled_images(key);
    }
    std::string stem = display_stem(path.filename().native());
    // The link test and the read touch the file system: the blocking pool's.
    auto bytes =
        co_await rt::run_blocking([&path]() -> std::expected<std::vector<std::uint8_t>, FileError> {
          if (files::is_symbolic_link(path)) return std::unexpected(kErrSymlinkImage);
          return read_chosen_file(path);
        });
    if (!bytes) co_return std::unexpected(bytes.error());
    total += bytes->size();
    if (total > kMaxBatchBytes) co_return std::unexpected(kErrBatchTooLarge);
    read.push_back(ReadImage{std::move(stem), std::move(*bytes)});
  }

  auto pass = co_await broker->gate().enter();
  co_return co_await rt::run_blocking([&] { return record_images(*broker, key, read, release); });
}

// The operation is released before the answer leaves.
rt::Task<Result> pick_body(std::shared_ptr<shell::Window> window,
                           std::shared_ptr<NativeFileBroker> broker,
                           std::shared_ptr<shell::FileDialogs> dialogs, std::string id,
                           std::string generation, std::weak_ptr<shell::PageLink> page) {
  PickCall call{std::move(broker),     std::move(dialogs), std::move(window), std::move(id),
                std::move(generation), std::nullopt,       std::move(page)};
  Result result = co_await pick_images(call);
  if (call.release) co_await call.release->settle();
  co_return result;
}

}  // namespace

rt::Task<void> native_pick_images(shell::Invoke inv) {
  return shell::command(std::move(inv), shell::reject_text, from_main_window,
                        shell::with_window(pick_body), shell::state<NativeFileBroker>(kBrokerField),
                        shell::state<shell::FileDialogs>(kDialogsField),
                        shell::arg<std::string>(kKeyOperationId),
                        shell::arg<std::string>(kKeyGeneration), shell::page());
}

}  // namespace veltaro::core::native_files
