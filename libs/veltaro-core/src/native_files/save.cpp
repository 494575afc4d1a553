// Saving a generated document to a new file: the save panel and the
// create-only commit.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <mutex>
#include <system_error>

#include "common.hpp"
#include "veltaro/core/native_files_content.hpp"
#include "veltaro/core/native_files_test_seam.hpp"
#include "veltaro/core/system_sha256.hpp"
#include "veltaro/files/folder.hpp"
#include "veltaro/files/temp_file.hpp"
#include "veltaro/runtime/exit_holds.hpp"
#include "veltaro/shell/command.hpp"
#include "veltaro/shell/file_dialog.hpp"
#include "veltaro/support/base64.hpp"
#include "veltaro/support/try.hpp"
#include "veltaro/support/uuid.hpp"

namespace veltaro::core::native_files {

using namespace detail;
namespace fs = std::filesystem;

#ifdef VELTARO_TEST_SEAMS
namespace {
std::mutex before_write_mutex;
std::function<void()> before_write_hook;
}  // namespace

void test::set_before_write(std::function<void()> hook) {
  std::lock_guard g(before_write_mutex);
  before_write_hook = std::move(hook);
}
#endif

namespace {

void before_write() {
#ifdef VELTARO_TEST_SEAMS
  std::function<void()> hook;
  {
    std::lock_guard g(before_write_mutex);
    hook = before_write_hook;
  }
  if (hook) hook();
#endif
}

Json selection(std::string_view status, const std::string& operation_id,
               const std::optional<std::string>& ticket, const std::optional<std::string>& name) {
  Json out = Json::object();
  out[kKeyStatus] = status;
  out[kKeyOperationId] = operation_id;
  out[kKeyTicket] = ticket ? Json(*ticket) : Json(nullptr);
  out[kKeyName] = name ? Json(*name) : Json(nullptr);
  return out;
}

Json cancelled_selection(const FileOperationKey& key) {
  return selection(kStatusCancelled, key.operation_id, std::nullopt, std::nullopt);
}

enum class AtPath { nothing, something, unreachable };

// Whether anything is at the path, a dangling link included. A look-up that
// fails for another reason (no search right on the folder, a link loop)
// proves nothing about the entry: the folder cannot be reached.
AtPath what_is_at(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) == 0) return AtPath::something;
  return errno == ENOENT || errno == ENOTDIR ? AtPath::nothing : AtPath::unreachable;
}

// Steps after the panel answered, with the broker locked.
Result record_save_target(NativeFileBroker& broker, const FileOperationKey& key,
                          const fs::path& chosen, SaveKind kind, OperationReleaseGuard& release) {
  VELTARO_TRY(lock, lock_file_broker(broker));
  FileBrokerState& s = **lock;
  if (!is_current_file_operation(*lock, key)) return cancelled_selection(key);
  if (s.pending->stage != FileStage::claimed) return std::unexpected(kErrSaveStage);

  const std::string name = chosen.filename().native();
  if (name.empty() || !is_valid_utf8(name)) return std::unexpected(kErrChosenNameInvalid);
  VELTARO_TRY_STEP(validate_save_file_name(name, kind));
  switch (what_is_at(chosen)) {
    case AtPath::something:
      return std::unexpected(kErrTargetExistsChoose);
    case AtPath::unreachable:
      return std::unexpected(kErrFolderInaccessible);
    case AtPath::nothing:
      break;
  }

  const fs::path parent = chosen.parent_path();
  if (parent.empty() || parent == chosen) return std::unexpected(kErrFolderInvalid);
  std::error_code ec;
  const fs::path folder = fs::canonical(parent, ec);
  if (ec) return std::unexpected(kErrFolderInaccessible);
  if (!fs::is_directory(folder, ec)) return std::unexpected(kErrNotAFolder);

  if (!is_current_file_operation(*lock, key)) return cancelled_selection(key);
  std::string ticket = support::new_v4().canonical();
  s.pending->save_target = SaveTarget{ticket, folder / name, folder, name, kind};
  s.pending->stage = FileStage::targetSelected;
  release.disarm();
  return selection(kStatusSelected, key.operation_id, ticket, name);
}

