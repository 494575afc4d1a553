#pragma once
// The replies a mobile (Android) host sends for the LAN work it performs on
// the core's behalf. A reply is used whole or not at all: any rule broken
// refuses the entire reply.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "veltaro/core/native_lan/scan.hpp"
#include "veltaro/support/json.hpp"

namespace veltaro::core::native_lan {

enum class HostStage : std::uint8_t { Begin, Prepare, Revalidate, Post, Document, Cancel };
// "begin", "prepare", "revalidate", "post", "document", "cancel".
std::string_view host_stage_name(HostStage stage);

enum class HostResult : std::uint8_t { Ok, Retired, HttpRejected, InvalidResponse, Unavailable };
// "ok", "retired", "httpRejected", "invalidResponse", "unavailable".
std::string_view host_result_name(HostResult result);

struct HostKey {
  std::string operation_id;
  std::string generation;
};

struct HostBeginPayload {
  std::uint64_t deadline_ns = 0;
  std::uint64_t submit_deadline_ns = 0;
};
struct HostCancelPayload {
  bool cancelled = false;
};
struct HostPostPayload {
  HeaderMap headers;
};
struct HostContentPayload {
  HeaderMap headers;
  std::vector<std::uint8_t> content;
  std::string sha256;
};
using HostPayload = std::variant<std::monostate, HostBeginPayload, HostCancelPayload,
                                 HostPostPayload, HostContentPayload>;

struct AndroidReply {
  HostResult result = HostResult::Unavailable;
  bool job_may_have_started = false;
  HostPayload payload;  // monostate unless result is Ok
};

inline constexpr std::size_t kHostCapabilitiesLimit = 1'048'576;
inline constexpr std::size_t kHostDocumentLimit = 12'582'912;

// A text of 1 to 19 ASCII digits, no leading "0", at most 2^63 - 1.
std::optional<std::uint64_t> parse_decimal_field(const support::Json& object,
                                                 std::string_view name);

// The envelope's checks (version, key, ticket, stage, flag); answers the
// flag, or nothing when the envelope is invalid.
std::optional<bool> check_reply_envelope(const HostKey& key, std::string_view ticket,
                                         HostStage stage, const support::Json& reply);

// The whole reply, or nothing when any rule is broken.
std::optional<AndroidReply> parse_android_reply(std::string_view text, const HostKey& key,
                                                std::string_view ticket, HostStage stage);

}  // namespace veltaro::core::native_lan
