/*
 * Serves the embedded assets with a per-page content policy, builds the application from its
 * plugins and setup hooks, and routes the page's calls. A call passes through handle_ipc in three
 * steps. refusal checks the invoke key and the origin. read_arguments turns the body into JSON
 * arguments or raw bytes and wipes it. route hands an Invoke to the app's handler, or, once the
 * access table admits it, to the named plugin's handler. The key is drawn once per Builder, copied
 * into each App it builds and written into the page script from ipc_script.
 */
#include "veltaro/shell/app.hpp"

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "veltaro/build_config.hpp"
#include "veltaro/shell/args.hpp"
#include "veltaro/support/random.hpp"
#include "veltaro/support/text.hpp"
#include "veltaro/support/z85.hpp"

namespace veltaro::shell {

using support::format_text;

namespace {

// Sixteen bytes, a multiple of four as Z85 needs, encode to a 20-character key; without random
// bytes the program aborts, as there is no fallback key.
std::string draw_invoke_key() {
  std::uint8_t bytes[16];
  if (!support::fill_random(bytes)) {
    std::fprintf(stderr, "veltaro: no random bytes for the invoke key\n");
    std::abort();
  }
  return *support::z85_encode(bytes);
}

// Only the text after the last dot counts and the match is case-sensitive, so "logo.PNG" or a path
// without a dot is served as application/octet-stream.
std::string_view mime_for(std::string_view path) {
  auto dot = path.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? "" : path.substr(dot + 1);
  if (ext == "html") return "text/html; charset=utf-8";
  if (ext == "js") return "text/javascript; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "json") return "application/json";
  if (ext == "png") return "image/png";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "ico") return "image/x-icon";
  if (ext == "woff2") return "font/woff2";
  return "application/octet-stream";
}

// A text error answer, for failures found before any Resolver exists.
Answer text_error(std::string text) { return Answer{false, Json(std::move(text)), std::nullopt}; }

// A plugin's command is named "plugin:<plugin>|<command>".
constexpr std::string_view kPluginPrefix = "plugin:";

// The plugin a command name names: all after the prefix when it has no "|".
std::string_view plugin_name_of(std::string_view name) {
  return name.substr(kPluginPrefix.size(), name.find('|') - kPluginPrefix.size());
}

// The first plugin of a name wins, so one appended later under the same name (e.g. by
// add_core_plugin) is never reached.
const Plugin* plugin_named(const std::vector<Plugin>& plugins, std::string_view name) {
  for (const auto& p : plugins)
    if (p.name == name) return &p;
  return nullptr;
}

}  // namespace

// Appends the global script hashes and this page's own to each directive starting "script-src ".
// Directives are split on "; " exactly: "default-src 'self'; script-src 'self'" with hash h
// becomes "default-src 'self'; script-src 'self' h". An empty policy yields an empty string.
std::string policy_for_page(const AppContext& ctx, std::string_view page_path) {
  std::string extra;
  if (ctx.assets) {
    for (const auto& h : ctx.assets->global_script_hashes()) extra += " " + h;
    for (const auto& h : ctx.assets->page_script_hashes(page_path)) extra += " " + h;
  }
  // Insert the hashes at the end of the script-src directive.
  std::string out;
  std::string_view rest = ctx.csp;
  bool first = true;
  while (!rest.empty()) {
    auto end = rest.find("; ");
    std::string_view directive = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
    if (!first) out += "; ";
    first = false;
    out += directive;
    if (directive.starts_with("script-src ")) out += extra;
  }
  return out;
}

AssetResponse serve_asset(const AppContext& ctx, std::string_view path) {
  // The substituted "/index.html" is also the path whose hashes the policy gets.
  if (path.empty() || path == "/") path = "/index.html";
  AssetResponse r;
  auto bytes = ctx.assets ? ctx.assets->get(path) : std::nullopt;
  // Also taken when there is no asset table or the stored bytes fail to decompress.
  if (!bytes) {
    r.status = 404;
    r.mime = "text/plain; charset=utf-8";
    std::string_view msg = "not found";
    r.body.assign(msg.begin(), msg.end());
    return r;
  }
  r.mime = mime_for(path);
  r.body = std::move(*bytes);
  // Only .html responses get a content policy.
  if (path.ends_with(".html")) r.csp = policy_for_page(ctx, path);
  return r;
}

// ------------------------------------------------------------------ Builder

Builder::Builder() : state_(std::make_shared<StateStore>()), invoke_key_(draw_invoke_key()) {}

Builder& Builder::plugin(Plugin p) {
  plugins_.push_back(std::move(p));
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler, AsyncCommands runs_async) {
  invoke_handler_ = std::move(handler);
  invoke_async_ = std::move(runs_async);
  return *this;
}

