#pragma once
// The request registry: one process-wide map from request id to the
// request's state, behind one lock that is never held across a transport
// call, a send to a waiter or a channel message.
//
// A request ends exactly once: every end (completion, stream done, cancel,
// time-out, budget overrun, lost page) begins by taking the entry out of the
// map under the lock; whoever takes it decides the answer, and everyone who
// comes later finds nothing.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>

#include "veltaro/plugins/system_http_policy.hpp"
#include "veltaro/plugins/system_http_transport.hpp"
#include "veltaro/runtime/channels.hpp"
#include "veltaro/runtime/guarded.hpp"
#include "veltaro/runtime/runtime.hpp"

namespace veltaro::plugins::system_http {

using Clock = std::chrono::steady_clock;

// A prepared entry older than this many whole seconds is dropped by the
// next prepare.
inline constexpr std::int64_t STALE_PREPARED_SECS = 15;
// A stream starts only while its entry is at most this many whole seconds old.
inline constexpr std::int64_t STREAM_START_MAX_AGE_SECS = 14;
// Body budgets of a stream, after a 2xx head and after any other.
inline constexpr std::uint64_t STREAM_BUDGET_SUCCESS = 4194304;
inline constexpr std::uint64_t STREAM_BUDGET_OTHER = 262144;

// The transport's result text as it came, read by the waiting fetch: the
// transport's thread only hands it over.
using FetchOutcome = std::expected<std::string, SystemHttpError>;
using HeadOutcome = std::expected<StreamHead, SystemHttpError>;

// The one road of a stream's messages to its page channel. Once the final
// message ("end" or "error") has gone out nothing more is sent, and a
// message being sent finishes before the final one starts, so the page
// never sees anything after the end of its stream. The latch's mutex is a
// leaf: nothing else is taken or called while it is held but the page
// link's send, which only queues the message.
class StreamSink {
 public:
  explicit StreamSink(shell::Channel channel) : channel_(std::move(channel)) {}
  enum class Sent { Delivered, Closed, PageGone };
  Sent send_chunk(const Json& message);
  // Sends the final message unless the stream already ended.
  Sent send_final(const Json& message);
  bool closed();

 private:
  Sent send(const Json& message, bool final);
  std::mutex mutex_;
  bool closed_ = false;
  shell::Channel channel_;
};

// The page's answer to a fetch, as JSON text, from the transport's result
// text (whose buffer it reuses where it can): a `Response`, or the error
// code the result carries. A result that does not read as either, by the
// strict JSON rules, is SYSTEM_HTTP_NETWORK.
[[nodiscard]] std::expected<std::string, SystemHttpError> fetch_answer_text(std::string result);

// Channel messages.
Json chunk_event(std::span<const std::uint8_t> bytes);
Json end_event();
Json error_event(SystemHttpError code);

struct Prepared {};
struct Fetching {
  rt::OneShotSender<FetchOutcome> result;
};
struct Streaming {
  std::optional<rt::OneShotSender<HeadOutcome>> head;  // until the head is handed over
  bool head_handed_over = false;
  std::shared_ptr<StreamSink> sink;
  std::uint64_t streamed_bytes = 0;
  std::uint64_t byte_limit = STREAM_BUDGET_SUCCESS;
};

struct PendingRequest {
  std::variant<Prepared, Fetching, Streaming> state;
  Clock::time_point created;
  std::uint64_t handle = 0;
};

using RequestMap = std::unordered_map<std::string, PendingRequest>;
using Registry = rt::Guarded<RequestMap>;
// The registry's lock, held: functions that need it take it, so a call
// without it does not compile.
using RegistryLock = Registry::Lock;

// The monotonic instant the registry measures ages by (test builds can hold
// it still).
Clock::time_point registry_now();

// The process-wide registry, created on first use and never destroyed (the
// transport's threads may call back at any time until the process ends).
Registry& request_registry();

// The transport the plugin calls.
const Transport& transport();

// Under the caller's lock.
[[nodiscard]] std::optional<PendingRequest> remove_by_handle(RegistryLock& lock,
                                                             std::uint64_t handle);
void purge_stale_prepared(RegistryLock& lock, Clock::time_point now);

// The next transfer handle: 1, 2, ...; never the largest value, never reused.
[[nodiscard]] std::optional<std::uint64_t> next_handle();

// Ends the request with this id wherever it stands; with a handle, only if
// the entry under the id still is that transfer.
void cancel_request(const std::string& id, std::optional<std::uint64_t> handle = std::nullopt);

// Cancels a transfer from a short-lived "syshttp-cancel" thread, for
// callers that run inside the transport's own event delivery.
void spawn_native_cancel(std::uint64_t handle);

// Owned by a running fetch or stream from right after the caller gate:
// when dropped while armed it cancels the request. Until the command has
// switched the entry to its waiting state it stands for whatever entry the
// id has; once bound to the transfer handle it cancels only that transfer,
// so a guard that ends late never touches a newer request under the same id.
class InflightGuard {
 public:
  explicit InflightGuard(std::string id) : id_(std::move(id)) {}
  InflightGuard(const InflightGuard&) = delete;
  InflightGuard& operator=(const InflightGuard&) = delete;
  ~InflightGuard() {
    if (armed_) cancel_request(id_, handle_);
  }
  void bind(std::uint64_t handle) { handle_ = handle; }
  void disarm() { armed_ = false; }

 private:
  std::string id_;
  std::optional<std::uint64_t> handle_;
  bool armed_ = true;
};

}  // namespace veltaro::plugins::system_http
