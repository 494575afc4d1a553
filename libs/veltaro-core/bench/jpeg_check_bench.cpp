// The JPEG page check on a 12 MiB page against one read of the same bytes
// (a word-wise sum: memory bandwidth). Prints the fastest of several runs of each and their ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "veltaro/core/native_lan/escl.hpp"
#include "veltaro/core/native_lan/scan.hpp"

using namespace veltaro::core::native_lan;
using Clock = std::chrono::steady_clock;

namespace {

void segment(std::vector<std::uint8_t>& out, std::uint8_t code, std::size_t body) {
  out.insert(out.end(), {0xFF, code, static_cast<std::uint8_t>((body + 2) >> 8),
                         static_cast<std::uint8_t>(body + 2)});
  out.insert(out.end(), body, 0);
}

std::vector<std::uint8_t> make_page() {
  std::vector<std::uint8_t> out{0xFF, 0xD8};
  segment(out, 0xE0, 14);
  segment(out, 0xDB, 130);
  out.insert(out.end(), {0xFF, 0xC0, 0, 17, 8, 0x0D, 0xB4, 0x09, 0xF6, 3, 1, 0x22, 0, 2, 0x11, 1, 3,
                         0x11, 1});  // 2550 x 3508
  segment(out, 0xC4, 400);
  segment(out, 0xDD, 2);
  out.insert(out.end(), {0xFF, 0xDA, 0, 12, 3, 1, 0, 2, 0x11, 3, 0x11, 0, 63, 0});
  // Entropy data as an encoder writes it: a stuffed 0xFF now and then, a
  // restart marker every few kilobytes.
  std::mt19937 rng(7);
  unsigned restart = 0;
  const std::size_t target = kPageByteLimit - 2;
  while (out.size() < target - 16) {
    const auto b = static_cast<std::uint8_t>(rng());
    if (b == 0xFF) {
      out.insert(out.end(), {0xFF, 0x00});
    } else {
      out.push_back(b);
    }
    if ((out.size() & 4095) == 0) {
      out.insert(out.end(), {0xFF, static_cast<std::uint8_t>(0xD0 + restart)});
      out.push_back(1);
      restart = (restart + 1) % 8;
    }
  }
  while (out.size() < target) out.push_back(1);
  out.insert(out.end(), {0xFF, 0xD9});
  return out;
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
  const auto page = make_page();
  if (!check_jpeg_page(page)) {
    std::fprintf(stderr, "benchmark page refused\n");
    return 1;
  }
  const int runs = 41;
  volatile std::uint64_t sink = 0;
  const double ours = fastest_ms([&] { sink = sink + check_jpeg_page(page)->width; }, runs);
  const double read = fastest_ms(
      [&] {
        std::uint64_t sum = 0;
        const std::size_t words = page.size() / 8;
        for (std::size_t i = 0; i < words; ++i) {
          std::uint64_t w;
          std::memcpy(&w, page.data() + i * 8, 8);
          sum += w;
        }
        sink = sink + sum;
      },
      runs);
  std::printf("page %zu bytes\ncheck_jpeg_page  %.3f ms\none read         %.3f ms\nratio %.2f x\n",
              page.size(), ours, read, ours / read);
  return 0;
}
