// The capabilities reader: namespace forms, every limit at its exact edge,
// declarations and encodings, resolutions, the profile building rules, and
// documents captured from real devices.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "veltaro/core/native_lan/escl.hpp"

namespace {

using namespace veltaro::core::native_lan;
using K = EsclErrorKind;

// Views the string's bytes without copying. The span is valid only while the string lives; callers
// pass strings that outlive the parse call.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Starts with a space so it can follow the root name directly in the start tag.
constexpr const char* kNs =
    R"( xmlns:scan="http://schemas.hp.com/imaging/escl/2011/05/03" xmlns:pwg="http://www.pwg.org/schemas/2010/12/sm")";

// The smallest setting profile that yields a usable profile: one colour mode, one format and one
// 300x300 discrete resolution.
const std::string kSetting =
    "<scan:SettingProfiles><scan:SettingProfile>"
    "<scan:ColorModes><scan:ColorMode>RGB24</scan:ColorMode></scan:ColorModes>"
    "<scan:DocumentFormats><pwg:DocumentFormat>image/jpeg</pwg:DocumentFormat></"
    "scan:DocumentFormats>"
    "<scan:SupportedResolutions><scan:DiscreteResolutions><scan:DiscreteResolution>"
    "<scan:XResolution>300</scan:XResolution><scan:YResolution>300</scan:YResolution>"
    "</scan:DiscreteResolution></scan:DiscreteResolutions></scan:SupportedResolutions>"
    "</scan:SettingProfile></scan:SettingProfiles>";

const std::string kSize =
    "<scan:MaxWidth>2550</scan:MaxWidth><scan:MaxHeight>3508</scan:MaxHeight>";

// A whole document around the given PlatenInputCaps content.
std::string doc(const std::string& platen, const std::string& extra_root = "",
                const std::string& root_attrs = kNs) {
  // root_attrs goes inside the root start tag, and extra_root is placed after Platen as a child of
  // the root. The depth and element-count tests use this spot for their filler.
  return "<scan:ScannerCapabilities" + root_attrs + "><scan:Platen><scan:PlatenInputCaps>" +
         platen + "</scan:PlatenInputCaps></scan:Platen>" + extra_root +
         "</scan:ScannerCapabilities>";
}

// Holds 16 elements, a count checked where the element limit is tested.
const std::string kGood = doc(kSize + kSetting);

// nullopt means the document was accepted; otherwise the error kind is returned.
std::optional<K> failure_of(const std::string& d) {
  auto r = parse_scanner_capabilities(bytes(d));
  if (r) return std::nullopt;
  return r.error();
}

// Removes every "scan:" and "pwg:" anywhere in the text. This works here because none of the text
// or URIs in these documents contain either prefix.
std::string strip_prefixes(std::string s) {
  for (const char* p : {"scan:", "pwg:"}) {
    for (auto at = s.find(p); at != std::string::npos; at = s.find(p)) s.erase(at, strlen(p));
  }
  return s;
}

TEST(EsclCapabilities, GoodDocumentGivesOneProfile) {
  // The error code is printed only on failure, so a wrong refusal names its kind.
  auto caps = parse_scanner_capabilities(bytes(kGood));
  ASSERT_TRUE(caps) << escl_error_code(caps.error());
  EXPECT_EQ(caps->maxWidth, 2550u);
  EXPECT_EQ(caps->maxHeight, 3508u);
  ASSERT_EQ(caps->profiles.size(), 1u);
  const auto& p = caps->profiles[0];
  EXPECT_EQ(p.colorModes, std::vector<std::string>{"RGB24"});
  EXPECT_EQ(p.documentFormats, std::vector<std::string>{"image/jpeg"});
  EXPECT_EQ(p.discreteResolutions,
            (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{300, 300}}));
  EXPECT_FALSE(p.jpegInFormatExt);
}

