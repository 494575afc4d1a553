/*
 * Process-wide state shared by the commands lives here: a registry of pending requests keyed by
 * the page's request id and reached only through its lock, an atomic counter that hands out
 * transfer handles, and an atomically swappable transport table. cancel_request removes an entry
 * under the lock, then cancels the transfer and wakes whichever waiter the entry's state held.
 * StreamSink serialises messages to a page's channel and refuses them after a final one. Test
 * builds can swap the transport, freeze the clock, age entries and read the registry.
 */
#include "registry.hpp"

#include <pthread.h>

#include <atomic>
#include <limits>
#include <system_error>
#include <thread>

#include "veltaro/apple_http/result_buffer.hpp"
#include "veltaro/plugins/system_http_test_seam.hpp"
#include "veltaro/support/base64.hpp"

namespace veltaro::plugins::system_http {
namespace {

// Process-wide counter of transfer handles; the first handle is 1.
std::atomic<std::uint64_t> NEXT_TRANSFER_HANDLE{1};

// Live "syshttp-cancel" threads (test builds wait for them to finish).
std::atomic<std::size_t> g_cancel_threads{0};

// Name given to each detached cancel thread by spawn_native_cancel.
constexpr char kCancelThreadName[] = "syshttp-cancel";

constexpr std::string_view kTypeChunk = "chunk";
constexpr std::string_view kTypeEnd = "end";
constexpr std::string_view kTypeError = "error";

// Entries are prepare, request, stream, cancel and result taking, in that order.
const Transport kNativeTransport{veltaro_apple_http_prepare, veltaro_apple_http_request,
                                 veltaro_apple_http_stream, veltaro_apple_http_cancel,
                                 apple_http::take_completion_result};
// Atomic so a test can swap the table while a detached cancel thread is reading it through
// transport().
std::atomic<const Transport*> g_transport{&kNativeTransport};

#ifdef VELTARO_TEST_SEAMS
// A held clock's reading, in steady-clock ticks; 0 when not held.
std::atomic<Clock::rep> g_held_now{0};
#endif

}  // namespace

Clock::time_point registry_now() {
#ifdef VELTARO_TEST_SEAMS
  if (const auto held = g_held_now.load(std::memory_order_acquire); held != 0)
    return Clock::time_point(Clock::duration(held));
#endif
  return Clock::now();
}

const Transport& transport() { return *g_transport.load(std::memory_order_acquire); }

Registry& request_registry() {
  // Created on first use and never deleted, so it stays usable during static destruction.
  static Registry* registry = new Registry();
  return *registry;
}

// ------------------------------------------------------------ stream sink

StreamSink::Sent StreamSink::send(const Json& message, bool final) {
  // Under the mutex, a final message marks the sink closed even when the channel refuses it. Every
  // later send returns Closed without touching the channel.
  std::lock_guard g(mutex_);
  if (closed_) return Sent::Closed;
  if (final) closed_ = true;
  return channel_.send(message) ? Sent::Delivered : Sent::PageGone;
}
StreamSink::Sent StreamSink::send_chunk(const Json& message) { return send(message, false); }
StreamSink::Sent StreamSink::send_final(const Json& message) { return send(message, true); }
bool StreamSink::closed() {
  std::lock_guard g(mutex_);
  return closed_;
}

Json chunk_event(std::span<const std::uint8_t> bytes) {
  Json out = Json::object();
  out[key::kType] = kTypeChunk;
  out[key::kDataBase64] = support::base64_encode(bytes);
  return out;
}
Json end_event() {
  Json out = Json::object();
  out[key::kType] = kTypeEnd;
  return out;
}
Json error_event(SystemHttpError code) {
  Json out = Json::object();
  out[key::kType] = kTypeError;
  out[key::kCode] = code_text(code);
  return out;
}

// ------------------------------------------------------------- registry

std::optional<PendingRequest> remove_by_handle(RegistryLock& lock, std::uint64_t handle) {
  RequestMap& map = *lock;
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (it->second.handle == handle) {
      PendingRequest out = std::move(it->second);
      map.erase(it);
      return out;
    }
  }
  return std::nullopt;
}

// Only Prepared entries expire. Age is truncated to whole seconds, so with a limit of 60 an entry
// 59.9 s old stays.
void purge_stale_prepared(RegistryLock& lock, Clock::time_point now) {
  std::erase_if(*lock, [now](const auto& kv) {
    const auto& entry = kv.second;
    if (!std::holds_alternative<Prepared>(entry.state)) return false;
    return std::chrono::duration_cast<std::chrono::seconds>(now - entry.created).count() >=
           STALE_PREPARED_SECS;
  });
}

