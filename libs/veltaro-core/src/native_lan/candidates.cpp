// Candidates: binding a session to its network, publishing candidates under
// single-use tickets, claiming them, and the manual target.
#include <algorithm>

#include "common.hpp"
#include "veltaro/shell/command.hpp"
#include "veltaro/support/try.hpp"
#include "veltaro/support/uuid.hpp"

namespace veltaro::core::native_lan {

using namespace detail;

namespace {
constexpr std::string_view kManualName = "手动扫描设备候选";
constexpr std::size_t kMaxManualAddressBytes = 21;

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
}  // namespace

// A session gets one discovery run: `discovery_used` is never cleared here. `step_busy` stays set
// until `publish_candidates` or `release_claim` clears it, so a run that is still going, or has
// already been used, returns `Busy`.
std::expected<SessionRef, LanError> begin_discovery_run(LanLock& lock,
                                                        std::string_view operation_id,
                                                        std::string_view generation) {
  VELTARO_TRY(session, find_lan_session(lock, operation_id, generation));
  VELTARO_TRY_STEP(require_no_android_scope(**session));
  VELTARO_TRY_STEP(check_scope_step(**session));
  VELTARO_TRY(slot, require_current_session(lock, **session));
  if ((*slot)->discovery_used || (*slot)->step_busy) return std::unexpected(lan_error(kCodeBusy));
  (*slot)->discovery_used = true;
  (*slot)->step_busy = true;
  return session;
}

// Valid only while the session's discovery step is running. The network epoch can be set only
// once, and a change since `guard` started rejects the binding with `NetworkChanged`.
std::expected<void, LanError> bind_session_network(LanLock& lock, LanSession& session,
                                                   InterfaceList interfaces, EpochGuard guard) {
  VELTARO_TRY(slot, require_current_session(lock, session));
  if (!(*slot)->discovery_used || !(*slot)->step_busy)
    return std::unexpected(lan_error(kCodeInvalidOperation));
  if (session.epoch() != nullptr) return std::unexpected(lan_error(kCodeInvalidOperation));
  if (interfaces.empty()) return std::unexpected(lan_error(kCodeNetworkUnavailable));
  if (!epoch_unchanged(guard)) return std::unexpected(lan_error(kCodeNetworkChanged));
  if (!session.set_epoch(std::move(guard)))
    return std::unexpected(lan_error(kCodeInvalidOperation));
  (*slot)->interfaces = std::move(interfaces);
  return check_scope(session);
}

// Validation is all-or-nothing. One candidate with port 0, an unknown interface, an address off
// its interface's subnet, or one of this machine's own addresses rejects the whole list and leaves
// `step_busy` set. On success, each candidate gets a fresh v4 id as its ticket, its expiry is
// clamped to the session deadline, and the step is released.
std::expected<std::vector<PublishedDevice>, LanError> publish_candidates(
    LanLock& lock, const LanSession& session, std::vector<DeviceCandidate> candidates,
    const LocalAddresses& local) {
  VELTARO_TRY(slot_or, require_current_session(lock, session));
  LanSlot& slot = **slot_or;
  VELTARO_TRY_STEP(session_epoch_guard(session));
  if (!slot.discovery_used || !slot.step_busy)
    return std::unexpected(lan_error(kCodeInvalidOperation));
  // More than `kMaxCandidates` candidates is reported as `InvalidTicket`.
  if (candidates.size() > kMaxCandidates) return std::unexpected(lan_error(kCodeInvalidTicket));
  for (const auto& c : candidates) {
    bool known = std::find(slot.interfaces.begin(), slot.interfaces.end(), c.interface) !=
                 slot.interfaces.end();
    if (c.port == 0 || !known ||
        !same_subnet_host(c.interface.address, c.interface.netmask, c.address) ||
        is_own_address(slot.interfaces, local, c.address)) {
      return std::unexpected(lan_error(kCodeInvalidAddress));
    }
  }
  std::vector<PublishedDevice> out;
  out.reserve(candidates.size());
  for (auto& c : candidates) {
    c.expiry = std::min(c.expiry, session.deadline);
    std::string ticket = support::new_v4().canonical();
    slot.devices.emplace(ticket, c);
    out.push_back(PublishedDevice{std::move(ticket), std::move(c)});
  }
  slot.step_busy = false;
  return out;
}

std::expected<Claim, LanError> claim_device_ticket(LanLock& lock, std::string_view operation_id,
                                                   std::string_view generation,
                                                   std::string_view ticket) {
  VELTARO_TRY(session, find_lan_session(lock, operation_id, generation));
  VELTARO_TRY_STEP(session_epoch_guard(**session));
  VELTARO_TRY(slot_or, require_current_session(lock, **session));
  LanSlot& slot = **slot_or;
  // A claim is refused while any step runs, and a successful claim sets `step_busy` until
  // `release_claim` clears it.
  if (slot.step_busy) return std::unexpected(lan_error(kCodeBusy));
  auto it = slot.devices.find(std::string(ticket));
  if (it == slot.devices.end()) return std::unexpected(lan_error(kCodeInvalidTicket));
  // Used once, even when the expiry test below fails.
  DeviceCandidate candidate = std::move(it->second);
  slot.devices.erase(it);
  // The ticket was already erased, so an expired ticket cannot be retried.
  if (rt::Clock::now() >= candidate.expiry) return std::unexpected(lan_error(kCodeInvalidTicket));
  slot.step_busy = true;
  return Claim{std::move(candidate), *session, slot.interfaces};
}

// Clears `step_busy` for the current session with no further checks.
std::expected<void, LanError> release_claim(LanLock& lock, const LanSession& session) {
  VELTARO_TRY(slot, require_current_session(lock, session));
  (*slot)->step_busy = false;
  return {};
}

std::expected<ManualAddress, LanError> parse_manual_address(std::string_view text) {
  const auto invalid = std::unexpected(lan_error(kCodeInvalidAddress));
  if (text.empty() || text.size() > kMaxManualAddressBytes) return invalid;
  if (is_blank(text.front()) || is_blank(text.back())) return invalid;
  ManualAddress out;
  std::string_view host = text;
  if (auto colon = text.find(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    std::string_view port = text.substr(colon + 1);
    // Digits only, read as a number: leading zeros are allowed ("000080" is
    // port 80).
    if (port.empty()) return invalid;
    unsigned value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return invalid;
      value = value * 10 + unsigned(c - '0');
      // Checked after each digit, so the value never exceeds 655359 before it is rejected.
      if (value > 65535) return invalid;
    }
    if (value == 0) return invalid;
    out.port = static_cast<std::uint16_t>(value);
  }
  auto address = parse_ipv4_canonical(host);
  if (!address || !is_rfc1918(*address)) return invalid;
  out.address = *address;
  return out;
}

namespace {

// The address is parsed before the broker is locked, so a malformed address leaves the session's
// discovery run unused. After `begin_discovery_run`, the lock is dropped. From that point on, any
// failure is passed to `fail_step`, together with the epoch guard if one was started.
rt::Task<std::expected<Json, LanError>> manual_target_body(
    std::shared_ptr<shell::Window> window, std::shared_ptr<NativeLanBroker> lan_broker,
    std::string operation_id, std::string generation, std::string address_text) {
  NativeLanBroker& broker = *lan_broker;
  VELTARO_CO_TRY(target, parse_manual_address(address_text));
  SessionRef session;
  {
    VELTARO_CO_TRY(lock, lock_lan_broker(broker));
    VELTARO_CO_TRY(claimed, begin_discovery_run(*lock, operation_id, generation));
    session = std::move(*claimed);
  }

  // From here every failure ends the session.
  std::optional<EpochGuard> guard;
  // The order matters. The epoch starts first, and the epoch is rechecked after the interfaces are
  // read. The session is bound under one lock. The window must be in the foreground before the
  // candidate is published under a second lock.
  auto steps = [&]() -> rt::Task<std::expected<std::vector<PublishedDevice>, LanError>> {
    VELTARO_CO_TRY(started, co_await start_network_epoch(broker.timing().epoch,
                                                         broker.environment().change_source));
    // The guard is kept outside the lambda so that `fail_step` can use it when a later step fails.
    guard = *started;
    VELTARO_CO_TRY(interfaces, broker.environment().interfaces({}));
    if (!epoch_unchanged(*guard)) co_return std::unexpected(lan_error(kCodeNetworkChanged));
    VELTARO_CO_TRY(local, broker.environment().local_addresses());
    VELTARO_CO_TRY(itf, interface_for_host(*interfaces, target->address, std::nullopt, *local));
    {
      VELTARO_CO_TRY(lock, lock_lan_broker(broker));
      VELTARO_CO_TRY_STEP(bind_session_network(*lock, *session, *interfaces, *guard));
    }
    VELTARO_CO_TRY_STEP(require_foreground_main_window(*window));
    // The lock taken here is held through `publish_candidates`, which clamps this candidate's
    // expiry to the session deadline and clears `step_busy`.
    VELTARO_CO_TRY(lock, lock_lan_broker(broker));
    DeviceCandidate candidate{std::string(kManualName),
                              *itf,
                              rt::Clock::now() + broker.timing().candidate_ttl,
                              kSourceManual,
                              target->address,
                              target->port};
    std::vector<DeviceCandidate> list;
    list.push_back(std::move(candidate));
    co_return publish_candidates(*lock, *session, std::move(list), *local);
  };
  auto result = co_await steps();
  if (!result) {
    fail_step(broker, *session, guard ? &*guard : nullptr);
    co_return std::unexpected(result.error());
  }
  // Builds the reply from the single published candidate, passing false to `discovery_json`.
  co_return discovery_json(*session, *result, false);
}

}  // namespace

// `step_command` reads the address argument and runs `manual_target_body` with it.
rt::Task<void> native_lan_manual_target(shell::Invoke inv) {
  return step_command(std::move(inv), manual_target_body, shell::arg<std::string>(kKeyAddress));
}

}  // namespace veltaro::core::native_lan
