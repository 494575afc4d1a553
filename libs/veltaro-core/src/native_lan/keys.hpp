/*
 * String keys and values shared across the LAN commands, declared inline constexpr so every
 * translation unit that includes the header refers to one definition. The probe command reads its
 * ticket argument under kKeyTicket, and its answer uses the operation, generation, ticket, xml,
 * sha256 and byteLength keys. Because a page reads these spellings from the answers, renaming one
 * changes the wire format.
 */
#pragma once
// The keys of the LAN family's answers and arguments, and the window its
// commands answer: shared by the commands and the records below them.
#include <string_view>

namespace veltaro::core::native_lan::detail {

// Label of the window whose commands these keys serve; the probe also checks that this main window
// is in the foreground before and during its request.
inline constexpr std::string_view kMainWindowLabel = "main";
// Field name for the broker, kept apart from the answer keys below.
inline constexpr std::string_view kBrokerField = "broker";
inline constexpr std::string_view kKeyOperationId = "operationId";
inline constexpr std::string_view kKeyGeneration = "generation";
inline constexpr std::string_view kKeyTicket = "ticket";
inline constexpr std::string_view kKeyAddress = "address";
inline constexpr std::string_view kKeyRemainingMs = "remainingMs";
inline constexpr std::string_view kKeyPlatform = "platform";
inline constexpr std::string_view kKeyHardwareValidated = "hardwareValidated";
inline constexpr std::string_view kKeyLimitations = "limitations";
inline constexpr std::string_view kKeyName = "name";
inline constexpr std::string_view kKeyWidth = "width";
inline constexpr std::string_view kKeyHeight = "height";
inline constexpr std::string_view kKeyPort = "port";
inline constexpr std::string_view kKeyInterfaceIndex = "interfaceIndex";
inline constexpr std::string_view kKeySource = "source";
inline constexpr std::string_view kKeyCapabilityState = "capabilityState";
inline constexpr std::string_view kKeyDevices = "devices";
inline constexpr std::string_view kKeyTruncated = "truncated";
inline constexpr std::string_view kKeyVersion = "version";
inline constexpr std::string_view kKeyBeginImplemented = "beginImplemented";
inline constexpr std::string_view kKeyDiscoveryImplemented = "discoveryImplemented";
inline constexpr std::string_view kKeyManualTargetImplemented = "manualTargetImplemented";
inline constexpr std::string_view kKeyCapabilityProbeImplemented = "capabilityProbeImplemented";
inline constexpr std::string_view kKeyScanSupported = "scanSupported";
inline constexpr std::string_view kKeyProtocols = "protocols";
// The probe answer carries the document under this key, with its digest and length under the two
// keys that follow.
inline constexpr std::string_view kKeyXml = "xml";
inline constexpr std::string_view kKeySha256 = "sha256";
// Length in bytes of the document, not in characters.
inline constexpr std::string_view kKeyByteLength = "byteLength";

}  // namespace veltaro::core::native_lan::detail
