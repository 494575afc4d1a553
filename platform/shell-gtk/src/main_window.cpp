// The window "main": its web view, the two schemes (app assets, IPC), the
// page scripts and the policies that keep the view on the app origin.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <utility>

#include "internal.hpp"
#include "veltaro/runtime/job_queue.hpp"
#include "veltaro/runtime/main_thread.hpp"
#include "veltaro/runtime/runtime.hpp"
#include "veltaro/shell_gtk/plugins.hpp"
#include "veltaro/shell_gtk/shell.hpp"
#include "veltaro/support/memory.hpp"

namespace veltaro::shell::gtk {
namespace {

constexpr const char* kPolicyHeader = "Content-Security-Policy";
constexpr const char* kAllowOriginHeader = "Access-Control-Allow-Origin";

// Signal and scheme handlers hold the shared state through one heap box,
// freed with the object they are connected to.
using StateBox = std::shared_ptr<ViewState>;
StateBox& unbox(gpointer data) { return *static_cast<StateBox*>(data); }
gpointer new_box(const StateBox& s) { return new StateBox(s); }
void free_box(gpointer data, GClosure* = nullptr) { delete static_cast<StateBox*>(data); }
void free_box_notify(gpointer data) { delete static_cast<StateBox*>(data); }

void finish(WebKitURISchemeRequest* request, int status, const char* mime, GBytes* body,
            SoupMessageHeaders* headers) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, mime);
  // Headers set here replace the response's own, the content type included.
  soup_message_headers_replace(headers, "Content-Type", mime);
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

bool host_is_local(WebKitURISchemeRequest* request) {
  GUri* parsed = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return false;
  const char* host = g_uri_get_host(parsed);
  bool ok = host && std::string_view(host) == kAppHost && g_uri_get_port(parsed) == -1 &&
            g_uri_get_userinfo(parsed) == nullptr;
  g_uri_unref(parsed);
  return ok;
}

// ------------------------------------------------------------- app scheme

void on_app_request(WebKitURISchemeRequest* request, gpointer data) {
  auto& state = unbox(data);
  AssetResponse asset;
  if (host_is_local(request)) {
    asset = serve_asset(state->app->context(), webkit_uri_scheme_request_get_path(request));
  } else {
    asset.status = 404;
    asset.mime = "text/plain; charset=utf-8";
  }
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (asset.csp) soup_message_headers_append(headers, kPolicyHeader, asset.csp->c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  GBytes* body = g_bytes_new(asset.body.data(), asset.body.size());
  finish(request, asset.status, asset.mime.c_str(), body, headers);
  g_bytes_unref(body);
}

// ------------------------------------------------------------- ipc scheme

// One IPC request waiting for its answer. The answer may come from any
// thread; the request is finished, and released, on the main thread.
struct PendingCall {
  explicit PendingCall(WebKitURISchemeRequest* r)
      : request(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(r))) {}
  ~PendingCall() {
    if (rt::MainThread::is_current()) {
      g_object_unref(request);
    } else {
      rt::MainThread::post([r = request] { g_object_unref(r); });
    }
  }
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;
  WebKitURISchemeRequest* request;
};

void finish_ipc(WebKitURISchemeRequest* request, Answer answer) {
  GBytes* body;
  const char* mime;
  if (answer.bytes) {
    body = g_bytes_new(answer.bytes->data(), answer.bytes->size());
    mime = "application/octet-stream";
  } else if (answer.json_text) {
    // The text's own buffer goes to the engine: no copy of a large answer.
    auto* text = new std::string(std::move(*answer.json_text));
    body = g_bytes_new_with_free_func(
        text->data(), text->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, text);
    mime = "application/json";
  } else {
    std::string text = answer.value.dump(-1, ' ', false, Json::error_handler_t::replace);
    body = g_bytes_new(text.data(), text.size());
    mime = "application/json";
  }
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, kAllowOriginHeader, std::string(kAppOrigin).c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  finish(request, answer.ok ? kIpcOk : kIpcError, mime, body, headers);
  g_bytes_unref(body);
}

void refuse_ipc(WebKitURISchemeRequest* request, const char* text) {
  finish_ipc(request, Answer{false, Json(text), std::nullopt});
}

// A request body on its way into one buffer. The engine's body stream
// cannot tell its size, so the buffer grows by doubling; it is grown with
// realloc, which moves the pages of a large block instead of copying them,
// and nothing is written to it but the body itself. The first block holds
// every small call, so those are never moved and leave no stray copy.
class BodyReader {
 public:
  explicit BodyReader(GInputStream* s) : stream_(s) {}
  BodyReader(BodyReader&& o) noexcept
      : stream_(std::exchange(o.stream_, nullptr)),
        data_(std::exchange(o.data_, nullptr)),
        capacity_(std::exchange(o.capacity_, 0)),
        used_(std::exchange(o.used_, 0)) {}
  BodyReader(const BodyReader&) = delete;
  BodyReader& operator=(const BodyReader&) = delete;
  ~BodyReader() {
    if (stream_) g_object_unref(stream_);
    if (data_) {
      explicit_bzero(data_, used_);
      std::free(data_);
    }
  }

