/*
 * A GUI test harness. init_process sets up a private environment and GTK once per process, and a
 * GuiSession opens the real main window and tracks page load through a shared flag. run wraps a
 * script in try/catch, starts it in the web view and pumps the GLib main loop through pump_until
 * until its callback fills a shared CallState. GLib callbacks get heap copies of shared_ptrs, so
 * their state outlives a call that timed out. The second part builds brotli-compressed asset
 * tables, CSP script hashes and a one-window test context.
 */
#include "veltaro/testing/gui.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "veltaro/support/json.hpp"

namespace veltaro::testing {
namespace {

// Set once by make_private_environment and removed by its atexit handler.
std::filesystem::path g_scratch;

void make_private_environment() {
  // A local array because mkdtemp rewrites the X's in place.
  char pattern[] = "/tmp/veltaro-gui-XXXXXX";
  // Any failure here aborts the process with the perror text instead of throwing.
  if (!mkdtemp(pattern)) {
    std::perror("veltaro gui tests: mkdtemp");
    std::abort();
  }
  g_scratch = pattern;
  // WebKit, Mesa and GTK write caches and settings under these.
  const std::pair<const char*, const char*> dirs[] = {{"HOME", "home"},
                                                      {"XDG_CACHE_HOME", "cache"},
                                                      {"XDG_DATA_HOME", "data"},
                                                      {"XDG_CONFIG_HOME", "config"},
                                                      {"XDG_STATE_HOME", "state"},
                                                      {"XDG_RUNTIME_DIR", "run"}};
  // Each variable gets its own sub-folder. For example, XDG_CACHE_HOME becomes <scratch>/cache.
  for (auto [var, sub] : dirs) {
    auto dir = g_scratch / sub;
    std::filesystem::create_directories(dir);
    setenv(var, dir.c_str(), 1);
  }
  // Owner-only access (0700) is what the XDG base directory rules require of XDG_RUNTIME_DIR.
  std::filesystem::permissions(g_scratch / "run", std::filesystem::perms::owner_all);
  // No session bus and no accessibility bus in tests. Without an address
  // GLib would autolaunch a session bus on the X display, and its
  // accessibility bus address would outlive this process on the display's
  // root window, where the next process's sandboxed engine finds it dead.
  setenv("DBUS_SESSION_BUS_ADDRESS",
         ("unix:path=" + (g_scratch / "run" / "no-session-bus").string()).c_str(), 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  // The folder goes away at exit while engine processes may still run.
  setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
  // A capture-less lambda converts to the plain function pointer atexit needs, and removal errors
  // are ignored.
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(g_scratch, ignored);
  });
}

// Shared by run and on_js_done: `done` stops pump_until, and `result` stays "no answer" until the
// callback replaces it.
struct CallState {
  bool done = false;
  std::expected<PageAnswer, std::string> result = std::unexpected(std::string("no answer"));
};

void on_js_done(GObject* source, GAsyncResult* res, gpointer data) {
  // Takes ownership of the heap shared_ptr that run allocated, so it is freed on every return
  // path. The CallState itself lives on while run still holds it.
  std::unique_ptr<std::shared_ptr<CallState>> box(static_cast<std::shared_ptr<CallState>*>(data));
  auto& state = **box;
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
  // Set before the value is inspected, so failures also end the pump.
  state.done = true;
  if (!value) {
    state.result =
        std::unexpected(std::string("evaluation failed: ") + (error ? error->message : "?"));
    if (error) g_error_free(error);
    return;
  }
  char* text = jsc_value_to_string(value);
  auto parsed = support::parse_json_strict(text ? text : "");
  g_free(text);
  g_object_unref(value);
  // The wrapper in run always returns a stringified object with `ok`, so any other text means the
  // page did not answer through it.
  if (!parsed || !parsed->is_object() || !parsed->contains("ok")) {
    state.result = std::unexpected(std::string("unreadable answer from the page"));
    return;
  }
  state.result = PageAnswer{(*parsed)["ok"].get<bool>(), (*parsed)["value"]};
}

}  // namespace

void GuiSession::init_process() {
  static std::once_flag once;
  // Every GuiSession constructor calls init_process; call_once turns the later calls into no-ops.
  std::call_once(once, [] {
    // The environment is set first so GTK and the engine read the private HOME and XDG folders
    // when they start.
    make_private_environment();
    if (!gtk_init_check(nullptr, nullptr)) {
      std::fprintf(stderr, "veltaro gui tests: no display; run them under xvfb-run -a\n");
      std::abort();
    }
    shell::gtk::install_main_thread();
  });
}

const std::filesystem::path& GuiSession::scratch_dir() { return g_scratch; }

