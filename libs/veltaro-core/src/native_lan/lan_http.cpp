// The LAN HTTP client on libcurl's multi interface, polled in short slices
// so an abandoned exchange ends promptly.
#include "veltaro/core/native_lan/lan_http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "veltaro/support/text.hpp"

namespace veltaro::core::native_lan {
namespace {

// How long one curl_multi_poll wait lasts, and so roughly how long an abort request can go
// unnoticed between two checks.
constexpr int kPollSliceMs = 50;
// 256 KiB per read, passed to CURLOPT_BUFFERSIZE.
constexpr std::size_t kReadBuffer = 256 * 1024;

// libcurl's global setup must run once per process, before any easy or multi handle is created;
// std::call_once makes that hold even when several threads build clients at the same time.
void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Leading blanks, and trailing blanks with the line end.
std::string_view trim(std::string_view s) { return support::trim(s, " \t", " \t\r\n"); }

}  // namespace

// Owns one easy handle and one multi handle, reused across calls to perform, together with the
// target the sockets are held to.
struct LanHttpClient::Impl {
  DeviceCandidate candidate;
  std::chrono::milliseconds timeout{};
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  // The multi handle is cleaned up before the easy handle. A partly built Impl, where either
  // pointer is null, can be destroyed without harm.
  ~Impl() {
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
};

namespace {

// Per-call state shared by the header and body callbacks. It lives on perform's stack, so curl may
// reach it only while that call's loop runs.
struct Exchange {
  LanHttpClient::Impl* impl = nullptr;
  LanHttpSink* sink = nullptr;
  LanHttpHead head;
  std::size_t header_bytes = 0;
  bool head_done = false;
  bool stopped = false;
  bool malformed = false;
  bool content_length_bad = false;
};

// Every connection goes to the candidate's address and port only, over the
// candidate's interface, from the interface's own address.
curl_socket_t open_socket(void* data, curlsocktype purpose, curl_sockaddr* addr) {
  auto* impl = static_cast<LanHttpClient::Impl*>(data);
  // Only plain IPv4 connections are allowed. Returning CURL_SOCKET_BAD makes curl fail the
  // connection instead of opening a socket of its own.
  if (purpose != CURLSOCKTYPE_IPCXN || addr->family != AF_INET ||
      addr->addrlen < sizeof(sockaddr_in)) {
    return CURL_SOCKET_BAD;
  }
  // The destination is checked against the candidate in host byte order, so neither a redirect nor
  // a different resolved address can reach another host.
  const auto* to = reinterpret_cast<const sockaddr_in*>(&addr->addr);
  if (ntohl(to->sin_addr.s_addr) != impl->candidate.address ||
      ntohs(to->sin_port) != impl->candidate.port) {
    return CURL_SOCKET_BAD;
  }
  // The machine's own addresses as they are now: the kernel would hand such
  // a connection to a local service, whatever interface the socket is bound to.
  auto own = local_ipv4_addresses();
  // If the local address list cannot be read, the connection is refused rather than risked.
  if (!own || is_own_address({}, *own, impl->candidate.address)) return CURL_SOCKET_BAD;
  // SOCK_CLOEXEC keeps the descriptor from leaking into any child process started while the
  // transfer runs.
  int fd = ::socket(AF_INET, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  const std::string& ifname = impl->candidate.interface.name;
  // SO_BINDTODEVICE holds the traffic to the named interface. If the call fails, for example for
  // lack of privilege, the socket is closed and the connection refused.
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, ifname.c_str(), socklen_t(ifname.size())) !=
      0) {
    ::close(fd);
    return CURL_SOCKET_BAD;
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(impl->candidate.interface.address);
  local.sin_port = 0;
  // Port 0 lets the kernel pick an ephemeral source port; only the source address is fixed.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
    ::close(fd);
    return CURL_SOCKET_BAD;
  }
  return fd;
}

// curl calls this once per header line, including the status line and the blank line that ends
// each head. Returning fewer bytes than were passed aborts the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::size_t n = size * count;
  // Once the final head has been handed to the sink, later header lines are accepted and ignored.
  if (ex->head_done) return n;  // trailers of a chunked body
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new response (an interim 1xx before the final one starts over).
    ex->head = LanHttpHead{};
    ex->header_bytes = 0;
    ex->content_length_bad = false;
    // Reads the three status digits after the first space. For "HTTP/1.1 204 No Content" the space
    // is at 8 and characters 9 to 11 give 204. If any of them is not a digit, the status stays 0
    // from the reset above.
    auto sp = line.find(' ');
    if (sp != std::string_view::npos && sp + 4 <= line.size()) {
      unsigned code = 0;
      bool ok = true;
      for (std::size_t i = sp + 1; i < sp + 4; ++i) {
        char c = line[i];
        if (c < '0' || c > '9') ok = false;
        code = code * 10 + unsigned(c - '0');
      }
      if (ok) ex->head.status = static_cast<std::uint16_t>(code);
    }
    return n;
  }
  if (trim(line).empty()) {
    // The blank line after an interim 1xx head does not end the exchange; the final response's
    // status line resets the head again.
    if (ex->head.status >= 100 && ex->head.status < 200) return n;
    ex->head_done = true;
    // Conflicting or unreadable Content-Length values leave the sink with no length rather than a
    // wrong one.
    if (ex->content_length_bad) ex->head.content_length.reset();
    // The sink sees the head exactly once, at the blank line. Refusing it stops the transfer, and
    // perform reports that as stopped.
    if (!ex->sink->on_head(ex->head)) {
      ex->stopped = true;
      return 0;
    }
    return n;
  }
  // A field line is a token, a colon and the value. Anything else (a blank
  // before the colon, a folded continuation, no colon) makes the head
  // malformed: refused, never read some other way than the scanner meant.
  auto colon = line.find(':');
  if (colon == std::string_view::npos || !support::is_http_token(line.substr(0, colon))) {
    ex->malformed = true;
    return 0;
  }
  std::string_view name = line.substr(0, colon);
  std::string_view value = trim(line.substr(colon + 1));
  if (support::ascii_iequals(name, "Content-Length")) {
    std::uint64_t v = 0;
    // Up to 19 digits cannot overflow 64 bits, since 10^19 - 1 is below 2^64. Longer values are
    // marked bad instead of wrapping.
    bool ok = !value.empty() && value.size() <= 19;
    for (char c : value) {
      if (c < '0' || c > '9') ok = false;
      v = v * 10 + std::uint64_t(c - '0');
    }
    // A repeated Content-Length with the same value is accepted; a different value marks the
    // length bad.
    if (!ok || (ex->head.content_length && *ex->head.content_length != v)) {
      ex->content_length_bad = true;
    } else {
      ex->head.content_length = v;
    }
  } else if (support::ascii_iequals(name, "Content-Encoding")) {
    // Repeated Content-Encoding fields are joined with ", ", the joined string is capped near
    // kMaxHeaderBytes, and further values are dropped once it reaches that size.
    if (ex->head.content_encoding) {
      if (ex->head.content_encoding->size() < kMaxHeaderBytes) {
        *ex->head.content_encoding += ", ";
        *ex->head.content_encoding += value.substr(0, kMaxHeaderBytes);
      }
    } else {
      ex->head.content_encoding = std::string(value.substr(0, kMaxHeaderBytes));
    }
  }
  // Headers past the limits are counted, not kept.
  ex->header_bytes += name.size() + value.size();
  // The test runs before the line is stored. When the list already holds kMaxResponseHeaders
  // entries, or the running byte total passes kMaxHeaderBytes, the stored headers are dropped and
  // only the flag stays set.
  if (!ex->head.headers_over_limit &&
      (ex->head.headers.size() == kMaxResponseHeaders || ex->header_bytes > kMaxHeaderBytes)) {
    ex->head.headers_over_limit = true;
    ex->head.headers.clear();
    ex->head.headers.shrink_to_fit();
  }
  if (!ex->head.headers_over_limit)
    ex->head.headers.emplace_back(std::string(name), std::string(value));
  return n;
}

