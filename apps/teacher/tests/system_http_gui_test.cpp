// The page's road to the service host, end to end: the real page in a real
// web view calls "plugin:system-http|…", the plugin and the transport carry
// the request to a real TLS server on loopback that holds a certificate for
// the service host (the transport's test seam points the host there and
// trusts only the test CA), and the answer and the stream's channel
// messages come back to the page.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "veltaro/apple_http/test_seam.hpp"
#include "veltaro/build_config.hpp"
#include "veltaro/support/base64.hpp"
#include "veltaro/teacher/app.hpp"
#include "veltaro/test/tls_server.hpp"
#include "veltaro/testing/gui.hpp"

using namespace veltaro;
using namespace veltaro::testing;
using shell::Json;
namespace vt = veltaro::test;

namespace {

// The service origin, used to build every page URL and to check the `url` each answer reports; the
// seam points its host at the loopback server.
const std::string kOrigin(build::SERVICE_ORIGIN);

// Bytes of every value, then text: Base64 must carry them unchanged.
std::string binary_body() {
  std::string body;
  // All 256 byte values come first, NUL and the bytes above 127 included, which on their own are
  // not valid UTF-8, so any step that treats the body as text rather than bytes would change it.
  for (int i = 0; i < 256; ++i) body.push_back(static_cast<char>(i));
  body += "课程表 ✓";
  return body;
}

// The pieces the server streams, in order.
std::vector<std::string> stream_pieces() {
  // Five letter runs of different lengths followed by the binary body: piece i holds 3000 + 977·i
  // copies of one letter, so piece 0 has 3000 'a's and piece 4 has 6908 'e's after its prefix.
  std::vector<std::string> pieces;
  for (int i = 0; i < 5; ++i)
    pieces.push_back("piece " + std::to_string(i) + ":" + std::string(3000 + i * 977, 'a' + i));
  pieces.push_back(binary_body());
  return pieces;
}

// The loopback server's handler. It chooses an answer by path with any query cut off, so
// "/api/lessons?page=2" is handled as "/api/lessons"; the request's method, target and body are
// echoed in X-Probe so the page can see what arrived.
void answer(const vt::ReceivedRequest& req, vt::TlsConnection& c) {
  const std::string path = req.target.substr(0, req.target.find('?'));
  if (path == "/api/lessons") {
    c.send(
        vt::http_response(201,
                          {{"Content-Type", "application/octet-stream"},
                           {"X-Probe", req.method + " " + req.target + " " + req.body},
                           {"X-Accept-Encoding", req.header("Accept-Encoding").value_or("(none)")}},
                          binary_body()));
  } else if (path == "/api/stream") {
    // A chunked head, then each piece as its own chunk 15 ms apart, so the body reaches the page
    // as several channel messages rather than in one read.
    c.send(vt::http_head(
        200, {{"Content-Type", "text/plain; charset=utf-8"}, {"Transfer-Encoding", "chunked"}}));
    for (const auto& piece : stream_pieces()) {
      c.send_chunk(piece);
      c.pause(std::chrono::milliseconds(15));
    }
    // The empty chunk is the end of a chunked body; the page's `end` message must follow it.
    c.send_chunk("");
  } else if (path == "/api/missing") {
    c.send(vt::http_response(404, {{"Content-Type", "application/json"}},
                             R"({"error":"no such lesson"})"));
  } else if (path == "/api/stall-after-head") {
    // Head and one chunk, then silence: lets a cancel be tested on a stream already past its head.
    c.send(vt::http_head(200, {{"Content-Type", "text/plain"}, {"Transfer-Encoding", "chunked"}}));
    c.send_chunk("first and only");
    c.stall();
  } else if (path == "/api/stall") {
    // No answer at all, so a fetch stays waiting until it is cancelled or its time-out passes.
    c.stall();
  } else if (path == "/api/moved") {
    // Same-origin redirect; the transport must refuse it rather than follow it to /api/lessons.
    c.send(vt::http_response(302, {{"Location", kOrigin + "/api/lessons"}}, ""));
  } else {
    // Any other path answers 500, so a request sent to the wrong place shows up as a wrong status.
    c.send(vt::http_response(500, {}, "unexpected"));
  }
}

// Page helpers: a request record, a call that answers {ok, value}, and a
// stream whose channel messages are collected from the moment it is called.
const char* kPageHelpers = R"(
  window.__h = {
    ipc: window.__VELTARO_IPC__,
    req(id, path, extra) {
      return { id, url: '@ORIGIN@' + path, method: 'GET', headers: [], bodyBase64: null, timeoutMs: 5000, ...(extra || {}) };
    },
    async attempt(command, args) {
      try { return { ok: true, value: await this.ipc.invoke(command, args) }; }
      catch (e) { return { ok: false, value: e }; }
    },
    async prepared(id) {
      const r = await this.attempt('plugin:system-http|prepare', { id });
      if (!r.ok || r.value !== null) throw new Error('prepare answered ' + JSON.stringify(r));
      return id;
    },
    // Starts a stream; `ended` settles at the first end or error message.
    stream(request) {
      const messages = [];
      let settle;
      const ended = new Promise((r) => { settle = r; });
      const channel = new this.ipc.Channel((m) => { messages.push(m); if (m.type !== 'chunk') settle(); });
      const head = this.attempt('plugin:system-http|stream', { request, onEvent: channel });
      return { messages, ended, head };
    },
    sleep(ms) { return new Promise((r) => setTimeout(r, ms)); },
  };
  return null;
)";