struct SelectCall {
  std::shared_ptr<NativeFileBroker> broker;
  std::shared_ptr<shell::FileDialogs> dialogs;
  std::shared_ptr<shell::Window> window;
  std::string operation_id, generation, filename;
  SaveKind kind = SaveKind::pdf;
  // From the claim on; settled before the answer leaves.
  std::optional<OperationReleaseGuard> release;
  std::weak_ptr<shell::PageLink> page = {};  // the panel goes with it
};

// Takes its call by reference (the caller's frame owns it): g++ 12 may
// destroy argument temporaries of a co_await expression twice.
rt::Task<Result> select_save_target(SelectCall& call) {
  const auto& broker = call.broker;
  const auto& window = call.window;
  const SaveKind kind = call.kind;
  const std::string& filename = call.filename;
  VELTARO_CO_TRY_STEP(validate_save_file_name(filename, kind));
  VELTARO_CO_TRY(claimed, co_await claim_panel(*broker, call.operation_id, call.generation));
  OperationReleaseGuard& release = call.release.emplace(broker, claimed->claim.key);
  const FileOperationKey& key = release.key();

  auto [tx, rx] = rt::make_oneshot<std::optional<fs::path>>();
  auto completion =
      std::make_shared<PanelCompletion<fs::path>>(std::move(tx), std::move(claimed->claim.guard));
  shell::SaveDialogRequest request{
      window, std::string(kSavePanelTitle), filename,
      shell::FileFilter{std::string(save_kind_text(kind)), {std::string(save_kind_text(kind))}},
      call.page};
  call.dialogs->show_save(std::move(request), [completion](std::optional<fs::path> path) {
    completion->complete(std::move(path));
  });
  completion.reset();

  VELTARO_CO_TRY(answered, co_await wait_for_panel(key, claimed->changes, rx));
  if (!*answered) co_return cancelled_selection(key);
  const fs::path chosen = std::move(**answered);
  if (chosen.empty() || !chosen.is_absolute()) co_return std::unexpected(kErrNotLocalFile);

  auto pass = co_await broker->gate().enter();
  co_return co_await rt::run_blocking(
      [&] { return record_save_target(*broker, key, chosen, kind, release); });
}

// The commit from the spent ticket on, with the broker locked.
Result write_new_file(const FileOperationKey& key, const SaveTarget& target,
                      std::string& content_base64) {
  if (content_base64.size() > kMaxContentBase64Chars) return std::unexpected(kErrTooLarge);
  // Decoded into the argument's own storage: a 32 MiB document needs no
  // second buffer (and none of its page faults).
  if (!support::base64_decode_in_place(content_base64)) return std::unexpected(kErrEncoding);
  const std::span<const std::uint8_t> content(
      reinterpret_cast<const std::uint8_t*>(content_base64.data()), content_base64.size());
  if (content.empty() || content.size() > kMaxFileBytes)
    return std::unexpected(kErrEmptyOrTooLarge);
  if (!document_content_is_valid(content, target.kind)) return std::unexpected(kErrContent);

  // The folder must still be the one chosen; from here on every step works
  // on a handle opened without following links, so swapping the folder for
  // a link now cannot send the file anywhere else.
  std::error_code ec;
  const fs::path again = fs::canonical(target.canonical_folder, ec);
  if (ec || again.native() != target.canonical_folder.native()) {
    return std::unexpected(kErrFolderChanged);
  }
  auto folder = files::open_folder_nofollow(target.canonical_folder);
  if (!folder) return std::unexpected(kErrFolderChanged);

  auto exists = files::entry_exists(folder->get(), target.file_name);
  if (!exists || *exists) return std::unexpected(kErrTargetAppeared);
  if (!file_operation_is_live(key)) return std::unexpected(kErrExpiredBeforeWrite);
  // The program does not end while the file is being written (for at most
  // the operation's life), so a quit leaves the file whole or absent. Once
  // the program's end has begun, nothing starts writing.
  auto writing = rt::ExitHolds::process().take(key.deadline);
  if (!writing) return std::unexpected(kErrExpiredBeforeWrite);

  // Declared after the hold, so an unfinished temporary is removed before
  // the program may end.
  auto temp = files::TempFile::create(folder->get(), TEMP_NAME_PREFIX);
  if (!temp) return std::unexpected(kErrTempCreate);
  before_write();
  if (!temp->write_all(content)) return std::unexpected(kErrWrite);
  if (!temp->sync()) return std::unexpected(kErrSync);
  if (!file_operation_is_live(key)) return std::unexpected(kErrExpiredBeforeCommit);
  if (!temp->commit_as(target.file_name)) return std::unexpected(kErrCommit);

  // The file is in place from here on: only the two "may have been written"
  // answers can follow.
  if (!temp->sync_folder()) return std::unexpected(kErrVerify);
  auto same = temp->read_back_equals(content);
  if (!same) return std::unexpected(kErrReadBack);
  if (!*same) return std::unexpected(kErrVerify);

  // The file was read back and holds exactly these bytes, so their length
  // and digest are those of what is on disk.
  Json receipt = Json::object();
  receipt[kKeyStatus] = kStatusSaved;
  receipt[kKeyOperationId] = key.operation_id;
  receipt[kKeyName] = target.file_name;
  receipt[kKeyByteLength] = content.size();
  receipt[kKeySha256] = sha256_hex(content);
  return receipt;
}

