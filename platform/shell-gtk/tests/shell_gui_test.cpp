// The shell in a real WebKitGTK view under Xvfb, with a small test
// application: its own assets and a few test commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/post.hpp>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include "veltaro/build_config.hpp"
#include "veltaro/runtime/main_thread.hpp"
#include "veltaro/runtime/runtime.hpp"
#include "veltaro/shell/args.hpp"
#include "veltaro/shell_gtk/file_dialogs.hpp"
#include "veltaro/shell_gtk/plugins.hpp"
#include "veltaro/testing/gui.hpp"
#include "veltaro/testing/held_blocking_pool.hpp"

// Last: the X headers define short macros (None, Status, Bool).
#include <gdk/gdkx.h>

using namespace veltaro;
using namespace veltaro::testing;
using shell::Json;

namespace {

constexpr const char* kHashedInline = "window.__inline_hashed = true;";

const char* kIndex = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>shell test</title>
<script src="/first.js"></script>
<script>window.__inline_hashed = true;</script>
<script>window.__inline_unhashed = true;</script>
</head><body><p>shell test</p></body></html>
)";

const char* kFirst =
    "window.__first = { systemHttp: window.__VELTARO_SYSTEM_HTTP__, ipc: typeof "
    "window.__VELTARO_IPC__ };\n";

// A framed page: reports whether it got the page scripts, and makes one IPC
// call with the key the parent hands it. Its script is inline (and hashed):
// a sandboxed frame's opaque origin matches no 'self'.
const char* kFrameScript =
    R"(window.__frame_ran = true; window.__frame_ipc = typeof window.__VELTARO_IPC__;
window.addEventListener('message', async (event) => {
  let answer;
  try {
    const r = await fetch('ipc://localhost/test_count', { method: 'POST', body: '{}',
      headers: { 'Content-Type': 'application/json', 'Veltaro-Invoke-Key': event.data.key } });
    answer = 'answered ' + r.status;
  } catch (error) {
    answer = 'failed';
  }
  parent.postMessage(answer, '*');
});)";
std::string frame_html() {
  return std::string("<!doctype html><meta charset=\"utf-8\"><script>") + kFrameScript +
         "</script>\n";
}

struct TestState {
  std::atomic<int> count{0};
  std::vector<std::string> launched;  // main thread only
  // test_async: calls routed (and whether the last was routed on the main
  // thread), bodies run, bodies gone (run or dropped).
  std::atomic<int> async_routed{0}, async_ran{0}, async_gone{0};
  std::atomic<bool> async_routed_on_main{false};
};
TestState& test_state() {
  static TestState s;
  return s;
}

// Counts a command body that is gone, whether it ran or was dropped unstarted.
struct GoneMark {
  ~GoneMark() { ++test_state().async_gone; }
};

rt::Task<void> async_body(shell::Invoke inv, bool routed_on_main, std::shared_ptr<GoneMark>) {
  ++test_state().async_ran;
  inv.resolver->resolve(
      Json{{"routedOnMain", routed_on_main}, {"ranOnMain", rt::MainThread::is_current()}});
  co_return;
}

shell::AclTable test_acl() {
  shell::AclTable t;
  auto main_only = [](std::optional<int> scope = std::nullopt) {
    return std::vector<shell::AclEntry>{shell::AclEntry{{"main"}, {}, true, scope}};
  };
  for (const char* key :
       {"plugin:app|version", "plugin:app|name", "plugin:app|identifier", "plugin:window|title",
        "plugin:window|is_focused", "plugin:window|is_visible", "plugin:window|inner_size",
        "plugin:window|get_all_windows", "plugin:webview|webview_size", "plugin:event|listen"})
    t.commands[key] = main_only();
  t.commands["plugin:opener|open_url"] = main_only(6);
  t.scopes[6] = {Json{{"url", std::string(build::SERVICE_ORIGIN) + "/**"}}};
  return t;
}

