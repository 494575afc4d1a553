// Turning the transport's result text into the page's answer text. A large
// body stays in the one buffer the transport filled: its Base64 is found in
// place, the small rest of the record is read by the strict reader, and the
// answer is written around the Base64 inside that same buffer.
#include <cstring>

#include "registry.hpp"
#include "veltaro/support/try.hpp"

namespace veltaro::plugins::system_http {
namespace {

constexpr std::size_t npos = std::string_view::npos;

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_ws(std::string_view t, std::size_t i) {
  while (i < t.size() && is_ws(t[i])) ++i;
  return i;
}

// From an opening quote to just past its closing quote; npos when unclosed.
std::size_t skip_string(std::string_view t, std::size_t i) {
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') {
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return npos;
}

// Past one value. Only its extent is found here; whether it is sound JSON
// is the strict reader's question afterwards.
std::size_t skip_value(std::string_view t, std::size_t i) {
  if (i >= t.size()) return npos;
  if (t[i] == '"') return skip_string(t, i);
  if (t[i] == '{' || t[i] == '[') {
    int depth = 0;
    while (i < t.size()) {
      const char c = t[i];
      if (c == '"') {
        i = skip_string(t, i);
        if (i == npos) return npos;
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
      ++i;
    }
    return npos;
  }
  while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && !is_ws(t[i])) ++i;
  return i;
}

// Printable ASCII without a backslash: a JSON string body that means exactly
// its bytes (Base64 always is one).
bool is_plain(std::string_view s) {
  bool ok = true;
  for (unsigned char c : s) ok &= c >= 0x20 && c < 0x7F && c != '\\';
  return ok;
}

struct Span {
  std::size_t begin, end;  // the string's contents, quotes excluded
};

// The contents of the top-level member "bodyBase64" when it is a plain
// string in a JSON object; nothing when the text is anything else (the
// whole text then goes through the strict reader).
std::optional<Span> find_plain_body(std::string_view t) {
  std::size_t i = skip_ws(t, 0);
  if (i >= t.size() || t[i] != '{') return std::nullopt;
  ++i;
  std::optional<Span> found;
  for (;;) {
    i = skip_ws(t, i);
    if (i >= t.size() || t[i] != '"') return std::nullopt;
    const std::size_t key_end = skip_string(t, i);
    if (key_end == npos) return std::nullopt;
    const std::string_view name = t.substr(i + 1, key_end - i - 2);
    i = skip_ws(t, key_end);
    if (i >= t.size() || t[i] != ':') return std::nullopt;
    i = skip_ws(t, i + 1);
    if (name == key::kBodyBase64 && i < t.size() && t[i] == '"') {
      if (found) return std::nullopt;  // twice: the strict reader refuses it
      const void* q = std::memchr(t.data() + i + 1, '"', t.size() - i - 1);
      if (q == nullptr) return std::nullopt;
      const auto close = static_cast<std::size_t>(static_cast<const char*>(q) - t.data());
      if (!is_plain(t.substr(i + 1, close - i - 1))) return std::nullopt;
      found = Span{i + 1, close};
      i = close + 1;
    } else {
      i = skip_value(t, i);
      if (i == npos) return std::nullopt;
    }
    i = skip_ws(t, i);
    if (i < t.size() && t[i] == ',') {
      ++i;
      continue;
    }
    if (i < t.size() && t[i] == '}') break;
    return std::nullopt;
  }
  if (skip_ws(t, i + 1) != t.size()) return std::nullopt;
  return found;
}

std::expected<Response, SystemHttpError> read_result(std::string_view text) {
  auto json = support::parse_json_strict(text);
  if (!json) return std::unexpected(SystemHttpError::Network);
  if (json->is_object() && json->contains(key::kError))
    return std::unexpected(system_http_error_code(*json));
  auto response = read_response(*json);
  if (!response) return std::unexpected(SystemHttpError::Network);
  return std::move(*response);
}

std::string write_text(const Response& response) {
  return write_response(response).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::expected<std::string, SystemHttpError> fetch_answer_text(std::string result) {
  try {
    const auto body = find_plain_body(result);
    if (!body) {
      VELTARO_TRY(response, read_result(result));
      return write_text(*response);
    }

    // The record without its body, read strictly; the body is plain text.
    std::string rest;
    rest.reserve(result.size() - (body->end - body->begin));
    rest.append(result, 0, body->begin);
    rest.append(result, body->end);
    VELTARO_TRY(response, read_result(rest));
    if (!response->body_base64.empty()) return std::unexpected(SystemHttpError::Network);

    // Written with an empty body, the answer ends in `"bodyBase64":""}`:
    // the Base64 goes between those two quotes.
    std::string head = write_text(*response);
    head.resize(head.size() - 2);
    const std::size_t length = body->end - body->begin;
    if (head.size() > body->begin) {
      std::string out;
      out.reserve(head.size() + length + 2);
      out += head;
      out.append(result, body->begin, length);
      out += "\"}";
      return out;
    }
    // In place: the answer's head is no longer than what stood before the
    // body, so the body moves towards the front and nothing grows.
    std::memmove(result.data() + head.size(), result.data() + body->begin, length);
    std::memcpy(result.data(), head.data(), head.size());
    result.resize(head.size() + length);
    result += "\"}";
    return result;
  } catch (const Json::exception&) {
    return std::unexpected(SystemHttpError::Network);
  }
}

}  // namespace veltaro::plugins::system_http
