/*
 * Drives the shell's IPC router, argument readers, command helpers, ACL checks, window query and
 * asset serving through their public calls. Most router tests share make_harness: an App built
 * with an echo plugin, an app-level handler for native_ping and the ACL from test_acl.
 * Harness::call wraps a body in an IpcRequest from a FakeWindow with a chosen label and collects
 * every answer, in order, through the resolver sink. The `ran` counter goes up on each handler
 * entry, so a test can prove that a refused request reached no handler at all.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <functional>

#include "veltaro/shell/app.hpp"
#include "veltaro/shell/args.hpp"
#include "veltaro/shell/command.hpp"

using namespace veltaro::shell;

namespace {

// A window whose label is fixed and whose state queries answer constants: visible, not minimized,
// and a focus query that always fails.
class FakeWindow : public Window {
 public:
  explicit FakeWindow(std::string label) : label_(std::move(label)) {}
  const std::string& label() const override { return label_; }
  std::expected<bool, std::string> is_visible() const override { return true; }
  std::expected<bool, std::string> is_focused() const override { return std::unexpected("gone"); }
  std::expected<bool, std::string> is_minimized() const override { return false; }

 private:
  std::string label_;
};

AclTable test_acl() {
  AclTable t;
  // The echo command may be called from the window labelled main and carries scope set 1, whose
  // entry below is what the echo plugin receives as its scopes.
  t.commands["plugin:echo|say"] = {AclEntry{{"main"}, {}, true, 1}};
  // An ACL entry for a plugin that is never registered, so the router passes the ACL and then
  // fails to find the plugin.
  t.commands["plugin:absent|x"] = {AclEntry{{"main"}, {}, true, std::nullopt}};
  t.scopes[1] = {Json{{"url", "https://h/api/*"}}};
  return t;
}

struct Harness {
  std::shared_ptr<App> app;
  std::vector<Answer> answers;
  // Each answer the resolver delivers is appended, so answers[i] belongs to the i-th call as long
  // as every call answers exactly once.
  Resolver::Sink sink() {
    return [this](Answer a) { answers.push_back(std::move(a)); };
  }
  void call(std::string cmd, std::string body = "{}", std::string label = "main",
            std::optional<std::string> key = std::nullopt,
            std::string origin = std::string(kAppOrigin)) {
    // Without an explicit key the request carries the app's own invoke key, and the default origin
    // is kAppOrigin, so default calls pass both gates and only the command, body or window label
    // decide the outcome.
    IpcRequest r{std::move(cmd), key ? key : std::optional<std::string>(app->invoke_key()), origin,
                 std::vector<std::uint8_t>(body.begin(), body.end())};
    app->handle_ipc(std::move(r), std::make_shared<FakeWindow>(label), nullptr, sink());
  }
};

// `ran` must outlive the returned harness, since both handlers increment it through the pointer on
// every entry, including commands they decline.
Harness make_harness(int* ran) {
  Builder b;
  b.plugin(Plugin{"echo",
                  "window.__echo = 1;",
                  [ran](Invoke& inv) {
                    ++*ran;
                    if (inv.command != "say") return false;
                    // Echoes the parsed arguments and the ACL scopes back, so a test can inspect
                    // exactly what the router delivered.
                    inv.resolver->resolve(Json{{"args", inv.args}, {"scopes", inv.scopes}});
                    return true;
                  },
                  {}});
  b.invoke_handler([ran](Invoke& inv) {
    ++*ran;
    // Declining here is what produces 'Command Native_ping not found' in the first router test,
    // because the handler compares the name exactly.
    if (inv.command != "native_ping") return false;
    auto id = read_arg<std::string>(inv, "operationId");
    // A missing or mistyped operationId is answered as a rejection carrying read_arg's own error
    // text, as answers[1] checks.
    if (!id) {
      inv.resolver->reject(Json(id.error()));
    } else {
      inv.resolver->resolve(Json(*id));
    }
    return true;
  });
  AppContext ctx;
  ctx.acl = test_acl();
  // build answers a wrapped App; dereferencing it assumes the build succeeded.
  return Harness{*b.build(std::move(ctx)), {}};
}

}  // namespace

TEST(Router, RoutesAppAndPluginCommandsAndAnswersTheShellTexts) {
  int ran = 0;
  auto h = make_harness(&ran);
  h.call("native_ping", R"({"operationId":"x"})");
  h.call("native_ping", "{}");
  // The capitalised name matches no handler, so it is answered as not found.
  h.call("Native_ping");
  h.call("plugin:echo|say", R"({"a":1})");
  // The same permitted command from a window labelled other fails the ACL window pattern.
  h.call("plugin:echo|say", "{}", "other");
  // The ACL is checked before the plugin lookup: absent passes the ACL and is then not found,
  // while nope has no entry and is refused as not allowed rather than as missing.
  h.call("plugin:absent|x");
  h.call("plugin:nope|x");
  ASSERT_EQ(h.answers.size(), 7u);
  EXPECT_EQ(h.answers[0].value, "x");
  EXPECT_FALSE(h.answers[1].ok);
  EXPECT_EQ(h.answers[1].value,
            "invalid args `operationId` for command `native_ping`: command native_ping missing "
            "required key operationId");
  EXPECT_EQ(h.answers[2].value, "Command Native_ping not found");
  EXPECT_TRUE(h.answers[3].ok);
  EXPECT_EQ(h.answers[3].value["args"]["a"], 1);
  EXPECT_EQ(h.answers[3].value["scopes"][0]["url"], "https://h/api/*");
  EXPECT_EQ(h.answers[4].value, "Command plugin:echo|say not allowed by ACL");
  EXPECT_EQ(h.answers[5].value, "plugin absent not found");
  EXPECT_EQ(h.answers[6].value, "Command plugin:nope|x not allowed by ACL");
}

TEST(Router, WrongKeyForeignOriginOrBadBodyRunNothing) {
  int ran = 0;
  auto h = make_harness(&ran);
  h.call("native_ping", R"({"operationId":"x"})", "main", std::string("wrong"));
  h.call("native_ping", R"({"operationId":"x"})", "main", std::nullopt, "https://evil.example");
  // A duplicated key and a non-object body are refused by the body reader; with the key and origin
  // failures above, none of the four reaches a handler.
  h.call("native_ping", R"({"operationId":"x","operationId":"y"})");
  h.call("native_ping", R"([1])");
  EXPECT_EQ(ran, 0);
  ASSERT_EQ(h.answers.size(), 4u);
  for (const auto& a : h.answers) EXPECT_FALSE(a.ok);
}

TEST(Router, APluginThatReadsItsOwnArgumentsGetsTheBodyUnparsed) {
  Builder b;
  std::vector<std::string> bodies;
  Plugin raw{"raw",
             std::nullopt,
             [&bodies](Invoke& inv) {
               // With reads_raw_args set, the parsed arguments stay an empty object and the
               // handler reads the request bytes itself.
               EXPECT_EQ(inv.args, Json::object());
               const auto& bytes = inv.raw_args->bytes();
               bodies.emplace_back(bytes.begin(), bytes.end());
               inv.resolver->resolve(Json(true));
               return true;
             },
             {}};
  raw.reads_raw_args = true;
  b.plugin(std::move(raw));
  AppContext ctx;
  ctx.acl.commands["plugin:raw|read"] = {AclEntry{{"main"}, {}, true, std::nullopt}};
  Harness h{*b.build(std::move(ctx)), {}};
  h.call("plugin:raw|read", R"({"token":"t"})");
  // Text that is not JSON is still delivered, since the body is never parsed for this plugin.
  h.call("plugin:raw|read", "not json");
  // The ACL still applies to raw plugins: the call from other is refused before the handler, so
  // bodies holds only two entries.
  h.call("plugin:raw|read", "{}", "other");
  EXPECT_EQ(bodies, (std::vector<std::string>{R"({"token":"t"})", "not json"}));
  ASSERT_EQ(h.answers.size(), 3u);
  EXPECT_EQ(h.answers[2].value, "Command plugin:raw|read not allowed by ACL");
}

TEST(Router, ADeeplyNestedArgumentIsRefusedBeforeAnyBodyCopiesIt) {
  // The echo plugin copies its arguments into the answer, as a body that
  // reads a whole JSON argument does; a value 200,000 deep used to overflow
  // the stack in that copy.
  int ran = 0;
  auto h = make_harness(&ran);
  // body(d) nests d arrays inside the arguments object, giving d + 1 levels in all;
  // body(kMaxJsonDepth) therefore has 129 levels and is refused against the limit of 128.
  auto body = [](std::size_t depth) {
    return R"({"request":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  h.call("plugin:echo|say", body(200000));
  h.call("native_ping", body(200000));
  h.call("native_ping", body(veltaro::support::kMaxJsonDepth));
  // No handler ran: the depth check happens while the body is read, before any plugin or app
  // handler sees it.
  EXPECT_EQ(ran, 0);
  ASSERT_EQ(h.answers.size(), 3u);
  for (const auto& a : h.answers) {
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, "invalid IPC body: nested deeper than 128 levels");
  }
  // Within the limit (the arguments object is one level) the value arrives whole.
  h.call("plugin:echo|say", body(veltaro::support::kMaxJsonDepth - 1));
  ASSERT_EQ(h.answers.size(), 4u);
  EXPECT_TRUE(h.answers[3].ok);
  // With body(127) the request value is 127 opening and 127 closing brackets, so its dump is 254
  // characters long.
  EXPECT_EQ(h.answers[3].value["args"]["request"].dump().size(),
            2 * (veltaro::support::kMaxJsonDepth - 1));
}

TEST(Router, ABodyIsRefusedWithWhatIsWrongWithIt) {
  // zeros(n) writes an operationId of x plus a junk array of n zeros; zeros(3) is
  // {"operationId":"x","junk":[0,0,0]}.
  auto zeros = [](std::size_t n) {
    std::string s = R"({"operationId":"x","junk":[0)";
    for (std::size_t i = 1; i < n; ++i) s += ",0";
    return s + "]}";
  };
  // The object, its two keys, the text, the array: five values besides the zeros.
  const std::size_t room = kMaxIpcValues - 5;
  struct Case {
    std::string body;
    bool ok;
    Json value;
  };
  // zeros(room) holds exactly kMaxIpcValues values and is accepted, and one more zero crosses the
  // limit. Trailing content, a duplicate key, an array and a float too large for a double all
  // share the one generic text.
  const Case cases[] = {
      {zeros(room), true, "x"},
      {zeros(room + 1), false, "invalid IPC body: more than 100000 values"},
      {zeros(3'000'000), false, "invalid IPC body: more than 100000 values"},
      {R"({"operationId":"x"} {})", false, "invalid IPC body: expected a JSON object"},
      {R"({"operationId":"x","operationId":"y"})", false,
       "invalid IPC body: expected a JSON object"},
      {"[1]", false, "invalid IPC body: expected a JSON object"},
      {R"({"operationId":"x","n":0.5e400})", false, "invalid IPC body: expected a JSON object"},
  };
  int ran = 0;
  auto h = make_harness(&ran);
  for (const auto& c : cases) h.call("native_ping", c.body);
  ASSERT_EQ(h.answers.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(h.answers[i].ok, cases[i].ok) << i;
    EXPECT_EQ(h.answers[i].value, cases[i].value) << i;
  }
  // Only the first case reaches the handler; every refusal happens in the body reader.
  EXPECT_EQ(ran, 1);
}

TEST(Router, OnlyCommandsItsHandlerNamesMayBeRoutedOffTheMainThread) {
  Builder b;
  auto handler = [](Invoke&) { return false; };
  // The sixth Plugin field picks which of the plugin's commands runs_async reports true for; a
  // plugin built without it reports none.
  b.plugin(Plugin{
      "tasks", std::nullopt, handler, {}, false, [](std::string_view c) { return c == "run"; }});
  b.plugin(Plugin{"plain", std::nullopt, handler, {}});
  b.plugin(Plugin{"any", std::nullopt, handler, {}, false, every_command});
  b.invoke_handler(handler, [](std::string_view c) { return c == "native_run"; });
  auto app = *b.build(AppContext{});
  // 'plugin:any' answers false even though every_command accepts anything, because it has no '|'
  // part; an unregistered plugin answers false too.
  const std::pair<std::string_view, bool> cases[] = {
      {"native_run", true},          {"native_ping", false},       {"plugin:tasks|run", true},
      {"plugin:tasks|other", false}, {"plugin:plain|run", false},  {"plugin:any|x", true},
      {"plugin:any", false},         {"plugin:absent|run", false}, {"plugin:tasks|", false},
  };
  for (const auto& [command, expected] : cases)
    EXPECT_EQ(app->runs_async(command), expected) << command;
  Builder without;
  without.invoke_handler(handler);
  // Without a predicate, the app handler's command is not reported as async.
  EXPECT_FALSE((*without.build(AppContext{}))->runs_async("native_run"));
}

TEST(Router, InvokeKeyIsTwentyZ85CharactersAndFillsTheScript) {
  int ran = 0;
  auto h = make_harness(&ran);
  EXPECT_EQ(h.app->invoke_key().size(), 20u);
  // The shell's own init script comes first and embeds the invoke key and the platform name; the
  // echo plugin's script follows it.
  auto scripts = h.app->init_scripts();
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_NE(scripts[0].find(h.app->invoke_key()), std::string::npos);
  EXPECT_NE(scripts[0].find("\"linux\""), std::string::npos);
  EXPECT_EQ(scripts[1], "window.__echo = 1;");
}

TEST(Args, TypeErrorsNeverEchoStrings) {
  Invoke inv;
  inv.command = "c";
  // A type error for a string value names only the type, never the contents, while an integer's
  // value is quoted in the message.
  inv.args = Json{{"n", "secret-token"}, {"s", 5}, {"o", nullptr}};
  auto n = read_arg<std::uint64_t>(inv, "n");
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error(), "invalid args `n` for command `c`: invalid type: string, expected u64");
  EXPECT_EQ(read_arg<std::string>(inv, "s").error(),
            "invalid args `s` for command `c`: invalid type: integer `5`, expected a string");
  // For an optional target, both a JSON null and an absent key read as an empty value, not as
  // errors.
  EXPECT_EQ(read_arg<std::optional<std::string>>(inv, "o").value(), std::nullopt);
  EXPECT_EQ(read_arg<std::optional<std::string>>(inv, "absent").value(), std::nullopt);
}

TEST(Args, ACallReadsTheWindowThenEachReadInOrderAndAnswersTheFirstFailure) {
  struct Broker {
    int n = 7;
  };
  auto make = [] {
    Invoke inv;
    inv.command = "c";
    inv.window = std::make_shared<FakeWindow>("main");
    inv.state = std::make_shared<StateStore>();
    inv.state->manage(std::make_shared<Broker>());
    inv.args = Json{{"id", "a"}, {"doc", std::string(1000, 'x')}, {"n", 3}};
    return inv;
  };

  auto inv = make();
  // The string is 1000 characters, far past any small-string buffer, so an unchanged data pointer
  // after the read proves take moved the buffer out of args.
  const char* doc_before = inv.args["doc"].get_ref<const std::string&>().data();
  // read_call answers a tuple of the window first and then each reader's value, in the order the
  // readers are given.
  auto call = read_call(inv, state<Broker>("broker"), arg<std::string>("id"),
                        take<std::string>("doc"), arg<std::uint8_t>("n"));
  ASSERT_TRUE(call.has_value()) << call.error();
  auto& [window, broker, id, doc, n] = *call;
  EXPECT_EQ(window->label(), "main");
  EXPECT_EQ(broker->n, 7);
  EXPECT_EQ(id, "a");
  EXPECT_EQ(doc.data(), doc_before);  // moved, not copied
  EXPECT_EQ(n, 3);

  struct Case {
    const char* what;
    std::function<void(Invoke&)> spoil;
    std::string text;
  };
  // Each case spoils one input of a fresh Invoke; the expected texts show the order of checks:
  // window, then state, then the arguments in reader order.
  const std::vector<Case> cases = {
      {"no window", [](Invoke& i) { i.window = nullptr; }, std::string(kNotAWindow)},
      {"no state", [](Invoke& i) { i.state = std::make_shared<StateStore>(); },
       state_not_managed_text("broker", "c")},
      {"state before args",
       [](Invoke& i) {
         // State and arguments are both broken here, and the state text wins because its reader
         // comes first.
         i.state = nullptr;
         i.args = Json::object();
       },
       state_not_managed_text("broker", "c")},
      {"first argument first",
       [](Invoke& i) {
         // id and n are missing and doc has the wrong type, yet only the first reader's failure is
         // answered.
         i.args = Json{{"doc", 1}};
       },
       invalid_args_text("c", "id", missing_key_description("c", "id"))},
      {"a later argument", [](Invoke& i) { i.args.erase("n"); },
       invalid_args_text("c", "n", missing_key_description("c", "n"))},
  };
  for (const auto& c : cases) {
    auto bad = make();
    c.spoil(bad);
    auto r = read_call(bad, state<Broker>("broker"), arg<std::string>("id"),
                       take<std::string>("doc"), arg<std::uint8_t>("n"));
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), c.text) << c.what;
  }

  // A failure after a take stops before the reads behind it, and a read
  // of nothing but the window is one call too.
  auto later = make();
  later.args["n"] = "three";
  EXPECT_FALSE(read_call(later, take<std::string>("doc"), arg<std::uint8_t>("n")).has_value());
  EXPECT_TRUE(read_call(later).has_value());
}

namespace {

// One call of a command helper's table: from `window` with `args`, and
// what it answers.
struct CommandCase {
  const char* what;
  std::string window;
  Json args;
  // ok and answer are compared against the Answer the resolver receives.
  bool ok;
  Json answer;
};

// A call of command "c" from `window` with `args`; its answer lands in `got`.
Invoke command_call(const std::string& window, const Json& args, std::optional<Answer>& got) {
  Invoke inv;
  inv.command = "c";
  inv.window = std::make_shared<FakeWindow>(window);
  inv.state = std::make_shared<StateStore>();
  inv.args = args;
  // The resolver writes into the caller's `got` by reference, so `got` must outlive every answer
  // the Invoke can still send.
  inv.resolver = std::make_shared<Resolver>([&got](Answer a) { got = std::move(a); });
  return inv;
}

}  // namespace

TEST(Command, ReadsThenHoldsTheRuleThenAnswersTheBodyOrTheFamilysError) {
  struct Broker {
    int n = 7;
  };
  using Result = std::expected<Json, int>;
  // The family's error writer: an error code from the rule or the body becomes a rejection
  // carrying that code.
  auto write_error = [](Resolver& r, int code) { r.reject(Json{{"code", code}}); };
  auto main_only = [](const Invoke&, const Window& w) -> std::expected<void, int> {
    if (w.label() != "main") return std::unexpected(1);
    return {};
  };
  // The body receives the readers' values in order, here the managed Broker and the id argument,
  // and runs as a coroutine.
  auto body = [](std::shared_ptr<Broker> broker, std::string id) -> veltaro::rt::Task<Result> {
    if (id == "bad") co_return std::unexpected(2);
    co_return Json{{"id", id}, {"n", broker->n}};
  };
  // The last case shows the readers run before the rule: a window that would fail the rule still
  // gets the missing-argument text, not wrapped by write_error.
  const CommandCase cases[] = {
      {"answers the body", "main", Json{{"id", "a"}}, true, Json{{"id", "a"}, {"n", 7}}},
      {"the body's error", "main", Json{{"id", "bad"}}, false, Json{{"code", 2}}},
      {"the rule's error", "other", Json{{"id", "a"}}, false, Json{{"code", 1}}},
      {"the reader's text before the rule", "other", Json::object(), false,
       Json(invalid_args_text("c", "id", missing_key_description("c", "id")))},
  };
  for (const auto& c : cases) {
    std::optional<Answer> got;
    Invoke inv = command_call(c.window, c.args, got);
    inv.state->manage(std::make_shared<Broker>());
    // Each case gets its own io_context; io.run() returns once it has no more work, so `got` is
    // set by the time it is checked.
    asio::io_context io;
    asio::co_spawn(io,
                   command(std::move(inv), write_error, main_only, body, state<Broker>("broker"),
                           arg<std::string>("id")),
                   asio::detached);
    io.run();
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(got->ok, c.ok) << c.what;
    EXPECT_EQ(got->value, c.answer) << c.what;
  }
}

// The synchronous twin, with a body given the window and a rule that
// answers the shell's own text.
TEST(Command, TheSynchronousTwinHandsTheWindowToABodyThatAsksForIt) {
  using Result = std::expected<Json, int>;
  auto write_error = [](Resolver& r, int code) { r.reject(Json{{"code", code}}); };
  // A rule whose error is a std::string answers that text directly instead of going through
  // write_error, as the third case shows.
  auto main_only = [](const Invoke&, const Window& w) -> std::expected<void, std::string> {
    if (w.label() != "main") return std::unexpected(std::string("not from main"));
    return {};
  };
  // with_window wraps this body so the Invoke's window is passed ahead of the readers' values.
  auto body = [](std::shared_ptr<Window> window, std::string id) -> Result {
    if (id == "bad") return std::unexpected(2);
    return Json{{"id", id}, {"window", window->label()}};
  };
  const CommandCase cases[] = {
      {"answers the body", "main", Json{{"id", "a"}}, true, Json{{"id", "a"}, {"window", "main"}}},
      {"the body's error", "main", Json{{"id", "bad"}}, false, Json{{"code", 2}}},
      {"the rule's text", "other", Json{{"id", "a"}}, false, Json("not from main")},
      {"the reader's text before the rule", "other", Json::object(), false,
       Json(invalid_args_text("c", "id", missing_key_description("c", "id")))},
  };
  for (const auto& c : cases) {
    std::optional<Answer> got;
    Invoke inv = command_call(c.window, c.args, got);
    // No executor is needed: the answer is delivered before sync_command returns, as the check
    // right after shows.
    sync_command(std::move(inv), write_error, main_only, with_window(body), arg<std::string>("id"));
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(got->ok, c.ok) << c.what;
    EXPECT_EQ(got->value, c.answer) << c.what;
  }
}

TEST(Acl, WindowPatternsAndOrigin) {
  auto t = test_acl();
  // With the last argument false the same command from main is refused, so access depends on that
  // flag as well as on the label.
  EXPECT_TRUE(resolve_access(t, "plugin:echo|say", "main", true).has_value());
  EXPECT_FALSE(resolve_access(t, "plugin:echo|say", "main", false).has_value());
  // Window patterns match the whole label: main does not admit mainx, ma* admits main, and letters
  // compare case sensitively.
  EXPECT_FALSE(resolve_access(t, "plugin:echo|say", "mainx", true).has_value());
  EXPECT_TRUE(label_matches("ma*", "main"));
  EXPECT_FALSE(label_matches("main", "Main"));
}

TEST(Window, FailedQueryCountsAgainstTheForeground) {
  FakeWindow w("main");
  // The window is visible and not minimized, so only its failing focus query can make it count as
  // not in the foreground.
  EXPECT_FALSE(is_in_foreground(w));
}

TEST(Assets, ExactLookupAndPolicyWithHashes) {
  static const std::string page = "<html>hi</html>";
  // 1024 bytes is the output capacity handed to the encoder; size comes back as the compressed
  // length and the vector is cut to it.
  static std::vector<std::uint8_t> compressed(1024);
  std::size_t size = compressed.size();
  ASSERT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_TEXT, page.size(),
                                    reinterpret_cast<const std::uint8_t*>(page.data()), &size,
                                    compressed.data()));
  compressed.resize(size);
  AppContext ctx;
  ctx.csp = "default-src 'self'; script-src 'self'; object-src 'none'";
  // The table stores the page Brotli-compressed; serving it answers the decompressed bytes.
  ctx.assets =
      std::make_shared<AssetTable>(std::vector<AssetEntry>{{"/index.html", compressed}},
                                   std::vector<std::string>{"'sha256-A'", "'sha256-B'"},
                                   std::map<std::string, std::vector<std::string>, std::less<>>{});
  // The root path is served from the /index.html entry.
  auto r = serve_asset(ctx, "/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(std::string(r.body.begin(), r.body.end()), page);
  // The table's script hashes are appended to the script-src directive of the configured policy,
  // and the other directives are left as they are.
  EXPECT_EQ(r.csp,
            "default-src 'self'; script-src 'self' 'sha256-A' 'sha256-B'; object-src 'none'");
  // Lookups are exact: a difference in case or a missing leading slash finds nothing.
  EXPECT_FALSE(ctx.assets->get("/INDEX.html").has_value());
  EXPECT_FALSE(ctx.assets->get("index.html").has_value());
  EXPECT_EQ(serve_asset(ctx, "/nope.js").status, 404);
}