// loaded_ is shared so the signal handler's copy keeps the flag alive even if the session goes
// first.
GuiSession::GuiSession(std::shared_ptr<shell::App> app, shell::gtk::ShellOptions options)
    : app_(std::move(app)), loaded_(std::make_shared<bool>(false)) {
  init_process();
  shell::gtk::prepare_app(*app_);
  window_ = shell::gtk::MainWindow::open(app_, std::move(options));
  if (!window_) throw std::runtime_error("the application declares no window");
  // The handler gets a heap copy of loaded_, and the destroy notify deletes that copy when the
  // handler is disconnected.
  g_signal_connect_data(
      window_->web_view(), "load-changed",
      G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        // Only a finished load sets the flag, and nothing here resets it, so wait_loaded reports
        // the first finished load.
        if (event == WEBKIT_LOAD_FINISHED) **static_cast<std::shared_ptr<bool>*>(data) = true;
      }),
      new std::shared_ptr<bool>(loaded_),
      [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<bool>*>(data); },
      GConnectFlags(0));
}

GuiSession::~GuiSession() {
  // The window goes first, then the loop is pumped so pending engine callbacks for the closed view
  // run now.
  window_.reset();
  // Let the engine settle the closed view before the next session.
  pump_for(50ms);
}

bool GuiSession::wait_loaded(std::chrono::milliseconds timeout) {
  auto loaded = loaded_;
  return pump_until([loaded] { return *loaded; }, timeout);
}

std::string GuiSession::uri() const {
  const char* u = webkit_web_view_get_uri(view());
  // A null URI, with nothing loaded yet, becomes the empty string.
  return u ? u : "";
}

std::expected<PageAnswer, std::string> GuiSession::run(std::string_view body,
                                                       std::chrono::milliseconds timeout) {
  // The body runs as an inner async arrow function, so its `return` gives the value, and undefined
  // maps to null so the key survives JSON.stringify. For example, "return 1+1" gives
  // {"ok":true,"value":2}, and throw new Error("x") gives {"ok":false,"value":"Error: x"}.
  std::string wrapped =
      "try {\n"
      "  const __value = await (async () => {\n" +
      std::string(body) +
      "\n  })();\n"
      "  return JSON.stringify({ ok: true, value: __value === undefined ? null : __value });\n"
      "} catch (__error) {\n"
      "  const __thrown = __error instanceof Error ? 'Error: ' + __error.message : __error;\n"
      "  return JSON.stringify({ ok: false, value: __thrown === undefined ? null : __thrown });\n"
      "}\n";
  auto state = std::make_shared<CallState>();
  // The null world name selects the main world, and the other nulls pass no arguments, source URI
  // or cancellable.
  webkit_web_view_call_async_javascript_function(
      view(), wrapped.c_str(), static_cast<gssize>(wrapped.size()), nullptr, nullptr, nullptr,
      nullptr, on_js_done, new std::shared_ptr<CallState>(state));
  // On time-out run returns at once; the callback's heap copy keeps the state alive until it
  // fires.
  if (!pump_until([state] { return state->done; }, timeout))
    return std::unexpected(std::string("the page did not answer in time"));
  return state->result;
}

shell::Json GuiSession::value(std::string_view body, std::chrono::milliseconds timeout) {
  auto r = run(body, timeout);
  if (!r) throw std::runtime_error(r.error());
  // dump gives JSON text. For example, a thrown Error("x") reads: the page threw: "Error: x".
  if (!r->ok) throw std::runtime_error("the page threw: " + r->value.dump());
  return r->value;
}

std::chrono::steady_clock::duration GuiSession::longest_main_loop_gap(
    const std::function<void()>& run) {
  // Lives on this frame, and the timer gets its address, hence the Remove guard below.
  struct Ticks {
    std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration longest{};
  } ticks;
  // The timer fires every 5 ms while the loop turns, and `longest` keeps the largest interval
  // between firings. If `run` blocks the loop for 120 ms, the result is at least 120 ms.
  const guint source = g_timeout_add(
      5,
      [](gpointer data) -> gboolean {
        auto* t = static_cast<Ticks*>(data);
        const auto now = std::chrono::steady_clock::now();
        t->longest = std::max(t->longest, now - t->last);
        t->last = now;
        return G_SOURCE_CONTINUE;
      },
      &ticks);
  // Removed however `run` ends: the timer points at this frame.
  struct Remove {
    guint source;
    ~Remove() { g_source_remove(source); }
  } remove{source};
  run();
  return ticks.longest;
}

bool GuiSession::pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  // Checked first, so a condition that already holds returns without iterating the loop.
  if (done()) return true;
  // A timer wakes the blocking iteration at the deadline.
  auto expired = std::make_shared<bool>(false);
  // The timer gets a heap copy of `expired`, and the destroy notify frees it when the source is
  // removed by returning G_SOURCE_REMOVE or by g_source_remove.
  guint timer = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(timeout.count()),
      +[](gpointer data) -> gboolean {
        **static_cast<std::shared_ptr<bool>*>(data) = true;
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<bool>(expired),
      [](gpointer data) { delete static_cast<std::shared_ptr<bool>*>(data); });
  bool ok = false;
  for (;;) {
    // A blocking iteration waits for the next event; the deadline timer ensures a wake at the
    // timeout.
    g_main_context_iteration(nullptr, TRUE);
    if (done()) {
      ok = true;
      break;
    }
    // `done` is tested before expiry, so a condition met on the final iteration still counts as
    // success.
    if (*expired) break;
  }
  // An expired timer has already removed itself, and GLib warns when asked to remove an unknown
  // source id.
  if (!*expired) g_source_remove(timer);
  return ok;
}

