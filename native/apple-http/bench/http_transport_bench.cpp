// Transport benchmark against the curl command line, both talking to the
// same loopback TLS server:
//   1. a 4 MiB body through the stream function vs. curl fetching it;
//   2. 200 sequential small fetches (each on a fresh connection, as the
//      transport always does) vs. curl run once per fetch;
//   3. what connection reuse would give: curl fetching 200 URLs in one run,
//      and libcurl in this process with one reused handle.
// Plain libcurl in this process on fresh connections is measured too: curl's
// own times include its per-process TLS start-up, the transport's do not.
// Prints medians and ratios. Needs a test build (the loopback seam).
#include <curl/curl.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <numeric>
#include <string>
#include <vector>

#include "veltaro/apple_http/test_seam.hpp"
#include "veltaro/build_config.hpp"
#include "veltaro/support/uuid.hpp"
#include "veltaro/test/tls_server.hpp"
#include "veltaro_apple_http.h"

namespace {

using Clock = std::chrono::steady_clock;
using veltaro::test::ReceivedRequest;
using veltaro::test::TlsConnection;

constexpr std::size_t kBigSize = 4 * 1024 * 1024;
constexpr int kBigRuns = 15;
constexpr int kSmallRuns = 200;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// One transfer at a time: the callbacks count and signal.
std::mutex lock;
std::condition_variable cv;
bool finished = false;
bool failed = false;
std::size_t received = 0;

void on_event(std::uint64_t, std::int32_t kind, const std::uint8_t* bytes, intptr_t length) {
  std::lock_guard g(lock);
  if (kind == VELTARO_APPLE_HTTP_EVENT_CHUNK) received += static_cast<std::size_t>(length);
  if (kind == VELTARO_APPLE_HTTP_EVENT_DONE) {
    failed = bytes != nullptr;
    finished = true;
    cv.notify_all();
  }
}

void on_complete(std::uint64_t, const std::uint8_t* bytes, intptr_t length) {
  std::lock_guard g(lock);
  failed = std::string_view(reinterpret_cast<const char*>(bytes), length).find("\"error\"") !=
           std::string_view::npos;
  finished = true;
  cv.notify_all();
}

std::uint64_t next_handle = 1;

std::string request_json(const std::string& url, std::uint64_t timeout_ms) {
  return "{\"id\":\"" + veltaro::support::new_v4().canonical() + "\",\"url\":\"" + url +
         "\",\"method\":\"GET\",\"headers\":[],\"bodyBase64\":null,\"timeoutMs\":" +
         std::to_string(timeout_ms) + "}";
}

// One transfer through the C interface; milliseconds from start to end.
double transport_once(const std::string& url, bool streamed) {
  {
    std::lock_guard g(lock);
    finished = failed = false;
    received = 0;
  }
  auto h = next_handle++;
  auto json = request_json(url, streamed ? 90000 : 15000);
  auto start = Clock::now();
  if (veltaro_apple_http_prepare(h) != 0) std::abort();
  auto bytes = reinterpret_cast<const std::uint8_t*>(json.data());
  auto length = static_cast<intptr_t>(json.size());
  int rc = streamed ? veltaro_apple_http_stream(h, bytes, length, &on_event)
                    : veltaro_apple_http_request(h, bytes, length, &on_complete);
  if (rc != 0) std::abort();
  std::unique_lock g(lock);
  cv.wait(g, [] { return finished; });
  double ms = ms_since(start);
  if (failed || (streamed && received != kBigSize)) {
    std::fprintf(stderr, "transfer failed\n");
    std::exit(1);
  }
  return ms;
}

// Runs curl; returns its wall time and the time_total values it printed.
struct CurlRun {
  double wall_ms;
  std::vector<double> totals_ms;
};

CurlRun curl_run(const std::vector<std::string>& args) {
  std::string cmd = "curl -s";
  for (const auto& a : args) cmd += " '" + a + "'";
  auto start = Clock::now();
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) std::abort();
  CurlRun run{0, {}};
  char line[256];
  while (std::fgets(line, sizeof line, p)) run.totals_ms.push_back(std::atof(line) * 1000.0);
  int status = pclose(p);
  run.wall_ms = ms_since(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "curl failed: %s\n", cmd.c_str());
    std::exit(1);
  }
  return run;
}

std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

}  // namespace

