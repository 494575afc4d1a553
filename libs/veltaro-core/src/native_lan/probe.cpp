// The scanner probe: one capabilities document, screened and handed to the
// page with its length and digest. It does not parse the document.
#include <algorithm>

#include "common.hpp"
#include "veltaro/core/native_lan/lan_http.hpp"
#include "veltaro/core/system_sha256.hpp"
#include "veltaro/shell/command.hpp"
#include "veltaro/support/try.hpp"
#include "veltaro/support/utf8.hpp"

namespace veltaro::core::native_lan {

using namespace detail;

namespace {

// 1 MiB, the most document bytes either the sink or the screen accepts.
constexpr std::size_t kMaxDocument = 1048576;

// Receives the capabilities response for one probe. Any refusal records a LanError in error and
// returns false, which stops the transfer.
class ProbeSink final : public LanHttpSink {
 public:
  explicit ProbeSink(EpochGuard guard) : guard_(std::move(guard)) {}

  // Checks run in this order: network unchanged, status 200, a declared length within the limit,
  // and no encoding other than identity.
  bool on_head(const LanHttpHead& head) override {
    if (!epoch_unchanged(guard_)) return fail(kCodeNetworkChanged);
    if (head.status != 200) return fail(kCodeHttpRejected);
    if (head.content_length && *head.content_length > kMaxDocument)
      return fail(kCodeInvalidCapabilities);
    if (head.content_encoding && *head.content_encoding != kEncodingIdentity) {
      return fail(kCodeInvalidCapabilities);
    }
    // The declared length is used only to size the buffer; the body is not checked against it.
    expected_ = head.content_length.value_or(0);
    return true;
  }

  bool on_chunk(std::span<const std::uint8_t> chunk) override {
    // Reserving happens once, at the first chunk. on_head has already capped the length at
    // kMaxDocument, so at most 1 MiB is reserved.
    if (body_.empty() && expected_ > 0) body_.reserve(expected_);
    // Stops the transfer as soon as the allowance is passed.
    if (chunk.size() > kMaxDocument - body_.size()) return fail(kCodeInvalidCapabilities);
    body_.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    return true;
  }

  std::optional<LanError> error;
  std::string& body() { return body_; }

 private:
  bool fail(std::string_view code) {
    error = lan_error(code);
    return false;
  }
  EpochGuard guard_;
  std::size_t expected_ = 0;
  std::string body_;  // handed to the answer without a copy
};

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// ASCII-only upper-casing, so bytes of multibyte UTF-8 sequences pass through unchanged.
std::uint8_t ascii_upper(std::uint8_t c) {
  return c >= 'a' && c <= 'z' ? std::uint8_t(c - 'a' + 'A') : c;
}

// Whether the ASCII upper-case form of the bytes contains "<!DOCTYPE" or
// "<!ENTITY", without making that copy.
bool contains_marker(std::span<const std::uint8_t> bytes) {
  auto matches = [&](std::size_t at, std::string_view word) {
    // at is always below size here, so the subtraction cannot underflow; a marker cut off at the
    // end does not match.
    if (bytes.size() - at < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
      if (ascii_upper(bytes[at + i]) != std::uint8_t(word[i])) return false;
    }
    return true;
  };
  // Jumps from one '<' to the next. After a miss, the loop's ++at moves past that '<', so each '<'
  // is tested once.
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    at = std::size_t(std::find(bytes.begin() + std::ptrdiff_t(at), bytes.end(), std::uint8_t('<')) -
                     bytes.begin());
    if (at >= bytes.size()) break;
    if (matches(at, "<!DOCTYPE") || matches(at, "<!ENTITY")) return true;
  }
  return false;
}

}  // namespace

// Rejects an empty or oversized document, invalid UTF-8 or any NUL byte, and any DOCTYPE or ENTITY
// declaration in any letter case, cheapest test first.
std::expected<void, LanError> screen_capabilities_document(std::span<const std::uint8_t> bytes) {
  const auto invalid = std::unexpected(lan_error(kCodeInvalidCapabilities));
  if (bytes.empty() || bytes.size() > kMaxDocument) return invalid;
  if (!support::is_valid_utf8(bytes.data(), bytes.size(), {.refuse_nul = true})) return invalid;
  if (contains_marker(bytes)) return invalid;
  return {};
}

