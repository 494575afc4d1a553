// Scan sessions and the seven scan commands.
//
// A window query (visible, focused, minimised) answers at once from what the
// window last reported, from any thread, so the whole liveness test runs
// under the broker lock in one pass.
#include "veltaro/core/native_lan/scan_bridge.hpp"

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <mutex>

#include "veltaro/build_config.hpp"
#include "veltaro/core/native_lan/lan_http.hpp"
#include "veltaro/core/system_sha256.hpp"
#include "veltaro/shell/args.hpp"
#include "veltaro/support/base64.hpp"
#include "veltaro/support/uuid.hpp"

namespace veltaro::core::native_lan {

using namespace asio::experimental::awaitable_operators;
using support::Json;
using Clock = rt::Clock;
using K = ScanErrorKind;
using BrokerLock = rt::Guarded<ScanBrokerState>::Lock;

namespace {

constexpr std::string_view kBrokerField = "broker";
constexpr std::string_view kLanField = "lan";
constexpr std::string_view kKeyOperationId = "operationId";
constexpr std::string_view kKeyGeneration = "generation";
constexpr std::string_view kKeyDiscoveryOperationId = "discoveryOperationId";
constexpr std::string_view kKeyDiscoveryGeneration = "discoveryGeneration";
constexpr std::string_view kKeyTicket = "ticket";
constexpr std::string_view kKeyPreferredDpi = "preferredDpi";
constexpr std::string_view kKeyPrepareTicket = "prepareTicket";
constexpr std::string_view kKeyResultTicket = "resultTicket";

constexpr std::string_view kLimitations[] = {
    "单页 Platen/JPEG 候选；真实扫描提交保持关闭",
    "不支持 ADF、双面、TLS、IPv6 或自动重试",
    "不会上传、注册学校设备或声称取消了硬件作业",
};

ScanError error(K kind, bool started = false) { return {kind, started}; }

void answer(shell::Resolver& r, const ScanError& e) { r.reject(scan_error_json(e)); }
void answer_text(shell::Resolver& r, const std::string& text) { r.reject(Json(text)); }

bool is_main(const shell::Window& w) { return w.label() == "main"; }
bool scan_require_foreground(const shell::Window& w) {
  return is_main(w) && shell::is_in_foreground(w);
}

std::uint64_t remaining_ms(Clock::time_point deadline, Clock::time_point now) {
  if (now >= deadline) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count());
}

bool same_ids(const ScanSession& s, std::string_view op, std::string_view gen) {
  return s.operation_id == op && s.generation == gen;
}

// Everything of the liveness test but the window.
std::expected<void, K> liveness_without_window(const ScanSession& s) {
  if (s.closed.load(std::memory_order_acquire)) return std::unexpected(K::Cancelled);
  if (!s.lan || !check_scope(*s.lan)) return std::unexpected(K::Cancelled);
  if (s.interfaces_now) {
    auto now = s.interfaces_now([]() -> std::expected<void, LanError> { return {}; });
    if (!now || !interfaces_equal(*now, s.interfaces)) return std::unexpected(K::Cancelled);
  }
  if (Clock::now() >= s.deadline) return std::unexpected(K::Timeout);
  return {};
}

std::expected<void, K> window_live(const ScanSession& s) {
  if (!s.window || !scan_require_foreground(*s.window)) return std::unexpected(K::Cancelled);
  return {};
}

std::expected<BrokerLock, ScanError> lock_scan_broker(NativeScanBroker& b) {
  auto l = b.guarded().lock();
  if (!l) return std::unexpected(error(K::InvalidOperation));
  return std::move(*l);
}

// Retires the slot's session when it is past its deadline or no longer live
// (closed, LAN scope, interfaces, the window).
void retire_if_not_live(ScanBrokerState& b) {
  if (!b.slot) return;
  ScanSessionRef session = b.slot->session;
  if (Clock::now() >= b.slot->deadline || !scan_session_is_live(*session)) {
    retire_scan_session(b, *session);
  }
}

// The broker locked with a due session retired.
std::expected<BrokerLock, ScanError> lock_and_expire(NativeScanBroker& b) {
  auto l = lock_scan_broker(b);
  if (l) retire_if_not_live(**l);
  return l;
}

// The slot, when it holds this very session.
ScanSlot* current_slot(ScanBrokerState& b, const ScanSession& s) {
  if (!b.slot || b.slot->session.get() != &s) return nullptr;
  return &*b.slot;
}

// The network guard of a session that still holds the slot, taken under
// the broker's lock; the lock is released before the caller answers.
std::optional<EpochGuard> current_epoch_guard(NativeScanBroker& broker, const ScanSession& session) {
  auto l = lock_and_expire(broker);
  if (!l || !current_slot(**l, session)) return std::nullopt;
  auto g = session_epoch_guard(*session.lan);
  if (!g) return std::nullopt;
  return std::move(*g);
}

ScanReceipt history_receipt(const ScanSnapshot& h) {
  const bool flag = h.flag ? h.flag->load(std::memory_order_acquire) : h.job_may_have_started;
  ScanStatus status = h.status;
  if (flag && status != ScanStatus::Completed) status = ScanStatus::Unknown;
  return {h.operation_id, h.generation, status, flag};
}

// The live session's receipt, a retired one's, or none for ids never seen.
std::optional<ScanReceipt> find_receipt(ScanBrokerState& b, std::string_view op,
                                        std::string_view gen) {
  if (b.slot && same_ids(*b.slot->session, op, gen)) return scan_receipt_snapshot(*b.slot->session);
  for (auto it = b.history.rbegin(); it != b.history.rend(); ++it) {
    if (it->operation_id == op && it->generation == gen) return history_receipt(*it);
  }
  return std::nullopt;
}

ScanReceipt lookup_scan_receipt(ScanBrokerState& b, std::string_view op, std::string_view gen) {
  if (auto r = find_receipt(b, op, gen)) return *r;
  // An id the broker never saw (or forgot) may have started anything.
  return {std::string(op), std::string(gen), ScanStatus::Unknown, true};
}

std::expected<void, ScanError> check_scan_operation_id(ScanBrokerState& b, std::string_view op) {
  expire_scan_session_if_due(b);
  if (!support::is_canonical_v4(op)) return std::unexpected(error(K::InvalidOperation));
  for (const auto& h : b.history) {
    if (h.operation_id == op) return std::unexpected(error(K::InvalidOperation));
  }
  if (b.slot) return std::unexpected(error(K::Busy));
  return {};
}

// Holds a session while a step may fail: dropping it active closes the
// session and retires it from the broker, if both still exist.
class SessionGuard {
 public:
  SessionGuard(std::weak_ptr<NativeScanBroker> broker, ScanSessionRef session)
      : broker_(std::move(broker)), session_(std::move(session)) {}
  SessionGuard(const SessionGuard&) = delete;
  SessionGuard& operator=(const SessionGuard&) = delete;
  ~SessionGuard() { release(); }
  void deactivate() { active_ = false; }
  void release() {
    if (!active_) return;
    active_ = false;
    close_scan_session(*session_);
    auto b = broker_.lock();
    if (!b) return;
    auto l = b->guarded().lock();
    if (!l) return;
    retire_scan_session(**l, *session_);
  }

