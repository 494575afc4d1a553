/*
 * Decodes the page's request JSON into an HTTPRequest, then checks it into the URLRequest that the
 * transfer sends. decode_http_request checks only shape and types. buildURLRequest enforces the
 * time-out range, a UUID id, an allowed method, the URL rules of check_url, the header rules and
 * the body. The URL is checked as text against the service origin and character set, and again as
 * libcurl parsed it. The parsed CURLU handle itself is kept, so nothing can reparse it differently
 * later. Any failing rule yields nothing rather than a partial request.
 */
#include "request_checks.hpp"

#include <algorithm>
#include <string_view>

#include "clock.hpp"
#include "constants.hpp"
#include "veltaro/build_config.hpp"
#include "veltaro/support/base64.hpp"
#include "veltaro/support/json.hpp"
#include "veltaro/support/text.hpp"
#include "veltaro/support/utf8.hpp"
#include "veltaro/support/uuid.hpp"

namespace veltaro::apple_http {
namespace {

using support::ascii_lower;
using support::is_valid_utf8;
using support::Json;
using support::percent_decode;

template <std::size_t N>
bool in_table(const std::array<std::string_view, N>& table, std::string_view s) {
  return std::find(table.begin(), table.end(), s) != table.end();
}

using support::hex_value;
// hex_value gives a negative value for a character that is not a hexadecimal digit.
bool is_hex(char c) { return hex_value(c) >= 0; }

bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The characters an RFC 3986 URL may carry after its authority: unreserved,
// sub-delims, ":", "@", "/", "?", "#", and "%" with two hexadecimal digits.
// Anything else (spaces, controls, backslash, brackets, non-ASCII bytes) is
// not a URL.
bool is_rfc3986_tail(std::string_view s) {
  static constexpr std::string_view extra = "-._~!$&'()*+,;=:@/?#";
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // A "%" needs two characters after it: in "a%4" the "%" is at index 1 and 1 + 2 equals the
      // size 3, so the text is refused.
      if (i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2])) return false;
      i += 2;
      continue;
    }
    if (is_alnum(c) || extra.find(c) != std::string_view::npos) continue;
    return false;
  }
  return true;
}

