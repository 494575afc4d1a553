/*
 * Standard Base64 with '=' padding: encoding writes four alphabet characters for every three input
 * bytes and pads the last group, while decoding accepts only the exact text an encoder would
 * produce. Decoding first sizes the output from the text's length and trailing '=' characters.
 * decode_into then checks each group and writes its bytes, either into a new vector or back over
 * the text itself.
 */
#include "veltaro/support/base64.hpp"

#include <array>

namespace veltaro::support {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every byte outside the alphabet maps to -1, so '=', whitespace and the URL-safe '-' and '_' are
// refused by the lookup alone.
constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i)
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kTable = make_table();

}  // namespace

// Rounds up to whole groups: 4, 5 and 6 bytes all need 8 characters.
std::size_t base64_encoded_size(std::size_t byte_count) { return (byte_count + 2) / 3 * 4; }

std::string base64_encode(std::span<const std::uint8_t> in) {
  std::string out;
  out.resize(base64_encoded_size(in.size()));
  base64_encode_to(in, out.data());
  return out;
}

void base64_encode_to(std::span<const std::uint8_t> in, char* out) {
  std::size_t o = 0, i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    out[o++] = kAlphabet[v >> 18];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = kAlphabet[(v >> 6) & 63];
    out[o++] = kAlphabet[v & 63];
  }
  // A one-byte tail gives two characters and "==", and a two-byte tail gives three characters and
  // "=", so "f" becomes "Zg==".
  if (std::size_t rest = in.size() - i; rest != 0) {
    std::uint32_t v = std::uint32_t{in[i]} << 16;
    if (rest == 2) v |= std::uint32_t{in[i + 1]} << 8;
    out[o++] = kAlphabet[v >> 18];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out[o++] = '=';
  }
}

// Only the last two characters are looked at for '='. A stray '=' elsewhere is left for
// decode_into, which refuses it as a non-alphabet character.
std::optional<std::size_t> base64_decoded_size(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return 0;
  std::size_t pad = 0;
  if (text.back() == '=') ++pad;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++pad;
  return text.size() / 4 * 3 - pad;
}

namespace {
// Decodes into `out`, which may alias `text`: each group is read before its
// (shorter) output is written, and output never overtakes input.
bool decode_into(std::string_view text, std::uint8_t* out) {
  std::size_t o = 0;
  const std::size_t groups = text.size() / 4;
  for (std::size_t g = 0; g < groups; ++g) {
    const char c0 = text[g * 4], c1 = text[g * 4 + 1], c2 = text[g * 4 + 2], c3 = text[g * 4 + 3];
    const bool last = g + 1 == groups;
    int pad = 0;
    // Padding counts only in the final group, so "Zg==Zg==" fails when the first group's '=' is
    // looked up as a digit.
    if (last && c3 == '=') pad = (c2 == '=') ? 2 : 1;
    const char chars[4] = {c0, c1, c2, c3};
    std::uint32_t v = 0;
    for (int k = 0; k < 4 - pad; ++k) {
      auto d = kTable[static_cast<unsigned char>(chars[k])];
      if (d < 0) return false;
      v |= static_cast<std::uint32_t>(d) << (18 - 6 * k);
    }
    // Bits past the last whole byte must be zero, so "Zh==" is refused while "Zg==" decodes to
    // "f". Each byte string therefore has exactly one accepted text.
    if (pad == 1 && (v & 0xFF) != 0) return false;
    if (pad == 2 && (v & 0xFFFF) != 0) return false;
    out[o++] = static_cast<std::uint8_t>(v >> 16);
    if (pad < 2) out[o++] = static_cast<std::uint8_t>(v >> 8);
    if (pad < 1) out[o++] = static_cast<std::uint8_t>(v);
  }
  return true;
}
}  // namespace

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  auto size = base64_decoded_size(text);
  if (!size) return std::nullopt;
  std::vector<std::uint8_t> out(*size);
  if (!decode_into(text, out.data())) return std::nullopt;
  return out;
}

bool base64_decode_in_place(std::string& text) {
  auto size = base64_decoded_size(text);
  if (!size) return false;
  if (!decode_into(text, reinterpret_cast<std::uint8_t*>(text.data()))) return false;
  // The text is shortened only after a successful decode; on failure, groups decoded before the
  // bad one have already been written over its start.
  text.resize(*size);
  return true;
}

}  // namespace veltaro::support
