#pragma once
// What every bridged family's JSON records on a platform bridge are made
// of: the reader's answer and refusal, the operation's key on the wire, the
// record keys more than one family writes, the version byte, and the field
// reader that holds one record to its exact field set. Export, share and
// print build their own records on these parts.
//
// Readers are strict: exact field sets, a key at most once, required fields
// present, integers told from floats. A refusal carries the reader's own
// description, which is for logs and tests only: the families answer the
// page with their own fixed texts. What values a record must carry
// (version, key, phase order) is the using family's rule; these parts only
// read and write.
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#if __has_include(<expected>)
#include <expected>
#endif

#include "veltaro/support/json.hpp"
#include "veltaro/support/try.hpp"

namespace veltaro::core::bridged_wire {

using support::Json;

// ------------------------------------------------------------ the answer

struct WireError {
  std::string what;
};
#if defined(__cpp_lib_expected)
template <class T>
using WireRead = std::expected<T, WireError>;
using WireRefusal = std::unexpected<WireError>;
#else
// The fuzzing harnesses are built by a compiler whose library lacks
// std::expected; they read records through this stand-in, which has just
// what the readers use, so that they run the very same reading code.
class WireRefusal {
 public:
  explicit WireRefusal(WireError error) : error_(std::move(error)) {}
  WireError& error() { return error_; }

 private:
  WireError error_;
};
template <class T>
class WireRead {
 public:
  WireRead(WireRefusal refusal) : error_(std::move(refusal.error())) {}
  WireRead(support::Failure<WireError> failure) : error_(std::move(failure.error)) {}
  WireRead(T value) : value_(std::move(value)) {}
  explicit operator bool() const { return value_.has_value(); }
  bool has_value() const { return value_.has_value(); }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  WireError& error() { return error_; }
  const WireError& error() const { return error_; }

 private:
  std::optional<T> value_;
  WireError error_;
};
template <>
class WireRead<void> {
 public:
  WireRead() = default;
  WireRead(WireRefusal refusal) : ok_(false), error_(std::move(refusal.error())) {}
  WireRead(support::Failure<WireError> failure) : ok_(false), error_(std::move(failure.error)) {}
  explicit operator bool() const { return ok_; }
  bool has_value() const { return ok_; }
  WireError& error() { return error_; }
  const WireError& error() const { return error_; }

 private:
  bool ok_ = true;
  WireError error_;
};
#endif

inline WireRefusal refuse(std::string what) { return WireRefusal(WireError{std::move(what)}); }

// ------------------------------------------------------------ keys

// The key of an operation on the wire: canonical UUID texts of the
// operation id and the generation (checked by the using family).
struct WireKey {
  std::string operation_id;
  std::string generation;
  friend bool operator==(const WireKey&, const WireKey&) = default;
};
inline constexpr std::string_view kWireOperationId = "operationID";
inline constexpr std::string_view kWireGeneration = "generation";

// The keys of the records more than one family writes and reads; a
// family's own keys stand with its records.
inline constexpr std::string_view kWireKeyVersion = "version";
inline constexpr std::string_view kWireKeyKey = "key";
inline constexpr std::string_view kWireKeyPhase = "phase";
inline constexpr std::string_view kWireKeyMetadata = "metadata";
inline constexpr std::string_view kWireKeySha256 = "sha256";
inline constexpr std::string_view kWireKeyByteLength = "byteLength";
inline constexpr std::string_view kWireKeyTicket = "ticket";
inline constexpr std::string_view kWireKeyPageCount = "pageCount";
inline constexpr std::string_view kWireKeyDeadlineMonotonicNanoseconds =
    "deadlineMonotonicNanoseconds";
inline constexpr std::string_view kWireKeyAccepted = "accepted";

// ------------------------------------------------------------ the reader

// The fields of one record: the value is an object and every key is one of
// the record's. (A Json object holds a key once; the strict reader refuses a
// text that repeats one.) Typed reads refuse with the record's and the
// field's names.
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
  WireRead<std::uint8_t> version() const;
  WireRead<std::string> digits(std::string_view key) const {
    auto t = text(key);
    if (!t) return t;
    if (t->empty()) return refuse(what(key, "not decimal digits"));
    for (char c : *t)
      if (c < '0' || c > '9') return refuse(what(key, "not decimal digits"));
    return t;
  }
  WireRead<WireKey> key() const;
  // The field's own refusal text, for a family's checks of a value.
  std::string what(std::string_view key, std::string_view problem) const {
    return std::string(record_) + "." + std::string(key) + ": " + std::string(problem);
  }

 private:
  Fields(const Json& value, std::string_view record) : value_(&value), record_(record) {}
  const Json* value_;
  std::string_view record_;
};

// {"operationID", "generation"}: two texts, nothing else.
[[nodiscard]] inline WireRead<WireKey> read_wire_key(const Json& value) {
  VELTARO_TRY(f, Fields::open(value, "key", {kWireOperationId, kWireGeneration}));
  VELTARO_TRY(op, f->text(kWireOperationId));
  VELTARO_TRY(gen, f->text(kWireGeneration));
  return WireKey{std::move(*op), std::move(*gen)};
}

inline Json write_wire_key(const WireKey& key) {
  Json j = Json::object();
  j.emplace(kWireOperationId, key.operation_id);
  j.emplace(kWireGeneration, key.generation);
  return j;
}

// "version": a JSON integer 0 to 255.
[[nodiscard]] inline WireRead<std::uint8_t> read_version(const Json& value) {
  if (!support::is_json_integer(value)) return refuse("version: not an integer");
  auto n = support::json_u64(value);
  if (!n || *n > 255) return refuse("version: not a byte");
  return static_cast<std::uint8_t>(*n);
}

inline WireRead<std::uint8_t> Fields::version() const {
  VELTARO_TRY(v, required(kWireKeyVersion));
  return read_version(**v);
}

inline WireRead<WireKey> Fields::key() const {
  VELTARO_TRY(v, required(kWireKeyKey));
  return read_wire_key(**v);
}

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

}  // namespace veltaro::core::bridged_wire