TEST(EsclCapabilities, NamespaceFormsReadAlike) {
  const auto prefixed = parse_scanner_capabilities(bytes(kGood));
  // Default namespace, no prefixes.
  const std::string defaulted = strip_prefixes(
      doc(kSize + kSetting, "", R"( xmlns="http://schemas.hp.com/imaging/escl/2011/05/03")"));
  // Prefixes used but never declared.
  const std::string undeclared = doc(kSize + kSetting, "", "");
  // Other prefixes bound to other URIs: the URIs are never compared.
  std::string other = kGood;
  // Each "scan:" becomes "s:". The search restarts two characters on, past the new "s:", so no
  // occurrence is matched twice. The "scan" binding on the root is not followed by a colon and
  // stays unchanged.
  for (auto at = other.find("scan:"); at != std::string::npos; at = other.find("scan:", at + 2)) {
    other.replace(at, 5, "s:");
  }
  ASSERT_TRUE(prefixed);
  for (const auto& d : {defaulted, undeclared, other}) {
    auto caps = parse_scanner_capabilities(bytes(d));
    ASSERT_TRUE(caps) << d;
    // All three forms must give the same structure as the prefixed document, not just parse.
    EXPECT_EQ(*caps, *prefixed) << d;
  }
}

// --------------------------------------------------------------- limits

TEST(EsclCapabilities, DocumentSizeLimitIsExact) {
  std::string d = kGood;
  // Pads with white space after the root to exactly kCapabilitiesByteLimit bytes; the next byte
  // crosses the limit.
  d.append(kCapabilitiesByteLimit - d.size(), ' ');  // white space after the root
  EXPECT_EQ(failure_of(d), std::nullopt);
  d.push_back(' ');
  EXPECT_EQ(failure_of(d), K::ResponseTooLarge);
  // Empty input is reported as too large, not as invalid XML.
  EXPECT_EQ(failure_of(""), K::ResponseTooLarge);
}

// Gives `levels` nested elements, which also counts as `levels` elements.
std::string nested(std::size_t levels) {
  std::string s;
  for (std::size_t i = 0; i < levels; ++i) s += "<n>";
  for (std::size_t i = 0; i < levels; ++i) s += "</n>";
  return s;
}

TEST(EsclCapabilities, DepthAndElementCountLimitsAreExact) {
  // The root is level 1: 63 more levels parse, 64 more are too deep.
  EXPECT_EQ(failure_of(doc(kSize + kSetting, nested(63))), std::nullopt);
  EXPECT_EQ(failure_of(doc(kSize + kSetting, nested(64))), K::ResponseTooLarge);

  const std::size_t base = 16;  // elements of kGood
  // Each element in kGood has a start and an end tag, and no '<' appears elsewhere, so half the
  // '<' count is the element count.
  ASSERT_EQ(std::count(kGood.begin(), kGood.end(), '<') / 2, base);
  std::string filler;
  // Brings the total to exactly kMaxElements; one more <e/> is refused.
  for (std::size_t i = base; i < kMaxElements; ++i) filler += "<e/>";
  EXPECT_EQ(failure_of(doc(kSize + kSetting, filler)), std::nullopt);
  EXPECT_EQ(failure_of(doc(kSize + kSetting, filler + "<e/>")), K::ResponseTooLarge);
}

std::string with_attrs(const std::string& attrs) {
  return doc(kSize + "<scan:Note" + attrs + "/>" + kSetting);
}

TEST(EsclCapabilities, AttributeLimits) {
  std::string a64, a65;
  // 64 attributes pass; a 65th is refused as too large.
  for (int i = 0; i < 64; ++i) a64 += " a" + std::to_string(i) + "=\"v\"";
  a65 = a64 + " a64=\"v\"";
  const std::string v8192(kMaxAttributeValueBytes, 'x');
  // 8,192 raw bytes that resolve to fewer still count as 8,192.
  std::string refs;
  while (refs.size() + 5 <= kMaxAttributeValueBytes) refs += "&amp;";
  refs.append(kMaxAttributeValueBytes - refs.size(), 'y');
  struct Case {
    std::string attrs;
    std::optional<K> want;
  };
  const std::vector<Case> cases = {
      {a64, std::nullopt},
      {a65, K::ResponseTooLarge},
      {" v=\"" + v8192 + "\"", std::nullopt},
      {" v=\"" + v8192 + "x\"", K::ResponseTooLarge},
      {" v=\"" + refs + "\"", std::nullopt},
      {" v=\"" + refs + "&amp;\"", K::ResponseTooLarge},
      {" v='single'", std::nullopt},
      {" a:b:c=\"v\"", K::ResponseTooLarge},  // a name that fails the name rule
      {" v=\"a\" v=\"b\"", K::InvalidCapabilities},
      {" v=unquoted", K::InvalidCapabilities},
      {" v", K::InvalidCapabilities},
      {" v=\"a<b\"", K::InvalidCapabilities},
      {" v=\"&nbsp;\"", K::InvalidCapabilities},
      {" v=\"&#0;\"", K::InvalidCapabilities},
      {" v=\"&#xD800;\"", K::InvalidCapabilities},
      {" v=\"&amp\"", K::InvalidCapabilities},
  };
  // Each attribute set is placed on a Note element between the platen size and the setting
  // profile, so only the attributes decide the result.
  for (const auto& c : cases) {
    EXPECT_EQ(failure_of(with_attrs(c.attrs)), c.want) << c.attrs.substr(0, 60);
  }
}

// Tags the XML reader refuses on its own still meet the size limits in
// their order: the limits of the tag and of each attribute before it come
// first, then its name, then each attribute's own faults.
// `tag` inside `levels` open elements below the root.
std::string inside(std::size_t levels, const std::string& tag) {
  // Wraps `tag` in `levels` <n> elements; below the root, the tag then sits at level levels + 2.
  std::string open, close;
  for (std::size_t i = 0; i < levels; ++i) open += "<n>", close += "</n>";
  return open + tag + close;
}

TEST(EsclCapabilities, RefusedTagsMeetTheLimitsInOrder) {
  std::string a64;
  for (int i = 0; i < 64; ++i) a64 += " a" + std::to_string(i) + "=\"v\"";
  const std::string v8193(kMaxAttributeValueBytes + 1, 'x');
  std::string filler;
  // The filler brings the document to kMaxElements, so any tag added after it is one over the
  // limit.
  for (std::size_t i = 16; i < kMaxElements; ++i) filler += "<e/>";
  struct Case {
    std::string text;
    K want;
  };
  // Reading the cases in order: within one tag, the first fault decides. A bad attribute name is
  // reported as too large and a bad value as invalid, while 65 attributes or an 8193-byte value
  // win over a later bad value. inside(63) puts the tag at level 65, too deep; inside(62) puts it
  // at 64, where the tag's own fault decides.
  const std::vector<Case> cases = {
      {with_attrs(" 1a=\"v\""), K::ResponseTooLarge},
      {with_attrs(" -a=\"v\" b=\"x<y\""), K::ResponseTooLarge},
      {with_attrs(" b=\"x<y\" 1a=\"v\""), K::InvalidCapabilities},
      {with_attrs(a64 + " b=\"x<y\""), K::ResponseTooLarge},
      {with_attrs(" v=\"" + v8193 + "\" b=\"x<y\""), K::ResponseTooLarge},
      {with_attrs(" v=\"&nbsp;\" 1a=\"v\""), K::InvalidCapabilities},
      {with_attrs(" v=\"a\" v=\"b\" 1a=\"v\""), K::InvalidCapabilities},
      {with_attrs(" v=unquoted 1a=\"v\""), K::InvalidCapabilities},
      {doc(kSize + "<1a 2b=\"v\"/>" + kSetting), K::InvalidCapabilities},
      // The 10,001st element and the 65th level, each holding such a tag.
      {doc(kSize + kSetting, filler + "<e b=\"x<y\"/>"), K::ResponseTooLarge},
      {doc(kSize + kSetting, filler + "<1e/>"), K::ResponseTooLarge},
      {doc(kSize + kSetting, inside(63, "<!-- c --><e b=\"x<y\"/>")), K::ResponseTooLarge},
      {doc(kSize + kSetting, inside(62, "<e 1a=\"v\"/>")), K::ResponseTooLarge},
      {doc(kSize + kSetting, inside(62, "<e b=\"x<y\"/>")), K::InvalidCapabilities},
      // Faults that are no start tag keep their own answer.
      {doc(kSize + kSetting, filler + "</e>"), K::InvalidCapabilities},
      {doc(kSize + kSetting, filler + "& <e/>"), K::InvalidCapabilities},
  };
  for (const auto& c : cases) {
    // Streams the case index, since the texts are too long to show.
    EXPECT_EQ(failure_of(c.text), c.want) << &c - cases.data();
  }
}

TEST(EsclCapabilities, ElementNameRule) {
  // A 256-byte name passes and a 257-byte name is refused.
  const std::string n256 = "a" + std::string(255, 'b');
  EXPECT_EQ(failure_of(doc(kSize + "<" + n256 + "/>" + kSetting)), std::nullopt);
  EXPECT_EQ(failure_of(doc(kSize + "<" + n256 + "c/>" + kSetting)), K::InvalidCapabilities);
  // Refused: two colons, a colon at either end, and names with non-ASCII bytes.
  for (const char* bad : {"<a:b:c/>", "<:a/>", "<a:/>", "<\xC3\xA9t\xC3\xA9/>", "<a\xC2\xB7/>"}) {
    EXPECT_EQ(failure_of(doc(kSize + bad + kSetting)), K::InvalidCapabilities) << bad;
  }
  // Letters, digits, '_', '-', '.' and one inner colon pass; a leading digit does not.
  EXPECT_TRUE(check_xml_name("_a-b.c:d_1"));
  EXPECT_FALSE(check_xml_name("1a"));
}

// --------------------------------------------------------------- syntax

TEST(EsclCapabilities, DeclarationsEncodingsAndSyntax) {
  struct Case {
    std::string text;
    std::optional<K> want;
  };
  const std::string bom = "\xEF\xBB\xBF";
  // From these cases: the declaration may follow white space or one BOM. It needs version 1.0,
  // takes encoding only as UTF-8 in any case, lists version, encoding and standalone in that
  // order, each once, and separates them with white space. DOCTYPE and processing instructions are
  // refused; comments outside the root are taken unless they contain "--".
  const std::vector<Case> cases = {
      {R"(<?xml version="1.0"?>)" + kGood, std::nullopt},
      {R"(<?xml version="1.0" encoding="utf-8" standalone="yes"?>)" + kGood, std::nullopt},
      {R"(<?xml version='1.0' encoding='UTF-8' ?>)" + kGood, std::nullopt},
      {"\n  "
       R"(<?xml version="1.0"?>)" +
           kGood,
       std::nullopt},
      {bom + R"(<?xml version="1.0"?>)" + kGood, std::nullopt},
      {bom + kGood, std::nullopt},
      {bom + "\n" + kGood, std::nullopt},
      // Exactly one mark is skipped; any other is a character outside the root.
      {bom + bom + kGood, K::InvalidCapabilities},
      {bom + R"(<?xml version="1.0"?>)" + bom + kGood, K::InvalidCapabilities},
      {R"(<?xml version="1.0"?>)" + bom + kGood, K::InvalidCapabilities},
      {"\n" + bom + kGood, K::InvalidCapabilities},
      {kGood + bom, K::InvalidCapabilities},
      {R"(<?xml version="1.0" encoding="ISO-8859-1"?>)" + kGood, K::InvalidCapabilities},
      {R"(<?xml version="1.1"?>)" + kGood, K::InvalidCapabilities},
      {R"(<?xml encoding="UTF-8" version="1.0"?>)" + kGood, K::InvalidCapabilities},
      {R"(<?xml version="1.0" standalone="maybe"?>)" + kGood, K::InvalidCapabilities},
      {R"(<?xml version="1.0" encoding="UTF-8" encoding="UTF-8"?>)" + kGood,
       K::InvalidCapabilities},
      {R"(<?xml version="1.0" other="x"?>)" + kGood, K::InvalidCapabilities},
      {R"(<?xml version="1.0"encoding="UTF-8"?>)" + kGood, K::InvalidCapabilities},
      {R"(<?xml?>)" + kGood, K::InvalidCapabilities},
      {R"(<!-- c --><?xml version="1.0"?>)" + kGood, K::InvalidCapabilities},
      {R"(<?xml version="1.0"?><?xml version="1.0"?>)" + kGood, K::InvalidCapabilities},
      {kGood + R"(<?xml version="1.0"?>)", K::InvalidCapabilities},
      {R"(<!DOCTYPE scan:ScannerCapabilities>)" + kGood, K::InvalidCapabilities},
      {R"(<?xml-stylesheet href="a"?>)" + kGood, K::InvalidCapabilities},
      {doc(kSize + "<?pi data?>" + kSetting), K::InvalidCapabilities},
      {"<!-- ok -->" + kGood + "<!-- ok -->\n", std::nullopt},
      {"<!-- a -- b -->" + kGood, K::InvalidCapabilities},
      {kGood + "x", K::InvalidCapabilities},
      {kGood + "&amp;", K::InvalidCapabilities},
      {kGood + "<![CDATA[x]]>", K::InvalidCapabilities},
      {kGood + "<second/>", K::InvalidCapabilities},
      {kGood.substr(0, kGood.size() - 1), K::InvalidCapabilities},
      {"<!-- only -->", K::InvalidCapabilities},
      {"   ", K::InvalidCapabilities},
      {doc(kSize + "<a></b>" + kSetting), K::InvalidCapabilities},
      {doc(kSize + "<a></a >" + kSetting), std::nullopt},
      {doc(kSize + "<a>x ]]> y</a>" + kSetting), K::InvalidCapabilities},
      {doc(kSize + "<a>x ]]&gt; y<![CDATA[ <&> ]]></a>" + kSetting), std::nullopt},
      {doc(kSize + "<a>&nbsp;</a>" + kSetting), K::InvalidCapabilities},
      {doc(kSize + "<a>&#0;</a>" + kSetting), K::InvalidCapabilities},
      {doc(kSize + "<a>&#X41;</a>" + kSetting), K::InvalidCapabilities},
      {doc(kSize + "<a>&#xFFFE;</a>" + kSetting), K::InvalidCapabilities},
      {doc(kSize + "<a>& b</a>" + kSetting), K::InvalidCapabilities},
      {doc(kSize + "<a>&#65;&#x41;&lt;&gt;&amp;&apos;&quot;</a>" + kSetting), std::nullopt},
      // Screening of the raw bytes.
      {doc(kSize + "<a>\xC3</a>" + kSetting), K::InvalidCapabilities},
      {doc(kSize + "<a>\xC0\xAF</a>" + kSetting), K::InvalidCapabilities},
      {doc(kSize + "<a>\xED\xA0\x80</a>" + kSetting), K::InvalidCapabilities},
      {doc(kSize + "<a>\xEF\xBF\xBE</a>" + kSetting), K::InvalidCapabilities},
      {doc(kSize + "<a>\x01</a>" + kSetting), K::InvalidCapabilities},
      {doc(kSize + std::string("<a>\0</a>", 8) + kSetting), K::InvalidCapabilities},
      {doc(kSize + "<a>\xF4\x90\x80\x80</a>" + kSetting), K::InvalidCapabilities},
      {doc(kSize + "<a>\xF0\x9F\x98\x80 \xE4\xB8\xAD</a>" + kSetting), std::nullopt},
  };
  // Shows the first 90 bytes, enough to tell the cases apart.
  for (const auto& c : cases) {
    EXPECT_EQ(failure_of(c.text), c.want) << c.text.substr(0, 90);
  }
}

// The leading no-break space and the raw white space before 300 are trimmed, and "0300" reads as
// 300. CMYK is dropped, and " IMAGE/JPEG\r\n" in DocumentFormatExt becomes "image/jpeg" and sets
// jpegInFormatExt.
TEST(EsclCapabilities, ReferencesAndWhiteSpaceInValues) {
  // A no-break space (by reference) is Unicode white space and is trimmed;
  // "RGB24 " counts as RGB24.
  const std::string s =
      doc(kSize +
          "<SettingProfile><ColorMode>&#xA0;RGB24 </ColorMode><ColorMode>CMYK</ColorMode>"
          "<DocumentFormatExt> IMAGE/JPEG\r\n</DocumentFormatExt>"
          "<SupportedResolutions><DiscreteResolution><XResolution>\xE3\x80\x80 300</XResolution>"
          "<YResolution>0300</YResolution></DiscreteResolution></SupportedResolutions></"
          "SettingProfile>");
  auto caps = parse_scanner_capabilities(bytes(s));
  ASSERT_TRUE(caps) << escl_error_code(caps.error());
  EXPECT_EQ(caps->profiles[0].colorModes, std::vector<std::string>{"RGB24"});
  EXPECT_EQ(caps->profiles[0].documentFormats, std::vector<std::string>{"image/jpeg"});
  EXPECT_TRUE(caps->profiles[0].jpegInFormatExt);
  EXPECT_EQ(caps->profiles[0].discreteResolutions.at(0),
            (std::pair<std::uint32_t, std::uint32_t>{300, 300}));
}

// --------------------------------------------------------------- values

std::string setting_with(
    const std::string& resolutions,
    const std::string& formats = "<DocumentFormat>image/jpeg</DocumentFormat>") {
  // One setting profile with RGB24, the given formats and the given resolutions; the tests below
  // vary one part at a time.
  return "<SettingProfile><ColorMode>RGB24</ColorMode>" + formats + "<SupportedResolutions>" +
         resolutions + "</SupportedResolutions></SettingProfile>";
}

std::string discrete(const std::string& x, const std::string& y) {
  return "<DiscreteResolution><XResolution>" + x + "</XResolution><YResolution>" + y +
         "</YResolution></DiscreteResolution>";
}

// The axis element names are parameters so the cases can mix the plain and "Range" names.
std::string range(const std::string& x_name, const std::string& x, const std::string& y_name,
                  const std::string& y) {
  return "<ResolutionRange><" + x_name + ">" + x + "</" + x_name + "><" + y_name + ">" + y + "</" +
         y_name + "></ResolutionRange>";
}
// An axis from 75 to 1200 in steps of 25.
const std::string kAxis = "<Min>75</Min><Max>1200</Max><Step>25</Step>";

TEST(EsclCapabilities, NumbersAndPlatenSize) {
  struct Case {
    std::string platen;
    std::optional<K> want;
  };
  const std::string s = setting_with(discrete("300", "300"));
  // Width and height take a plain decimal from 1 up to 4294967295, the largest 32-bit value, with
  // no sign, spaces or child elements, each at most once. A missing MaxWidth or a MinWidth above
  // MaxWidth (2551 > 2550) is unsupported, not invalid; MinWidth equal to the maximum passes.
  const std::vector<Case> cases = {
      {"<MaxWidth>0</MaxWidth><MaxHeight>3508</MaxHeight>" + s, K::InvalidCapabilities},
      {"<MaxWidth>+5</MaxWidth><MaxHeight>3508</MaxHeight>" + s, K::InvalidCapabilities},
      {"<MaxWidth>-5</MaxWidth><MaxHeight>3508</MaxHeight>" + s, K::InvalidCapabilities},
      {"<MaxWidth>4294967296</MaxWidth><MaxHeight>3508</MaxHeight>" + s, K::InvalidCapabilities},
      {"<MaxWidth>4294967295</MaxWidth><MaxHeight>3508</MaxHeight>" + s, std::nullopt},
      {"<MaxWidth>25 50</MaxWidth><MaxHeight>3508</MaxHeight>" + s, K::InvalidCapabilities},
      {"<MaxWidth><b>1</b></MaxWidth><MaxHeight>3508</MaxHeight>" + s, K::InvalidCapabilities},
      {"<MaxWidth>1</MaxWidth><MaxWidth>1</MaxWidth><MaxHeight>3508</MaxHeight>" + s,
       K::InvalidCapabilities},
      {"<MaxHeight>3508</MaxHeight>" + s, K::UnsupportedProfile},
      {"<MinWidth>0</MinWidth>" + kSize + s, K::InvalidCapabilities},
      {"<MinWidth>2551</MinWidth>" + kSize + s, K::UnsupportedProfile},
      {"<MinWidth>2550</MinWidth><MinHeight>3508</MinHeight>" + kSize + s, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure_of(doc(c.platen)), c.want) << c.platen.substr(0, 90);
  }
}

TEST(EsclCapabilities, Resolutions) {
  struct Case {
    std::string resolutions;
    std::optional<K> want;
  };
  std::string r32, r33;
  for (int i = 0; i < 32; ++i) r32 += range("XResolutionRange", kAxis, "YResolutionRange", kAxis);
  r33 = r32 + range("XResolutionRange", kAxis, "YResolutionRange", kAxis);
  // Resolutions must lie between 25 and 9600. A discrete entry needs both axes, and a range needs
  // Min and Max with Min <= Max and a Step from 1 up to 9600. "Resolution" reads like
  // "DiscreteResolution".
  const std::vector<Case> cases = {
      {discrete("25", "9600"), std::nullopt},
      {discrete("24", "300") + discrete("300", "300"), K::InvalidCapabilities},
      {discrete("300", "9601"), K::InvalidCapabilities},
      {"<DiscreteResolution><XResolution>300</XResolution></DiscreteResolution>",
       K::InvalidCapabilities},
      {"<Resolution><XResolution>300</XResolution><YResolution>300</YResolution></Resolution>",
       std::nullopt},
      // Devices name a range's axes XResolutionRange/YResolutionRange; the
      // plain names are read too, but not both for one axis.
      {range("XResolutionRange", kAxis, "YResolutionRange", kAxis), std::nullopt},
      {range("XResolution", kAxis, "YResolution", kAxis), std::nullopt},
      {range("XResolution", kAxis, "YResolutionRange", kAxis), std::nullopt},
      {"<ResolutionRange><XResolution>" + kAxis + "</XResolution><XResolutionRange>" + kAxis +
           "</XResolutionRange><YResolutionRange>" + kAxis +
           "</YResolutionRange></ResolutionRange>",
       K::InvalidCapabilities},
      {"<ResolutionRange><XResolutionRange>" + kAxis + "</XResolutionRange></ResolutionRange>",
       K::InvalidCapabilities},
      {range("XResolutionRange", "<Min>75</Min>", "YResolutionRange", kAxis),
       K::InvalidCapabilities},
      {range("XResolutionRange", "<Max>75</Max>", "YResolutionRange", kAxis),
       K::InvalidCapabilities},
      {range("XResolutionRange", "<Min>300</Min><Max>200</Max>", "YResolutionRange", kAxis),
       K::InvalidCapabilities},
      {range("XResolutionRange", "<Min>24</Min><Max>200</Max>", "YResolutionRange", kAxis),
       K::InvalidCapabilities},
      {range("XResolutionRange", "<Min>25</Min><Max>9601</Max>", "YResolutionRange", kAxis),
       K::InvalidCapabilities},
      {range("XResolutionRange", "<Min>25</Min><Max>9600</Max><Step>9601</Step>",
             "YResolutionRange", kAxis),
       K::InvalidCapabilities},
      {range("XResolutionRange", "<Min>25</Min><Max>9600</Max><Step>0</Step>", "YResolutionRange",
             kAxis),
       K::InvalidCapabilities},
      {r32, std::nullopt},
      {r33, K::ResponseTooLarge},
  };
  // Each case is the only resolution content of one setting profile.
  for (const auto& c : cases) {
    EXPECT_EQ(failure_of(doc(kSize + setting_with(c.resolutions))), c.want)
        << c.resolutions.substr(0, 120);
  }

  // The list is sorted by x, then y, with duplicates dropped: 600x300, 300x300, 300x300 and
  // 150x150 become 150x150, 300x300 and 600x300.
  auto caps = parse_scanner_capabilities(
      bytes(doc(kSize + setting_with(discrete("600", "300") + discrete("300", "300") +
                                     discrete("300", "300") + discrete("150", "150") +
                                     range("XResolutionRange", "<Min>100</Min><Max>200</Max>",
                                           "YResolution", kAxis)))));
  ASSERT_TRUE(caps);
  const auto& p = caps->profiles[0];
  EXPECT_EQ(p.discreteResolutions, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{
                                       {150, 150}, {300, 300}, {600, 300}}));
  ASSERT_EQ(p.resolutionRanges.size(), 1u);
  // A range without Step gets step 1; the Y axis takes kAxis through the plain "YResolution" name.
  EXPECT_EQ(p.resolutionRanges[0].x, (AxisRange{100, 200, 1}));  // no Step: step 1
  EXPECT_EQ(p.resolutionRanges[0].y, (AxisRange{75, 1200, 25}));
}

TEST(EsclCapabilities, CollectedTextLimits) {
  std::string f32, f33;
  for (int i = 0; i < 31; ++i)
    f32 += "<DocumentFormat>x/" + std::to_string(i) + "</DocumentFormat>";
  // 33 elements, yet f32 passes: "IMAGE/JPEG" folds into "image/jpeg", leaving 32 distinct
  // formats. f33 adds a 33rd distinct one and is too large.
  f32 += "<DocumentFormat>image/jpeg</DocumentFormat><DocumentFormat>IMAGE/JPEG</DocumentFormat>";
  f33 = f32 + "<DocumentFormat>x/31</DocumentFormat>";
  // A 128-character format: 6 characters for "image/" and 122 'a'. White space around it is
  // trimmed before the length check, and 129 characters are refused.
  const std::string t128 = "image/" + std::string(122, 'a');
  const std::string r = discrete("300", "300");
  struct Case {
    std::string formats;
    std::optional<K> want;
  };
  // A child element inside a format is invalid, while an empty format is skipped.
  const std::vector<Case> cases = {
      {f32, std::nullopt},
      {f33, K::ResponseTooLarge},
      {"<DocumentFormat>  " + t128 + " </DocumentFormat>" +
           "<DocumentFormat>image/jpeg</DocumentFormat>",
       std::nullopt},
      {"<DocumentFormat>" + t128 + "a</DocumentFormat>", K::ResponseTooLarge},
      {"<DocumentFormat><x/>image/jpeg</DocumentFormat>", K::InvalidCapabilities},
      {"<DocumentFormat></DocumentFormat><DocumentFormat>image/jpeg</DocumentFormat>",
       std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure_of(doc(kSize + setting_with(r, c.formats))), c.want)
        << c.formats.substr(0, 80);
  }
}

// Colour profiles nested `colours` deep around one format text padded with
// `pad` bytes of white space, and `settings` setting profiles that list no
// modes (so each takes every colour profile).
std::string nested_colour_doc(int colours, int settings, std::size_t pad) {
  // Each level adds a ColorProfile. At 56 levels the format sits at depth 61 (root, Platen,
  // PlatenInputCaps, ColorProfiles, 56 profiles, DocumentFormatExt), inside the 64-level limit.
  std::string platen = kSize + "<SupportedResolutions>" + discrete("300", "300") +
                       "</SupportedResolutions><ColorProfiles>";
  for (int i = 0; i < colours; ++i) platen += "<ColorProfile><ColorMode>RGB24</ColorMode>";
  platen += "<DocumentFormatExt>" + std::string(pad, ' ') + "image/jpeg" + std::string(pad, ' ') +
            "</DocumentFormatExt>";
  for (int i = 0; i < colours; ++i) platen += "</ColorProfile>";
  platen += "</ColorProfiles><SettingProfiles>";
  for (int i = 0; i < settings; ++i)
    platen += "<SettingProfile><DocumentFormat>image/jpeg</DocumentFormat></SettingProfile>";
  return doc(platen + "</SettingProfiles>");
}

double fastest_parse_ms(const std::string& d) {
  // Keeps the fastest of three runs, so one slow run from machine noise does not fail the bound.
  double best = 1e300;
  for (int run = 0; run < 3; ++run) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(parse_scanner_capabilities(bytes(d)));
    best = std::min(
        best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                  .count());
  }
  return best;
}

