// Profile choice, response checks, the job's Location, the ScanSettings
// body and the JPEG page check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "veltaro/core/native_lan/escl.hpp"
#include "veltaro/core/native_lan/scan.hpp"

namespace {

using namespace veltaro::core::native_lan;
using E = ScanErrorKind;

CapabilityProfile profile(std::vector<std::string> modes, std::vector<std::string> formats,
                          std::vector<std::pair<std::uint32_t, std::uint32_t>> discrete,
                          std::vector<ResolutionSpan> ranges = {}, bool ext = false) {
  return {std::move(modes), std::move(formats), std::move(discrete), std::move(ranges), ext};
}

ResolutionSpan span(std::uint32_t min, std::uint32_t max, std::uint32_t step) {
  return {{min, max, step}, {min, max, step}};
}

TEST(ScanProfileChoice, Examples) {
  // Each profile below offers only this single format unless a case replaces it, so JPEG support
  // is never the deciding factor except where a case says so.
  const std::vector<std::string> jpeg = {"image/jpeg"};
  // Each case gives capabilities holding a list of setting profiles followed by a maximum width
  // and height, which is 2550 x 3508 in every case but one.
  struct Case {
    const char* what;
    EsclCapabilities caps;
    std::uint32_t target;
    // The tuple holds the expected dpi, colour mode, profile index and reason, in that order;
    // nullopt means choose_scan_profile must find nothing.
    std::optional<std::tuple<std::uint32_t, std::string, std::uint64_t, std::string>> want;
  };
  // In the range-step case, a span of 75 to 1200 in steps of 25 offers 300 and 325; a target of
  // 310 is 10 from 300 and 15 from 325, so 300 wins. In the lcm case, X takes odd values from 25
  // and Y takes values from 26 in steps of 3, that is 2 mod 3. Common values are therefore 5 mod
  // 6, and 299 (1 away from 300) beats 305 (5 away). Where both axes step by 2, one from 25 and
  // one from 26, X is always odd and Y always even, so the 1000-only range is the first offer.
  const std::vector<Case> cases = {
      {"default target, 300 offered",
       {{profile({"RGB24"}, jpeg, {{150, 150}, {300, 300}})}, 2550, 3508},
       kDefaultTargetDpi,
       {{300, "RGB24", 0, "exact"}}},
      {"equal distance: the lower resolution",
       {{profile({"RGB24"}, jpeg, {{300, 300}, {1200, 1200}})}, 2550, 3508},
       600,
       {{300, "RGB24", 0, "nearest-supported"}}},
      {"non-square pairs never count",
       {{profile({"RGB24"}, jpeg, {{150, 150}, {600, 300}})}, 2550, 3508},
       600,
       {{150, "RGB24", 0, "nearest-supported"}}},
      {"range step: 300 beats 325 for 310",
       {{profile({"RGB24"}, jpeg, {}, {span(75, 1200, 25)})}, 2550, 3508},
       310,
       {{300, "RGB24", 0, "nearest-supported"}}},
      {"pixel limits: 401 is the largest that fits",
       {{profile({"RGB24"}, jpeg, {}, {span(75, 1200, 1)})}, 2550, 3508},
       600,
       {{401, "RGB24", 0, "nearest-supported"}}},
      {"a profile without JPEG is skipped even when closer",
       {{profile({"RGB24"}, {"application/pdf"}, {{600, 600}}),
         profile({"RGB24"}, jpeg, {{300, 300}})},
        2550,
        3508},
       600,
       {{300, "RGB24", 1, "nearest-supported"}}},
      {"RGB24 in the second profile beats Grayscale8 in the first",
       {{profile({"Grayscale8"}, jpeg, {{300, 300}}), profile({"RGB24"}, jpeg, {{300, 300}})},
        2550,
        3508},
       300,
       {{300, "RGB24", 1, "exact"}}},
      {"same mode: the first profile",
       {{profile({"Grayscale8"}, jpeg, {{300, 300}}), profile({"Grayscale8"}, jpeg, {{300, 300}})},
        2550,
        3508},
       300,
       {{300, "Grayscale8", 0, "exact"}}},
      {"resolution first, colour second",
       {{profile({"BlackAndWhite1"}, jpeg, {{300, 300}}), profile({"RGB24"}, jpeg, {{200, 200}})},
        2550,
        3508},
       300,
       {{300, "BlackAndWhite1", 0, "exact"}}},
      {"axes on different steps meet every lcm: odd and 2 mod 3",
       {{profile({"RGB24"}, jpeg, {}, {{{25, 9600, 2}, {26, 9600, 3}}})}, 2550, 3508},
       300,
       {{299, "RGB24", 0, "nearest-supported"}}},
      {"axes whose steps never meet offer nothing; the next range does",
       {{profile({"RGB24"}, jpeg, {}, {{{25, 9600, 2}, {26, 9600, 2}}, span(1000, 1000, 1)})},
        300,
        300},
       300,
       {{1000, "RGB24", 0, "nearest-supported"}}},
      {"a run of single steps up to the pixel limit",
       {{profile({"Grayscale8"}, jpeg, {}, {span(25, 9600, 1)})}, 2550, 3508},
       9600,
       {{401, "Grayscale8", 0, "nearest-supported"}}},
      {"nothing within the pixel limits",
       {{profile({"RGB24"}, jpeg, {{9600, 9600}})}, 2550, 3508},
       300,
       std::nullopt},
      {"a range on one axis only is no offer",
       {{profile({"RGB24"}, jpeg, {}, {{{300, 300, 1}, {301, 400, 1}}})}, 2550, 3508},
       300,
       std::nullopt},
  };
  // For expected matches, the chosen profile must also echo the requested target and carry the
  // capabilities' maximum width and height unchanged.
  for (const auto& c : cases) {
    const auto p = choose_scan_profile(c.caps, c.target);
    if (!c.want) {
      EXPECT_FALSE(p) << c.what;
      continue;
    }
    ASSERT_TRUE(p) << c.what;
    EXPECT_EQ(p->dpi, std::get<0>(*c.want)) << c.what;
    EXPECT_EQ(p->colorMode, std::get<1>(*c.want)) << c.what;
    EXPECT_EQ(p->profileIndex, std::get<2>(*c.want)) << c.what;
    EXPECT_EQ(p->reason, std::get<3>(*c.want)) << c.what;
    EXPECT_EQ(p->targetDpi, c.target);
    EXPECT_EQ(p->width, c.caps.maxWidth);
    EXPECT_EQ(p->height, c.caps.maxHeight);
  }
}

// A profile that lists JPEG only under DocumentFormatExt is still a JPEG offer, and the choice
// records that so the settings body can name the format there too.
TEST(ScanProfileChoice, FormatExtOnlyProfileCountsAndSetsTheFlag) {
  const std::string d =
      "<ScannerCapabilities><PlatenInputCaps><MaxWidth>2550</MaxWidth><MaxHeight>3508</MaxHeight>"
      "<SettingProfile><ColorMode>RGB24</ColorMode><DocumentFormatExt>image/jpeg</"
      "DocumentFormatExt>"
      "<SupportedResolutions><DiscreteResolution><XResolution>300</XResolution><YResolution>300"
      "</YResolution></DiscreteResolution></SupportedResolutions></SettingProfile>"
      "</PlatenInputCaps></ScannerCapabilities>";
  // The parser takes a byte span, so the string's characters are viewed as unsigned bytes without
  // a copy.
  auto caps =
      parse_scanner_capabilities({reinterpret_cast<const std::uint8_t*>(d.data()), d.size()});
  ASSERT_TRUE(caps);
  const auto p = choose_scan_profile(*caps, 300);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->documentFormatExt);
}

