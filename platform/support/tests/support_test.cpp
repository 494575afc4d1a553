/*
 * Table-driven tests for the support library: id rules, Base64, Z85, the strict JSON reader, text
 * helpers, deadlines, UTF-8 rules and the error-carrying step macros. Several JSON tests treat the
 * library's own parser as the reference for acceptance and meaning. Two tests measure wall time: a
 * value allowance must stop ten million values within a second, and a large object must parse
 * within a fixed factor of the same values read as an array.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <coroutine>
#include <cstdio>
#include <expected>
#include <optional>

#include "veltaro/support/base64.hpp"
#include "veltaro/support/deadline.hpp"
#include "veltaro/support/json.hpp"
#include "veltaro/support/text.hpp"
#include "veltaro/support/try.hpp"
#include "veltaro/support/utf8.hpp"
#include "veltaro/support/uuid.hpp"
#include "veltaro/support/z85.hpp"

using namespace veltaro::support;

namespace {
// kV4 is a version-4 id in canonical text. kV4Upper is the same id upper-cased, kV1 has version
// nibble 1, and kNil is all zeros.
const char* kV4 = "0f8fad5b-d9cb-469f-a165-70867728950e";
const char* kV4Upper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
const char* kV1 = "c232ab00-9414-11ec-b3c8-9f6bdeced846";
const char* kNil = "00000000-0000-0000-0000-000000000000";
}  // namespace

struct IdCase {
  std::string text;
  // One expected answer for each rule, in the order the loop below checks them.
  bool canonical_v4, any_form_v4, session_ci, session_exact, request;
};

TEST(IdRules, EachRuleAcceptsExactlyItsForms) {
  // The braced and URN forms fail every 36-character rule on length alone. Upper case passes only
  // the rules that fold case or skip the text comparison. The version-1 id passes every rule that
  // ignores the version.
  const IdCase cases[] = {
      {kV4, true, true, true, true, true},
      {kV4Upper, false, true, true, false, true},
      {std::string("{") + kV4 + "}", false, true, false, false, false},
      {std::string("urn:uuid:") + kV4, false, true, false, false, false},
      {std::string("URN:UUID:") + kV4, false, true, false, false, false},
      {"0f8fad5bd9cb469fa16570867728950e", false, true, false, false, false},
      {kV1, false, false, true, true, true},
      {kNil, false, false, false, false, false},
      {"0f8fad5b-d9cb-469f-a165-70867728950", false, false, false, false, false},
      {"0f8fad5b-d9cb-469f-a165-70867728950g", false, false, false, false, false},
      {"0f8fad5bd-9cb-469f-a165-70867728950e", false, false, false, false, false},
      {"", false, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_canonical_v4(c.text), c.canonical_v4);
    EXPECT_EQ(parse_v4_any_form(c.text).has_value(), c.any_form_v4);
    EXPECT_EQ(is_session_id_case_insensitive(c.text), c.session_ci);
    EXPECT_EQ(is_session_id_exact(c.text), c.session_exact);
    EXPECT_EQ(is_request_id(c.text), c.request);
  }
}

TEST(IdRules, NewIdsAreCanonicalVersion4AndDistinct) {
  // Equal ids would need all 122 random bits to match.
  auto a = new_v4(), b = new_v4();
  EXPECT_TRUE(is_canonical_v4(a.canonical()));
  EXPECT_NE(a, b);
}

TEST(Base64, StandardVectorsAndStrictRefusals) {
  // One-byte and two-byte tails show both padding forms. "\xff\xfe" gives 0xFFFE00, whose digits
  // 63, 63 and 56 read "//4".
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe", "//4="}};
  for (const auto& [plain, coded] : vectors) {
    std::vector<std::uint8_t> bytes(plain.begin(), plain.end());
    EXPECT_EQ(base64_encode(bytes), coded);
    auto back = base64_decode(coded);
    ASSERT_TRUE(back.has_value()) << coded;
    EXPECT_EQ(*back, bytes);
    std::string in_place = coded;
    ASSERT_TRUE(base64_decode_in_place(in_place));
    EXPECT_EQ(in_place, plain);
  }
  // Each is refused for a different reason: a short length, non-zero bits after the last byte
  // ("Zh==", "Zm9="), whitespace, padding before the end, URL-safe characters, and a leading '='.
  for (const char* bad :
       {"Zg", "Zg=", "Zh==", "Zm9=", "Zm 9v", "Zm9v\n", "Zg==Zg==", "-_8=", "=Zg="}) {
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
    std::string in_place = bad;
    EXPECT_FALSE(base64_decode_in_place(in_place)) << bad;
  }
}

// Over every padded final group after a full one: exactly one text per byte
// string decodes, and it is the encoding of those bytes.
TEST(Base64, AnAcceptedTextIsTheEncodingOfItsBytes) {
  // The 64 alphabet characters plus '=' and a space, so most candidates must fail.
  const std::string symbols = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/= ";
  std::size_t accepted[2] = {0, 0};
  // Both decoders must agree on every text, and an accepted text must re-encode to itself.
  auto check = [&](const std::string& text, std::size_t& count) {
    auto bytes = base64_decode(text);
    std::string in_place = text;
    EXPECT_EQ(base64_decode_in_place(in_place), bytes.has_value()) << text;
    if (!bytes) return;
    ++count;
    EXPECT_EQ(base64_encode(*bytes), text);
  };
  for (char a : symbols) {
    for (char b : symbols) {
      check(std::string("Zm9v") + a + b + "==", accepted[0]);
      for (char c : symbols) {
        if (c != '=') check(std::string("Zm9v") + a + b + c + "=", accepted[1]);
      }
    }
  }
  // With "==" the second character may keep only its top two bits, so 64 x 4 = 256 texts decode,
  // one per byte. With "=" the third keeps four bits: 64 x 64 x 16 = 65536.
  EXPECT_EQ(accepted[0], 256u);
  EXPECT_EQ(accepted[1], 65536u);
  for (const char* bad : {"Zm9v====", "Zg=a", "Zg=\n", "Zm9v\t", " Zm9v", "Zm9vZg==Zm9v"}) {
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
  }
}

TEST(Z85, ReferenceVectorAndRoundTrip) {
  // Eight bytes, two groups, become ten characters.
  const std::vector<std::uint8_t> hello = {0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B};
  EXPECT_EQ(z85_encode(hello), "HelloWorld");
  EXPECT_EQ(z85_decode("HelloWorld"), hello);
  // Three bytes do not make a whole group.
  EXPECT_FALSE(z85_encode(std::vector<std::uint8_t>{1, 2, 3}).has_value());
  EXPECT_FALSE(z85_decode("%%%%%").has_value());  // above 2^32
}

TEST(StrictJson, DuplicateKeysAtAnyDepthAreRefused) {
  // Key uniqueness is per object, so the same key in a nested object is allowed.
  EXPECT_TRUE(parse_json_strict(R"({"a":1,"b":{"a":2}})").has_value());
  EXPECT_FALSE(parse_json_strict(R"({"a":1,"a":2})").has_value());
  EXPECT_FALSE(parse_json_strict(R"({"x":[{"k":1,"k":1}]})").has_value());
  EXPECT_FALSE(parse_json_strict(R"({"a":1} x)").has_value());
  EXPECT_FALSE(parse_json_strict("").has_value());
  EXPECT_FALSE(parse_json_strict(R"({"a":[1,2)").has_value());
}

TEST(StrictJson, NestedDocumentsKeepTheirShapeAndOrder) {
  const std::string text =
      R"({"z":1,"a":[{"k":"v","n":null},[true,false],-2,3.5,"s"],"m":{"x":{"y":[]}}})";
  auto v = parse_json_strict(text);
  ASSERT_TRUE(v.has_value());
  // The dump matches the input byte for byte, so member order is kept as written.
  EXPECT_EQ(v->dump(), text);
  EXPECT_EQ(*v, Json::parse(text));
}

TEST(StrictJson, IntegersAreToldFromFloatsAndFieldsAreExact) {
  auto v = *parse_json_strict(R"({"i":1,"f":1.0,"n":-1,"b":true})");
  // "f":1.0 is stored as a float and "b" as a boolean, so neither counts as an integer.
  EXPECT_TRUE(is_json_integer(v["i"]));
  EXPECT_FALSE(is_json_integer(v["f"]));
  EXPECT_FALSE(is_json_integer(v["b"]));
  EXPECT_EQ(json_u64(v["i"]), 1u);
  EXPECT_FALSE(json_u64(v["n"]).has_value());
  EXPECT_TRUE(has_exact_fields(v, {"i", "f", "n", "b"}));
  EXPECT_FALSE(has_exact_fields(v, {"i", "f", "n"}));
  EXPECT_FALSE(has_exact_fields(v, {"i", "f", "n", "b", "c"}));
  // An extra allowed name is fine for has_only_fields but not for has_exact_fields.
  EXPECT_TRUE(has_only_fields(v, {"i", "f", "n", "b", "c"}));
}

// The library's own parser is the reference for what a JSON text means; the
// strict reader must agree with it on every text it accepts.
namespace {
// Acceptance must match first. When both parsers accept, value, serialized text and stored type
// must all match, so an integer read as a float would fail.
void expect_agrees(const std::string& text) {
  SCOPED_TRACE(::testing::PrintToString(text));
  auto strict = parse_json_strict(text);
  const bool reference_accepts = Json::accept(text);
  ASSERT_EQ(strict.has_value(), reference_accepts);
  if (!strict) return;
  Json reference = Json::parse(text);
  EXPECT_EQ(*strict, reference);
  EXPECT_EQ(strict->dump(), reference.dump());
  EXPECT_EQ(strict->type(), reference.type());
}
}  // namespace

TEST(StrictJson, AgreesWithTheReferenceParserOnScalarsEscapesAndNumbers) {
  // Covers number edges at and one past the 64-bit limits, out-of-range floats and forms the
  // grammar refuses. Also covers every escape, lone and paired surrogates, raw UTF-8 good and bad,
  // a raw tab, trailing commas, a byte-order mark, trailing text and empty input.
  const char* cases[] = {
      "0",
      "-0",
      "1",
      "-1",
      "18446744073709551615",
      "18446744073709551616",
      "-9223372036854775808",
      "-9223372036854775809",
      "1.5",
      "-0.0",
      "1e5",
      "1E+5",
      "2e-3",
      "1e-400",
      "0.0e-999",
      "1e400",
      "-1e400",
      "01",
      "-",
      "1.",
      ".5",
      "+1",
      "1e",
      "1e+",
      "0x10",
      "NaN",
      "Infinity",
      "true",
      "false",
      "null",
      "tru",
      "nul",
      "True",
      R"("")",
      R"("a\"b\\c\/d\b\f\n\r\t")",
      R"("\u0041\u00e9\u4e2d\ud83d\ude00")",
      R"("\u0000")",
      R"("\ud800")",
      R"("\udc00")",
      R"("\ud800\u0041")",
      R"("\x41")",
      R"("\u12")",
      "\"\xC3\xA9\"",
      "\"\xE4\xB8\xAD\xE6\x96\x87\"",
      "\"\xF0\x9F\x98\x80\"",
      "\"\xC0\xAF\"",
      "\"\xED\xA0\x80\"",
      "\"\xF4\x90\x80\x80\"",
      "\"\xFF\"",
      "\"\xC3\"",
      "\"a\tb\"",
      "\"abc",
      "\"\x7F\"",
      " [1 , {\"a\" : [ ] } ]\n",
      "[1,]",
      "{\"a\":1,}",
      "{\"a\"}",
      "{1:2}",
      "[",
      "]",
      "{}",
      "[]",
      "[[]]",
      "\xEF\xBB\xBF{}",
      "{} {}",
      "",
  };
  for (const char* c : cases) expect_agrees(c);
}

TEST(StrictJson, AFloatBeyondADoubleIsRefusedWhateverItsDigitsLookLike) {
  // Out of range either way: the magnitude of the first non-zero digit, not
  // the first character or the exponent's sign, tells too large from too small.
  const std::string zeros(400, '0');
  struct Case {
    std::string text;
    std::optional<double> value;  // nullopt: refused
  };
  // "0.000001e315" has its first non-zero digit at index 5: -6 + 315 = 309, too large. A
  // fractional 1 after 400 zeros sits at -401, so with e300 it is -101 and reads 1e-101. A 1
  // followed by 400 zeros and e-400 is exactly 1.0.
  const Case cases[] = {
      {"0.5e400", std::nullopt},
      {"0.9e309", std::nullopt},
      {"-0.1e400", std::nullopt},
      {"0.000001e315", std::nullopt},
      {"1" + zeros + "e-5", std::nullopt},
      {"-1" + zeros + ".5e-80", std::nullopt},
      {"0.5e-400", 0.0},
      {"-0.1e-400", -0.0},
      {"0." + zeros + "1e-300", 0.0},
      {"0." + zeros + "1e300", 1e-101},
      {"1" + zeros + "e-800", 0.0},
      {"0.0001e312", 1e308},
      {"1" + zeros + "e-400", 1.0},
      {"0.0e99999999999999999999", 0.0},
  };
  // The signbit check tells 0.0 from -0.0, which compare equal.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    auto v = parse_json_strict(c.text);
    ASSERT_EQ(v.has_value(), c.value.has_value());
    if (v) {
      ASSERT_TRUE(v->is_number_float());
      EXPECT_EQ(v->get<double>(), *c.value);
      EXPECT_EQ(std::signbit(v->get<double>()), std::signbit(*c.value));
    }
    expect_agrees(c.text);
  }
}

TEST(StrictJson, LongStringsAgreeWhateverSitsAtTheScanBoundaries) {
  // Escapes, multi-byte characters, and faults placed at every offset of
  // the eight-byte scan.
  const std::string pieces[] = {"A",    "\\n",  "\\u00e9", "\xC3\xA9", "\xE4\xB8\xAD",
                                "\\\"", "\x01", "\xC3",    "/"};
  // A fixed seed and a 32-bit linear congruential step make every run build the same 400 strings.
  std::uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  for (int round = 0; round < 400; ++round) {
    std::string text = "\"";
    // One to forty pieces place escapes, multi-byte characters, a raw control byte and a lone lead
    // byte at varied offsets in and across eight-byte words. Strings with the last two must be
    // refused by both parsers.
    const int n = 1 + static_cast<int>(next() % 40);
    for (int i = 0; i < n; ++i) {
      const auto r = next() % 100;
      // Mostly plain text, now and then something else.
      text += r < 70 ? pieces[0] : pieces[1 + (r % 8)];
    }
    text += "\"";
    expect_agrees(text);
  }
}

TEST(StrictJson, NestingIsLimitedAndDeepInputIsMalformedNotACrash) {
  // Builds depth copies of open, a 1, then depth copies of close.
  auto nested = [](std::size_t depth, const char* open, const char* close) {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += open;
    s += "1";
    for (std::size_t i = 0; i < depth; ++i) s += close;
    return s;
  };
  // Exactly kMaxJsonDepth containers is the deepest text accepted.
  EXPECT_TRUE(parse_json_strict(nested(kMaxJsonDepth, "[", "]")).has_value());
  EXPECT_TRUE(parse_json_strict(nested(kMaxJsonDepth, "{\"a\":", "}")).has_value());
  // One past the limit and far past it fail alike, with the too-deep text and no stack exhaustion.
  for (std::size_t depth : {kMaxJsonDepth + 1, std::size_t{200000}}) {
    auto arrays = parse_json_strict(nested(depth, "[", "]"));
    ASSERT_FALSE(arrays.has_value());
    EXPECT_EQ(arrays.error(), "JSON nested too deeply");
    auto objects = parse_json_strict(nested(depth, "{\"k\":", "}"));
    ASSERT_FALSE(objects.has_value());
    EXPECT_EQ(objects.error(), "JSON nested too deeply");
  }
  // Unclosed deep input (as a truncated body arrives) is refused the same way.
  EXPECT_EQ(parse_json_strict(std::string(200000, '[')).error(), "JSON nested too deeply");
  // Within the limit, a fault is still told as such.
  EXPECT_EQ(parse_json_strict(nested(kMaxJsonDepth, "[", "]") + "]").error(), "malformed JSON");
}

TEST(StrictJson, AValueAllowanceRefusesATextOfManySmallValuesBeforeBuildingIt) {
  // Every value counts, containers and keys included.
  struct Case {
    std::string text;
    std::size_t values;
  };
  // "[0,0,0]" is the array plus three zeros. {"a":0,"b":[true]} counts the object, two keys, 0,
  // the array and true: six. The long string is one value whatever its length.
  const Case cases[] = {
      {"0", 1},
      {"[]", 1},
      {"[0,0,0]", 4},
      {R"({"a":0,"b":[true]})", 6},
      {R"({"contentBase64":")" + std::string(100000, 'Q') + R"("})", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_TRUE(read_json_strict(c.text, c.values).has_value());
    // One value fewer than needed must fail with too_many_values.
    auto over = read_json_strict(c.text, c.values - 1);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error(), JsonFault::too_many_values);
  }
  // The allowance ends the read early: a text of ten million zeros is
  // refused after the first thousand values.
  std::string zeros = "[0";
  // About twenty megabytes of text.
  for (int i = 1; i < 10'000'000; ++i) zeros += ",0";
  zeros += "]";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(read_json_strict(zeros, 1000).error(), JsonFault::too_many_values);
  // The one-second bound holds only if the read stops at the thousandth value instead of scanning
  // the rest.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  // Other faults keep their kind under an allowance.
  EXPECT_EQ(read_json_strict(R"({"a":1,"a":2})", 100).error(), JsonFault::duplicate_key);
  EXPECT_EQ(read_json_strict("[1,]", 100).error(), JsonFault::malformed);
  EXPECT_EQ(json_fault_text(JsonFault::too_many_values), "JSON holds too many values");
}

TEST(StrictJson, AnObjectOfManyKeysParsesInLinearTime) {
  // Built key by key, an ordered object of this size took many seconds.
  constexpr int kKeys = 100000;
  std::string text = "{";
  // The same strings and integers as array elements, so the timing difference is the cost of keys.
  std::string same_values = "[";  // the same text with no keys to keep apart
  for (int i = 0; i < kKeys; ++i) {
    text += (i ? ",\"" : "\"") + std::to_string(i) + "\":" + std::to_string(i);
    same_values += (i ? ",\"" : "\"") + std::to_string(i) + "\"," + std::to_string(i);
  }
  text += "}";
  same_values += "]";
  auto parse_time = [](const std::string& t) {
    const auto start = std::chrono::steady_clock::now();
    auto parsed = parse_json_strict(t);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(parsed.has_value());
    return took;
  };
  {
    auto v = parse_json_strict(text);
    ASSERT_TRUE(v.has_value());
    ASSERT_EQ(v->size(), static_cast<std::size_t>(kKeys));
    EXPECT_EQ(v->begin().key(), "0");
    // The first key and a lookup by name confirm the object was built in text order.
    EXPECT_EQ((*v)["99999"], 99999);
  }
  // Keeping the keys apart costs a small factor over reading the same
  // values; inserting key by key is quadratic and costs far more. The
  // figures are relative, and the two are read in turns, so each sees the
  // same load; the fastest of each counts, so a loaded machine's pauses
  // drop out.
  auto values = std::chrono::steady_clock::duration::max();
  auto object = values;
  for (int run = 0; run < 5; ++run) {
    values = std::min(values, parse_time(same_values));
    object = std::min(object, parse_time(text));
  }
  std::printf("fastest of 5: values %lld us, object %lld us\n",
              static_cast<long long>(values.count() / 1000),
              static_cast<long long>(object.count() / 1000));
  // A factor of 25 is loose for the small cost of keeping keys apart and tight against quadratic
  // insertion.
  EXPECT_LT(object, values * 25) << "values " << values.count() << " ns, object " << object.count()
                                 << " ns";

  // A repeated key among many is still found.
  text.back() = ',';
  // The closing brace, now a comma, is followed by "50000" again. With 100000 members held, the
  // duplicate is found through the hash set.
  text += "\"50000\":1}";
  auto dup = parse_json_strict(text);
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error(), "duplicate key in JSON object");
}

TEST(Text, DecimalAndFormat) {
  // 20 digits at UINT64_MAX pass, and one more overflows.
  EXPECT_EQ(parse_decimal_u64("18446744073709551615"), UINT64_MAX);
  EXPECT_FALSE(parse_decimal_u64("18446744073709551616").has_value());
  EXPECT_FALSE(parse_decimal_u64("").has_value());
  EXPECT_FALSE(parse_decimal_u64("+1").has_value());
  EXPECT_EQ(format_text("Command {} not found", {"x"}), "Command x not found");
}

TEST(Text, LowerHexIsLowercaseDigitsOnly) {
  // Empty text and an embedded NUL are both refused.
  struct Case {
    std::string_view text;
    bool lower_hex;
  } cases[] = {
      {"0123456789abcdef", true},
      {"f", true},
      {"", false},
      {"ABCDEF", false},
      {"abcdeF", false},
      {"abcg", false},
      {"12 3", false},
      {"0x12", false},
      {std::string_view("ab\0c", 4), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_lower_hex(c.text), c.lower_hex) << c.text;
}

TEST(Text, AsciiCaseInsensitiveEqualityFoldsOnlyAsciiLetters) {
  using namespace std::string_view_literals;
  // Only A-Z and a-z fold; bytes that differ by 0x20 but are not letters, and non-ASCII bytes,
  // must match exactly.
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"Content-Length", "content-length", true},
      {"UTF-8", "utf-8", true},
      {"", "", true},
      {"abc", "abcd", false},
      {"a-b", "a_b", false},
      {"[", "{", false},  // 0x5B and 0x7B differ by the case bit but are no letters
      {"@", "`", false},
      {"\xC3\x84", "\xC3\xA4", false},  // non-ASCII bytes compare exactly
      {"a\0b"sv, "A\0B"sv, true},
  };
  for (const auto& c : cases) EXPECT_EQ(ascii_iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
  static_assert(ascii_iequals("Host", "hOST"));
}

TEST(Text, PercentDecodingDecodesOnlyWholeEscapes) {
  using namespace std::string_literals;
  // Only a '%' followed by two hex digits decodes, and '+' stays '+'.
  struct Case {
    std::string_view in;
    std::string out;
  } cases[] = {
      {"", ""},       {"plain", "plain"}, {"a%2Fb", "a/b"}, {"%2f%2F", "//"}, {"%41%42", "AB"},
      {"%00", "\0"s}, {"%FF", "\xFF"},    {"%zz", "%zz"},   {"%4", "%4"},     {"%", "%"},
      {"%4g", "%4g"}, {"%%41", "%A"},     {"100%", "100%"}, {"%252F", "%2F"},  // decoded once only
      {"+", "+"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}

TEST(Text, HexByteWritesTwoDigitsInTheAskedCase) {
  struct Case {
    std::uint8_t byte;
    std::string_view lower, upper;
  } cases[] = {
      {0x00, "00", "00"}, {0x0F, "0f", "0F"}, {0xA5, "a5", "A5"},
      {0x10, "10", "10"}, {0xFF, "ff", "FF"}, {0x9c, "9c", "9C"},
  };
  for (const auto& c : cases) {
    const auto lower = hex_byte(c.byte);
    const auto upper = hex_byte(c.byte, HexCase::Upper);
    EXPECT_EQ(std::string_view(lower.data(), 2), c.lower);
    EXPECT_EQ(std::string_view(upper.data(), 2), c.upper);
  }
  const unsigned char bytes[] = {0x00, 0x7F, 0x80, 0xDE, 0xAD};
  EXPECT_EQ(hex_lower(bytes, sizeof bytes), "007f80dead");
}

TEST(Deadline, RemainingMillisecondsRoundDownAndStopAtZero) {
  using namespace std::chrono;
  const steady_clock::time_point now{seconds(1000)};
  // Rounds down to whole milliseconds: 1999 us gives 1 and 999 us gives 0. A deadline already past
  // gives 0.
  struct Case {
    steady_clock::duration left;
    std::uint64_t ms;
  } cases[] = {
      {seconds(180), 180'000}, {milliseconds(1), 1},    {microseconds(999), 0},
      {microseconds(1999), 1}, {nanoseconds(0), 0},     {-milliseconds(5), 0},
      {-hours(1), 0},          {hours(24), 86'400'000},
  };
  for (const auto& c : cases) EXPECT_EQ(remaining_ms(now + c.left, now), c.ms) << c.left.count();
}

struct Utf8Case {
  std::string text;
  // any means valid UTF-8; no_nul also refuses a NUL byte; xml also refuses characters XML does
  // not allow.
  bool any, no_nul, xml;  // the answer under each rule
};

TEST(Utf8, EachRuleAcceptsExactlyItsTexts) {
  using namespace std::string_literals;
  // Runs of 7, 8 and 9 'a's put the character under test just before, on, or after an eight-byte
  // boundary.
  const std::string a7(7, 'a'), a8(8, 'a'), a9(9, 'a');
  const Utf8Case cases[] = {
      {"", true, true, true},
      {"plain text", true, true, true},
      {"\t\n\r", true, true, true},
      {"\x01", true, true, false},
      {"\x7F", true, true, true},
      {"a\0b"s, true, false, false},
      // Shortest forms at each length's edges.
      {"\xC2\x80\xDF\xBF", true, true, true},
      {"\xE0\xA0\x80\xEF\xBF\xBD", true, true, true},
      {"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", true, true, true},
      // U+FFFE and U+FFFF are scalar values but not XML characters.
      {"\xEF\xBF\xBE", true, true, false},
      {"\xEF\xBF\xBF", true, true, false},
      // Overlong forms.
      {"\xC0\x80", false, false, false},
      {"\xC1\xBF", false, false, false},
      {"\xE0\x9F\xBF", false, false, false},
      {"\xF0\x8F\xBF\xBF", false, false, false},
      // Surrogates, alone and paired.
      {"\xED\xA0\x80", false, false, false},
      {"\xED\xBF\xBF", false, false, false},
      {"\xED\xA0\xBD\xED\xB8\x80", false, false, false},
      {"\xED\x9F\xBF", true, true, true},
      // Above U+10FFFF, and lead bytes that cannot start a sequence.
      {"\xF4\x90\x80\x80", false, false, false},
      {"\xF5\x80\x80\x80", false, false, false},
      {"\xF8\x88\x80\x80\x80", false, false, false},
      {"\xFF", false, false, false},
      {"\x80", false, false, false},
      // Truncated sequences, at the end and before another character.
      {"\xC3", false, false, false},
      {"\xE2\x82", false, false, false},
      {"\xF0\x9F\x98", false, false, false},
      {"\xE2\x82"
       "a",
       false, false, false},
      // The word path: a character just before, at and after each boundary.
      {a7 + "\xC3\xA9", true, true, true},
      {a8 + "\xC3\xA9", true, true, true},
      {a9 + "\xC3\xA9" + a8, true, true, true},
      {a7 + "\xC3", false, false, false},
      {a8 + "\xFF", false, false, false},
      {a8 + a7 + "\x80", false, false, false},
      {a7 + '\0' + a8, true, false, false},
      {a8 + '\0', true, false, false},
      {a8 + "\x1F" + a8, true, true, false},
      {a8 + "\n" + a8 + "\xED\xA0\x80", false, false, false},
      {a8 + "\n" + a8 + "\xEF\xBF\xBD", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(is_valid_utf8(c.text), c.any);
    EXPECT_EQ(is_valid_utf8(c.text, {.refuse_nul = true}), c.no_nul);
    EXPECT_EQ(is_valid_utf8(c.text, {.xml_chars_only = true}), c.xml);
  }
}

namespace {

// The error names the offending character, so each case shows which step failed.
std::expected<int, std::string> parse_digit(char c) {
  if (c < '0' || c > '9') return std::unexpected(std::string("not a digit: ") + c);
  return c - '0';
}

// The error type carries through to an answer of another value type.
std::expected<std::string, std::string> two_digits(std::string_view s) {
  // As the cases below expect, a failed parse answers its error from two_digits here, and the
  // second digit is not read.
  VELTARO_TRY(high, parse_digit(s.at(0)));
  VELTARO_TRY(low, parse_digit(s.at(1)));
  return std::to_string(*high * 10 + *low);
}

// A coroutine that runs to its end at once and keeps its answer, enough to
// see VELTARO_CO_TRY's co_return.
struct EagerTask {
  // The promise is built from the coroutine's own arguments, so it receives the out pointer and
  // writes the answer through it.
  struct promise_type {
    std::expected<int, std::string>* out;
    EagerTask get_return_object() { return {}; }
    // Never suspending means the coroutine has run to its end, and written *out, by the time the
    // call returns.
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_value(std::expected<int, std::string> v) { *out = std::move(v); }
    void unhandled_exception() { std::terminate(); }
    promise_type(std::expected<int, std::string>* o, std::string_view) : out(o) {}
  };
};

// out is used only by the promise constructor, hence maybe_unused.
EagerTask co_sum([[maybe_unused]] std::expected<int, std::string>* out, std::string_view s) {
  VELTARO_CO_TRY(high, parse_digit(s.at(0)));
  VELTARO_CO_TRY(low, parse_digit(s.at(1)));
  co_return *high + *low;
}

// Steps that answer no value: the first failure is the answer.
std::expected<void, std::string> is_digit(char c) {
  VELTARO_TRY_STEP(parse_digit(c));
  return {};
}

std::expected<std::string, std::string> checked_twice(std::string_view s) {
  VELTARO_TRY_STEP(is_digit(s.at(0)));
  VELTARO_TRY_STEP(is_digit(s.at(1)));
  return std::string(s);
}

EagerTask co_checked_twice([[maybe_unused]] std::expected<int, std::string>* out,
                           std::string_view s) {
  VELTARO_CO_TRY_STEP(is_digit(s.at(0)));
  // This step yields a value, but only its success matters here.
  VELTARO_CO_TRY_STEP(parse_digit(s.at(1)));
  // Answers the length, 2 for "42", so this path is told apart from co_sum's 6.
  co_return static_cast<int>(s.size());
}

}  // namespace

TEST(Try, TheFirstFailedStepAnswersItsErrorAndLaterStepsDoNotRun) {
  // For "42" the plain form answers "42", the coroutine 4 + 2 = 6, and the step coroutine the
  // length 2. Every failing case answers its first bad character.
  struct Case {
    std::string_view in;
    std::expected<std::string, std::string> plain;
    std::expected<int, std::string> coroutine;
    std::expected<int, std::string> coroutine_steps;
  } cases[] = {
      {"42", "42", 6, 2},
      {"x2", std::unexpected("not a digit: x"), std::unexpected("not a digit: x"),
       std::unexpected("not a digit: x")},
      {"4y", std::unexpected("not a digit: y"), std::unexpected("not a digit: y"),
       std::unexpected("not a digit: y")},
      {"xy", std::unexpected("not a digit: x"), std::unexpected("not a digit: x"),
       std::unexpected("not a digit: x")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(two_digits(c.in), c.plain) << c.in;
    // out is reset before each call, so a stale answer cannot pass.
    std::expected<int, std::string> out = 0;
    co_sum(&out, c.in);
    EXPECT_EQ(out, c.coroutine) << c.in;
    // "42" checks as itself, the same text the valued steps build.
    EXPECT_EQ(checked_twice(c.in), c.plain) << c.in;
    out = 0;
    co_checked_twice(&out, c.in);
    EXPECT_EQ(out, c.coroutine_steps) << c.in;
  }
}
