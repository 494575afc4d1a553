// A large fetch through the system-http plugin and the real transport,
// against a loopback TLS server: how long the transfer thread spends inside
// the plugin's completion callback, how long the whole fetch takes, and the
// most heap the process held at once beyond what it held before (counted by
// this program's own operator new). Prints medians. Needs a test build.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <new>
#include <string>
#include <vector>

#include "veltaro/apple_http/result_buffer.hpp"
#include "veltaro/apple_http/test_seam.hpp"
#include "veltaro/build_config.hpp"
#include "veltaro/plugins/system_http_plugin.hpp"
#include "veltaro/plugins/system_http_test_seam.hpp"
#include "veltaro/shell/app.hpp"
#include "veltaro/support/uuid.hpp"
#include "veltaro/test/tls_server.hpp"
#include "veltaro/testing/fake_window.hpp"

// ------------------------------------------------------------ heap count

namespace {
std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};
// Each block carries its requested size in a 16-byte prefix, so delete can subtract it without a
// size argument; an offset of 16 keeps the pointer handed out at any alignment malloc gives up to
// 16 bytes.
constexpr std::size_t kHeader = 16;

void* counted_alloc(std::size_t n) {
  void* p = std::malloc(n + kHeader);
  if (!p) throw std::bad_alloc();
  *static_cast<std::size_t*>(p) = n;
  // fetch_add returns the total before this block, so adding n gives the live total that includes
  // it.
  const auto live = g_live.fetch_add(static_cast<std::int64_t>(n)) + static_cast<std::int64_t>(n);
  auto peak = g_peak.load();
  // Raises the peak only while this total exceeds it; a failed compare_exchange_weak reloads peak,
  // so if another thread stored 200 while this one holds 150, the loop stops and 200 stays.
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return static_cast<char*>(p) + kHeader;
}
void counted_free(void* p) {
  if (!p) return;
  char* base = static_cast<char*>(p) - kHeader;
  // Subtracts the size counted_alloc wrote into the prefix.
  g_live.fetch_sub(static_cast<std::int64_t>(*reinterpret_cast<std::size_t*>(base)));
  std::free(base);
}
}  // namespace

// These replace the global forms, so every ordinary new and delete in the process is counted; the
// sized deletes ignore their size and read the prefix instead.
void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

// ------------------------------------------------------------ the bench

namespace {

namespace sh = veltaro::plugins::system_http;
namespace shell = veltaro::shell;
namespace vt = veltaro::test;
using Json = veltaro::support::Json;
using Clock = std::chrono::steady_clock;

// 20 MiB, 20,971,520 bytes, one 'q' each.
constexpr std::size_t kBody = 20 * 1024 * 1024;
constexpr int kRuns = 7;

veltaro_apple_http_completion g_plugin_completion = nullptr;
std::atomic<double> g_callback_ms{0};

// Wraps the plugin's completion and records how long the transfer thread spent inside it; each
// call overwrites the value, so it holds the last run's time.
void timed_completion(std::uint64_t handle, const std::uint8_t* bytes, intptr_t length) {
  const auto t = Clock::now();
  g_plugin_completion(handle, bytes, length);
  g_callback_ms = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Stands in the Transport table for the real request: it keeps the plugin's completion in one
// global, which suits one transfer at a time, and hands timed_completion to the real transport
// instead.
std::int32_t timed_request(std::uint64_t handle, const std::uint8_t* bytes, intptr_t length,
                           veltaro_apple_http_completion completion) {
  g_plugin_completion = completion;
  return veltaro_apple_http_request(handle, bytes, length, &timed_completion);
}

// Builds a call from the "main" window with an edition bundle identifier, then blocks on the
// future until the plugin's task answers through the resolver.
shell::Answer invoke(const std::string& command, Json args) {
  auto promise = std::make_shared<std::promise<shell::Answer>>();
  auto future = promise->get_future();
  auto context = std::make_shared<shell::AppContext>();
  context->identifier = "com.kestrix.veltaro.teacher";
  shell::Invoke inv;
  inv.command = command;
  inv.args = std::move(args);
  inv.window = std::make_shared<veltaro::testing::FakeWindow>("main");
  inv.context = context;
  inv.resolver = std::make_shared<shell::Resolver>(
      [promise](shell::Answer a) { promise->set_value(std::move(a)); });
  veltaro::plugins::system_http_invoke_handler(inv);
  return future.get();
}

// Uses the answer's ready JSON text when present; otherwise dumps the value, replacing invalid
// UTF-8.
std::string wire_text(shell::Answer a) {
  if (a.json_text) return std::move(*a.json_text);
  return a.value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// With 7 runs this is index 3 of the sorted values, the middle one.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  vt::TestCertificates certs(veltaro::build::SERVICE_HOST);
  const std::string body(kBody, 'q');
  vt::TlsServer server(
      certs.leaf_cert_file(), certs.leaf_key_file(),
      [&](const vt::ReceivedRequest&, vt::TlsConnection& c) {
        c.send(vt::http_response(200, {{"Content-Type", "application/octet-stream"}}, body));
      });
  // Points the transport's test seam at this loopback server's port and the test CA.
  veltaro::apple_http::test::set_seam(server.port(), certs.ca_file());
  // The real module functions, except request, which goes through timed_request;
  // take_completion_result lets the callback keep the result's buffer instead of copying it.
  sh::Transport transport{veltaro_apple_http_prepare, timed_request, veltaro_apple_http_stream,
                          veltaro_apple_http_cancel, veltaro::apple_http::take_completion_result};
  sh::test::set_transport(transport);

  std::vector<double> callback, total, serialise, peak;
  for (int run = 0; run < kRuns; ++run) {
    const std::string id = veltaro::support::new_v4().canonical();
    // Each run reserves a fresh id, which the fetch below then uses.
    if (!invoke("prepare", Json{{"id", id}}).ok) return 1;
    Json request{{"id", id},
                 {"url", std::string(veltaro::build::SERVICE_ORIGIN) + "/api/big"},
                 {"method", "GET"},
                 {"headers", Json::array()},
                 {"timeoutMs", 15000}};
    const auto before = g_live.load();
    // Resets the peak to the current live total, so the peak measures only this fetch's growth.
    g_peak = before;
    const auto t = Clock::now();
    shell::Answer a = invoke("fetch", Json{{"request", request}});
    total.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    if (!a.ok) {
      std::fprintf(stderr, "fetch failed: %s\n", a.value.dump().c_str());
      return 1;
    }
    // What the shell does on the main thread before the engine has the
    // answer's bytes.
    const auto s = Clock::now();
    std::string wire = wire_text(std::move(a));
    serialise.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
    // Peak growth in bodies: 42 MiB held beyond the start over a 20 MiB body gives 2.10.
    peak.push_back(static_cast<double>(g_peak.load() - before) / kBody);
    callback.push_back(g_callback_ms.load());
    // A text shorter than the body cannot carry the whole body.
    if (wire.size() < kBody) return 1;
  }
  std::printf("20 MiB fetch, medians of %d runs:\n", kRuns);
  std::printf("  transfer thread inside the plugin's completion: %.1f ms\n", median(callback));
  std::printf("  whole fetch, page answer in hand:                %.1f ms\n", median(total));
  std::printf("  main thread turning the answer into its text:    %.1f ms\n", median(serialise));
  std::printf("  peak heap beyond the start, in bodies:           %.2f x\n", median(peak));
  return 0;
}
