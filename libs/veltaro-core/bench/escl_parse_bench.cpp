// The capabilities reader on 1 MiB documents against expat alone reading
// the same bytes (no handlers), and the profile choice on the costliest
// document shape for it. Prints the fastest of several runs of each and, for
// the reader, the ratio.
#include <expat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "veltaro/core/native_lan/escl.hpp"
#include "veltaro/core/native_lan/scan.hpp"

using namespace veltaro::core::native_lan;
using Clock = std::chrono::steady_clock;

namespace {

// Vendor text around 60 setting profiles.
std::string make_document() {
  std::string d =
      R"(<?xml version="1.0" encoding="UTF-8"?>)"
      R"(<scan:ScannerCapabilities xmlns:scan="http://schemas.hp.com/imaging/escl/2011/05/03")"
      R"( xmlns:pwg="http://www.pwg.org/schemas/2010/12/sm">)";
  d += "<scan:Platen><scan:PlatenInputCaps><scan:MaxWidth>2550</scan:MaxWidth>"
       "<scan:MaxHeight>3508</scan:MaxHeight><scan:SettingProfiles>";
  // 60 setting profiles, each with modes, formats and discrete resolutions.
  for (int s = 0; s < 60; ++s) {
    d += "<scan:SettingProfile><scan:ColorModes><scan:ColorMode>RGB24</scan:ColorMode>"
         "<scan:ColorMode>Grayscale8</scan:ColorMode></scan:ColorModes><scan:DocumentFormats>"
         "<pwg:DocumentFormat>image/jpeg</pwg:DocumentFormat>"
         "<scan:DocumentFormatExt>image/jpeg</scan:DocumentFormatExt></scan:DocumentFormats>"
         "<scan:SupportedResolutions><scan:DiscreteResolutions>";
    for (int r = 0; r < 40; ++r) {
      const auto v = std::to_string(75 + 25 * r);
      d += "<scan:DiscreteResolution><scan:XResolution>" + v +
           "</scan:XResolution><scan:YResolution>" + v +
           "</scan:YResolution></scan:DiscreteResolution>";
    }
    d += "</scan:DiscreteResolutions></scan:SupportedResolutions></scan:SettingProfile>";
  }
  d += "</scan:SettingProfiles></scan:PlatenInputCaps></scan:Platen>";
  // Vendor text fills the rest, as real devices carry long descriptions.
  const std::string tail = "</scan:ScannerCapabilities>";
  std::string note = "<scan:Note a=\"x&amp;y\">";
  for (int i = 0; i < 8; ++i) {
    note +=
        "Lorem ipsum dolor sit amet, consectetur &lt;adipiscing&gt; elit. "
        "\xE4\xB8\xAD\xE6\x96\x87 sed do eiusmod tempor incididunt ut labore. ";
  }
  note += "</scan:Note>";
  while (d.size() + note.size() + tail.size() < kCapabilitiesByteLimit) d += note;
  d += tail;
  d.append(kCapabilitiesByteLimit - d.size(), '\n');
  return d;
}

// Colour profiles nested 56 deep around one format text padded with white
// space to the size limit: every profile reads that one text.
std::string make_nested_document() {
  std::string head =
      "<ScannerCapabilities><PlatenInputCaps><MaxWidth>2550</MaxWidth><MaxHeight>3508</MaxHeight>"
      "<SupportedResolutions><DiscreteResolution><XResolution>300</XResolution>"
      "<YResolution>300</YResolution></DiscreteResolution></SupportedResolutions><ColorProfiles>";
  std::string tail = "image/jpeg</DocumentFormatExt>";
  for (int i = 0; i < 56; ++i) {
    head += "<ColorProfile><ColorMode>RGB24</ColorMode>";
    tail += "</ColorProfile>";
  }
  head += "<DocumentFormatExt>";
  tail += "</ColorProfiles></PlatenInputCaps></ScannerCapabilities>";
  return head + std::string(kCapabilitiesByteLimit - head.size() - tail.size(), ' ') + tail;
}

// 64 setting profiles with every mode, sharing 32 platen ranges that offer
// no resolution (their axes never meet), on a platen small enough that every
// resolution is within the pixel limits: the choice tries every candidate.
std::string make_choice_document() {
  std::string d =
      "<ScannerCapabilities><PlatenInputCaps><MaxWidth>1</MaxWidth><MaxHeight>1</MaxHeight>"
      "<SupportedResolutions>";
  for (int r = 0; r < 32; ++r) {
    d += "<ResolutionRange><XResolution><Min>25</Min><Max>9600</Max><Step>9600</Step></XResolution>"
         "<YResolution><Min>" +
         std::to_string(26 + r) +
         "</Min><Max>9600</Max><Step>9600</Step></YResolution></ResolutionRange>";
  }
  d += "</SupportedResolutions><SettingProfiles>";
  for (int s = 0; s < 64; ++s) {
    d += "<SettingProfile><ColorMode>RGB24</ColorMode><ColorMode>Grayscale8</ColorMode>"
         "<ColorMode>BlackAndWhite1</ColorMode><DocumentFormat>image/jpeg</DocumentFormat></"
         "SettingProfile>";
  }
  return d + "</SettingProfiles></PlatenInputCaps></ScannerCapabilities>";
}

std::span<const std::uint8_t> bytes_of(const std::string& d) {
  return {reinterpret_cast<const std::uint8_t*>(d.data()), d.size()};
}

template <typename F>
double fastest_ms(F&& f, int runs) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    const auto a = Clock::now();
    f();
    t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
  }
  std::sort(t.begin(), t.end());
  // The fastest run: on a shared machine the others mostly measure waiting.
  return t.front();
}

