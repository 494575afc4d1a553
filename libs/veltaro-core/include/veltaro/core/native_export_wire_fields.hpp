#pragma once
// The field reader the bridge record modules share: one record's object,
// its exact field set, each key once, and typed reads that refuse with the
// record's and the field's names.
#include <array>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "veltaro/core/native_export_wire.hpp"

namespace veltaro::core::native_export::wire_fields {

inline WireRefusal refuse(std::string what) { return WireRefusal(WireError{std::move(what)}); }

// The fields of one record: the value is an object and every key is one of
// the record's. (A Json object holds a key once; the strict reader refuses a
// text that repeats one.)
class Fields {
 public:
  static WireRead<Fields> open(const Json& value, std::string_view record,
                               std::initializer_list<std::string_view> allowed) {
    if (!value.is_object()) return refuse(std::string(record) + ": not an object");
    if (!support::has_only_fields(value, allowed))
      return refuse(std::string(record) + ": unknown field");
    return Fields(value, record);
  }

  // Null for a field that is absent or null.
  const Json* optional(std::string_view key) const {
    auto it = value_->find(key);
    if (it == value_->end() || it->is_null()) return nullptr;
    return &*it;
  }
  WireRead<const Json*> required(std::string_view key) const {
    auto it = value_->find(key);
    if (it == value_->end()) return refuse(what(key, "missing"));
    return &*it;
  }
  WireRead<std::string> text(std::string_view key) const {
    VELTARO_TRY(v, required(key));
    if (!(*v)->is_string()) return refuse(what(key, "not a text"));
    return (*v)->get<std::string>();
  }
  WireRead<std::optional<std::string>> optional_text(std::string_view key) const {
    const Json* v = optional(key);
    if (v == nullptr) return std::optional<std::string>();
    if (!v->is_string()) return refuse(what(key, "not a text"));
    return std::optional<std::string>(v->get<std::string>());
  }
  WireRead<bool> boolean(std::string_view key) const {
    VELTARO_TRY(v, required(key));
    if (!(*v)->is_boolean()) return refuse(what(key, "not a boolean"));
    return (*v)->get<bool>();
  }
  WireRead<std::uint64_t> u64(std::string_view key) const {
    VELTARO_TRY(v, required(key));
    auto n = support::is_json_integer(**v) ? support::json_u64(**v) : std::nullopt;
    if (!n) return refuse(what(key, "not an unsigned integer"));
    return *n;
  }
  WireRead<std::uint8_t> version() const {
    VELTARO_TRY(v, required(kWireKeyVersion));
    return read_version(**v);
  }
  WireRead<std::string> digits(std::string_view key) const {
    auto t = text(key);
    if (!t) return t;
    if (t->empty()) return refuse(what(key, "not decimal digits"));
    for (char c : *t)
      if (c < '0' || c > '9') return refuse(what(key, "not decimal digits"));
    return t;
  }
  WireRead<WireKey> key() const {
    VELTARO_TRY(v, required(kWireKeyKey));
    return read_wire_key(**v);
  }
  WireRead<void> share_family() const {
    VELTARO_TRY(v, required(kWireKeyFamily));
    if (!is_share_family(**v)) return refuse(what(kWireKeyFamily, "not the share family"));
    return {};
  }

 private:
  Fields(const Json& value, std::string_view record) : value_(&value), record_(record) {}
  std::string what(std::string_view key, std::string_view problem) const {
    return std::string(record_) + "." + std::string(key) + ": " + std::string(problem);
  }
  const Json* value_;
  std::string_view record_;
};

// A record's name for an enumerator numbered by its place in `names`; empty
// for a number past the table.
template <class E, std::size_t N>
constexpr std::string_view name_of(const std::array<std::string_view, N>& names, E value) {
  auto i = static_cast<std::size_t>(value);
  return i < N ? names[i] : std::string_view();
}

// The enumerator `text` names in `names`.
template <class E, std::size_t N>
constexpr std::optional<E> named(const std::array<std::string_view, N>& names,
                                 std::string_view text) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == text) return static_cast<E>(i);
  return std::nullopt;
}

// The record's phase field, one of `names`; `refusal` when it names none.
template <class E, std::size_t N>
WireRead<E> phase_field(const Fields& f, const std::array<std::string_view, N>& names,
                        std::string_view refusal) {
  VELTARO_TRY(t, f.text(kWireKeyPhase));
  auto p = named<E>(names, *t);
  if (!p) return refuse(std::string(refusal));
  return *p;
}

// An optional text as the records write it: the text, or null.
inline Json optional_or_null(const std::optional<std::string>& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace veltaro::core::native_export::wire_fields
