// The plugin's records read and written, its error codes, the caller's role by edition, and the
// request policy: which methods, paths, queries and timeouts a role's page may ask for.
#include <array>

#include "url.hpp"
#include "veltaro/build_config.hpp"
#include "veltaro/plugins/system_http_policy.hpp"
#include "veltaro/shell/args.hpp"
#include "veltaro/support/text.hpp"
#include "veltaro/support/try.hpp"
#include "veltaro/support/uuid.hpp"

namespace veltaro::plugins::system_http {
namespace {

using support::ascii_lower;

// Maps one exact bundle identifier to a role. role_for_bundle_identifier compares the text byte
// for byte and returns the first row that matches.
struct RoleRow {
  std::string_view bundle_identifier;
  Role role;
};
// Identifiers missing from this table give no role, so system_http_caller_role refuses that caller
// with InvalidRequest.
constexpr std::array<RoleRow, 4> kEditions{{
    {"com.kestrix.veltaro.teacher", Role::Teacher},
    {"com.kestrix.veltaro.student", Role::Student},
    {"com.kestrix.veltaro.parent", Role::Parent},
    {"com.kestrix.veltaro.school", Role::School},
}};

// Compared case-sensitively through contains, so a page that sends "get" is refused.
constexpr std::array<std::string_view, 7> METHODS{"GET",   "HEAD",   "POST",   "PUT",
                                                  "PATCH", "DELETE", "OPTIONS"};
// Every role may reach the API prefix, but only the two roles in UPLOAD_ROLES may reach the
// uploads prefix. A Parent or School page asking for "/uploads/x" is therefore refused.
constexpr std::array<Role, 4> API_ROLES{Role::Teacher, Role::Student, Role::Parent, Role::School};
constexpr std::array<Role, 2> UPLOAD_ROLES{Role::Teacher, Role::Student};
// Searched for anywhere in the lowered path, so "%2E" and "%2e" are both refused. The match is on
// the raw substring, so the sequence is refused wherever it appears.
constexpr std::array<std::string_view, 4> ESCAPED_PATH_SEQUENCES{"%2e", "%2f", "%5c", "%25"};
// Matched against each lowered query name as a whole, so "Token" is refused while "my_token"
// passes.
constexpr std::array<std::string_view, 4> FORBIDDEN_QUERY_NAMES{"token", "access_token",
                                                                "authorization", "password"};
// Both prefixes end in a slash, so "/api" alone or "/apix/y" matches neither and the path is
// refused.
constexpr std::string_view kApiPrefix = "/api/";
constexpr std::string_view kUploadsPrefix = "/uploads/";

// Linear scan using ==, which lets a std::string be looked up in an array of string_view or an
// array of Role alike.
template <class Range, class T>
bool contains(const Range& range, const T& value) {
  for (const auto& v : range)
    if (v == value) return true;
  return false;
}

// ---------------------------------------------------------- record reading

std::string missing_field(std::string_view name) {
  // The wording follows the shell's other argument errors, because it reaches the page as the
  // error text.
  return "missing field `" + std::string(name) + "`";
}

std::expected<std::string, std::string> read_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return std::unexpected(shell::invalid_type_description(v, "a string"));
}

// Each entry must be a two-element array of strings. Reading stops at the first bad entry with its
// description, and duplicates and order are kept as sent.
std::expected<HeaderList, std::string> read_headers(const Json& v) {
  if (!v.is_array()) return std::unexpected(shell::invalid_type_description(v, "a sequence"));
  HeaderList out;
  out.reserve(v.size());
  for (const auto& pair : v) {
    if (!pair.is_array())
      return std::unexpected(shell::invalid_type_description(pair, "a tuple of size 2"));
    // For example, ["a","b","c"] yields "invalid length 3, expected a tuple of size 2".
    if (pair.size() != 2)
      return std::unexpected("invalid length " + std::to_string(pair.size()) +
                             ", expected a tuple of size 2");
    if (!pair[0].is_string())
      return std::unexpected(shell::invalid_type_description(pair[0], "a string"));
    if (!pair[1].is_string())
      return std::unexpected(shell::invalid_type_description(pair[1], "a string"));
    out.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  }
  return out;
}

Json write_headers(const HeaderList& headers) {
  Json out = Json::array();
  for (const auto& [name, value] : headers) out.push_back(Json::array({name, value}));
  return out;
}

// Accepts any unsigned value that fits in 16 bits, 0 included. 70000 is refused because it exceeds
// 0xFFFF.
std::optional<std::uint16_t> read_status(const Json& v) {
  auto n = support::json_u64(v);
  if (!n || *n > 0xFFFF) return std::nullopt;
  return static_cast<std::uint16_t>(*n);
}

// The fields of a response record from an object with exactly these keys,
// or from an array of the values in this order.
const Json* field(const Json& v, std::size_t index, std::string_view name) {
  if (v.is_array()) return index < v.size() ? &v[index] : nullptr;
  auto it = v.find(name);
  return it == v.end() ? nullptr : &*it;
}

template <class Head>
bool read_head_fields(const Json& v, Head& out) {
  const Json* status = field(v, 0, key::kStatus);
  const Json* status_text = field(v, 1, key::kStatusText);
  const Json* url = field(v, 2, key::kUrl);
  const Json* headers = field(v, 3, key::kHeaders);
  if (!status || !status_text || !url || !headers) return false;
  auto s = read_status(*status);
  auto h = read_headers(*headers);
  if (!s || !status_text->is_string() || !url->is_string() || !h) return false;
  out.status = *s;
  out.status_text = status_text->get<std::string>();
  out.url = url->get<std::string>();
  out.headers = std::move(*h);
  return true;
}

}  // namespace

