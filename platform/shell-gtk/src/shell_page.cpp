// One page load of the view as the core sees it: where its channel messages
// go.
#include "internal.hpp"
#include "veltaro/runtime/main_thread.hpp"

namespace veltaro::shell::gtk {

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

}  // namespace veltaro::shell::gtk
