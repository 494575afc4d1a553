// The four C functions and the module functions behind them.
#include <algorithm>
#include <limits>
#include <span>

#include "clock.hpp"
#include "constants.hpp"
#include "curl_loop.hpp"
#include "registry.hpp"
#include "request_checks.hpp"
#include "transfer.hpp"
#include "veltaro_apple_http.h"

namespace veltaro::apple_http {
namespace {

// A null pointer or a length of zero or less gives nothing, so an empty request is invalid; the
// span only views the caller's bytes.
std::optional<std::span<const std::uint8_t>> request_bytes(const std::uint8_t* bytes,
                                                           intptr_t length) {
  if (bytes == nullptr || length <= 0) return std::nullopt;
  return std::span(bytes, static_cast<std::size_t>(length));
}

// The image limit applies only when an Accept header is present and begins with the image prefix;
// a missing Accept gives no limit.
bool accepts_images(const URLRequest& request) {
  auto accept = request.header(kAccept);
  return accept && accept->starts_with(kImageAcceptPrefix);
}

}  // namespace

// The reservation is stamped with the current uptime; a handle of 0 or one already reserved gives
// kStartInvalid.
std::int32_t veltaroAppleHTTPPrepare(std::uint64_t handle) {
  return HTTPRegistry::shared().reserveTransferID(handle, uptime_ns()) ? kStartOk : kStartInvalid;
}

std::int32_t veltaroAppleHTTPRequest(std::uint64_t handle, const std::uint8_t* bytes,
                                     intptr_t length, veltaro_apple_http_completion completion) {
  auto& registry = HTTPRegistry::shared();
  // Every refusal before attachTransfer gives the reservation back, so the handle can be prepared
  // again.
  auto deadline = registry.fetchTransferDeadline(handle);
  if (!deadline) return kStartNotReserved;
  // Checked here before the work of decoding, and checked again once the request is built, since
  // decoding and URL parsing take time.
  if (uptime_ns() >= *deadline) {
    registry.releaseReservation(handle);
    return kStartDeadlinePassed;
  }
  auto raw = request_bytes(bytes, length);
  if (!raw || completion == nullptr) {
    registry.releaseReservation(handle);
    return kStartInvalid;
  }
  // The checks parse the URL with libcurl, so it is initialised before them.
  ensure_curl_initialised();
  auto decoded = decode_http_request(*raw);
  if (!decoded) {
    registry.releaseReservation(handle);
    return kStartInvalid;
  }
  auto request = buildURLRequest(*decoded, FETCH_MAX_TIMEOUT_MS);
  if (!request) {
    registry.releaseReservation(handle);
    return kStartInvalid;
  }
  std::uint64_t now = uptime_ns();
  if (now >= *deadline) {
    registry.releaseReservation(handle);
    return kStartDeadlinePassed;
  }
  // The request's own time-out is cut to what remains of the reservation: a 10 s time-out with 4 s
  // left runs for at most 4 s.
  request->timeout_interval_ns = std::min(request->timeout_interval_ns, *deadline - now);
  std::optional<std::int64_t> image_limit;
  if (accepts_images(*request)) image_limit = IMAGE_LIMIT;

  auto transfer =
      HTTPTransfer::make_buffered(handle, std::move(*request), completion, *deadline, image_limit);
  // A reservation that expired, was cancelled or already holds a transfer is reported with the
  // registry's code, and this transfer is never started.
  if (int rc = registry.attachTransfer(handle, transfer, uptime_ns()); rc != kAttached) return rc;
  // Started only after attaching, so a cancel on another thread can already find and finish it.
  transfer->startTransfer();
  return kStartOk;
}

std::int32_t veltaroAppleHTTPStream(std::uint64_t handle, const std::uint8_t* bytes,
                                    intptr_t length, veltaro_apple_http_event on_event) {
  auto& registry = HTTPRegistry::shared();
  auto deadline = registry.fetchTransferDeadline(handle);
  if (!deadline) return kStartNotReserved;
  if (uptime_ns() >= *deadline) {
    registry.releaseReservation(handle);
    return kStartDeadlinePassed;
  }
  auto raw = request_bytes(bytes, length);
  std::optional<HTTPRequest> decoded;
  // A null event callback or empty bytes leaves decoded empty and so refuses the start.
  if (raw && on_event != nullptr) {
    ensure_curl_initialised();
    decoded = decode_http_request(*raw);
  }
  if (!decoded) {
    registry.releaseReservation(handle);
    return kStartInvalid;
  }

  const std::uint64_t now = uptime_ns();
  // Read again after decoding, when a cancel in the meantime may have removed the reservation;
  // that case is reported as not reserved.
  deadline = registry.fetchTransferDeadline(handle);
  auto created_at = registry.fetchReservationCreatedAt(handle);
  if (!deadline || !created_at) return kStartNotReserved;
  if (now >= *deadline) {
    registry.releaseReservation(handle);
    return kStartDeadlinePassed;
  }
  auto request = buildURLRequest(*decoded, STREAM_MAX_TIMEOUT_MS);
  if (!request) {
    registry.releaseReservation(handle);
    return kStartInvalid;
  }

  // The earlier of the stream's lifetime and its own time-out; a sum that
  // would overflow takes no part.
  const Timing timing = current_timing();
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t stream_deadline = max;
  // The lifetime runs from the reservation's creation, not from now: created at 10 s with a 60 s
  // lifetime, now 20 s and a 90 s time-out give min(70 s, 110 s) = 70 s, and the interval below
  // becomes 50 s.
  if (*created_at <= max - timing.stream_max_lifetime_ns)
    stream_deadline = std::min(stream_deadline, *created_at + timing.stream_max_lifetime_ns);
  if (now <= max - request->timeout_interval_ns)
    stream_deadline = std::min(stream_deadline, now + request->timeout_interval_ns);
  if (now >= stream_deadline) {
    registry.releaseReservation(handle);
    return kStartDeadlinePassed;
  }
  request->timeout_interval_ns = std::min(request->timeout_interval_ns, stream_deadline - now);

  auto transfer = HTTPTransfer::make_stream(handle, std::move(*request), on_event, stream_deadline);
  // The same now that the stream deadline was built from is compared with the reservation deadline
  // here.
  if (int rc = registry.attachTransfer(handle, transfer, now); rc != kAttached) return rc;
  transfer->startTransfer();
  return kStartOk;
}

void veltaroAppleHTTPCancel(std::uint64_t handle) { HTTPRegistry::shared().cancelTransfer(handle); }

}  // namespace veltaro::apple_http