bool test_commands(shell::Invoke& inv) {
  auto& st = test_state();
  if (inv.command == "test_echo") {
    inv.resolver->resolve(inv.args);
  } else if (inv.command == "test_size") {
    // Reads its argument in place, as a command that takes a large text does.
    auto content = shell::find_arg(inv, "contentBase64");
    Json size = !content ? Json(content.error())
                : (*content)->is_string()
                    ? Json((*content)->get_ref<const std::string&>().size())
                    : Json(shell::invalid_type_description(**content, "a string"));
    inv.resolver->resolve(
        Json{{"size", std::move(size)}, {"onMain", rt::MainThread::is_current()}});
  } else if (inv.command == "test_window_busy") {
    // Asks for the page's address from another thread while this, the main
    // thread, stays busy until the answer is in (or long after it should
    // have been): the query must not need the main thread.
    struct Asked {
      std::mutex mutex;
      std::condition_variable changed;
      std::optional<Json> url;
    };
    auto asked = std::make_shared<Asked>();
    std::thread([window = inv.window, asked] {
      auto url = window->current_url();
      std::lock_guard g(asked->mutex);
      asked->url = url ? Json(*url) : Json(url.error());
      asked->changed.notify_all();
    }).detach();
    std::unique_lock g(asked->mutex);
    const bool in_time = asked->changed.wait_for(g, std::chrono::seconds(20),
                                                 [&] { return asked->url.has_value(); });
    inv.resolver->resolve(Json{{"answeredWhileBusy", in_time}});
  } else if (inv.command == "test_pool") {
    // Answers from the blocking pool, as the file, LAN and keyring work does.
    asio::post(rt::Runtime::global().blocking_pool(),
               [resolver = inv.resolver] { resolver->resolve(true); });
  } else if (inv.command == "test_async") {
    // Only starts a task of its page, as an asynchronous command does.
    const bool on_main = rt::MainThread::is_current();
    shell::spawn_command(std::move(inv),
                         [on_main, mark = std::make_shared<GoneMark>()](shell::Invoke call) {
                           return async_body(std::move(call), on_main, mark);
                         });
    st.async_routed_on_main = on_main;
    ++st.async_routed;
  } else if (inv.command == "test_count") {
    inv.resolver->resolve(++st.count);
  } else if (inv.command == "test_bytes") {
    std::vector<std::uint8_t> all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
    inv.resolver->resolve_bytes(std::move(all));
  } else if (inv.command == "test_channel") {
    auto channel = shell::read_channel_arg(inv, "onEvent");
    auto count = shell::read_arg<std::uint64_t>(inv, "count");
    if (!channel || !count) {
      inv.resolver->reject(Json(!channel ? channel.error() : count.error()));
      return true;
    }
    // Messages come from another thread, as the streaming commands send them.
    std::thread([ch = *channel, n = *count, resolver = inv.resolver] {
      for (std::uint64_t i = 0; i < n; ++i)
        ch.send(Json{{"seq", i}, {"text", "第" + std::to_string(i) + "条"}});
      resolver->resolve("sent");
    }).detach();
  } else if (inv.command == "test_window") {
    std::thread([window = inv.window, resolver = inv.resolver] {
      auto v = window->is_visible(), f = window->is_focused(), m = window->is_minimized();
      auto url = window->current_url();
      resolver->resolve(Json{{"offMain", !rt::MainThread::is_current()},
                             {"url", url ? Json(*url) : Json(url.error())},
                             {"visible", v ? Json(*v) : Json(v.error())},
                             {"focused", f ? Json(*f) : Json(f.error())},
                             {"minimized", m ? Json(*m) : Json(m.error())}});
    }).detach();
  } else {
    return false;
  }
  return true;
}

std::shared_ptr<shell::App> make_test_app(bool bare_scheme = false) {
  auto assets = make_asset_table(
      {{"/index.html", kIndex}, {"/first.js", kFirst}, {"/frame.html", frame_html()}}, {},
      {{"/index.html", {script_hash(kHashedInline)}},
       {"/frame.html", {script_hash(kFrameScript)}}});
  shell::Builder b;
  b.plugin(shell::gtk::opener_plugin(
      [](GtkWindow*, const std::string& url) -> std::expected<void, std::string> {
        test_state().launched.push_back(url);
        return {};
      }));
  b.plugin(shell::gtk::dialog_plugin());
  b.plugin(shell::gtk::fs_plugin());
  b.invoke_handler(test_commands, [](std::string_view command) { return command == "test_async"; });
  b.plugin(
      shell::Plugin{"marker",
                    "Object.defineProperty(window, '__VELTARO_SYSTEM_HTTP__', { value: true });",
                    [](shell::Invoke&) { return false; },
                    {}});
  auto ctx = test_context(assets, test_acl());
  if (bare_scheme)
    ctx.csp.replace(ctx.csp.find("connect-src 'self'"), 18, "connect-src 'self' bare:");
  auto app = b.build(std::move(ctx));
  if (!app) throw std::runtime_error(app.error());
  return *app;
}

std::string js_string(std::string_view s) { return Json(std::string(s)).dump(); }

class ShellGui : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    session_ = new GuiSession(make_test_app());
    ASSERT_TRUE(session_->wait_loaded());
  }
  static void TearDownTestSuite() {
    delete session_;
    session_ = nullptr;
  }
  static GuiSession& page() { return *session_; }
  static inline GuiSession* session_ = nullptr;
};

TEST_F(ShellGui, PageScriptsRunBeforeThePageAndTheMarkerCannotBeChanged) {
  Json r = page().value(R"(
    const d = Object.getOwnPropertyDescriptor(window, '__VELTARO_SYSTEM_HTTP__');
    let redefine = 'changed';
    try { Object.defineProperty(window, '__VELTARO_SYSTEM_HTTP__', { value: false }); } catch (e) { redefine = 'threw'; }
    const deleted = delete window.__VELTARO_SYSTEM_HTTP__;
    window.__VELTARO_SYSTEM_HTTP__ = false;
    let swapIpc = 'changed';
    try { Object.defineProperty(window, '__VELTARO_IPC__', { value: {} }); } catch (e) { swapIpc = 'threw'; }
    return { first: window.__first, desc: [d.value, d.writable, d.configurable], redefine, deleted,
             after: window.__VELTARO_SYSTEM_HTTP__, swapIpc, frozen: Object.isFrozen(window.__VELTARO_IPC__),
             os: window.__VELTARO_IPC__.os };
  )");
  EXPECT_EQ(r["first"], (Json{{"systemHttp", true}, {"ipc", "object"}}));
  EXPECT_EQ(r["desc"], Json::array({true, false, false}));
  EXPECT_EQ(r["redefine"], "threw");
  EXPECT_EQ(r["deleted"], false);
  EXPECT_EQ(r["after"], true);
  EXPECT_EQ(r["swapIpc"], "threw");
  EXPECT_EQ(r["frozen"], true);
  EXPECT_EQ(r["os"], "linux");
}

