#pragma once
// LAN sessions: the broker's one current session, its candidates and
// tickets, and the checks every LAN step passes.
//
// Functions that must run with the broker locked take its lock.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "veltaro/core/native_lan/android_scope.hpp"
#include "veltaro/core/native_lan/errors.hpp"
#include "veltaro/core/native_lan/interfaces.hpp"
#include "veltaro/core/native_lan/network_epoch.hpp"
#include "veltaro/core/operation_id_history.hpp"
#include "veltaro/runtime/guarded.hpp"
#include "veltaro/runtime/runtime.hpp"
#include "veltaro/runtime/task_scope.hpp"
#include "veltaro/shell/invoke.hpp"

namespace veltaro::core::native_lan {

inline constexpr std::chrono::seconds OPERATION_TTL{180};
inline constexpr std::chrono::seconds kCandidateTtl{30};
inline constexpr std::chrono::seconds kDiscoveryBudget{8};
inline constexpr std::chrono::seconds kBrowseWindow{2};
inline constexpr std::chrono::milliseconds kDnsLookupBudget{400};
inline constexpr std::chrono::seconds kProbeBudget{5};
inline constexpr std::chrono::milliseconds kWaitSlice{50};
inline constexpr std::size_t kMaxCandidates = 32;

// The durations the LAN commands use; tests scale them, the product uses
// the defaults.
struct LanTiming {
  rt::Clock::duration operation_ttl = OPERATION_TTL;
  rt::Clock::duration candidate_ttl = kCandidateTtl;
  rt::Clock::duration discovery_budget = kDiscoveryBudget;
  rt::Clock::duration browse_window = kBrowseWindow;
  rt::Clock::duration dns_lookup = kDnsLookupBudget;
  rt::Clock::duration probe_budget = kProbeBudget;
  rt::Clock::duration wait_slice = kWaitSlice;
  EpochTiming epoch;
  // Every duration times the factor (the watcher's as EpochTiming::scaled
  // does), except the wait slice: like the watcher's heartbeat limit and
  // slice, it measures this machine's scheduling, not the protocol.
  static LanTiming scaled(double factor);
};

inline constexpr std::string_view kSourceBonjour = "bonjour";
inline constexpr std::string_view kSourceManual = "manual";

struct DeviceCandidate {
  std::string name;
  LanInterface interface;
  rt::Clock::time_point expiry;
  std::string_view source;  // kSourceBonjour or kSourceManual
  Ipv4 address = 0;
  std::uint16_t port = 0;
};

// The environment the LAN commands read: the system's interfaces, its own
// addresses and its change notifications. Tests give their own.
struct LanEnvironment {
  std::function<std::expected<InterfaceList, LanError>(const WalkCheck&)> interfaces =
      usable_ipv4_interfaces_checked;
  std::function<std::expected<LocalAddresses, LanError>()> local_addresses = local_ipv4_addresses;
  ChangeSourceFactory change_source;  // empty: the routing socket
};

class LanSession {
 public:
  LanSession(std::string operation_id, std::string generation, rt::Clock::time_point deadline)
      : operation_id(std::move(operation_id)),
        generation(std::move(generation)),
        deadline(deadline) {}
  ~LanSession();
  LanSession(const LanSession&) = delete;
  LanSession& operator=(const LanSession&) = delete;

  const std::string operation_id;
  const std::string generation;
  const rt::Clock::time_point deadline;
  std::atomic<bool> cancelled{false};
  // Mobile host scopes; this desktop never attaches one.
  std::shared_ptr<AndroidHostScope> android_host_scope;
  std::shared_ptr<IosHostScope> ios_host_scope;

  // The guard of the network the session was bound to; set at most once.
  const EpochGuard* epoch() const { return epoch_.load(std::memory_order_acquire); }
  // False when a guard was already set.
  bool set_epoch(EpochGuard guard);

 private:
  std::atomic<const EpochGuard*> epoch_{nullptr};
};
using SessionRef = std::shared_ptr<LanSession>;

struct LanSlot {
  InterfaceList interfaces;
  SessionRef session;
  std::unordered_map<std::string, DeviceCandidate> devices;
  bool step_busy = false;
  bool discovery_used = false;
};

struct LanBrokerState {
  OperationIdHistory id_history;
  std::optional<LanSlot> slot;
};

// Set while a discovery's DNS-SD task exists; a begin refuses meanwhile.
extern std::atomic<bool> DISCOVERY_TASK_RUNNING;

// Managed state of the LAN commands.
class NativeLanBroker {
 public:
  explicit NativeLanBroker(LanTiming timing = {}, LanEnvironment env = {})
      : timing_(timing), env_(std::move(env)) {}
  const LanTiming& timing() const { return timing_; }
  const LanEnvironment& environment() const { return env_; }
  rt::Guarded<LanBrokerState>& guarded() { return state_; }

