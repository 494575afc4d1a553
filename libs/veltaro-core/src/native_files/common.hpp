#pragma once
// Shared pieces of the file commands (whose errors are plain texts, written
// by shell::reject_text): the window rule, the reads of the calling page
// and the wait for a system panel.
#include <asio/experimental/awaitable_operators.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "veltaro/core/native_files.hpp"
#include "veltaro/core/native_files_texts.hpp"
#include "veltaro/runtime/channels.hpp"
#include "veltaro/shell/args.hpp"
#include "veltaro/shell/command.hpp"
#include "veltaro/support/try.hpp"

namespace veltaro::core::native_files::detail {

using shell::Json;
using Result = std::expected<Json, FileError>;

// Only the main window may use the file commands.
inline std::expected<void, FileError> from_main_window(const shell::Invoke&,
                                                       const shell::Window& window) {
  return require_main_window_files(window);
}

inline constexpr std::string_view kBrokerField = "broker";
inline constexpr std::string_view kDialogsField = "dialogs";

// What a panel's completion holds: the sender of its one answer and the
// dialog guard. The guard goes first, so by the time the page has the answer
// the broker no longer sees the panel as closing. Destroyed uncalled (the
// panel gave no answer), it closes the channel and drops the guard.
template <class T>
class PanelCompletion {
 public:
  PanelCompletion(rt::OneShotSender<std::optional<T>> tx, std::shared_ptr<DialogGuard> guard)
      : tx_(std::move(tx)), guard_(std::move(guard)) {}
  void complete(std::optional<T> answer) {
    std::optional<rt::OneShotSender<std::optional<T>>> tx;
    std::shared_ptr<DialogGuard> guard;
    {
      std::lock_guard g(mutex_);
      tx.swap(tx_);
      guard.swap(guard_);
    }
    guard.reset();
    if (tx) (void)tx->send(std::move(answer));
  }

 private:
  std::mutex mutex_;
  std::optional<rt::OneShotSender<std::optional<T>>> tx_;
  std::shared_ptr<DialogGuard> guard_;  // destroyed before tx_
};

// A claimed panel: the operation's key and dialog guard, and the watch of
// the operation's cancel, subscribed while the claim was taken.
struct PanelClaim {
  DialogClaim claim;
  rt::WatchReceiver<bool> changes;
};

// Claims the panel for the operation behind the broker's gate; neither the
// gate nor the lock is held once it answers.
[[nodiscard]] inline rt::Task<std::expected<PanelClaim, FileError>> claim_panel(
    NativeFileBroker& broker, const std::string& operation_id, const std::string& generation) {
  auto pass = co_await broker.gate().enter();
  VELTARO_CO_TRY(lock, lock_file_broker(broker));
  VELTARO_CO_TRY(c, claim_file_dialog(*lock, operation_id, generation));
  auto changes = c->key.cancel_watch->subscribe();
  co_return PanelClaim{std::move(*c), std::move(changes)};
}

// Waits for the panel's answer within the operation's life. The answer is
// nullopt when the user dismissed the panel.
template <class T>
[[nodiscard]] rt::Task<std::expected<std::optional<T>, FileError>> wait_for_panel(
    const FileOperationKey& key, rt::WatchReceiver<bool>& changes,
    rt::OneShotReceiver<std::optional<T>>& answer) {
  using namespace asio::experimental::awaitable_operators;
  if (!file_operation_is_live(key)) co_return std::unexpected(kErrSelectionCancelledOrExpired);
  auto which = co_await (changes.changed() || rt::sleep_until(key.deadline) || answer.ready());
  // Several may be ready at once: a cancel first, then the deadline.
  if (which.index() == 0 || key.cancelled->load(std::memory_order_acquire)) {
    co_return std::unexpected(kErrSelectionCancelled);
  }
  if (rt::Clock::now() >= key.deadline) co_return std::unexpected(kErrSelectionExpired);
  if (!file_operation_is_live(key)) co_return std::unexpected(kErrSelectionCancelledOrExpired);
  auto taken = answer.try_take();
  if (!taken || !*taken) co_return std::unexpected(kErrPanelNoAnswer);
  co_return std::move(**taken);
}

}  // namespace veltaro::core::native_files::detail