// Nothing is thrown across the C interface: a failure to allocate refuses
// the start (after giving the reservation back).
extern "C" {

int32_t veltaro_apple_http_prepare(uint64_t handle) {
  try {
    // Any exception from the work becomes kStartInvalid.
    return veltaro::apple_http::veltaroAppleHTTPPrepare(handle);
  } catch (...) {
    return veltaro::apple_http::kStartInvalid;
  }
}

int32_t veltaro_apple_http_request(uint64_t handle, const uint8_t* request, intptr_t length,
                                   veltaro_apple_http_completion completion) {
  try {
    return veltaro::apple_http::veltaroAppleHTTPRequest(handle, request, length, completion);
  } catch (...) {
    // A throw can leave the reservation unattached, so it is given back; releaseReservation leaves
    // it in place once a transfer is attached.
    veltaro::apple_http::HTTPRegistry::shared().releaseReservation(handle);
    return veltaro::apple_http::kStartInvalid;
  }
}

int32_t veltaro_apple_http_stream(uint64_t handle, const uint8_t* request, intptr_t length,
                                  veltaro_apple_http_event on_event) {
  try {
    return veltaro::apple_http::veltaroAppleHTTPStream(handle, request, length, on_event);
  } catch (...) {
    veltaro::apple_http::HTTPRegistry::shared().releaseReservation(handle);
    return veltaro::apple_http::kStartInvalid;
  }
}

void veltaro_apple_http_cancel(uint64_t handle) {
  try {
    // Cancel has no result to report, so any exception is swallowed.
    veltaro::apple_http::veltaroAppleHTTPCancel(handle);
  } catch (...) {
  }
}
}
