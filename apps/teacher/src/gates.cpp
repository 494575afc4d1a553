// The app's internal plugins: no page-callable command, every call refused
// with the plugin's fixed text.
#include "veltaro/plugins/native_push_plugin.hpp"
#include "veltaro/teacher/app.hpp"

namespace veltaro::teacher {
namespace {

struct InternalPlugin {
  std::string_view name;
  std::string_view text;
};

// The app's plugins that carry no page-callable command. The capability
// tables grant none of their commands, so the page meets these texts only
// if a caller gets past the tables.
constexpr InternalPlugin kInternal[] = {
    {"veltaro-fold", "The fold layout bridge has no commands"},
    {"veltaro-print-internal", "Internal print methods are unavailable to WebView commands"},
    {"veltaro-lan-internal", "Internal LAN methods are unavailable to WebView commands"},
    {"veltaro-photos-internal", "Internal Photos methods are unavailable to WebView commands"},
    {"veltaro-camera-internal", "Internal Camera methods are unavailable to WebView commands"},
    {"veltaro-file-export-internal", "Internal export methods are unavailable to WebView commands"},
};

}  // namespace

std::expected<void, std::string> noop_plugin_setup(shell::AppHandle&) { return {}; }

std::vector<shell::Plugin> internal_plugins() {
  std::vector<shell::Plugin> out;
  for (const auto& p : kInternal) {
    out.push_back(shell::Plugin{
        std::string(p.name), std::nullopt,
        [text = p.text](shell::Invoke& inv) { return plugins::reject_internal_invoke(inv, text); },
        noop_plugin_setup});
  }
  return out;
}

}  // namespace veltaro::teacher
