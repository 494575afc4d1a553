// The plugin's commands against the real transport module and a TLS server
// on loopback that holds a certificate for the service host.
#include "system_http_test_support.hpp"
#include "veltaro/apple_http/test_seam.hpp"
#include "veltaro/support/base64.hpp"
#include "veltaro/test/tls_server.hpp"

using namespace sh_test;
namespace vt = veltaro::test;

namespace {

// Runs the plugin's fetch, stream and cancel commands through the real transport module against a
// loopback TLS server whose handler each test scripts. A test sets a handler, prepares an id, runs
// a command, then checks the answer, the messages on the caller's page channel, the requests the
// server recorded, and that the plugin holds no entry for the id afterwards. SetUp must create the
// server before pointing the transport seam at its port and CA. TearDown stops the server before
// clearing the seam, then waits for the plugin's cancel threads.
constexpr std::uint32_t kChannel = 11;
// The "onEvent" argument names channel 11 with this string, so stream messages are read back under
// kChannel on the caller's page.
const Json kChannelArg = "__CHANNEL__:11";

// Created once and never freed, so every test and server shares one CA and one leaf certificate
// for the service host.
vt::TestCertificates& certs() {
  static auto* c = new vt::TestCertificates(veltaro::build::SERVICE_HOST);
  return *c;
}

class SystemHttpTransport : public ::testing::Test {
 protected:
  void SetUp() override {
    sh::test::reset_transport();
    // Without a handler from the test, every request gets a 500 with an empty body rather than
    // leaving the test to hang.
    server_ = std::make_unique<vt::TlsServer>(certs().leaf_cert_file(), certs().leaf_key_file(),
                                              [](const vt::ReceivedRequest&, vt::TlsConnection& c) {
                                                c.send(vt::http_response(500, {}, ""));
                                              });
    // The port is only known once the server exists, so the seam has to be set after it.
    veltaro::apple_http::test::set_seam(server_->port(), certs().ca_file());
  }
  void TearDown() override {
    // Stopping the server first lets handlers blocked in stall() return before the seam goes away.
    server_.reset();  // stalled handlers return
    veltaro::apple_http::test::clear_seam();
    EXPECT_TRUE(eventually([] { return sh::test::cancel_threads_running() == 0; }));
  }
  void handle(vt::TlsHandler h) { server_->set_handler(std::move(h)); }

  std::unique_ptr<vt::TlsServer> server_;
};

// Concatenates the decoded dataBase64 of chunk messages in channel order and skips every other
// type; a chunk that fails to decode fails the test and adds nothing.
std::string decoded_body(const std::vector<Json>& messages) {
  std::string body;
  for (const auto& m : messages) {
    if (m["type"] != "chunk") continue;
    auto bytes = veltaro::support::base64_decode(m["dataBase64"].get<std::string>());
    EXPECT_TRUE(bytes.has_value());
    if (bytes) body.append(bytes->begin(), bytes->end());
  }
  return body;
}

Json stream_args(const std::string& id, std::uint64_t timeout_ms = sh::STREAM_MAX_TIMEOUT_MS,
                 std::string url = kOrigin + "/api/lessons") {
  return Json{{"request", request_json(id, timeout_ms, std::move(url))}, {"onEvent", kChannelArg}};
}

}  // namespace

TEST_F(SystemHttpTransport, FetchAnswersTheWholeResponse) {
  handle([](const vt::ReceivedRequest& req, vt::TlsConnection& c) {
    c.send(vt::http_response(
        200, {{"Content-Type", "text/plain"}, {"X-Probe", req.method + " " + req.target}},
        "hello"));
  });
  const auto id = new_id();
  prepare_ok(id);
  // The query string must survive: the X-Probe header echoes the method and target the server saw,
  // and the answer's url must keep "?page=2".
  auto request = request_json(id, sh::FETCH_MAX_TIMEOUT_MS, kOrigin + "/api/lessons?page=2");
  request["method"] = "POST";
  request["bodyBase64"] = "e30=";
  auto a = run("fetch", Json{{"request", request}});
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value["status"], 200);
  EXPECT_EQ(a.value["statusText"], "");
  EXPECT_EQ(a.value["url"], kOrigin + "/api/lessons?page=2");
  EXPECT_EQ(a.value["bodyBase64"], "aGVsbG8=");
  bool probe = false;
  // The header name is matched in either case because the test does not fix the case the transport
  // reports.
  for (const auto& h : a.value["headers"])
    if (h[0].get<std::string>() == "x-probe" || h[0].get<std::string>() == "X-Probe") {
      EXPECT_EQ(h[1], "POST /api/lessons?page=2");
      probe = true;
    }
  EXPECT_TRUE(probe) << a.value["headers"].dump();
  auto received = server_->requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].body, "{}");
  EXPECT_FALSE(sh::test::has_entry(id));
}