TEST(EsclCapabilities, NestedProfilesCostNoMoreThanTheirBytes) {
  // Against the same white space read once: each text is trimmed once and
  // each colour profile built once, however deep the nesting and however
  // many setting profiles take it. The bound is far above that and far below
  // re-reading the text for every profile.
  constexpr std::size_t kPad = 480'000;
  struct Case {
    int colours, settings;
    std::size_t profiles;
  };
  // 56 nested colour profiles give 56 profiles, and 8 colour profiles taken by each of 8 mode-less
  // setting profiles give 8 x 8 = 64, the profile limit.
  const Case cases[] = {{56, 0, 56}, {8, 8, 64}};
  const double flat = fastest_parse_ms(nested_colour_doc(1, 0, kPad));
  for (const auto& c : cases) {
    const auto d = nested_colour_doc(c.colours, c.settings, kPad);
    ASSERT_LE(d.size(), kCapabilitiesByteLimit);
    auto caps = parse_scanner_capabilities(bytes(d));
    ASSERT_TRUE(caps) << escl_error_code(caps.error());
    EXPECT_EQ(caps->profiles.size(), c.profiles);
    EXPECT_TRUE(caps->profiles.back().jpegInFormatExt);
    EXPECT_EQ(caps->profiles.back().documentFormats, std::vector<std::string>{"image/jpeg"});
    // Eight times the single-profile time plus 1 ms; re-trimming the padded text for each profile
    // would pass this.
    EXPECT_LT(fastest_parse_ms(d), 8 * flat + 1.0) << c.colours << " x " << c.settings;
  }
}