int main() {
  const std::string host(veltaro::build::SERVICE_HOST);
  veltaro::test::TestCertificates certs(host);
  const std::string big_answer = veltaro::test::http_response(
      200, {{"Content-Type", "application/octet-stream"}}, std::string(kBigSize, 'b'));
  const std::string small_answer = veltaro::test::http_response(
      200, {{"Content-Type", "application/json"}}, R"({"ok":true,"items":[1,2,3]})");
  veltaro::test::TlsServer server(certs.leaf_cert_file(), certs.leaf_key_file(),
                                  [&](const ReceivedRequest& req, TlsConnection& c) {
                                    c.send(req.target == "/api/big" ? big_answer : small_answer);
                                  });
  veltaro::apple_http::test::set_seam(server.port(), certs.ca_file());

  const std::string origin(veltaro::build::SERVICE_ORIGIN);
  const std::string big_url = origin + "/api/big";
  const std::string small_url = origin + "/api/small";
  const std::string connect_to = host + ":443:127.0.0.1:" + std::to_string(server.port());
  const std::vector<std::string> curl_base = {
      "--cacert", certs.ca_file(), "--connect-to", connect_to,
      "-o",       "/dev/null",     "-w",           "%{time_total}\\n"};

  // Warm up both sides (page cache, libcurl initialisation).
  transport_once(big_url, true);
  {
    auto args = curl_base;
    args.push_back(big_url);
    curl_run(args);
  }

  // Plain libcurl in this process, a new handle and connection per fetch:
  // the same work as the transport without its checks, thread and JSON.
  auto lib_fresh = [&](const std::string& url) {
    auto start = Clock::now();
    curl_slist* to = curl_slist_append(nullptr, connect_to.c_str());
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_CONNECT_TO, to);
    curl_easy_setopt(easy, CURLOPT_CAINFO, certs.ca_file().c_str());
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
    if (curl_easy_perform(easy) != CURLE_OK) std::abort();
    double ms = ms_since(start);
    curl_easy_cleanup(easy);
    curl_slist_free_all(to);
    return ms;
  };
  // The three clients take turns, so they see the same machine load.
  std::vector<double> ours_big, curl_big_total, curl_big_wall, lib_big;
  for (int i = 0; i < kBigRuns; ++i) {
    ours_big.push_back(transport_once(big_url, true));
    lib_big.push_back(lib_fresh(big_url));
    auto args = curl_base;
    args.push_back(big_url);
    auto run = curl_run(args);
    curl_big_wall.push_back(run.wall_ms);
    curl_big_total.push_back(run.totals_ms.at(0));
  }

  std::vector<double> ours_small, curl_small_total, curl_small_wall, lib_small;
  for (int i = 0; i < kSmallRuns; ++i) {
    ours_small.push_back(transport_once(small_url, false));
    lib_small.push_back(lib_fresh(small_url));
    auto args = curl_base;
    args.push_back(small_url);
    auto run = curl_run(args);
    curl_small_wall.push_back(run.wall_ms);
    curl_small_total.push_back(run.totals_ms.at(0));
  }

  // Connection reuse: curl given 200 URLs keeps one connection.
  std::vector<std::string> reuse_args = {"--cacert", certs.ca_file(), "--connect-to", connect_to};
  for (int i = 0; i < kSmallRuns; ++i) {
    reuse_args.insert(reuse_args.end(), {"-o", "/dev/null", "-w", "%{time_total}\\n", small_url});
  }
  auto reuse_run = curl_run(reuse_args);
  std::vector<double> reuse_tail(reuse_run.totals_ms.begin() + 1, reuse_run.totals_ms.end());

  // And libcurl in this process with one handle kept across the fetches.
  std::vector<double> lib_reuse;
  {
    curl_slist* to = curl_slist_append(nullptr, connect_to.c_str());
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, small_url.c_str());
    curl_easy_setopt(easy, CURLOPT_CONNECT_TO, to);
    curl_easy_setopt(easy, CURLOPT_CAINFO, certs.ca_file().c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
    for (int i = 0; i <= kSmallRuns; ++i) {
      auto start = Clock::now();
      if (curl_easy_perform(easy) != CURLE_OK) std::abort();
      if (i > 0) lib_reuse.push_back(ms_since(start));  // the first one connects
    }
    curl_easy_cleanup(easy);
    curl_slist_free_all(to);
  }
  veltaro::apple_http::test::clear_seam();

  const double big_mib = static_cast<double>(kBigSize) / (1024.0 * 1024.0);
  auto rate = [&](double ms) { return big_mib / (ms / 1000.0); };
  std::printf("4 MiB streamed body, median of %d runs\n", kBigRuns);
  std::printf("  transport stream function   %8.2f ms  (%6.0f MiB/s)\n", median(ours_big),
              rate(median(ours_big)));
  std::printf("  curl, its time_total        %8.2f ms  (%6.0f MiB/s)\n", median(curl_big_total),
              rate(median(curl_big_total)));
  std::printf("  curl, whole process         %8.2f ms\n", median(curl_big_wall));
  std::printf("  libcurl in-process, fresh   %8.2f ms\n", median(lib_big));
  std::printf("  ratio transport / curl time_total: %.2f; / curl process: %.2f\n",
              median(ours_big) / median(curl_big_total), median(ours_big) / median(curl_big_wall));

  std::printf("\n%d sequential small fetches, median per request\n", kSmallRuns);
  std::printf("  transport request function  %8.3f ms  (fresh connection each)\n",
              median(ours_small));
  std::printf("  curl, its time_total        %8.3f ms  (fresh process and connection each)\n",
              median(curl_small_total));
  std::printf("  curl, whole process         %8.3f ms\n", median(curl_small_wall));
  std::printf("  libcurl in-process, fresh   %8.3f ms  (new handle and connection each)\n",
              median(lib_small));
  std::printf("  ratio transport / curl time_total: %.2f; / curl process: %.2f\n",
              median(ours_small) / median(curl_small_total),
              median(ours_small) / median(curl_small_wall));
  std::printf("  ratio transport / in-process libcurl: %.2f (big %.2f)\n",
              median(ours_small) / median(lib_small), median(ours_big) / median(lib_big));
  std::printf("\nwith connection reuse (not what the transport does)\n");
  std::printf("  curl, 200 URLs in one run   %8.3f ms per request\n", median(reuse_tail));
  std::printf("  libcurl, one reused handle  %8.3f ms per request\n", median(lib_reuse));
  std::printf("  reuse would make a small fetch %.1fx faster than the transport's fresh one\n",
              median(ours_small) / median(lib_reuse));
  return 0;
}