// --------------------------------------------------------------- responses

TEST(ScanResponseHeaders, Rules) {
  struct Case {
    HeaderList headers;
    bool ok;
  };
  // h64 has 64 headers and passes; h65 adds one more and fails, so 64 is the largest count
  // accepted.
  HeaderList h64, h65;
  for (int i = 0; i < 64; ++i) h64.emplace_back("X-" + std::to_string(i), "v");
  h65 = h64;
  h65.emplace_back("X-64", "v");
  // With the 3-byte name "X-A", name plus value comes to 8192 bytes in exact and 8193 in over; the
  // first passes and the second fails.
  HeaderList exact{{"X-A", std::string(8192 - 3, 'v')}};
  HeaderList over{{"X-A", std::string(8192 - 2, 'v')}};
  // Names of 128 characters pass and 129 fail. Empty names and names with an underscore or space
  // fail. Values fail on a tab, on DEL or on non-ASCII bytes. The same name twice, even in
  // different case, fails. Content-Encoding passes only as lowercase "identity". Chunked
  // Transfer-Encoding passes alone but not alongside Content-Length.
  const std::vector<Case> cases = {
      {{{"Content-Type", "text/xml"}, {"Content-Length", "5"}}, true},
      {h64, true},
      {h65, false},
      {exact, true},
      {over, false},
      {{{std::string(128, 'a'), "v"}}, true},
      {{{std::string(129, 'a'), "v"}}, false},
      {{{"", "v"}}, false},
      {{{"X_A", "v"}}, false},
      {{{"X A", "v"}}, false},
      {{{"X-A", "tab\there"}}, false},
      {{{"X-A", "\x7F"}}, false},
      {{{"X-A", "caf\xC3\xA9"}}, false},
      {{{"Location", "/a"}, {"location", "/b"}}, false},
      {{{"Content-Encoding", "identity"}}, true},
      {{{"Content-Encoding", "Identity"}}, false},
      {{{"Content-Encoding", "gzip"}}, false},
      {{{"Transfer-Encoding", "chunked"}}, true},
      {{{"Transfer-Encoding", "chunked"}, {"Content-Length", "5"}}, false},
  };
  for (const auto& c : cases) {
    const auto r = validate_response_headers(c.headers);
    // Only the first 20 characters of the first header name are printed, so the 128- and
    // 129-character cases stay readable.
    EXPECT_EQ(r.has_value(), c.ok) << (c.headers.empty() ? "" : c.headers[0].first.substr(0, 20));
    if (!r) {
      // Every rejected header list reports InvalidResponse, not a more specific kind.
      EXPECT_EQ(r.error(), E::InvalidResponse);
    }
  }
  // A valid list becomes a map whose keys are lower-cased while values keep their case; the body
  // checks below look names up in lower case.
  const auto map = validate_response_headers({{"Content-TYPE", "text/xml"}});
  ASSERT_TRUE(map);
  EXPECT_EQ(map->at("content-type"), "text/xml");
}

