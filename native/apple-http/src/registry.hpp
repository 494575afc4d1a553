#pragma once
// The reservation registry: a transfer is admitted only for a handle that
// was reserved shortly before. One process-wide lock, held only for map
// work: never together with a transfer's lock, never during a callback and
// never while a transfer is being finished.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace veltaro::apple_http {

class HTTPTransfer;

// Results of attachTransfer.
inline constexpr int kAttached = 0;
inline constexpr int kAlreadyAttached = -1;
inline constexpr int kMissing = -2;
inline constexpr int kExpired = -3;

class HTTPRegistry {
 public:
  // The one instance of the process, made on first use and never destroyed
  // (transfers may still end while the process exits).
  static HTTPRegistry& shared();

  // Reserves the handle at `now` for the reservation lifetime in force;
  // false for handle 0, a handle already present, or a clock so late that
  // the deadline would overflow. Prunes expired reservations first.
  bool reserveTransferID(std::uint64_t handle, std::uint64_t now);
  std::optional<std::uint64_t> fetchTransferDeadline(std::uint64_t handle);
  std::optional<std::uint64_t> fetchReservationCreatedAt(std::uint64_t handle);
  // One of the results above; an expired reservation is removed.
  int attachTransfer(std::uint64_t handle, std::shared_ptr<HTTPTransfer> transfer,
                     std::uint64_t now);
  // Removes the reservation only while no transfer is attached.
  void releaseReservation(std::uint64_t handle);
  // Removes the reservation and finishes its transfer, if any, as cancelled
  // on the calling thread (after the registry lock is released).
  void cancelTransfer(std::uint64_t handle);
  // Removes the reservation at the end of `owner`. A reservation that holds
  // another transfer, or none, is left alone: the handle was cancelled and
  // reserved again meanwhile.
  void removeReservation(std::uint64_t handle, const HTTPTransfer* owner);

 private:
  struct Reservation {
    std::uint64_t createdAt = 0;
    std::uint64_t deadline = 0;
    std::shared_ptr<HTTPTransfer> transfer;
  };

  // Keeps the reservations that have a transfer or whose deadline is still
  // ahead; `held` is the guard of lock_.
  void pruneReservations(const std::lock_guard<std::mutex>& held, std::uint64_t now);

  std::mutex lock_;
  std::unordered_map<std::uint64_t, Reservation> reservations_;
};

}  // namespace veltaro::apple_http
