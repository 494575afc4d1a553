#pragma once
// Base64 in the standard alphabet with padding, decoded strictly: no
// whitespace, no missing or extra padding, no stray bits in the last symbol.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veltaro::support {

std::string base64_encode(std::span<const std::uint8_t> bytes);
// Length of the padded text for that many bytes.
std::size_t base64_encoded_size(std::size_t byte_count);
// Writes exactly base64_encoded_size(bytes.size()) characters to `out`, so a
// large body can be encoded straight into the buffer that carries it on.
void base64_encode_to(std::span<const std::uint8_t> bytes, char* out);
// The strict decoder. A text it accepts is in canonical form: exactly the
// encoding of the bytes it answers, so encoding them again gives the same
// text back. It refuses whitespace and any symbol outside the alphabet, a
// length that is not a multiple of four, padding anywhere but as the last
// one or two symbols of the text, and nonzero bits left over in the last
// symbol before the padding. No caller re-encodes to compare: a text that
// decodes is already the one its bytes encode to. Both decoders apply it.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);
// Decodes `text` into its own storage (the bytes never need more room than
// their text) and shrinks it to the decoded length: no second buffer for
// large payloads. False, with `text` unspecified, when it is not valid.
bool base64_decode_in_place(std::string& text);
// Length the decoded bytes will have, without decoding; nullopt when the text
// cannot be valid Base64 by its length alone.
std::optional<std::size_t> base64_decoded_size(std::string_view text);

}  // namespace veltaro::support
