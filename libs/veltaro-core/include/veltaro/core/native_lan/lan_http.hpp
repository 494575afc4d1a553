#pragma once
// HTTP/1.1 to a LAN scanner on libcurl: plain HTTP to the candidate's
// private address and port only, over the candidate's interface from its
// own address, never through a proxy, never following a redirect, the whole
// request bounded by one time-out.
//
// A client is made per step and used by that step's requests one after
// the other. `perform` blocks: run it on the blocking pool (start_lan_http
// does), never on a runtime worker.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "veltaro/core/native_lan/errors.hpp"
#include "veltaro/core/native_lan/scan.hpp"
#include "veltaro/core/native_lan/sessions.hpp"
#include "veltaro/runtime/channels.hpp"

namespace veltaro::core::native_lan {

inline constexpr std::string_view kPathCapabilities = "/eSCL/ScannerCapabilities";
inline constexpr std::string_view kPathScanJobs = "/eSCL/ScanJobs";
inline constexpr std::string_view kAcceptXml = "application/xml, text/xml";
inline constexpr std::string_view kAcceptJpeg = "image/jpeg";
inline constexpr std::string_view kContentTypeXml = "text/xml";
inline constexpr std::string_view kEncodingIdentity = "identity";

// A head is kept only within the response checks' own limits
// (kMaxResponseHeaders lines, kMaxHeaderBytes of names and values together).

struct LanHttpRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string path;            // starts with "/"
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;  // POST only
};

// The capabilities GET with its headers.
LanHttpRequest capabilities_request();

struct LanHttpHead {
  std::uint16_t status = 0;
  // Known exactly in advance (a valid Content-Length), else absent.
  std::optional<std::uint64_t> content_length;
  // The Content-Encoding value(s), joined with ", " when repeated.
  std::optional<std::string> content_encoding;
  // In the order received, as long as within the limits above.
  std::vector<std::pair<std::string, std::string>> headers;
  bool headers_over_limit = false;
};

// What the caller does with a response; called on the thread that runs
// `perform`. Returning false stops the transfer at once.
class LanHttpSink {
 public:
  virtual ~LanHttpSink() = default;
  virtual bool on_head(const LanHttpHead& head) = 0;
  virtual bool on_chunk(std::span<const std::uint8_t> chunk) = 0;
};

enum class LanHttpEnd : std::uint8_t {
  complete,   // the whole body was handed to the sink
  stopped,    // the sink stopped it
  timed_out,  // the client's whole-request time-out
  failed,     // connection or transfer failure, a malformed head, or a request that
              // cannot be built
  aborted,    // the abort flag was raised
};

// TIMEOUT for a time-out, TRANSPORT_FAILED for the others.
LanError lan_transport_error(LanHttpEnd end);

class LanHttpClient {
 public:
  ~LanHttpClient();
  LanHttpClient(LanHttpClient&&) noexcept;
  LanHttpClient& operator=(LanHttpClient&&) noexcept;

  const DeviceCandidate& candidate() const;
  std::chrono::milliseconds timeout() const;

  // One exchange to "http://{address}:{port}{path}". The abort flag is
  // looked at at least every 50 ms.
  LanHttpEnd perform(const LanHttpRequest& request, LanHttpSink& sink,
                     const std::atomic<bool>& abort);

  struct Impl;

 private:
  friend std::expected<LanHttpClient, LanError> lan_http_client(const DeviceCandidate&,
                                                                std::chrono::milliseconds);
  explicit LanHttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// TRANSPORT_FAILED when the client cannot be built.
[[nodiscard]] std::expected<LanHttpClient, LanError> lan_http_client(
    const DeviceCandidate& candidate, std::chrono::milliseconds timeout);

// One exchange run on the blocking pool. The caller keeps the handle, waits
// on `done` in slices and raises `abort` when it gives up; the job then
// ends within a slice and drops what it holds. A dropped handle gives up
// too: a command dropped at its wait (its page ended) leaves no exchange
// running to its time limit.
struct LanHttpJob {
  std::shared_ptr<std::atomic<bool>> abort;
  rt::OneShotReceiver<LanHttpEnd> done;
  ~LanHttpJob() {
    if (abort) abort->store(true);
  }
};
// The client and sink stay alive until the job ends.
LanHttpJob start_lan_http(std::shared_ptr<LanHttpClient> client, LanHttpRequest request,
                          std::shared_ptr<LanHttpSink> sink);

// The probe's screening of a capabilities document: 1 byte to 1 MiB, no
// NUL byte, valid UTF-8, and no document type or entity declaration in any
// letter case.
[[nodiscard]] std::expected<void, LanError> screen_capabilities_document(
    std::span<const std::uint8_t> bytes);

}  // namespace veltaro::core::native_lan
