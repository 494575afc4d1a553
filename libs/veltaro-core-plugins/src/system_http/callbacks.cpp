// The transport's callbacks. They run on transport threads (or on a thread
// inside veltaro_apple_http_cancel), one event at a time per transfer; they
// take the registry lock for map work only and never call the transport
// themselves: a cancel they need goes to a "syshttp-cancel" thread.
#include <exception>
#include <limits>

#include "registry.hpp"

namespace veltaro::plugins::system_http {
namespace {

std::optional<Json> parse_bytes(const std::uint8_t* bytes, std::intptr_t length) {
  if (bytes == nullptr || length < 1) return std::nullopt;
  auto parsed = support::parse_json_strict(
      std::string_view(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length)));
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// Only hands the result over: reading it (up to 28 MB) is the waiting
// fetch's work, so this transfer thread is free for the others at once.
FetchOutcome take_result(const std::uint8_t* bytes, std::intptr_t length) {
  if (bytes == nullptr || length < 1) return std::unexpected(SystemHttpError::Network);
  if (auto take = transport().take_result) {
    if (auto owned = take(bytes, length)) return std::move(*owned);
  }
  return std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
}

// The entry stays valid only while the lock is held.
PendingRequest* find_by_handle(RegistryLock& lock, std::uint64_t handle) {
  for (auto& [id, entry] : *lock)
    if (entry.handle == handle) return &entry;
  return nullptr;
}

void stream_head(std::uint64_t handle, const std::uint8_t* bytes, std::intptr_t length) {
  HeadOutcome outcome = std::unexpected(SystemHttpError::InvalidResponse);
  std::uint64_t limit = STREAM_BUDGET_OTHER;
  if (auto json = parse_bytes(bytes, length)) {
    if (auto head = read_stream_head(*json)) {
      limit =
          head->status >= 200 && head->status <= 299 ? STREAM_BUDGET_SUCCESS : STREAM_BUDGET_OTHER;
      outcome = std::move(*head);
    }
  }
  const bool failed = !outcome.has_value();

  std::optional<rt::OneShotSender<HeadOutcome>> sender;
  std::optional<PendingRequest> removed;
  bool head_was_out = false;
  {
    auto lock = request_registry().lock();
    if (!lock) {
      if (failed) spawn_native_cancel(handle);
      return;
    }
    if (auto* entry = find_by_handle(*lock, handle)) {
      if (auto* s = std::get_if<Streaming>(&entry->state)) {
        s->byte_limit = limit;
        head_was_out = s->head_handed_over;
        if (s->head) {
          sender = std::move(*s->head);
          s->head.reset();
        }
        s->head_handed_over = true;
      }
    }
    if (failed) removed = remove_by_handle(*lock, handle);
  }
  if (failed) spawn_native_cancel(handle);
  if (sender) {
    (void)sender->send(std::move(outcome));
  } else if (failed && head_was_out && removed) {
    // A broken head after the command already has its head: the stream
    // ends on the channel like any failure after the head.
    if (auto* s = std::get_if<Streaming>(&removed->state))
      (void)s->sink->send_final(error_event(SystemHttpError::InvalidResponse));
  }
}

void stream_chunk(std::uint64_t handle, const std::uint8_t* bytes, std::intptr_t length) {
  if (bytes == nullptr || length < 1) return;
  const auto count = static_cast<std::uint64_t>(length);
  std::shared_ptr<StreamSink> sink;
  std::optional<PendingRequest> overrun;
  {
    auto lock = request_registry().lock();
    if (!lock) return;
    auto* entry = find_by_handle(*lock, handle);
    if (entry == nullptr) return;
    auto* s = std::get_if<Streaming>(&entry->state);
    // Body bytes before the head, or after the stream ended, are dropped.
    if (s == nullptr || !s->head_handed_over) return;
    sink = s->sink;
    if (s->streamed_bytes > std::numeric_limits<std::uint64_t>::max() - count ||
        s->streamed_bytes + count > s->byte_limit) {
      overrun = remove_by_handle(*lock, handle);
    } else {
      s->streamed_bytes += count;
    }
  }
  if (overrun) {
    (void)sink->send_final(error_event(SystemHttpError::InvalidResponse));
    spawn_native_cancel(handle);
    return;
  }
  if (sink->send_chunk(chunk_event({bytes, static_cast<std::size_t>(length)})) !=
      StreamSink::Sent::PageGone)
    return;
  // The page is gone: end the stream and the transfer.
  std::optional<PendingRequest> removed;
  {
    auto lock = request_registry().lock();
    if (!lock) return;
    removed = remove_by_handle(*lock, handle);
  }
  if (removed) spawn_native_cancel(handle);
}

void stream_done(std::uint64_t handle, const std::uint8_t* bytes, std::intptr_t length) {
  std::optional<PendingRequest> removed;
  {
    auto lock = request_registry().lock();
    if (!lock) return;
    removed = remove_by_handle(*lock, handle);
  }
  if (!removed) return;
  auto* s = std::get_if<Streaming>(&removed->state);
  if (s == nullptr) return;
  std::optional<SystemHttpError> code;
  if (bytes != nullptr && length >= 1) {
    auto json = parse_bytes(bytes, length);
    code = json ? system_http_error_code(*json) : SystemHttpError::Network;
  }
  if (s->head) {
    (void)s->head->send(std::unexpected(code.value_or(SystemHttpError::Network)));
  } else if (code) {
    (void)s->sink->send_final(error_event(*code));
  } else {
    (void)s->sink->send_final(end_event());
  }
}

}  // namespace

void on_request_complete(std::uint64_t handle, const std::uint8_t* bytes, std::intptr_t length) {
  try {
    std::optional<PendingRequest> removed;
    {
      auto lock = request_registry().lock();
      if (!lock) return;
      removed = remove_by_handle(*lock, handle);
    }
    if (!removed) return;
    auto* fetching = std::get_if<Fetching>(&removed->state);
    if (fetching == nullptr) return;
    (void)fetching->result.send(take_result(bytes, length));
  } catch (...) {
    // Nothing may unwind into the transport.
    rt::report_task_failure(std::current_exception());
  }
}

void on_stream_event(std::uint64_t handle, std::int32_t kind, const std::uint8_t* bytes,
                     std::intptr_t length) {
  try {
    switch (kind) {
      case VELTARO_APPLE_HTTP_EVENT_HEAD:
        return stream_head(handle, bytes, length);
      case VELTARO_APPLE_HTTP_EVENT_CHUNK:
        return stream_chunk(handle, bytes, length);
      case VELTARO_APPLE_HTTP_EVENT_DONE:
        return stream_done(handle, bytes, length);
      default:
        return;
    }
  } catch (...) {
    rt::report_task_failure(std::current_exception());
  }
}

}  // namespace veltaro::plugins::system_http