TEST_F(SystemHttpTransport, StreamSendsTheBodyInOrderOnTheChannel) {
  std::string expected;
  // The 40 pieces go out in 37-byte slices with 2 ms pauses, so chunk boundaries fall inside
  // pieces and the body only matches if the chunks are reassembled in order.
  for (int i = 0; i < 40; ++i) expected += "piece-" + std::to_string(i) + ";";
  handle([expected](const vt::ReceivedRequest&, vt::TlsConnection& c) {
    c.send(vt::http_head(200, {{"Content-Type", "text/plain"}, {"Transfer-Encoding", "chunked"}}));
    for (std::size_t off = 0; off < expected.size(); off += 37) {
      c.send_chunk(expected.substr(off, 37));
      c.pause(2ms);
    }
    // The empty chunk ends the chunked body, which lets the stream finish with an end message.
    c.send_chunk("");
  });
  Caller caller;
  const auto id = new_id();
  prepare_ok(id);
  auto a = run("stream", stream_args(id), caller);
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value["status"], 200);
  EXPECT_EQ(a.value["url"], kOrigin + "/api/lessons");
  // A stream's answer carries only the head; the body arrives on the channel instead.
  EXPECT_FALSE(a.value.contains("bodyBase64"));
  // The last message not being a chunk means the end or error message has arrived.
  ASSERT_TRUE(eventually([&] {
    auto m = caller.page->messages(kChannel);
    return !m.empty() && m.back()["type"] != "chunk";
  }));
  auto messages = caller.page->messages(kChannel);
  EXPECT_EQ(messages.back().dump(), R"({"type":"end"})");
  for (std::size_t i = 0; i + 1 < messages.size(); ++i) EXPECT_EQ(messages[i]["type"], "chunk");
  EXPECT_EQ(decoded_body(messages), expected);
  EXPECT_FALSE(sh::test::has_entry(id));
}

TEST_F(SystemHttpTransport, CancelEndsAFetchAndAStream) {
  handle([](const vt::ReceivedRequest& req, vt::TlsConnection& c) {
    // Only /api/stream gets a head and one chunk before stalling; the fetch stalls before any
    // response.
    if (req.target == "/api/stream") {
      c.send(vt::http_head(200, {{"Transfer-Encoding", "chunked"}}));
      c.send_chunk("first");
    }
    c.stall();
  });

  // A fetch waiting for its response.
  const auto id = new_id();
  prepare_ok(id);
  auto f = call("fetch", Json{{"request", request_json(id)}});
  // Waiting until the server has the request makes the cancel hit a transfer that is already
  // running.
  ASSERT_TRUE(server_->wait_for_requests(1, kStateWait));
  EXPECT_TRUE(run("cancel", Json{{"id", id}}).ok);
  EXPECT_EQ(code(answer(f)), "SYSTEM_HTTP_CANCELLED");

  // A stream past its head: the channel ends with the cancel, and nothing follows.
  Caller caller;
  const auto sid = new_id();
  prepare_ok(sid);
  auto a =
      run("stream", stream_args(sid, sh::STREAM_MAX_TIMEOUT_MS, kOrigin + "/api/stream"), caller);
  ASSERT_TRUE(a.ok) << a.value.dump();
  // Waiting for the first chunk puts the cancel after the head and inside the body.
  ASSERT_FALSE(caller.page->wait_messages(kChannel, 1).empty());
  EXPECT_TRUE(run("cancel", Json{{"id", sid}}).ok);
  auto messages = caller.page->wait_messages(kChannel, 2);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(decoded_body({messages[0]}), "first");
  EXPECT_EQ(messages[1].dump(), R"({"type":"error","code":"SYSTEM_HTTP_CANCELLED"})");
  // The pause gives any late message time to show up, so the count proves nothing follows the
  // cancel error.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(caller.page->messages(kChannel).size(), 2u);
  EXPECT_FALSE(sh::test::has_entry(sid));
}