// Joins the decoded data of the `chunk` messages in order and skips `end` and `error` messages; a
// chunk that is not Base64 fails the test and adds nothing.
std::string decoded_chunks(const Json& messages) {
  std::string body;
  for (const auto& m : messages) {
    if (m["type"] != "chunk") continue;
    auto bytes = support::base64_decode(m["dataBase64"].get<std::string>());
    EXPECT_TRUE(bytes.has_value()) << "a chunk is not Base64";
    if (bytes) body.append(bytes->begin(), bytes->end());
  }
  return body;
}

// The value of a header, names compared without regard to case.
std::optional<std::string> header(const Json& headers, std::string_view name) {
  // Headers arrive as [name, value] pairs; the first pair whose name matches wins, and nullopt
  // means no pair matched.
  for (const auto& h : headers) {
    std::string n = h[0].get<std::string>();
    if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
          return std::tolower(a) == std::tolower(b);
        }))
      return h[1].get<std::string>();
  }
  return std::nullopt;
}

// The tests compare against lists that are not in alphabetical order, so these checks hold only
// while the Json type iterates keys in the order they were inserted; they check both which keys
// exist and their order.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// One web view, one TLS server and one set of certificates serve the whole suite, so each test
// counts server requests from its own starting size instead of from zero.
class SystemHttpGui : public ::testing::Test {
 protected:
  // Order matters: the certificates must exist before the server loads its leaf files, and the
  // seam must point at the server's port and CA before the app is built and its page loaded.
  static void SetUpTestSuite() {
    certs_ = new vt::TestCertificates(build::SERVICE_HOST);
    server_ = new vt::TlsServer(certs_->leaf_cert_file(), certs_->leaf_key_file(), answer);
    apple_http::test::set_seam(server_->port(), certs_->ca_file());
    auto builder = teacher::make_builder();
    auto app = builder.build(teacher::build_app_context(teacher::asset_table()));
    ASSERT_TRUE(app.has_value()) << app.error();
    session_ = new GuiSession(*app);
    ASSERT_TRUE(session_->wait_loaded());
    std::string helpers = kPageHelpers;
    // 8 is the length of "@ORIGIN@"; the helpers hold it once, so one replacement is enough.
    helpers.replace(helpers.find("@ORIGIN@"), 8, kOrigin);
    session_->value(helpers);
  }
  // The reverse of set-up: the session goes first so no call is still in flight, then the server,
  // and the seam is cleared before the certificates it names are deleted.
  static void TearDownTestSuite() {
    delete session_;
    session_ = nullptr;
    delete server_;  // stalled handlers return
    server_ = nullptr;
    apple_http::test::clear_seam();
    delete certs_;
    certs_ = nullptr;
  }