// --------------------------------------------------------------- profiles

TEST(EsclCapabilities, PlatenLookup) {
  const std::string body = kSize + setting_with(discrete("300", "300"));
  // Found one level deeper than usual, or directly under the root.
  EXPECT_EQ(failure_of("<ScannerCapabilities><a><b><PlatenInputCaps>" + body +
                       "</PlatenInputCaps></b></a></ScannerCapabilities>"),
            std::nullopt);
  EXPECT_EQ(failure_of("<ScannerCapabilities><PlatenInputCaps>" + body +
                       "</PlatenInputCaps><Adf><PlatenInputCaps/></Adf></ScannerCapabilities>"),
            K::InvalidCapabilities);
  EXPECT_EQ(failure_of("<ScannerCapabilities><Adf/></ScannerCapabilities>"), K::UnsupportedProfile);
  EXPECT_EQ(
      failure_of("<Capabilities><PlatenInputCaps>" + body + "</PlatenInputCaps></Capabilities>"),
      K::InvalidCapabilities);
}

TEST(EsclCapabilities, SettingProfileWithFormatsOnlyTakesColourProfiles) {
  // The setting profile names formats but no modes; each colour profile
  // gives one profile with the setting's formats that it also lists.
  const std::string platen =
      kSize + "<SupportedResolutions>" + discrete("300", "300") +
      "</SupportedResolutions>"
      "<ColorProfiles>"
      "<ColorProfile><ColorMode>RGB24</ColorMode><DocumentFormat>image/jpeg</DocumentFormat>"
      "<DocumentFormat>application/pdf</DocumentFormat></ColorProfile>"
      "<ColorProfile><ColorMode>Grayscale8</ColorMode><DocumentFormatExt>image/jpeg</"
      "DocumentFormatExt>"
      "</ColorProfile></ColorProfiles>"
      "<SettingProfiles><SettingProfile><DocumentFormat>application/pdf</DocumentFormat>"
      "<DocumentFormat>image/jpeg</DocumentFormat></SettingProfile></SettingProfiles>";
  // The setting lists PDF before JPEG. The RGB24 colour profile lists both and keeps the setting's
  // order; Grayscale8 lists only JPEG, through DocumentFormatExt.
  auto caps = parse_scanner_capabilities(bytes(doc(platen)));
  ASSERT_TRUE(caps) << escl_error_code(caps.error());
  ASSERT_EQ(caps->profiles.size(), 2u);
  EXPECT_EQ(caps->profiles[0].colorModes, std::vector<std::string>{"RGB24"});
  EXPECT_EQ(caps->profiles[0].documentFormats,
            (std::vector<std::string>{"application/pdf", "image/jpeg"}));
  EXPECT_FALSE(caps->profiles[0].jpegInFormatExt);
  EXPECT_EQ(caps->profiles[1].colorModes, std::vector<std::string>{"Grayscale8"});
  EXPECT_EQ(caps->profiles[1].documentFormats, std::vector<std::string>{"image/jpeg"});
  EXPECT_TRUE(caps->profiles[1].jpegInFormatExt);
  // Platen resolutions stand in for a setting profile without its own.
  EXPECT_EQ(caps->profiles[1].discreteResolutions.size(), 1u);
}

