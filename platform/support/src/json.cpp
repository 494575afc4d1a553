/*
 * Reads JSON text into the library's Json value under strict rules. A duplicate key, nesting past
 * kMaxJsonDepth, more values than an allowance, and anything the grammar refuses are each reported
 * as a JsonFault. Reader walks the text once with a single forward cursor, recursing through
 * value, object and array, and records only the first fault it meets. The public entry points wrap
 * Reader and hand the fault back as text or as an expected error. The remaining helpers check the
 * shape of a parsed object and read unsigned integers.
 */
#include "veltaro/support/json.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "veltaro/support/memory.hpp"
#include "veltaro/support/text.hpp"
#include "veltaro/support/utf8.hpp"

namespace veltaro::support {
namespace {

// A small hand-written reader instead of the library's parser, for three
// reasons: the nesting depth is bounded (a deep value must not exhaust the
// stack later, when it is copied, compared or written), objects are built in
// one pass (the ordered object's own insertion searches linearly, which is
// quadratic for a large object), and long strings are scanned eight bytes at
// a time (a Base64 document of tens of megabytes is one string).
class Reader {
 public:
  // max_values bounds how many values and keys the whole text may hold; SIZE_MAX leaves it
  // effectively unbounded.
  Reader(std::string_view text, std::size_t max_values)
      : p_(text.data()), end_(text.data() + text.size()), values_left_(max_values) {}

  // Fills `out` and answers nothing, or answers what is wrong.
  std::optional<JsonFault> document(Json& out) {
    // A UTF-8 byte-order mark is skipped, as the library's parser does.
    if (end_ - p_ >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0) p_ += 3;
    // The failing steps record their kind through fail; malformed is the fallback if none was
    // recorded.
    if (!value(out, 0)) return fault_.value_or(JsonFault::malformed);
    skip_blanks();
    // Anything but blanks after the top value is malformed, as in "{} {}".
    if (p_ != end_) return JsonFault::malformed;
    return std::nullopt;
  }

 private:
  // Only the first fault is kept, so a later call cannot replace a more specific kind, such as
  // too_deep, with malformed.
  bool fail(JsonFault f = JsonFault::malformed) {
    if (!fault_) fault_ = f;
    return false;
  }

  // Counts one more value (or key) against the text's allowance.
  bool count_value() {
    // Keys and values each cost one, so {"a":0} uses three. Refusing here stops the read before
    // the rest of the text is scanned or built.
    if (values_left_ == 0) return fail(JsonFault::too_many_values);
    --values_left_;
    return true;
  }

  // Only JSON's four whitespace characters are skipped; a form feed or vertical tab stays and
  // later reads as malformed.
  void skip_blanks() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // The length is checked before memcmp so the comparison stays inside the text; a truncated "tru"
  // fails here.
  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0)
      return fail();
    p_ += word.size();
    return true;
  }

  // depth counts the containers already open. Only object and array raise it, so a scalar at any
  // position cannot hit the limit.
  bool value(Json& out, std::size_t depth) {
    skip_blanks();
    if (p_ == end_) return fail();
    if (!count_value()) return false;
    switch (*p_) {
      case '{':
        return object(out, depth + 1);
      case '[':
        return array(out, depth + 1);
      case '"': {
        std::string s;
        if (!string(s)) return false;
        out = Json(std::move(s));
        return true;
      }
      case 't':
        if (!literal("true")) return false;
        out = true;
        return true;
      case 'f':
        if (!literal("false")) return false;
        out = false;
        return true;
      case 'n':
        if (!literal("null")) return false;
        out = nullptr;
        return true;
      default:
        // Anything else, including a stray '}' or "True", is tried as a number and refused there.
        return number(out);
    }
  }

