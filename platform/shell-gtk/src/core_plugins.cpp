// The shell's core plugins. The read-only queries of the application, the
// window and its web view answer for real; everything else this shell does
// not offer answers that it is not available.
#include <webkit2/webkit2.h>

#include <functional>
#include <map>

#include "veltaro/shell/args.hpp"
#include "veltaro/shell_gtk/plugins.hpp"
#include "veltaro/support/text.hpp"
#include "veltaro/support/try.hpp"

#ifndef VELTARO_SHELL_VERSION
// Stands in when the build defines no shell version.
#define VELTARO_SHELL_VERSION "0.0.0"
#endif

namespace veltaro::shell::gtk {
namespace {

using support::format_text;

// A command answers its value or an error text.
using Outcome = std::expected<Json, std::string>;

// Fills kNotAvailable with the command's full name, e.g. plugin "window" and command "set_title"
// give "plugin:window|set_title".
std::string not_available(std::string_view plugin, std::string_view command) {
  return format_text(kNotAvailable, {"plugin:" + std::string(plugin) + "|" + std::string(command)});
}

// Builds a plugin from a table of commands; a command outside the table
// answers that it is not available.
Plugin table_plugin(std::string name,
                    std::map<std::string, std::function<Outcome(Invoke&)>, std::less<>> commands) {
  // The handler returns true for every command, so each command addressed to the plugin gets an
  // answer: resolved with its value, or rejected with the error text as a JSON string.
  Plugin p;
  p.name = name;
  // The table is moved into the handler and looked up by command name without building a string,
  // through std::less<>.
  p.handler = [name, commands = std::move(commands)](Invoke& inv) {
    auto it = commands.find(inv.command);
    Outcome out =
        it == commands.end() ? std::unexpected(not_available(name, inv.command)) : it->second(inv);
    if (out) {
      inv.resolver->resolve(std::move(*out));
    } else {
      inv.resolver->reject(Json(std::move(out.error())));
    }
    return true;
  };
  return p;
}

Json size_json(int width, int height) { return Json{{"width", width}, {"height", height}}; }
Json position_json(int x, int y) { return Json{{"x", x}, {"y", y}}; }

// The calling window's GTK window (these handlers run on the main thread).
std::expected<GtkWindow*, std::string> target_window(const Invoke& inv) {
  // Starts from the window that made the call; an explicit label must match that window's own
  // label.
  VELTARO_TRY(found, calling_window(inv));
  const auto& window = *found;
  // A label that is not a string names no window and is not refused.
  auto label = read_arg<std::optional<std::string>>(inv, "label");
  if (label && *label && **label != window->label())
    return std::unexpected(std::string(kWindowNotFound));
  // A null native handle means the GTK window is no longer there.
  auto* gtk = static_cast<GtkWindow*>(window->native_handle());
  if (!gtk) return std::unexpected(std::string(kWindowGone));
  return gtk;
}

// Null when there is no monitor; the geometry is scaled into device pixels, e.g. a 1920 x 1080
// area at scale 2 is reported as 3840 x 2160.
Json monitor_json(GdkMonitor* monitor) {
  if (!monitor) return nullptr;
  GdkRectangle area;
  gdk_monitor_get_geometry(monitor, &area);
  int scale = gdk_monitor_get_scale_factor(monitor);
  const char* model = gdk_monitor_get_model(monitor);
  return Json{{"name", model ? Json(model) : Json(nullptr)},
              {"size", size_json(area.width * scale, area.height * scale)},
              {"position", position_json(area.x * scale, area.y * scale)},
              {"scaleFactor", static_cast<double>(scale)}};
}

using WindowQuery = std::function<Outcome(GtkWindow*)>;
// Runs the query only once target_window has found the calling window, so every query gets a live
// GtkWindow.
std::function<Outcome(Invoke&)> on_window(WindowQuery query) {
  return [query = std::move(query)](Invoke& inv) -> Outcome {
    VELTARO_TRY(w, target_window(inv));
    return query(*w);
  };
}

// Checks the target first so label and gone-window errors come back, then asks the core Window
// through the member pointer and passes its error text on.
std::function<Outcome(Invoke&)> window_flag(std::expected<bool, std::string> (Window::*flag)()
                                                const) {
  return [flag](Invoke& inv) -> Outcome {
    VELTARO_TRY_STEP(target_window(inv));
    VELTARO_TRY(r, ((*inv.window).*flag)());
    return Json(*r);
  };
}

// A window that has no GdkWindow yet reports false rather than an error.
WindowQuery state_flag(GdkWindowState bit) {
  return [bit](GtkWindow* w) -> Outcome {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
    return Json(gdk != nullptr && (gdk_window_get_state(gdk) & bit) != 0);
  };
}

// Each query answers from the captured context.
Plugin app_plugin(std::shared_ptr<const AppContext> ctx) {
  return table_plugin(
      "app", {
                 {"version", [ctx](Invoke&) -> Outcome { return Json(ctx->version); }},
                 {"name", [ctx](Invoke&) -> Outcome { return Json(ctx->product_name); }},
                 {"identifier", [ctx](Invoke&) -> Outcome { return Json(ctx->identifier); }},
                 {"shell_version", [](Invoke&) -> Outcome { return Json(VELTARO_SHELL_VERSION); }},
                 // The program does not know how it was packaged.
                 {"bundle_type", [](Invoke&) -> Outcome { return Json(nullptr); }},
                 // This shell opens the one window "main" only.
                 {"supports_multiple_windows", [](Invoke&) -> Outcome { return Json(false); }},
             });
}

Plugin window_plugin() {
  return table_plugin(
      "window", {
                    {"is_visible", window_flag(&Window::is_visible)},
                    {"is_focused", window_flag(&Window::is_focused)},
                    {"is_minimized", window_flag(&Window::is_minimized)},
                    {"is_maximized", on_window(state_flag(GDK_WINDOW_STATE_MAXIMIZED))},
                    {"is_fullscreen", on_window(state_flag(GDK_WINDOW_STATE_FULLSCREEN))},
                    {"is_always_on_top", on_window(state_flag(GDK_WINDOW_STATE_ABOVE))},
                    {"is_decorated", on_window([](GtkWindow* w) -> Outcome {
                       return Json(bool(gtk_window_get_decorated(w)));
                     })},
                    {"is_resizable", on_window([](GtkWindow* w) -> Outcome {
                       return Json(bool(gtk_window_get_resizable(w)));
                     })},
                    {"is_closable", on_window([](GtkWindow* w) -> Outcome {
                       return Json(bool(gtk_window_get_deletable(w)));
                     })},
                    {"is_enabled", on_window([](GtkWindow* w) -> Outcome {
                       return Json(bool(gtk_widget_is_sensitive(GTK_WIDGET(w))));
                     })},
                    {"title", on_window([](GtkWindow* w) -> Outcome {
                       const char* t = gtk_window_get_title(w);
                       return Json(t ? t : "");
                     })},
                    {"scale_factor", on_window([](GtkWindow* w) -> Outcome {
                       return Json(static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(w))));
                     })},
                    {"inner_size", on_window([](GtkWindow* w) -> Outcome {
                       // The size GTK reports is scaled into device pixels, the same as the other
                       // sizes.
                       int width = 0, height = 0,
                           scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
                       gtk_window_get_size(w, &width, &height);
                       return size_json(width * scale, height * scale);
                     })},
                    {"outer_size", on_window([](GtkWindow* w) -> Outcome {
                       // The frame extents need a realized window and include the decorations,
                       // unlike inner_size.
                       GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
                       if (!gdk) return std::unexpected(std::string(kWindowGone));
                       GdkRectangle frame;
                       gdk_window_get_frame_extents(gdk, &frame);
                       int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
                       return size_json(frame.width * scale, frame.height * scale);
                     })},
                    {"inner_position", on_window([](GtkWindow* w) -> Outcome {
                       GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
                       if (!gdk) return std::unexpected(std::string(kWindowGone));
                       int x = 0, y = 0, scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
                       // The origin is the client area's position on the screen, before scaling.
                       gdk_window_get_origin(gdk, &x, &y);
                       return position_json(x * scale, y * scale);
                     })},
                    {"outer_position", on_window([](GtkWindow* w) -> Outcome {
                       GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
                       if (!gdk) return std::unexpected(std::string(kWindowGone));
                       GdkRectangle frame;
                       gdk_window_get_frame_extents(gdk, &frame);
                       int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
                       return position_json(frame.x * scale, frame.y * scale);
                     })},
                    {"get_all_windows",
                     [](Invoke& inv) -> Outcome {
                       // Only the calling window's label, since the shell has the one window.
                       VELTARO_TRY(window, calling_window(inv));
                       return Json::array({(*window)->label()});
                     }},
                    {"current_monitor", on_window([](GtkWindow* w) -> Outcome {
                       GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
                       // Without a GdkWindow the answer is null, not an error, unlike the size
                       // queries.
                       if (!gdk) return Json(nullptr);
                       return monitor_json(
                           gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk));
                     })},
                    {"primary_monitor", on_window([](GtkWindow* w) -> Outcome {
                       return monitor_json(
                           gdk_display_get_primary_monitor(gtk_widget_get_display(GTK_WIDGET(w))));
                     })},
                    {"available_monitors", on_window([](GtkWindow* w) -> Outcome {
                       GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
                       Json list = Json::array();
                       for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
                         list.push_back(monitor_json(gdk_display_get_monitor(display, i)));
                       return list;
                     })},
                });
}

