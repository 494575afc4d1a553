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
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "veltaro/runtime/runtime.hpp"
#include "veltaro/shell/args.hpp"
#include "veltaro/shell/invoke.hpp"

namespace veltaro::shell {

// Rejects a call with a text of the shell's own, as an argument reader
// gives it (a plain JSON string).
inline void reject_text(Resolver& resolver, std::string_view text) {
  resolver.reject(Json(std::string(text)));
}

// `rule` answers std::expected<void, E>; `body` a task of
// std::expected<Json, E>; `reject` writes an E.
template <class Reject, class Rule, class Body, class... Reads>
rt::Task<void> command(Invoke inv, Reject reject, Rule rule, Body body, Reads... reads) {
  auto read = read_call(inv, reads...);
  if (!read) co_return reject_text(*inv.resolver, read.error());
  if (auto ok = rule(std::as_const(inv), *std::get<0>(*read)); !ok)
    co_return reject(*inv.resolver, ok.error());
  auto run = [&](auto&, auto&... values) { return body(std::move(values)...); };
  auto task = std::apply(run, *read);
  auto r = co_await std::move(task);
  if (!r) co_return reject(*inv.resolver, r.error());
  inv.resolver->resolve(std::move(*r));
}

}  // namespace veltaro::shell
