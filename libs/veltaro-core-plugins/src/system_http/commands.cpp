// The four command bodies and the handler that moves them into tasks.
#include <asio/experimental/awaitable_operators.hpp>
#include <variant>

#include "registry.hpp"
#include "veltaro/plugins/system_http_plugin.hpp"
#include "veltaro/shell/app.hpp"
#include "veltaro/shell/args.hpp"
#include "veltaro/support/try.hpp"

namespace veltaro::plugins {
namespace system_http {
namespace {

using namespace asio::experimental::awaitable_operators;

// A success already written as JSON text (a fetch's whole response).
struct JsonText {
  std::string text;
};
// A command's one answer: its result, or its error value.
using Reply = std::expected<std::variant<Json, JsonText>, Json>;

void deliver(shell::Resolver& resolver, Reply reply) {
  if (!reply) return resolver.reject(std::move(reply.error()));
  if (auto* text = std::get_if<JsonText>(&*reply))
    return resolver.resolve_json_text(std::move(text->text));
  resolver.resolve(std::move(std::get<Json>(*reply)));
}

Reply failure(SystemHttpError error) {
  return std::unexpected(Json(std::string(code_text(error))));
}
Reply failure_text(std::string text) { return std::unexpected(Json(std::move(text))); }

// Runs a body to its end (its guard included) and only then answers, so a
// page that hears the answer never finds the request still in the registry.
rt::Task<void> answer_after(shell::Invoke inv, Reply (*sync_body)(const shell::Invoke&)) {
  deliver(*inv.resolver, sync_body(inv));
  co_return;
}
rt::Task<void> answer_after(shell::Invoke inv, rt::Task<Reply> (*body)(const shell::Invoke&)) {
  Reply reply = co_await body(inv);
  deliver(*inv.resolver, std::move(reply));
}

std::expected<Role, SystemHttpError> caller_role(const shell::Invoke& inv) {
  std::string_view bundle =
      inv.context ? std::string_view(inv.context->identifier) : std::string_view();
  return system_http_caller_role(inv.window.get(), bundle);
}

// --------------------------------------------------------------- prepare

std::expected<void, SystemHttpError> prepare_request(const std::string& id) {
  std::uint64_t handle = 0;
  {
    auto lock = request_registry().lock();
    if (!lock) return std::unexpected(SystemHttpError::Network);
    const auto now = registry_now();
    purge_stale_prepared(*lock, now);
    if ((*lock)->contains(id)) return std::unexpected(SystemHttpError::InvalidRequest);
    auto next = next_handle();
    if (!next) return std::unexpected(SystemHttpError::Network);
    handle = *next;
    (*lock)->emplace(id, PendingRequest{Prepared{}, now, handle});
  }

  const std::int32_t rc = transport().prepare(handle);

  bool refused_while_ours = false;
  {
    auto lock = request_registry().lock();
    if (!lock)
      return std::unexpected(SystemHttpError::Network);  // the reservation expires by itself
    auto it = (*lock)->find(id);
    if (it != (*lock)->end() && it->second.handle == handle) {
      if (rc == 0) return {};
      (*lock)->erase(it);
      refused_while_ours = true;
    }
  }
  // Either the reservation was refused, or the entry was cancelled (and
  // perhaps prepared again) while the transport was reserving.
  transport().cancel(handle);
  if (refused_while_ours || rc != 0) return std::unexpected(SystemHttpError::Network);
  return std::unexpected(SystemHttpError::Cancelled);
}

Reply prepare_body(const shell::Invoke& inv) {
  auto id = shell::read_arg<std::string>(inv, key::kIdArg);
  if (!id) return failure_text(id.error());
  if (auto role = caller_role(inv); !role) return failure(role.error());
  if (!is_valid_request_id(*id)) return failure(SystemHttpError::InvalidRequest);
  auto prepared = prepare_request(*id);
  if (!prepared) return failure(prepared.error());
  return Json(nullptr);
}

// ------------------------------------------------------ fetch and stream

struct Started {
  std::uint64_t handle = 0;
  Clock::time_point deadline;
  std::uint64_t remaining_ms = 0;
};

// Switches a prepared entry to its waiting state, within the page's time
// budget, which runs from the prepare.
template <class MakeState>
std::expected<Started, SystemHttpError> begin_transfer(const std::string& id,
                                                       std::uint64_t timeout_ms, bool stream,
                                                       MakeState make_state) {
  auto lock = request_registry().lock();
  if (!lock) return std::unexpected(SystemHttpError::Network);
  auto it = (*lock)->find(id);
  if (it == (*lock)->end()) return std::unexpected(SystemHttpError::Cancelled);
  if (!std::holds_alternative<Prepared>(it->second.state))
    return std::unexpected(SystemHttpError::InvalidRequest);
  const auto now = registry_now();
  const auto age = now - it->second.created;
  if (stream &&
      std::chrono::duration_cast<std::chrono::seconds>(age).count() > STREAM_START_MAX_AGE_SECS) {
    (*lock)->erase(it);
    return std::unexpected(SystemHttpError::Timeout);
  }
  const auto budget =
      std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(timeout_ms));
  if (age >= budget || budget - age < std::chrono::milliseconds(1)) {
    (*lock)->erase(it);
    return std::unexpected(SystemHttpError::Timeout);
  }
  const auto remaining = budget - age;
  it->second.state = make_state();
  return Started{it->second.handle, now + remaining,
                 static_cast<std::uint64_t>(
                     std::chrono::duration_cast<std::chrono::milliseconds>(remaining).count())};
}

// At the command's deadline: if the request is still waiting, the deadline
// takes it (true: answer the time-out). If someone else took it first, or a
// stream's head is already on its way, their value is coming (false).
bool take_at_deadline(const std::string& id, std::uint64_t handle) {
  {
    auto lock = request_registry().lock();
    if (!lock) return true;
    auto it = (*lock)->find(id);
    if (it == (*lock)->end() || it->second.handle != handle) return false;
    if (auto* s = std::get_if<Streaming>(&it->second.state); s && !s->head) return false;
    (*lock)->erase(it);
  }
  transport().cancel(handle);
  return true;
}

std::expected<std::string, SystemHttpError> request_bytes(Request request,
                                                          std::uint64_t remaining_ms) {
  request.timeout_ms = remaining_ms;
  try {
    return write_request(request).dump();
  } catch (const Json::exception&) {
    return std::unexpected(SystemHttpError::InvalidRequest);
  }
}

SystemHttpError start_error(std::int32_t rc) {
  if (rc == VELTARO_APPLE_HTTP_DEADLINE_PASSED) return SystemHttpError::Timeout;
  if (rc == VELTARO_APPLE_HTTP_NOT_RESERVED) return SystemHttpError::Cancelled;
  return SystemHttpError::InvalidRequest;
}

// Waits for the waiter's value until the deadline; then the registry
// decides (see take_at_deadline). A value that is ready when the deadline
// also passes wins. Empty: the time-out.
template <class T>
rt::Task<std::optional<std::expected<T, rt::ChannelClosed>>> wait_for_outcome(
    rt::OneShotReceiver<T>& rx, Clock::time_point deadline, const std::string& id,
    std::uint64_t handle) {
  co_await (rx.ready() || rt::sleep_until(deadline));
  if (auto v = rx.try_take()) co_return v;
  if (take_at_deadline(id, handle)) co_return std::nullopt;
  co_await rx.ready();
  co_return rx.try_take();
}

std::expected<Request, Json> read_request_arg(const shell::Invoke& inv) {
  auto arg = shell::read_arg<Json>(inv, key::kRequestArg);
  if (!arg) return std::unexpected(Json(arg.error()));
  auto request = read_request(*arg);
  if (!request)
    return std::unexpected(
        Json(shell::invalid_args_text(inv.command, key::kRequestArg, request.error())));
  return std::move(*request);
}

rt::Task<Reply> fetch_body(const shell::Invoke& inv) {
  VELTARO_CO_TRY(request, read_request_arg(inv));
  auto role = caller_role(inv);
  if (!role) co_return failure(role.error());

  // From here on every way out cancels the request, unless it ended already.
  InflightGuard guard(request->id);
  if (!check_system_http_request(*request, *role, FETCH_MAX_TIMEOUT_MS))
    co_return failure(SystemHttpError::InvalidRequest);

  auto channel = rt::make_oneshot<FetchOutcome>();
  auto started = begin_transfer(request->id, request->timeout_ms, /*stream=*/false,
                                [&] { return Fetching{std::move(channel.first)}; });
  if (!started) co_return failure(started.error());
  guard.bind(started->handle);

  auto bytes = request_bytes(*request, started->remaining_ms);
  if (!bytes) co_return failure(bytes.error());
  // The waiter is in place before the call: the completion may arrive
  // before the call returns.
  const std::int32_t rc =
      transport().request(started->handle, reinterpret_cast<const std::uint8_t*>(bytes->data()),
                          static_cast<std::intptr_t>(bytes->size()), on_request_complete);
  if (rc != VELTARO_APPLE_HTTP_STARTED) co_return failure(start_error(rc));

  auto outcome =
      co_await wait_for_outcome(channel.second, started->deadline, request->id, started->handle);
  if (!outcome) co_return failure(SystemHttpError::Timeout);
  if (!*outcome) co_return failure(SystemHttpError::Network);  // the result was lost
  FetchOutcome& result = **outcome;
  if (!result) co_return failure(result.error());
  // Read here, on this task's worker, not on the transfer thread.
  auto text = fetch_answer_text(std::move(*result));
  if (!text) co_return failure(text.error());
  co_return JsonText{std::move(*text)};
}

rt::Task<Reply> stream_body(const shell::Invoke& inv) {
  VELTARO_CO_TRY(request, read_request_arg(inv));
  auto page_channel = shell::read_channel_arg(inv, key::kOnEventArg);
  if (!page_channel) co_return failure_text(page_channel.error());
  auto role = caller_role(inv);
  if (!role) co_return failure(role.error());

  InflightGuard guard(request->id);
  if (!check_system_http_request(*request, *role, STREAM_MAX_TIMEOUT_MS))
    co_return failure(SystemHttpError::InvalidRequest);

  auto head = rt::make_oneshot<HeadOutcome>();
  auto sink = std::make_shared<StreamSink>(std::move(*page_channel));
  auto started = begin_transfer(request->id, request->timeout_ms, /*stream=*/true, [&] {
    return Streaming{std::move(head.first), false, sink, 0, STREAM_BUDGET_SUCCESS};
  });
  if (!started) co_return failure(started.error());
  guard.bind(started->handle);

  auto bytes = request_bytes(*request, started->remaining_ms);
  if (!bytes) co_return failure(bytes.error());
  const std::int32_t rc =
      transport().stream(started->handle, reinterpret_cast<const std::uint8_t*>(bytes->data()),
                         static_cast<std::intptr_t>(bytes->size()), on_stream_event);
  if (rc != VELTARO_APPLE_HTTP_STARTED) co_return failure(start_error(rc));

  auto outcome =
      co_await wait_for_outcome(head.second, started->deadline, request->id, started->handle);
  if (!outcome) co_return failure(SystemHttpError::Timeout);
  if (!*outcome) co_return failure(SystemHttpError::Network);
  HeadOutcome& result = **outcome;
  if (!result) co_return failure(result.error());
  // The body goes on over the channel, no longer bound to this command.
  guard.disarm();
  co_return write_stream_head(*result);
}

// ---------------------------------------------------------------- cancel

Reply cancel_body(const shell::Invoke& inv) {
  auto id = shell::read_arg<std::string>(inv, key::kIdArg);
  if (!id) return failure_text(id.error());
  if (auto role = caller_role(inv); !role) return failure(role.error());
  if (!is_valid_request_id(*id)) return failure(SystemHttpError::InvalidRequest);
  cancel_request(*id);
  return Json(nullptr);
}

}  // namespace
}  // namespace system_http

// Not shell::command: a call from no window is refused with the family's code after its reads.
bool system_http_invoke_handler(shell::Invoke& invoke) {
  using namespace system_http;
  // Each command answers once its body has; it runs as one of its page's
  // commands.
  auto start = [&invoke](auto body) {
    shell::spawn_command(std::move(invoke),
                         [body](shell::Invoke inv) { return answer_after(std::move(inv), body); });
    return true;
  };
  const std::string& name = invoke.command;
  if (name == kPrepare) return start(prepare_body);
  if (name == kFetch) return start(fetch_body);
  if (name == kStream) return start(stream_body);
  if (name == kCancel) return start(cancel_body);
  return false;
}

shell::Plugin system_http_plugin() {
  // Every command starts a task; the shell answers any other name.
  return shell::Plugin{std::string(system_http::kPluginName),
                       std::string(system_http::kInitScript),
                       system_http_invoke_handler,
                       {},
                       false,
                       shell::every_command};
}

}  // namespace veltaro::plugins
