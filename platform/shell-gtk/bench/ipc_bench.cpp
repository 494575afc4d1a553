// IPC round trip of the shell (custom-scheme POST, key and origin checks,
// router, resolver, answer from the main loop) against the engine's bare
// page-to-native message with reply, in the same page and the same run;
// and, to tell the two costs apart, against a custom scheme that answers at
// once without any of the shell's work. For one large argument it also
// reports the longest the main loop went without a turn on each path.
//
//   xvfb-run -a shell_ipc_bench [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "veltaro/support/json.hpp"
#include "veltaro/testing/gui.hpp"

using namespace veltaro;
using namespace veltaro::testing;
using shell::Json;

namespace {

const char* kPage = "<!doctype html><meta charset=\"utf-8\"><title>bench</title><p>bench</p>\n";

// Replies true to every bare message without looking at its value, so the page-side check `a !==
// true` passes on this path as on the shell and raw ones.
gboolean on_bare_message(WebKitUserContentManager*, JSCValue* value,
                         WebKitScriptMessageReply* reply, gpointer) {
  // The answer is made in the JavaScript context of the received value, the one the reply goes
  // back to.
  JSCValue* answer = jsc_value_new_boolean(jsc_value_get_context(value), TRUE);
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  // Returning TRUE tells the engine this handler has taken charge of the reply.
  return TRUE;
}

// The engine's custom-scheme path alone: answers at once, checks nothing.
void on_raw_request(WebKitURISchemeRequest* request, gpointer) {
  // Static so the memory stream, made without a destroy function, can still point at it after the
  // handler returns; 4 is its length without the terminating zero.
  static const char kTrue[] = "true";

  GInputStream* stream = g_memory_input_stream_new_from_data(kTrue, 4, nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, 4);
  webkit_uri_scheme_response_set_content_type(response, "application/json");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The response is cross-origin to the page, so fetch there can read its JSON only if this header
  // names the page's origin.
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", "app://localhost");
  soup_message_headers_append(headers, "Content-Type", "application/json");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The handler drops its own references once the request is finished with them.
  g_object_unref(response);
  g_object_unref(stream);
}

// The same, but reading the whole request body first, as any handler of a
// real call must.
void on_raw_read_request(WebKitURISchemeRequest* request, gpointer) {
  // When the request has no body stream, nothing is read and the answer is sent at once.
  if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request)) {
    // read_all fills the whole buffer unless the stream ends, so a short read marks the end; the
    // large call's body of 44,739,264 bytes takes 42 full reads of 1,048,576 bytes and then one
    // short read of 699,072.
    std::vector<char> buffer(1 << 20);
    gsize got = 0;
    std::size_t total = 0;
    while (g_input_stream_read_all(body, buffer.data(), buffer.size(), &got, nullptr, nullptr) &&
           got > 0) {
      total += got;
      if (got < buffer.size()) break;
    }
    g_object_unref(body);
  }
  // Once the body is consumed, answers exactly as the raw path does.
  on_raw_request(request, nullptr);
}

// Sequential calls interleave the three paths call by call, so each sees
// the same load; each concurrent batch starts after a pause (the engine
// cleans up after the previous one), in a rotating order.
const char* kPaths = R"(
  window.__paths = {
    shell: () => window.__VELTARO_IPC__.invoke('bench_ping', {}),
    bare: () => window.webkit.messageHandlers.bench.postMessage({}),
    raw: () => fetch('raw://localhost/bench_ping', { method: 'POST', body: '{}',
        headers: { 'Content-Type': 'application/json', 'Veltaro-Invoke-Key': 'x' } }).then((r) => r.json()),
  };
  window.__content = 'QUJD'.repeat(44739244 / 4);
  window.__large = {
    shell: () => window.__VELTARO_IPC__.invoke('bench_large', { contentBase64: window.__content }),
    bare: () => window.webkit.messageHandlers.bench.postMessage({ contentBase64: window.__content }),
    raw: () => fetch('rawread://localhost/bench_large', { method: 'POST',
        body: JSON.stringify({ contentBase64: window.__content }),
        headers: { 'Content-Type': 'application/json', 'Veltaro-Invoke-Key': 'x' } }).then((r) => r.json()),
  };
  return null;
)";

// Each path runs 1100 times, and the first 100 calls of each are dropped as warm-up, so every
// median and mean comes from 1000 timings in ms; the median is element 500 of the sorted list.
const char* kSequential = R"(
  const names = ['shell', 'bare', 'raw'];
  const each = { shell: [], bare: [], raw: [] };
  for (let i = 0; i < 1100; i++) {
    for (const name of names) {
      const t = performance.now();
      await window.__paths[name]();
      if (i >= 100) each[name].push(performance.now() - t);
    }
  }
  const out = {};
  for (const name of names) {
    const v = each[name].sort((a, b) => a - b);
    out[name] = { median: v[v.length >> 1], mean: v.reduce((a, b) => a + b, 0) / v.length };
  }
  return out;
)";

