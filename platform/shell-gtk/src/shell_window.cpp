#include <future>

#include "internal.hpp"
#include "veltaro/runtime/main_thread.hpp"
#include "veltaro/shell_gtk/plugins.hpp"

namespace veltaro::shell::gtk {

template <class T, class F>
std::expected<T, std::string> ShellWindow::query(F f) const {
  // The task keeps this object alive: the caller may stop waiting first.
  auto ask = [self = shared_from_this(), f]() -> std::expected<T, std::string> {
    if (!self->window_) return std::unexpected(std::string(kWindowGone));
    return f(self->window_);
  };
  if (rt::MainThread::is_current()) return ask();

  // No time limit: the main thread never waits for a task, so the answer
  // comes, and the wait ends early only with the window (the query then
  // answers that it is gone) or the app (the main-thread queue drops the
  // query unanswered once the loop has ended).
  auto answer = std::make_shared<std::promise<std::expected<T, std::string>>>();
  auto future = answer->get_future();
  rt::MainThread::post([ask, answer] { answer->set_value(ask()); });
  try {
    return future.get();
  } catch (const std::future_error&) {
    return std::unexpected(std::string(kAppEnding));
  }
}

std::expected<bool, std::string> ShellWindow::is_visible() const {
  return query<bool>([](GtkWindow* w) { return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(w))); });
}

std::expected<bool, std::string> ShellWindow::is_focused() const {
  return query<bool>([](GtkWindow* w) { return static_cast<bool>(gtk_window_is_active(w)); });
}

std::expected<bool, std::string> ShellWindow::is_minimized() const {
  return query<bool>([](GtkWindow* w) -> std::expected<bool, std::string> {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
    if (!gdk) return false;  // not realised yet: not on screen, not minimised
    return (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  });
}

std::expected<std::string, std::string> ShellWindow::current_url() const {
  return query<std::string>([](GtkWindow* w) -> std::expected<std::string, std::string> {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(w));
    const char* uri = child && WEBKIT_IS_WEB_VIEW(child) ? webkit_web_view_get_uri(WEBKIT_WEB_VIEW(child)) : nullptr;
    if (!uri) return std::unexpected(std::string(kWindowGone));
    return std::string(uri);
  });
}

void ShellPage::send_channel(std::uint32_t channel_id, const Json& message) {
  // Serialise on the sending thread: the main thread only evaluates.
  std::string script = "window.__VELTARO_IPC__.deliver(" + std::to_string(channel_id) + ", " +
                       json_for_script(message) + ");";
  rt::MainThread::post([state = state_, generation = generation_, script = std::move(script)] {
    auto s = state.lock();
    if (!s || !s->view || s->page_generation != generation) return;
    if (!is_app_url(webkit_web_view_get_uri(s->view))) return;
    webkit_web_view_evaluate_javascript(s->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  });
}

bool is_app_url(const char* uri) {
  if (!uri) return false;
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return false;
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  bool ok = scheme && std::string_view(scheme) == kAppScheme && host && std::string_view(host) == kAppHost &&
            g_uri_get_port(parsed) == -1 && g_uri_get_userinfo(parsed) == nullptr;
  g_uri_unref(parsed);
  return ok;
}

std::string json_for_script(const Json& value) {
  return value.dump(-1, ' ', /*ensure_ascii=*/true, Json::error_handler_t::replace);
}

}  // namespace veltaro::shell::gtk
