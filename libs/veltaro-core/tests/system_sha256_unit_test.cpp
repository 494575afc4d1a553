// SHA-256 against published vectors (FIPS 180-4 examples and NIST CAVS).
#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "veltaro/core/system_sha256.hpp"

using veltaro::core::digest_hex;
using veltaro::core::sha256_digest;
using veltaro::core::sha256_hex;

namespace {

// Views the string's bytes as unsigned bytes without copying; the span is valid only while the
// string lives.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(SystemSha256, PublishedVectors) {
  struct Case {
    std::string input;
    const char* hex;
  };
  // The lengths cover the empty input, one short block, a 56-byte message whose padding spills
  // into a second block, a million bytes and a single high byte.
  const std::vector<Case> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {std::string("\xbd", 1), "68325720aabd7c82f30f554b313d0570c95accbb7dc4b5aae11204c08ffe732b"},
  };
  // The one-call hex path and the digest-then-hex path must give the same text.
  for (const auto& c : cases) {
    auto hex = sha256_hex(as_bytes(c.input));
    EXPECT_EQ(hex, c.hex) << "length " << c.input.size();
    EXPECT_EQ(digest_hex(sha256_digest(as_bytes(c.input))), hex);
  }
}

TEST(SystemSha256, HexIsAlwaysSixtyFourLowerCaseDigits) {
  veltaro::core::Sha256Digest d{};
  // Byte i is i*37+10 truncated to 8 bits: 0x0a, then 47 = 0x2f, so the text starts with 0a2f.
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(i * 37 + 0x0A);
  auto hex = digest_hex(d);
  ASSERT_EQ(hex.size(), 64u);
  EXPECT_EQ(hex.substr(0, 4), "0a2f");  // a leading zero below 0x10
  for (char c : hex) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << hex;
  // All bytes 0xFF must become 64 'f' characters.
  veltaro::core::Sha256Digest ff;
  ff.fill(0xFF);
  EXPECT_EQ(digest_hex(ff), std::string(64, 'f'));
}

}  // namespace