bool GuiSession::save_snapshot(const std::filesystem::path& png,
                               std::chrono::milliseconds timeout) {
  struct Shot {
    bool done = false;
    cairo_surface_t* surface = nullptr;
  };
  auto shot = std::make_shared<Shot>();
  webkit_web_view_get_snapshot(
      view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      +[](GObject* source, GAsyncResult* res, gpointer data) {
        // Snapshot errors are discarded through the null GError; a null surface makes
        // save_snapshot return false.
        std::unique_ptr<std::shared_ptr<Shot>> box(static_cast<std::shared_ptr<Shot>*>(data));
        (*box)->surface =
            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, nullptr);
        (*box)->done = true;
      },
      new std::shared_ptr<Shot>(shot));
  // False when the time-out passes or no surface arrived.
  if (!pump_until([shot] { return shot->done; }, timeout) || !shot->surface) return false;
  bool ok = cairo_surface_write_to_png(shot->surface, png.c_str()) == CAIRO_STATUS_SUCCESS;
  // The surface is destroyed whether or not the PNG write succeeded.
  cairo_surface_destroy(shot->surface);
  return ok;
}

void GuiSession::pump_for(std::chrono::milliseconds duration) {
  // A predicate that never holds makes pump_until run until its timer expires.
  pump_until([] { return false; }, duration);
}

}  // namespace veltaro::testing

#include <brotli/encode.h>
#include <openssl/evp.h>

#include "veltaro/build_config.hpp"
#include "veltaro/support/base64.hpp"

namespace veltaro::testing {
namespace {

// Holds the paths and compressed bytes that the table's entries refer to.
struct OwnedAssets {
  std::vector<std::string> paths;
  std::vector<std::vector<std::uint8_t>> bytes;
};

}  // namespace

std::shared_ptr<const shell::AssetTable> make_asset_table(
    const std::vector<std::pair<std::string, std::string>>& files,
    std::vector<std::string> global_script_hashes,
    std::map<std::string, std::vector<std::string>, std::less<>> page_script_hashes) {
  // The table refers to its bytes; they live as long as the process.
  auto* owned = new OwnedAssets;
  // Reserving the full count keeps both vectors from reallocating, so the elements each entry
  // refers to stay in place.
  owned->paths.reserve(files.size());
  owned->bytes.reserve(files.size());
  std::vector<shell::AssetEntry> entries;
  for (const auto& [path, content] : files) {
    // The buffer is the encoder's worst-case size plus 16 bytes. `size` goes in as the capacity
    // and comes back as the compressed length.
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(content.size()) + 16);
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(
            BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, content.size(),
            reinterpret_cast<const std::uint8_t*>(content.data()), &size, out.data()))
      throw std::runtime_error("brotli failed");
    // Trimmed to the compressed length the encoder reported.
    out.resize(size);
    owned->paths.push_back(path);
    owned->bytes.push_back(std::move(out));
    entries.push_back(shell::AssetEntry{owned->paths.back(), owned->bytes.back()});
  }
  return std::make_shared<const shell::AssetTable>(
      std::move(entries), std::move(global_script_hashes), std::move(page_script_hashes));
}

std::string script_hash(std::string_view script) {
  std::uint8_t digest[32];
  unsigned int len = 0;
  // SHA-256 yields 32 bytes, which are Base64-encoded into the quoted 'sha256-...' form that CSP
  // hash sources use.
  EVP_Digest(script.data(), script.size(), digest, &len, EVP_sha256(), nullptr);
  return "'sha256-" + support::base64_encode(digest) + "'";
}

shell::AppContext test_context(std::shared_ptr<const shell::AssetTable> assets,
                               shell::AclTable acl) {
  // The service origin is allowed for images, media and connections in the policy below.
  const std::string origin(build::SERVICE_ORIGIN);
  shell::AppContext ctx;
  ctx.product_name = "Veltaro Shell Test";
  ctx.version = "9.8.7";
  ctx.identifier = "com.kestrix.veltaro.shelltest";
  // One window named "main" showing index.html, at 1080 x 700 with a minimum of 800 x 500, plus
  // the texts it shows when the page stops.
  ctx.windows = {shell::WindowConfig{"main", "index.html", "Veltaro Shell Test", 1080, 700, 800,
                                     500, "The page stopped.", "Load the page again"}};
  ctx.csp =
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
      "data: blob: " +
      origin + "; media-src 'self' blob: " + origin +
      "; font-src 'self' data:; connect-src 'self' ipc: " + "http://ipc.localhost " + origin +
      "; object-src 'none'; base-uri 'self'; form-action 'self'";
  ctx.package.program_name = "veltaro-shell-test";
  ctx.acl = std::move(acl);
  ctx.assets = std::move(assets);
  return ctx;
}

}  // namespace veltaro::testing