// Shares the state store with the App, so values managed on the builder before build, or by hooks
// during it, are what its calls see. Plugin hooks run in registration order, then the
// application's hook; the first failure ends the build with its text. The plugins move into the
// App only after all hooks succeeded, leaving the builder with none.
std::expected<std::shared_ptr<App>, std::string> Builder::build(AppContext context) {
  std::shared_ptr<App> app(new App());
  app->context_ = std::make_shared<const AppContext>(std::move(context));
  app->state_ = state_;
  app->invoke_handler_ = invoke_handler_;
  app->invoke_async_ = invoke_async_;
  app->invoke_key_ = invoke_key_;
  AppHandle handle(state_, app->context_);
  for (auto& p : plugins_) {
    if (p.setup) {
      auto r = p.setup(handle);
      if (!r) return std::unexpected("plugin " + p.name + " failed to set up: " + r.error());
    }
  }
  if (setup_) {
    auto r = setup_(handle);
    if (!r) return std::unexpected("application setup failed: " + r.error());
  }
  app->plugins_ = std::move(plugins_);
  return app;
}

// ---------------------------------------------------------------------- App

void App::add_core_plugin(Plugin plugin) { plugins_.push_back(std::move(plugin)); }

// The IPC script comes first, ahead of the plugins' scripts in plugin order.
std::vector<std::string> App::init_scripts() const {
  std::vector<std::string> out{ipc_script(invoke_key_)};
  for (const auto& p : plugins_)
    if (p.init_script) out.push_back(*p.init_script);
  return out;
}

// App commands always get parsed arguments; a plugin command gets raw bytes only when its plugin
// sets reads_raw_args.
bool App::reads_raw_args(std::string_view command) const {
  if (!command.starts_with(kPluginPrefix)) return false;
  const Plugin* p = plugin_named(plugins_, plugin_name_of(command));
  return p && p->reads_raw_args;
}

// E.g. "plugin:fs|read" asks plugin "fs" about "read". Each of these means the main thread: a name
// without "|", an unknown plugin, an empty predicate, or an app command when no app predicate was
// given.
bool App::runs_async(std::string_view command) const {
  if (!command.starts_with(kPluginPrefix)) return invoke_async_ && invoke_async_(command);
  const auto bar = command.find('|');
  if (bar == std::string_view::npos) return false;
  const Plugin* p = plugin_named(plugins_, plugin_name_of(command));
  return p && p->runs_async && p->runs_async(command.substr(bar + 1));
}

// Failures before routing are answered straight to the sink as text errors; no Invoke or Resolver
// is made for them.
void App::handle_ipc(IpcRequest req, std::shared_ptr<Window> window, std::shared_ptr<PageLink> page,
                     Resolver::Sink sink) {
  if (auto refused = refusal(req)) return sink(text_error(std::move(*refused)));
  auto args = read_arguments(req.command, req.body);
  if (!args) return sink(text_error(std::move(args.error())));
  route(req.command, std::move(*args), std::move(window), std::move(page), std::move(sink));
}

// A missing and a wrong key give the same refusal, as do a missing and a foreign origin.
std::optional<std::string> App::refusal(const IpcRequest& req) const {
  // The key and the origin are checked before anything is read, so a page
  // without them runs nothing.
  if (!req.key || *req.key != invoke_key_) return std::string("invalid invoke key");
  if (!req.origin || *req.origin != kAppOrigin)
    return std::string("calls are accepted from the app origin only");
  return std::nullopt;
}

// Both paths overwrite the caller's body with zeros before returning, whether reading succeeded or
// not.
std::expected<CallArguments, std::string> App::read_arguments(const std::string& command,
                                                              std::span<std::uint8_t> body) const {
  CallArguments out;
  if (reads_raw_args(command)) {
    // Its arguments carry a secret: the plugin's own reader takes them, and
    // its copy is wiped when the call is done with it.
    out.raw = std::make_shared<const RawArgs>(std::vector<std::uint8_t>(body.begin(), body.end()));
    explicit_bzero(body.data(), body.size());
    return out;
  }
  auto args = support::read_json_strict(
      std::string_view(reinterpret_cast<const char*>(body.data()), body.size()), kMaxIpcValues);
  // The raw text may hold a secret; the parsed arguments are all that is kept.
  explicit_bzero(body.data(), body.size());
  if (!args) {
    // Only the two limits are named in the answer; malformed text and duplicate keys get the
    // generic invalid-body text.
    switch (args.error()) {
      case support::JsonFault::too_deep:
        return std::unexpected(format_text(kBodyTooDeep, {std::to_string(support::kMaxJsonDepth)}));
      case support::JsonFault::too_many_values:
        return std::unexpected(format_text(kBodyTooManyValues, {std::to_string(kMaxIpcValues)}));
      case support::JsonFault::malformed:
      case support::JsonFault::duplicate_key:
        break;
    }
    return std::unexpected(std::string(kInvalidBody));
  }
  // The body must be one JSON object: "[1]" or "5" is refused with the same text.
  if (!args->is_object()) return std::unexpected(std::string(kInvalidBody));
  out.args = std::move(*args);
  return out;
}