// Body bytes that arrive before the final head was delivered stop the transfer. Otherwise each
// chunk goes straight to the sink, and a refusal stops the transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::size_t n = size * count;
  if (!ex->head_done) {
    ex->stopped = true;
    return 0;
  }
  if (!ex->sink->on_chunk(std::span(reinterpret_cast<const std::uint8_t*>(data), n))) {
    ex->stopped = true;
    return 0;
  }
  return n;
}

}  // namespace

// A GET of the capabilities path asking for XML with identity encoding, so the body arrives
// uncompressed.
LanHttpRequest capabilities_request() {
  LanHttpRequest r;
  r.method = "GET";
  r.path = std::string(kPathCapabilities);
  r.headers = {{"Accept", std::string(kAcceptXml)},
               {"Accept-Encoding", std::string(kEncodingIdentity)}};
  return r;
}

// A timeout maps to its own code; every other non-complete end maps to a transport failure.
LanError lan_transport_error(LanHttpEnd end) {
  return lan_error(end == LanHttpEnd::timed_out ? kCodeTimeout : kCodeTransportFailed);
}

LanHttpClient::LanHttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LanHttpClient::~LanHttpClient() = default;
LanHttpClient::LanHttpClient(LanHttpClient&&) noexcept = default;
LanHttpClient& LanHttpClient::operator=(LanHttpClient&&) noexcept = default;
const DeviceCandidate& LanHttpClient::candidate() const { return impl_->candidate; }
std::chrono::milliseconds LanHttpClient::timeout() const { return impl_->timeout; }