// One row: the reader against expat alone on the same bytes.
bool reader_row(const char* name, const std::string& d, int runs) {
  auto check = parse_scanner_capabilities(bytes_of(d));
  if (!check) {
    std::fprintf(stderr, "%s: document refused: %s\n", name,
                 std::string(escl_error_code(check.error())).c_str());
    return false;
  }
  const double ours = fastest_ms([&] { (void)parse_scanner_capabilities(bytes_of(d)); }, runs);
  const double expat = fastest_ms(
      [&] {
        XML_Parser p = XML_ParserCreate("UTF-8");
        if (XML_Parse(p, d.data(), static_cast<int>(d.size()), XML_TRUE) != XML_STATUS_OK)
          std::abort();
        XML_ParserFree(p);
      },
      runs);
  std::printf(
      "%-28s %zu bytes, %2zu profiles: reader %8.3f ms, expat alone %7.3f ms, ratio %6.2f x\n",
      name, d.size(), check->profiles.size(), ours, expat, ours / expat);
  return true;
}

}  // namespace

int main() {
  const auto d = make_document();
  if (const char* out = std::getenv("ESCL_BENCH_DUMP")) {
    FILE* f = std::fopen(out, "wb");
    std::fwrite(d.data(), 1, d.size(), f);
    std::fclose(f);
  }
  const int runs = 41;
  if (!reader_row("vendor text", d, runs)) return 1;
  if (!reader_row("nested colour profiles", make_nested_document(), runs)) return 1;

  const auto choice_doc = make_choice_document();
  auto caps = parse_scanner_capabilities(bytes_of(choice_doc));
  if (!caps) {
    std::fprintf(stderr, "choice document refused: %s\n",
                 std::string(escl_error_code(caps.error())).c_str());
    return 1;
  }
  const double choice = fastest_ms([&] { (void)choose_scan_profile(*caps, 300); }, runs);
  std::printf("%-28s %zu bytes, %2zu profiles: choice %8.3f ms\n", "choice over no offer",
              choice_doc.size(), caps->profiles.size(), choice);
  return 0;
}