// App commands go to the app's handler with no access check. Plugin commands must first be
// admitted for the calling window's label, and the admitting entries' scopes travel in
// Invoke::scopes.
void App::route(const std::string& name, CallArguments args, std::shared_ptr<Window> window,
                std::shared_ptr<PageLink> page, Resolver::Sink sink) {
  Invoke inv;
  inv.args = std::move(args.args);
  inv.raw_args = std::move(args.raw);
  inv.window = std::move(window);
  inv.page = std::move(page);
  inv.resolver = std::make_shared<Resolver>(std::move(sink));
  inv.state = state_;
  inv.context = context_;

  if (!name.starts_with(kPluginPrefix)) {
    inv.command = name;
    // A handler that answered and then returns false changes nothing: the Resolver keeps the first
    // answer and drops this reject.
    if (!invoke_handler_ || !invoke_handler_(inv)) {
      inv.resolver->reject(Json(format_text(kCommandNotFound, {name})));
    }
    return;
  }

  // Without a window the label is empty, which only an empty pattern or one of '*' alone matches.
  // The origin is passed as the app's because refusal already turned every other origin away.
  const std::string label = inv.window ? inv.window->label() : std::string();
  // The access check runs before the plugin lookup, so a call to an unknown plugin with no table
  // entry gets the access refusal, not kPluginNotFound.
  auto scopes = resolve_access(context_->acl, name, label, /*from_app_origin=*/true);
  if (!scopes) return inv.resolver->reject(Json(scopes.error()));

  const std::string plugin_name(plugin_name_of(name));
  // E.g. "plugin:fs|read" leaves "read": the plugin handler sees only what follows the first '|'.
  inv.command = name.substr(name.find('|') + 1);
  inv.scopes = std::move(*scopes);
  const Plugin* target = plugin_named(plugins_, plugin_name);
  if (!target || !target->handler) {
    return inv.resolver->reject(Json(format_text(kPluginNotFound, {plugin_name})));
  }
  if (!target->handler(inv)) inv.resolver->reject(Json(format_text(kCommandNotFound, {name})));
}

// -------------------------------------------------------------- page script

std::string ipc_script(std::string_view invoke_key) {
  // Runs at document start in the app origin's top frame. Everything it
  // defines is frozen and non-configurable so the page cannot swap it.
  // Everything it calls is looked up here, once, before any page script
  // runs: a page that later wraps fetch or a prototype method sees neither
  // the key nor a call. The objects handed to fetch have no prototype, so
  // no getter a page puts on Object.prototype is ever asked about them.
  std::string script = R"JS((function () {
  'use strict';
  const KEY = "@KEY@";
  const OS = "@OS@";
  const apply = Reflect.apply;
  const fetchFn = window.fetch;
  const stringify = JSON.stringify;
  const encode = encodeURIComponent;
  const freeze = Object.freeze;
  const defineProperty = Object.defineProperty;
  const startsWith = String.prototype.startsWith;
  const headerGet = Headers.prototype.get;
  const responseHeaders = Object.getOwnPropertyDescriptor(Response.prototype, 'headers').get;
  const responseOk = Object.getOwnPropertyDescriptor(Response.prototype, 'ok').get;
  const responseJson = Response.prototype.json;
  const responseBytes = Response.prototype.arrayBuffer;
  const mapGet = Map.prototype.get;
  const mapSet = Map.prototype.set;
  const mapDelete = Map.prototype.delete;
  const channels = new Map();
  let nextChannel = 1;
  class Channel {
    constructor(onmessage) {
      this.id = nextChannel++;
      this.onmessage = typeof onmessage === 'function' ? onmessage : function () {};
      apply(mapSet, channels, [this.id, this]);
    }
    close() { apply(mapDelete, channels, [this.id]); }
    toJSON() { return '__CHANNEL__:' + this.id; }
  }
  function deliver(id, message) {
    const channel = apply(mapGet, channels, [id]);
    if (channel) channel.onmessage(message);
  }
  async function invoke(command, args) {
    const headers = { __proto__: null, 'Content-Type': 'application/json', '@HEADER@': KEY };
    const init = { __proto__: null, method: 'POST', headers: headers,
                   body: stringify(args === undefined ? {} : args) };
    const response = await apply(fetchFn, window, ['ipc://localhost/' + encode(command), init]);
    const type = apply(headerGet, apply(responseHeaders, response, []), ['Content-Type']) || '';
    const value = apply(startsWith, type, ['application/octet-stream'])
      ? await apply(responseBytes, response, [])
      : await apply(responseJson, response, []);
    if (apply(responseOk, response, [])) return value;
    throw value;
  }
  defineProperty(window, '__VELTARO_IPC__', {
    value: freeze({ invoke: invoke, Channel: Channel, deliver: deliver, os: OS }),
  });
})();)JS";
  // Replaces the first occurrence only; each token appears once in the template.
  auto put = [&](std::string_view token, std::string_view value) {
    auto at = script.find(token);
    script.replace(at, token.size(), value);
  };
  put("@KEY@", invoke_key);
  put("@OS@", build::PLATFORM_NAME);
  // Each call carries the key under this header name.
  put("@HEADER@", kInvokeKeyHeader);
  return script;
}

}  // namespace veltaro::shell