 private:
  std::weak_ptr<NativeScanBroker> broker_;
  ScanSessionRef session_;
  bool active_ = true;
};

void spawn_session_expiry(std::weak_ptr<NativeScanBroker> broker, ScanSessionRef session,
                          rt::OneShotReceiver<bool> stop) {
  rt::spawn([broker = std::move(broker), session = std::move(session),
             stop = std::move(stop)]() mutable -> rt::Task<void> {
    const auto deadline = session->deadline;
    co_await (stop.ready() || rt::sleep_until(deadline));
    // Stopped (or the slot dropped its sender): the session left already.
    if (stop.try_take().has_value()) co_return;
    auto b = broker.lock();
    if (!b) co_return;
    auto l = b->guarded().lock();
    if (!l) co_return;
    retire_scan_session(**l, *session);
  });
}

// ------------------------------------------------------------- exchanges

struct HttpTarget {
  std::shared_ptr<LanHttpClient> client;
  DeviceCandidate candidate;
  InterfaceList interfaces;
  EpochGuard guard;
};

std::expected<HttpTarget, K> scan_http_client(const ScanSession& s,
                                              const DeviceCandidate& candidate,
                                              const InterfaceList& interfaces, EpochGuard guard) {
  if (!epoch_unchanged(guard)) return std::unexpected(K::Transport);
  auto client = lan_http_client(
      candidate, std::chrono::duration_cast<std::chrono::milliseconds>(s.timing.page));
  if (!client) return std::unexpected(K::Transport);
  return HttpTarget{std::make_shared<LanHttpClient>(std::move(*client)), candidate, interfaces,
                    std::move(guard)};
}

// The network the target was built for is still the one in use.
bool target_network_unchanged(const ScanSession& s, const HttpTarget& t) {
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
    if (head.headers_over_limit) return fail(K::Transport);
    if (head.status != want_status_) return fail(K::InvalidResponse);
    auto map = validate_response_headers(head.headers);
    if (!map) return fail(map.error());
    if (body_kind_) {
      auto length = check_body_headers(*map, limit_, *body_kind_);
      if (!length) return fail(length.error());
      content_length_ = *length;
    }
    headers_ = std::move(*map);
    head_seen_ = true;
    return body_kind_.has_value();  // a head-only exchange stops here
  }
  bool on_chunk(std::span<const std::uint8_t> chunk) override {
    std::lock_guard g(mutex_);
    if (!body_kind_) return false;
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
    return {failure_, head_seen_, std::move(headers_), content_length_, std::move(body_)};
  }