  enum class Step { done, more, failed };

  // Reads until the end of the body, or until more than `stop_after` bytes
  // are in. A body above kMaxIpcBody fails.
  Step read(std::size_t stop_after) {
    if (!stream_) return Step::done;  // no body at all
    for (;;) {
      if (used_ == capacity_ && !grow()) return Step::failed;
      gsize got = 0;
      const std::size_t want = capacity_ - used_;
      if (!g_input_stream_read_all(stream_, data_ + used_, want, &got, nullptr, nullptr))
        return Step::failed;
      used_ += got;
      if (used_ > kMaxIpcBody) return Step::failed;
      if (got < want) return Step::done;
      if (used_ > stop_after) return Step::more;
    }
  }

  std::span<std::uint8_t> body() { return {data_, used_}; }

 private:
  bool grow() {
    if (capacity_ > kMaxIpcBody) return false;
    const std::size_t next =
        capacity_ == 0 ? kMainThreadBody + 1 : std::min(capacity_ * 2, kMaxIpcBody + 1);
    auto* grown = static_cast<std::uint8_t*>(std::realloc(data_, next));
    if (!grown) return false;
    if (next >= support::kLargeBuffer)
      support::advise_huge_pages(grown + capacity_, next - capacity_);
    data_ = grown;
    capacity_ = next;
    return true;
  }

  GInputStream* stream_;
  std::uint8_t* data_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t used_ = 0;
};

constexpr const char* kBodyRefused = "IPC request body unreadable or too large";

// Large bodies are read and parsed on the blocking pool this many at a
// time. The others wait their turn in order without holding a thread, so a
// burst of them neither starves the pool's other work nor holds every text
// and its values in memory at once.
constexpr std::size_t kLargeBodiesAtOnce = 2;

rt::JobQueue& large_bodies() {
  static const auto queue = rt::JobQueue::create(
      rt::Runtime::global().blocking_pool().get_executor(), kLargeBodiesAtOnce);
  return *queue;
}

// Large calls whose route waits its turn on the main thread. A call that
// may be routed from any thread is routed from its own job only while none
// waits, so no call is routed ahead of one whose body was read before its own.
std::atomic<std::size_t>& large_routes_waiting() {
  static std::atomic<std::size_t> waiting{0};
  return waiting;
}

Answer error_answer(std::string text) { return Answer{false, Json(std::move(text)), std::nullopt}; }

void on_ipc_request(WebKitURISchemeRequest* request, gpointer data) {
  auto& state = unbox(data);

  if (!state->view || webkit_uri_scheme_request_get_web_view(request) != state->view)
    return refuse_ipc(request, "calls are accepted from the window's own page only");
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (!method || std::strcmp(method, "POST") != 0)
    return refuse_ipc(request, "IPC calls must be POST requests");
  if (!host_is_local(request)) return refuse_ipc(request, "unknown IPC endpoint");

  const char* path = webkit_uri_scheme_request_get_path(request);
  if (!path || path[0] != '/') return refuse_ipc(request, "unknown IPC endpoint");
  char* command = g_uri_unescape_string(path + 1, nullptr);  // NULL on "%00" or a bad escape
  if (!command) return refuse_ipc(request, "invalid command name");

  IpcRequest call;
  call.command = command;
  g_free(command);
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    if (const char* key = soup_message_headers_get_one(headers, kInvokeKeyHeader.data()))
      call.key = key;
    if (const char* origin = soup_message_headers_get_one(headers, "Origin")) call.origin = origin;
  }
  // Hold the app: a handler may outlive nothing it relies on.
  auto app = state->app;
  if (auto refused = app->refusal(call)) return refuse_ipc(request, refused->c_str());

