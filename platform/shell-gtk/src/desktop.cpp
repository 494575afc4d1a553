// What the desktop expects of the window beside its page: the program's
// actions and their keys, the icon at every size, and a context menu that
// offers only what the page can do.
#include <vector>

#include "internal.hpp"

namespace veltaro::shell::gtk {
namespace {

// ---------------------------------------------------------------- actions

void on_quit(GSimpleAction*, GVariant*, gpointer data) { quit_application(G_APPLICATION(data)); }

void on_close(GSimpleAction*, GVariant*, gpointer data) { gtk_window_close(GTK_WINDOW(data)); }

void on_fullscreen(GSimpleAction*, GVariant*, gpointer data) {
  GtkWindow* window = GTK_WINDOW(data);
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0) {
    gtk_window_unfullscreen(window);
  } else {
    gtk_window_fullscreen(window);
  }
}

struct Accelerator {
  const char* action;
  const char* keys;
};
// The editing keys (copy, cut, paste, select all, undo) are left to the web
// view: an application accelerator would take them from the page.
constexpr Accelerator kAccelerators[] = {
    {"app.quit", "<Primary>q"},
    {"win.close", "<Primary>w"},
    {"win.fullscreen", "F11"},
};

// ------------------------------------------------------------ context menu

// What the menu keeps: editing the page's text, the input methods and the
// spelling items. Everything else navigates, downloads, opens a window,
// plays media or inspects, which the window refuses, or copies an address
// that means nothing outside the program.
bool menu_keeps(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
    case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
    case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
      return true;
    default:
      return false;
  }
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                         gpointer) {
  filter_context_menu(menu);
  // Nothing left: no menu at all rather than an empty one.
  return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

}  // namespace

// Quitting closes every window of the program; the run ends with the last.
void quit_application(GApplication* app) {
  GList* windows = g_list_copy(gtk_application_get_windows(GTK_APPLICATION(app)));
  for (GList* w = windows; w; w = w->next) gtk_widget_destroy(GTK_WIDGET(w->data));
  g_list_free(windows);
  g_application_quit(app);
}

void install_app_actions(GtkApplication* app, GtkWindow* window) {
  static const GActionEntry app_entries[] = {{"quit", on_quit, nullptr, nullptr, nullptr, {}}};
  g_action_map_add_action_entries(G_ACTION_MAP(app), app_entries, G_N_ELEMENTS(app_entries), app);

  static const GActionEntry window_entries[] = {
      {"close", on_close, nullptr, nullptr, nullptr, {}},
      {"fullscreen", on_fullscreen, nullptr, nullptr, nullptr, {}},
  };
  GSimpleActionGroup* group = g_simple_action_group_new();
  g_action_map_add_action_entries(G_ACTION_MAP(group), window_entries, G_N_ELEMENTS(window_entries),
                                  window);
  gtk_widget_insert_action_group(GTK_WIDGET(window), "win", G_ACTION_GROUP(group));
  g_object_unref(group);

  for (const auto& a : kAccelerators) {
    const gchar* keys[] = {a.keys, nullptr};
    gtk_application_set_accels_for_action(app, a.action, keys);
  }
}

void set_window_icons(GtkWindow* window, std::span<const std::uint8_t> default_rgba,
                      std::span<const WindowIcon> more) {
  std::vector<WindowIcon> icons{{32, default_rgba}};
  icons.insert(icons.end(), more.begin(), more.end());
  GList* list = nullptr;
  for (const auto& icon : icons) {
    const auto side = static_cast<std::size_t>(icon.size);
    if (icon.size <= 0 || icon.rgba.size() != side * side * 4) continue;
    GBytes* pixels = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, icon.size,
                                                  icon.size, icon.size * 4);
    g_bytes_unref(pixels);
    list = g_list_append(list, pixbuf);
  }
  // Every size goes to the window manager, which picks the one it draws.
  if (list) gtk_window_set_icon_list(window, list);
  g_list_free_full(list, g_object_unref);
}

void filter_context_menu(WebKitContextMenu* menu) {
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* i = items; i; i = i->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(i->data);
    if (webkit_context_menu_item_is_separator(item)) continue;
    if (!menu_keeps(webkit_context_menu_item_get_stock_action(item)))
      webkit_context_menu_remove(menu, item);
  }
  g_list_free(items);
  // Separators only between kept groups: none first, last or twice.
  items = g_list_copy(webkit_context_menu_get_items(menu));
  bool after_item = false;
  WebKitContextMenuItem* pending = nullptr;
  for (GList* i = items; i; i = i->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(i->data);
    if (!webkit_context_menu_item_is_separator(item)) {
      after_item = true;
      pending = nullptr;
    } else if (!after_item || pending) {
      webkit_context_menu_remove(menu, item);
    } else {
      pending = item;
    }
  }
  if (pending) webkit_context_menu_remove(menu, pending);
  g_list_free(items);
}

void connect_context_menu(WebKitWebView* view) {
  g_signal_connect_data(view, "context-menu", G_CALLBACK(on_context_menu), nullptr, nullptr,
                        GConnectFlags(0));
}

}  // namespace veltaro::shell::gtk
