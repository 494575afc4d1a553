/*
 * Encodes the vault record as compact JSON and reads records and call arguments back with a strict
 * reader of one flat level. write_record appends fixed keys in order through the escaping helpers.
 * read_record and read_text_fields each build a table of Field slots that point at caller-owned
 * outputs, and hand it to FlatReader. FlatReader moves one cursor through the bytes, decodes each
 * text straight into its slot's SecretString and marks the slot seen; it succeeds only when the
 * input is fully consumed and every slot was filled. is_valid_vault_id checks an id on its own,
 * counting code points rather than bytes.
 */
#include "veltaro/vault/record.hpp"

#include <algorithm>
#include <array>

#include "veltaro/support/text.hpp"
#include "veltaro/support/utf8.hpp"

namespace veltaro::vault {
namespace {

// ------------------------------------------------------------ flat reader
//
// The stored record and the call arguments are flat: one object (or, for
// the record, one array) of texts and unsigned integers. This reader takes
// exactly that shape of strict JSON and nothing more: a nested value is the
// wrong type at its first byte (so depth never exceeds one), a key is read
// once, a duplicate or unknown key, trailing bytes, invalid UTF-8 or a lone
// surrogate make the text unreadable. Every text is decoded straight into a
// buffer that is wiped when freed, and no other copy of a byte is made.

using support::decode_utf8;

// These are the only two value types the reader accepts; any other JSON value, nested ones
// included, fails at its first byte.
enum class FieldKind { text, unsigned_integer };

// One expected key and where its value goes: a text field uses text, a number field uses number,
// and the other pointer stays null.
struct Field {
  std::string_view name;
  FieldKind kind;
  SecretString* text = nullptr;     // for texts
  std::uint64_t* number = nullptr;  // for unsigned integers
  // Set once the key's value has been read. A second occurrence of the key, or any slot still
  // unset at the end, makes the input unreadable.
  bool seen = false;
};

class FlatReader {
 public:
  // The reader keeps raw begin and end pointers, so the span's bytes must outlive it.
  explicit FlatReader(std::span<const std::uint8_t> in)
      : p_(in.data()), end_(in.data() + in.size()) {}

  // The whole input: an object with exactly `fields`, each once, in any
  // order; or, when `array_form`, an array of their values in order.
  bool read(std::span<Field> fields, bool array_form) {
    skip_space();
    if (at('{')) {
      ++p_;
      if (!read_members(fields)) return false;
    } else if (array_form && at('[')) {
      ++p_;
      if (!read_elements(fields)) return false;
    } else {
      return false;
    }
    // Only whitespace may follow the closing bracket; any other trailing byte fails.
    skip_space();
    if (p_ != end_) return false;
    // An empty object or a missing key leaves some slot unseen and fails here; with no slots, only
    // {} passes.
    for (const auto& f : fields)
      if (!f.seen) return false;
    return true;
  }

 private:
  // Returns false at the end of input, so callers need no separate bounds check.
  bool at(char c) const { return p_ != end_ && *p_ == static_cast<unsigned char>(c); }
  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  bool read_members(std::span<Field> fields) {
    skip_space();
    // An empty object is accepted here; read then fails it unless there are no slots.
    if (at('}')) {
      ++p_;
      return true;
    }
    SecretString key;
    for (;;) {
      skip_space();
      if (!at('"')) return false;
      ++p_;
      // The key buffer is reused for every member and wiped before each new key.
      keychain::wipe_string(key);
      if (!read_string(key)) return false;
      Field* field = nullptr;
      for (auto& f : fields)
        if (std::string_view(key.data(), key.size()) == f.name) field = &f;
      // An unknown key, or a key already read, fails the whole input.
      if (field == nullptr || field->seen) return false;
      skip_space();
      if (!at(':')) return false;
      ++p_;
      skip_space();
      if (!read_value(*field)) return false;
      skip_space();
      // A comma must be followed by another key, so a trailing comma fails at the quote check.
      if (at(',')) {
        ++p_;
        continue;
      }
      if (at('}')) {
        ++p_;
        keychain::wipe_string(key);
        return true;
      }
      return false;
    }
  }

