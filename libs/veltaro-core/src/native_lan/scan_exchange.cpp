/*
 * Runs one HTTP exchange with a session's scanner and checks it on both sides. scan_http_client
 * builds a client only while the epoch guard still holds, and keeps the interfaces it was built
 * for. run_exchange starts the request with an ExchangeSink, then waits in slices, aborting the
 * job when liveness fails or the step deadline passes. The sink checks status, headers and body
 * size under its mutex as data arrives. Once the request ends, run_exchange takes the sink's
 * outcome, maps the end state to an error or a result, and checks the network again before
 * returning headers and body.
 */
#include "scan_exchange.hpp"

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <mutex>

#include "veltaro/support/try.hpp"

namespace veltaro::core::native_lan {

using namespace asio::experimental::awaitable_operators;
using Clock = rt::Clock;
using K = ScanErrorKind;

namespace {

// The network the target was built for is still the one in use.
bool target_network_unchanged(const ScanSession& s, const HttpTarget& t) {
  // The epoch is tested first. With no interface reader, the epoch alone decides; if the reader
  // fails, the network counts as changed.
  if (!epoch_unchanged(t.guard)) return false;
  if (!s.interfaces_now) return true;
  auto now = s.interfaces_now([]() -> std::expected<void, LanError> { return {}; });
  return now && interfaces_equal(*now, t.interfaces);
}

// Collects one response on the client's thread: the head is checked as it
// arrives and the body kept within its limit; nothing past the limit is held.
class ExchangeSink final : public LanHttpSink {
 public:
  ExchangeSink(std::uint16_t want_status, std::optional<BodyKind> body, std::size_t limit)
      : want_status_(want_status), body_kind_(body), limit_(limit) {}

  bool on_head(const LanHttpHead& head) override {
    std::lock_guard g(mutex_);
    // Oversized headers count as a transport failure, and any status other than the wanted one
    // counts as an invalid response. Either way the client is told to stop.
    if (head.headers_over_limit) return fail(K::Transport);
    if (head.status != want_status_) return fail(K::InvalidResponse);
    auto map = validate_response_headers(head.headers);
    if (!map) return fail(map.error());
    if (body_kind_) {
      auto length = check_body_headers(*map, limit_, *body_kind_);
      if (!length) return fail(length.error());
      // A content length is taken only when a body is expected, and run_exchange later compares it
      // with the bytes kept.
      content_length_ = *length;
    }
    headers_ = std::move(*map);
    head_seen_ = true;
    return body_kind_.has_value();  // a head-only exchange stops here
  }
  bool on_chunk(std::span<const std::uint8_t> chunk) override {
    std::lock_guard g(mutex_);
    if (!body_kind_) return false;
    // The test is written as a subtraction so it cannot wrap, because body_ never grows past
    // limit_. Example: with limit 1000, 900 bytes held and a chunk of 150, 150 > 100 fails, and
    // the partial body is dropped.
    if (chunk.size() > limit_ - body_.size()) {
      body_.clear();
      return fail(K::ResponseTooLarge);
    }
    body_.insert(body_.end(), chunk.begin(), chunk.end());
    return true;
  }

  struct Outcome {
    std::optional<K> failure;
    bool head_seen = false;
    HeaderMap headers;
    std::optional<std::uint64_t> content_length;
    std::vector<std::uint8_t> body;
  };
  Outcome take() {
    std::lock_guard g(mutex_);
    // Headers and body are moved out, so only the first call gets them.
    return {failure_, head_seen_, std::move(headers_), content_length_, std::move(body_)};
  }