TEST_F(ShellGui, CommandsAndPluginCommandsAnswerThePage) {
  struct Case {
    const char* command;
    const char* args;
    bool ok;
    Json value;
  };
  const Case cases[] = {
      {"test_echo", R"({"a":[1,"二"]})", true, Json{{"a", Json::array({1, "二"})}}},
      {"plugin:app|version", "{}", true, "9.8.7"},
      {"plugin:app|name", "{}", true, "Veltaro Shell Test"},
      {"plugin:window|title", "{}", true, "Veltaro Shell Test"},
      {"plugin:window|is_visible", "{}", true, true},
      {"plugin:window|get_all_windows", "{}", true, Json::array({"main"})},
      {"plugin:event|listen", "{}", false, "plugin:event|listen is not available on this platform"},
      {"plugin:dialog|message", R"({"message":"hi"})", false,
       "Command plugin:dialog|message not allowed by ACL"},
      {"plugin:dialog|confirm", R"({"message":"hi"})", false,
       "Command plugin:dialog|confirm not allowed by ACL"},
      {"plugin:fs|read_file", "{}", false, "Command plugin:fs|read_file not allowed by ACL"},
      {"Test_echo", "{}", false, "Command Test_echo not found"},
  };
  for (const auto& c : cases) {
    auto r = page().run("return await window.__VELTARO_IPC__.invoke(" + js_string(c.command) +
                        ", " + c.args + ");");
    ASSERT_TRUE(r) << c.command << ": " << r.error();
    EXPECT_EQ(r->ok, c.ok) << c.command << ": " << r->value.dump();
    EXPECT_EQ(r->value, c.value) << c.command;
  }
  Json size =
      page().value("return await window.__VELTARO_IPC__.invoke('plugin:window|inner_size');");
  EXPECT_GE(size["width"].get<int>(), 800);
  EXPECT_GE(size["height"].get<int>(), 500);
  // The view is found inside the window whatever stands around it.
  Json view =
      page().value("return await window.__VELTARO_IPC__.invoke('plugin:webview|webview_size');");
  EXPECT_GE(view["width"].get<int>(), 800) << view.dump();
}

TEST_F(ShellGui, AlertAndConfirmShowNothingAndConfirmSaysNo) {
  Json r = page().value(R"(
    const started = performance.now();
    const confirmed = window.confirm('删除全部记录？');
    const alerted = window.alert('提示');
    return { confirmed, alerted: alerted === undefined, quick: performance.now() - started < 1000 };
  )");
  EXPECT_EQ(r, (Json{{"confirmed", false}, {"alerted", true}, {"quick", true}}));
}

TEST_F(ShellGui, WrongKeyForeignOriginOrOtherMethodsRunNothing) {
  const std::string key = js_string(page().app()->invoke_key());
  int before = test_state().count.load();
  Json r = page().value(R"(
    const post = (key) => fetch('ipc://localhost/test_count', { method: 'POST', body: '{}',
        headers: { 'Content-Type': 'application/json', 'Veltaro-Invoke-Key': key } })
      .then(async (r) => [r.status, await r.json()]);
    const wrongKey = await post('0123456789abcdefghij');
    const noKey = await fetch('ipc://localhost/test_count', { method: 'POST', body: '{}' }).then((r) => r.status);
    const get = await fetch('ipc://localhost/test_count', { headers: { 'Veltaro-Invoke-Key': )" +
                        key + R"( } }).then((r) => r.status);

    // A sandboxed frame has an opaque origin ("null"); even with the key
    // its call must not run.
    const frame = document.createElement('iframe');
    frame.setAttribute('sandbox', 'allow-scripts');
    frame.src = '/frame.html';
    await new Promise((resolve) => { frame.onload = resolve; document.body.append(frame); });
    const framed = await new Promise((resolve) => {
      window.addEventListener('message', (e) => resolve(e.data), { once: true });
      frame.contentWindow.postMessage({ key: )" +
                        key + R"( }, '*');
    });

    // A same-origin frame does not get the page scripts (top frame only).
    const plain = document.createElement('iframe');
    plain.src = '/frame.html';
    await new Promise((resolve) => { plain.onload = resolve; document.body.append(plain); });
    const plainIpc = [plain.contentWindow.__frame_ran, plain.contentWindow.__frame_ipc];
    frame.remove();
    plain.remove();
    return { wrongKey, noKey, get, framed, plainIpc };
  )");
  EXPECT_EQ(r["wrongKey"][0], 400);
  EXPECT_EQ(r["wrongKey"][1], "invalid invoke key");
  EXPECT_EQ(r["noKey"], 400);
  EXPECT_EQ(r["get"], 400);
  EXPECT_EQ(r["framed"], "failed");  // refused, and the answer is not readable there either
  EXPECT_EQ(r["plainIpc"], Json::array({true, "undefined"}));
  EXPECT_EQ(test_state().count.load(), before);

  // The right key from the page itself runs the command.
  EXPECT_EQ(page().value("return await window.__VELTARO_IPC__.invoke('test_count');"), before + 1);
}

TEST_F(ShellGui, PolicyBlocksInlineScriptsOutsideTheHashes) {
  Json r = page().value(R"(
    const injected = document.createElement('script');
    injected.textContent = 'window.__injected_ran = true;';
    document.head.append(injected);
    let evaluated = 'ran';
    try { eval('1'); } catch (e) { evaluated = 'blocked'; }
    return { hashed: window.__inline_hashed === true, unhashed: window.__inline_unhashed === true,
             injected: window.__injected_ran === true, evaluated };
  )");
  EXPECT_EQ(
      r,
      (Json{{"hashed", true}, {"unhashed", false}, {"injected", false}, {"evaluated", "blocked"}}));
}

TEST_F(ShellGui, RawBytesArriveIntact) {
  Json r = page().value(R"(
    const buffer = await window.__VELTARO_IPC__.invoke('test_bytes');
    return { isBuffer: buffer instanceof ArrayBuffer, bytes: Array.from(new Uint8Array(buffer)) };
  )");
  EXPECT_EQ(r["isBuffer"], true);
  ASSERT_EQ(r["bytes"].size(), 256u);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(r["bytes"][i], i);
}

// The engine's floor: a scheme that reads the whole body on the main thread,
// as any handler of a real call must, and answers at once.
void on_bare_request(WebKitURISchemeRequest* request, gpointer) {
  if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request)) {
    std::vector<char> buffer(1 << 20);
    gsize got = 0;
    while (g_input_stream_read_all(body, buffer.data(), buffer.size(), &got, nullptr, nullptr) &&
           got == buffer.size()) {
    }
    g_object_unref(body);
  }
  static const char kTrue[] = "true";
  GInputStream* stream = g_memory_input_stream_new_from_data(kTrue, 4, nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, 4);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", "app://localhost");
  soup_message_headers_append(headers, "Content-Type", "application/json");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// The longest the main loop went without a turn while `body` ran in the page.
std::chrono::steady_clock::duration longest_stall(GuiSession& page, const std::string& body,
                                                  Json& answer) {
  return GuiSession::longest_main_loop_gap([&] { answer = page.value(body, 120s); });
}

long long ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Posts a body text made in the page, as the page script does, and answers
// [status, answer].
std::string post_helper(const std::string& key) {
  return "window.__post = (command, body) => fetch('ipc://localhost/' + command, {"
         "  method: 'POST', body,"
         "  headers: { 'Content-Type': 'application/json', 'Veltaro-Invoke-Key': " +
         js_string(key) + " } }).then(async (r) => [r.status, await r.json()]);\n";
}

// A body of `bytes` bytes whose argument is an array of zeros.
std::string zeros_body_js(std::size_t bytes) {
  const std::size_t head = std::string_view(R"({"contentBase64":[0]})").size();
  return "'{\"contentBase64\":[' + '0,'.repeat(" + std::to_string((bytes - head) / 2) + ") + '0]}'";
}

class ShellGuiLarge : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    shell::gtk::ShellOptions options;
    options.before_load = [](WebKitWebContext* context, WebKitUserContentManager*) {
      webkit_web_context_register_uri_scheme(context, "bare", on_bare_request, nullptr, nullptr);
    };
    session_ = new GuiSession(make_test_app(/*bare_scheme=*/true), options);
    ASSERT_TRUE(session_->wait_loaded());
    session_->value(post_helper(session_->app()->invoke_key()) + "return null;");
  }
  static void TearDownTestSuite() {
    delete session_;
    session_ = nullptr;
  }
  static GuiSession& page() { return *session_; }
  static inline GuiSession* session_ = nullptr;
};