// Fires 10000 calls of one path at once and times until all have settled; Array.from hands each
// call (undefined, index), which the path functions ignore, and any answer other than true throws,
// so the run is reported as not ok.
std::string concurrent_js(const std::string& name) {
  return "const start = performance.now();\n"
         "const answers = await Promise.all(Array.from({ length: 10000 }, window.__paths['" +
         name +
         "']));\n"
         "if (answers.some((a) => a !== true)) throw new Error('wrong answer');\n"
         "return performance.now() - start;\n";
}

// Times one call of the path's large variant, whose body carries the 44,739,244 characters built
// once in window.__content ('QUJD' repeated 44739244 / 4 times).
std::string large_js(const std::string& name) {
  return "const start = performance.now();\n"
         "const answer = await window.__large['" +
         name +
         "']();\n"
         "if (answer !== true) throw new Error('wrong answer');\n"
         "return performance.now() - start;\n";
}

// Runs `body` in the page and answers its value and the longest the main
// loop went without a turn meanwhile (ms).
std::pair<Json, double> with_longest_gap(GuiSession& page, const std::string& body) {
  // Stays an empty Json when the run fails or the script throws; main sees that through is_number.
  Json value;
  const auto gap = GuiSession::longest_main_loop_gap([&] {
    auto r = page.run(body, std::chrono::seconds(300));
    if (r && r->ok) value = r->value;
  });
  // The gap duration is turned into fractional milliseconds for printing.
  return {value, std::chrono::duration<double, std::milli>(gap).count()};
}