TEST(EsclCapabilities, ColourProfilesAndRootFallback) {
  const std::string res =
      "<SupportedResolutions>" + discrete("300", "300") + "</SupportedResolutions>";
  // Colour profiles under the platen, each with its own or the platen's resolutions.
  auto caps = parse_scanner_capabilities(bytes(
      doc(kSize + res +
          "<ColorProfiles><ColorProfile><ColorMode>RGB24</ColorMode><DocumentFormat>image/jpeg"
          "</DocumentFormat></ColorProfile><ColorProfile><ColorMode>Grayscale8</ColorMode>"
          "<DocumentFormat>image/jpeg</DocumentFormat><SupportedResolutions>" +
          discrete("600", "600") + "</SupportedResolutions></ColorProfile></ColorProfiles>")));
  ASSERT_TRUE(caps);
  ASSERT_EQ(caps->profiles.size(), 2u);
  // The first colour profile takes the platen's 300 dpi; the second keeps its own 600.
  EXPECT_EQ(caps->profiles[0].discreteResolutions.at(0).first, 300u);
  EXPECT_EQ(caps->profiles[1].discreteResolutions.at(0).first, 600u);

  // Colour profiles under the root; the platen names the formats, so the
  // colour profiles keep only those.
  caps = parse_scanner_capabilities(bytes(doc(
      kSize + res + "<DocumentFormat>image/jpeg</DocumentFormat>",
      "<ColorProfiles><ColorProfile><ColorMode>RGB24</ColorMode><DocumentFormat>application/pdf"
      "</DocumentFormat><DocumentFormat>image/jpeg</DocumentFormat></ColorProfile>"
      "<ColorProfile><ColorMode>Grayscale8</ColorMode><DocumentFormat>image/png</DocumentFormat>"
      "</ColorProfile></ColorProfiles>")));
  ASSERT_TRUE(caps) << escl_error_code(caps.error());
  // Platen formats filter the root's colour profiles: RGB24 keeps only image/jpeg, and Grayscale8,
  // with only image/png, gives no profile.
  ASSERT_EQ(caps->profiles.size(), 1u);  // the second has no format left
  EXPECT_EQ(caps->profiles[0].documentFormats, std::vector<std::string>{"image/jpeg"});
}