TEST_F(ShellGuiLarge, ALargeArgumentArrivesWhileTheWindowStaysResponsive) {
  // A 32 MiB document as Base64, the largest save, and a body of the same
  // size made of small values. The engine alone takes some of the main
  // thread to hand such a request over: a bare scheme reading the same body
  // is the floor. Reading and parsing on the main thread used to stall the
  // window for over a second beyond it, and so did the values of the second
  // body, freed there after the command ran.
  page().value(
      "window.__content = 'QUJD'.repeat(44739244 / 4);"
      "window.__text = JSON.stringify({ contentBase64: window.__content });"
      "window.__values = " +
      zeros_body_js(44739244) + "; return null;");
  const std::string bare =
      "return await fetch('bare://localhost/x', { method: 'POST', body: window.__text })"
      "  .then((r) => r.json());";
  const std::string text =
      "return await window.__VELTARO_IPC__.invoke('test_size',"
      "  { contentBase64: window.__content });";
  const std::string values = "return await window.__post('test_size', window.__values);";
  std::vector<std::chrono::steady_clock::duration> floor, shell_text, shell_values;
  // Rounds interleave the three, so each sees the same load. The shortest
  // of each is compared: a busy machine only adds to a gap, at random, while
  // work on the main thread adds to every round.
  for (int round = 0; round < 3; ++round) {
    Json answer;
    floor.push_back(longest_stall(page(), bare, answer));
    EXPECT_EQ(answer, true);
    shell_text.push_back(longest_stall(page(), text, answer));
    EXPECT_EQ(answer, (Json{{"size", 44739244}, {"onMain", true}}));
    shell_values.push_back(longest_stall(page(), values, answer));
    EXPECT_EQ(answer, Json::array({400, "invalid IPC body: more than 100000 values"}));
  }
  auto shortest = [](const auto& v) { return *std::min_element(v.begin(), v.end()); };
  const auto engine = shortest(floor);
  // A margin a loaded machine cannot eat, and no less than the floor itself
  // where the load stretches every gap; here all three stay within about
  // 50 ms, and the main thread's own reading added over a second.
  const std::chrono::steady_clock::duration margin =
      std::max<std::chrono::steady_clock::duration>(std::chrono::milliseconds(250), engine);
  EXPECT_LT(shortest(shell_text), engine + margin)
      << "shell " << ms(shortest(shell_text)) << " ms, engine " << ms(engine) << " ms";
  EXPECT_LT(shortest(shell_values), engine + margin)
      << "shell " << ms(shortest(shell_values)) << " ms, engine " << ms(engine) << " ms";
  std::printf(
      "longest main-loop gap, shortest of 3: bare scheme reading the body %lld ms, "
      "44 MB text %lld ms, 44 MB of small values %lld ms\n",
      ms(engine), ms(shortest(shell_text)), ms(shortest(shell_values)));

  // A small call after it still answers on the main thread at once.
  EXPECT_EQ(page().value("return await window.__VELTARO_IPC__.invoke('test_echo', { a: 1 });"),
            (Json{{"a", 1}}));
  page().value(
      "delete window.__content; delete window.__text; delete window.__values; return null;");
}