  auto pending = std::make_shared<PendingCall>(request);
  Resolver::Sink sink = [pending](Answer answer) {
    if (rt::MainThread::is_current()) return finish_ipc(pending->request, std::move(answer));
    rt::MainThread::post([pending, answer = std::move(answer)]() mutable {
      finish_ipc(pending->request, std::move(answer));
    });
  };

  BodyReader reader(webkit_uri_scheme_request_get_http_body(request));
  const auto step = reader.read(kMainThreadBody);
  if (step == BodyReader::Step::failed) return sink(error_answer(kBodyRefused));
  if (step == BodyReader::Step::done) {
    auto args = app->read_arguments(call.command, reader.body());
    if (!args) return sink(error_answer(std::move(args.error())));
    return app->route(call.command, std::move(*args), state->window, state->page, std::move(sink));
  }

  // A large body: the rest is read and parsed on the blocking pool, so the
  // window stays responsive, in its turn among the other large ones. A
  // command that only starts a task of its page is routed from there; any
  // other is routed on the main thread like a small call. The page is the
  // one that made the call: if it has gone meanwhile, its ended task scope
  // drops the command unstarted, wherever the route runs.
  auto job = [reader = std::move(reader), app, command = std::move(call.command),
              window = state->window, page = state->page, sink = std::move(sink)]() mutable {
    std::expected<CallArguments, std::string> args = std::unexpected(std::string(kBodyRefused));
    if (reader.read(kMaxIpcBody) == BodyReader::Step::done)
      args = app->read_arguments(command, reader.body());
    if (!args) return sink(error_answer(std::move(args.error())));
    auto& waiting = large_routes_waiting();
    if (app->runs_async(command) && waiting.load() == 0)
      return app->route(command, std::move(*args), std::move(window), std::move(page),
                        std::move(sink));
    waiting.fetch_add(1);
    rt::MainThread::post([app, command = std::move(command),
                          args = std::make_shared<CallArguments>(std::move(*args)),
                          window = std::move(window), page = std::move(page),
                          sink = std::move(sink)] {
      app->route(command, std::move(*args), window, page, sink);
      large_routes_waiting().fetch_sub(1);
    });
  };
  large_bodies().post(std::move(job));
}

// ---------------------------------------------------------------- signals

// Every navigation stays on the app origin; a user's click on an outside
// link goes to the opener's rules instead.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // Nothing is downloaded or handed to another program.
    if (!webkit_response_policy_decision_is_mime_type_supported(
            WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_url(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  if (uri &&
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
      webkit_navigation_action_is_user_gesture(action) && opener_allows(uri)) {
    auto& state = unbox(data);
    auto r = launch_with_system(state->window ? state->window->gtk() : nullptr, uri);
    if (!r) std::fprintf(stderr, "veltaro: %s\n", r.error().c_str());
  }
  return TRUE;
}

// No second window, ever.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// The page shows no engine dialogs (alert, confirm, prompt, leave-page):
// confirm and leave-page answer "no".
gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
  switch (webkit_script_dialog_get_dialog_type(dialog)) {
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
      break;
    default:
      break;
  }
  return TRUE;
}

// window.print() would open the engine's own print dialog, outside the
// print commands' answers: it shows nothing, like the other engine dialogs.
gboolean on_print(WebKitWebView*, WebKitPrintOperation*, gpointer) { return TRUE; }

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  webkit_download_cancel(download);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto& state = unbox(data);
  end_page(*state);
  state->page = std::make_shared<ShellPage>(state, state->page_generation);
}

void on_view_destroy(GtkWidget*, gpointer data) { unbox(data)->view = nullptr; }
void on_window_destroy(GtkWidget*, gpointer data) {
  auto& state = unbox(data);
  // The page ends with its window, as at any other end: what has not
  // started (an open panel, a call still being read) is dropped.
  end_page(*state);
  if (state->window) state->window->forget();
}

std::string page_url(const WindowConfig& config) {
  std::string_view url = config.url;
  while (url.starts_with('/')) url.remove_prefix(1);
  return std::string(kAppOrigin) + "/" + std::string(url);
}

}  // namespace

struct MainWindow::Impl {
  std::shared_ptr<ViewState> state;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
};

