/*
 * Parses an absolute URL string into a ParsedUrl in one forward pass: the input is cleaned, then
 * scheme, authority (userinfo, host, port), path segments, query and fragment are read in that
 * order, and each byte is percent-encoded with the set its part uses. Any input outside the
 * supported shape returns nullopt, never a partly filled URL. parse_host percent-decodes and
 * lower-cases the host and refuses bracketed, non-ASCII, forbidden-byte and number-ending hosts.
 * form_names reads the names of a query string on its own.
 */
#include "url.hpp"

#include <array>
#include <string_view>

#include "veltaro/support/text.hpp"

namespace veltaro::plugins::system_http::url {
namespace {

// What at() returns past the end; bytes are widened to 0..255, so -1 never clashes with a real
// byte.
constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return support::hex_value(c) >= 0; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
using support::percent_decode;

enum class EncodeSet { Fragment, SpecialQuery, Path, Userinfo };

// True when the byte must be percent-encoded. Every byte below space or above "~" (so every byte
// of a multi-byte UTF-8 sequence) is encoded in all four sets. Userinfo encodes everything Path
// does and more.
bool in_set(unsigned char b, EncodeSet set) {
  if (b < 0x20 || b > 0x7E) return true;  // C0 controls and beyond "~"
  auto any = [b](std::string_view chars) {
    return chars.find(static_cast<char>(b)) != std::string_view::npos;
  };
  switch (set) {
    case EncodeSet::Fragment:
      return any(" \"<>`");
    case EncodeSet::SpecialQuery:
      return any(" \"#<>'");
    case EncodeSet::Path:
      return any(" \"#<>?^`{}");
    case EncodeSet::Userinfo:
      return any(" \"#<>?^`{}/:;=@[\\]|");
  }
  return false;
}

// Example: a space in a path segment becomes "%20", "{" becomes "%7B", and "a" is kept as it is.
void append_encoded(std::string& out, unsigned char b, EncodeSet set) {
  if (!in_set(b, set)) {
    out.push_back(static_cast<char>(b));
    return;
  }
  const auto digits = support::hex_byte(b, support::HexCase::Upper);
  out.push_back('%');
  out.append(digits.data(), digits.size());
}

bool is_special_network_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_single_dot(std::string_view seg) { return seg == "." || seg == "%2e" || seg == "%2E"; }
// Segments are already percent-encoded here, so ".." may be spelled with "%2e" in either case. The
// size check works because the only matches are 2, 4 or 6 bytes long; ".%2E" lowers to ".%2e" and
// matches.
bool is_double_dot(std::string_view seg) {
  if (seg.size() != 2 && seg.size() != 4 && seg.size() != 6) return false;
  std::string l;
  for (char c : seg) l.push_back(lower(c));
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// The host's last label (a trailing empty label ignored) is a number, so the
// standard would read the host as an IPv4 address.
bool ends_in_number(std::string_view host) {
  // A trailing dot is dropped first, so "a.1." counts. "0x" alone also counts, since the hex loop
  // has nothing to reject; "1a" does not.
  if (host.ends_with('.')) host.remove_suffix(1);
  auto dot = host.rfind('.');
  std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (last.empty()) return false;
  bool digits = true;
  for (char c : last) digits = digits && is_digit(c);
  if (digits) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    for (char c : last.substr(2))
      if (!is_hex(c)) return false;
    return true;
  }
  return false;
}

// Checked after percent-decoding, so "%2525" decodes to "%25" and is still refused for its "%".
bool is_forbidden_domain_byte(unsigned char b) {
  if (b <= 0x20 || b == 0x7F) return true;
  return std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(b)) != std::string_view::npos;
}

std::optional<std::string> parse_host(std::string_view input) {
  if (input.empty()) return std::nullopt;
  if (input.front() == '[') return std::nullopt;  // IPv6 literal
  std::string domain = percent_decode(input);
  std::string ascii;
  ascii.reserve(domain.size());
  for (char c : domain) {
    auto b = static_cast<unsigned char>(c);
    if (b >= 0x80) return std::nullopt;  // would need IDNA mapping
    if (is_forbidden_domain_byte(b)) return std::nullopt;
    ascii.push_back(lower(c));
  }
  if (ascii.empty()) return std::nullopt;
  if (ends_in_number(ascii)) return std::nullopt;  // IPv4 literal
  return ascii;
}

}  // namespace

std::string ParsedUrl::serialized_path() const {
  std::string out;
  for (const auto& seg : path) {
    out.push_back('/');
    out += seg;
  }
  return out;
}

std::string ParsedUrl::origin() const {
  std::string out = scheme + "://" + host;
  if (port) out += ":" + std::to_string(*port);
  return out;
}

