#pragma once
// Status codes of the keychain, numbered as the keychain numbers them, so the
// store above can map them without knowing which backend produced them.
#include <cstdint>

namespace veltaro::keychain {

using Status = std::int32_t;

inline constexpr Status errSecSuccess = 0;
// The operation needs user interaction, which this layer never allows; also
// what a locked item or collection answers.
inline constexpr Status errSecInteractionNotAllowed = -25308;
// No keychain to talk to (no Secret Service on the bus, or no bus at all).
inline constexpr Status errSecNotAvailable = -25291;
inline constexpr Status errSecMissingEntitlement = -34018;
inline constexpr Status errSecAuthFailed = -25293;
inline constexpr Status errSecUserCanceled = -128;
inline constexpr Status errSecNoAccessForItem = -25243;
inline constexpr Status errSecDecode = -26275;
inline constexpr Status errSecItemNotFound = -25300;
inline constexpr Status errSecDuplicateItem = -25299;
inline constexpr Status errSecNoDefaultKeychain = -25307;
inline constexpr Status errSecParam = -50;
// A failure of the service or of the transport to it (time-out, dropped
// connection, malformed reply): nothing is known about the item.
inline constexpr Status errSecInternalComponent = -2070;

}  // namespace veltaro::keychain
