#pragma once
// Share: the second flavour of the export machinery. A share session is an
// export session of kind share in the same single slot. The bridge is asked
// through `share_exchange`, which hands it a commit through which it makes
// the prepare and present transitions at the moment it acts; every reply
// is screened for size and depth before it is read, and any reply that
// says "mayHaveShared" for the operation's key raises the flag for good.
// Every answer carries version 1 and family "share", and only share's own
// fixed messages.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "veltaro/core/native_export.hpp"
#include "veltaro/core/native_export_share_screen.hpp"

namespace veltaro::core::native_export {

inline constexpr std::uint8_t kShareVersion = 1;

std::string_view share_error_message(ExportErrorCode code);

// An export error, and the operation it is about when there is one.
struct ShareFailure {
  ExportError error;
  std::shared_ptr<ExportSession> session;
};
// The rejection value of every share command.
shell::Json to_share_error(const ShareFailure& failure);

// The key of a reply read loosely (version 1, family "share", a key of two
// canonical ids); nothing else of the reply is looked at.
std::optional<LiveKey> parse_share_reply_key(const shell::Json& reply);

[[nodiscard]] std::expected<void, ExportError> ensure_share_enabled(NativeExportBroker& broker);
[[nodiscard]] std::expected<void, ExportError> ensure_share_current(
    NativeExportBroker& broker, const std::shared_ptr<ExportSession>& session);

shell::Json share_capabilities_record();

rt::Task<void> native_share_capabilities(shell::Invoke inv);
rt::Task<void> native_share_begin(shell::Invoke inv);
rt::Task<void> native_share_prepare(shell::Invoke inv);
rt::Task<void> native_share_status(shell::Invoke inv);
rt::Task<void> native_share_present(shell::Invoke inv);
rt::Task<void> native_share_cancel(shell::Invoke inv);

}  // namespace veltaro::core::native_export
