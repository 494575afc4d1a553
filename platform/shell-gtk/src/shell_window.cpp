#include <atomic>
#include <mutex>
#include <optional>

#include "internal.hpp"
#include "veltaro/runtime/main_thread.hpp"
#include "veltaro/shell_gtk/plugins.hpp"

namespace veltaro::shell::gtk {

// What the window last reported. Written on the main thread only, from the
// toolkit's notifications; read from any thread.
struct ShellWindow::Snapshot {
  static constexpr unsigned kVisible = 1, kFocused = 2, kMinimized = 4, kGone = 8;

  // Flags of one reading, stored at once: a reader never sees half of it.
  std::atomic<unsigned> flags{0};
  mutable std::mutex url_mutex;
  std::optional<std::string> url;  // none while the view shows no address

  void read_window(GtkWindow* w) {
    if (flags.load(std::memory_order_relaxed) & kGone) return;  // the last word
    unsigned f = 0;
    // The widget's own visible flag: set by show, cleared by hide, kept
    // while the window is minimised.
    if (gtk_widget_get_visible(GTK_WIDGET(w))) f |= kVisible;
    if (gtk_window_is_active(w)) f |= kFocused;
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
};

namespace {

using SnapshotRef = std::shared_ptr<ShellWindow::Snapshot>;
ShellWindow::Snapshot& snapshot_of(gpointer data) { return **static_cast<SnapshotRef*>(data); }
void free_snapshot_ref(gpointer data, GClosure*) { delete static_cast<SnapshotRef*>(data); }

// Each handler holds the snapshot for as long as it stays connected.
void connect(gpointer instance, const char* signal, GCallback handler, const SnapshotRef& snapshot,
             GConnectFlags flags = GConnectFlags(0)) {
  g_signal_connect_data(instance, signal, handler, new SnapshotRef(snapshot), free_snapshot_ref,
                        flags);
}

void on_window_notify(GObject* w, GParamSpec*, gpointer data) {
  snapshot_of(data).read_window(GTK_WINDOW(w));
}
gboolean on_window_state(GtkWidget* w, GdkEventWindowState*, gpointer data) {
  snapshot_of(data).read_window(GTK_WINDOW(w));
  return FALSE;
}
void on_window_realized(GtkWidget* w, gpointer data) {
  snapshot_of(data).read_window(GTK_WINDOW(w));
}
void on_window_destroyed(GtkWidget*, gpointer data) { snapshot_of(data).set_gone(); }
void on_view_uri(GObject* view, GParamSpec*, gpointer data) {
  snapshot_of(data).read_view(WEBKIT_WEB_VIEW(view));
}
void on_view_destroyed(GtkWidget*, gpointer data) { snapshot_of(data).read_view(nullptr); }

}  // namespace

ShellWindow::ShellWindow(std::string label, GtkWindow* window, WebKitWebView* view)
    : label_(std::move(label)), window_(window), snapshot_(std::make_shared<Snapshot>()) {
  snapshot_->read_window(window);
  snapshot_->read_view(view);
  connect(window, "notify::visible", G_CALLBACK(on_window_notify), snapshot_);
  connect(window, "notify::is-active", G_CALLBACK(on_window_notify), snapshot_);
  // Minimised and back: the toolkit's window-state events. Realising and
  // unrealising make and drop the state those events describe.
  connect(window, "window-state-event", G_CALLBACK(on_window_state), snapshot_);
  connect(window, "realize", G_CALLBACK(on_window_realized), snapshot_);
  connect(window, "unrealize", G_CALLBACK(on_window_realized), snapshot_, G_CONNECT_AFTER);
  connect(window, "destroy", G_CALLBACK(on_window_destroyed), snapshot_);
  if (view) {
    connect(view, "notify::uri", G_CALLBACK(on_view_uri), snapshot_);
    connect(view, "destroy", G_CALLBACK(on_view_destroyed), snapshot_);
  }
}

void ShellWindow::forget() {
  window_ = nullptr;
  snapshot_->set_gone();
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

void ShellPage::send_channel(std::uint32_t channel_id, const Json& message) {
  // Serialise on the sending thread: the main thread only evaluates.
  std::string script = "window.__VELTARO_IPC__.deliver(" + std::to_string(channel_id) + ", " +
                       json_for_script(message) + ");";
  rt::MainThread::post([state = state_, generation = generation_, script = std::move(script)] {
    auto s = state.lock();
    if (!s || !s->view || s->page_generation != generation) return;
    if (!is_app_url(webkit_web_view_get_uri(s->view))) return;
    webkit_web_view_evaluate_javascript(s->view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  });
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