  // The array form reads one value per slot, in table order, separated by commas. An array that is
  // shorter or longer misses either a comma or the closing bracket.
  bool read_elements(std::span<Field> fields) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      skip_space();
      if (!read_value(fields[i])) return false;
      skip_space();
      if (i + 1 < fields.size()) {
        if (!at(',')) return false;
        ++p_;
      }
    }
    if (!at(']')) return false;
    ++p_;
    return true;
  }

  bool read_value(Field& f) {
    // Marked before reading; a failed read aborts the whole input anyway.
    f.seen = true;
    if (f.kind == FieldKind::text) {
      if (!at('"')) return false;
      ++p_;
      // Clears the target before decoding, so a value is never appended to old text.
      keychain::wipe_string(*f.text);
      return read_string(*f.text);
    }
    return read_unsigned(*f.number);
  }

  // An integer without sign, fraction or exponent that fits 64 bits; a
  // negative number or a float is another type.
  bool read_unsigned(std::uint64_t& out) {
    // A leading minus or any other non-digit is rejected at once.
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
    // A leading zero ends the number, and the final check rejects a digit after it, so 01 fails
    // while 0 passes.
    if (*p_ == '0') {
      ++p_;
      out = 0;
    } else {
      std::uint64_t v = 0;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
        const std::uint64_t digit = *p_ - '0';
        // The overflow guard: with v = 1844674407370955161, digit 5 passes and gives
        // 18446744073709551615. Digit 6 fails, because v exceeds (UINT64_MAX - 6) / 10 =
        // 1844674407370955160.
        if (v > (UINT64_MAX - digit) / 10) return false;
        v = v * 10 + digit;
        ++p_;
      }
      out = v;
    }
    // So 1.0 and 1e3 fail here; a digit here can only follow a leading zero.
    return p_ == end_ || (*p_ != '.' && *p_ != 'e' && *p_ != 'E' && !(*p_ >= '0' && *p_ <= '9'));
  }

  // Needs four bytes left, each a hex digit: 00e9 gives 0xE9.
  bool read_hex4(char32_t& out) {
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = support::hex_value(static_cast<char>(*p_++));
      if (digit < 0) return false;
      out = (out << 4) | static_cast<char32_t>(digit);
    }
    return true;
  }

  // The rest of a string after its opening quote, decoded into `out`.
  bool read_string(SecretString& out) {
    // The decoded text is never longer than the encoded one: one block, no
    // regrowth that would leave a copy behind.
    const unsigned char* q = p_;
    while (q < end_ && *q != '"') q += *q == '\\' ? 2 : 1;
    out.reserve(out.size() + static_cast<std::size_t>(std::min(q, end_) - p_));
    while (p_ != end_) {
      const unsigned char c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      // Raw control bytes must be escaped in JSON, so one inside a string fails.
      if (c < 0x20) return false;
      if (c != '\\') {
        char32_t cp = 0;
        // A valid UTF-8 sequence is copied byte for byte once decoded; a length of 0 marks an
        // invalid sequence.
        const std::size_t len = decode_utf8(p_, end_, cp);
        if (len == 0) return false;
        out.append(reinterpret_cast<const char*>(p_), len);
        p_ += len;
        continue;
      }
      ++p_;
      if (p_ == end_) return false;
      const unsigned char e = *p_++;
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
          char32_t cp = 0;
          if (!read_hex4(cp)) return false;
          // A low surrogate with no high surrogate before it fails.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            char32_t low = 0;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!read_hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          support::append_utf8(out, cp);
          break;
        }
        default:
          return false;
      }
    }
    // The input ended before the closing quote.
    return false;
  }

  const unsigned char* p_;
  const unsigned char* end_;
};

