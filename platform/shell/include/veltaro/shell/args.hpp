#pragma once
// Reading a command's arguments by key, with the shell's own error texts:
// "invalid args `{key}` for command `{command}`: {description}".
//
// Descriptions never echo the text of a string argument: a token or a
// document must not come back in an error value.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "veltaro/shell/invoke.hpp"
#include "veltaro/shell/state.hpp"
#include "veltaro/support/try.hpp"

namespace veltaro::shell {

inline constexpr std::string_view kInvalidArgs = "invalid args `{}` for command `{}`: {}";
inline constexpr std::string_view kMissingKey = "command {} missing required key {}";
inline constexpr std::string_view kNotAWindow = "current webview is not a WebviewWindow";
inline constexpr std::string_view kStateNotManaged =
    "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this "
    "command";

// The shell's text for an argument that failed to read.
std::string invalid_args_text(std::string_view command, std::string_view key,
                              std::string_view description);

std::string missing_key_description(std::string_view command, std::string_view key);
std::string state_not_managed_text(std::string_view field, std::string_view command);

// Describes a JSON value's kind for "invalid type: {kind}, expected {what}".
std::string invalid_type_description(const Json& value, std::string_view expected);

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

template <class T>
struct ArgReader;  // static std::expected<T, std::string> read(const Json&) -> description on
                   // failure

template <>
struct ArgReader<std::string> {
  [[nodiscard]] static std::expected<std::string, std::string> read(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    return std::unexpected(invalid_type_description(v, "a string"));
  }
};
template <>
struct ArgReader<bool> {
  [[nodiscard]] static std::expected<bool, std::string> read(const Json& v) {
    if (v.is_boolean()) return v.get<bool>();
    return std::unexpected(invalid_type_description(v, "a boolean"));
  }
};
template <>
struct ArgReader<std::uint64_t> {
  [[nodiscard]] static std::expected<std::uint64_t, std::string> read(const Json& v);
};
template <>
struct ArgReader<std::uint8_t> {
  [[nodiscard]] static std::expected<std::uint8_t, std::string> read(const Json& v);
};
template <>
struct ArgReader<std::uint32_t> {
  [[nodiscard]] static std::expected<std::uint32_t, std::string> read(const Json& v);
};
template <>
struct ArgReader<std::int64_t> {
  [[nodiscard]] static std::expected<std::int64_t, std::string> read(const Json& v);
};
template <>
struct ArgReader<Json> {
  [[nodiscard]] static std::expected<Json, std::string> read(const Json& v) { return v; }
};
template <>
struct ArgReader<Channel> {
  // Needs the page; see read_channel_arg.
};
template <class T>
struct ArgReader<std::optional<T>> {
  [[nodiscard]] static std::expected<std::optional<T>, std::string> read(const Json& v) {
    if (v.is_null()) return std::optional<T>{};
    VELTARO_TRY(inner, ArgReader<T>::read(v));
    return std::optional<T>(std::move(*inner));
  }
};

namespace detail {
// The argument `key`, or null when it is absent (or there are no keyed
// arguments at all).
template <class J>
[[nodiscard]] J* find_arg_value(J& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}
[[nodiscard]] inline std::string missing_arg_text(const Invoke& inv, std::string_view key) {
  return invalid_args_text(inv.command, key, missing_key_description(inv.command, key));
}
}  // namespace detail

// Reads argument `key` of the invoke as T. Absent keys answer the missing-key
// text, except for optional<T>, which reads absent as empty.
template <class T>
[[nodiscard]] std::expected<T, std::string> read_arg(const Invoke& inv, std::string_view key) {
  const Json* v = detail::find_arg_value(inv.args, key);
  if (v == nullptr) {
    if constexpr (is_optional_v<T>) {
      return T{};
    } else {
      return std::unexpected(detail::missing_arg_text(inv, key));
    }
  }
  auto r = ArgReader<T>::read(*v);
  if (!r) return std::unexpected(invalid_args_text(inv.command, key, r.error()));
  return std::move(*r);
}

// As read_arg<std::string>, with the same texts, but moves the text out of
// the arguments: a document of tens of megabytes is not copied.
[[nodiscard]] inline std::expected<std::string, std::string> take_string_arg(Invoke& inv,
                                                                             std::string_view key) {
  Json* v = detail::find_arg_value(inv.args, key);
  if (v == nullptr) return std::unexpected(detail::missing_arg_text(inv, key));
  if (!v->is_string()) {
    return std::unexpected(
        invalid_args_text(inv.command, key, invalid_type_description(*v, "a string")));
  }
  return std::move(v->get_ref<std::string&>());
}

// As read_arg<Json>, but moves the value out of the arguments.
[[nodiscard]] inline std::expected<Json, std::string> take_json_arg(Invoke& inv,
                                                                    std::string_view key) {
  Json* v = detail::find_arg_value(inv.args, key);
  if (v == nullptr) return std::unexpected(detail::missing_arg_text(inv, key));
  return std::move(*v);
}

// The argument `key` itself, read in place instead of copied: for a body
// that only inspects a JSON argument. Absent answers the missing-key text.
[[nodiscard]] inline std::expected<const Json*, std::string> find_arg(const Invoke& inv,
                                                                      std::string_view key) {
  const Json* v = detail::find_arg_value(inv.args, key);
  if (v == nullptr) return std::unexpected(detail::missing_arg_text(inv, key));
  return v;
}

// Reads a page channel argument (the page's "__CHANNEL__:<id>" marker).
[[nodiscard]] std::expected<Channel, std::string> read_channel_arg(const Invoke& inv,
                                                                   std::string_view key);

// The calling window, or the shell's "current webview is not a WebviewWindow".
[[nodiscard]] std::expected<std::shared_ptr<Window>, std::string> calling_window(const Invoke& inv);

// A managed value by type, or the shell's "state not managed" text.
template <class T>
[[nodiscard]] std::expected<std::shared_ptr<T>, std::string> read_state(const Invoke& inv,
                                                                        std::string_view field) {
  std::shared_ptr<T> v = inv.state ? inv.state->template get<T>() : nullptr;
  if (!v) return std::unexpected(state_not_managed_text(field, inv.command));
  return v;
}

// ------------------------------------------------------- a command's prologue
//
// Every command first reads the calling window, then what it names: managed
// state and arguments, in the order given, answering the first error text.
// A family's own reader is any type with a `value_type` and
// `std::expected<value_type, std::string> read(Invoke&) const`.

template <class T>
struct StateRead {
  using value_type = std::shared_ptr<T>;
  std::string_view field;
  [[nodiscard]] std::expected<value_type, std::string> read(Invoke& inv) const {
    return read_state<T>(inv, field);
  }
};

template <class T>
struct ArgRead {
  using value_type = T;
  std::string_view key;
  [[nodiscard]] std::expected<value_type, std::string> read(Invoke& inv) const {
    return read_arg<T>(inv, key);
  }
};

// Moves the argument out of the invoke instead of copying it: for a
// document of tens of megabytes.
template <class T>
struct ArgTake {
  static_assert(std::is_same_v<T, std::string> || std::is_same_v<T, Json>,
                "only a string or a JSON value can be moved out");
  using value_type = T;
  std::string_view key;
  [[nodiscard]] std::expected<value_type, std::string> read(Invoke& inv) const {
    if constexpr (std::is_same_v<T, std::string>) {
      return take_string_arg(inv, key);
    } else {
      return take_json_arg(inv, key);
    }
  }
};

// The calling page, kept weakly: what waits on it (a panel) goes with it.
struct PageRead {
  using value_type = std::weak_ptr<PageLink>;
  [[nodiscard]] std::expected<value_type, std::string> read(Invoke& inv) const {
    return value_type(inv.page);
  }
};

// The calling page's running commands, which a session begun from the page
// registers its end with; null where pages never go.
struct PageTasksRead {
  using value_type = std::shared_ptr<rt::TaskScope>;
  [[nodiscard]] std::expected<value_type, std::string> read(Invoke& inv) const {
    return inv.page ? inv.page->tasks() : nullptr;
  }
};

[[nodiscard]] constexpr PageRead page() { return {}; }
[[nodiscard]] constexpr PageTasksRead page_tasks() { return {}; }

template <class T>
[[nodiscard]] constexpr StateRead<T> state(std::string_view field) {
  return {field};
}
template <class T>
[[nodiscard]] constexpr ArgRead<T> arg(std::string_view key) {
  return {key};
}
template <class T>
[[nodiscard]] constexpr ArgTake<T> take(std::string_view key) {
  return {key};
}

template <class... Reads>
using CallArgs = std::tuple<std::shared_ptr<Window>, typename Reads::value_type...>;

// The calling window and then each read, in order; the first failure's text.
//   auto call = shell::read_call(inv, shell::state<Broker>("broker"),
//                                shell::arg<std::string>("operationId"));
//   if (!call) return reject(call.error());
//   auto& [window, broker, operation_id] = *call;
template <class... Reads>
[[nodiscard]] std::expected<CallArgs<Reads...>, std::string> read_call(Invoke& inv,
                                                                       const Reads&... reads) {
  auto window = calling_window(inv);
  if (!window) return std::unexpected(std::move(window.error()));
  std::tuple<std::optional<typename Reads::value_type>...> values;
  std::optional<std::string> failure;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    // && stops at the first read that fails, so later ones never run.
    (void)(true && ... && [&] {
      auto v = std::get<I>(std::tie(reads...)).read(inv);
      if (!v) {
        failure = std::move(v.error());
        return false;
      }
      std::get<I>(values).emplace(std::move(*v));
      return true;
    }());
  }
  (std::index_sequence_for<Reads...>{});
  if (failure) return std::unexpected(std::move(*failure));
  return std::apply(
      [&](auto&... v) {
        return CallArgs<Reads...>{std::move(*window), std::move(*v)...};
      },
      values);
}

}  // namespace veltaro::shell