 private:
  bool fail(K kind) {
    // Only the first failure is kept; later callbacks cannot overwrite the cause.
    if (!failure_) failure_ = kind;
    return false;
  }
  std::mutex mutex_;
  const std::uint16_t want_status_;
  const std::optional<BodyKind> body_kind_;
  const std::size_t limit_;
  std::optional<K> failure_;
  bool head_seen_ = false;
  HeaderMap headers_;
  std::optional<std::uint64_t> content_length_;
  std::vector<std::uint8_t> body_;
};

}  // namespace

std::expected<HttpTarget, K> scan_http_client(const ScanSession& s,
                                              const DeviceCandidate& candidate,
                                              const InterfaceList& interfaces, EpochGuard guard) {
  // A network change before the client exists is reported as Transport without building anything.
  if (!epoch_unchanged(guard)) return std::unexpected(K::Transport);
  auto client = lan_http_client(
      candidate, std::chrono::duration_cast<std::chrono::milliseconds>(s.timing.page));
  if (!client) return std::unexpected(K::Transport);
  return HttpTarget{std::make_shared<LanHttpClient>(std::move(*client)), candidate, interfaces,
                    std::move(guard)};
}

rt::Task<std::expected<Exchange, K>> run_exchange(const ScanSession& s, const HttpTarget& target,
                                                  LanHttpRequest request,
                                                  Clock::time_point step_deadline,
                                                  std::uint16_t want_status,
                                                  std::optional<BodyKind> body, std::size_t limit) {
  // The network is checked before the request starts and again after it ends.
  if (!target_network_unchanged(s, target)) co_return std::unexpected(K::Transport);
  auto sink = std::make_shared<ExchangeSink>(want_status, body, limit);
  auto job = start_lan_http(target.client, std::move(request), sink);
  std::optional<LanHttpEnd> end;
  for (;;) {
    auto live = scan_session_liveness(s);
    if (!live) {
      // The job is only flagged to abort; the sink may still receive callbacks, but its outcome is
      // never taken on this path.
      job.abort->store(true, std::memory_order_release);
      co_return std::unexpected(live.error());
    }
    const auto now = Clock::now();
    if (now >= step_deadline) {
      job.abort->store(true, std::memory_order_release);
      co_return std::unexpected(K::Timeout);
    }
    // Each wait ends at the slice or the step deadline, whichever is first. Example: with a 200 ms
    // slice and the deadline 50 ms away, this wait lasts 50 ms.
    const auto until = std::min(now + s.timing.slice, step_deadline);
    co_await (job.done.ready() || rt::sleep_until(until));
    if (auto taken = job.done.try_take()) {
      // A finished job that carries no end state is treated as failed.
      end = taken->has_value() ? **taken : LanHttpEnd::failed;
      break;
    }
  }
  VELTARO_CO_TRY_STEP(scan_session_liveness(s));
  if (Clock::now() >= step_deadline) co_return std::unexpected(K::Timeout);
  auto out = sink->take();
  // A failure recorded by the sink outranks the way the request ended.
  if (out.failure) co_return std::unexpected(*out.failure);
  switch (*end) {
    case LanHttpEnd::complete:
      break;
    case LanHttpEnd::stopped:
      // A stop is accepted only for a head-only exchange whose head was checked, because that sink
      // ends the request itself after the head.
      if (body || !out.head_seen) co_return std::unexpected(K::Transport);
      break;
    case LanHttpEnd::timed_out:
      co_return std::unexpected(K::Timeout);
    case LanHttpEnd::failed:
    case LanHttpEnd::aborted:
      co_return std::unexpected(K::Transport);
  }
  if (!out.head_seen) co_return std::unexpected(K::Transport);
  if (!target_network_unchanged(s, target)) co_return std::unexpected(K::Transport);
  if (body) {
    // An expected body must be non-empty and, when a length was declared, exactly that long.
    if (out.body.empty()) co_return std::unexpected(K::InvalidResponse);
    if (out.content_length && *out.content_length != out.body.size()) {
      co_return std::unexpected(K::InvalidResponse);
    }
  }
  co_return Exchange{std::move(out.headers), std::move(out.body)};
}
}  // namespace veltaro::core::native_lan