// The compare-exchange retries with the value it observed. Once the counter reaches the maximum,
// it returns nothing instead of wrapping, so a handle never repeats or becomes 0.
std::optional<std::uint64_t> next_handle() {
  std::uint64_t current = NEXT_TRANSFER_HANDLE.load(std::memory_order_relaxed);
  for (;;) {
    if (current == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
    if (NEXT_TRANSFER_HANDLE.compare_exchange_weak(current, current + 1, std::memory_order_relaxed))
      return current;
  }
}

// With a handle given, an entry whose handle differs is left alone. This protects a request id
// that was prepared again in the meantime.
void cancel_request(const std::string& id, std::optional<std::uint64_t> handle) {
  std::optional<PendingRequest> removed;
  {
    auto lock = request_registry().lock();
    if (!lock) return;
    auto it = (*lock)->find(id);
    if (it == (*lock)->end()) return;
    if (handle && it->second.handle != *handle) return;
    removed = std::move(it->second);
    (*lock)->erase(it);
  }
  // The transport may finish the transfer on this very thread and call back;
  // the callback finds no entry and is dropped.
  transport().cancel(removed->handle);
  // A fetch waiter, or a stream still awaiting its head, gets Cancelled. A stream whose head was
  // already taken gets a final error event on its page channel instead. Send results are ignored
  // because the receiver may be gone.
  if (auto* fetching = std::get_if<Fetching>(&removed->state)) {
    (void)fetching->result.send(std::unexpected(SystemHttpError::Cancelled));
  } else if (auto* streaming = std::get_if<Streaming>(&removed->state)) {
    if (streaming->head) {
      (void)streaming->head->send(std::unexpected(SystemHttpError::Cancelled));
    } else {
      (void)streaming->sink->send_final(error_event(SystemHttpError::Cancelled));
    }
  }
}

void spawn_native_cancel(std::uint64_t handle) {
  // Counted before the thread exists and undone on failure, so cancel_threads_running never misses
  // a thread that is starting.
  g_cancel_threads.fetch_add(1);
  try {
    std::thread([handle] {
      pthread_setname_np(pthread_self(), kCancelThreadName);
      transport().cancel(handle);
      g_cancel_threads.fetch_sub(1);
    }).detach();
  } catch (const std::system_error&) {
    // No thread: the transfer ends by its own deadline, and its callbacks
    // find no entry.
    g_cancel_threads.fetch_sub(1);
  }
}

// ------------------------------------------------------------ test seam

#ifdef VELTARO_TEST_SEAMS
namespace test {

// The copy is never freed.
void set_transport(const Transport& t) {
  // Kept for the life of the process: a cancel thread may still read it.
  g_transport.store(new Transport(t), std::memory_order_release);
}
void reset_transport() { g_transport.store(&kNativeTransport, std::memory_order_release); }

void hold_clock() {
  g_held_now.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
}
void release_clock() { g_held_now.store(0, std::memory_order_release); }

// Moves the entry's creation time earlier by age, so purge and the start checks see an older
// entry.
bool backdate(std::string_view id, Clock::duration age) {
  auto lock = request_registry().lock();
  if (!lock) return false;
  auto it = (*lock)->find(std::string(id));
  if (it == (*lock)->end()) return false;
  it->second.created -= age;
  return true;
}

bool has_entry(std::string_view id) { return handle_of(id).has_value(); }

std::optional<std::uint64_t> handle_of(std::string_view id) {
  auto lock = request_registry().lock();
  if (!lock) return std::nullopt;
  auto it = (*lock)->find(std::string(id));
  if (it == (*lock)->end()) return std::nullopt;
  return it->second.handle;
}

std::size_t entry_count() {
  auto lock = request_registry().lock();
  return lock ? (*lock)->size() : 0;
}

// Reads and writes let a test drive next_handle up to its maximum.
std::uint64_t next_handle_value() { return NEXT_TRANSFER_HANDLE.load(); }
void set_next_handle_value(std::uint64_t value) { NEXT_TRANSFER_HANDLE.store(value); }

std::size_t cancel_threads_running() { return g_cancel_threads.load(); }

void break_registry_lock() {
  auto lock = request_registry().lock();
  if (lock) lock->poison();
}

}  // namespace test
#endif

}  // namespace veltaro::plugins::system_http