// The peak resident memory of this process since the last reset: the engine's
// side of the requests is in it too.
long long peak_resident_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6)) / 1024;
  return -1;
}
void reset_peak_resident() { std::ofstream("/proc/self/clear_refs") << "5"; }

TEST_F(ShellGuiLarge, ABurstOfLargeBodiesStaysInBoundedMemoryAndLeavesThePoolFree) {
  // Four 60 MB arrays of zeros beside four 20 MB documents: each array used
  // to build some 700 MB of values, all four at once.
  page().value("window.__values = " + zeros_body_js(60'000'000) +
               "; window.__document = JSON.stringify({ contentBase64: 'QUJD'.repeat(5000000) }); "
               "return null;");
  reset_peak_resident();
  const long long before = peak_resident_mib();
  Json r = page().value(R"(
    const calls = [];
    for (let i = 0; i < 4; i++) calls.push(window.__post('test_size', window.__values), window.__post('test_size', window.__document));
    return await Promise.all(calls);
  )",
                        300s);
  const long long grew = peak_resident_mib() - before;
  ASSERT_EQ(r.size(), 8u);
  for (std::size_t i = 0; i < r.size(); i += 2) {
    EXPECT_EQ(r[i], Json::array({400, "invalid IPC body: more than 100000 values"}));
    EXPECT_EQ(r[i + 1], Json::array({200, Json{{"size", 20000000}, {"onMain", true}}}));
  }
  // It grows by about 300 MiB here, the engine's copies of the bodies included.
  EXPECT_LT(grew, 1024) << "peak resident memory grew by " << grew << " MiB";
  std::printf(
      "four 60 MB bodies of zeros and four 20 MB documents at once: "
      "peak resident memory +%lld MiB\n",
      grew);

  // Sixteen 6 MB bodies at once used to take every thread of the blocking
  // pool while they were read and parsed: other work waited for them. An
  // unrelated call on the pool, alone and then behind the sixteen.
  page().value("window.__values = " + zeros_body_js(6'000'000) + "; return null;");
  r = page().value(R"(
    const timed = async (f) => { const t = performance.now(); await f(); return performance.now() - t; };
    const pool = () => window.__VELTARO_IPC__.invoke('test_pool');
    const alone = [];
    for (let i = 0; i < 5; i++) alone.push(await timed(pool));
    const calls = [];
    for (let i = 0; i < 16; i++) calls.push(window.__post('test_size', window.__values));
    const behind = await timed(pool);
    const answers = await Promise.all(calls);
    return { alone: alone.sort((a, b) => a - b)[2], behind, answers };
  )",
                   300s);
  for (const auto& a : r["answers"])
    EXPECT_EQ(a, Json::array({400, "invalid IPC body: more than 100000 values"}));
  EXPECT_LT(r["behind"].get<double>(), r["alone"].get<double>() + 500.0) << r.dump().substr(0, 200);
  std::printf(
      "an unrelated call on the blocking pool: alone %.1f ms, behind sixteen 6 MB bodies %.1f ms\n",
      r["alone"].get<double>(), r["behind"].get<double>());
  page().value("delete window.__values; delete window.__document; return null;");
}

TEST_F(ShellGuiLarge, ALargeAsynchronousCallIsRoutedFromThePoolAndASmallOneOnTheMainThread) {
  Json r = page().value(R"(
    const invoke = window.__VELTARO_IPC__.invoke;
    return [await invoke('test_async', { pad: 'x'.repeat(100000) }), await invoke('test_async', {})];
  )");
  EXPECT_EQ(r, Json::array({Json{{"routedOnMain", false}, {"ranOnMain", false}},
                            Json{{"routedOnMain", true}, {"ranOnMain", false}}}));
}

TEST(ShellGuiRoute, ALargeAsynchronousCallWhosePageEndsWhileItsBodyWaitsIsDroppedUnstarted) {
  GuiSession page(make_test_app());
  ASSERT_TRUE(page.wait_loaded());
  auto& st = test_state();
  const int routed = st.async_routed, ran = st.async_ran, gone = st.async_gone;
  int commits = 0;
  // Connected after the shell's own handler, which ends the page before this runs.
  const gulong watch =
      g_signal_connect(page.view(), "load-changed",
                       G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                         if (event == WEBKIT_LOAD_COMMITTED) ++*static_cast<int*>(data);
                       }),
                       &commits);
  {
    // Every pool thread is taken: the large body waits for one.
    HeldBlockingPool held;
    ASSERT_TRUE(held.wait_held(16, 60s));
    // The small call, made after the large one, answers once both are in.
    EXPECT_EQ(page.value("window.__VELTARO_IPC__.invoke('test_async', { pad: 'x'.repeat(100000) });"
                         "return await window.__VELTARO_IPC__.invoke('test_echo', { in: true });"),
              (Json{{"in", true}}));
    webkit_web_view_reload(page.view());
    ASSERT_TRUE(GuiSession::pump_until([&] { return commits == 1; }, 30s));
    EXPECT_EQ(st.async_routed.load(), routed);
  }
  // The body is read and the call routed only now, after its page ended.
  ASSERT_TRUE(GuiSession::pump_until(
      [&] { return st.async_routed == routed + 1 && st.async_gone == gone + 1; }, 60s));
  EXPECT_FALSE(st.async_routed_on_main);
  EXPECT_EQ(st.async_ran.load(), ran);
  g_signal_handler_disconnect(page.view(), watch);
}

