#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace veltaro::support {

// A character XML allows in a document: tab, LF, CR, and U+0020..U+10FFFF
// without surrogates, U+FFFE and U+FFFF.
constexpr bool is_xml_char(std::uint32_t cp) {
  return cp == 0x09 || cp == 0x0A || cp == 0x0D || (cp >= 0x20 && cp <= 0xD7FF) ||
         (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

// One Unicode scalar value of UTF-8 at p (p < end), stored in cp: its
// length, or 0 when the bytes there are not UTF-8 (overlong form,
// surrogate, above U+10FFFF, truncated, a stray continuation byte).
inline std::size_t decode_utf8(const unsigned char* p, const unsigned char* end, char32_t& cp) {
  const unsigned char b0 = *p;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (static_cast<std::size_t>(end - p) < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((p[k] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[k] & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// What a text may hold beyond well-formed UTF-8.
struct Utf8Rules {
  bool refuse_nul = false;      // no U+0000
  bool xml_chars_only = false;  // every character is_xml_char (so no NUL either)
};

// Well-formed UTF-8 (shortest form, no surrogates, at most U+10FFFF) that
// keeps the rules. Runs of ASCII the rules accept are taken eight bytes at a
// time.
inline bool is_valid_utf8(std::string_view text, Utf8Rules rules = {}) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  while (p != end) {
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      // A byte of 0x80 or above leaves the word path; so does, under the
      // rules, a NUL byte or (XML) any byte below 0x20.
      std::uint64_t stop = w & kHigh;
      if (rules.xml_chars_only) {
        stop |= (w - 0x20 * kOnes) & ~w & kHigh;
      } else if (rules.refuse_nul) {
        stop |= (w - kOnes) & ~w & kHigh;
      }
      if (stop) break;
      p += 8;
    }
    if (p == end) break;
    char32_t cp;
    const std::size_t len = decode_utf8(p, end, cp);
    if (len == 0) return false;
    if (rules.xml_chars_only ? !is_xml_char(cp) : rules.refuse_nul && cp == 0) return false;
    p += len;
  }
  return true;
}

inline bool is_valid_utf8(const unsigned char* data, std::size_t size, Utf8Rules rules = {}) {
  return is_valid_utf8(std::string_view(reinterpret_cast<const char*>(data), size), rules);
}

// Appends the UTF-8 form of one Unicode scalar value to any container of
// char with push_back (std::string, or a buffer that is wiped when freed).
// The caller has already checked the value (no surrogate, at most U+10FFFF).
template <class Out>
void append_utf8(Out& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace veltaro::support