TEST(EsclCapabilities, ProfileRefusals) {
  const std::string r = discrete("300", "300");
  struct Case {
    std::string platen;
    std::optional<K> want;
  };
  std::string s65;
  for (int i = 0; i < 65; ++i) s65 += setting_with(r);
  std::string s64;
  for (int i = 0; i < 64; ++i) s64 += setting_with(r);
  // A PNG-only profile still passes, while CMYK-only and a profile with no resolutions are
  // unsupported. A nested SettingProfile or two SupportedResolutions are invalid; 64 profiles pass
  // and 65 are too large.
  const std::vector<Case> cases = {
      {setting_with(r, "<DocumentFormat>image/png</DocumentFormat>"), std::nullopt},
      {"<SettingProfile><ColorMode>CMYK</ColorMode><DocumentFormat>image/jpeg</DocumentFormat>"
       "<SupportedResolutions>" +
           r + "</SupportedResolutions></SettingProfile>",
       K::UnsupportedProfile},
      {setting_with(""), K::UnsupportedProfile},
      {"<SettingProfile><SettingProfile/></SettingProfile>", K::InvalidCapabilities},
      {"<SettingProfile><SupportedResolutions/><SupportedResolutions/></SettingProfile>",
       K::InvalidCapabilities},
      {s64, std::nullopt},
      {s65, K::ResponseTooLarge},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure_of(doc(kSize + c.platen)), c.want) << c.platen.substr(0, 100);
  }
}