TEST_F(ShellGui, ChannelMessagesReachThePageInOrder) {
  Json r = page().value(R"(
    const got = [];
    let done;
    const all = new Promise((resolve) => { done = resolve; });
    const channel = new window.__VELTARO_IPC__.Channel((message) => {
      got.push(message);
      if (got.length === 300) done();
    });
    const answer = await window.__VELTARO_IPC__.invoke('test_channel', { onEvent: channel, count: 300 });
    await all;
    channel.close();
    return { answer, inOrder: got.every((m, i) => m.seq === i), last: got[299] };
  )");
  EXPECT_EQ(r["answer"], "sent");
  EXPECT_EQ(r["inOrder"], true);
  EXPECT_EQ(r["last"], (Json{{"seq", 299}, {"text", "第299条"}}));
}

TEST_F(ShellGui, WindowQueriesFromAnotherThreadAnswerTheWindowsState) {
  Json r = page().value("return await window.__VELTARO_IPC__.invoke('test_window');");
  EXPECT_EQ(r, (Json{{"offMain", true},
                     {"url", "app://localhost/index.html"},
                     {"visible", true},
                     {"focused", true},
                     {"minimized", false}}));
}

TEST_F(ShellGui, AWindowQueryAnswersWhileTheMainThreadIsBusy) {
  EXPECT_EQ(page().value("return await window.__VELTARO_IPC__.invoke('test_window_busy');", 40s),
            (Json{{"answeredWhileBusy", true}}));
}

TEST_F(ShellGui, APageWrappingFetchOrPrototypesNeverSeesTheKey) {
  const std::string key = page().app()->invoke_key();
  Json r = page().value(R"(
    const seen = [];
    const note = (v) => { try { seen.push(JSON.stringify(v)); } catch (e) { seen.push(String(v)); } };
    const realFetch = window.fetch;
    window.fetch = function (...a) { note(a); return realFetch.apply(this, a); };
    const getters = ['signal', 'headers', 'window', 'mode', 'credentials', Symbol.iterator];
    for (const name of getters)
      Object.defineProperty(Object.prototype, name, { get() { note(this); return undefined; }, configurable: true });
    const realGet = Headers.prototype.get;
    Headers.prototype.get = function (...a) { note([...this]); return realGet.apply(this, a); };
    let answer;
    try {
      answer = await window.__VELTARO_IPC__.invoke('test_echo', { a: 1 });
    } finally {
      window.fetch = realFetch;
      for (const name of getters) delete Object.prototype[name];
      Headers.prototype.get = realGet;
    }
    return { answer, seen: seen.join('\n') };
  )");
  EXPECT_EQ(r["answer"], (Json{{"a", 1}}));
  EXPECT_EQ(r["seen"].get<std::string>().find(key), std::string::npos) << r["seen"];
}

TEST_F(ShellGui, WindowPrintShowsNoDialog) {
  Json r = page().value(R"(
    const started = performance.now();
    window.print();
    return performance.now() - started < 1000;
  )");
  EXPECT_EQ(r, true);
  GuiSession::pump_for(200ms);
  bool dialog = false;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next)
    if (GTK_IS_WINDOW(l->data) && GTK_WINDOW(l->data) != page().window().gtk_window() &&
        gtk_widget_get_visible(GTK_WIDGET(l->data)))
      dialog = true;
  g_list_free(all);
  EXPECT_FALSE(dialog);
}

