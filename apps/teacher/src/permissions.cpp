// The capability tables: which plugin commands the window "main" may call.
#include "veltaro/build_config.hpp"
#include "veltaro/teacher/app.hpp"

namespace veltaro::teacher {
namespace {

// One plugin's granted commands and how many identical entries each command receives.
struct PluginGrant {
  std::string_view plugin;
  std::vector<std::string_view> commands;
  // grants() raises this to 2 for "webview" and "window". Every other plugin keeps one entry per
  // command.
  int entries = 1;  // the window and web-view sets grant each command twice
};

// What the window "main" may call, by plugin. Core sets first, then the
// opener, the HTTP client (its plugin is not registered: calls end "plugin
// http not found"), the tray (likewise), and the app's own plugins.
const std::vector<PluginGrant>& grants() {
  // A function-local static, built once on the first call and shared by every later call.
  static const std::vector<PluginGrant> table = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
        "supports_multiple_windows", "version", "shell_version"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"}},
      {"resources", {"close"}},
      {"system-http", {"cancel", "fetch", "prepare", "stream"}},
      {"veltaro-push", {"get_token", "set_enabled", "status", "subscribe", "unsubscribe"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
        "set_title", "set_tooltip", "set_visible"}},
      {"vault", {"vault_delete", "vault_get", "vault_put", "vault_status"}},
      {"webview",
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"},
       2},
      {"window",
       {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
        "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
        "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
        "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
        "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
        "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
        "scale_factor",       "scene_identifier",   "theme",           "title"},
       2},
  };
  return table;
}

// The HTTP client's commands and their scope ids.
constexpr std::pair<std::string_view, int> kHttpScopes[] = {{"fetch", 1},
                                                            {"fetch_cancel", 2},
                                                            {"fetch_send", 3},
                                                            {"fetch_read_body", 4},
                                                            {"fetch_cancel_body", 5}};
// Follows the HTTP scope ids 1 to 5. The scope loop in permission_tables fills ids 1 to 5 only, so
// a new HTTP id of 6 would share this id.
constexpr int kOpenerScope = 6;

// Builds the table key, e.g. key("window", "title") gives "plugin:window|title".
std::string key(std::string_view plugin, std::string_view command) {
  return "plugin:" + std::string(plugin) + "|" + std::string(command);
}

// One grant for the window "main", local only, with an optional scope id. The middle field is left
// empty.
shell::AclEntry main_only(std::optional<int> scope = std::nullopt) {
  return shell::AclEntry{{"main"}, {}, /*local_only=*/true, scope};
}

}  // namespace

// Fills the command grants in three passes (the grant table, then the HTTP commands with scopes,
// then the opener), then the URL scopes those grants refer to. Each pass assigns by key, so a
// later pass would replace an earlier entry with the same key.
shell::AclTable permission_tables() {
  shell::AclTable t;
  for (const auto& g : grants())
    for (auto c : g.commands)
      t.commands[key(g.plugin, c)] = std::vector<shell::AclEntry>(g.entries, main_only());
  // Each HTTP command gets one entry carrying its own scope id from kHttpScopes, 1 for "fetch"
  // through 5 for "fetch_cancel_body".
  for (auto [c, scope] : kHttpScopes) t.commands[key("http", c)] = {main_only(scope)};
  t.commands[key("opener", "open_url")] = {main_only(kOpenerScope)};

  const std::string origin(build::SERVICE_ORIGIN);
  for (int id = 1; id <= 5; ++id)
    t.scopes[id] = {shell::Json{{"url", origin + "/api/*"}},
                    shell::Json{{"url", origin + "/uploads/*"}}};
  t.scopes[kOpenerScope] = {shell::Json{{"url", origin + "/**"}}};
  return t;
}

}  // namespace veltaro::teacher
