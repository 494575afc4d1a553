#pragma once
// How the system-http plugin reaches the HTTP transport module: its four C
// functions, called through one table so that a test build can stand a fake
// transport with the same signatures in their place.
#include <cstdint>
#include <optional>
#include <string>

#include "veltaro_apple_http.h"

namespace veltaro::plugins::system_http {

struct Transport {
  std::int32_t (*prepare)(std::uint64_t handle);
  std::int32_t (*request)(std::uint64_t handle, const std::uint8_t* request, std::intptr_t length,
                          veltaro_apple_http_completion completion);
  std::int32_t (*stream)(std::uint64_t handle, const std::uint8_t* request, std::intptr_t length,
                         veltaro_apple_http_event on_event);
  void (*cancel)(std::uint64_t handle);
  // Inside the completion only: the result's own buffer instead of a copy
  // (the module's take_completion_result). Absent: the bytes are copied.
  std::optional<std::string> (*take_result)(const std::uint8_t* bytes,
                                            std::intptr_t length) = nullptr;
};

// The callbacks the plugin hands to the transport. Each may run on any
// thread, also inside veltaro_apple_http_cancel on the cancelling thread.
void on_request_complete(std::uint64_t handle, const std::uint8_t* bytes, std::intptr_t length);
void on_stream_event(std::uint64_t handle, std::int32_t kind, const std::uint8_t* bytes,
                     std::intptr_t length);

}  // namespace veltaro::plugins::system_http
