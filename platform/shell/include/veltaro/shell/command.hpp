#pragma once
// A command as its family's rule plus one line of reading:
//
//   rt::Task<void> native_thing_status(Invoke inv) {
//     return shell::command(std::move(inv), write_thing_error, main_window_only, status_body,
//                           shell::state<Broker>("broker"), shell::arg<std::string>("id"));
//   }
//
// reads the call (the window, then each read in order), answers the first
// failed read with the shell's text, holds `rule(inv, window)`, then answers
// what `body(values...)` answers: its value, or its error through the
// family's error writer `reject(resolver, error)`.
//
// `shell::sync_command` is the same for a synchronous command, whose body
// answers std::expected<Json, E> at once. A body that needs the calling
// window again (a step that holds the window's rule after it waited, or a
// session that keeps the window) is wrapped in `shell::with_window`, and is
// then called as `body(window, values...)` with the window's shared
// pointer. A rule whose error is a std::string answers it as the shell's
// own text, whatever the family's error writer is. A body may answer raw
// bytes (std::vector<std::uint8_t>) in place of a JSON value.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "veltaro/runtime/runtime.hpp"
#include "veltaro/shell/args.hpp"
#include "veltaro/shell/invoke.hpp"

namespace veltaro::shell {

// Rejects a call with a text of the shell's own, as an argument reader
// gives it (a plain JSON string).
inline void reject_text(Resolver& resolver, std::string_view text) {
  resolver.reject(Json(std::string(text)));
}

// A body that is given the calling window first.
template <class F>
struct WithWindow {
  F body;
};
template <class F>
[[nodiscard]] WithWindow<F> with_window(F body) {
  return {std::move(body)};
}

namespace detail {

template <class T>
inline constexpr bool kWithWindow = false;
template <class F>
inline constexpr bool kWithWindow<WithWindow<F>> = true;

// The read call's window and values handed to the body, moved.
template <class Body, class Read>
decltype(auto) call_body(Body& body, Read& read) {
  return std::apply(
      [&](std::shared_ptr<Window>& window, auto&... values) -> decltype(auto) {
        if constexpr (kWithWindow<Body>) {
          return body.body(std::move(window), std::move(values)...);
        } else {
          return body(std::move(values)...);
        }
      },
      read);
}

// Holds the rule; false when it refused and the refusal was answered.
template <class Reject, class Rule, class Read>
bool holds(const Invoke& inv, Reject& reject, Rule& rule, const Read& read) {
  auto ok = rule(inv, *std::get<0>(read));
  if (ok) return true;
  if constexpr (std::is_same_v<std::decay_t<decltype(ok.error())>, std::string>) {
    reject_text(*inv.resolver, ok.error());
  } else {
    reject(*inv.resolver, ok.error());
  }
  return false;
}

// The body's value: a JSON value, or raw bytes.
inline void resolve(Resolver& resolver, Json value) { resolver.resolve(std::move(value)); }
inline void resolve(Resolver& resolver, std::vector<std::uint8_t> bytes) {
  resolver.resolve_bytes(std::move(bytes));
}

}  // namespace detail

// `rule` answers std::expected<void, E>; `body` a task of
// std::expected<Json, E>; `reject` writes an E.
template <class Reject, class Rule, class Body, class... Reads>
rt::Task<void> command(Invoke inv, Reject reject, Rule rule, Body body, Reads... reads) {
  auto read = read_call(inv, reads...);
  if (!read) co_return reject_text(*inv.resolver, read.error());
  if (!detail::holds(std::as_const(inv), reject, rule, *read)) co_return;
  auto task = detail::call_body(body, *read);
  auto r = co_await std::move(task);
  if (!r) co_return reject(*inv.resolver, r.error());
  detail::resolve(*inv.resolver, std::move(*r));
}

// The synchronous twin: `body` answers std::expected<Json, E> (or of
// bytes) itself.
template <class Reject, class Rule, class Body, class... Reads>
void sync_command(Invoke inv, Reject reject, Rule rule, Body body, Reads... reads) {
  auto read = read_call(inv, reads...);
  if (!read) return reject_text(*inv.resolver, read.error());
  if (!detail::holds(std::as_const(inv), reject, rule, *read)) return;
  auto r = detail::call_body(body, *read);
  if (!r) return reject(*inv.resolver, r.error());
  detail::resolve(*inv.resolver, std::move(*r));
}

}  // namespace veltaro::shell