TEST_F(ShellGui, OpenerOpensOnlyPagesOfTheServiceOrigin) {
  auto& launched = test_state().launched;
  launched.clear();
  const std::string allowed = std::string(build::SERVICE_ORIGIN) + "/help/start";
  Json r = page().value(R"(
    const open = (url) => window.__VELTARO_IPC__.invoke('plugin:opener|open_url', { url })
      .then((v) => ['ok', v], (e) => ['refused', e]);
    return [await open('https://example.com/'), await open()" +
                        js_string(allowed) + R"(), await open('javascript:alert(1)')];
  )");
  const std::string refusal =
      "the opener only opens pages of " + std::string(build::SERVICE_ORIGIN);
  EXPECT_EQ(r[0], Json::array({"refused", refusal}));
  EXPECT_EQ(r[1], Json::array({"ok", nullptr}));
  EXPECT_EQ(r[2], Json::array({"refused", refusal}));
  ASSERT_EQ(launched, std::vector<std::string>{allowed});

  // A link with target "_blank" goes to the opener instead of a new window.
  page().value(R"(
    for (const href of ['https://example.com/elsewhere', )" +
               js_string(allowed + "?from=link") + R"(]) {
      const a = document.createElement('a');
      a.href = href;
      a.target = '_blank';
      a.textContent = 'link';
      document.body.append(a);
      a.click();
      a.remove();
    }
    return null;
  )");
  EXPECT_TRUE(GuiSession::pump_until([&] { return launched.size() == 2; }, 5s));
  GuiSession::pump_for(100ms);
  EXPECT_EQ(launched, (std::vector<std::string>{allowed, allowed + "?from=link"}));
}

TEST(ShellGuiNavigation, TheWindowStaysOnTheAppOriginAndOpensNoWindows) {
  GuiSession page(make_test_app());
  ASSERT_TRUE(page.wait_loaded());
  const std::string start = page.uri();
  EXPECT_EQ(start, "app://localhost/index.html");

  for (const char* target :
       {"https://example.com/", "data:text/html,<p>x</p>", "ipc://localhost/test_count",
        "app://other/index.html", "about:blank"}) {
    page.value("window.__still_here = true; window.location.href = " + js_string(target) +
               "; return null;");
    GuiSession::pump_for(300ms);
    EXPECT_EQ(page.uri(), start) << target;
    EXPECT_EQ(page.value("return window.__still_here === true;"), true) << target;
  }
  // A plain click on an outside link does not navigate either.
  page.value(R"(
    const a = document.createElement('a');
    a.href = 'https://example.com/x';
    document.body.append(a);
    a.click();
    return null;
  )");
  GuiSession::pump_for(300ms);
  EXPECT_EQ(page.uri(), start);
  EXPECT_EQ(page.value("return window.open('app://localhost/index.html') === null;"), true);

  // Pages of the app origin still load.
  page.value("window.location.href = '/index.html?again'; return null;");
  EXPECT_TRUE(GuiSession::pump_until(
      [&] { return page.uri() == "app://localhost/index.html?again"; }, 10s));
  EXPECT_TRUE(GuiSession::pump_until(
      [&] {
        auto r = page.run("return window.__first && window.__still_here === undefined;");
        return r && r->ok && r->value == true;
      },
      10s));
}

// What the window's queries answer, asked from another thread while this,
// the main thread, runs no loop: null when no answer came in time.
Json read_window_off_main(const std::shared_ptr<shell::Window>& window) {
  struct Reading {
    std::mutex mutex;
    std::condition_variable changed;
    Json value;
  };
  auto reading = std::make_shared<Reading>();
  std::thread([window, reading] {
    auto flag = [](const std::expected<bool, std::string>& f) {
      return f ? Json(*f) : Json(f.error());
    };
    auto url = window->current_url();
    Json value{{"visible", flag(window->is_visible())},
               {"focused", flag(window->is_focused())},
               {"minimized", flag(window->is_minimized())},
               {"foreground", shell::is_in_foreground(*window)},
               {"url", url ? Json(*url) : Json(url.error())}};
    std::lock_guard g(reading->mutex);
    reading->value = std::move(value);
    reading->changed.notify_all();
  }).detach();
  std::unique_lock g(reading->mutex);
  reading->changed.wait_for(g, 10s, [&] { return !reading->value.is_null(); });
  return reading->value;
}

Json window_state(bool visible, bool focused, bool minimized,
                  std::string url = "app://localhost/index.html") {
  return Json{{"visible", visible},
              {"focused", focused},
              {"minimized", minimized},
              {"foreground", visible && focused && !minimized},
              {"url", std::move(url)}};
}

// Runs the loop until the window's state, read off the main thread, is
// `want`; the last reading otherwise.
std::optional<Json> settles_at(const std::shared_ptr<shell::Window>& window, const Json& want) {
  Json last;
  if (GuiSession::pump_until([&] { return (last = read_window_off_main(window)) == want; }, 10s))
    return std::nullopt;
  return last;
}

// Xvfb runs no window manager: the test does the manager's part where GTK
// asks it for something (iconify), as an ICCCM manager does it.
Display* x_display(GtkWindow* w) {
  return gdk_x11_display_get_xdisplay(gtk_widget_get_display(GTK_WIDGET(w)));
}
::Window x_window(GtkWindow* w) {
  return gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(w)));
}

TEST(ShellGuiWindow, TheWindowsStateFollowsShowIconifyFocusAndDestroy) {
  GuiSession page(make_test_app());
  ASSERT_TRUE(page.wait_loaded());
  auto window = page.window().window();
  GtkWindow* main = page.window().gtk_window();

  EXPECT_EQ(settles_at(window, window_state(true, true, false)), std::nullopt) << "shown";

  // Focus moves to another window of the display, and back.
  GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_show(other);
  gtk_window_present(GTK_WINDOW(other));
  EXPECT_EQ(settles_at(window, window_state(true, false, false)), std::nullopt)
      << "another window focused";
  gtk_window_present(main);
  EXPECT_EQ(settles_at(window, window_state(true, true, false)), std::nullopt) << "focused again";
  gtk_widget_destroy(other);

  // Minimised: GTK asks the manager, the manager unmaps the window.
  gtk_window_iconify(main);
  XUnmapWindow(x_display(main), x_window(main));
  XFlush(x_display(main));
  EXPECT_EQ(settles_at(window, window_state(true, false, true)), std::nullopt) << "iconified";
  gtk_window_deiconify(main);
  EXPECT_EQ(settles_at(window, window_state(true, false, false)), std::nullopt) << "deiconified";
  gtk_window_present(main);
  EXPECT_EQ(settles_at(window, window_state(true, true, false)), std::nullopt) << "presented";

  // Hidden and shown again.
  gtk_widget_hide(GTK_WIDGET(main));
  EXPECT_EQ(settles_at(window, window_state(false, false, false)), std::nullopt) << "hidden";
  gtk_widget_show(GTK_WIDGET(main));
  gtk_window_present(main);
  EXPECT_EQ(settles_at(window, window_state(true, true, false)), std::nullopt) << "shown again";

  // The page's address follows the view.
  webkit_web_view_load_uri(page.view(), "app://localhost/frame.html");
  EXPECT_EQ(settles_at(window, window_state(true, true, false, "app://localhost/frame.html")),
            std::nullopt)
      << "another page";

  // Gone: every query says so at once, and the window is not in the
  // foreground.
  gtk_widget_destroy(GTK_WIDGET(main));
  const Json gone(std::string(shell::gtk::kWindowGone));
  EXPECT_EQ(read_window_off_main(window), (Json{{"visible", gone},
                                                {"focused", gone},
                                                {"minimized", gone},
                                                {"foreground", false},
                                                {"url", gone}}));
}

// ------------------------------------------------------------ file panels

GtkFileChooser* find_panel() {
  GtkFileChooser* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next)
    if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
      found = GTK_FILE_CHOOSER(l->data);
  g_list_free(all);
  return found;
}

// As the user does: the panel's own button.
void press(GtkFileChooser* panel, int response) {
  gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(panel), response)));
}

template <class T>
struct Completion {
  std::mutex mutex;
  bool called = false;
  bool on_main = true;
  T value;
};

