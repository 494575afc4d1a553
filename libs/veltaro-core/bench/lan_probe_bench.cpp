// Measures native_lan_probe of a 1 MiB capabilities document from a fake
// scanner across a veth pair against curl fetching the same document from
// the same namespace (`curl --noproxy '*'`). Needs root (namespaces).
//
// Usage: lan_probe_bench [rounds]   (default 15)
#include <algorithm>
#include <thread>
#include <vector>

#include "lan_bench_driver.hpp"
#include "veltaro/testing/fake_escl_scanner.hpp"
#include "veltaro/testing/netns.hpp"

using namespace veltaro;
using namespace veltaro::bench;
using namespace veltaro::testing;

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
  // A second argument probes a small document instead (the fixed cost).
  const bool small = argc > 2;
  if (auto why = netns_unavailable_reason()) {
    std::fprintf(stderr, "skipped: %s\n", why->c_str());
    return 0;
  }
  LanTestbed bed;
  if (!bed.ok()) return std::fprintf(stderr, "could not wire the namespaces\n"), 1;
  // A 1 MiB document: the sample repeated, padded with a comment.
  std::string doc = sample_capabilities_xml();
  doc.insert(doc.size() - 1, "<!--");
  doc += std::string(1048576 - doc.size() - 4, 'x') + "-->\n";
  doc.resize(1048576);
  doc[doc.size() - 4] = '-';
  doc[doc.size() - 3] = '-';
  doc[doc.size() - 2] = '>';
  doc[doc.size() - 1] = '\n';
  if (small) doc = sample_capabilities_xml();
  FakeEsclScanner scanner(&bed.scanner, LanTestbed::kScannerAddress);
  scanner.set_handler([&](const FakeRequest&) {
    FakeReply r;
    r.headers = {{"Content-Type", "text/xml"}};
    r.body = doc;
    return r;
  });
  if (!bed.client.enter_this_thread())
    return std::fprintf(stderr, "could not enter the client namespace\n"), 1;
  const std::string address =
      std::string(LanTestbed::kScannerAddress) + ":" + std::to_string(scanner.port());
  const std::string url = "http://" + address + "/eSCL/ScannerCapabilities";

  LanDriver d;
  std::vector<double> probe, curl_wall, curl_transfer;
  for (int i = 0; i < rounds + 2; ++i) {
    auto ids = d.begin();
    auto args = ids;
    args["address"] = address;
    auto found = d.run(lan::native_lan_manual_target, args);
    LanDriver::require(found, "manual target");
    args = ids;
    args["ticket"] = found.value["devices"][0]["ticket"];
    auto t = Clock::now();
    auto p = d.run(lan::native_lan_probe, args);
    double ms = ms_since(t);
    LanDriver::require(p, "probe");
    if (p.value["byteLength"] != doc.size()) return std::fprintf(stderr, "wrong length\n"), 1;
    d.end(ids);

    std::string out;
    t = Clock::now();
    int rc = run_command(
        {"curl", "--noproxy", "*", "-s", "-o", "/dev/null", "-w", "%{time_total}", url}, &out);
    double curl_ms = ms_since(t);
    if (rc != 0) return std::fprintf(stderr, "curl failed\n"), 1;
    if (i >= 2) {  // the first rounds warm up
      probe.push_back(ms);
      curl_wall.push_back(curl_ms);
      curl_transfer.push_back(std::atof(out.c_str()) * 1000.0);
    }
  }
  double p = median_ms(probe), cw = median_ms(curl_wall), ct = median_ms(curl_transfer);
  std::printf("probe of %zu bytes, median of %d: %.2f ms\n", doc.size(), rounds, p);
  std::printf("curl --noproxy '*' (process, wall): %.2f ms  ratio %.2f\n", cw, p / cw);
  std::printf("curl's own transfer time:            %.2f ms  ratio %.2f\n", ct, p / ct);
  return 0;
}