// Takes its vector by copy, so sorting leaves the caller's order alone; with an even count it
// picks the upper middle, e.g. index 2 of 4 values.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // Five rounds unless a count is given.
  int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  GuiSession::init_process();

  shell::Builder b;
  // bench_large answers whether its argument has contentBase64, which is true for the page's large
  // call; bench_ping answers true; returning false leaves every other command unhandled here.
  b.invoke_handler([](shell::Invoke& inv) {
    if (inv.command == "bench_large") {
      inv.resolver->resolve(inv.args.contains("contentBase64"));
      return true;
    }
    if (inv.command != "bench_ping") return false;
    inv.resolver->resolve(true);
    return true;
  });
  auto ctx = test_context(make_asset_table({{"/index.html", kPage}}), {});
  // Lets fetch from the page reach the two bench schemes; 18 is the length of "connect-src
  // 'self'", which must be present in the context's policy.
  ctx.csp.replace(ctx.csp.find("connect-src 'self'"), 18, "connect-src 'self' raw: rawread:");
  auto app = b.build(std::move(ctx));
  if (!app) return 1;

  shell::gtk::ShellOptions options;
  // Runs before the first page load, so both schemes and the "bench" handler exist by the time the
  // page scripts call them.
  options.before_load = [](WebKitWebContext* context, WebKitUserContentManager* content) {
    webkit_web_context_register_uri_scheme(context, "raw", on_raw_request, nullptr, nullptr);
    webkit_web_context_register_uri_scheme(context, "rawread", on_raw_read_request, nullptr,
                                           nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "bench",
                                                                           nullptr);
    // The "::bench" detail limits this connection to messages posted to the handler named bench.
    g_signal_connect(content, "script-message-with-reply-received::bench",
                     G_CALLBACK(on_bare_message), nullptr);
  };
  GuiSession page(*app, options);
  if (!page.wait_loaded()) return 1;

  // Defines the path functions and builds the large string once, so later scripts reuse them and
  // building the string is never timed.
  page.value(kPaths);
  std::vector<double> large_shell, large_bare, large_raw, parse_only;
  std::vector<double> gap_shell, gap_bare, gap_raw;
  std::vector<double> ipc_seq, bare_seq, ipc_mean, bare_mean, ipc_conc, bare_conc, raw_mean,
      raw_conc;
  const std::string order[] = {"shell", "bare", "raw"};
  // Each round runs the sequential mix, three concurrent batches, three large calls and one
  // off-page parse, in that order.
  for (int i = 0; i < rounds; ++i) {
    auto seq = page.run(kSequential, 300s);
    if (!seq || !seq->ok) {
      std::fprintf(stderr, "round failed: %s\n",
                   seq ? seq->value.dump().c_str() : seq.error().c_str());
      return 1;
    }
    const Json& v = seq->value;
    ipc_seq.push_back(v["shell"]["median"]);
    bare_seq.push_back(v["bare"]["median"]);
    ipc_mean.push_back(v["shell"]["mean"]);
    bare_mean.push_back(v["bare"]["mean"]);
    raw_mean.push_back(v["raw"]["mean"]);
    std::map<std::string, double> batch;
    for (int k = 0; k < 3; ++k) {
      // The start rotates with the round: round 0 runs shell, bare, raw; round 1 bare, raw, shell;
      // round 2 raw, shell, bare.
      const std::string& name = order[(i + k) % 3];
      GuiSession::pump_for(1s);
      auto c = page.run(concurrent_js(name), 300s);
      if (!c || !c->ok) {
        std::fprintf(stderr, "batch failed: %s\n", c ? c->value.dump().c_str() : c.error().c_str());
        return 1;
      }
      // Keyed by path name, so where a path fell in the rotation does not matter when the results
      // are stored.
      batch[name] = c->value.get<double>();
    }
    for (int k = 0; k < 3; ++k) {
      const std::string& name = order[(i + k) % 3];
      GuiSession::pump_for(1s);
      auto [value, gap] = with_longest_gap(page, large_js(name));
      if (!value.is_number()) {
        std::fprintf(stderr, "large call failed\n");
        return 1;
      }
      // Picks the series for this path by name; the gap series below is chosen the same way.
      auto& times = name == "shell" ? large_shell : name == "bare" ? large_bare : large_raw;
      times.push_back(value.get<double>());
      (name == "shell" ? gap_shell : name == "bare" ? gap_bare : gap_raw).push_back(gap);
    }
    {
      // The shell's parse of the same body alone, off the page.
      std::string text = "{\"contentBase64\":\"" + std::string(44739244, 'Q') + "\"}";
      const auto t = std::chrono::steady_clock::now();
      // Only the parse is inside the timed span; its result is checked afterwards.
      auto args = support::parse_json_strict(text);
      parse_only.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count());
      if (!args) return 1;
    }
    std::printf(
        "round %d: one 44,739,244-character argument: shell %.0f, bare message %.0f, "
        "bare scheme reading its body %.0f ms; the shell's parse alone %.0f ms; "
        "longest main-loop gap: shell %.0f, bare message %.0f, bare scheme %.0f ms\n",
        i + 1, large_shell.back(), large_bare.back(), large_raw.back(), parse_only.back(),
        gap_shell.back(), gap_bare.back(), gap_raw.back());
    ipc_conc.push_back(batch["shell"]);
    bare_conc.push_back(batch["bare"]);
    raw_conc.push_back(batch["raw"]);
    std::printf(
        "round %d: sequential mean shell %.3f, bare %.3f, raw scheme %.3f ms; "
        "10000 concurrent shell %.0f, bare %.0f, raw scheme %.0f ms\n",
        i + 1, ipc_mean.back(), bare_mean.back(), raw_mean.back(), ipc_conc.back(),
        bare_conc.back(), raw_conc.back());
  }
  // Medians over the rounds of each round's median and mean call times and of the concurrent batch
  // times.
  const double s = median(ipc_seq), bs = median(bare_seq), m = median(ipc_mean),
               bm = median(bare_mean), c = median(ipc_conc), bc = median(bare_conc);
  std::printf("\nmedians over %d rounds (shell / bare engine):\n", rounds);
  // A ratio above 1 means the shell's call took longer than the bare message.
  std::printf("  1000 sequential, median call: %.3f / %.3f ms  ratio %.2f\n", s, bs, s / bs);
  std::printf("  1000 sequential, mean call:   %.3f / %.3f ms  ratio %.2f\n", m, bm, m / bm);
  std::printf("  10000 concurrent, all:        %.0f / %.0f ms  ratio %.2f\n", c, bc, c / bc);
  // Dividing the shell's figures by the raw scheme's separates the shell's own work from the cost
  // of the engine's custom-scheme path.
  const double rm = median(raw_mean), rc = median(raw_conc);
  std::printf(
      "the engine's custom-scheme path alone (no checks, no router): mean %.3f ms, 10000 "
      "concurrent %.0f ms;\n"
      "  shell / raw scheme: sequential %.2f, concurrent %.2f\n",
      rm, rc, m / rm, c / rc);
  const double ls = median(large_shell), lb = median(large_bare), lr = median(large_raw),
               lp = median(parse_only);
  std::printf(
      "one 44,739,244-character argument: shell %.0f ms, bare message %.0f ms (ratio %.2f), bare "
      "scheme "
      "reading its body %.0f ms (ratio %.2f); the shell's parse alone %.0f ms\n",
      ls, lb, ls / lb, lr, ls / lr, lp);
  std::printf(
      "  longest main-loop gap meanwhile: shell %.0f ms, bare message %.0f ms, "
      "bare scheme reading its body %.0f ms\n",
      median(gap_shell), median(gap_bare), median(gap_raw));
  return 0;
}