TEST(GtkFileDialogs, SavePanelAnswersOnAnotherThreadWithTheChosenPath) {
  GuiSession page(make_test_app());
  ASSERT_TRUE(page.wait_loaded());
  auto dir = GuiSession::scratch_dir() / "save-panel";
  std::filesystem::create_directories(dir);

  shell::gtk::GtkFileDialogs dialogs;
  for (bool accept : {true, false}) {
    auto done = std::make_shared<Completion<std::optional<std::filesystem::path>>>();
    dialogs.show_save(
        shell::SaveDialogRequest{
            page.window().window(), "保存文件", "report.csv", {"CSV", {"csv"}}},
        [done](std::optional<std::filesystem::path> p) {
          std::lock_guard g(done->mutex);
          done->called = true;
          done->on_main = rt::MainThread::is_current();
          done->value = std::move(p);
        });
    GtkFileChooser* panel = nullptr;
    ASSERT_TRUE(GuiSession::pump_until([&] { return (panel = find_panel()) != nullptr; }, 5s));
    EXPECT_EQ(gtk_file_chooser_get_action(panel), GTK_FILE_CHOOSER_ACTION_SAVE);
    EXPECT_FALSE(gtk_file_chooser_get_do_overwrite_confirmation(panel));
    char* name = gtk_file_chooser_get_current_name(panel);
    EXPECT_STREQ(name, "report.csv");
    g_free(name);
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(panel)), page.window().gtk_window());
    gtk_file_chooser_set_current_folder(panel, dir.c_str());
    ASSERT_TRUE(GuiSession::pump_until(
        [&] {
          char* file = gtk_file_chooser_get_filename(panel);
          bool there = file && dir / "report.csv" == file;
          g_free(file);
          return there;
        },
        5s));
    press(panel, accept ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
    ASSERT_TRUE(GuiSession::pump_until(
        [&] {
          std::lock_guard g(done->mutex);
          return done->called;
        },
        5s));
    std::lock_guard g(done->mutex);
    EXPECT_FALSE(done->on_main);
    if (accept) {
      EXPECT_EQ(done->value, std::optional<std::filesystem::path>(dir / "report.csv"));
    } else {
      EXPECT_EQ(done->value, std::nullopt);
    }
  }
}

TEST(GtkFileDialogs, PanelAnswersEvenWhileTheBlockingPoolIsExhausted) {
  GuiSession page(make_test_app());
  ASSERT_TRUE(page.wait_loaded());
  // Every thread of the shared blocking pool (16) waits, as behind a stuck
  // service; the jobs beyond that stay queued.
  HeldBlockingPool held;
  ASSERT_TRUE(held.wait_held(16, 60s));

  shell::gtk::GtkFileDialogs dialogs;
  auto done = std::make_shared<Completion<std::optional<std::filesystem::path>>>();
  dialogs.show_save(
      shell::SaveDialogRequest{page.window().window(), "保存文件", "report.csv", {"CSV", {"csv"}}},
      [done](std::optional<std::filesystem::path> p) {
        std::lock_guard g(done->mutex);
        done->called = true;
        done->value = std::move(p);
      });
  GtkFileChooser* panel = nullptr;
  ASSERT_TRUE(GuiSession::pump_until([&] { return (panel = find_panel()) != nullptr; }, 5s));
  press(panel, GTK_RESPONSE_CANCEL);
  EXPECT_TRUE(GuiSession::pump_until(
      [&] {
        std::lock_guard g(done->mutex);
        return done->called;
      },
      10s));
}

TEST(GtkFileDialogs, OpenPanelPicksSeveralFilesOfTheKind) {
  GuiSession page(make_test_app());
  ASSERT_TRUE(page.wait_loaded());
  auto dir = GuiSession::scratch_dir() / "open-panel";
  std::filesystem::create_directories(dir);
  for (const char* f : {"a.png", "b.PNG", "c.txt", "d.png.txt"}) std::ofstream(dir / f) << "x";

  shell::gtk::GtkFileDialogs dialogs;
  auto done = std::make_shared<Completion<std::optional<std::vector<std::filesystem::path>>>>();
  dialogs.show_open(
      shell::OpenDialogRequest{page.window().window(), "选择图片", {"图片", {"png"}}, true},
      [done](std::optional<std::vector<std::filesystem::path>> p) {
        std::lock_guard g(done->mutex);
        done->called = true;
        done->on_main = rt::MainThread::is_current();
        done->value = std::move(p);
      });
  GtkFileChooser* panel = nullptr;
  ASSERT_TRUE(GuiSession::pump_until([&] { return (panel = find_panel()) != nullptr; }, 5s));
  EXPECT_EQ(gtk_file_chooser_get_action(panel), GTK_FILE_CHOOSER_ACTION_OPEN);
  EXPECT_TRUE(gtk_file_chooser_get_select_multiple(panel));
  gtk_file_chooser_set_current_folder(panel, dir.c_str());
  auto selected = [&] {
    GSList* files = gtk_file_chooser_get_filenames(panel);
    guint n = g_slist_length(files);
    g_slist_free_full(files, g_free);
    return n;
  };
  // The folder lists asynchronously; "select all" picks what the filter shows.
  ASSERT_TRUE(GuiSession::pump_until(
      [&] {
        gtk_file_chooser_select_all(panel);
        return selected() == 2;
      },
      5s));
  press(panel, GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(GuiSession::pump_until(
      [&] {
        std::lock_guard g(done->mutex);
        return done->called;
      },
      5s));
  std::lock_guard g(done->mutex);
  EXPECT_FALSE(done->on_main);
  ASSERT_TRUE(done->value);
  auto paths = *done->value;
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::filesystem::path>{dir / "a.png", dir / "b.PNG"}));
}

}  // namespace