  static GuiSession& page() { return *session_; }
  static vt::TlsServer& server() { return *server_; }
  static inline GuiSession* session_ = nullptr;
  static inline vt::TlsServer* server_ = nullptr;
  static inline vt::TestCertificates* certs_ = nullptr;

  // Build the {ok, value} shape that the page's `attempt` returns, for direct comparison.
  static Json ok(Json v) { return Json{{"ok", true}, {"value", std::move(v)}}; }
  static Json refused(std::string_view code) {
    return Json{{"ok", false}, {"value", std::string(code)}};
  }
};

TEST_F(SystemHttpGui, PrepareThenFetchCarriesTheRequestAndAnswersTheWholeResponse) {
  // Taken first, so that exactly one new request can be checked against this test's fetch.
  const auto before = server().requests().size();
  Json r = page().value(R"(
    const h = window.__h;
    const id = crypto.randomUUID();
    const prepare = await h.attempt('plugin:system-http|prepare', { id });
    const fetch = await h.attempt('plugin:system-http|fetch', { request: h.req(id, '/api/lessons?page=2', {
      method: 'POST', headers: [['Content-Type', 'application/json'], ['X-Client', 'e2e']],
      bodyBase64: btoa('{"a":1}'), timeoutMs: 8000 }) });
    // The request id is spent: the entry left with the answer.
    const again = await h.attempt('plugin:system-http|fetch', { request: h.req(id, '/api/lessons') });
    return { prepare, fetch, again };
  )");
  EXPECT_EQ(r["prepare"], ok(nullptr));
  ASSERT_EQ(r["fetch"]["ok"], true) << r["fetch"].dump();
  const Json& response = r["fetch"]["value"];
  EXPECT_EQ(keys_of(response),
            (std::vector<std::string>{"status", "statusText", "url", "headers", "bodyBase64"}));
  EXPECT_EQ(response["status"], 201);
  // The server sends no reason phrase that the transport passes on, so statusText stays empty.
  EXPECT_EQ(response["statusText"], "");
  EXPECT_EQ(response["url"], kOrigin + "/api/lessons?page=2");
  EXPECT_EQ(header(response["headers"], "X-Probe"), "POST /api/lessons?page=2 {\"a\":1}");
  // The server echoes the Accept-Encoding it received, so "identity" here means the transport
  // asked for an unencoded body.
  EXPECT_EQ(header(response["headers"], "X-Accept-Encoding"), "identity");
  EXPECT_EQ(header(response["headers"], "Content-Type"), "application/octet-stream");
  auto body = support::base64_decode(response["bodyBase64"].get<std::string>());
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(std::string(body->begin(), body->end()), binary_body());
  // A second fetch with the same id after the answer is refused as cancelled, because a prepared
  // id serves one request only.
  EXPECT_EQ(r["again"], refused("SYSTEM_HTTP_CANCELLED"));

  // What the server received: the page's method, path, headers and body.
  ASSERT_EQ(server().requests().size(), before + 1);
  const auto req = server().requests().back();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/api/lessons?page=2");
  EXPECT_EQ(req.header("X-Client"), "e2e");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.header("Host"), std::string(build::SERVICE_HOST));
  // The transport adds no cookies of its own to the page's request.
  EXPECT_EQ(req.header_count("Cookie"), 0u);
  EXPECT_EQ(req.body, "{\"a\":1}");
}

