#pragma once
// One HTTP exchange with the scanner, bounded by its scan session: the
// request runs on the LAN client while the caller waits in slices, testing
// the session's liveness and the step deadline between them, and the
// response head and body are checked as they arrive.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "veltaro/core/native_lan/lan_http.hpp"
#include "veltaro/core/native_lan/scan_session.hpp"

namespace veltaro::core::native_lan {

// The client for one session's scanner, with the network it was built for.
struct HttpTarget {
  std::shared_ptr<LanHttpClient> client;
  DeviceCandidate candidate;
  InterfaceList interfaces;
  EpochGuard guard;
};

[[nodiscard]] std::expected<HttpTarget, ScanErrorKind> scan_http_client(
    const ScanSession& s, const DeviceCandidate& candidate, const InterfaceList& interfaces,
    EpochGuard guard);

struct Exchange {
  HeaderMap headers;
  std::vector<std::uint8_t> body;
};

// One exchange under the session's checks: the liveness test and the step
// deadline between slices of waiting; the outcome is used only if both
// still hold once it has arrived. `body`: the kind of body expected, none
// for a head-only exchange; `limit`: the most body bytes kept.
[[nodiscard]] rt::Task<std::expected<Exchange, ScanErrorKind>> run_exchange(
    const ScanSession& s, const HttpTarget& target, LanHttpRequest request,
    rt::Clock::time_point step_deadline, std::uint16_t want_status, std::optional<BodyKind> body,
    std::size_t limit);

}  // namespace veltaro::core::native_lan