// The return after the switch covers values outside the listed enumerators.
std::string_view code_text(SystemHttpError error) {
  switch (error) {
    case SystemHttpError::InvalidRequest:
      return kCodeInvalidRequest;
    case SystemHttpError::Cancelled:
      return kCodeCancelled;
    case SystemHttpError::Timeout:
      return kCodeTimeout;
    case SystemHttpError::Network:
      return kCodeNetwork;
    case SystemHttpError::Redirect:
      return kCodeRedirect;
    case SystemHttpError::ImageTooLarge:
      return kCodeImageTooLarge;
    case SystemHttpError::InvalidResponse:
      return kCodeInvalidResponse;
  }
  return kCodeNetwork;
}

// Only these five codes are recognised. Anything else, a non-string or a missing error key gives
// Network, and no text here yields InvalidRequest.
SystemHttpError system_http_error_code(const Json& value) {
  if (!value.is_object()) return SystemHttpError::Network;
  auto it = value.find(key::kError);
  if (it == value.end() || !it->is_string()) return SystemHttpError::Network;
  const auto& code = it->get_ref<const std::string&>();
  if (code == kCodeCancelled) return SystemHttpError::Cancelled;
  if (code == kCodeTimeout) return SystemHttpError::Timeout;
  if (code == kCodeRedirect) return SystemHttpError::Redirect;
  if (code == kCodeImageTooLarge) return SystemHttpError::ImageTooLarge;
  if (code == kCodeInvalidResponse) return SystemHttpError::InvalidResponse;
  return SystemHttpError::Network;
}

// Unknown keys are refused before any field is read. id, url, method, headers and timeoutMs are
// required, and a null bodyBase64 counts the same as an absent one.
std::expected<Request, std::string> read_request(const Json& v) {
  if (!v.is_object()) return std::unexpected(shell::invalid_type_description(v, "struct Request"));
  if (!support::has_only_fields(v, {key::kId, key::kUrl, key::kMethod, key::kHeaders,
                                    key::kBodyBase64, key::kTimeoutMs})) {
    return std::unexpected(
        std::string("unknown field, expected one of `id`, `url`, `method`, `headers`, "
                    "`bodyBase64`, `timeoutMs`"));
  }
  Request r;
  // The fields are read in this order, so a record missing both id and url reports id.
  for (auto [name, target] : {std::pair{key::kId, &r.id}, std::pair{key::kUrl, &r.url},
                              std::pair{key::kMethod, &r.method}}) {
    auto it = v.find(name);
    if (it == v.end()) return std::unexpected(missing_field(name));
    VELTARO_TRY(text, read_text(*it));
    *target = std::move(*text);
  }
  auto headers = v.find(key::kHeaders);
  if (headers == v.end()) return std::unexpected(missing_field(key::kHeaders));
  VELTARO_TRY(h, read_headers(*headers));
  r.headers = std::move(*h);
  auto body = v.find(key::kBodyBase64);
  if (body != v.end() && !body->is_null()) {
    VELTARO_TRY(text, read_text(*body));
    r.body_base64 = std::move(*text);
  }
  auto timeout = v.find(key::kTimeoutMs);
  if (timeout == v.end()) return std::unexpected(missing_field(key::kTimeoutMs));
  // Only the type is checked here. The range 1..max is enforced later by
  // check_system_http_request.
  auto ms = support::json_u64(*timeout);
  if (!ms) return std::unexpected(shell::invalid_type_description(*timeout, "u64"));
  r.timeout_ms = *ms;
  return r;
}

// bodyBase64 is always written, as null when absent, so read_request reads the record back to the
// same Request.
Json write_request(const Request& r) {
  Json out = Json::object();
  out[key::kId] = r.id;
  out[key::kUrl] = r.url;
  out[key::kMethod] = r.method;
  out[key::kHeaders] = write_headers(r.headers);
  out[key::kBodyBase64] = r.body_base64 ? Json(*r.body_base64) : Json(nullptr);
  out[key::kTimeoutMs] = r.timeout_ms;
  return out;
}

// Unlike read_stream_head, only an object with exactly these five keys is accepted. An empty body
// string is valid, which fetch_answer_text depends on when it strips the body out.
std::optional<Response> read_response(const Json& v) {
  if (!v.is_object() || !support::has_exact_fields(v, {key::kStatus, key::kStatusText, key::kUrl,
                                                       key::kHeaders, key::kBodyBase64})) {
    return std::nullopt;
  }
  Response r;
  if (!read_head_fields(v, r)) return std::nullopt;
  const Json& body = v.at(key::kBodyBase64);
  if (!body.is_string()) return std::nullopt;
  r.body_base64 = body.get<std::string>();
  return r;
}

