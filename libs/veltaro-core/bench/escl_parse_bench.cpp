// The capabilities reader on a 1 MiB document against expat alone reading
// the same bytes (no handlers). Prints the fastest of several runs of each and their ratio.
#include <expat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "veltaro/core/native_lan/escl.hpp"

using namespace veltaro::core::native_lan;
using Clock = std::chrono::steady_clock;

namespace {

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

}  // namespace

int main() {
  const auto d = make_document();
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(d.data()),
                                            d.size());
  auto check = parse_scanner_capabilities(bytes);
  if (!check) {
    std::fprintf(stderr, "benchmark document refused: %s\n",
                 std::string(escl_error_code(check.error())).c_str());
    return 1;
  }
  if (const char* out = std::getenv("ESCL_BENCH_DUMP")) {
    FILE* f = std::fopen(out, "wb");
    std::fwrite(d.data(), 1, d.size(), f);
    std::fclose(f);
  }
  const int runs = 41;
  const double ours = fastest_ms([&] { (void)parse_scanner_capabilities(bytes); }, runs);
  const double expat = fastest_ms(
      [&] {
        XML_Parser p = XML_ParserCreate("UTF-8");
        if (XML_Parse(p, d.data(), static_cast<int>(d.size()), XML_TRUE) != XML_STATUS_OK)
          std::abort();
        XML_ParserFree(p);
      },
      runs);
  std::printf("document %zu bytes, %zu profiles\n", d.size(), check->profiles.size());
  std::printf(
      "parse_scanner_capabilities  %.3f ms\nexpat alone                 %.3f ms\nratio %.2f x\n",
      ours, expat, ours / expat);
  return 0;
}