// --------------------------------------------------------------- real devices

std::string read_sample(const std::string& name) {
  // VELTARO_ESCL_SAMPLES is a directory path given by the build.
  const auto path = std::filesystem::path(VELTARO_ESCL_SAMPLES) / name;
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file in binary so CRLF line ends stay; a missing file gives an empty string,
  // which the loop below catches.
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(EsclCapabilities, RealDevices) {
  struct Case {
    const char* file;
    std::optional<K> want;  // when nothing: one usable profile of the form below
    std::uint32_t width, height;
    std::vector<std::string> modes;
    bool jpeg_ext;
  };
  const std::vector<std::string> bgr = {"BlackAndWhite1", "Grayscale8", "RGB24"};
  const std::vector<std::string> rg = {"RGB24", "Grayscale8"};
  const std::vector<std::string> gr = {"Grayscale8", "RGB24"};
  // Each usable sample must give exactly one profile with these sizes, modes in this order, and
  // the format-extension flag.
  const std::vector<Case> cases = {
      {"01-hp-laserjet-mfp-m426fdn.xml", std::nullopt, 2550, 3508, rg, true},
      {"03-hp-deskjet-2700.xml", std::nullopt, 2550, 3508, bgr, true},
      {"06-hp-color-laser-mfp-179fnw.xml", std::nullopt, 2550, 3507, bgr, true},
      {"08-canon-pixma-ts7400.xml", std::nullopt, 2550, 3508, gr, true},
      {"10-canon-imageclass-mf642c.xml", std::nullopt, 2551, 4200, gr, true},
      {"11-brother-mfc-l2710dw.xml", std::nullopt, 2550, 3507, bgr, true},
      // An ADF-only scanner: nothing describes a platen.
      {"13-brother-ds-940dw.xml", K::UnsupportedProfile, 0, 0, {}, false},
      {"14-kyocera-ecosys-m2040dn.xml", std::nullopt, 2551, 3508, bgr, false},
      // One SupportedResolutions per colour mode inside the setting profile:
      // a setting profile may hold only one.
      {"16-xerox-b235.xml", K::InvalidCapabilities, 0, 0, {}, false},
  };
  for (const auto& c : cases) {
    const auto text = read_sample(c.file);
    ASSERT_FALSE(text.empty()) << c.file;
    auto caps = parse_scanner_capabilities(bytes(text));
    if (c.want) {
      ASSERT_FALSE(caps) << c.file;
      EXPECT_EQ(caps.error(), *c.want) << c.file;
      continue;
    }
    ASSERT_TRUE(caps) << c.file << ": " << escl_error_code(caps.error());
    EXPECT_EQ(caps->maxWidth, c.width) << c.file;
    EXPECT_EQ(caps->maxHeight, c.height) << c.file;
    ASSERT_EQ(caps->profiles.size(), 1u) << c.file;
    EXPECT_EQ(caps->profiles[0].colorModes, c.modes) << c.file;
    EXPECT_EQ(caps->profiles[0].jpegInFormatExt, c.jpeg_ext) << c.file;
    const auto& d = caps->profiles[0].discreteResolutions;
    // Every usable sample offers 300x300 among its discrete resolutions.
    EXPECT_NE(std::find(d.begin(), d.end(), std::pair<std::uint32_t, std::uint32_t>{300, 300}),
              d.end())
        << c.file;
  }
  // The Kyocera file keeps its CRLF line ends and lacks a final newline.
  const auto kyocera = read_sample("14-kyocera-ecosys-m2040dn.xml");
  // Checks that the sample still has CRLF line ends and no final newline, so the test keeps
  // covering those forms.
  EXPECT_NE(kyocera.find("\r\n"), std::string::npos);
  EXPECT_NE(kyocera.back(), '\n');
}

}  // namespace