namespace {

rt::Task<std::expected<Json, LanError>> probe_body(std::shared_ptr<shell::Window> window,
                                                   std::shared_ptr<NativeLanBroker> lan_broker,
                                                   std::string operation_id, std::string generation,
                                                   std::string ticket) {
  using namespace asio::experimental::awaitable_operators;
  NativeLanBroker& broker = *lan_broker;
  const LanTiming& timing = broker.timing();
  // The ticket is claimed under the broker lock, and the lock is released when this block ends,
  // before any network work.
  std::optional<Claim> claim;
  {
    VELTARO_CO_TRY(lock, lock_lan_broker(broker));
    // The probe is a desktop step: an Android host probes for itself.
    if (auto found = find_lan_session(*lock, operation_id, generation)) {
      VELTARO_CO_TRY_STEP(require_no_android_scope(**found));
    }
    // Refusals at the claim leave the session as it was.
    VELTARO_CO_TRY(claimed, claim_device_ticket(*lock, operation_id, generation, ticket));
    claim = std::move(*claimed);
  }
  LanSession& session = *claim->session;
  const DeviceCandidate& candidate = claim->candidate;
  // One budget covers the whole step, and the HTTP client's own timeout is set to the same length
  // below.
  auto step_deadline = rt::Clock::now() + timing.probe_budget;

  // Produces the screened document or the first error. Errors returned from here leave session
  // cancellation to the code after it, except where stop cancels directly.
  auto steps = [&]() -> rt::Task<std::expected<std::string, LanError>> {
    // Before the request: the same network, the same session, a live ticket.
    auto now_interfaces = broker.environment().interfaces({});
    // The interface list must still equal the snapshot taken when the ticket was claimed.
    if (!now_interfaces || !interfaces_equal(*now_interfaces, claim->interfaces)) {
      co_return std::unexpected(lan_error(kCodeNetworkChanged));
    }
    VELTARO_CO_TRY(guard, session_epoch_guard(session));
    if (!epoch_unchanged(*guard)) co_return std::unexpected(lan_error(kCodeNetworkChanged));
    auto local = broker.environment().local_addresses();
    if (!local) co_return std::unexpected(lan_error(kCodeNetworkChanged));
    // The candidate must still be unexpired, on the interface's subnet, and not one of this
    // machine's own addresses.
    if (rt::Clock::now() >= candidate.expiry ||
        !same_subnet_host(candidate.interface.address, candidate.interface.netmask,
                          candidate.address) ||
        is_own_address(claim->interfaces, *local, candidate.address)) {
      co_return std::unexpected(lan_error(kCodeInvalidTicket));
    }
    VELTARO_CO_TRY(client,
                   lan_http_client(candidate, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  timing.probe_budget)));
    auto sink = std::make_shared<ProbeSink>(*guard);
    auto job = start_lan_http(std::make_shared<LanHttpClient>(std::move(*client)),
                              capabilities_request(), sink);
    for (;;) {
      // Used when the loop gives up while the request may still be running: it asks the transport
      // to abort and cancels the session.
      auto stop = [&](LanError e) -> std::expected<std::string, LanError> {
        job.abort->store(true);
        cancel_session(session);
        return std::unexpected(e);
      };
      if (auto ok = check_scope(session); !ok) co_return stop(ok.error());
      if (auto ok = require_foreground_main_window(*window); !ok) co_return stop(ok.error());
      auto now = rt::Clock::now();
      if (now >= step_deadline) co_return stop(lan_error(kCodeTimeout));
      // A taken but empty value means the sender went away without reporting an end, which is
      // treated as a transport failure.
      if (auto done = job.done.try_take()) {
        if (!*done) co_return std::unexpected(lan_error(kCodeTransportFailed));
        LanHttpEnd end = **done;
        // When the sink stopped the transfer, its specific error is reported instead of a generic
        // transport code.
        if (end == LanHttpEnd::stopped && sink->error) co_return std::unexpected(*sink->error);
        if (end != LanHttpEnd::complete) co_return std::unexpected(lan_transport_error(end));
        break;
      }
      // Wakes when the job finishes or after one wait slice, never sleeping past the step
      // deadline, so scope, foreground and deadline are checked again on each pass.
      co_await (job.done.ready() ||
                rt::sleep_for(std::min(timing.wait_slice, step_deadline - now)));
    }
    // The network is checked again after the transfer, so a change during the request discards the
    // document.
    auto after = broker.environment().interfaces({});
    if (!after || !interfaces_equal(*after, claim->interfaces)) {
      co_return std::unexpected(lan_error(kCodeNetworkChanged));
    }
    VELTARO_CO_TRY_STEP(screen_capabilities_document(bytes_of(sink->body())));
    co_return std::move(sink->body());
  };
  auto document = co_await steps();
  // The claim is released only after a successful probe. A lock or release failure turns the
  // result into an error.
  if (document) {
    auto lock = lock_lan_broker(broker);
    if (!lock) {
      document = std::unexpected(lock.error());
    } else if (auto ok = release_claim(*lock, session); !ok) {
      document = std::unexpected(ok.error());
    }
  }
  // Every failure, from the steps or from the release, ends in fail_step for the session.
  if (!document) {
    fail_step(broker, session);
    co_return std::unexpected(document.error());
  }
  Json out = Json::object();
  out[kKeyOperationId] = session.operation_id;
  out[kKeyGeneration] = session.generation;
  out[kKeyTicket] = ticket;
  // The length and digest are taken before the document is moved into the answer, since the move
  // leaves it empty.
  const std::size_t length = document->size();
  out[kKeyXml] = "";
  out[kKeySha256] = sha256_hex(bytes_of(*document));
  out[kKeyByteLength] = length;
  out[kKeyXml] = std::move(*document);
  co_return std::move(out);
}

}  // namespace

// The page passes the ticket argument under kKeyTicket; step_command supplies the window, broker,
// operation id and generation.
rt::Task<void> native_lan_probe(shell::Invoke inv) {
  return step_command(std::move(inv), probe_body, shell::arg<std::string>(kKeyTicket));
}

}  // namespace veltaro::core::native_lan
