// The file broker's state: the one pending operation, its generations, its release
// and expiry, the dialog claim and the broker's async gate.
#include <asio/experimental/awaitable_operators.hpp>

#include "veltaro/core/native_files_state.hpp"
#include "veltaro/core/native_files_texts.hpp"
#include "veltaro/support/try.hpp"
#include "veltaro/support/uuid.hpp"

namespace veltaro::core::native_files {

FileTiming FileTiming::scaled(double factor) {
  FileTiming t;
  t.operation_ttl = rt::scale_duration(t.operation_ttl, factor);
  return t;
}

std::string_view save_kind_text(SaveKind kind) {
  return kind == SaveKind::pdf ? kKindPdf : kKindCsv;
}

std::expected<BrokerLock, FileError> lock_file_broker(NativeFileBroker& broker) {
  auto lock = broker.guarded().lock();
  if (!lock) return std::unexpected(kErrStateUnavailable);
  return std::move(*lock);
}

std::expected<std::uint64_t, FileError> parse_generation(std::string_view text) {
  if (text.empty() || text.size() > 20 || text.front() == '0') {
    return std::unexpected(kErrInvalidGeneration);
  }
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected(kErrInvalidGeneration);
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::unexpected(kErrInvalidGeneration);
    value = value * 10 + digit;
  }
  return value;
}

bool file_operation_is_live(const FileOperationKey& key) {
  return !key.cancelled->load(std::memory_order_acquire) && rt::Clock::now() < key.deadline;
}

bool same_file_operation(const FileOperationKey& a, const FileOperationKey& b) {
  return a.operation_id == b.operation_id && a.generation == b.generation;
}

void release_file_operation(BrokerLock& lock) {
  FileBrokerState& s = *lock;
  if (!s.pending) return;
  s.pending->key.cancelled->store(true, std::memory_order_release);
  s.pending->key.cancel_watch->send(true);
  s.pending.reset();
}

void expire_stale_file_operation(BrokerLock& lock) {
  FileBrokerState& s = *lock;
  if (s.pending && !file_operation_is_live(s.pending->key)) release_file_operation(lock);
}

bool file_dialog_still_closing(const BrokerLock& lock) { return !lock->dialog_guard.expired(); }

std::expected<FileOperationKey, FileError> find_current_file_operation(
    BrokerLock& lock, std::string_view operation_id, std::string_view generation) {
  FileBrokerState& s = *lock;
  VELTARO_TRY(parsed, parse_generation(generation));
  expire_stale_file_operation(lock);
  if (!s.pending || s.pending->key.operation_id != operation_id ||
      s.pending->key.generation != *parsed) {
    return std::unexpected(kErrNoCurrentOperation);
  }
  return s.pending->key;
}

bool is_current_file_operation(BrokerLock& lock, const FileOperationKey& key) {
  FileBrokerState& s = *lock;
  expire_stale_file_operation(lock);
  return s.pending && same_file_operation(s.pending->key, key);
}

bool cancel_file_operation(BrokerLock& lock, const FileOperationKey& key) {
  FileBrokerState& s = *lock;
  expire_stale_file_operation(lock);
  if (!s.pending || !same_file_operation(s.pending->key, key)) return false;
  release_file_operation(lock);
  return true;
}

std::expected<DialogClaim, FileError> claim_file_dialog(BrokerLock& lock,
                                                        std::string_view operation_id,
                                                        std::string_view generation) {
  FileBrokerState& s = *lock;
  if (file_dialog_still_closing(lock)) return std::unexpected(kErrPanelStillClosing);
  VELTARO_TRY(key, find_current_file_operation(lock, operation_id, generation));
  if (s.pending->stage != FileStage::begun) return std::unexpected(kErrAlreadyClaimed);
  s.pending->stage = FileStage::claimed;
  auto guard = std::make_shared<DialogGuard>();
  s.dialog_guard = guard;
  return DialogClaim{std::move(*key), std::move(guard)};
}

namespace {
rt::Task<void> release_through_gate(std::shared_ptr<NativeFileBroker> broker, FileOperationKey key);
}  // namespace

