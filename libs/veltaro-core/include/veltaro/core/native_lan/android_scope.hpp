#pragma once
// Mobile host scopes: on a mobile build the host application performs a LAN
// operation's network work and the core supervises it through a scope. This
// desktop never attaches one; the session paths that test for a scope use
// these checks, which must behave as if none were there when none is.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "veltaro/core/native_lan/android_scope_wire.hpp"
#include "veltaro/runtime/guarded.hpp"
#include "veltaro/runtime/runtime.hpp"

namespace veltaro::core::native_lan {

inline constexpr std::chrono::milliseconds kHostCancelAckWait{500};

// How the core reaches the host. Only mobile hosts provide one.
class HostBridge {
 public:
  virtual ~HostBridge() = default;
  // The host's elapsed-realtime clock (nanoseconds since it booted); none
  // when the host gives no reading.
  virtual std::optional<std::uint64_t> elapsed_realtime_ns() = 0;
  // The scope's state as the host reports it (1 working, 2 ready); none
  // when the bridge is closed.
  virtual std::optional<int> scope_state() = 0;
  // Told at once that the scope is cancelled.
  virtual void scope_cancelled() = 0;
  // Sends the cancel; completes with the host's acknowledgement.
  virtual rt::Task<bool> send_cancel() = 0;
  virtual bool closed() const = 0;
};

// What a scope check answers; the LAN session maps it to its own codes
// ("CANCELLED", "INVALID_OPERATION", "UNSUPPORTED_PLATFORM").
enum class ScopeVerdict : std::uint8_t { Ok, Cancelled, InvalidOperation, UnsupportedPlatform };

enum class ScopeForm : std::uint8_t { Plain, Step };

struct HostScope {
  std::shared_ptr<HostBridge> bridge;
  HostKey key;
  std::string ticket;
  std::atomic<HostStage> stage{HostStage::Begin};
  std::uint64_t deadline_ns = 0;
  std::uint64_t submit_deadline_ns = 0;
  rt::Clock::time_point core_deadline;
  // Android only: a reading at or past it counts only once the scope is ready.
  std::uint64_t ready_deadline_ns = 0;
  std::atomic<bool> cancel_requested{false};
  std::atomic<bool> finished{false};
  std::atomic<bool> torn_down{false};
  std::atomic<bool> ready{false};
  std::atomic<bool> final_result{false};
  // The last accepted clock reading, behind the scope's mutex.
  rt::Guarded<std::uint64_t> last_reading{0};
};

struct AndroidHostScope : HostScope {};
struct IosHostScope : HostScope {};

// The Android scope's test in place of the session's network epoch; the
// session's own cancel flag and deadline are the caller's.
ScopeVerdict check_android_scope(const std::shared_ptr<AndroidHostScope>& scope, ScopeForm form);
// The iOS scope's test after the session's own tests.
ScopeVerdict check_ios_scope(const std::shared_ptr<IosHostScope>& scope, ScopeForm form);
// An epoch guard held for an Android scope: its step-form test; the scope is
// cancelled when the answer is no.
bool android_scope_epoch_unchanged(const std::shared_ptr<AndroidHostScope>& scope);

// Teardown, at most once; the caller does not wait for the host.
void cancel_android_scope(const std::shared_ptr<AndroidHostScope>& scope);
void cancel_ios_scope(const std::shared_ptr<IosHostScope>& scope);

}  // namespace veltaro::core::native_lan
