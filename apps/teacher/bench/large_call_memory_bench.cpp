// What large IPC calls leave behind in the app's memory: the resident size
// of the application process (the real app in the real web view) before and
// after a run of large calls from the page, each a 6 MiB native_commit_save
// for no operation, refused once its arguments are read. Run it with the
// allocator set as the application's main sets it, and with --untuned as
// glibc's defaults leave it.
//
// Usage: xvfb-run -a large_call_memory_bench [--untuned] [calls]
//        (default calls: 30)
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

#include "veltaro/teacher/app.hpp"
#include "veltaro/testing/gui.hpp"

using namespace veltaro;
using namespace veltaro::testing;
using shell::Json;

namespace {

// 6 MiB of Base64 in the page, made once.
const char* kPrepare = R"(
  window.__large = 'QUJD'.repeat(6 * 1024 * 1024 / 4);
  return window.__large.length;
)";

const char* kRefusedCall = R"(
  try {
    await window.__VELTARO_IPC__.invoke('native_commit_save', { operationId: crypto.randomUUID(),
      generation: '1', ticket: crypto.randomUUID(), contentBase64: window.__large });
  } catch (e) { return { refused: e }; }
  return { refused: null };
)";

double resident_mib() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  if (!(statm >> size >> resident)) throw std::runtime_error("cannot read /proc/self/statm");
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) /
         (1024.0 * 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  bool tuned = true;
  int calls = 30;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--untuned") == 0)
      tuned = false;
    else
      calls = std::max(1, std::atoi(argv[i]));
  }
  // As the application's main does it: before any thread exists.
  if (tuned) teacher::tune_allocator();

  double idle = 0, after = 0, peak = 0;
  try {
    GuiSession::init_process();
    auto builder = teacher::make_builder();
    auto app = builder.build(teacher::build_app_context(teacher::asset_table()));
    if (!app) throw std::runtime_error(app.error());
    GuiSession page(*app);
    if (!page.wait_loaded()) throw std::runtime_error("the page did not load");
    page.value(kPrepare, 60s);
    GuiSession::pump_for(2s);  // let start-up settle
    idle = resident_mib();
    peak = idle;
    for (int i = 0; i < calls; ++i) {
      const Json r = page.value(kRefusedCall, 120s);
      if (!r["refused"].is_string())
        throw std::runtime_error("the call was not refused: " + r.dump());
      peak = std::max(peak, resident_mib());
    }
    GuiSession::pump_for(2s);
    after = resident_mib();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "large_call_memory_bench: %s\n", e.what());
    return 1;
  }
  std::printf("allocator: %s, calls: %d of 6 MiB\n",
              tuned ? "as the application sets it" : "glibc defaults", calls);
  std::printf(
      "app RSS idle %.1f MiB, highest during the calls %.1f MiB, after %.1f MiB: %+.1f MiB left\n",
      idle, peak, after, after - idle);
  return 0;
}