TEST_F(SystemHttpGui, StreamAnswersTheHeadAndSendsTheBodyAsChannelMessagesEndingWithEnd) {
  // atEnd is taken at the end message, and after a further 300 ms the count must be the same, so
  // no message may arrive after `end`.
  Json r = page().value(R"(
    const h = window.__h;
    const id = await h.prepared(crypto.randomUUID());
    const s = h.stream(h.req(id, '/api/stream', { timeoutMs: 20000 }));
    const head = await s.head;
    await Promise.race([s.ended, h.sleep(10000)]);
    const atEnd = s.messages.length;
    await h.sleep(300);  // nothing may follow the end
    const missing = await h.prepared(crypto.randomUUID());
    const m = h.stream(h.req(missing, '/api/missing'));
    const missingHead = await m.head;
    await Promise.race([m.ended, h.sleep(10000)]);
    return { head, messages: s.messages, atEnd, missingHead, missingMessages: m.messages };
  )");
  ASSERT_EQ(r["head"]["ok"], true) << r["head"].dump();
  const Json& head = r["head"]["value"];
  EXPECT_EQ(keys_of(head), (std::vector<std::string>{"status", "statusText", "url", "headers"}));
  EXPECT_EQ(head["status"], 200);
  EXPECT_EQ(head["statusText"], "");
  EXPECT_EQ(head["url"], kOrigin + "/api/stream");
  EXPECT_EQ(header(head["headers"], "Content-Type"), "text/plain; charset=utf-8");

  const Json& messages = r["messages"];
  // At least one chunk plus the closing `end`.
  ASSERT_GE(messages.size(), 2u) << messages.dump().substr(0, 300);
  EXPECT_EQ(r["atEnd"], messages.size()) << "a message followed the end";
  EXPECT_EQ(messages.back(), (Json{{"type", "end"}}));
  // Every message before the last must be a non-empty chunk carrying only type and dataBase64.
  for (std::size_t i = 0; i + 1 < messages.size(); ++i) {
    EXPECT_EQ(keys_of(messages[i]), (std::vector<std::string>{"type", "dataBase64"}))
        << messages[i].dump();
    EXPECT_EQ(messages[i]["type"], "chunk");
    EXPECT_NE(messages[i]["dataBase64"], "") << "an empty chunk was sent";
  }
  // The chunks may break the stream anywhere, so only their joined bytes are compared with the
  // joined pieces.
  std::string expected;
  for (const auto& p : stream_pieces()) expected += p;
  EXPECT_EQ(decoded_chunks(messages), expected);

  // A 404 head is an answer, not an error; its small body follows.
  ASSERT_EQ(r["missingHead"]["ok"], true) << r["missingHead"].dump();
  EXPECT_EQ(r["missingHead"]["value"]["status"], 404);
  // A 404 still streams: its JSON body arrives as chunks and ends with `end` like any other.
  EXPECT_EQ(decoded_chunks(r["missingMessages"]), R"({"error":"no such lesson"})");
  EXPECT_EQ(r["missingMessages"].back(), (Json{{"type", "end"}}));
}

TEST_F(SystemHttpGui, CancelEndsAStreamPastItsHeadAndAWaitingFetch) {
  const auto before = server().requests().size();
  // Waits up to 200 × 10 ms for the first chunk, so the cancel lands after data has flowed and not
  // before the head.
  Json r = page().value(R"(
    const h = window.__h;
    const id = await h.prepared(crypto.randomUUID());
    const s = h.stream(h.req(id, '/api/stall-after-head', { timeoutMs: 20000 }));
    const head = await s.head;
    for (let i = 0; i < 200 && s.messages.length === 0; i++) await h.sleep(10);
    const cancelStream = await h.attempt('plugin:system-http|cancel', { id });
    await Promise.race([s.ended, h.sleep(5000)]);
    await h.sleep(300);

    const fid = await h.prepared(crypto.randomUUID());
    const waiting = h.attempt('plugin:system-http|fetch', { request: h.req(fid, '/api/stall', { timeoutMs: 15000 }) });
    await h.sleep(300);
    const cancelFetch = await h.attempt('plugin:system-http|cancel', { id: fid });
    const fetch = await waiting;

    // A fetch the server never answers ends at the page's time-out.
    const tid = await h.prepared(crypto.randomUUID());
    const timedOut = await h.attempt('plugin:system-http|fetch', { request: h.req(tid, '/api/stall', { timeoutMs: 400 }) });
    return { head, messages: s.messages, cancelStream, cancelFetch, fetch, timedOut };
  )");
  EXPECT_EQ(r["head"]["ok"], true) << r["head"].dump();
  EXPECT_EQ(r["cancelStream"], ok(nullptr));
  const Json& messages = r["messages"];
  ASSERT_GE(messages.size(), 2u) << messages.dump();
  EXPECT_EQ(decoded_chunks(messages), "first and only");
  // A cancelled stream ends with an `error` message carrying the cancel code, not with `end`.
  EXPECT_EQ(messages.back(), (Json{{"type", "error"}, {"code", "SYSTEM_HTTP_CANCELLED"}}));
  for (std::size_t i = 0; i + 1 < messages.size(); ++i) EXPECT_EQ(messages[i]["type"], "chunk");

  EXPECT_EQ(r["cancelFetch"], ok(nullptr));
  EXPECT_EQ(r["fetch"], refused("SYSTEM_HTTP_CANCELLED"));
  EXPECT_EQ(r["timedOut"], refused("SYSTEM_HTTP_TIMEOUT"));
  // The stalled stream, the cancelled fetch and the timed-out fetch must each have reached the
  // server, so the refusals came from cancel and time-out and not from request checks.
  EXPECT_TRUE(server().wait_for_requests(before + 3, std::chrono::seconds(5)));
}