std::optional<ParsedUrl> parse(std::string_view raw) {
  // Leading and trailing C0 controls and spaces are stripped; tabs and line
  // breaks anywhere are removed.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string s;
  s.reserve(raw.size());
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') s.push_back(c);

  const std::size_t n = s.size();
  auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(s[i]) : kEof; };

  ParsedUrl url;
  std::size_t i = 0;

  // Scheme.
  if (!is_alpha(at(0))) return std::nullopt;
  // The scheme is lower-cased as it is read: "HTTPS:" becomes "https".
  while (i < n &&
         (is_alpha(at(i)) || is_digit(at(i)) || at(i) == '+' || at(i) == '-' || at(i) == '.')) {
    url.scheme.push_back(lower(s[i]));
    ++i;
  }
  if (at(i) != ':') return std::nullopt;  // no scheme, and there is no base
  ++i;
  // Only the five special schemes pass; "mailto:x" gives nullopt.
  if (!is_special_network_scheme(url.scheme)) return std::nullopt;

  // Special authority slashes: any run of "/" and "\" before the authority.
  while (at(i) == '/' || at(i) == '\\') ++i;

  // Authority: the userinfo ends at the last "@" before the host ends.
  auto ends_authority = [](int c) {
    return c == kEof || c == '/' || c == '?' || c == '#' || c == '\\';
  };
  // The authority runs to the first "/", "?", "#", "\" or the end.
  std::size_t auth_end = i;
  while (!ends_authority(at(auth_end))) ++auth_end;
  std::string_view authority(s.data() + i, auth_end - i);
  auto at_sign = authority.rfind('@');
  std::string_view host_port = authority;
  if (at_sign != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at_sign);
    host_port = authority.substr(at_sign + 1);
    if (host_port.empty()) return std::nullopt;
    // An "@" inside the userinfo itself is kept, encoded.
    bool password_seen = false;
    // Only the first ":" splits the userinfo; later colons are encoded into the password, so
    // "u:p:q" gives username "u" and password "p%3Aq".
    for (char c : userinfo) {
      if (c == ':' && !password_seen) {
        password_seen = true;
        continue;
      }
      append_encoded(password_seen ? url.password : url.username, static_cast<unsigned char>(c),
                     EncodeSet::Userinfo);
    }
  }
  i = auth_end;

  // Host and port: the port begins at the first ":" outside brackets.
  std::size_t colon = std::string_view::npos;
  bool in_brackets = false;
  // A ":" inside brackets is not taken as the port separator; bracketed hosts are refused
  // afterwards anyway.
  for (std::size_t k = 0; k < host_port.size(); ++k) {
    char c = host_port[k];
    if (c == '[') in_brackets = true;
    if (c == ']') in_brackets = false;
    if (c == ':' && !in_brackets) {
      colon = k;
      break;
    }
  }
  std::string_view host_text = host_port.substr(0, colon);
  if (host_text.empty()) return std::nullopt;
  auto host = parse_host(host_text);
  if (!host) return std::nullopt;
  url.host = std::move(*host);
  if (colon != std::string_view::npos) {
    std::string_view port_text = host_port.substr(colon + 1);
    // "h:" with nothing after the colon leaves the port unset.
    if (!port_text.empty()) {
      std::uint32_t port = 0;
      for (char c : port_text) {
        if (!is_digit(c)) return std::nullopt;
        // The check after each digit keeps the value at most 65535*10+9, so it cannot overflow;
        // "65536" is refused at its last digit.
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        if (port > 65535) return std::nullopt;
      }
      if (default_port(url.scheme) != port) url.port = static_cast<std::uint16_t>(port);
    }
  }

  // Path start: a leading "/" or "\" is the first separator.
  if (at(i) == '/' || at(i) == '\\') ++i;
  std::string buffer;
  for (;; ++i) {
    int c = at(i);
    bool separator = c == '/' || c == '\\';
    // A segment ends at a separator, "?", "#" or the end.
    if (c == kEof || separator || c == '?' || c == '#') {
      // ".." removes the previous segment but never goes above the root. When nothing follows it,
      // an empty segment is added so the path ends in "/": "/a/b/.." gives ["a", ""], while
      // "/a/../b" gives ["b"].
      if (is_double_dot(buffer)) {
        if (!url.path.empty()) url.path.pop_back();
        if (!separator) url.path.emplace_back();
      } else if (is_single_dot(buffer)) {
        // "/a/." gives ["a", ""], and "/a/./b" gives ["a", "b"].
        if (!separator) url.path.emplace_back();
      } else {
        url.path.push_back(buffer);
      }
      buffer.clear();
      // After a separator, the loop's ++i moves past it. Otherwise i stays on "?", "#" or the end
      // for the steps below.
      if (separator) continue;
      break;
    }
    append_encoded(buffer, static_cast<unsigned char>(c), EncodeSet::Path);
  }

  // A "?" with nothing after it still sets query to an empty string, which differs from having no
  // query at all.
  if (at(i) == '?') {
    ++i;
    std::string query;
    while (at(i) != kEof && at(i) != '#')
      append_encoded(query, static_cast<unsigned char>(s[i++]), EncodeSet::SpecialQuery);
    url.query = std::move(query);
  }
  // The fragment runs to the end; "#" is not in the Fragment set, so a second "#" is kept as it
  // is.
  if (at(i) == '#') {
    ++i;
    std::string fragment;
    while (at(i) != kEof)
      append_encoded(fragment, static_cast<unsigned char>(s[i++]), EncodeSet::Fragment);
    url.fragment = std::move(fragment);
  }
  return url;
}

// The loop allows start equal to size, so a last piece after "&" is still read. "a=1&&b" gives
// ["a", "b"]. "+" is replaced before percent-decoding, so "x+y" gives "x y" but "x%2By" gives
// "x+y".
std::vector<std::string> form_names(std::string_view query) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start <= query.size()) {
    auto amp = query.find('&', start);
    std::string_view piece =
        query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!piece.empty()) {
      std::string name(piece.substr(0, piece.find('=')));
      for (char& c : name)
        if (c == '+') c = ' ';
      names.push_back(percent_decode(name));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return names;
}

}  // namespace veltaro::plugins::system_http::url
