// The window "main" as the core sees it: a snapshot of its visible, focused
// and minimised state and its address, kept from the toolkit's notifications
// (its popups included), and the checks of an app address.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include "internal.hpp"
#include "veltaro/shell_gtk/plugins.hpp"

namespace veltaro::shell::gtk {

namespace {
// After a popup of the window closes, the toolkit hands the keyboard back to
// the window a moment later (the display server's focus-in follows the
// ungrab). Until then, or this long at most, the window still counts as
// focused, so a check in between does not see a gap no user saw.
constexpr guint kPopupHandBackMs = 500;
}  // namespace

// What the window last reported. Written on the main thread only, from the
// toolkit's notifications; read from any thread.
//
// Focus: the window is focused while it is the active toplevel, or while a
// popup of its own (a select list, the context menu, an input-method
// window) holds the keyboard: the toolkit takes "active" from the window
// for as long as such a popup is open, though the desktop still shows the
// window in front. A popup that opens while another program has the focus
// keeps nothing. On Wayland a GTK 3 window never learns that it is
// minimised (the protocol reports no such state); minimising takes the
// focus away there, so the main-window rule rests on focus alone.
struct ShellWindow::Snapshot {
  static constexpr unsigned kVisible = 1, kFocused = 2, kMinimized = 4, kGone = 8;

  // Flags of one reading, stored at once: a reader never sees half of it.
  std::atomic<unsigned> flags{0};
  mutable std::mutex url_mutex;
  std::optional<std::string> url;  // none while the view shows no address

  // Main thread only.
  GtkWindow* window = nullptr;
  std::vector<GtkWindow*> popups;  // the window's popups now mapped, opened while it had the focus
  guint hand_back = 0;             // timer while a closed popup hands the focus back
  gulong map_hook = 0, unmap_hook = 0;

  bool popup_holds_keyboard() const {
    if (popups.empty()) return false;
    for (GtkWindow* p : popups)
      if (gtk_window_is_active(p)) return true;  // Wayland: the popup has the keyboard itself
    // X11: the window keeps the display's focus and the popup grabs the
    // keyboard.
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* keyboard = seat ? gdk_seat_get_keyboard(seat) : nullptr;
    return keyboard && gdk_display_device_is_grabbed(display, keyboard);
  }

  void read_window(GtkWindow* w) {
    if (flags.load(std::memory_order_relaxed) & kGone) return;  // the last word
    unsigned f = 0;
    // The widget's own visible flag: set by show, cleared by hide, kept
    // while the window is minimised.
    if (gtk_widget_get_visible(GTK_WIDGET(w))) f |= kVisible;
    if (gtk_window_is_active(w) || hand_back != 0 || popup_holds_keyboard()) f |= kFocused;
    // Not realised yet: not on screen, not minimised.
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
    if (gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0) f |= kMinimized;
    flags.store(f, std::memory_order_release);
  }
  void read_view(WebKitWebView* view) {
    const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
    std::lock_guard g(url_mutex);
    if (flags.load(std::memory_order_relaxed) & kGone) return;
    if (uri) {
      url = uri;
    } else {
      url.reset();
    }
  }
  void set_gone() {
    flags.store(kGone, std::memory_order_release);
    std::lock_guard g(url_mutex);
    url.reset();
  }
  void stop_hand_back() {
    if (hand_back != 0) g_source_remove(hand_back);
    hand_back = 0;
  }
  // Main thread: no more notifications are followed.
  void detach() {
    stop_hand_back();
    if (map_hook) g_signal_remove_emission_hook(g_signal_lookup("map", GTK_TYPE_WIDGET), map_hook);
    if (unmap_hook)
      g_signal_remove_emission_hook(g_signal_lookup("unmap", GTK_TYPE_WIDGET), unmap_hook);
    map_hook = unmap_hook = 0;
    popups.clear();
    window = nullptr;
  }

  // Whether `popup` stands over the window: its chain of transient parents,
  // menu attachments or attached widgets leads to the window.
  bool owns(GtkWindow* popup) const {
    GtkWindow* p = popup;
    for (int depth = 0; p && depth < 16; ++depth) {
      if (p == window) return true;
      GtkWindow* next = gtk_window_get_transient_for(p);
      GtkWidget* via = nullptr;
      if (!next) {
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(p));
        if (child && GTK_IS_MENU(child)) via = gtk_menu_get_attach_widget(GTK_MENU(child));
      }
      if (!next && !via) via = gtk_window_get_attached_to(p);
      if (!next && via) {
        GtkWidget* top = gtk_widget_get_toplevel(via);
        next = GTK_IS_WINDOW(top) && top != GTK_WIDGET(p) ? GTK_WINDOW(top) : nullptr;
      }
      p = next;
    }
    return false;
  }

