#pragma once
// The screening every share reply passes before it is read: bounded depth,
// entry counts, key and text lengths, and one budget for the whole value.
// A pure function of the value, free of the session machinery, so the
// fuzzing harnesses build it on its own.
#include <cstddef>

#include "veltaro/support/json.hpp"

namespace veltaro::core::native_export {

// Reply limits.
inline constexpr std::size_t kShareMaxDepth = 8;
inline constexpr std::size_t kShareMaxEntries = 16;
inline constexpr std::size_t kShareMaxKeyBytes = 64;
inline constexpr std::size_t kShareMaxTextBytes = 1024;
inline constexpr std::size_t kShareReplyBudget = 16384;
bool screen_share_reply(const support::Json& reply);

}  // namespace veltaro::core::native_export
