#include "veltaro/support/json.hpp"

#include <string>
#include <unordered_set>
#include <vector>

namespace veltaro::support {
namespace {

// Builds the document from parser events, refusing a key that repeats in its
// object. Strings are moved into place, never copied, so a large argument (a
// Base64 document) costs one pass.
class StrictBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return put(nullptr) != nullptr; }
  bool boolean(bool v) { return put(v) != nullptr; }
  bool number_integer(number_integer_t v) { return put(v) != nullptr; }
  bool number_unsigned(number_unsigned_t v) { return put(v) != nullptr; }
  bool number_float(number_float_t v, const string_t&) { return put(v) != nullptr; }
  bool string(string_t& v) { return put(std::move(v)) != nullptr; }
  bool binary(binary_t& v) { return put(Json::binary(std::move(v))) != nullptr; }

  bool start_object(std::size_t) { return open(put(Json::object())); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(put(Json::array())); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    auto& top = open_.back();
    if (!top.keys.insert(k).second) {
      duplicate_ = true;
      return false;
    }
    key_ = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  bool duplicate() const { return duplicate_; }
  Json take() { return std::move(root_); }

 private:
  struct Open {
    Json* value;
    std::unordered_set<std::string> keys;
  };

  // Places a value in the innermost open container (or as the root). Only
  // the innermost container grows while it is open, so the pointers of the
  // containers around it stay valid.
  Json* put(Json v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& top = *open_.back().value;
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    Json& slot = top[key_];
    slot = std::move(v);
    return &slot;
  }
  bool open(Json* container) {
    open_.push_back(Open{container, {}});
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  Json root_;
  std::vector<Open> open_;
  std::string key_;
  bool duplicate_ = false;
};

}  // namespace

std::expected<Json, std::string> parse_json_strict(std::string_view text) {
  StrictBuilder builder;
  const bool ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json,
                                  /*strict=*/true, /*ignore_comments=*/false);
  if (builder.duplicate()) return std::unexpected(std::string("duplicate key in JSON object"));
  if (!ok) return std::unexpected(std::string("malformed JSON"));
  return builder.take();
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