  // Whether `popup` is a popup window (a menu, a list) of the window's.
  bool owned_popup(GtkWindow* popup) const {
    return window && popup != window && gtk_window_get_window_type(popup) == GTK_WINDOW_POPUP &&
           owns(popup);
  }

  bool follow_popup(GtkWindow* popup) {
    if (!owned_popup(popup)) return false;
    // Only a popup opened while the window has the focus keeps it.
    const bool focused = (flags.load(std::memory_order_relaxed) & kFocused) != 0;
    if (!focused || std::find(popups.begin(), popups.end(), popup) != popups.end()) return false;
    popups.push_back(popup);
    return true;
  }
  void popup_mapped(GtkWindow* popup, const std::shared_ptr<Snapshot>& self);
  void popup_unmapped(GtkWindow* popup, const std::shared_ptr<Snapshot>& self);
};

namespace {

using SnapshotRef = std::shared_ptr<ShellWindow::Snapshot>;
ShellWindow::Snapshot& snapshot_of(gpointer data) { return **static_cast<SnapshotRef*>(data); }
void free_snapshot_ref(gpointer data, GClosure*) { delete static_cast<SnapshotRef*>(data); }
void free_snapshot_ref_notify(gpointer data) { delete static_cast<SnapshotRef*>(data); }

gboolean on_hand_back_over(gpointer data) {
  auto& s = snapshot_of(data);
  s.hand_back = 0;
  if (s.window) s.read_window(s.window);
  return G_SOURCE_REMOVE;
}

// A popup that takes the keyboard itself (Wayland) tells so after the
// window has lost it.
void on_popup_active(GObject*, GParamSpec*, gpointer data) {
  auto& s = snapshot_of(data);
  if (s.window) s.read_window(s.window);
}

}  // namespace

void ShellWindow::Snapshot::popup_mapped(GtkWindow* popup, const std::shared_ptr<Snapshot>& self) {
  if (!follow_popup(popup)) return;
  g_signal_connect_data(popup, "notify::is-active", G_CALLBACK(on_popup_active),
                        new SnapshotRef(self), free_snapshot_ref, GConnectFlags(0));
  read_window(window);
}

void ShellWindow::Snapshot::popup_unmapped(GtkWindow* popup,
                                           const std::shared_ptr<Snapshot>& self) {
  auto it = std::find(popups.begin(), popups.end(), popup);
  if (it == popups.end()) return;
  popups.erase(it);
  g_signal_handlers_disconnect_matched(popup, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                       reinterpret_cast<gpointer>(on_popup_active), nullptr);
  if (popups.empty() && !gtk_window_is_active(window) &&
      (flags.load(std::memory_order_relaxed) & kFocused)) {
    stop_hand_back();
    hand_back = g_timeout_add_full(G_PRIORITY_DEFAULT, kPopupHandBackMs, on_hand_back_over,
                                   new SnapshotRef(self), free_snapshot_ref_notify);
  }
  read_window(window);
}

namespace {

// Each handler holds the snapshot for as long as it stays connected.
void connect(gpointer instance, const char* signal, GCallback handler, const SnapshotRef& snapshot,
             GConnectFlags flags = GConnectFlags(0)) {
  g_signal_connect_data(instance, signal, handler, new SnapshotRef(snapshot), free_snapshot_ref,
                        flags);
}

void on_window_notify(GObject* w, GParamSpec*, gpointer data) {
  snapshot_of(data).read_window(GTK_WINDOW(w));
}
void on_window_active(GObject* w, GParamSpec*, gpointer data) {
  auto& s = snapshot_of(data);
  // The focus came back, or went elsewhere with no popup of ours open: a
  // closed popup's hand-back is over either way.
  if (gtk_window_is_active(GTK_WINDOW(w)) || s.popups.empty()) s.stop_hand_back();
  s.read_window(GTK_WINDOW(w));
}
gboolean on_window_state(GtkWidget* w, GdkEventWindowState*, gpointer data) {
  snapshot_of(data).read_window(GTK_WINDOW(w));
  return FALSE;
}
void on_window_realized(GtkWidget* w, gpointer data) {
  snapshot_of(data).read_window(GTK_WINDOW(w));
}
void on_window_destroyed(GtkWidget*, gpointer data) {
  auto& s = snapshot_of(data);
  s.detach();
  s.set_gone();
}
void on_view_uri(GObject* view, GParamSpec*, gpointer data) {
  snapshot_of(data).read_view(WEBKIT_WEB_VIEW(view));
}
void on_view_destroyed(GtkWidget*, gpointer data) { snapshot_of(data).read_view(nullptr); }

// Popups are toplevels of their own: every window mapped or unmapped in the
// program is looked at, and those of our window followed.
template <void (ShellWindow::Snapshot::*Follow)(GtkWindow*, const SnapshotRef&)>
gboolean on_any_window(GSignalInvocationHint*, guint n, const GValue* values, gpointer data) {
  if (n > 0) {
    GObject* instance = static_cast<GObject*>(g_value_peek_pointer(&values[0]));
    if (GTK_IS_WINDOW(instance)) {
      const auto& self = *static_cast<SnapshotRef*>(data);
      ((*self).*Follow)(GTK_WINDOW(instance), self);
    }
  }
  return TRUE;
}

}  // namespace

