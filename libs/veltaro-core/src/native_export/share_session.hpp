#pragma once
// The share session below its commands: the step with its commit, what a
// status report may change, and the status receipt.
#include <memory>

#include "internal.hpp"
#include "veltaro/core/native_export_share.hpp"

namespace veltaro::core::native_export::detail {

// What a step's commit records: the staged content's length and digest, or
// the ticket a presentation claims.
struct CommitPayload {
  std::uint64_t byte_length = 0;
  std::string sha256;
  std::string ticket;
};

// One share step: the commit the bridge may run while the step waits, the
// bounded call and what its reply does to the operation.
[[nodiscard]] rt::Task<std::expected<shell::Json, ExportError>> run_share_step(
    std::shared_ptr<NativeExportBroker> broker, std::shared_ptr<ExportSession> session,
    ExportRequest request, CommitKind kind, CommitPayload payload);

// Ends the operation as the error says (a busy answer leaves it) and answers
// the error with the operation's may-have-shared flag.
ExportError end_share_on_error(NativeExportBroker& broker,
                               const std::shared_ptr<ExportSession>& session, ExportError e);

// What a status receipt says.
struct ShareSnapshot {
  LiveKey key;
  std::optional<ExportDocument> document;
  SharePhase phase = SharePhase::Reserved;
  std::optional<std::string> ticket;
  std::optional<ExportMetadata> metadata;
  bool may_have_shared = false;
  std::uint64_t remaining_ms = 0;
};

shell::Json write_share_status_receipt(const ShareSnapshot& s);

// The session's status now, after the expiry the clocks call for.
[[nodiscard]] std::expected<ShareSnapshot, ExportError> refresh_share_status(
    NativeExportBroker& broker, const std::shared_ptr<ExportSession>& session);

// Applies a bridge's status report to the operation, or refuses it.
[[nodiscard]] std::expected<void, ExportError> apply_share_status(
    NativeExportBroker& broker, const std::shared_ptr<ExportSession>& session,
    ShareWireStatus report);

}  // namespace veltaro::core::native_export::detail