// Takes either an object with exactly the four head keys or an array of exactly four values in
// field order. An array of five is refused.
std::optional<StreamHead> read_stream_head(const Json& v) {
  if (v.is_object()) {
    if (!support::has_exact_fields(v, {key::kStatus, key::kStatusText, key::kUrl, key::kHeaders}))
      return std::nullopt;
  } else if (!v.is_array() || v.size() != 4) {
    return std::nullopt;
  }
  StreamHead h;
  if (!read_head_fields(v, h)) return std::nullopt;
  return h;
}

Json write_response(const Response& r) {
  Json out = Json::object();
  out[key::kStatus] = r.status;
  out[key::kStatusText] = r.status_text;
  out[key::kUrl] = r.url;
  out[key::kHeaders] = write_headers(r.headers);
  out[key::kBodyBase64] = r.body_base64;
  return out;
}

Json write_stream_head(const StreamHead& h) {
  Json out = Json::object();
  out[key::kStatus] = h.status;
  out[key::kStatusText] = h.status_text;
  out[key::kUrl] = h.url;
  out[key::kHeaders] = write_headers(h.headers);
  return out;
}

std::string_view role_text(Role role) {
  switch (role) {
    case Role::Teacher:
      return "teacher";
    case Role::Student:
      return "student";
    case Role::Parent:
      return "parent";
    case Role::School:
      return "school";
  }
  // Reached only for values outside the four enumerators.
  return "";
}

std::optional<Role> role_for_bundle_identifier(std::string_view bundle_identifier) {
  for (const auto& row : kEditions)
    if (row.bundle_identifier == bundle_identifier) return row.role;
  return std::nullopt;
}

// Refused unless a window exists, its label is the main window's, and the bundle identifier is in
// kEditions. Each of these failures gives the same InvalidRequest.
std::expected<Role, SystemHttpError> system_http_caller_role(const shell::Window* window,
                                                             std::string_view bundle_identifier) {
  if (window == nullptr || window->label() != kMainWindowLabel)
    return std::unexpected(SystemHttpError::InvalidRequest);
  auto role = role_for_bundle_identifier(bundle_identifier);
  if (!role) return std::unexpected(SystemHttpError::InvalidRequest);
  return *role;
}

bool is_valid_request_id(std::string_view text) { return support::is_request_id(text); }

// Every refusal is InvalidRequest, so the page cannot tell which check failed.
std::expected<void, SystemHttpError> check_system_http_request(const Request& r, Role role,
                                                               std::uint64_t max_timeout_ms) {
  const auto refuse = std::unexpected(SystemHttpError::InvalidRequest);
  if (!is_valid_request_id(r.id)) return refuse;
  // Both bounds are inclusive. With a maximum of 30000, timeouts 1 and 30000 pass while 0 and
  // 30001 fail.
  if (r.timeout_ms < 1 || r.timeout_ms > max_timeout_ms) return refuse;
  if (!contains(METHODS, r.method)) return refuse;

  auto parsed = url::parse(r.url);
  if (!parsed) return refuse;
  // The role test uses the path as the URL parser serialises it, while the byte scan below uses
  // the raw text.
  const std::string path = parsed->serialized_path();
  const bool path_allowed = (contains(API_ROLES, role) && path.starts_with(kApiPrefix)) ||
                            (contains(UPLOAD_ROLES, role) && path.starts_with(kUploadsPrefix));
  // The origin must equal the build's service origin exactly, so any other scheme, host or port is
  // refused.
  if (parsed->origin() != build::SERVICE_ORIGIN) return refuse;
  if (!parsed->username.empty() || !parsed->password.empty() || parsed->fragment) return refuse;
  if (!path_allowed) return refuse;
  // An empty segment anywhere is refused; for example "/api//x".
  if (path.find("//") != std::string::npos) return refuse;
  const std::string lowered = ascii_lower(path);
  for (auto seq : ESCAPED_PATH_SEQUENCES)
    if (lowered.find(seq) != std::string::npos) return refuse;
  // The text as the page sent it: no spaces or controls anywhere, no "\".
  for (char c : r.url) {
    auto b = static_cast<unsigned char>(c);
    // Below 0x21 covers the space and every control byte, and 0x5C is the backslash. Bytes of 0x7F
    // and above are not refused by this loop.
    if (b < 0x21 || b == 0x5C) return refuse;
  }
  // Each name from the query's form pairs is lowered before the lookup, so "Access_Token" is
  // refused too.
  if (parsed->query) {
    for (const auto& name : url::form_names(*parsed->query))
      if (contains(FORBIDDEN_QUERY_NAMES, ascii_lower(name))) return refuse;
  }
  return {};
}

}  // namespace veltaro::plugins::system_http