// Both curl handles are created before the arguments are checked. On any failure, dropping the
// Impl frees whichever handles were made. A zero timeout, port 0 or an unnamed interface is
// refused.
std::expected<LanHttpClient, LanError> lan_http_client(const DeviceCandidate& candidate,
                                                       std::chrono::milliseconds timeout) {
  global_init_once();
  auto impl = std::make_unique<LanHttpClient::Impl>();
  impl->candidate = candidate;
  impl->timeout = timeout;
  impl->easy = curl_easy_init();
  impl->multi = curl_multi_init();
  if (impl->easy == nullptr || impl->multi == nullptr || timeout.count() <= 0 ||
      candidate.port == 0 || candidate.interface.name.empty()) {
    return std::unexpected(lan_error(kCodeTransportFailed));
  }
  return LanHttpClient(std::move(impl));
}

LanHttpEnd LanHttpClient::perform(const LanHttpRequest& request, LanHttpSink& sink,
                                  const std::atomic<bool>& abort) {
  // The path must start with '/' and contain no whitespace or line breaks, because it is appended
  // to the URL as it stands (PATH_AS_IS). Only GET and POST are allowed.
  if (request.path.empty() || request.path.front() != '/' ||
      request.path.find_first_of(" \r\n\t") != std::string::npos ||
      (request.method != "GET" && request.method != "POST")) {
    return LanHttpEnd::failed;
  }
  // A header name containing ':' or a line break, or a value containing a line break, would add
  // extra header lines to the request, so the whole request is refused.
  for (const auto& [name, value] : request.headers) {
    if (name.find_first_of(":\r\n") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos) {
      return LanHttpEnd::failed;
    }
  }
  Impl& im = *impl_;
  CURL* h = im.easy;
  // Resetting clears every option left by the previous perform on this reused handle before new
  // ones are set.
  curl_easy_reset(h);
  std::string url = "http://" + format_ipv4(im.candidate.address) + ":" +
                    std::to_string(im.candidate.port) + request.path;
  Exchange ex;
  ex.impl = &im;
  ex.sink = &sink;
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) {
    std::string line = name + ": " + value;
    headers = curl_slist_append(headers, line.c_str());
  }
  // No "Expect: 100-continue" round trip for a scan job body.
  headers = curl_slist_append(headers, "Expect:");
  // A failed append leaves the list null, and then no option is applied.
  bool ok = headers != nullptr;
  // Each setopt result is folded into ok, so a single failure fails the request before anything is
  // sent.
  auto set = [&](CURLcode c) { ok = ok && c == CURLE_OK; };
  set(curl_easy_setopt(h, CURLOPT_URL, url.c_str()));
  set(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http"));
  set(curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http"));
  set(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L));
  // No proxy of any kind: the empty proxy overrides the environment too.
  set(curl_easy_setopt(h, CURLOPT_PROXY, ""));
  set(curl_easy_setopt(h, CURLOPT_NOPROXY, "*"));
  set(curl_easy_setopt(h, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1)));
  set(curl_easy_setopt(h, CURLOPT_IPRESOLVE, long(CURL_IPRESOLVE_V4)));
  set(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(im.timeout.count())));
  set(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, long(im.timeout.count())));
  set(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L));
  // Larger reads: a 1 MiB document in a few chunks instead of sixty-four.
  set(curl_easy_setopt(h, CURLOPT_BUFFERSIZE, long(kReadBuffer)));
  // Bodies are handed over as sent; an encoded one is the caller's to refuse.
  set(curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L));
  set(curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_socket));
  set(curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &im));
  set(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header));
  set(curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex));
  set(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body));
  set(curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex));
  set(curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers));
  // CURLOPT_POSTFIELDS does not copy the body. request.body must stay unchanged until the loop
  // below ends, and it does, since request is held by reference for the whole call.
  if (request.method == "POST") {
    set(curl_easy_setopt(h, CURLOPT_POST, 1L));
    set(curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data()));
    set(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size())));
  }
  if (!ok || curl_multi_add_handle(im.multi, h) != CURLM_OK) {
    curl_slist_free_all(headers);
    return LanHttpEnd::failed;
  }
  std::optional<CURLcode> result;
  bool aborted = false;
  // The transfer is driven in slices: curl makes progress, finished messages are collected, the
  // abort flag is checked, then the thread waits up to kPollSliceMs for socket activity.
  for (;;) {
    int running = 0;
    if (curl_multi_perform(im.multi, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(im.multi, &queued)) {
      // Only the completion message of this call's easy handle sets the result.
      if (m->msg == CURLMSG_DONE && m->easy_handle == h) result = m->data.result;
    }
    // Ending with no handles running and no result falls through to a failed end.
    if (result || running == 0) break;
    if (abort.load()) {
      aborted = true;
      break;
    }
    if (curl_multi_poll(im.multi, nullptr, 0, kPollSliceMs, nullptr) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
  }
  // Removing the handle lets the same easy handle be added again on the next perform. Headers are
  // freed only after the transfer is detached.
  curl_multi_remove_handle(im.multi, h);
  curl_slist_free_all(headers);
  // The order sets priority: an abort comes first, then a malformed head, then a sink refusal
  // (stopped), then curl's own result.
  if (aborted) return LanHttpEnd::aborted;
  if (ex.malformed) return LanHttpEnd::failed;
  if (ex.stopped) return LanHttpEnd::stopped;
  if (!result) return LanHttpEnd::failed;
  if (*result == CURLE_OPERATION_TIMEDOUT) return LanHttpEnd::timed_out;
  // A transfer that succeeds without ever delivering a final head still counts as failed.
  if (*result != CURLE_OK || !ex.head_done) return LanHttpEnd::failed;
  return LanHttpEnd::complete;
}

// Runs perform on the runtime's blocking pool. The lambda holds the shared client and sink, so
// both stay alive until perform returns, even if the caller has dropped the job.
LanHttpJob start_lan_http(std::shared_ptr<LanHttpClient> client, LanHttpRequest request,
                          std::shared_ptr<LanHttpSink> sink) {
  auto abort = std::make_shared<std::atomic<bool>>(false);
  auto [tx, rx] = rt::make_oneshot<LanHttpEnd>();
  asio::post(rt::Runtime::global().blocking_pool(),
             [client = std::move(client), request = std::move(request), sink = std::move(sink),
              abort, tx = std::move(tx)]() mutable {
               LanHttpEnd end = client->perform(request, *sink, *abort);
               (void)tx.send(end);
             });
  // The caller sets the shared abort flag to end the transfer within about one poll slice, and
  // reads the outcome from the one-shot receiver.
  return LanHttpJob{abort, std::move(rx)};
}

}  // namespace veltaro::core::native_lan
