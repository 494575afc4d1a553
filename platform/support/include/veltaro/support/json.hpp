#pragma once
// Strict JSON reading: duplicate keys are refused, and records are read field
// by field with exact field sets, integers told apart from floats.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#if __has_include(<expected>)
#include <expected>
#endif

#include <nlohmann/json.hpp>

namespace veltaro::support {

using Json = nlohmann::ordered_json;

// Deepest nesting of arrays and objects a JSON text may have.
inline constexpr std::size_t kMaxJsonDepth = 128;

// What a strict read refused, and the reader's text for each.
enum class JsonFault { malformed, duplicate_key, too_deep, too_many_values };
inline constexpr std::string_view kJsonMalformed = "malformed JSON";
inline constexpr std::string_view kJsonDuplicateKey = "duplicate key in JSON object";
inline constexpr std::string_view kJsonTooDeep = "JSON nested too deeply";
inline constexpr std::string_view kJsonTooManyValues = "JSON holds too many values";
std::string_view json_fault_text(JsonFault fault);

// Parses a complete JSON text in one linear pass; refuses duplicate object
// keys at any depth, nesting deeper than kMaxJsonDepth and trailing content.
// Integers that fit 64 bits stay integers, everything else with a fraction
// or an exponent is a float; a float too large for a double is refused, one
// too small reads as zero. The error says what is wrong, never echoes input.
//
// The core entry point reports its failure without std::expected so that the
// fuzzing harnesses, built with a compiler whose library lacks it, link the
// very same reader: it fills `out` and answers nothing, or answers the error
// (`out` is then unspecified).
std::optional<std::string> parse_json_strict_into(std::string_view text, Json& out);
#if defined(__cpp_lib_expected)
[[nodiscard]] std::expected<Json, std::string> parse_json_strict(std::string_view text);

// The same, refusing a text that holds more than `max_values` values (every
// value counts, containers and object keys included) before building more:
// what a text of small values builds is many times the text's own size.
[[nodiscard]] std::expected<Json, JsonFault> read_json_strict(std::string_view text,
                                                              std::size_t max_values);
#endif

// The value is a JSON integer (not a float, not a boolean).
bool is_json_integer(const Json& v);

// An object whose keys are exactly `keys` (no more, none missing).
bool has_exact_fields(const Json& object, std::initializer_list<std::string_view> keys);

// An object whose keys all appear in `allowed`.
bool has_only_fields(const Json& object, std::initializer_list<std::string_view> allowed);

// Reads an unsigned 64-bit integer from a JSON integer value.
std::optional<std::uint64_t> json_u64(const Json& v);

}  // namespace veltaro::support
