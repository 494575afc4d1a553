#pragma once
// The "system-http" plugin: the page's road to the service host.
//
// "prepare" reserves a transfer slot under a request id the page chose,
// "fetch" performs the request and answers the whole response, "stream"
// answers the response head and sends the body as messages on the page
// channel "onEvent", and "cancel" ends a request by id wherever it stands.
// Every failure answers one bare "SYSTEM_HTTP_" code.
#include <string_view>

#include "veltaro/shell/invoke.hpp"
#include "veltaro/shell/plugin.hpp"

namespace veltaro::plugins {

namespace system_http {

inline constexpr std::string_view kPluginName = "system-http";
inline constexpr std::string_view kInitScript =
    "Object.defineProperty(window, '__VELTARO_SYSTEM_HTTP__', { value: true });";

// Command names, in the order the handler compares them.
inline constexpr std::string_view kPrepare = "prepare";
inline constexpr std::string_view kFetch = "fetch";
inline constexpr std::string_view kStream = "stream";
inline constexpr std::string_view kCancel = "cancel";

}  // namespace system_http

// Routes "prepare", "fetch", "stream" and "cancel" into tasks on the async
// runtime and returns at once (true); any other name is left to the shell,
// which answers "Command {} not found" (false).
bool system_http_invoke_handler(shell::Invoke& invoke);

// The plugin as registered by the application: name, init script, handler;
// no setup hook.
shell::Plugin system_http_plugin();

}  // namespace veltaro::plugins