TEST(ScanResponseHeaders, BodyHeaderChecks) {
  struct Case {
    HeaderMap headers;
    BodyKind kind;
    std::size_t limit;
    std::optional<E> want;
  };
  // The body kind decides which content types pass, and the limit bounds Content-Length.
  const auto xml = BodyKind::CapabilitiesXml;
  const auto jpg = BodyKind::JpegPage;
  const std::size_t cap = kCapabilitiesByteLimit;
  // Missing headers pass. Content types compare without regard to case, parameters after ';' or
  // surrounding spaces. The cases put the capabilities limit at 1048576 bytes. Lengths must be
  // bare digits, so "+5" and " 5" fail. A length that overflows 64 bits, such as 2^64, is
  // InvalidResponse, while 2^64 - 1 parses and is ResponseTooLarge.
  const std::vector<Case> cases = {
      {{}, xml, cap, std::nullopt},
      {{{"content-type", "Text/XML; charset=utf-8"}}, xml, cap, std::nullopt},
      {{{"content-type", " application/xml "}}, xml, cap, std::nullopt},
      {{{"content-type", "application/octet-stream"}}, xml, cap, E::InvalidResponse},
      {{{"content-type", "image/jpeg"}}, xml, cap, E::InvalidResponse},
      {{{"content-type", "image/jpeg"}}, jpg, kPageByteLimit, std::nullopt},
      {{{"content-type", "text/xml"}}, jpg, kPageByteLimit, E::InvalidResponse},
      {{{"content-length", "1048576"}}, xml, cap, std::nullopt},
      {{{"content-length", "1048577"}}, xml, cap, E::ResponseTooLarge},
      {{{"content-length", "+5"}}, xml, cap, E::InvalidResponse},
      {{{"content-length", " 5"}}, xml, cap, E::InvalidResponse},
      {{{"content-length", "123456789012345678901"}}, xml, cap, E::InvalidResponse},
      {{{"content-length", "18446744073709551616"}}, xml, cap, E::InvalidResponse},
      {{{"content-length", "18446744073709551615"}}, xml, cap, E::ResponseTooLarge},
  };
  for (const auto& c : cases) {
    const auto r = check_body_headers(c.headers, c.limit, c.kind);
    if (c.want) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.want);
    } else {
      EXPECT_TRUE(r);
    }
  }
}