// One component of a parsed URL; nothing when libcurl reports it absent.
std::optional<std::string> url_part(CURLU* u, CURLUPart part) {
  char* value = nullptr;
  // curl_url_get allocates the returned text; it is copied and then released with curl_free.
  if (curl_url_get(u, part, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

bool is_safe_value(std::string_view value) {
  // The explicit length of 3 puts the NUL into the set; a plain literal would end before it.
  return value.find_first_of(std::string_view("\0\n\r", 3)) == std::string_view::npos;
}

bool is_framing_header(std::string_view lower_name) {
  return in_table(kFramingHeaderNames, lower_name) || lower_name.starts_with(kProxyHeaderPrefix);
}

std::optional<CurlUrl> check_url(std::string_view text) {
  // The prefix is compared as text: scheme, host in lower case, no port,
  // no user, then the path's first "/".
  std::string prefix(build::SERVICE_ORIGIN);
  // The slash is required so that an origin followed by further host characters cannot pass the
  // prefix test.
  prefix.push_back('/');
  if (!text.starts_with(prefix)) return std::nullopt;
  // The tail starts at that slash: the path, query and fragment as written.
  if (!is_rfc3986_tail(text.substr(prefix.size() - 1))) return std::nullopt;

  CurlUrl parsed(curl_url());
  if (!parsed) return std::nullopt;
  std::string owned(text);
  // CURLU_PATH_AS_IS keeps "." and ".." segments, so the segment check below sees them instead of
  // libcurl resolving them away.
  if (curl_url_set(parsed.get(), CURLUPART_URL, owned.c_str(), CURLU_PATH_AS_IS) != CURLUE_OK)
    return std::nullopt;

  auto scheme = url_part(parsed.get(), CURLUPART_SCHEME);
  auto host = url_part(parsed.get(), CURLUPART_HOST);
  // An absent scheme or host is an empty optional and fails the comparison.
  if (scheme != kHttpsScheme || host != build::SERVICE_HOST) return std::nullopt;
  if (url_part(parsed.get(), CURLUPART_PORT)) return std::nullopt;
  // No user (an empty one counts), no password, no fragment (an empty "#"
  // counts too).
  if (url_part(parsed.get(), CURLUPART_USER) || url_part(parsed.get(), CURLUPART_PASSWORD) ||
      url_part(parsed.get(), CURLUPART_OPTIONS) || url_part(parsed.get(), CURLUPART_FRAGMENT) ||
      text.find('#') != std::string_view::npos)
    return std::nullopt;
  // The URL libcurl rebuilds from its parse must still start with the same origin, so its
  // normalisation cannot point the request elsewhere.
  auto whole = url_part(parsed.get(), CURLUPART_URL);
  if (!whole || !whole->starts_with(prefix)) return std::nullopt;

  // The path that will be sent, as written (percent-encoded).
  auto encoded_path = url_part(parsed.get(), CURLUPART_PATH);
  if (!encoded_path) return std::nullopt;

  // The decoded path without its trailing slash must lie under one of the
  // two service trees; so "/api/" alone does not.
  std::string decoded = percent_decode(*encoded_path);
  if (!is_valid_utf8(decoded)) return std::nullopt;
  while (decoded.size() > 1 && decoded.back() == '/') decoded.pop_back();
  if (!decoded.starts_with(kApiPathPrefix) && !decoded.starts_with(kUploadsPathPrefix))
    return std::nullopt;

  // Lower-cased so the escaped sequences match whatever hex case the page used.
  std::string lower_path = ascii_lower(*encoded_path);
  if (lower_path.find("//") != std::string::npos || lower_path.find('\\') != std::string::npos)
    return std::nullopt;
  for (auto seq : ESCAPED_PATH_SEQUENCES)
    if (lower_path.find(seq) != std::string::npos) return std::nullopt;

  // The still-encoded path is split at "/": "/a/../b" gives "", "a", ".." and "b", and the ".."
  // refuses it.
  std::string_view rest(*encoded_path);
  while (!rest.empty()) {
    auto slash = rest.find('/');
    auto segment = rest.substr(0, slash);
    if (segment == "." || segment == "..") return std::nullopt;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }

  // Query item names: split at "&" and "=", escapes decoded, "+" kept.
  if (auto query = url_part(parsed.get(), CURLUPART_QUERY)) {
    std::string_view q(*query);
    while (true) {
      auto amp = q.find('&');
      auto item = q.substr(0, amp);
      // A name runs to the first "=": "a%3Db=1" decodes to "a=b", which is compared whole; "&&"
      // gives an empty name.
      auto name = ascii_lower(percent_decode(item.substr(0, item.find('='))));
      if (in_table(FORBIDDEN_QUERY_NAMES, name)) return std::nullopt;
      if (amp == std::string_view::npos) break;
      q.remove_prefix(amp + 1);
    }
  }
  return parsed;
}

}  // namespace

// Returns the first match; buildURLRequest keeps names unique, so there is only one.
std::optional<std::string_view> URLRequest::header(std::string_view name) const {
  auto lower = ascii_lower(name);
  for (const auto& [n, v] : headers)
    if (ascii_lower(n) == lower) return std::string_view(v);
  return std::nullopt;
}

std::optional<HTTPRequest> decode_http_request(std::span<const std::uint8_t> bytes) {
  auto parsed = support::parse_json_strict(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  // A top-level value that is not an object is refused.
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& o = *parsed;
  auto text_field = [&](std::string_view k) -> std::optional<std::string> {
    auto it = o.find(k);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };

  HTTPRequest r;
  auto id = text_field(key::kId);
  auto url = text_field(key::kUrl);
  auto method = text_field(key::kMethod);
  if (!id || !url || !method) return std::nullopt;
  r.id = std::move(*id);
  r.url = std::move(*url);
  r.method = std::move(*method);

  auto headers = o.find(key::kHeaders);
  // The headers key is required even when empty; whether each element is a name and value pair is
  // checked in buildURLRequest.
  if (headers == o.end() || !headers->is_array()) return std::nullopt;
  for (const auto& element : *headers) {
    if (!element.is_array()) return std::nullopt;
    std::vector<std::string> texts;
    for (const auto& t : element) {
      if (!t.is_string()) return std::nullopt;
      texts.push_back(t.get<std::string>());
    }
    r.headers.push_back(std::move(texts));
  }

  // A null bodyBase64 counts as no body at all.
  if (auto body = o.find(key::kBodyBase64); body != o.end() && !body->is_null()) {
    if (!body->is_string()) return std::nullopt;
    r.bodyBase64 = body->get<std::string>();
  }

  auto timeout = o.find(key::kTimeoutMs);
  // The time-out must be a JSON integer that json_u64 accepts; its range is checked in
  // buildURLRequest.
  if (timeout == o.end() || !support::is_json_integer(*timeout)) return std::nullopt;
  auto ms = support::json_u64(*timeout);
  if (!ms) return std::nullopt;
  r.timeoutMs = *ms;
  return r;
}

std::optional<URLRequest> buildURLRequest(const HTTPRequest& request,
                                          std::uint64_t largest_timeout_ms) {
  // Zero is refused, as is anything above the caller's cap.
  if (request.timeoutMs < 1 || request.timeoutMs > largest_timeout_ms) return std::nullopt;
  // Any hyphenated UUID text of 36 characters, either case; nil included.
  if (request.id.size() != 36 || !support::parse_uuid(request.id)) return std::nullopt;
  if (!in_table(METHODS, request.method)) return std::nullopt;

  auto parsed = check_url(request.url);
  if (!parsed) return std::nullopt;

  URLRequest out;
  out.url = request.url;
  out.parsed = std::move(*parsed);
  out.method = request.method;
  out.timeout_interval_ns = request.timeoutMs * current_timing().ns_per_timeout_ms;

  for (const auto& element : request.headers) {
    // Each element must be exactly a name and a value.
    if (element.size() != 2) return std::nullopt;
    const std::string& name = element[0];
    const std::string& value = element[1];
    if (!support::is_http_token(name) || !is_safe_value(value)) return std::nullopt;
    std::string lower = ascii_lower(name);
    if (in_table(FORBIDDEN_HEADER_NAMES, lower)) return std::nullopt;
    if (is_framing_header(lower)) continue;  // the transport frames the request itself
    auto same = std::find_if(out.headers.begin(), out.headers.end(),
                             [&](const auto& h) { return ascii_lower(h.first) == lower; });
    // A repeated name replaces the earlier field in place, spelling included:
    // [["X-A","1"],["x-a","2"]] yields one field "x-a: 2" in the first position.
    if (same != out.headers.end()) {
      *same = {name, value};
    } else {
      out.headers.emplace_back(name, value);
    }
  }
  // Added only when the page gave no Accept-Encoding of its own.
  if (!out.header(kAcceptEncoding)) out.headers.emplace_back("Accept-Encoding", kIdentity);

  if (request.bodyBase64) {
    auto body = support::base64_decode(*request.bodyBase64);
    if (!body) return std::nullopt;
    // Tested once a body was decoded, so even an empty body on a method in NO_BODY_METHODS is
    // refused.
    if (in_table(NO_BODY_METHODS, request.method)) return std::nullopt;
    out.body = std::move(*body);
  }
  return out;
}

}  // namespace veltaro::apple_http
