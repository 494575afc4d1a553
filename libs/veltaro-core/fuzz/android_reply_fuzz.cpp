// Any reply a mobile host may send for a LAN step: the reader takes it whole
// or refuses it, never crashes, and a reply it takes keeps every rule the
// payload of its stage has. The first byte chooses the stage.
#include <cstdlib>
#include <string_view>
#include <variant>

#include "veltaro/core/native_lan/android_scope_wire.hpp"
#include "veltaro/core/system_sha256.hpp"

using namespace veltaro::core::native_lan;

namespace {

// The same key and ticket go to every parse, so between inputs only the stage byte and the reply
// text vary.
const HostKey kKey{"2b7e1516-28ae-4d2a-a6f7-15880934cf4f", "3c8f2627-39bf-4e3b-87a8-26991a45d050"};
constexpr std::string_view kTicket = "4d903738-4ac0-4f4c-98b9-37aa2b56e161";

// Aborts, which the fuzzer reports as a crash, when the count, an empty or overlong name, or the
// summed name and value bytes break a limit.
void check_headers(const HeaderMap& headers) {
  if (headers.size() > kMaxResponseHeaders) std::abort();
  std::size_t total = 0;
  for (const auto& [name, value] : headers) {
    if (name.empty() || name.size() > kMaxHeaderNameBytes) std::abort();
    total += name.size() + value.size();
  }
  if (total > kMaxHeaderBytes) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The remainder 0 to 5 picks the stage, e.g. a first byte of 7 gives stage 1; the rest of the
  // bytes are the reply text.
  const auto stage = static_cast<HostStage>(data[0] % 6);
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto reply = parse_android_reply(text, kKey, kTicket, stage);
  if (!reply) return 0;
  // A reply that is not Ok must carry no payload.
  if (reply->result != HostResult::Ok) {
    if (!std::holds_alternative<std::monostate>(reply->payload)) std::abort();
    return 0;
  }
  // std::get throws when the payload does not hold the stage's alternative, and the fuzzer reports
  // that as a crash too.
  switch (stage) {
    case HostStage::Begin: {
      const auto& p = std::get<HostBeginPayload>(reply->payload);
      constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
      // Requires 1 ≤ submit deadline ≤ deadline < 2^63.
      if (p.submit_deadline_ns < 1 || p.submit_deadline_ns > p.deadline_ns ||
          p.deadline_ns >= kLimit) {
        std::abort();
      }
      break;
    }
    case HostStage::Cancel:
      (void)std::get<HostCancelPayload>(reply->payload);
      break;
    case HostStage::Post:
      check_headers(std::get<HostPostPayload>(reply->payload).headers);
      break;
    case HostStage::Prepare:
    case HostStage::Revalidate:
    case HostStage::Document: {
      const auto& p = std::get<HostContentPayload>(reply->payload);
      // Content must be non-empty, within the document limit for Document or the capabilities
      // limit otherwise, and hash to the SHA-256 hex the reply gives.
      const std::size_t limit =
          stage == HostStage::Document ? kHostDocumentLimit : kHostCapabilitiesLimit;
      check_headers(p.headers);
      if (p.content.empty() || p.content.size() > limit ||
          veltaro::core::sha256_hex(p.content) != p.sha256) {
        std::abort();
      }
      break;
    }
  }
  return 0;
}