TEST_F(SystemHttpGui, RefusalsAnswerTheirCodesAndSendNothing) {
  // Each case prepares its own id first (unless it is about prepare), so the
  // refusal is the rule's and not a missing entry's.
  struct Case {
    const char* what;
    const char* js;  // an expression; `h` and a prepared `id` are in scope
    const char* code;
    // When set, the rule is checked before the prepared id is touched, so a fetch with that id
    // afterwards still succeeds.
    bool keeps_id = false;  // the rule did not touch the prepared id
  } cases[] = {
      {"malformed id", "h.attempt('plugin:system-http|prepare', { id: 'not-a-uuid' })",
       "SYSTEM_HTTP_INVALID_REQUEST", true},
      {"nil id",
       "h.attempt('plugin:system-http|prepare', { id: '00000000-0000-0000-0000-000000000000' })",
       "SYSTEM_HTTP_INVALID_REQUEST", true},
      {"id prepared twice", "h.attempt('plugin:system-http|prepare', { id })",
       "SYSTEM_HTTP_INVALID_REQUEST", true},
      {"fetch without prepare",
       "h.attempt('plugin:system-http|fetch', { request: h.req(crypto.randomUUID(), "
       "'/api/lessons') })",
       "SYSTEM_HTTP_CANCELLED", true},
      {"URL off the service origin",
       "h.attempt('plugin:system-http|fetch', { request: { ...h.req(id, ''), url: "
       "'https://elsewhere.example/api/x' } })",
       "SYSTEM_HTTP_INVALID_REQUEST"},
      {"plain http",
       "h.attempt('plugin:system-http|fetch', { request: { ...h.req(id, ''), url: "
       "'http://@HOST@/api/x' } })",
       "SYSTEM_HTTP_INVALID_REQUEST"},
      {"another port",
       "h.attempt('plugin:system-http|fetch', { request: { ...h.req(id, ''), url: "
       "'https://@HOST@:8443/api/x' } })",
       "SYSTEM_HTTP_INVALID_REQUEST"},
      {"path outside /api/ and /uploads/",
       "h.attempt('plugin:system-http|fetch', { request: h.req(id, '/admin/x') })",
       "SYSTEM_HTTP_INVALID_REQUEST"},
      {"forbidden query name",
       "h.attempt('plugin:system-http|fetch', { request: h.req(id, '/api/x?Token=1') })",
       "SYSTEM_HTTP_INVALID_REQUEST"},
      {"escaped slash",
       "h.attempt('plugin:system-http|fetch', { request: h.req(id, '/api/a%2Fb') })",
       "SYSTEM_HTTP_INVALID_REQUEST"},
      {"method in lower case",
       "h.attempt('plugin:system-http|fetch', { request: h.req(id, '/api/x', { method: 'get' }) })",
       "SYSTEM_HTTP_INVALID_REQUEST"},
      {"fetch time-out above 15 s",
       "h.attempt('plugin:system-http|fetch', { request: h.req(id, '/api/x', { timeoutMs: 15001 }) "
       "})",
       "SYSTEM_HTTP_INVALID_REQUEST"},
      {"stream time-out above 90 s",
       "h.attempt('plugin:system-http|stream', { request: h.req(id, '/api/x', { timeoutMs: 90001 "
       "}), onEvent: new h.ipc.Channel() })",
       "SYSTEM_HTTP_INVALID_REQUEST"},
      {"cookie header (the transport's check)",
       "h.attempt('plugin:system-http|fetch', { request: h.req(id, '/api/x', { headers: "
       "[['cookie', 'a=b']] }) })",
       "SYSTEM_HTTP_INVALID_REQUEST"},
      {"body on GET (the transport's check)",
       "h.attempt('plugin:system-http|fetch', { request: h.req(id, '/api/x', { bodyBase64: '' }) "
       "})",
       "SYSTEM_HTTP_INVALID_REQUEST"},
      {"cancel with a malformed id", "h.attempt('plugin:system-http|cancel', { id: 'nope' })",
       "SYSTEM_HTTP_INVALID_REQUEST", true},
  };
  const auto before = server().requests().size();
  // Counts the follow-up fetches expected to reach the server; with the five keeps_id cases in the
  // table it ends at 5.
  std::size_t reached = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string js = c.js;
    // Replaces every "@HOST@" (6 characters) with the service host, since some expressions need
    // the bare host inside a URL.
    for (auto at = js.find("@HOST@"); at != std::string::npos; at = js.find("@HOST@"))
      js.replace(at, 6, build::SERVICE_HOST);
    // The case's expression is spliced in after `await`; each run prepares a fresh id first, so a
    // refusal cannot come from an entry left over from an earlier case.
    Json r = page().value(R"(
      const h = window.__h;
      const id = await h.prepared(crypto.randomUUID());
      const answer = await )" +
                          js + R"(;
      // A refused request leaves nothing prepared: its id is gone.
      const after = await h.attempt('plugin:system-http|fetch', { request: h.req(id, '/api/lessons') });
      return { answer, after };
    )");
    EXPECT_EQ(r["answer"], refused(c.code));
    // A refused fetch or stream released the prepared id; the other rules
    // left it, and the fetch afterwards reached the server.
    if (c.keeps_id) {
      // The id was left alone, so the follow-up reaches /api/lessons and gets its 201.
      EXPECT_EQ(r["after"]["value"]["status"], 201) << r["after"].dump().substr(0, 200);
    } else {
      // The refused fetch or stream used up the id, so the follow-up is refused locally and never
      // reaches the server.
      EXPECT_EQ(r["after"], refused("SYSTEM_HTTP_CANCELLED"));
    }
    if (c.keeps_id) ++reached;
  }
  // Nothing refused reached the server; only the follow-up fetches did.
  EXPECT_EQ(server().requests().size(), before + reached);
  for (std::size_t i = before; i < server().requests().size(); ++i)
    EXPECT_EQ(server().requests()[i].target, "/api/lessons");

  // The transport refuses a redirect; a well-formed unknown id cancels to null.
  Json r = page().value(R"(
    const h = window.__h;
    const id = await h.prepared(crypto.randomUUID());
    const moved = await h.attempt('plugin:system-http|fetch', { request: h.req(id, '/api/moved') });
    const unknown = await h.attempt('plugin:system-http|cancel', { id: crypto.randomUUID() });
    return { moved, unknown };
  )");
  // The redirect reaches the server but is refused by the transport; an unknown id that is
  // well-formed cancels without error and answers null.
  EXPECT_EQ(r["moved"], refused("SYSTEM_HTTP_REDIRECT"));
  EXPECT_EQ(r["unknown"], ok(nullptr));
}

}  // namespace
