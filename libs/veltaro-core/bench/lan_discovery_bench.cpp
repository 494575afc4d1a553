// Measures native_lan_discover of one scanner through private mDNS daemons
// in test namespaces: time to the answer against the fixed browse window
// (the floor) and against `avahi-browse -rt _uscan._tcp` asking the same
// daemon from the same namespace. Needs root (namespaces).
//
// Usage: lan_discovery_bench [rounds]   (default 5)
#include <filesystem>
#include <thread>
#include <vector>

#include "lan_bench_driver.hpp"
#include "veltaro/dnssd/dnssd.hpp"
#include "veltaro/testing/avahi_daemons.hpp"
#include "veltaro/testing/fake_escl_scanner.hpp"
#include "veltaro/testing/netns.hpp"

using namespace veltaro;
using namespace veltaro::bench;
using namespace veltaro::testing;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
  // A non-numeric argument makes atoi return 0, so no rounds run and both medians print as 0.
  int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  // Reports a skip and exits with 0 when avahi cannot run here.
  if (auto why = avahi_unavailable_reason()) {
    std::fprintf(stderr, "skipped: %s\n", why->c_str());
    return 0;
  }
  const std::string folder =
      std::filesystem::temp_directory_path() / ("vlt-dnssd-bench-" + std::to_string(::getpid()));
  // Stays 1 unless every round passes and the results are printed.
  int status = 1;
  {
    // The block scopes the testbed, scanner, bus and daemons, so their destructors run before the
    // folder is removed below.
    LanTestbed bed;
    if (!bed.ok()) return std::fprintf(stderr, "could not wire the namespaces\n"), 1;
    FakeEsclScanner scanner(&bed.scanner, LanTestbed::kScannerAddress);
    PrivateSystemBus bus(bed.client, folder + "/bus");
    AvahiDaemon client(bed.client, folder + "/client", "vltclient", bus.address(), {});
    AvahiDaemon published(bed.scanner, folder + "/scanner", "vltscanner", std::nullopt,
                          {{"Scanner A", "_uscan._tcp", scanner.port(), ""}});
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
    // From here this thread, and the avahi-browse processes it starts, work in the client
    // namespace.
    if (!bed.client.enter_this_thread())
      return std::fprintf(stderr, "could not enter the client namespace\n"), 1;
    // Until the service is announced.
    std::string seen;
    // Polls avahi-browse -pt up to 100 times with 200 ms pauses, about 20 s, until its output
    // names a scanner; each attempt clears the last output.
    for (int i = 0; i < 100 && seen.find("Scanner") == std::string::npos; ++i) {
      seen.clear();
      run_command({"avahi-browse", "-pt", "_uscan._tcp"}, &seen);
      if (seen.find("Scanner") == std::string::npos) std::this_thread::sleep_for(200ms);
    }
    if (seen.find("Scanner") == std::string::npos)
      return std::fprintf(stderr, "the service was not seen\n"), 1;

    LanDriver d;
    std::vector<double> discover, browse;
    // Each round opens a fresh session, times discovery, requires exactly one device, ends the
    // session, and only then times avahi-browse -rt against the same daemon.
    for (int i = 0; i < rounds; ++i) {
      auto ids = d.begin();
      auto t = Clock::now();
      auto a = d.run(lan::native_lan_discover, ids);
      discover.push_back(ms_since(t));
      LanDriver::require(a, "discover");
      if (a.value["devices"].size() != 1) return std::fprintf(stderr, "expected one device\n"), 1;
      d.end(ids);
      std::string out;
      t = Clock::now();
      run_command({"avahi-browse", "-rt", "_uscan._tcp"}, &out);
      browse.push_back(ms_since(t));
      if (out.find("Scanner A") == std::string::npos)
        return std::fprintf(stderr, "avahi-browse saw nothing\n"), 1;
    }
    double dm = median_ms(discover), bm = median_ms(browse);
    // The ratio divides the median by this window: a median of 1100 ms against a window of 1000 ms
    // would print 1.10.
    const double window = std::chrono::duration<double, std::milli>(lan::kBrowseWindow).count();
    std::printf("discovery of one scanner, median of %d: %.0f ms\n", rounds, dm);
    std::printf("browse window (floor):            %.0f ms  ratio %.2f\n", window, dm / window);
    std::printf("avahi-browse -rt _uscan._tcp:     %.0f ms  ratio %.2f\n", bm, dm / bm);
    status = 0;
    // Returns this thread to the initial namespace before the block's objects are destroyed at its
    // closing brace.
    enter_initial_namespace();
  }
  std::filesystem::remove_all(folder);
  return status;
}