ShellWindow::ShellWindow(std::string label, GtkWindow* window, WebKitWebView* view)
    : label_(std::move(label)), window_(window), snapshot_(std::make_shared<Snapshot>()) {
  snapshot_->window = window;
  snapshot_->read_window(window);
  snapshot_->read_view(view);
  connect(window, "notify::visible", G_CALLBACK(on_window_notify), snapshot_);
  connect(window, "notify::is-active", G_CALLBACK(on_window_active), snapshot_);
  // Minimised and back: the toolkit's window-state events. Realising and
  // unrealising make and drop the state those events describe.
  connect(window, "window-state-event", G_CALLBACK(on_window_state), snapshot_);
  connect(window, "realize", G_CALLBACK(on_window_realized), snapshot_);
  connect(window, "unrealize", G_CALLBACK(on_window_realized), snapshot_, G_CONNECT_AFTER);
  connect(window, "destroy", G_CALLBACK(on_window_destroyed), snapshot_);
  snapshot_->map_hook = g_signal_add_emission_hook(
      g_signal_lookup("map", GTK_TYPE_WIDGET), 0, on_any_window<&Snapshot::popup_mapped>,
      new SnapshotRef(snapshot_), free_snapshot_ref_notify);
  snapshot_->unmap_hook = g_signal_add_emission_hook(
      g_signal_lookup("unmap", GTK_TYPE_WIDGET), 0, on_any_window<&Snapshot::popup_unmapped>,
      new SnapshotRef(snapshot_), free_snapshot_ref_notify);
  if (view) {
    connect(view, "notify::uri", G_CALLBACK(on_view_uri), snapshot_);
    connect(view, "destroy", G_CALLBACK(on_view_destroyed), snapshot_);
  }
}

void ShellWindow::forget() {
  window_ = nullptr;
  snapshot_->detach();
  snapshot_->set_gone();
}

void ShellWindow::close_menus() {
  if (!window_) return;
  std::vector<GtkWidget*> menus;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    auto* popup = GTK_WINDOW(l->data);
    if (!gtk_widget_get_mapped(GTK_WIDGET(popup)) || !snapshot_->owned_popup(popup)) continue;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(popup));
    if (child && GTK_IS_MENU(child)) menus.push_back(GTK_WIDGET(g_object_ref(child)));
  }
  g_list_free(all);
  for (GtkWidget* menu : menus) {
    // Deactivating tells the menu's owner it closed; popping down releases
    // its grab, also for a menu that was no longer active.
    gtk_menu_shell_deactivate(GTK_MENU_SHELL(menu));
    gtk_menu_popdown(GTK_MENU(menu));
    g_object_unref(menu);
  }
}

std::expected<bool, std::string> ShellWindow::flag(unsigned bit) const {
  const unsigned f = snapshot_->flags.load(std::memory_order_acquire);
  if (f & Snapshot::kGone) return std::unexpected(std::string(kWindowGone));
  return (f & bit) != 0;
}

std::expected<bool, std::string> ShellWindow::is_visible() const {
  return flag(Snapshot::kVisible);
}
std::expected<bool, std::string> ShellWindow::is_focused() const {
  return flag(Snapshot::kFocused);
}
std::expected<bool, std::string> ShellWindow::is_minimized() const {
  return flag(Snapshot::kMinimized);
}

std::expected<std::string, std::string> ShellWindow::current_url() const {
  std::lock_guard g(snapshot_->url_mutex);
  if (!snapshot_->url) return std::unexpected(std::string(kWindowGone));
  return *snapshot_->url;
}

bool is_app_url(const char* uri) {
  if (!uri) return false;
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return false;
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  bool ok = scheme && std::string_view(scheme) == kAppScheme && host &&
            std::string_view(host) == kAppHost && g_uri_get_port(parsed) == -1 &&
            g_uri_get_userinfo(parsed) == nullptr;
  g_uri_unref(parsed);
  return ok;
}

std::string json_for_script(const Json& value) {
  return value.dump(-1, ' ', /*ensure_ascii=*/true, Json::error_handler_t::replace);
}

}  // namespace veltaro::shell::gtk
