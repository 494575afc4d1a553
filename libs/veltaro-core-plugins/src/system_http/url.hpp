#pragma once
// The WHATWG URL parser, for absolute URLs of the special network schemes
// ("http", "https", "ws", "wss", "ftp"), which is all the request policy
// needs: every URL it admits must have the service host's HTTPS origin.
//
// Within those schemes it follows the standard: tabs and line breaks are
// removed and surrounding spaces and controls stripped, the scheme and host
// are lower-cased, a default port is dropped, "." and ".." segments
// (also written "%2e") are resolved, and userinfo, path, query and fragment
// are percent-encoded with their sets. Two kinds of host are reported as
// not parsed because no service host can be one: IP literals, and names
// that need international (IDNA) mapping.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltaro::plugins::system_http::url {

struct ParsedUrl {
  std::string scheme;  // lower case, without ":"
  std::string username;
  std::string password;
  std::string host;                   // lower-case ASCII domain
  std::optional<std::uint16_t> port;  // absent when default or not given
  std::vector<std::string> path;      // segments, percent-encoded
  std::optional<std::string> query;   // without "?", percent-encoded
  std::optional<std::string> fragment;

  std::string serialized_path() const;
  // scheme "://" host, and ":" port when one is kept.
  std::string origin() const;
};

[[nodiscard]] std::optional<ParsedUrl> parse(std::string_view input);

// application/x-www-form-urlencoded names of a query: split at "&", empty
// pieces skipped, the name before the first "=", "+" read as a space,
// percent-escapes decoded.
std::vector<std::string> form_names(std::string_view query);

}  // namespace veltaro::plugins::system_http::url
