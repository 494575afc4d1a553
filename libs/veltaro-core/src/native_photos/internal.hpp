#pragma once
// What the photo and camera files share: the session machinery the
// commands drive and the checks of what the bridge answers.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "veltaro/core/native_photos.hpp"
#include "veltaro/support/try.hpp"

namespace veltaro::core::native_photos {

using shell::Invoke;
using shell::Json;
using support::Uuid;
using Code = PhotoErrorCode;
using bridged::read_live_key;

namespace detail {

using BrokerPtr = std::shared_ptr<MediaBroker>;
using SessionPtr = std::shared_ptr<PhotoSession>;
template <class T>
using Result = std::expected<T, Code>;
using StepClaim = bridged::StepClaim<PhotoSession>;

// ------------------------------------------------------------------ checks

// 36 characters, a non-nil UUID, equal to its canonical text once ASCII
// letters are lower-cased.
[[nodiscard]] std::optional<Uuid> session_id(std::string_view text);
bool key_matches(std::string_view operation_id, std::string_view generation, const LiveKey& key);
// The checks of a read result; any failure loses the result.
bool read_result_sound(const PhotoReadResult& result, const LiveKey& key, const PhotoFile& kept,
                       PhotoKind kind, std::vector<std::uint8_t>& bytes);

// ------------------------------------------------------- session machinery

[[nodiscard]] Result<std::shared_ptr<PhotoBridge>> enabled_check(MediaBroker& broker);
KeyTexts key_texts(const LiveKey& key);
// Still the broker's current, live session: active, before its deadline,
// the host clock before its host deadline, and still in the slot.
bool photo_live_check(MediaBroker& broker, const SessionPtr& session);
// Ends the session with `phase` unless it already ended, empties its files
// and sends the one native cancel. True when this call is the one that
// ended it. Never call with `slot` or the session's `state` held.
bool finish_photo_session(const BrokerPtr& broker, const SessionPtr& session, PhotoPhase phase);
void spawn_expiry(const BrokerPtr& broker, const SessionPtr& session);
// The command's claim of the session's step; busy while another holds it.
[[nodiscard]] Result<StepClaim> claim_step(SessionPtr session);
[[nodiscard]] Result<SessionPtr> find_photo_session(MediaBroker& broker,
                                                    std::string_view operation_id,
                                                    std::string_view generation);
[[nodiscard]] Result<Json> photo_session_receipt(PhotoSession& session);
// One request on the bridge, bounded by `bound` and the session's deadline.
[[nodiscard]] rt::Task<Result<PhotoReply>> native_step(BrokerPtr broker, SessionPtr session,
                                                       PhotoRequest request,
                                                       rt::Clock::duration bound);
// Validates a report of the bridge and moves the session by it.
[[nodiscard]] Result<Json> apply_photo_report(MediaBroker& broker, const SessionPtr& session,
                                              const PhotoReport& report);

}  // namespace detail
}  // namespace veltaro::core::native_photos