// Finds the web view, which is the window's child either directly or inside a stack.
std::expected<GtkWidget*, std::string> target_view(const Invoke& inv) {
  VELTARO_TRY(w, target_window(inv));
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(*w));
  // The view stands in a stack beside the message shown when its page
  // keeps stopping.
  if (child && GTK_IS_STACK(child)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(child));
    GtkWidget* view = nullptr;
    // Stops at the first web view found in the stack.
    for (GList* c = children; c && !view; c = c->next)
      if (WEBKIT_IS_WEB_VIEW(c->data)) view = GTK_WIDGET(c->data);
    // Frees only the list, not the widgets it named.
    g_list_free(children);
    child = view;
  }
  if (!child || !WEBKIT_IS_WEB_VIEW(child)) return std::unexpected(std::string(kNotAWindow));
  return child;
}

Plugin webview_plugin() {
  std::map<std::string, std::function<Outcome(Invoke&)>, std::less<>> commands = {
      {"get_all_webviews",
       [](Invoke& inv) -> Outcome {
         VELTARO_TRY(window, calling_window(inv));
         const auto& label = (*window)->label();
         // One web view, labelled like its window.
         return Json::array({Json{{"label", label}, {"windowLabel", label}}});
       }},
      {"webview_position",
       [](Invoke& inv) -> Outcome {
         VELTARO_TRY(view, target_view(inv));
         GtkAllocation a;
         // The allocation is scaled into device pixels like the window queries.
         gtk_widget_get_allocation(*view, &a);
         int scale = gtk_widget_get_scale_factor(*view);
         return position_json(a.x * scale, a.y * scale);
       }},
      {"webview_size",
       [](Invoke& inv) -> Outcome {
         VELTARO_TRY(view, target_view(inv));
         GtkAllocation a;
         gtk_widget_get_allocation(*view, &a);
         int scale = gtk_widget_get_scale_factor(*view);
         return size_json(a.width * scale, a.height * scale);
       }},
  };
#ifndef NDEBUG
  // Developer tools exist in debug builds only.
  commands["internal_toggle_devtools"] = [](Invoke& inv) -> Outcome {
    VELTARO_TRY(view, target_view(inv));
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(WEBKIT_WEB_VIEW(*view));
    // The inspector has its own web view only while it is open, so this toggles it.
    if (webkit_web_inspector_get_web_view(inspector)) {
      webkit_web_inspector_close(inspector);
    } else {
      webkit_web_inspector_show(inspector);
    }
    return Json(nullptr);
  };
#endif
  return table_plugin("webview", std::move(commands));
}

}  // namespace

// The order of the list is the order the shell adds the plugins in.
std::vector<Plugin> core_plugins(std::shared_ptr<const AppContext> context) {
  std::vector<Plugin> out;
  out.push_back(app_plugin(std::move(context)));
  out.push_back(window_plugin());
  out.push_back(webview_plugin());
  // Events, paths, menus, images and resources: nothing on this platform.
  for (const char* name : {"event", "path", "menu", "image", "resources"})
    out.push_back(table_plugin(name, {}));
  return out;
}

}  // namespace veltaro::shell::gtk