  bool object(Json& out, std::size_t depth) {
    // The limit is checked before the bracket is consumed, so 200000 unclosed '[' stop after
    // kMaxJsonDepth levels of recursion without reaching the end of the text.
    if (depth > kMaxJsonDepth) return fail(JsonFault::too_deep);
    ++p_;  // '{'
    std::vector<std::pair<std::string, Json>> members;
    // Small objects compare keys directly; a large one keeps a set.
    std::unordered_set<std::string> seen;
    skip_blanks();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
    } else {
      for (;;) {
        skip_blanks();
        if (p_ == end_ || *p_ != '"') return fail();
        if (!count_value()) return false;
        std::string key;
        if (!string(key)) return false;
        // The duplicate test runs before the member's value is read.
        if (!remember_key(members, seen, key)) return fail(JsonFault::duplicate_key);
        skip_blanks();
        if (p_ == end_ || *p_ != ':') return fail();
        ++p_;
        Json v;
        // A member value gets the same depth; it opens a new level only if it is itself a
        // container.
        if (!value(v, depth)) return false;
        members.emplace_back(std::move(key), std::move(v));
        skip_blanks();
        if (p_ == end_) return fail();
        if (*p_ == ',') {
          ++p_;
          continue;
        }
        if (*p_ != '}') return fail();
        ++p_;
        break;
      }
    }
    // out is assigned only after the closing brace, so a failed object leaves it untouched.
    out = Json(Json::value_t::object);
    auto& target = out.get_ref<Json::object_t&>();
    // Reserved once: the members are moved in and never copied by growth.
    target.reserve(members.size());
    for (auto& [k, v] : members) target.emplace_back(std::move(k), std::move(v));
    return true;
  }

  static bool remember_key(const std::vector<std::pair<std::string, Json>>& members,
                           std::unordered_set<std::string>& seen, const std::string& key) {
    // `seen` stays empty for small objects. Below 16 held members, a linear scan compares keys
    // directly. When the 17th key arrives (16 held), `seen` is filled once from the earlier keys
    // and used from then on.
    constexpr std::size_t kDirect = 16;
    if (members.size() < kDirect) {
      for (const auto& m : members)
        if (m.first == key) return false;
      return true;
    }
    // seen is empty only before its first fill; afterwards it holds at least kDirect keys.
    if (seen.empty())
      for (const auto& m : members) seen.insert(m.first);
    return seen.insert(key).second;
  }

  bool array(Json& out, std::size_t depth) {
    if (depth > kMaxJsonDepth) return fail(JsonFault::too_deep);
    ++p_;  // '['
    Json::array_t items;
    skip_blanks();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
    } else {
      for (;;) {
        Json v;
        if (!value(v, depth)) return false;
        items.push_back(std::move(v));
        skip_blanks();
        if (p_ == end_) return fail();
        if (*p_ == ',') {
          ++p_;
          continue;
        }
        if (*p_ != ']') return fail();
        ++p_;
        break;
      }
    }
    out = Json(std::move(items));
    return true;
  }

  // Eight bytes hold no quote, backslash, control character or non-ASCII byte.
  static bool plain8(const char* at) {
    // (v - 0x01..) & ~v & 0x80.. is non-zero exactly when some byte of v is zero, so XOR with a
    // repeated quote or backslash turns a match into a zero byte. The same form with 0x20 flags an
    // ASCII byte below 0x20, and x & highs flags any byte of 0x80 or above. Only the yes or no is
    // used, never the flagged position.
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    std::uint64_t x;
    // memcpy avoids an unaligned, type-punned load. Byte order does not matter because all eight
    // bytes are tested alike.
    std::memcpy(&x, at, 8);
    auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
    const std::uint64_t special = has_zero(x ^ (ones * '"')) | has_zero(x ^ (ones * '\\')) |
                                  ((x - ones * 0x20) & ~x & highs) | (x & highs);
    return special == 0;
  }

  bool hex4(std::uint32_t& out) {
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      int d = hex_value(p_[i]);
      if (d < 0) return false;
      out = (out << 4) | static_cast<std::uint32_t>(d);
    }
    p_ += 4;
    return true;
  }

  bool string(std::string& out) {
    ++p_;  // opening quote
    for (;;) {
      // Each pass copies one run of plain bytes in bulk, then handles the byte that stopped it.
      // Words of eight are skipped first, and the byte loop finishes the run and finds the exact
      // stopping byte.
      const char* run = p_;
      while (end_ - p_ >= 8 && plain8(p_)) p_ += 8;
      while (p_ != end_) {
        const unsigned char c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++p_;
      }
      // When a string's first run is at least kLargeBuffer long, its exact size is reserved and
      // huge pages are advised. A long Base64 payload is then copied once, without regrowth.
      if (out.empty() && static_cast<std::size_t>(p_ - run) >= kLargeBuffer) {
        out.reserve(static_cast<std::size_t>(p_ - run));
        advise_huge_pages(out.data(), out.capacity());
      }
      out.append(run, p_);
      if (p_ == end_) return fail();
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return fail();
      // A non-ASCII byte must start one whole sequence that decode_utf8 accepts; the sequence is
      // copied unchanged. A result of 0 refuses it, as for a lone "\xC3" at the end.
      if (c >= 0x80) {
        char32_t cp;
        const std::size_t n = decode_utf8(reinterpret_cast<const unsigned char*>(p_),
                                          reinterpret_cast<const unsigned char*>(end_), cp);
        if (n == 0) return fail();
        out.append(p_, n);
        p_ += n;
        continue;
      }
      // A backslash escape.
      ++p_;
      if (p_ == end_) return fail();
      const char e = *p_++;
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          std::uint32_t cp;
          if (!hex4(cp)) return fail();
          // A low surrogate is valid only right after a high one.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail();  // a low surrogate alone
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return fail();
            p_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return fail();
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, static_cast<char32_t>(cp));
          break;
        }
        default:
          return fail();
      }
    }
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  bool number(Json& out) {
    const char* start = p_;
    bool negative = false;
    if (p_ != end_ && *p_ == '-') {
      negative = true;
      ++p_;
    }
    if (p_ == end_ || !digit(*p_)) return fail();
    const char* int_begin = p_;
    // A leading zero ends the integer part at once. "01" therefore reads 0, and document refuses
    // the stray '1' as trailing text.
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && digit(*p_)) ++p_;
    }
    const char* int_end = p_;
    const char* frac_begin = p_;
    const char* frac_end = p_;
    bool integral = true;
    if (p_ != end_ && *p_ == '.') {
      integral = false;
      ++p_;
      frac_begin = p_;
      if (p_ == end_ || !digit(*p_)) return fail();
      while (p_ != end_ && digit(*p_)) ++p_;
      frac_end = p_;
    }
    std::int64_t exponent = 0;
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      bool exponent_negative = false;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) exponent_negative = *p_++ == '-';
      if (p_ == end_ || !digit(*p_)) return fail();
      // Saturates far beyond any double's range; only the sign of the
      // magnitude below matters then.
      constexpr std::int64_t kSaturated = 1'000'000'000;
      // exponent * 10 + 9 stays well within int64 because exponent is at most kSaturated before
      // each step; "0.0e99999999999999999999" ends with 1e9.
      for (; p_ != end_ && digit(*p_); ++p_)
        exponent = std::min(kSaturated, exponent * 10 + (*p_ - '0'));
      if (exponent_negative) exponent = -exponent;
    }
    if (integral) {
      std::uint64_t u = 0;
      // Parses the digits without the sign. A value above UINT64_MAX reports an error and falls
      // through to the double path, so "18446744073709551616" becomes a float.
      auto [at, ec] = std::from_chars(int_begin, p_, u);
      if (ec == std::errc() && at == p_) {
        if (!negative) {
          out = Json(static_cast<Json::number_unsigned_t>(u));
          return true;
        }
        // 2^63 is INT64_MIN's magnitude and is special-cased because negating it as int64 would
        // overflow. "-9223372036854775809" is beyond it and becomes a double.
        constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
        if (u <= kMinMagnitude) {
          out = Json(u == kMinMagnitude ? INT64_MIN : -static_cast<std::int64_t>(u));
          return true;
        }
      }
      // Beyond 64 bits an integer is read as a float, as the library does.
    }
    double d = 0;
    // Reparsed from start so the sign is included; from_chars accepts a leading minus.
    auto [at, ec] = std::from_chars(start, p_, d);
    if (at != p_) return fail();
    if (ec == std::errc::result_out_of_range) {
      // Out of range is too large or too small: the decimal exponent of the
      // first non-zero digit tells which. Too large is refused, as the
      // library refuses it; too small reads as zero, as the library reads it.
      if (magnitude_at_least_one(int_begin, int_end, frac_begin, frac_end, exponent)) return fail();
      // The sign is kept, so "-0.1e-400" reads as -0.0.
      d = negative ? -0.0 : 0.0;
    } else if (ec != std::errc()) {
      return fail();
    }
    out = Json(d);
    return true;
  }

  // Whether digits [int) . [frac) times ten to `exponent` is at least 1.
  static bool magnitude_at_least_one(const char* int_begin, const char* int_end,
                                     const char* frac_begin, const char* frac_end,
                                     std::int64_t exponent) {
    // The integer part has no leading zero: it is "0" or starts non-zero.
    if (*int_begin != '0')
      return static_cast<std::int64_t>(int_end - int_begin) - 1 + exponent >= 0;
    // An integer part of n digits led by a non-zero digit is at least 10^(n-1+exponent); "1" with
    // 400 zeros and "e-5" gives 395, too large. Otherwise the first non-zero fractional digit at
    // index i gives 10^(-i-1+exponent): "0.5e400" gives 399, too large, and "0.5e-400" gives -401,
    // too small.
    for (const char* c = frac_begin; c != frac_end; ++c)
      if (*c != '0') return -static_cast<std::int64_t>(c - frac_begin) - 1 + exponent >= 0;
    return false;  // zero
  }

  // p_ only moves forward, and end_ is one past the last character.
  const char* p_;
  const char* end_;
  std::size_t values_left_;
  std::optional<JsonFault> fault_;
};

}  // namespace