std::expected<BeginReceipt, FileError> begin_file_operation(
    const std::shared_ptr<NativeFileBroker>& broker, std::string_view operation_id,
    const std::shared_ptr<rt::TaskScope>& page_tasks) {
  FileOperationKey key;
  {
    VELTARO_TRY(lock, lock_file_broker(*broker));
    FileBrokerState& s = **lock;
    expire_stale_file_operation(*lock);
    if (!support::parse_v4_any_form(operation_id)) return std::unexpected(kErrInvalidOperationId);
    if (file_dialog_still_closing(*lock)) return std::unexpected(kErrPanelStillClosing);
    if (s.pending) return std::unexpected(kErrOperationPending);
    if (s.id_history.contains(operation_id)) return std::unexpected(kErrOperationIdReused);
    if (s.generation_counter == kMaxGeneration) return std::unexpected(kErrGenerationExhausted);
    s.generation_counter += 1;
    auto [watch, unused_receiver] = rt::make_watch<bool>(false);
    key.operation_id = std::string(operation_id);
    key.deadline = rt::Clock::now() + broker->timing().operation_ttl;
    key.cancelled = std::make_shared<std::atomic<bool>>(false);
    key.cancel_watch = std::make_shared<rt::WatchSender<bool>>(std::move(watch));
    key.generation = s.generation_counter;
    s.id_history.record(key.operation_id);
    s.pending = PendingFileOperation{key, std::nullopt, {}, FileStage::begun};
  }
  spawn_operation_expiry(broker, key);
  if (page_tasks) {
    // Released as a dropped panel command releases it: through the gate,
    // from a task of its own, and only if it is still this operation.
    page_tasks->on_end([weak = std::weak_ptr<NativeFileBroker>(broker), key] {
      if (auto b = weak.lock()) rt::spawn_detached(release_through_gate(std::move(b), key));
    });
  }
  return BeginReceipt{key.operation_id, key.generation};
}

// Not the bridged families' shared expiry task: that one returns when the
// session is cancelled and finishes synchronously, while this one cancels
// the operation under the broker lock after either event, and must first
// pass the broker's async gate, an await a synchronous finish cannot make.
void spawn_operation_expiry(std::shared_ptr<NativeFileBroker> broker, FileOperationKey key) {
  // Subscribed before the task starts, so a release that happens before the
  // task first runs is still seen (its flag, or the change).
  auto changes = key.cancel_watch->subscribe();
  rt::spawn([broker = std::move(broker), key = std::move(key),
             changes = std::move(changes)]() mutable -> rt::Task<void> {
    using namespace asio::experimental::awaitable_operators;
    if (file_operation_is_live(key)) {
      co_await (rt::sleep_until(key.deadline) || changes.changed());
    }
    // A commit may hold the lock for its whole write: the gate waits for it
    // without holding a thread.
    auto pass = co_await broker->gate().enter();
    auto lock = lock_file_broker(*broker);
    if (lock) cancel_file_operation(*lock, key);
  });
}

rt::Task<FileBrokerGate::Pass> FileBrokerGate::enter() {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    rt::Signal::Waiter w;
    {
      std::lock_guard g(mutex_);
      if (!held_) {
        held_ = true;
        co_return Pass(this);
      }
      w = signal_.enlist(ex);
    }
    co_await rt::Signal::wait(std::move(w));
  }
}

void FileBrokerGate::leave() {
  {
    std::lock_guard g(mutex_);
    held_ = false;
  }
  signal_.notify_all();
}

namespace {
rt::Task<void> release_through_gate(std::shared_ptr<NativeFileBroker> broker,
                                    FileOperationKey key) {
  auto pass = co_await broker->gate().enter();
  auto lock = lock_file_broker(*broker);
  if (lock) cancel_file_operation(*lock, key);
}
}  // namespace

rt::Task<void> OperationReleaseGuard::settle() {
  if (!armed_ || !broker_) co_return;
  armed_ = false;
  // Named, not temporaries inside the co_await (see run_blocking).
  auto release = release_through_gate(broker_, key_);
  co_await std::move(release);
}

OperationReleaseGuard::~OperationReleaseGuard() {
  if (!armed_ || !broker_) return;
  // Never wait for the lock here: this may run on a worker.
  rt::spawn_detached(release_through_gate(broker_, key_));
}

}  // namespace veltaro::core::native_files
