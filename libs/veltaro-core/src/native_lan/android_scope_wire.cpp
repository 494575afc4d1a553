/*
 * Validates JSON replies from the Android host bridge. `parse_android_reply` parses strictly, and
 * `check_reply_envelope` matches version 1, the operation key, the ticket and the stage against
 * the expected values and yields `jobMayHaveStarted`. After that, the top-level fields must be
 * exactly the listed set, and the result name is looked up in `kResults`. For an `ok` result,
 * `read_payload` applies the stage's own payload rules. Stage and result enums are converted to
 * and from positions in `kStages` and `kResults`, so those tables follow the enum order.
 */
#include "veltaro/core/native_lan/android_scope_wire.hpp"

#include <algorithm>
#include <array>

#include "veltaro/core/host_clock.hpp"
#include "veltaro/core/system_sha256.hpp"
#include "veltaro/support/base64.hpp"
#include "veltaro/support/text.hpp"
#include "veltaro/support/uuid.hpp"

namespace veltaro::core::native_lan {
namespace {

using support::Json;

// `host_stage_name` indexes this table by the `HostStage` value, and each reply's `stage` text
// must equal that name.
constexpr std::array<std::string_view, 6> kStages{"begin", "prepare",  "revalidate",
                                                  "post",  "document", "cancel"};
// A result's position here is read back as its `HostResult` value, so index 0 is the value
// `parse_android_reply` compares against `HostResult::Ok`.
constexpr std::array<std::string_view, 5> kResults{"ok", "retired", "httpRejected",
                                                   "invalidResponse", "unavailable"};

bool text_equals(const Json& v, std::string_view want) {
  return v.is_string() && v.get_ref<const std::string&>() == want;
}

// A canonical version-4 id (RFC 4122 variant) equal to the expected one.
bool uuid_field(const Json& v, std::string_view want) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  // The variant nibble (the 20th character) must be 8, 9, a or b.
  const bool rfc4122 =
      s.size() == 36 && (s[19] == '8' || s[19] == '9' || s[19] == 'a' || s[19] == 'b');
  // The id must equal `want` character for character, so a `want` that is not itself in canonical
  // lowercase form can never match.
  return support::is_canonical_v4(s) && rfc4122 && s == want;
}

// Only JSON integers are accepted. An unsigned value above `INT64_MAX` yields `nullopt` rather
// than wrapping, and since `nullopt` compares unequal to any number, checks such as `!= 201`
// reject a missing or non-integer status.
std::optional<std::int64_t> exact_integer(const Json& v) {
  if (!support::is_json_integer(v)) return std::nullopt;
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  return v.get<std::int64_t>();
}

std::optional<HeaderMap> read_headers(const Json& v) {
  // The count is checked before `reserve`, so an oversized array never drives the allocation.
  if (!v.is_array() || v.size() > kMaxResponseHeaders) return std::nullopt;
  HeaderList list;
  list.reserve(v.size());
  for (const auto& entry : v) {
    if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() || !entry[1].is_string()) {
      return std::nullopt;
    }
    list.emplace_back(entry[0].get<std::string>(), entry[1].get<std::string>());
  }
  HeaderMap map;
  // A truthy return means a header was rejected, and a single bad header rejects the whole
  // payload.
  if (validate_response_headers_into(list, map)) return std::nullopt;
  return map;
}

std::optional<HostPayload> read_payload(const Json& p, HostStage stage) {
  if (!p.is_object()) return std::nullopt;
  switch (stage) {
    case HostStage::Begin: {
      if (!support::has_exact_fields(p, {"deadlineElapsedRealtimeNanoseconds",
                                         "submitDeadlineElapsedRealtimeNanoseconds"})) {
        return std::nullopt;
      }
      const auto deadline = parse_decimal_field(p, "deadlineElapsedRealtimeNanoseconds");
      const auto submit = parse_decimal_field(p, "submitDeadlineElapsedRealtimeNanoseconds");
      // The submit deadline may equal the overall deadline but not exceed it. With a deadline of
      // 5000, a submit of 5000 passes and 5001 fails.
      if (!deadline || !submit || *submit > *deadline) return std::nullopt;
      return HostBeginPayload{*deadline, *submit};
    }
    case HostStage::Cancel:
      if (!support::has_exact_fields(p, {"cancelled"}) || !p["cancelled"].is_boolean()) {
        return std::nullopt;
      }
      return HostCancelPayload{p["cancelled"].get<bool>()};
    case HostStage::Post: {
      if (!support::has_exact_fields(p, {"status", "headers"}) ||
          exact_integer(p["status"]) != 201) {
        return std::nullopt;
      }
      auto headers = read_headers(p["headers"]);
      if (!headers) return std::nullopt;
      return HostPostPayload{std::move(*headers)};
    }
    case HostStage::Prepare:
    case HostStage::Revalidate:
    case HostStage::Document: {
      if (!support::has_exact_fields(
              p, {"status", "headers", "byteLength", "sha256", "contentBase64"}) ||
          exact_integer(p["status"]) != 200) {
        return std::nullopt;
      }
      // Document replies get their own size cap, and prepare and revalidate share the capabilities
      // cap.
      const std::size_t limit =
          stage == HostStage::Document ? kHostDocumentLimit : kHostCapabilitiesLimit;
      const auto length = exact_integer(p["byteLength"]);
      if (!length || *length < 1 || static_cast<std::uint64_t>(*length) > limit)
        return std::nullopt;
      const auto n = static_cast<std::size_t>(*length);
      const auto& b64 = p["contentBase64"];
      const auto& sha = p["sha256"];
      if (!b64.is_string() || !sha.is_string()) return std::nullopt;
      const auto& text = b64.get_ref<const std::string&>();
      const auto& digest = sha.get_ref<const std::string&>();
      // The base64 length must match the declared length before any decoding. For `n` = 5,
      // 4*((5+2)/3) gives 8 characters. The digest must be 64 lowercase hex characters.
      if (text.size() != 4 * ((n + 2) / 3) || digest.size() != 64 ||
          !support::is_lower_hex(digest)) {
        return std::nullopt;
      }
      auto headers = read_headers(p["headers"]);
      if (!headers) return std::nullopt;
      // The strict decoder accepts only the canonical encoding of its bytes.
      auto content = support::base64_decode(text);
      // 8 characters of base64 can decode to 4, 5 or 6 bytes, so the decoded size is checked
      // against `n` again.
      if (!content || content->size() != n) return std::nullopt;
      // The digest is compared as text with the hash of the decoded bytes.
      if (sha256_hex(*content) != digest) return std::nullopt;
      return HostContentPayload{std::move(*headers), std::move(*content), digest};
    }
  }
  // Reached only for a stage value outside the listed cases.
  return std::nullopt;
}

}  // namespace