// malformed, and any value not listed, share the last message.
std::string_view json_fault_text(JsonFault fault) {
  switch (fault) {
    case JsonFault::duplicate_key:
      return kJsonDuplicateKey;
    case JsonFault::too_deep:
      return kJsonTooDeep;
    case JsonFault::too_many_values:
      return kJsonTooManyValues;
    case JsonFault::malformed:
      break;
  }
  return kJsonMalformed;
}

std::optional<std::string> parse_json_strict_into(std::string_view text, Json& out) {
  // No allowance here: SIZE_MAX values.
  if (const auto fault = Reader(text, SIZE_MAX).document(out))
    return std::string(json_fault_text(*fault));
  return std::nullopt;
}

#if defined(__cpp_lib_expected)
std::expected<Json, JsonFault> read_json_strict(std::string_view text, std::size_t max_values) {
  Json out;
  if (const auto fault = Reader(text, max_values).document(out)) return std::unexpected(*fault);
  return out;
}

std::expected<Json, std::string> parse_json_strict(std::string_view text) {
  Json out;
  if (auto error = parse_json_strict_into(text, out)) return std::unexpected(std::move(*error));
  return out;
}
#endif

// Booleans and floats are excluded, so 1.0, read as a float, fails.
bool is_json_integer(const Json& v) { return v.is_number_integer() || v.is_number_unsigned(); }

// Compares the size first, then checks each key is present. With distinct names in keys, equal
// counts plus all present leaves no room for another key.
bool has_exact_fields(const Json& object, std::initializer_list<std::string_view> keys) {
  if (!object.is_object() || object.size() != keys.size()) return false;
  for (auto k : keys)
    if (!object.contains(k)) return false;
  return true;
}

// Every member's key must appear in allowed. An empty object passes, and allowed names that are
// absent do not matter.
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

// Both signed and unsigned integer storage count; a negative integer or any float gives nullopt.
std::optional<std::uint64_t> json_u64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

}  // namespace veltaro::support
