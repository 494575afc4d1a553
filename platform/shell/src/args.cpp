/*
 * Turns parsed call arguments into typed values and builds the error texts the page sees when that
 * fails. The integer readers check a JSON number against the target type's range. read_channel_arg
 * turns the "__CHANNEL__:<id>" text written by the page script's Channel.toJSON back into a
 * Channel on the calling page.
 */
#include "veltaro/shell/args.hpp"

#include <limits>

#include "veltaro/support/text.hpp"
#include "veltaro/support/try.hpp"

namespace veltaro::shell {

using support::format_text;

// kInvalidArgs receives key, command, description in that order, unlike the parameter order.
std::string invalid_args_text(std::string_view command, std::string_view key,
                              std::string_view description) {
  return format_text(kInvalidArgs, {key, command, description});
}

std::string missing_key_description(std::string_view command, std::string_view key) {
  return format_text(kMissingKey, {command, key});
}

std::string state_not_managed_text(std::string_view field, std::string_view command) {
  return format_text(kStateNotManaged, {field, command});
}

// Names the received kind, never a string's text. E.g. true read as a u64 gives "invalid type:
// boolean `true`, expected u64".
std::string invalid_type_description(const Json& v, std::string_view expected) {
  std::string kind;
  switch (v.type()) {
    case Json::value_t::null:
      kind = "null";
      break;
    case Json::value_t::boolean:
      kind = v.get<bool>() ? "boolean `true`" : "boolean `false`";
      break;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      kind = "integer `" + v.dump() + "`";
      break;
    case Json::value_t::number_float:
      kind = "floating point `" + v.dump() + "`";
      break;
    // The text of a string is never repeated: it may be a secret.
    case Json::value_t::string:
      kind = "string";
      break;
    case Json::value_t::array:
      kind = "sequence";
      break;
    case Json::value_t::object:
      kind = "map";
      break;
    default:
      kind = "value";
      break;
  }
  return "invalid type: " + kind + ", expected " + std::string(expected);
}

namespace {
// A number stored as unsigned is checked against T's maximum. One stored as signed must also be
// non-negative when T is unsigned. So 300 as u8 or -1 as u32 gives "invalid value: integer …",
// while a float such as 5.0 is a type error.
template <class T>
std::expected<T, std::string> read_integer(const Json& v, std::string_view what) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(u);
    return std::unexpected("invalid value: integer `" + v.dump() + "`, expected " +
                           std::string(what));
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (i >= 0 && static_cast<std::uint64_t>(i) <= std::numeric_limits<T>::max())
        return static_cast<T>(i);
    } else {
      // Only the i64 reader takes this branch, so any signed value fits. A value above the i64
      // maximum is stored as unsigned and refused by the first check.
      return static_cast<T>(i);
    }
    return std::unexpected("invalid value: integer `" + v.dump() + "`, expected " +
                           std::string(what));
  }
  return std::unexpected(invalid_type_description(v, what));
}
}  // namespace

std::expected<std::uint64_t, std::string> ArgReader<std::uint64_t>::read(const Json& v) {
  return read_integer<std::uint64_t>(v, "u64");
}
std::expected<std::uint8_t, std::string> ArgReader<std::uint8_t>::read(const Json& v) {
  return read_integer<std::uint8_t>(v, "u8");
}
std::expected<std::uint32_t, std::string> ArgReader<std::uint32_t>::read(const Json& v) {
  return read_integer<std::uint32_t>(v, "u32");
}
std::expected<std::int64_t, std::string> ArgReader<std::int64_t>::read(const Json& v) {
  return read_integer<std::int64_t>(v, "i64");
}

// E.g. "__CHANNEL__:7" gives channel 7. Text without the prefix, an id parse_decimal_u64 rejects,
// or one above the u32 maximum gives "invalid channel". The Channel holds the page weakly, so its
// sends return false once the page is gone, or at once when the call had no page.
std::expected<Channel, std::string> read_channel_arg(const Invoke& inv, std::string_view key) {
  VELTARO_TRY(text, read_arg<std::string>(inv, key));
  constexpr std::string_view prefix = "__CHANNEL__:";
  auto describe = [&] { return invalid_args_text(inv.command, key, "invalid channel"); };
  if (!text->starts_with(prefix)) return std::unexpected(describe());
  auto id = support::parse_decimal_u64(std::string_view(*text).substr(prefix.size()));
  if (!id || *id > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(describe());
  return Channel(static_cast<std::uint32_t>(*id), inv.page);
}

// Fails with kNotAWindow for a call from a web view that is no window's.
std::expected<std::shared_ptr<Window>, std::string> calling_window(const Invoke& inv) {
  if (!inv.window) return std::unexpected(std::string(kNotAWindow));
  return inv.window;
}

// All three are queried even after one fails. A failed query counts as not visible, not focused
// and minimised respectively.
bool is_in_foreground(const Window& w) {
  auto visible = w.is_visible();
  auto focused = w.is_focused();
  auto minimized = w.is_minimized();
  return visible.value_or(false) && focused.value_or(false) && !minimized.value_or(true);
}

}  // namespace veltaro::shell