 private:
  bool fail(K kind) {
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

struct Exchange {
  HeaderMap headers;
  std::vector<std::uint8_t> body;
};

// One exchange under the session's checks: the liveness test and the step
// deadline between slices of waiting; the outcome is used only if both
// still hold once it has arrived. `started_checked`: the caller has made
// the start test itself.
rt::Task<std::expected<Exchange, K>> run_exchange(const ScanSession& s, const HttpTarget& target,
                                                  LanHttpRequest request,
                                                  Clock::time_point step_deadline,
                                                  std::uint16_t want_status,
                                                  std::optional<BodyKind> body, std::size_t limit) {
  if (!target_network_unchanged(s, target)) co_return std::unexpected(K::Transport);
  auto sink = std::make_shared<ExchangeSink>(want_status, body, limit);
  auto job = start_lan_http(target.client, std::move(request), sink);
  std::optional<LanHttpEnd> end;
  for (;;) {
    auto live = scan_session_liveness(s);
    if (!live) {
      job.abort->store(true, std::memory_order_release);
      co_return std::unexpected(live.error());
    }
    const auto now = Clock::now();
    if (now >= step_deadline) {
      job.abort->store(true, std::memory_order_release);
      co_return std::unexpected(K::Timeout);
    }
    const auto until = std::min(now + s.timing.slice, step_deadline);
    co_await (job.done.ready() || rt::sleep_until(until));
    if (auto taken = job.done.try_take()) {
      end = taken->has_value() ? **taken : LanHttpEnd::failed;
      break;
    }
  }
  if (auto live = scan_session_liveness(s); !live) co_return std::unexpected(live.error());
  if (Clock::now() >= step_deadline) co_return std::unexpected(K::Timeout);
  auto out = sink->take();
  if (out.failure) co_return std::unexpected(*out.failure);
  switch (*end) {
    case LanHttpEnd::complete:
      break;
    case LanHttpEnd::stopped:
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
    if (out.body.empty()) co_return std::unexpected(K::InvalidResponse);
    if (out.content_length && *out.content_length != out.body.size()) {
      co_return std::unexpected(K::InvalidResponse);
    }
  }
  co_return Exchange{std::move(out.headers), std::move(out.body)};
}

struct Selection {
  Profile profile;
  std::string sha256;
};

rt::Task<std::expected<Selection, K>> select_scan_profile(const ScanSession& s,
                                                          const HttpTarget& target,
                                                          std::optional<std::uint32_t> wanted) {
  const auto step_deadline = std::min(Clock::now() + s.timing.capabilities, s.deadline);
  if (auto live = scan_step_live(s); !live) co_return std::unexpected(live.error());
  auto exchange = co_await run_exchange(s, target, capabilities_request(), step_deadline, 200,
                                        BodyKind::CapabilitiesXml, kCapabilitiesByteLimit);
  if (!exchange) co_return std::unexpected(exchange.error());
  auto caps = parse_scanner_capabilities(exchange->body);
  if (!caps) co_return std::unexpected(scan_error_kind(caps.error()));
  const std::uint32_t target_dpi = wanted.value_or(kDefaultTargetDpi);
  if (target_dpi < kMinDpi || target_dpi > kMaxDpi) co_return std::unexpected(K::InvalidDpi);
  auto profile = choose_scan_profile(*caps, target_dpi);
  if (!profile) co_return std::unexpected(K::UnsupportedProfile);
  Selection out{std::move(*profile), sha256_hex(exchange->body)};
  if (auto live = scan_step_live(s); !live) co_return std::unexpected(live.error());
  if (Clock::now() >= step_deadline) co_return std::unexpected(K::Timeout);
  co_return out;
}

struct Page {
  std::vector<std::uint8_t> bytes;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string sha256;
  Clock::time_point step_deadline;
};

LanHttpRequest job_request(const Profile& profile) {
  LanHttpRequest r;
  r.method = "POST";
  r.path = std::string(kPathScanJobs);
  r.headers = {{"Accept", std::string(kAcceptXml)},
               {"Content-Type", std::string(kContentTypeXml)},
               {"Accept-Encoding", std::string(kEncodingIdentity)}};
  const auto doc = build_scan_settings(profile);
  r.body.assign(doc.begin(), doc.end());
  return r;
}

std::expected<LanHttpRequest, K> page_request(std::string_view job_id) {
  // The id is checked again where the address is made: only this shape of
  // path on the scanner's own address and port is ever fetched.
  if (!is_valid_job_id(job_id)) return std::unexpected(K::Transport);
  LanHttpRequest r;
  r.path = std::string(kPathScanJobs) + "/" + std::string(job_id) + "/NextDocument";
  r.headers = {{"Accept", std::string(kAcceptJpeg)},
               {"Accept-Encoding", std::string(kEncodingIdentity)}};
  return r;
}

// Revalidation, the job, its Location and the page (the submission stage).
// Every failure is recorded on the session before it is answered.
rt::Task<std::expected<Page, ScanError>> submit_scan_job(ScanSession& s, const HttpTarget& target,
                                                         const PreparedState& prepared) {
  auto fail = [&](K kind) { return std::unexpected(fail_scan_status(s, kind)); };
  if (auto ok = advance_scan_status(s, ScanStatus::Prepared, ScanStatus::Revalidating); !ok) {
    co_return fail(ok.error());
  }
  auto again = co_await select_scan_profile(s, target, prepared.profile.targetDpi);
  if (!again) co_return fail(again.error());
  if (again->sha256 != prepared.capabilities_sha256 || !(again->profile == prepared.profile)) {
    co_return fail(K::CapabilitiesChanged);
  }

  const auto post_deadline = std::min(Clock::now() + s.timing.submission, s.deadline);
  // The closed flag and the deadlines are tested again under the status
  // lock, together with the change to "posting", so a cancel either comes
  // first (nothing is sent) or finds the flag set.
  if (auto w = window_live(s); !w) co_return fail(w.error());
  {
    auto status = s.status.lock();
    if (!status) co_return fail(K::InvalidOperation);
    std::optional<K> refused;
    if (auto live = liveness_without_window(s); !live) {
      refused = live.error();
    } else if (Clock::now() >= s.submit_deadline) {
      refused = K::Timeout;
    } else if (**status != ScanStatus::Revalidating || s.job_may_have_started->load()) {
      refused = K::InvalidOperation;
    }
    if (!refused) {
      s.job_may_have_started->store(true, std::memory_order_release);
      **status = ScanStatus::Posting;
    }
    if (refused) {
      // Release the status lock before recording the failure.
      status = std::unexpected(rt::StateUnavailable{});
      co_return fail(*refused);
    }
  }
  auto posted = co_await run_exchange(s, target, job_request(prepared.profile), post_deadline, 201,
                                      std::nullopt, 0);
  if (!posted) co_return fail(posted.error());
  const auto location = posted->headers.find("location");
  if (location == posted->headers.end()) co_return fail(K::InvalidResponse);
  auto job_id = job_id_from_location(location->second, format_ipv4(s.address), s.port);
  if (!job_id) co_return fail(job_id.error());

  if (auto ok = set_scan_status(s, ScanStatus::Reading); !ok) co_return fail(ok.error());
  const auto page_deadline = std::min(Clock::now() + s.timing.page, s.deadline);
  auto request = page_request(*job_id);
  if (!request) co_return fail(request.error());
  if (auto live = scan_session_liveness(s); !live) co_return fail(live.error());
  auto page = co_await run_exchange(s, target, std::move(*request), page_deadline, 200,
                                    BodyKind::JpegPage, kPageByteLimit);
  if (!page) co_return fail(page.error());
  auto size = check_jpeg_page(page->body);
  if (!size) co_return fail(K::InvalidImage);
  Page out{std::move(page->body), size->width, size->height, {}, page_deadline};
  out.sha256 = sha256_hex(out.bytes);
  co_return out;
}

Json preparation_json(const ScanSession& s, const std::string& ticket, const PreparedState& p) {
  const auto now = Clock::now();
  Json j = Json::object();
  j["operationId"] = s.operation_id;
  j["generation"] = s.generation;
  j["prepareTicket"] = ticket;
  j["capabilitiesSha256"] = p.capabilities_sha256;
  j["profile"] = scan_profile_json(p.profile);
  j["remainingMs"] = remaining_ms(s.deadline, now);
  j["submitRemainingMs"] = remaining_ms(s.submit_deadline, now);
  return j;
}

struct CommonArgs {
  std::shared_ptr<shell::Window> window;
  std::shared_ptr<NativeScanBroker> broker;
  std::string operation_id;
  std::string generation;
};

std::optional<CommonArgs> read_common(shell::Invoke& inv) {
  auto& r = *inv.resolver;
  auto window = shell::calling_window(inv);
  if (!window) return answer_text(r, window.error()), std::nullopt;
  auto broker = shell::read_state<NativeScanBroker>(inv, kBrokerField);
  if (!broker) return answer_text(r, broker.error()), std::nullopt;
  auto op = shell::read_arg<std::string>(inv, kKeyOperationId);
  if (!op) return answer_text(r, op.error()), std::nullopt;
  auto gen = shell::read_arg<std::string>(inv, kKeyGeneration);
  if (!gen) return answer_text(r, gen.error()), std::nullopt;
  return CommonArgs{std::move(*window), std::move(*broker), std::move(*op), std::move(*gen)};
}

}  // namespace

// ------------------------------------------------------------- records

ScanTiming ScanTiming::scaled(double factor) {
  auto scale = [factor](Clock::duration d) {
    return std::chrono::duration_cast<Clock::duration>(d * factor);
  };
  ScanTiming t;
  t.lifetime = scale(t.lifetime);
  t.capabilities = scale(t.capabilities);
  t.submission = scale(t.submission);
  t.page = scale(t.page);
  t.slice = scale(t.slice);
  return t;
}

std::string_view scan_status_text(ScanStatus status) {
  static constexpr std::string_view kTexts[] = {"new",     "preparing", "prepared",  "revalidating",
                                                "posting", "reading",   "completed", "cancelled",
                                                "failed",  "unknown"};
  return kTexts[static_cast<std::size_t>(status)];
}

Json scan_error_json(const ScanError& e) {
  Json j = Json::object();
  j["code"] = scan_error_code(e.kind);
  j["jobMayHaveStarted"] = e.job_may_have_started;
  return j;
}

Json scan_receipt_json(const ScanReceipt& r) {
  Json j = Json::object();
  j["operationId"] = r.operation_id;
  j["generation"] = r.generation;
  j["status"] = scan_status_text(r.status);
  j["jobMayHaveStarted"] = r.job_may_have_started;
  return j;
}

Json scan_profile_json(const Profile& p) {
  Json j = Json::object();
  j["dpi"] = p.dpi;
  j["colorMode"] = p.colorMode;
  j["documentFormatExt"] = p.documentFormatExt;
  j["width"] = p.width;
  j["height"] = p.height;
  j["targetDpi"] = p.targetDpi;
  j["reason"] = p.reason;
  j["profileIndex"] = p.profileIndex;
  return j;
}

Json scan_capabilities_json() {
  Json j = Json::object();
  j["platform"] = build::PLATFORM_NAME;
  j["prepareImplemented"] = true;
  j["supported"] = false;
  j["hardwareValidated"] = false;
  j["limitations"] = Json::array();
  for (auto t : kLimitations) j["limitations"].push_back(t);
  return j;
}

// ------------------------------------------------------------- operations

std::expected<void, K> scan_session_liveness(const ScanSession& s) {
  if (s.closed.load(std::memory_order_acquire)) return std::unexpected(K::Cancelled);
  if (auto w = window_live(s); !w) return w;
  return liveness_without_window(s);
}

bool scan_session_is_live(const ScanSession& s) { return scan_session_liveness(s).has_value(); }

std::expected<void, K> scan_step_live(const ScanSession& s) {
  if (auto live = scan_session_liveness(s); !live) return live;
  if (Clock::now() >= s.submit_deadline) return std::unexpected(K::Timeout);
  return {};
}

std::expected<void, K> advance_scan_status(ScanSession& s, ScanStatus from, ScanStatus to) {
  if (auto w = window_live(s); !w) return w;
  auto status = s.status.lock();
  if (!status) return std::unexpected(K::InvalidOperation);
  if (auto live = liveness_without_window(s); !live) return live;
  if (Clock::now() >= s.submit_deadline) return std::unexpected(K::Timeout);
  if (**status != from) return std::unexpected(K::Busy);
  **status = to;
  return {};
}

std::expected<void, K> set_scan_status(ScanSession& s, ScanStatus to) {
  if (auto w = window_live(s); !w) return w;
  auto status = s.status.lock();
  if (!status) return std::unexpected(K::InvalidOperation);
  if (auto live = liveness_without_window(s); !live) return live;
  **status = to;
  return {};
}

ScanError fail_scan_status(ScanSession& s, K kind) {
  auto status = s.status.lock();
  const bool started = s.job_may_have_started->load(std::memory_order_acquire);
  if (status && **status != ScanStatus::Completed) {
    **status = started ? ScanStatus::Unknown
                       : (kind == K::Cancelled ? ScanStatus::Cancelled : ScanStatus::Failed);
  }
  return started ? error(K::Unknown, true) : error(kind, false);
}

void close_scan_session(ScanSession& s) {
  auto status = s.status.lock();
  s.closed.store(true, std::memory_order_release);
  if (!status) return;
  auto& v = **status;
  if (v != ScanStatus::Completed && v != ScanStatus::Failed && v != ScanStatus::Unknown) {
    v = s.job_may_have_started->load(std::memory_order_acquire) ? ScanStatus::Unknown
                                                                : ScanStatus::Cancelled;
  }
}

ScanReceipt scan_receipt_snapshot(ScanSession& s) {
  if (!scan_session_is_live(s)) close_scan_session(s);
  ScanReceipt r{s.operation_id, s.generation, ScanStatus::Unknown, false};
  if (auto status = s.status.lock()) r.status = **status;
  r.job_may_have_started = s.job_may_have_started->load(std::memory_order_acquire);
  return r;
}

void retire_scan_session(ScanBrokerState& b, const ScanSession& s) {
  if (!b.slot || b.slot->session.get() != &s) return;
  ScanSlot slot = std::move(*b.slot);
  b.slot.reset();
  if (slot.stop) (void)slot.stop->send(true);
  close_scan_session(*slot.session);
  if (slot.lan) cancel_session(*slot.lan);
  ScanSnapshot snap;
  snap.operation_id = slot.session->operation_id;
  snap.generation = slot.session->generation;
  snap.flag = slot.session->job_may_have_started;
  snap.job_may_have_started = snap.flag->load(std::memory_order_acquire);
  if (auto status = slot.session->status.lock()) {
    snap.status = **status;
  } else {
    snap.status = ScanStatus::Unknown;
  }
  b.history.push_back(std::move(snap));
  while (b.history.size() > SCAN_HISTORY_LIMIT) b.history.pop_front();
}

void expire_scan_session_if_due(ScanBrokerState& b) {
  if (!b.slot) return;
  auto session = b.slot->session;
  if (Clock::now() >= b.slot->deadline || !liveness_without_window(*session)) {
    retire_scan_session(b, *session);
  }
}

// --------------------------------------------------------------- commands

void native_scan_capabilities(shell::Invoke inv) {
  auto& r = *inv.resolver;
  auto window = shell::calling_window(inv);
  if (!window) return answer_text(r, window.error());
  if (!is_main(**window)) return answer(r, error(K::InvalidOperation));
  r.resolve(scan_capabilities_json());
}

void native_scan_begin(shell::Invoke inv) {
  auto& r = *inv.resolver;
  auto window = shell::calling_window(inv);
  if (!window) return answer_text(r, window.error());
  auto broker = shell::read_state<NativeScanBroker>(inv, kBrokerField);
  if (!broker) return answer_text(r, broker.error());
  auto lan = shell::read_state<NativeLanBroker>(inv, kLanField);
  if (!lan) return answer_text(r, lan.error());
  auto op = shell::read_arg<std::string>(inv, kKeyOperationId);
  if (!op) return answer_text(r, op.error());
  auto dop = shell::read_arg<std::string>(inv, kKeyDiscoveryOperationId);
  if (!dop) return answer_text(r, dop.error());
  auto dgen = shell::read_arg<std::string>(inv, kKeyDiscoveryGeneration);
  if (!dgen) return answer_text(r, dgen.error());
  auto ticket = shell::read_arg<std::string>(inv, kKeyTicket);
  if (!ticket) return answer_text(r, ticket.error());

  if (!scan_require_foreground(**window)) return answer(r, error(K::Cancelled));
  {
    auto l = lock_and_expire(**broker);
    if (!l) return answer(r, l.error());
    if (auto ok = check_scan_operation_id(**l, *op); !ok) return answer(r, ok.error());
  }
  if (!support::is_canonical_v4(*dop)) return answer(r, error(K::InvalidOperation));

  std::optional<Claim> claim;
  {
    auto l = lock_lan_broker(**lan);
    if (!l) return answer(r, error(K::InvalidOperation));
    auto c = claim_device_ticket(**l, *dop, *dgen, *ticket);
    if (!c) return answer(r, error(K::InvalidOperation));
    claim = std::move(*c);
  }
  // From here a failing begin also ends the LAN session.
  auto refuse = [&](K kind) {
    cancel_session(*claim->session);
    answer(r, error(kind));
  };
  const auto& cand = claim->candidate;
  if (cand.port == 0 || !is_rfc1918(cand.address)) return refuse(K::InvalidEndpoint);
  if (!support::is_canonical_v4(*op)) return refuse(K::InvalidOperation);
  const auto now = Clock::now();
  const auto& timing = (*broker)->timing();
  auto session = std::make_shared<ScanSession>();
  session->deadline = std::min(now + timing.lifetime, claim->session->deadline);
  session->submit_deadline = std::min(session->deadline, cand.expiry);
  if (now >= session->submit_deadline) return refuse(K::InvalidOperation);
  session->operation_id = *op;
  session->generation = support::new_v4().canonical();
  session->timing = timing;
  session->address = cand.address;
  session->port = cand.port;
  session->window = *window;
  session->interfaces = claim->interfaces;
  session->lan = claim->session;
  session->interfaces_now = (*lan)->environment().interfaces;
  auto [stop_tx, stop_rx] = rt::make_oneshot<bool>();
  {
    auto l = lock_scan_broker(**broker);
    if (!l) return refuse(K::InvalidOperation);
    if (auto ok = check_scan_operation_id(**l, *op); !ok) {
      cancel_session(*claim->session);
      return answer(r, ok.error());
    }
    ScanSlot slot;
    slot.stop.emplace(std::move(stop_tx));
    slot.prepare_ticket = support::new_v4().canonical();
    slot.candidate = cand;
    slot.interfaces = claim->interfaces;
    slot.deadline = session->deadline;
    slot.session = session;
    slot.lan = claim->session;
    (*l)->slot = std::move(slot);
  }
  spawn_session_expiry((*broker)->weak_from_this(), session, std::move(stop_rx));
  r.resolve(scan_receipt_json(scan_receipt_snapshot(*session)));
}

void native_scan_status(shell::Invoke inv) {
  auto args = read_common(inv);
  if (!args) return;
  auto& r = *inv.resolver;
  if (!is_main(*args->window)) return answer(r, error(K::InvalidOperation));
  if (!support::is_canonical_v4(args->operation_id) ||
      !support::is_canonical_v4(args->generation)) {
    if (auto l = lock_scan_broker(*args->broker); !l) return answer(r, l.error());
    return answer(r, error(K::InvalidOperation));
  }
  auto l = lock_and_expire(*args->broker);
  if (!l) return answer(r, l.error());
  r.resolve(scan_receipt_json(lookup_scan_receipt(**l, args->operation_id, args->generation)));
}

void native_scan_cancel(shell::Invoke inv) {
  auto args = read_common(inv);
  if (!args) return;
  auto& r = *inv.resolver;
  if (!is_main(*args->window)) return answer(r, error(K::InvalidOperation));
  if (!support::is_canonical_v4(args->operation_id)) return answer(r, error(K::InvalidOperation));
  auto l = lock_scan_broker(*args->broker);
  if (!l) return answer(r, l.error());
  auto& b = **l;
  if (b.slot && same_ids(*b.slot->session, args->operation_id, args->generation)) {
    auto session = b.slot->session;
    retire_scan_session(b, *session);
  }
  if (!support::is_canonical_v4(args->generation)) return answer(r, error(K::InvalidOperation));
  retire_if_not_live(b);
  r.resolve(scan_receipt_json(lookup_scan_receipt(b, args->operation_id, args->generation)));
}

void native_scan_read_result(shell::Invoke inv) {
  auto args = read_common(inv);
  if (!args) return;
  auto& r = *inv.resolver;
  auto result_ticket = shell::read_arg<std::string>(inv, kKeyResultTicket);
  if (!result_ticket) return answer_text(r, result_ticket.error());
  if (!is_main(*args->window)) return answer(r, error(K::InvalidOperation));

  std::optional<StoredImage> image;
  std::string ticket;
  ScanSessionRef session;
  {
    auto l = lock_and_expire(*args->broker);
    if (!l) return answer(r, l.error());
    auto& b = **l;
    const bool ok =
        scan_require_foreground(*args->window) && support::is_canonical_v4(*result_ticket) &&
        b.slot && same_ids(*b.slot->session, args->operation_id, args->generation) &&
        !b.slot->busy && b.slot->result_ticket == *result_ticket && b.slot->image.has_value();
    if (!ok) {
      if (!support::is_canonical_v4(args->operation_id) ||
          !support::is_canonical_v4(args->generation)) {
        return answer(r, error(K::InvalidOperation));
      }
      const auto receipt = find_receipt(b, args->operation_id, args->generation);
      if (!receipt || receipt->job_may_have_started) return answer(r, error(K::Unknown, true));
      return answer(r, error(K::InvalidOperation));
    }
    image = std::move(b.slot->image);
    b.slot->image.reset();
    ticket = std::move(*b.slot->result_ticket);
    b.slot->result_ticket.reset();
    b.slot->busy = true;
    session = b.slot->session;
  }
  SessionGuard guard(args->broker->weak_from_this(), session);
  auto fail = [&](K kind) {
    image.reset();
    guard.release();
    const auto snap = scan_receipt_snapshot(*session);
    answer(r, snap.job_may_have_started ? error(K::Unknown, true) : error(kind));
  };
  std::string base64 = support::base64_encode(image->bytes);
  if (!scan_require_foreground(*args->window)) return fail(K::Cancelled);
  {
    auto l = lock_and_expire(*args->broker);
    if (!l) return fail(K::InvalidOperation);
    auto* slot = current_slot(**l, *session);
    if (!slot || Clock::now() >= slot->deadline || !liveness_without_window(*session)) {
      l = std::unexpected(error(K::InvalidOperation));  // unlock before the guard locks
      return fail(K::InvalidOperation);
    }
    retire_scan_session(**l, *session);
  }
  guard.deactivate();
  Json j = Json::object();
  j["operationId"] = session->operation_id;
  j["generation"] = session->generation;
  j["resultTicket"] = ticket;
  j["sha256"] = image->sha256;
  j["byteLength"] = static_cast<std::uint64_t>(image->bytes.size());
  j["mimeType"] = "image/jpeg";
  j["base64"] = std::move(base64);
  r.resolve(std::move(j));
}

rt::Task<void> native_scan_prepare(shell::Invoke inv) {
  auto args = read_common(inv);
  if (!args) co_return;
  auto& r = *inv.resolver;
  auto preferred = shell::read_arg<std::optional<std::uint32_t>>(inv, kKeyPreferredDpi);
  if (!preferred) co_return answer_text(r, preferred.error());
  if (!scan_require_foreground(*args->window)) co_return answer(r, error(K::Cancelled));

  ScanSessionRef session;
  DeviceCandidate candidate;
  InterfaceList interfaces;
  {
    auto l = lock_and_expire(*args->broker);
    if (!l) co_return answer(r, l.error());
    auto& b = **l;
    if (!b.slot || !same_ids(*b.slot->session, args->operation_id, args->generation)) {
      co_return answer(r, error(K::InvalidOperation));
    }
    if (b.slot->busy || b.slot->prepared) co_return answer(r, error(K::Busy));
    if (!b.slot->candidate) co_return answer(r, error(K::InvalidOperation));
    candidate = *b.slot->candidate;
    interfaces = b.slot->interfaces;
    b.slot->busy = true;
    session = b.slot->session;
  }
  SessionGuard guard(args->broker->weak_from_this(), session);
  // Every failure from here ends the session; the guard retires it before
  // the answer goes out, so a status lookup afterwards sees the outcome.
  auto fail = [&](ScanError e) {
    guard.release();
    answer(r, e);
  };

  auto epoch = current_epoch_guard(*args->broker, *session);
  if (!epoch) co_return fail(error(K::InvalidOperation));
  auto target = scan_http_client(*session, candidate, interfaces, std::move(*epoch));
  if (!target) co_return fail(error(target.error()));
  if (*preferred && (**preferred < kMinDpi || **preferred > kMaxDpi)) {
    co_return fail(error(K::InvalidDpi));
  }
  if (auto ok = advance_scan_status(*session, ScanStatus::New, ScanStatus::Preparing); !ok) {
    co_return fail(error(ok.error()));
  }
  auto chosen = co_await select_scan_profile(*session, *target, *preferred);
  if (!chosen) co_return fail(fail_scan_status(*session, chosen.error()));
  if (auto ok = set_scan_status(*session, ScanStatus::Prepared); !ok) {
    co_return fail(fail_scan_status(*session, ok.error()));
  }
  if (!scan_require_foreground(*args->window)) co_return fail(error(K::Cancelled));
  Json out;
  {
    auto l = lock_and_expire(*args->broker);
    ScanSlot* slot = l ? current_slot(**l, *session) : nullptr;
    if (!slot) {
      l = std::unexpected(error(K::InvalidOperation));
      co_return fail(error(K::InvalidOperation));
    }
    slot->prepared = PreparedState{std::move(chosen->profile), std::move(chosen->sha256)};
    slot->busy = false;
    guard.deactivate();
    out = preparation_json(*session, slot->prepare_ticket, *slot->prepared);
  }
  r.resolve(std::move(out));
}

// g++ 12 misreads asio's coroutine frame allocator (its operator new and
// delete are a matching pair) once this frame grows with the open
// submission stage.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
rt::Task<void> native_scan_commit(shell::Invoke inv) {
  auto args = read_common(inv);
  if (!args) co_return;
  auto& r = *inv.resolver;
  auto ticket = shell::read_arg<std::string>(inv, kKeyPrepareTicket);
  if (!ticket) co_return answer_text(r, ticket.error());
  if (!scan_require_foreground(*args->window)) co_return answer(r, error(K::Cancelled));

  ScanSessionRef session;
  DeviceCandidate candidate;
  InterfaceList interfaces;
  PreparedState prepared;
  {
    auto l = lock_and_expire(*args->broker);
    if (!l) co_return answer(r, l.error());
    auto& b = **l;
    if (!b.slot || !same_ids(*b.slot->session, args->operation_id, args->generation)) {
      co_return answer(r, error(K::InvalidOperation));
    }
    if (b.slot->busy) co_return answer(r, error(K::Busy));
    if (*ticket != b.slot->prepare_ticket || !support::is_canonical_v4(*ticket)) {
      co_return answer(r, error(K::InvalidOperation));
    }
    if (!b.slot->candidate || !b.slot->prepared) co_return answer(r, error(K::InvalidOperation));
    candidate = *b.slot->candidate;
    interfaces = b.slot->interfaces;
    prepared = std::move(*b.slot->prepared);
    b.slot->prepared.reset();
    b.slot->busy = true;
    session = b.slot->session;
  }
  SessionGuard guard(args->broker->weak_from_this(), session);
  // Every failure from here ends the session; once a submission may have
  // started, every answer says so whatever the failing step was.
  auto fail = [&](ScanError e) {
    guard.release();
    const auto snap = scan_receipt_snapshot(*session);
    answer(r, snap.job_may_have_started ? error(K::Unknown, true) : e);
  };

  auto epoch = current_epoch_guard(*args->broker, *session);
  if (!epoch) co_return fail(error(K::InvalidOperation));
  auto target = scan_http_client(*session, candidate, interfaces, std::move(*epoch));
  if (!target) co_return fail(error(target.error()));

  if constexpr (!kScanSubmissionOpen) {
    // The submission stage is closed in this build.
    co_return fail(fail_scan_status(*session, K::Unsupported));
  } else {
    auto page = co_await submit_scan_job(*session, *target, prepared);
    if (!page) co_return fail(page.error());
    const auto record = [&](K kind) { return fail_scan_status(*session, kind); };
    if (auto live = scan_session_liveness(*session); !live) co_return fail(record(live.error()));
    if (Clock::now() >= page->step_deadline) co_return fail(record(K::Timeout));
    if (auto ok = set_scan_status(*session, ScanStatus::Completed); !ok) {
      co_return fail(record(ok.error()));
    }
    if (!scan_require_foreground(*args->window)) co_return fail(error(K::Unknown, true));
    Json out = Json::object();
    {
      auto l = lock_and_expire(*args->broker);
      ScanSlot* slot = l ? current_slot(**l, *session) : nullptr;
      if (!slot) {
        l = std::unexpected(error(K::InvalidOperation));
        co_return fail(error(K::InvalidOperation));
      }
      auto result_ticket = support::new_v4().canonical();
      out["operationId"] = session->operation_id;
      out["generation"] = session->generation;
      out["resultTicket"] = result_ticket;
      out["sha256"] = page->sha256;
      out["byteLength"] = static_cast<std::uint64_t>(page->bytes.size());
      out["width"] = page->width;
      out["height"] = page->height;
      out["profile"] = scan_profile_json(prepared.profile);
      slot->result_ticket = std::move(result_ticket);
      slot->image = StoredImage{std::move(page->bytes), std::move(page->sha256), page->width,
                                page->height, prepared.profile};
      slot->busy = false;
      guard.deactivate();
    }
    r.resolve(std::move(out));
  }
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace veltaro::core::native_lan