MainWindow::MainWindow(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MainWindow::~MainWindow() {
  // Still open (the user did not close it): close it with its owner.
  if (impl_ && impl_->state->window && impl_->state->window->gtk())
    gtk_widget_destroy(GTK_WIDGET(impl_->window));
}

GtkWindow* MainWindow::gtk_window() const { return impl_->window; }
WebKitWebView* MainWindow::web_view() const { return impl_->view; }
std::shared_ptr<Window> MainWindow::window() const { return impl_->state->window; }
const std::shared_ptr<App>& MainWindow::app() const { return impl_->state->app; }

std::unique_ptr<MainWindow> MainWindow::open(std::shared_ptr<App> app, ShellOptions options,
                                             GtkApplication* application) {
  const AppContext& ctx = app->context();
  if (ctx.windows.empty()) return nullptr;
  const WindowConfig& config = ctx.windows.front();

  auto impl = std::make_unique<Impl>();
  auto state = std::make_shared<ViewState>();
  state->app = app;
  impl->state = state;

  // Its own context: the two schemes, the sandbox, nothing downloaded.
  prepare_private_folders(ctx.package.program_name);
  WebKitWebContext* context = new_web_context(options, ctx.package.program_name);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // The app origin is a secure context (crypto.randomUUID and friends); the
  // engine already treats it so, this keeps it explicit.
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context), std::string(kAppScheme).c_str());
  webkit_web_context_register_uri_scheme(context, std::string(kAppScheme).c_str(), on_app_request,
                                         new_box(state), free_box_notify);
  webkit_web_context_register_uri_scheme(context, std::string(kIpcScheme).c_str(), on_ipc_request,
                                         new_box(state), free_box_notify);
  g_signal_connect_data(context, "download-started", G_CALLBACK(on_download_started), nullptr,
                        nullptr, GConnectFlags(0));

  // The IPC script and the plugins' scripts: at document start, in the top
  // frame, and only on the app origin, so no other page learns the key.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string allow = std::string(kAppOrigin) + "/*";
  const gchar* allow_list[] = {allow.c_str(), nullptr};
  for (const auto& source : app->init_scripts()) {
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  if (options.before_load) options.before_load(context, content);

  WebKitSettings* settings = webkit_settings_new();
#ifdef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#else
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

  auto* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                   "user-content-manager", content, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_object_unref(context);
  state->view = view;
  impl->view = view;

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  impl->window = GTK_WINDOW(window);
  gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
  if (config.min_width > 0 || config.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = config.min_width;
    hints.min_height = config.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  set_window_icons(GTK_WINDOW(window), ctx.default_icon_rgba, options.icons);
  state->window = std::make_shared<ShellWindow>(config.label, GTK_WINDOW(window), view);
  gtk_container_add(GTK_CONTAINER(window), page_container(state, page_url(config), config));

  g_signal_connect_data(view, "decide-policy", G_CALLBACK(on_decide_policy), new_box(state),
                        free_box, GConnectFlags(0));
  g_signal_connect_data(view, "create", G_CALLBACK(on_create), nullptr, nullptr, GConnectFlags(0));
  connect_context_menu(view);
  g_signal_connect_data(view, "script-dialog", G_CALLBACK(on_script_dialog), nullptr, nullptr,
                        GConnectFlags(0));
  g_signal_connect_data(view, "print", G_CALLBACK(on_print), nullptr, nullptr, GConnectFlags(0));
  g_signal_connect_data(view, "permission-request", G_CALLBACK(on_permission_request), nullptr,
                        nullptr, GConnectFlags(0));
  g_signal_connect_data(view, "load-changed", G_CALLBACK(on_load_changed), new_box(state), free_box,
                        GConnectFlags(0));
  g_signal_connect_data(view, "destroy", G_CALLBACK(on_view_destroy), new_box(state), free_box,
                        GConnectFlags(0));
  g_signal_connect_data(window, "destroy", G_CALLBACK(on_window_destroy), new_box(state), free_box,
                        GConnectFlags(0));

  if (application) gtk_window_set_application(GTK_WINDOW(window), application);

  webkit_web_view_load_uri(view, page_url(config).c_str());
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  return std::unique_ptr<MainWindow>(new MainWindow(std::move(impl)));
}

}  // namespace veltaro::shell::gtk