// --------------------------------------------------------------- the job

TEST(ScanJob, LocationForms) {
  struct Case {
    const char* location;
    std::uint16_t port;
    std::optional<std::string> id;
  };
  const std::vector<Case> cases = {
      {"/eSCL/ScanJobs/abc-1", 8080, "abc-1"},
      {"/eSCL/ScanJobs/abc-1/", 8080, "abc-1"},
      {"ScanJobs/a.b_c~d", 8080, "a.b_c~d"},
      {"http://192.168.1.20:8080/eSCL/ScanJobs/j1", 8080, "j1"},
      {"http://192.168.1.20/eSCL/ScanJobs/j1", 80, "j1"},
      {"http://192.168.1.20:80/eSCL/ScanJobs/j1", 80, "j1"},
      {"http://192.168.1.20/eSCL/ScanJobs/j1", 8080, std::nullopt},
      {"http://192.168.1.20:8081/eSCL/ScanJobs/j1", 8080, std::nullopt},
      {"http://192.168.1.21:8080/eSCL/ScanJobs/j1", 8080, std::nullopt},
      {"http://evil.example/eSCL/ScanJobs/j1", 8080, std::nullopt},
      {"http://192.168.1.20:8080", 8080, std::nullopt},
      {"https://192.168.1.20:8080/eSCL/ScanJobs/j1", 8080, std::nullopt},
      {"//192.168.1.21/eSCL/ScanJobs/j1", 8080, std::nullopt},
      {"/ScanJobs/j1", 8080, std::nullopt},
      {"/eSCL/ScanJobs/a/b", 8080, std::nullopt},
      {"/eSCL/ScanJobs/..", 8080, std::nullopt},
      {"/eSCL/ScanJobs/../", 8080, std::nullopt},
      {"/eSCL/ScanJobs/./x", 8080, std::nullopt},
      {"/eSCL/ScanJobs/../../admin", 8080, std::nullopt},
      {"/eSCL/ScanJobs/.", 8080, std::nullopt},
      {"/eSCL/ScanJobs/", 8080, std::nullopt},
      {"/eSCL/ScanJobs//", 8080, std::nullopt},
      {"/eSCL/ScanJobs/a%2Fb", 8080, std::nullopt},
      {"/eSCL/ScanJobs/a?x=1", 8080, std::nullopt},
      {"/eSCL/ScanJobs/a#f", 8080, std::nullopt},
      {"/eSCL/ScanJobs/a\\b", 8080, std::nullopt},
      {"/eSCL/ScanJobs/a b", 8080, std::nullopt},
      {"", 8080, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto r = job_id_from_location(c.location, "192.168.1.20", c.port);
    if (c.id) {
      ASSERT_TRUE(r) << c.location;
      EXPECT_EQ(*r, *c.id) << c.location;
    } else {
      EXPECT_FALSE(r) << c.location;
    }
  }
  // 128 characters is the longest id accepted; 129 and 500 both fail.
  const std::string long_id(128, 'a');
  EXPECT_TRUE(job_id_from_location("/eSCL/ScanJobs/" + long_id, "10.0.0.1", 80));
  EXPECT_FALSE(job_id_from_location("/eSCL/ScanJobs/" + long_id + "a", "10.0.0.1", 80));
  EXPECT_FALSE(job_id_from_location("/eSCL/ScanJobs/" + std::string(500, 'a'), "10.0.0.1", 80));
}

TEST(ScanJob, ScanSettingsDocument) {
  // The 2550 and 3508 reappear in the body as Width and Height in three-hundredths of an inch, and
  // 300 as both resolutions.
  Profile p{300, "RGB24", true, 2550, 3508, 300, "exact", 0};
  // The same namespace URI is bound to both the scan and escl prefixes.
  const std::string ns = "http://schemas.hp.com/imaging/escl/2011/05/03";
  const std::string want =
      R"(<?xml version="1.0" encoding="UTF-8"?><scan:ScanSettings xmlns:scan=")" + ns +
      R"(" xmlns:escl=")" + ns +
      R"(" xmlns:pwg="http://www.pwg.org/schemas/2010/12/sm">)"
      "<pwg:Version>2.0</pwg:Version><scan:Intent>Document</scan:Intent>"
      "<pwg:ScanRegions><pwg:ScanRegion>"
      "<pwg:ContentRegionUnits>escl:ThreeHundredthsOfInches</pwg:ContentRegionUnits>"
      "<pwg:Height>3508</pwg:Height><pwg:Width>2550</pwg:Width>"
      "<pwg:XOffset>0</pwg:XOffset><pwg:YOffset>0</pwg:YOffset>"
      "</pwg:ScanRegion></pwg:ScanRegions>"
      "<pwg:InputSource>Platen</pwg:InputSource><scan:ColorMode>RGB24</scan:ColorMode>"
      "<pwg:DocumentFormat>image/jpeg</pwg:DocumentFormat>"
      "<scan:DocumentFormatExt>image/jpeg</scan:DocumentFormatExt>"
      "<scan:XResolution>300</scan:XResolution><scan:YResolution>300</scan:YResolution>"
      "</scan:ScanSettings>";
  // The comparison is of the whole string, so element order and the absence of whitespace between
  // elements are part of what is checked.
  EXPECT_EQ(build_scan_settings(p), want);
  p.documentFormatExt = false;
  // With the flag off, the DocumentFormatExt element is left out entirely rather than written
  // empty.
  EXPECT_EQ(build_scan_settings(p).find("DocumentFormatExt"), std::string::npos);
}

