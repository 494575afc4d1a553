#pragma once
// The transport does not trust its caller: every request JSON is decoded and
// checked again here and turned into the request that is sent.
#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltaro::apple_http {

// The request JSON as decoded: a wire record, so its fields keep the JSON
// keys' spelling. Keys other than these are ignored.
struct HTTPRequest {
  std::string id;
  std::string url;
  std::string method;
  std::vector<std::vector<std::string>> headers;
  std::optional<std::string> bodyBase64;
  std::uint64_t timeoutMs = 0;
};

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A checked request, ready to be sent.
struct URLRequest {
  // The URL text that was checked; reported back as the response URL.
  std::string url;
  // The same URL as libcurl parsed it; the transfer sends exactly this
  // handle, so what was checked is what goes on the wire.
  CurlUrl parsed;
  std::string method;
  // Header fields in the page's order, names unique without regard to case;
  // "Accept-Encoding" always present.
  HeaderList headers;
  std::optional<std::vector<std::uint8_t>> body;
  // Time-out interval in nanoseconds ("timeoutMs" in the timing in force).
  std::uint64_t timeout_interval_ns = 0;

  // The value of a header field, the name matched without regard to case.
  std::optional<std::string_view> header(std::string_view name) const;
};

// Decodes the request JSON; nothing on malformed JSON, a missing required
// key or a wrong type.
std::optional<HTTPRequest> decode_http_request(std::span<const std::uint8_t> bytes);

// Checks the request and builds what is sent; nothing when any rule fails.
// largest_timeout_ms is 15000 for a buffered request, 90000 for a stream.
std::optional<URLRequest> buildURLRequest(const HTTPRequest& request,
                                          std::uint64_t largest_timeout_ms);

}  // namespace veltaro::apple_http