// The whole commit: the broker stays locked from the look-up to the answer.
Result commit_save(NativeFileBroker& broker, std::string_view operation_id,
                   std::string_view generation, std::string_view ticket,
                   std::string& content_base64) {
  VELTARO_TRY(lock, lock_file_broker(broker));
  FileBrokerState& s = **lock;
  VELTARO_TRY(key, find_current_file_operation(*lock, operation_id, generation));
  expire_stale_file_operation(*lock);
  if (!s.pending || s.pending->stage != FileStage::targetSelected) {
    return std::unexpected(kErrSaveCancelledOrExpired);
  }
  if (!support::parse_v4_any_form(ticket) || !s.pending->save_target ||
      s.pending->save_target->ticket != ticket) {
    return std::unexpected(kErrSaveTicket);
  }
  const SaveTarget target = std::move(*s.pending->save_target);
  s.pending->save_target.reset();
  s.pending->stage = FileStage::committing;

  Result result = write_new_file(*key, target, content_base64);
  // One operation saves at most one file, whatever the outcome.
  cancel_file_operation(*lock, *key);
  return result;
}

// The operation is released before the answer leaves, so a page that
// begins anew after a refusal finds the slot free.
rt::Task<Result> select_body(std::shared_ptr<shell::Window> window,
                             std::shared_ptr<NativeFileBroker> broker,
                             std::shared_ptr<shell::FileDialogs> dialogs, std::string id,
                             std::string generation, std::string filename, SaveKind kind,
                             std::weak_ptr<shell::PageLink> page) {
  SelectCall call{std::move(broker),
                  std::move(dialogs),
                  std::move(window),
                  std::move(id),
                  std::move(generation),
                  std::move(filename),
                  kind,
                  std::nullopt,
                  std::move(page)};
  Result result = co_await select_save_target(call);
  if (call.release) co_await call.release->settle();
  co_return result;
}

// File writing and syncing block: the whole locked commit runs on the
// blocking pool, never on a worker, and no mutex spans a suspension. The
// gate is held throughout, so the runtime's other file tasks wait for the
// commit without holding a thread.
rt::Task<Result> commit_body(std::shared_ptr<NativeFileBroker> broker, std::string id,
                             std::string generation, std::string ticket, std::string content) {
  auto pass = co_await broker->gate().enter();
  co_return co_await rt::run_blocking(
      [&] { return commit_save(*broker, id, generation, ticket, content); });
}

}  // namespace

rt::Task<void> native_select_save_target(shell::Invoke inv) {
  return shell::command(
      std::move(inv), shell::reject_text, from_main_window, shell::with_window(select_body),
      shell::state<NativeFileBroker>(kBrokerField), shell::state<shell::FileDialogs>(kDialogsField),
      shell::arg<std::string>(kKeyOperationId), shell::arg<std::string>(kKeyGeneration),
      shell::arg<std::string>(kKeyFilename), shell::arg<SaveKind>(kKeyKind), shell::page());
}

rt::Task<void> native_commit_save(shell::Invoke inv) {
  return shell::command(
      std::move(inv), shell::reject_text, from_main_window, commit_body,
      shell::state<NativeFileBroker>(kBrokerField), shell::arg<std::string>(kKeyOperationId),
      shell::arg<std::string>(kKeyGeneration), shell::arg<std::string>(kKeyTicket),
      shell::take<std::string>(kKeyContentBase64));
}

}  // namespace veltaro::core::native_files
