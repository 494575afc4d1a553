// The shell's opener, dialog and file-system plugins.
#include "veltaro/shell_gtk/plugins.hpp"

#include <string>

#include "veltaro/build_config.hpp"
#include "veltaro/shell/args.hpp"
#include "veltaro/support/text.hpp"

namespace veltaro::shell::gtk {
namespace {

using support::format_text;

constexpr std::string_view kOpenUrl = "open_url";
constexpr std::string_view kOpenerNoProgram =
    "the opener does not open links with a chosen program";

std::string command_key(std::string_view plugin, std::string_view command) {
  return "plugin:" + std::string(plugin) + "|" + std::string(command);
}

// Scope patterns: "**" matches any run, "*" any run without "/".
bool scope_matches(std::string_view pattern, std::string_view text) {
  if (pattern.empty()) return text.empty();
  if (pattern.starts_with("**")) {
    for (std::size_t i = 0; i <= text.size(); ++i)
      if (scope_matches(pattern.substr(2), text.substr(i))) return true;
    return false;
  }
  if (pattern.front() == '*') {
    for (std::size_t i = 0; i <= text.size(); ++i) {
      if (scope_matches(pattern.substr(1), text.substr(i))) return true;
      if (i < text.size() && text[i] == '/') return false;
    }
    return false;
  }
  return !text.empty() && text.front() == pattern.front() &&
         scope_matches(pattern.substr(1), text.substr(1));
}

bool scopes_admit(const std::vector<Json>& scopes, std::string_view url) {
  for (const auto& s : scopes) {
    if (!s.is_object()) continue;
    auto it = s.find("url");
    if (it != s.end() && it->is_string() && scope_matches(it->get<std::string>(), url)) return true;
  }
  return false;
}

bool refuse_every_command(std::string_view plugin, Invoke& inv) {
  inv.resolver->reject(Json(format_text(kNotAvailable, {command_key(plugin, inv.command)})));
  return true;
}

}  // namespace

bool opener_allows(std::string_view url) {
  // Nothing a reader could see differently from the parser: no blanks,
  // controls or backslashes anywhere.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f || c == '\\') return false;
  const std::string prefix = std::string(build::SERVICE_ORIGIN) + "/";
  if (!url.starts_with(prefix)) return false;
  GUri* parsed = g_uri_parse(std::string(url).c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return false;
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  bool ok = scheme && std::string_view(scheme) == "https" && host &&
            std::string_view(host) == build::SERVICE_HOST && g_uri_get_port(parsed) == -1 &&
            g_uri_get_userinfo(parsed) == nullptr;
  g_uri_unref(parsed);
  return ok;
}

std::expected<void, std::string> launch_with_system(GtkWindow* parent, const std::string& url) {
  GError* error = nullptr;
  if (!gtk_show_uri_on_window(parent, url.c_str(), GDK_CURRENT_TIME, &error)) {
    std::string text = format_text(kOpenerFailed, {error ? error->message : "unknown error"});
    if (error) g_error_free(error);
    return std::unexpected(std::move(text));
  }
  return {};
}

std::string opener_script() {
  // A primary-button click on a link that the page left alone, with no Meta
  // or Alt held, that opens a new window ("_blank") or is made with Ctrl or
  // Shift, goes to the opener instead of the web view.
  return R"JS((function () {
  'use strict';
  const ipc = window.__VELTARO_IPC__;
  if (!ipc) return;
  const schemes = ['http:', 'https:', 'mailto:', 'tel:'];
  window.addEventListener('click', function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const path = typeof event.composedPath === 'function' ? event.composedPath() : [event.target];
    const link = path.find(function (node) {
      return node instanceof HTMLAnchorElement && node.hasAttribute('href');
    });
    if (!link) return;
    if (link.target !== '_blank' && !event.ctrlKey && !event.shiftKey) return;
    let url;
    try { url = new URL(link.href); } catch (_) { return; }
    if (schemes.indexOf(url.protocol) < 0) return;
    event.preventDefault();
    ipc.invoke('plugin:opener|open_url', { url: url.href }).catch(function () {});
  });
})();)JS";
}

std::string dialog_script() {
  // alert and confirm become the dialog plugin's commands with the message
  // text. confirm cannot wait for an answer, so it answers "no" at once: a
  // page must never read a dialog it did not see as the user's consent.
  return R"JS((function () {
  'use strict';
  const ipc = window.__VELTARO_IPC__;
  if (!ipc) return;
  function text(message) {
    try { return message === undefined ? '' : String(message); } catch (_) { return ''; }
  }
  function send(command, message) {
    ipc.invoke(command, { message: text(message) }).catch(function () {});
  }
  window.alert = function alert(message) { send('plugin:dialog|message', message); };
  window.confirm = function confirm(message) { send('plugin:dialog|confirm', message); return false; };
})();)JS";
}

Plugin opener_plugin(UrlLauncher launcher) {
  Plugin p;
  p.name = std::string(kOpenerPlugin);
  p.init_script = opener_script();
  p.handler = [launcher = std::move(launcher)](Invoke& inv) -> bool {
    if (inv.command != kOpenUrl) return refuse_every_command(kOpenerPlugin, inv);
    auto url = read_arg<std::string>(inv, "url");
    if (!url) {
      inv.resolver->reject(Json(url.error()));
      return true;
    }
    auto with = read_arg<std::optional<std::string>>(inv, "with");
    if (!with) {
      inv.resolver->reject(Json(with.error()));
      return true;
    }
    if (*with) {
      inv.resolver->reject(Json(std::string(kOpenerNoProgram)));
      return true;
    }
    // Both the capability scope and the opener's own rule must admit it.
    if (!opener_allows(*url) || !scopes_admit(inv.scopes, *url)) {
      inv.resolver->reject(Json(format_text(kOpenerRefused, {build::SERVICE_ORIGIN})));
      return true;
    }
    auto* parent = inv.window ? static_cast<GtkWindow*>(inv.window->native_handle()) : nullptr;
    auto launched = launcher(parent, *url);
    if (!launched) {
      inv.resolver->reject(Json(launched.error()));
    } else {
      inv.resolver->resolve(nullptr);
    }
    return true;
  };
  return p;
}

Plugin dialog_plugin() {
  Plugin p;
  p.name = std::string(kDialogPlugin);
  p.init_script = dialog_script();
  p.handler = [](Invoke& inv) { return refuse_every_command(kDialogPlugin, inv); };
  return p;
}

Plugin fs_plugin() {
  Plugin p;
  p.name = std::string(kFsPlugin);
  p.handler = [](Invoke& inv) { return refuse_every_command(kFsPlugin, inv); };
  return p;
}

}  // namespace veltaro::shell::gtk