// There is no range check: `stage` must be a valid enum value, or the index runs past the table.
std::string_view host_stage_name(HostStage stage) {
  return kStages[static_cast<std::size_t>(stage)];
}
std::string_view host_result_name(HostResult result) {
  return kResults[static_cast<std::size_t>(result)];
}

// A missing field, a non-string value or a non-object `object` all yield `nullopt`.
std::optional<std::uint64_t> parse_decimal_field(const Json& object, std::string_view name) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  // 1 to 19 digits, no leading zero, below 2^63: the host deadline rule.
  return parse_signed_range_deadline(it->get_ref<const std::string&>());
}

// Returns `nullopt` on any mismatch. Fields other than the ones checked here are left to the
// caller. The key object must hold exactly `operationID` and `generation`, and each must be a
// canonical v4 id equal to the expected value.
std::optional<bool> check_reply_envelope(const HostKey& key, std::string_view ticket,
                                         HostStage stage, const Json& reply) {
  if (!reply.is_object()) return std::nullopt;
  const auto field = [&](std::string_view name) -> const Json* {
    const auto it = reply.find(name);
    return it == reply.end() ? nullptr : &*it;
  };
  const Json* version = field("version");
  if (!version || exact_integer(*version) != 1) return std::nullopt;
  const Json* k = field("key");
  if (!k || !support::has_exact_fields(*k, {"operationID", "generation"}) ||
      !uuid_field((*k)["operationID"], key.operation_id) ||
      !uuid_field((*k)["generation"], key.generation)) {
    return std::nullopt;
  }
  const Json* t = field("ticket");
  if (!t || !uuid_field(*t, ticket)) return std::nullopt;
  const Json* s = field("stage");
  if (!s || !text_equals(*s, host_stage_name(stage))) return std::nullopt;
  const Json* flag = field("jobMayHaveStarted");
  if (!flag || !flag->is_boolean()) return std::nullopt;
  return flag->get<bool>();
}

std::optional<AndroidReply> parse_android_reply(std::string_view text, const HostKey& key,
                                                std::string_view ticket, HostStage stage) {
  Json json;
  // A truthy return means the text was not strict JSON.
  if (support::parse_json_strict_into(text, json)) return std::nullopt;
  const auto flag = check_reply_envelope(key, ticket, stage, json);
  if (!flag) return std::nullopt;
  // The envelope check runs first and accepts extra fields, and this exact-set check then rejects
  // them.
  if (!support::has_exact_fields(
          json, {"version", "key", "ticket", "stage", "result", "jobMayHaveStarted", "payload"})) {
    return std::nullopt;
  }
  const auto& result = json["result"];
  const auto& payload = json["payload"];
  if (!result.is_string()) return std::nullopt;
  const auto at = std::find(kResults.begin(), kResults.end(), result.get_ref<const std::string&>());
  if (at == kResults.end()) return std::nullopt;
  AndroidReply reply;
  reply.result = static_cast<HostResult>(at - kResults.begin());
  reply.job_may_have_started = *flag;
  // For any non-`ok` result, the payload must be JSON null, and the reply carries no payload.
  if (reply.result != HostResult::Ok) {
    if (!payload.is_null()) return std::nullopt;
    return reply;
  }
  auto p = read_payload(payload, stage);
  if (!p) return std::nullopt;
  reply.payload = std::move(*p);
  return reply;
}

}  // namespace veltaro::core::native_lan