 private:
  LanTiming timing_;
  LanEnvironment env_;
  rt::Guarded<LanBrokerState> state_;
};

using LanLock = rt::Guarded<LanBrokerState>::Lock;

// ------------------------------------------------------------- the checks

[[nodiscard]] std::expected<void, LanError> require_main_window(const shell::Window& window);
[[nodiscard]] std::expected<void, LanError> require_foreground_main_window(
    const shell::Window& window);
[[nodiscard]] std::expected<LanLock, LanError> lock_lan_broker(NativeLanBroker& broker);

[[nodiscard]] std::expected<void, LanError> check_scope(const LanSession& session);
// The step form: an attached scope must also be ready. Without a scope the
// same as check_scope.
[[nodiscard]] std::expected<void, LanError> check_scope_step(const LanSession& session);
// "UNSUPPORTED_PLATFORM" for a session with an Android scope (desktop-only
// steps).
[[nodiscard]] std::expected<void, LanError> require_no_android_scope(const LanSession& session);
[[nodiscard]] std::expected<void, LanError> check_step(const LanSession& session,
                                                       rt::Clock::time_point step_deadline);
[[nodiscard]] std::expected<EpochGuard, LanError> session_epoch_guard(const LanSession& session);
void cancel_session(LanSession& session);

void expire_lan_session_if_dead(LanLock& lock);
[[nodiscard]] std::expected<SessionRef, LanError> find_lan_session(LanLock& lock,
                                                                   std::string_view operation_id,
                                                                   std::string_view generation);
[[nodiscard]] std::expected<LanSlot*, LanError> require_current_session(LanLock& lock,
                                                                        const LanSession& session);
void end_lan_session(LanLock& lock, LanSession& session);

// The usable interfaces, with check_step (earlier of the session's deadline
// and the budget) before the walk, after reading and before each entry.
[[nodiscard]] std::expected<InterfaceList, LanError> discovery_interfaces(
    const NativeLanBroker& broker, const LanSession& session, rt::Clock::time_point budget);

struct BeginReceipt {
  std::string operation_id;
  std::string generation;
  std::uint64_t remaining_ms = 0;
};
// The begin without the window check. A session begun from a page ends with
// it: when `page_tasks` end, the session is cancelled and leaves the slot,
// if the slot still holds it.
[[nodiscard]] std::expected<BeginReceipt, LanError> begin_lan_session(
    const std::shared_ptr<NativeLanBroker>& broker, std::string_view operation_id,
    const std::shared_ptr<rt::TaskScope>& page_tasks = nullptr);
// The cancel without the window check: true when it ended the session.
[[nodiscard]] std::expected<bool, LanError> cancel_lan_session(NativeLanBroker& broker,
                                                               std::string_view operation_id,
                                                               std::string_view generation);

// ------------------------------------------------------------- candidates

// Claims both flags of a discovery or manual target (BUSY when either was
// already set) and answers the session.
[[nodiscard]] std::expected<SessionRef, LanError> begin_discovery_run(LanLock& lock,
                                                                      std::string_view operation_id,
                                                                      std::string_view generation);
[[nodiscard]] std::expected<void, LanError> bind_session_network(LanLock& lock, LanSession& session,
                                                                 InterfaceList interfaces,
                                                                 EpochGuard guard);

struct PublishedDevice {
  std::string ticket;
  DeviceCandidate candidate;  // with its effective expiry
};
// `local`: this machine's addresses, read just before; no candidate is one.
[[nodiscard]] std::expected<std::vector<PublishedDevice>, LanError> publish_candidates(
    LanLock& lock, const LanSession& session, std::vector<DeviceCandidate> candidates,
    const LocalAddresses& local);

struct Claim {
  DeviceCandidate candidate;
  SessionRef session;
  InterfaceList interfaces;
};
[[nodiscard]] std::expected<Claim, LanError> claim_device_ticket(LanLock& lock,
                                                                 std::string_view operation_id,
                                                                 std::string_view generation,
                                                                 std::string_view ticket);
// A claimant that finished well hands the session back for the next claim.
[[nodiscard]] std::expected<void, LanError> release_claim(LanLock& lock, const LanSession& session);

struct ManualAddress {
  Ipv4 address = 0;
  std::uint16_t port = 80;
};
[[nodiscard]] std::expected<ManualAddress, LanError> parse_manual_address(std::string_view text);

// ---------------------------------------------------------------- records

support::Json lan_capabilities_json();
support::Json begin_receipt_json(const BeginReceipt& r);
support::Json device_json(const PublishedDevice& d);
support::Json discovery_json(const LanSession& session, const std::vector<PublishedDevice>& devices,
                             bool truncated);

// --------------------------------------------------------------- commands

// Synchronous (main thread).
void native_lan_capabilities(shell::Invoke inv);
void native_lan_cancel(shell::Invoke inv);
// Asynchronous.
rt::Task<void> native_lan_begin(shell::Invoke inv);
rt::Task<void> native_lan_discover(shell::Invoke inv);
rt::Task<void> native_lan_manual_target(shell::Invoke inv);
rt::Task<void> native_lan_probe(shell::Invoke inv);

}  // namespace veltaro::core::native_lan
