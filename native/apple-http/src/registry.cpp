/*
 * Keeps one process-wide map from caller-chosen handle to a reservation holding its creation time,
 * deadline and, once attached, its transfer. A handle is reserved by reserveTransferID and
 * receives its transfer through attachTransfer. It is removed by cancelTransfer, by
 * removeReservation from the finishing transfer, or by releaseReservation when a start is refused.
 * Unattached entries past their deadline are pruned on the next reserve. Each method holds lock_
 * only for the map work; a transfer is finished or released only after the lock is dropped.
 */
#include "registry.hpp"

#include <limits>

#include "clock.hpp"
#include "constants.hpp"
#include "transfer.hpp"

namespace veltaro::apple_http {

HTTPRegistry& HTTPRegistry::shared() {
  static HTTPRegistry* registry = new HTTPRegistry;
  return *registry;
}

// An entry goes only when it has no transfer and now has reached its deadline; attached entries
// wait for their transfer or a cancel to remove them.
void HTTPRegistry::pruneReservations(const std::lock_guard<std::mutex>&, std::uint64_t now) {
  std::erase_if(reservations_, [now](const auto& entry) {
    return !entry.second.transfer && !(now < entry.second.deadline);
  });
}

bool HTTPRegistry::reserveTransferID(std::uint64_t handle, std::uint64_t now) {
  const std::uint64_t ttl = current_timing().reservation_ttl_ns;
  std::lock_guard g(lock_);
  pruneReservations(g, now);
  // The last test keeps now + ttl within 64 bits.
  if (handle == 0 || reservations_.contains(handle) ||
      now > std::numeric_limits<std::uint64_t>::max() - ttl)
    return false;
  reservations_.emplace(handle, Reservation{now, now + ttl, nullptr});
  return true;
}

std::optional<std::uint64_t> HTTPRegistry::fetchTransferDeadline(std::uint64_t handle) {
  std::lock_guard g(lock_);
  auto it = reservations_.find(handle);
  if (it == reservations_.end()) return std::nullopt;
  return it->second.deadline;
}

std::optional<std::uint64_t> HTTPRegistry::fetchReservationCreatedAt(std::uint64_t handle) {
  std::lock_guard g(lock_);
  auto it = reservations_.find(handle);
  if (it == reservations_.end()) return std::nullopt;
  return it->second.createdAt;
}

int HTTPRegistry::attachTransfer(std::uint64_t handle, std::shared_ptr<HTTPTransfer> transfer,
                                 std::uint64_t now) {
  std::lock_guard g(lock_);
  auto it = reservations_.find(handle);
  if (it == reservations_.end()) return kMissing;
  if (it->second.transfer) return kAlreadyAttached;
  if (now < it->second.deadline) {
    it->second.transfer = std::move(transfer);
    return kAttached;
  }
  // Erased here so the expired handle can be reserved again.
  reservations_.erase(it);
  return kExpired;
}

void HTTPRegistry::releaseReservation(std::uint64_t handle) {
  std::lock_guard g(lock_);
  auto it = reservations_.find(handle);
  if (it != reservations_.end() && !it->second.transfer) reservations_.erase(it);
}

void HTTPRegistry::cancelTransfer(std::uint64_t handle) {
  std::shared_ptr<HTTPTransfer> transfer;
  {
    std::lock_guard g(lock_);
    auto it = reservations_.find(handle);
    if (it == reservations_.end()) return;
    transfer = std::move(it->second.transfer);
    reservations_.erase(it);
  }
  // Finished only after the registry lock is released, so finishing never runs under it.
  if (transfer) transfer->finishTransfer(code::kCancelled);
}

void HTTPRegistry::removeReservation(std::uint64_t handle, const HTTPTransfer* owner) {
  std::shared_ptr<HTTPTransfer> released;
  {
    std::lock_guard g(lock_);
    auto it = reservations_.find(handle);
    if (it == reservations_.end() || it->second.transfer.get() != owner) return;
    released = std::move(it->second.transfer);
    reservations_.erase(it);
  }
  // `released` may hold the last reference; it goes after the unlock.
}

}  // namespace veltaro::apple_http
