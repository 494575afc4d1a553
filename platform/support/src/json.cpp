#include "veltaro/support/json.hpp"

#include <set>
#include <vector>

namespace veltaro::support {

std::expected<Json, std::string> parse_json_strict(std::string_view text) {
  // Keys seen so far in each open object, innermost last.
  std::vector<std::set<std::string>> open;
  bool duplicate = false;
  auto cb = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!open.empty()) open.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!open.empty() && !open.back().insert(parsed.get<std::string>()).second) duplicate = true;
        break;
      default:
        break;
    }
    return true;
  };
  Json value = Json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::unexpected(std::string("malformed JSON"));
  if (duplicate) return std::unexpected(std::string("duplicate key in JSON object"));
  return value;
}

bool is_json_integer(const Json& v) { return v.is_number_integer() || v.is_number_unsigned(); }

bool has_exact_fields(const Json& object, std::initializer_list<std::string_view> keys) {
  if (!object.is_object() || object.size() != keys.size()) return false;
  for (auto k : keys)
    if (!object.contains(k)) return false;
  return true;
}

bool has_only_fields(const Json& object, std::initializer_list<std::string_view> allowed) {
  if (!object.is_object()) return false;
  for (auto it = object.begin(); it != object.end(); ++it) {
    bool ok = false;
    for (auto k : allowed)
      if (it.key() == k) ok = true;
    if (!ok) return false;
  }
  return true;
}

std::optional<std::uint64_t> json_u64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

}  // namespace veltaro::support
