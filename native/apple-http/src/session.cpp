#include "session.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string_view>

#include "clock.hpp"
#include "constants.hpp"
#include "transfer.hpp"
#include "veltaro/build_config.hpp"
#include "veltaro/support/text.hpp"

namespace veltaro::apple_http {
namespace {

constexpr std::string_view kOws = " \t\r\n";

std::string_view trim(std::string_view s) { return support::trim(s, kOws); }

// "HTTP/1.1 200 OK" or "HTTP/2 200": the three-digit status, or -1.
int parse_status_line(std::string_view line) {
  auto space = line.find(' ');
  if (space == std::string_view::npos) return -1;
  auto rest = line.substr(space + 1);
  if (rest.size() < 3) return -1;
  int status = 0;
  for (int i = 0; i < 3; ++i) {
    if (rest[i] < '0' || rest[i] > '9') return -1;
    status = status * 10 + (rest[i] - '0');
  }
  if (rest.size() > 3 && rest[3] != ' ' && rest[3] != '\r' && rest[3] != '\n') return -1;
  return status;
}

// A Content-Length libcurl would read leniently ("1x" as 1) and so deliver
// a cut body as complete: digits only, or repeats of one such value (the
// repeated fields stand joined with ", ").
bool content_length_sound(std::string_view value) {
  std::string_view rest(value);
  std::string_view first;
  while (true) {
    auto comma = rest.find(',');
    auto item = trim(rest.substr(0, comma));
    if (item.empty() || item.find_first_not_of("0123456789") != std::string_view::npos)
      return false;
    if (first.empty())
      first = item;
    else if (item != first)
      return false;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return true;
}

// The line without its terminator (LF, or CR LF).
std::string_view without_terminator(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// A CR or NUL left inside a head line (a bare LF always ends one) could make
// the page read other fields than the transport checked.
bool has_forbidden_byte(std::string_view line) {
  return line.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos;
}

// The leaf a server presents must be an end-entity certificate: one whose
// basic constraints make it a CA is refused, whoever issued it.
int verify_leaf(int preverified, X509_STORE_CTX* store) {
  if (preverified != 1) return 0;
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  X509* leaf = X509_STORE_CTX_get_current_cert(store);
  if (leaf == nullptr || (X509_get_extension_flags(leaf) & EXFLAG_CA) != 0) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_INVALID_CA);
    return 0;
  }
  return 1;
}

// Before the handshake: the chain's own check also matches the service host
// against the certificate's subject alternative names, and only those (a
// common name is never read as a host name), and the leaf rule above.
CURLcode on_ssl_context(CURL*, void* context, void*) {
  auto* ctx = static_cast<SSL_CTX*>(context);
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
  X509_VERIFY_PARAM_set_hostflags(
      param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const std::string_view host = build::SERVICE_HOST;
  if (X509_VERIFY_PARAM_set1_host(param, host.data(), host.size()) != 1)
    return CURLE_SSL_CERTPROBLEM;
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, &verify_leaf);
  return CURLE_OK;
}

template <class T>
bool set(CURL* easy, CURLoption option, T value) {
  return curl_easy_setopt(easy, option, value) == CURLE_OK;
}

}  // namespace

Session::Session(std::shared_ptr<HTTPTransfer> transfer, URLRequest request, std::uint64_t timer_at)
    : transfer_(std::move(transfer)), request_(std::move(request)), timer_at_(timer_at) {}

Session::~Session() {
  if (easy_) curl_easy_cleanup(easy_);
  curl_slist_free_all(header_list_);
  curl_slist_free_all(connect_to_list_);
}

std::unique_ptr<Session> Session::make(std::shared_ptr<HTTPTransfer> transfer, URLRequest request,
                                       std::uint64_t timer_at) {
  std::unique_ptr<Session> s(new Session(std::move(transfer), std::move(request), timer_at));
  if (!s->configure()) return nullptr;
  return s;
}

bool Session::configure() {
  easy_ = curl_easy_init();
  if (!easy_) return false;
  bool ok = true;
  auto opt = [&](CURLoption o, auto v) { ok = ok && set(easy_, o, v); };

  opt(CURLOPT_PRIVATE, static_cast<void*>(this));
  // Exactly the URL that was checked.
  opt(CURLOPT_CURLU, request_.parsed.get());
  opt(CURLOPT_PATH_AS_IS, 1L);
  opt(CURLOPT_PROTOCOLS_STR, "https");
  opt(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  opt(CURLOPT_FOLLOWLOCATION, 0L);
  // No proxy, neither configured nor from the environment.
  opt(CURLOPT_PROXY, "");
  opt(CURLOPT_NOPROXY, "*");
  opt(CURLOPT_SSL_VERIFYPEER, 1L);
  opt(CURLOPT_SSL_VERIFYHOST, 2L);
  opt(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // TLS 1.2 only with forward-secret AEAD suites; TLS 1.3 has no others.
  opt(CURLOPT_SSL_CIPHER_LIST, kTls12Ciphers);
  opt(CURLOPT_SSL_CTX_FUNCTION, &on_ssl_context);
  // A private session per transfer: no connection, TLS session or
  // credentials carried over from another request.
  opt(CURLOPT_FRESH_CONNECT, 1L);
  opt(CURLOPT_FORBID_REUSE, 1L);
  opt(CURLOPT_SSL_SESSIONID_CACHE, 0L);
  opt(CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  opt(CURLOPT_NOSIGNAL, 1L);
  // Bytes are handed over as the server sent them.
  opt(CURLOPT_HTTP_CONTENT_DECODING, 0L);

  const auto& method = request_.method;
  const bool has_body = request_.body.has_value();
  const bool sends_body = has_body || method == "POST" || method == "PUT" || method == "PATCH";
  static const std::uint8_t empty = 0;
  const void* body = has_body && !request_.body->empty() ? request_.body->data() : &empty;
  const curl_off_t body_size = has_body ? static_cast<curl_off_t>(request_.body->size()) : 0;
  if (method == "GET") {
    opt(CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    opt(CURLOPT_NOBODY, 1L);
  } else {
    if (sends_body) {
      opt(CURLOPT_POSTFIELDSIZE_LARGE, body_size);
      opt(CURLOPT_POSTFIELDS, body);
    }
    if (method != "POST") opt(CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  // The page's headers as checked; libcurl adds Host and, for a body,
  // Content-Length. Its own defaults that the request did not ask for are
  // removed: "Accept: */*", the form Content-Type of a body, and
  // "Expect: 100-continue".
  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(header_list_, line.c_str());
    if (!next)
      ok = false;
    else
      header_list_ = next;
  };
  for (const auto& [name, value] : request_.headers) {
    // libcurl drops a "Name:" line with nothing but blanks after the colon;
    // "Name;" is its way to send the field with an empty value, which is
    // what a value of blanks is on the wire.
    const bool blank = value.find_first_not_of(" \t") == std::string::npos;
    append(blank ? name + ";" : name + ": " + value);
  }
  if (!request_.header(kAccept)) append("Accept:");
  if (!request_.header(kContentType)) append("Content-Type:");
  append("Expect:");
  opt(CURLOPT_HTTPHEADER, header_list_);

  opt(CURLOPT_HEADERFUNCTION, &Session::on_header);
  opt(CURLOPT_HEADERDATA, static_cast<void*>(this));
  opt(CURLOPT_WRITEFUNCTION, &Session::on_body);
  opt(CURLOPT_WRITEDATA, static_cast<void*>(this));

  if (auto seam = current_seam()) {
    connect_to_ = std::string(build::SERVICE_HOST) + ":443:127.0.0.1:" + std::to_string(seam->port);
    connect_to_list_ = curl_slist_append(nullptr, connect_to_.c_str());
    if (!connect_to_list_) return false;
    opt(CURLOPT_CONNECT_TO, connect_to_list_);
    opt(CURLOPT_CAINFO, seam->ca_file.c_str());
    opt(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  return ok;
}

std::size_t Session::on_header(char* data, std::size_t size, std::size_t count, void* self) {
  const std::size_t n = size * count;
  try {
    return static_cast<Session*>(self)->header_line(std::string_view(data, n)) ? n : 0;
  } catch (...) {
    return 0;
  }
}

// A head the transport will not read ends the transfer as the network error
// a refused server reply is, the code libcurl's own refusals of a malformed
// head (a NUL byte, a line that is not a field) also answer.
bool Session::refuse_head() {
  transfer_->finishTransfer(code::kNetwork);
  return false;
}

bool Session::header_line(std::string_view line) {
  if (head_done_) return true;  // trailers after the body are not part of the head
  head_bytes_ += line.size();
  if (head_bytes_ > kMaxHeadBytes) return refuse_head();
  const std::string_view content = without_terminator(line);
  if (has_forbidden_byte(content)) return refuse_head();
  if (line.starts_with("HTTP/")) {
    status_ = parse_status_line(line);
    response_headers_.clear();
    header_index_.clear();
    last_field_.reset();
    return status_ >= 100;
  }
  if (trim(content).empty()) {
    if (status_ < 100) return false;
    if (status_ < 200) return true;  // an interim response; the real head follows
    head_done_ = true;
    bool length_sound = true;
    if (auto it = header_index_.find(std::string(kContentLength)); it != header_index_.end())
      length_sound = content_length_sound(response_headers_[it->second].second);
    return transfer_->handleResponse(status_, response_headers_, length_sound);
  }
  constexpr std::string_view kBlank = " \t";
  if (content.front() == ' ' || content.front() == '\t') {
    // A folded continuation of the previous field, read as one space.
    if (!last_field_) return true;
    auto& value = response_headers_[*last_field_].second;
    auto more = support::trim(content, kBlank);
    if (!value.empty() && !more.empty()) value.push_back(' ');
    value.append(more);
    return true;
  }
  if (++head_fields_ > kMaxHeadFields) return refuse_head();
  // A field is a token, a colon and the value; anything else is refused
  // rather than read in a way the host may not have meant.
  auto colon = content.find(':');
  if (colon == std::string_view::npos || !support::is_http_token(content.substr(0, colon)))
    return refuse_head();
  std::string_view name = content.substr(0, colon);
  std::string_view value = support::trim(content.substr(colon + 1), kBlank);
  // One entry per field name; repeated fields are joined with ", ".
  auto [it, inserted] =
      header_index_.try_emplace(support::ascii_lower(name), response_headers_.size());
  last_field_ = it->second;
  if (!inserted) {
    auto& joined = response_headers_[it->second].second;
    joined.append(", ");
    joined.append(value);
    return true;
  }
  response_headers_.emplace_back(std::string(name), std::string(value));
  return true;
}

std::size_t Session::on_body(char* data, std::size_t size, std::size_t count, void* self) {
  const std::size_t n = size * count;
  try {
    auto* s = static_cast<Session*>(self);
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(data), n);
    return s->transfer_->handleData(bytes) ? n : 0;
  } catch (...) {
    return 0;
  }
}

}  // namespace veltaro::apple_http