// Writes s as a quoted JSON string. The quote, the backslash and the named control characters get
// their short escapes, and bytes from 0x20 up, including UTF-8 sequences and '/', are copied
// unchanged.
void append_json_string(SecretBytes& out, std::string_view s) {
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out.insert(out.end(), {'\\', '"'});
        break;
      case '\\':
        out.insert(out.end(), {'\\', '\\'});
        break;
      case '\b':
        out.insert(out.end(), {'\\', 'b'});
        break;
      case '\f':
        out.insert(out.end(), {'\\', 'f'});
        break;
      case '\n':
        out.insert(out.end(), {'\\', 'n'});
        break;
      case '\r':
        out.insert(out.end(), {'\\', 'r'});
        break;
      case '\t':
        out.insert(out.end(), {'\\', 't'});
        break;
      default:
        if (c < 0x20) {
          const auto digits = support::hex_byte(c);
          out.insert(out.end(), {'\\', 'u', '0', '0', static_cast<std::uint8_t>(digits[0]),
                                 static_cast<std::uint8_t>(digits[1])});
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

// Unquoted, for the numeric fields.
void append_text(SecretBytes& out, std::string_view s) {
  out.insert(out.end(), s.begin(), s.end());
}

// Every key except the first is preceded by a comma.
void append_key(SecretBytes& out, std::string_view key, bool first) {
  if (!first) out.push_back(',');
  append_json_string(out, key);
  out.push_back(':');
}

}  // namespace

bool is_valid_vault_id(std::string_view id) {
  std::size_t count = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(id.data());
  const auto* end = p + id.size();
  // Counts decoded code points, so a three-byte character counts once toward the limit; the loop
  // stops at the first invalid or forbidden code point.
  while (p < end) {
    char32_t cp = 0;
    const std::size_t len = decode_utf8(p, end, cp);
    if (len == 0) return false;
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return false;
    p += len;
    // Fails as soon as the 129th code point is decoded, without reading further.
    if (++count > kVaultIdMaxChars) return false;
  }
  // An empty id decodes nothing and fails here.
  return count >= 1;
}

// Keys come out in the fixed order v, token, user_id, school_id, saved_at with no spaces; this is
// also the position order the array form of read_record expects.
SecretBytes write_record(const Record& r) {
  SecretBytes out;
  out.reserve(64 + r.token.size() + r.user_id.size() + r.school_id.size());
  out.push_back('{');
  append_key(out, kRecordKeyVersion, true);
  // std::to_string promotes the uint8_t, so version 1 is written as the digit 1, not as a
  // character.
  append_text(out, std::to_string(r.v));
  append_key(out, kRecordKeyToken, false);
  append_json_string(out, r.token);
  append_key(out, kRecordKeyUserId, false);
  append_json_string(out, r.user_id);
  append_key(out, kRecordKeySchoolId, false);
  append_json_string(out, r.school_id);
  append_key(out, kRecordKeySavedAt, false);
  append_text(out, std::to_string(r.saved_at));
  out.push_back('}');
  return out;
}

std::optional<Record> read_record(std::span<const std::uint8_t> bytes) {
  Record out;
  SecretString user_id, school_id;
  std::uint64_t version = 0;
  // Table order is the array form's element order. The ids decode into SecretString buffers first
  // so that those buffers can be wiped.
  std::array<Field, 5> fields = {{
      {kRecordKeyVersion, FieldKind::unsigned_integer, nullptr, &version},
      {kRecordKeyToken, FieldKind::text, &out.token, nullptr},
      {kRecordKeyUserId, FieldKind::text, &user_id, nullptr},
      {kRecordKeySchoolId, FieldKind::text, &school_id, nullptr},
      {kRecordKeySavedAt, FieldKind::unsigned_integer, nullptr, &out.saved_at},
  }};
  // The version is read into 64 bits and checked against 255 before narrowing, so 256 makes the
  // record unreadable instead of wrapping to 0.
  const bool readable = FlatReader(bytes).read(fields, /*array_form=*/true) && version <= 0xFF;
  // The ids are copied into the record's plain strings, and their decoding buffers wiped, whether
  // or not the read succeeded.
  out.user_id.assign(user_id.data(), user_id.size());
  out.school_id.assign(school_id.data(), school_id.size());
  keychain::wipe_string(user_id);
  keychain::wipe_string(school_id);
  if (!readable) return std::nullopt;
  out.v = static_cast<std::uint8_t>(version);
  return out;
}

bool read_text_fields(std::span<const std::uint8_t> bytes, std::span<const std::string_view> names,
                      std::span<SecretString* const> out) {
  // The two spans must pair up one to one, and at most four names fit the fixed storage.
  if (names.size() != out.size() || names.size() > kMaxTextFields) return false;
  std::array<Field, kMaxTextFields> storage{};
  for (std::size_t i = 0; i < names.size(); ++i)
    storage[i] = Field{names[i], FieldKind::text, out[i], nullptr};
  // Only the filled slots are passed in. The array form is off, so an array input is rejected.
  return FlatReader(bytes).read(std::span<Field>(storage.data(), names.size()),
                                /*array_form=*/false);
}

}  // namespace veltaro::vault
