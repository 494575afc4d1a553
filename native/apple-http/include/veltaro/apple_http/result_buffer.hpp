#pragma once
// For the module's in-process caller: taking over a completion's result
// instead of copying it. A buffered result carries the whole body in
// Base64 (up to 28 MB); a caller that wants it after the callback returns
// can have the module's own buffer rather than a second one.
#include <cstdint>
#include <optional>
#include <string>

namespace veltaro::apple_http {

// Only inside a completion callback, on the thread that runs it, and only
// for the bytes that callback was given: answers the buffer holding them
// (the callback's bytes are then no longer valid). Anything else: nothing.
std::optional<std::string> take_completion_result(const std::uint8_t* bytes, std::intptr_t length);

}  // namespace veltaro::apple_http