TEST_F(SystemHttpTransport, TimeOuts) {
  handle([](const vt::ReceivedRequest&, vt::TlsConnection& c) { c.stall(); });
  const auto id = new_id();
  prepare_ok(id);
  const auto begun = std::chrono::steady_clock::now();
  // With a 300 ms budget the answer must come well under 10 s, which shows the request's own
  // deadline ended it.
  EXPECT_EQ(code(run("fetch", Json{{"request", request_json(id, 300)}})), "SYSTEM_HTTP_TIMEOUT");
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 10s);
  EXPECT_FALSE(sh::test::has_entry(id));

  Caller caller;
  const auto sid = new_id();
  prepare_ok(sid);
  EXPECT_EQ(code(run("stream", stream_args(sid, 300), caller)), "SYSTEM_HTTP_TIMEOUT");
  // A stream that times out before its head answers with the error and sends nothing on the
  // channel.
  EXPECT_TRUE(caller.page->messages(kChannel).empty());
}

TEST_F(SystemHttpTransport, RedirectsAreRefused) {
  handle([](const vt::ReceivedRequest&, vt::TlsConnection& c) {
    c.send(vt::http_response(302, {{"Location", kOrigin + "/api/elsewhere"}}, ""));
  });
  const auto id = new_id();
  prepare_ok(id);
  EXPECT_EQ(code(run("fetch", Json{{"request", request_json(id)}})), "SYSTEM_HTTP_REDIRECT");

  Caller caller;
  const auto sid = new_id();
  prepare_ok(sid);
  EXPECT_EQ(code(run("stream", stream_args(sid), caller)), "SYSTEM_HTTP_REDIRECT");
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(caller.page->messages(kChannel).empty());
  // One fetch and one stream reached the server; the Location target was never requested.
  EXPECT_EQ(server_->requests().size(), 2u);  // not followed
}

TEST_F(SystemHttpTransport, RequestsTheTransportRefusesAnswerInvalidRequest) {
  // The plugin admits an upper-case host and a bare "/api/"; the transport's
  // own checks refuse both, and a forbidden header.
  const std::string host(veltaro::build::SERVICE_HOST);
  std::string upper_host = host;
  for (char& ch : upper_host) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Both URLs pass the plugin's own checks and are refused only by the transport.
  for (const std::string& url : {"https://" + upper_host + "/api/x", kOrigin + "/api/"}) {
    const auto id = new_id();
    prepare_ok(id);
    EXPECT_EQ(code(run("fetch", Json{{"request", request_json(id, 5000, url)}})),
              "SYSTEM_HTTP_INVALID_REQUEST")
        << url;
    EXPECT_FALSE(sh::test::has_entry(id));
  }
  const auto id = new_id();
  prepare_ok(id);
  auto request = request_json(id);
  request["headers"] = Json::array({Json::array({"Cookie", "a=b"})});
  EXPECT_EQ(code(run("fetch", Json{{"request", request}})), "SYSTEM_HTTP_INVALID_REQUEST");
  // None of the three refused requests reached the server.
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(SystemHttpTransport, StreamBudgetAfterASuccessHead) {
  // 4194304 is exactly 4 MiB; the body at that size must end normally, and one byte more must end
  // with an error after the head was already answered.
  for (std::size_t size : {std::size_t{4194304}, std::size_t{4194305}}) {
    handle([size](const vt::ReceivedRequest&, vt::TlsConnection& c) {
      c.send(vt::http_response(200, {{"Content-Type", "application/octet-stream"}},
                               std::string(size, 'b')));
    });
    Caller caller;
    const auto id = new_id();
    prepare_ok(id);
    // The longest time-out a stream may have: thousands of chunks through a
    // sanitizer build on a busy machine take a while.
    auto a = run("stream", stream_args(id, 90000), caller);
    ASSERT_TRUE(a.ok) << a.value.dump();
    // Thousands of chunk messages: generous for sanitizer builds on a busy
    // machine; the wait ends as soon as the final message is there.
    ASSERT_TRUE(eventually(
        [&] {
          auto m = caller.page->messages(kChannel);
          return !m.empty() && m.back()["type"] != "chunk";
        },
        100000ms));
    // The pause catches any message sent after the final one.
    std::this_thread::sleep_for(50ms);
    auto messages = caller.page->messages(kChannel);
    for (std::size_t i = 0; i + 1 < messages.size(); ++i)
      ASSERT_EQ(messages[i]["type"], "chunk") << i;
    if (size == 4194304) {
      EXPECT_EQ(messages.back().dump(), R"({"type":"end"})");
      EXPECT_EQ(decoded_body(messages).size(), size);
    } else {
      EXPECT_EQ(messages.back().dump(),
                R"({"type":"error","code":"SYSTEM_HTTP_INVALID_RESPONSE"})");
      // In the over-budget case the delivered body may stop short but never exceeds 4 MiB.
      EXPECT_LE(decoded_body(messages).size(), std::size_t{4194304});
    }
    EXPECT_FALSE(sh::test::has_entry(id));
  }
}
