#pragma once
// The file broker: at most one file operation at a time (a document save or
// an image pick), its identity, lifetime and stages, and the checks every
// file command shares.
//
// Functions that must run with the broker locked take its lock.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veltaro/core/operation_id_history.hpp"
#include "veltaro/runtime/channels.hpp"
#include "veltaro/runtime/guarded.hpp"
#include "veltaro/runtime/runtime.hpp"
#include "veltaro/runtime/task_scope.hpp"
#include "veltaro/runtime/timing.hpp"

namespace veltaro::core::native_files {

// How long a file operation lives after its begin.
inline constexpr std::chrono::seconds OPERATION_TTL{180};

// The durations the broker uses; tests scale them, the product uses the
// defaults.
struct FileTiming {
  rt::Clock::duration operation_ttl = OPERATION_TTL;
  static FileTiming scaled(double factor);
};

// A bare message of the file family's table (native_files_texts.hpp).
using FileError = std::string_view;

enum class SaveKind : std::uint8_t { pdf, csv };
std::string_view save_kind_text(SaveKind kind);

enum class FileStage : std::uint8_t {
  begun = 0,
  claimed = 1,
  targetSelected = 2,
  imagesPicked = 3,
  committing = 4,
};

// The identity of one operation, copied into every task and guard that must
// later prove it still talks about the same operation.
struct FileOperationKey {
  std::string operation_id;  // as the page sent it to the begin
  rt::Clock::time_point deadline;
  std::shared_ptr<std::atomic<bool>> cancelled;
  // Sends true once, when the operation is released.
  std::shared_ptr<rt::WatchSender<bool>> cancel_watch;
  std::uint64_t generation = 0;
};

struct SaveTarget {
  std::string ticket;
  std::filesystem::path target_path;
  std::filesystem::path canonical_folder;
  std::string file_name;
  SaveKind kind = SaveKind::pdf;
};

struct PickedImage {
  std::string name;
  std::string_view mime;
  std::vector<std::uint8_t> bytes;
  std::size_t byte_length = 0;
  std::string sha256;
};

struct PendingFileOperation {
  FileOperationKey key;
  std::optional<SaveTarget> save_target;
  std::map<std::string, PickedImage, std::less<>> image_tickets;
  FileStage stage = FileStage::begun;
};

// Alive while the last system panel has not delivered its answer.
struct DialogGuard {};

struct FileBrokerState {
  OperationIdHistory id_history;
  std::optional<PendingFileOperation> pending;
  std::weak_ptr<DialogGuard> dialog_guard;
  std::uint64_t generation_counter = 0;
};

// The runtime's way into the broker. A commit holds the broker's mutex for
// its whole write; a task that simply locked it would park its worker that
// long. So every task on the runtime first passes this gate, waiting for it
// without blocking its thread, and only then takes the mutex, which no
// other gate holder has and the main thread's short commands hold briefly.
// Lock order: gate, then the broker's mutex.
class FileBrokerGate {
 public:
  class Pass {
   public:
    Pass(Pass&& o) noexcept : gate_(std::exchange(o.gate_, nullptr)) {}
    Pass& operator=(Pass&&) = delete;
    ~Pass() {
      if (gate_) gate_->leave();
    }

   private:
    friend class FileBrokerGate;
    explicit Pass(FileBrokerGate* gate) : gate_(gate) {}
    FileBrokerGate* gate_;
  };
  rt::Task<Pass> enter();

 private:
  void leave();
  std::mutex mutex_;
  bool held_ = false;
  rt::Signal signal_;
};

// Managed state of the file commands.
class NativeFileBroker {
 public:
  explicit NativeFileBroker(FileTiming timing = {}) : timing_(timing) {}
  const FileTiming& timing() const { return timing_; }
  rt::Guarded<FileBrokerState>& guarded() { return state_; }
  FileBrokerGate& gate() { return gate_; }

 private:
  FileTiming timing_;
  FileBrokerGate gate_;
  rt::Guarded<FileBrokerState> state_;
};

using BrokerLock = rt::Guarded<FileBrokerState>::Lock;

// A broken lock answers kErrStateUnavailable.
[[nodiscard]] std::expected<BrokerLock, FileError> lock_file_broker(NativeFileBroker& broker);

// 1 to 20 ASCII digits, no leading "0", fits in 64 bits; else
// kErrInvalidGeneration.
[[nodiscard]] std::expected<std::uint64_t, FileError> parse_generation(std::string_view text);

bool file_operation_is_live(const FileOperationKey& key);
bool same_file_operation(const FileOperationKey& a, const FileOperationKey& b);
void expire_stale_file_operation(BrokerLock& lock);
void release_file_operation(BrokerLock& lock);
bool file_dialog_still_closing(const BrokerLock& lock);
[[nodiscard]] std::expected<FileOperationKey, FileError> find_current_file_operation(
    BrokerLock& lock, std::string_view operation_id, std::string_view generation);
bool is_current_file_operation(BrokerLock& lock, const FileOperationKey& key);
// True when it released the operation of `key`.
bool cancel_file_operation(BrokerLock& lock, const FileOperationKey& key);

struct DialogClaim {
  FileOperationKey key;
  std::shared_ptr<DialogGuard> guard;
};
[[nodiscard]] std::expected<DialogClaim, FileError> claim_file_dialog(BrokerLock& lock,
                                                                      std::string_view operation_id,
                                                                      std::string_view generation);

struct BeginReceipt {
  std::string operation_id;
  std::uint64_t generation = 0;
};
// The whole begin after the window check: lock, checks, new key, history,
// pending operation, expiry task. With `page_tasks`, the operation is
// released when the page that began it goes away (a new page never knew its
// id, so it could not end it itself).
[[nodiscard]] std::expected<BeginReceipt, FileError> begin_file_operation(
    const std::shared_ptr<NativeFileBroker>& broker, std::string_view operation_id,
    const std::shared_ptr<rt::TaskScope>& page_tasks = nullptr);

// Releases the operation at its deadline, or ends at once when it was
// released earlier. Runs on the async runtime.
void spawn_operation_expiry(std::shared_ptr<NativeFileBroker> broker, FileOperationKey key);

// Owned by a panel command from its claim on: unless disarmed (a "selected"
// answer), it releases the operation it was made for. The command settles it
// before answering; a guard dropped unsettled (the task itself dropped)
// releases from a task of its own.
class OperationReleaseGuard {
 public:
  OperationReleaseGuard(std::shared_ptr<NativeFileBroker> broker, FileOperationKey key)
      : broker_(std::move(broker)), key_(std::move(key)) {}
  OperationReleaseGuard(const OperationReleaseGuard&) = delete;
  OperationReleaseGuard& operator=(const OperationReleaseGuard&) = delete;
  ~OperationReleaseGuard();
  void disarm() { armed_ = false; }
  // Releases the operation now unless disarmed; the guard is spent.
  rt::Task<void> settle();
  const FileOperationKey& key() const { return key_; }

 private:
  std::shared_ptr<NativeFileBroker> broker_;
  FileOperationKey key_;
  bool armed_ = true;
};

}  // namespace veltaro::core::native_files