// --------------------------------------------------------------- JPEG

struct Jpeg {
  // The start-of-frame marker code: 0xC0 is baseline, and the cases swap in progressive,
  // arithmetic and lossless codes.
  std::uint8_t frame = 0xC0;
  std::uint32_t width = 100, height = 100, components = 3;
  // Number of scans, each written with its own Huffman table and start-of-scan header.
  int scans = 1;
  std::vector<std::uint8_t> restarts;  // marker codes after the first entropy byte
  // Bytes appended after the end-of-image marker.
  std::vector<std::uint8_t> trailing;
};

// The big-endian length counts its own two bytes plus the body but not the marker; a 65-byte body
// gives 67, written as 0x00 0x43.
void segment(std::vector<std::uint8_t>& out, std::uint8_t code, std::vector<std::uint8_t> body) {
  out.push_back(0xFF);
  out.push_back(code);
  const auto len = body.size() + 2;
  out.push_back(static_cast<std::uint8_t>(len >> 8));
  out.push_back(static_cast<std::uint8_t>(len));
  out.insert(out.end(), body.begin(), body.end());
}

// Applies the lambda to a default Jpeg, so each case states only what differs from the baseline
// page.
template <typename F>
Jpeg J(F f) {
  Jpeg j;
  f(j);
  return j;
}

std::vector<std::uint8_t> make_jpeg(const Jpeg& j) {
  std::vector<std::uint8_t> out{0xFF, 0xD8};
  segment(out, 0xE0, {'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0});
  segment(out, 0xDB, std::vector<std::uint8_t>(65, 1));
  // Frame header: 8-bit precision, then height and width as 16-bit big-endian values, then the
  // component count.
  std::vector<std::uint8_t> sof{8,
                                static_cast<std::uint8_t>(j.height >> 8),
                                static_cast<std::uint8_t>(j.height),
                                static_cast<std::uint8_t>(j.width >> 8),
                                static_cast<std::uint8_t>(j.width),
                                static_cast<std::uint8_t>(j.components)};
  // Component ids run from 1, each with sampling factor 0x11 and quantisation table 0.
  for (std::uint32_t c = 0; c < j.components; ++c)
    sof.insert(sof.end(), {static_cast<std::uint8_t>(c + 1), 0x11, 0});
  segment(out, j.frame, sof);
  // Each scan names component 1 and is followed by entropy bytes containing a stuffed 0xFF 0x00,
  // so the byte pair is data and not a marker.
  for (int s = 0; s < j.scans; ++s) {
    segment(out, 0xC4, std::vector<std::uint8_t>(20, 0));
    segment(out, 0xDA, {1, 1, 0, 0, 63, 0});
    out.insert(out.end(), {0x12, 0xFF, 0x00, 0x34});
    // Each restart marker is followed by one data byte, so markers never sit back to back.
    for (auto r : j.restarts) out.insert(out.end(), {0xFF, r, 0x56});
  }
  out.insert(out.end(), {0xFF, 0xFF, 0xD9});  // with one fill byte
  out.insert(out.end(), j.trailing.begin(), j.trailing.end());
  return out;
}

TEST(ScanJpegPage, Markers) {
  struct Case {
    const char* what;
    Jpeg j;
    bool ok;
  };
  // 4000 x 4000 is 16,000,000 pixels and passes, while 4001 x 4000 is 16,004,000 and fails, though
  // both sides are below 8192. Width 8192 passes and 8193 fails. Only one or three components
  // pass. Restart markers must start at 0xD0 and go up by one, wrapping after 0xD7. 256 scans pass
  // and 257 fail.
  const std::vector<Case> cases = {
      {"baseline", Jpeg{}, true},
      {"progressive 4000 x 4000", J([](Jpeg& j) {
         j.frame = 0xC2;
         j.width = 4000;
         j.height = 4000;
         j.scans = 10;
       }),
       true},
      {"progressive 4001 x 4000", J([](Jpeg& j) {
         j.frame = 0xC2;
         j.width = 4001;
         j.height = 4000;
       }),
       false},
      {"8192 x 1", J([](Jpeg& j) {
         j.width = 8192;
         j.height = 1;
       }),
       true},
      {"8193 wide", J([](Jpeg& j) {
         j.width = 8193;
         j.height = 1;
       }),
       false},
      {"zero height", J([](Jpeg& j) { j.height = 0; }), false},
      {"one component", J([](Jpeg& j) { j.components = 1; }), true},
      {"two components", J([](Jpeg& j) { j.components = 2; }), false},
      {"arithmetic frame", J([](Jpeg& j) { j.frame = 0xC9; }), false},
      {"lossless frame", J([](Jpeg& j) { j.frame = 0xC3; }), false},
      {"restarts in order, wrapping",
       J([](Jpeg& j) { j.restarts = {0xD0, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD0}; }),
       true},
      {"restarts 0xD0 then 0xD2", J([](Jpeg& j) {
         j.restarts = {0xD0, 0xD2};
       }),
       false},
      {"restart starting at 0xD1", J([](Jpeg& j) { j.restarts = {0xD1}; }), false},
      {"256 scans", J([](Jpeg& j) { j.scans = 256; }), true},
      {"257 scans", J([](Jpeg& j) { j.scans = 257; }), false},
      {"trailing bytes after the end", J([](Jpeg& j) { j.trailing = {0x00}; }), false},
  };
  for (const auto& c : cases) {
    const auto page = make_jpeg(c.j);
    // On success the checker reports the frame's dimensions; on any failure the error kind is
    // InvalidImage.
    const auto r = check_jpeg_page(page);
    EXPECT_EQ(r.has_value(), c.ok) << c.what;
    if (r) {
      EXPECT_EQ(r->width, c.j.width) << c.what;
      EXPECT_EQ(r->height, c.j.height) << c.what;
    } else {
      EXPECT_EQ(r.error(), EsclErrorKind::InvalidImage);
    }
  }
}

TEST(ScanJpegPage, SegmentLengthsAreCheckedBeforeReading) {
  using B = std::vector<std::uint8_t>;
  const B soi{0xFF, 0xD8};
  // Length 17 is 2 length bytes, 1 precision byte, 2 for height, 2 for width, 1 count byte and 3
  // bytes for each of 3 components; the image is 10 x 10.
  const B sof{0xFF, 0xC0, 0, 17, 8, 0, 10, 0, 10, 3, 1, 0x11, 0, 2, 0x11, 0, 3, 0x11, 0};
  auto cat = [](std::initializer_list<B> parts) {
    B out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // Two entropy bytes followed by the end-of-image marker.
  const B scan_data{0x11, 0x22, 0xFF, 0xD9};
  // A one-component start of scan needs length 8 (2 + 1 + 2 + 3), so 10 overruns it. A
  // one-component frame needs 11, so 10 is short. 0x1000 claims 4096 bytes where 2 remain. A
  // length of 1 is smaller than the length field itself. The four-component scan is
  // self-consistent at 14 but names more components than the frame's three.
  const std::vector<std::pair<const char*, B>> bad = {
      {"too short", {0xFF, 0xD8, 0xFF}},
      {"not a JPEG", {0x89, 'P', 'N', 'G', 0, 0}},
      {"no end marker", cat({soi, sof})},
      // A start of scan whose length leaves no room for its component count:
      // the byte after it belongs to the next segment and is never read.
      {"start of scan of length 2", cat({soi, sof, {0xFF, 0xDA, 0, 2}, scan_data})},
      {"start of scan cut at its length", cat({soi, sof, {0xFF, 0xDA, 0}})},
      {"start of scan length over its components",
       cat({soi, sof, {0xFF, 0xDA, 0, 10, 1, 1, 0, 0, 63, 0, 0, 0}, scan_data})},
      {"start of scan with 4 components",
       cat({soi, sof, {0xFF, 0xDA, 0, 14, 4, 1, 0, 2, 0, 3, 0, 4, 0, 0, 63, 0}, scan_data})},
      {"length past the end", cat({soi, {0xFF, 0xE0, 0x10, 0x00, 1, 2}})},
      {"length of 1", cat({soi, {0xFF, 0xE0, 0, 1}, sof})},
      {"frame of length 10", cat({soi, {0xFF, 0xC0, 0, 10, 8, 0, 10, 0, 10, 1, 1, 0x11}})},
      {"frame precision 12", cat({soi, {0xFF, 0xC0, 0, 11, 12, 0, 10, 0, 10, 1, 1, 0x11, 0}})},
      {"two frames", cat({soi, sof, sof, {0xFF, 0xDA, 0, 8, 1, 1, 0, 0, 63, 0}, scan_data})},
      {"scan before the frame", cat({soi, {0xFF, 0xDA, 0, 8, 1, 1, 0, 0, 63, 0}, sof, scan_data})},
      {"end marker with no entropy",
       cat({soi, sof, {0xFF, 0xDA, 0, 8, 1, 1, 0, 0, 63, 0, 0xFF, 0xD9}})},
      {"entropy outside a scan", cat({soi, sof, {0x11}, {0xFF, 0xD9}})},
      {"second start of image", cat({soi, sof, {0xFF, 0xD8}})},
      {"fill bytes to the end", cat({soi, sof, {0xFF, 0xFF, 0xFF}})},
      {"marker after the scan header before entropy",
       cat({soi, sof, {0xFF, 0xDA, 0, 8, 1, 1, 0, 0, 63, 0}, {0xFF, 0xFE, 0, 2}, scan_data})},
      {"reserved marker", cat({soi, sof, {0xFF, 0xF0, 0, 2}})},
  };
  // Only rejection is checked here, not which error kind each bad page reports.
  for (const auto& [what, page] : bad) {
    EXPECT_FALSE(check_jpeg_page(page)) << what;
  }
  // The minimal valid page: SOI, the frame, a one-component start of scan of length 8, then the
  // entropy bytes and end marker.
  const auto good = cat({soi, sof, {0xFF, 0xDA, 0, 8, 1, 1, 0, 0, 63, 0}, scan_data});
  ASSERT_TRUE(check_jpeg_page(good));
  EXPECT_EQ(check_jpeg_page(good)->width, 10u);
}

}  // namespace
