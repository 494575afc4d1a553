// The transport against a real TLS server on loopback whose answers the
// tests write byte by byte.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include "transport_test_support.hpp"
#include "veltaro/support/base64.hpp"
#include "veltaro/support/text.hpp"

namespace veltaro::apple_http::testing {
namespace {

using ::veltaro::test::http_head;
using ::veltaro::test::http_response;
using ::veltaro::test::HttpHeaders;
using ::veltaro::test::ReceivedRequest;
using ::veltaro::test::TlsConnection;

// Set before main, so before libcurl can have been initialised.
const std::string key_log_path =
    (std::filesystem::temp_directory_path() / ("veltaro-keylog-" + std::to_string(getpid())))
        .string();
// Runs during static initialisation, so the variable is already in the environment when the
// transport first starts. TlsKeysAreNeverLogged then checks that it has left the environment and
// that no file exists at this path.
const bool key_log_set = [] { return setenv("SSLKEYLOGFILE", key_log_path.c_str(), 1) == 0; }();

std::string decoded_body(const Json& result) {
  // A result whose body does not decode counts as a test failure and yields an empty string.
  // Comparisons then fail instead of dereferencing an empty optional.
  auto bytes = support::base64_decode(result["bodyBase64"].get<std::string>());
  EXPECT_TRUE(bytes);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

std::optional<std::string> header_of(const Json& result, std::string_view name) {
  // The result's headers are [name, value] pairs. Names are compared case-insensitively and the
  // first match wins, so "content-type" finds "Content-Type".
  for (const auto& pair : result["headers"])
    if (support::ascii_lower(pair[0].get<std::string>()) == support::ascii_lower(name))
      return pair[1].get<std::string>();
  return std::nullopt;
}

std::set<std::string> header_names(const ReceivedRequest& req) {
  std::set<std::string> names;
  // Lower-casing and collecting into a set makes the comparison ignore case and order; repeated
  // names collapse into one entry.
  for (const auto& h : req.headers) names.insert(support::ascii_lower(h.first));
  return names;
}

// Runs fn on a thread with the given name and waits for it.
void on_named_thread(const char* name, const std::function<void()>& fn) {
  // Capturing by reference is sound because join waits for the thread. The name is what the sinks
  // record as the thread a callback ran on.
  std::thread t([&] {
    pthread_setname_np(pthread_self(), name);
    fn();
  });
  t.join();
}

TEST(Transport, BufferedGetSendsExactlyTheCheckedRequest) {
  LoopbackService service([](const ReceivedRequest&, TlsConnection& c) {
    c.send(http_response(200, {{"Content-Type", "text/plain"}, {"X-Multi", "a"}, {"x-multi", "b"}},
                         "hello"));
  });
  Req r;
  r.url = service_url("/api/items?page=2&q=a+b");
  r.headers = {{"X-Client", "7"}, {"Authorization", "Bearer t"}};
  auto h = fetch(r);
  auto result = parse(sink_for(h)->wait_result().value_or("{}"));
  EXPECT_EQ(result["status"], 200);
  // The status text is expected empty whatever the server's status line carries.
  EXPECT_EQ(result["statusText"], "");
  EXPECT_EQ(result["url"], r.url);
  EXPECT_EQ(header_of(result, "Content-Type"), "text/plain");
  // The two X-Multi fields, differing only in case, must arrive as one header whose values are
  // joined with ", " in the order sent.
  EXPECT_EQ(header_of(result, "X-Multi"), "a, b");
  EXPECT_EQ(decoded_body(result), "hello");
  // A normal completion runs exactly once, on the transport's own thread named veltaro-http.
  EXPECT_EQ(sink_for(h)->completion_threads(), std::vector<std::string>{"veltaro-http"});

  auto reqs = service.server().requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  // The query reaches the server byte for byte; the '+' is not re-encoded.
  EXPECT_EQ(reqs[0].target, "/api/items?page=2&q=a+b");
  EXPECT_EQ(reqs[0].version, "HTTP/1.1");
  // The page's headers, Host, and identity encoding; nothing libcurl would
  // add on its own (Accept, User-Agent, Expect, Content-Type).
  EXPECT_EQ(header_names(reqs[0]),
            (std::set<std::string>{"host", "x-client", "authorization", "accept-encoding"}));
  EXPECT_EQ(reqs[0].header("Host"), std::string(build::SERVICE_HOST));
  EXPECT_EQ(reqs[0].header("Accept-Encoding"), "identity");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer t");
}

TEST(Transport, MethodsAndBodiesAreSentAsChecked) {
  LoopbackService service(
      [](const ReceivedRequest&, TlsConnection& c) { c.send(http_response(200, {}, "")); });
  // 2 * 1024 * 1024 + 3 = 2097155 bytes.
  const std::string big(2 * 1024 * 1024 + 3, 'b');  // above libcurl's Expect threshold
  struct Case {
    std::string method;
    std::optional<std::string> body;
    std::vector<std::vector<std::string>> headers;
    std::optional<std::string> content_length;  // as the server must see it
  };
  // A POST or PUT without a body still sends Content-Length: 0, while GET, OPTIONS and a bodiless
  // DELETE send no Content-Length at all. A DELETE with a body sends its length.
  const std::vector<Case> cases = {
      {"POST", "{\"a\":1}", {{"Content-Type", "application/json"}}, "7"},
      {"POST", big, {}, std::to_string(big.size())},
      {"POST", std::nullopt, {}, "0"},
      {"PUT", "", {}, "0"},
      {"PATCH", "x", {}, "1"},
      {"DELETE", std::nullopt, {}, std::nullopt},
      {"DELETE", "gone", {}, "4"},
      {"OPTIONS", std::nullopt, {}, std::nullopt},
      {"GET", std::nullopt, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    Req r;
    r.method = c.method;
    r.headers = c.headers;
    if (c.body) {
      // The body is handed over base64-encoded in the request JSON; a case without a body leaves
      // bodyBase64 unset.
      r.bodyBase64 = support::base64_encode(
          std::span(reinterpret_cast<const std::uint8_t*>(c.body->data()), c.body->size()));
    }
    // One server serves every case, so the count taken before the fetch isolates the single
    // request this case produced.
    auto before = service.server().requests().size();
    auto h = fetch(r);
    ASSERT_EQ(parse(sink_for(h)->wait_result().value_or("{}"))["status"], 200) << c.method;
    auto reqs = service.server().requests();
    ASSERT_EQ(reqs.size(), before + 1);
    const auto& got = reqs.back();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.body, c.body.value_or("")) << c.method;
    EXPECT_EQ(got.header("Content-Length"), c.content_length) << c.method;
    // None of the framing or default headers appear, not even for the 2 MiB body.
    EXPECT_FALSE(got.header("Expect")) << c.method;
    EXPECT_FALSE(got.header("Transfer-Encoding")) << c.method;
    EXPECT_FALSE(got.header("Accept")) << c.method;
    // Content-Type goes out only when the page set it; nothing is added for a bare body.
    if (c.headers.empty()) {
      EXPECT_FALSE(got.header("Content-Type")) << c.method;
    } else {
      EXPECT_EQ(got.header("Content-Type"), "application/json");
    }
  }
}

TEST(Transport, FramingHeadersFromThePageNeverReachTheServer) {
  LoopbackService service(
      [](const ReceivedRequest&, TlsConnection& c) { c.send(http_response(200, {}, "")); });
  struct Case {
    std::string body;
    std::vector<std::vector<std::string>> headers;
  };
  // The first case announces 0 for a 5-byte body, the second gives two conflicting lengths, and
  // the third asks for chunked framing, an upgrade and 100-continue. All of these must be replaced
  // by the body's real length.
  const std::vector<Case> cases = {
      {"hello", {{"Content-Length", "0"}}},
      {"abc", {{"Content-Length", "99"}, {"content-length", "1"}}},
      {"chunked?",
       {{"Transfer-Encoding", "chunked"},
        {"Connection", "keep-alive, Upgrade"},
        {"Upgrade", "h2c"},
        {"Expect", "100-continue"},
        {"TE", "trailers"},
        {"Keep-Alive", "timeout=5"},
        {"Trailer", "X-T"}}},
  };
  for (const auto& c : cases) {
    Req r;
    r.method = "POST";
    r.headers = c.headers;
    r.bodyBase64 = support::base64_encode(
        std::span(reinterpret_cast<const std::uint8_t*>(c.body.data()), c.body.size()));
    const auto before = service.server().requests().size();
    ASSERT_EQ(parse(sink_for(fetch(r))->wait_result().value_or("{}"))["status"], 200) << c.body;
    auto reqs = service.server().requests();
    // One request, framed by its true length.
    ASSERT_EQ(reqs.size(), before + 1) << c.body;
    const auto& got = reqs.back();
    EXPECT_EQ(got.body, c.body);
    EXPECT_EQ(got.header("Content-Length"), std::to_string(c.body.size()));
    // Exactly one Content-Length field, even when the page sent two differently cased ones.
    EXPECT_EQ(got.header_count("Content-Length"), 1u);
    // Only Host, the identity Accept-Encoding and the computed Content-Length remain; the raw head
    // is printed on failure.
    EXPECT_EQ(header_names(got),
              (std::set<std::string>{"host", "accept-encoding", "content-length"}))
        << got.raw_head;
  }
}

TEST(Transport, BlankHeaderValuesAreSentEmpty) {
  LoopbackService service(
      [](const ReceivedRequest&, TlsConnection& c) { c.send(http_response(200, {}, "")); });
  Req r;
  // Whitespace-only values reach the server as one empty field each. Even the page's
  // Accept-Encoding " " replaces the default identity value instead of being added beside it.
  r.headers = {{"X-Blank", "   "}, {"X-Tab", "\t"}, {"X-Empty", ""}, {"Accept-Encoding", " "}};
  ASSERT_EQ(parse(sink_for(fetch(r))->wait_result().value_or("{}"))["status"], 200);
  auto reqs = service.server().requests();
  ASSERT_EQ(reqs.size(), 1u);
  for (auto name : {"X-Blank", "X-Tab", "X-Empty", "Accept-Encoding"}) {
    EXPECT_EQ(reqs[0].header_count(name), 1u) << name << "\n" << reqs[0].raw_head;
    EXPECT_EQ(reqs[0].header(name), "") << name;
  }
}

TEST(Transport, RedirectAndImageRulesComeBeforeTheLengthCheck) {
  struct Case {
    const char* name;
    std::string raw;
    std::string accept;
    std::string error;
  };
  // Every answer carries the unparsable length "1x", which on its own fails with NETWORK
  // ("other"). The 302 still reports REDIRECT, and the image request answered with image/png
  // reports INVALID_RESPONSE. So both of those checks act on the head before the length is judged.
  const std::vector<Case> cases = {
      {"redirect", "HTTP/1.1 302 Found\r\nLocation: /api/x\r\nContent-Length: 1x\r\n\r\nabc", "*/*",
       "SYSTEM_HTTP_REDIRECT"},
      {"image", "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 1x\r\n\r\nabc",
       "image/png", "SYSTEM_HTTP_INVALID_RESPONSE"},
      {"other", "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 1x\r\n\r\nabc",
       "*/*", "SYSTEM_HTTP_NETWORK"},
  };
  for (const auto& c : cases) {
    // Capturing c by reference is sound: the service is created and destroyed within this
    // iteration.
    LoopbackService service([&](const ReceivedRequest&, TlsConnection& conn) {
      conn.send(c.raw);
      conn.close_after();
    });
    Req r;
    r.headers = {{"Accept", c.accept}};
    EXPECT_EQ(error_of(sink_for(fetch(r))->wait_result()), c.error) << c.name;
  }
}

TEST(Transport, HeadRequestEndsWithoutBody) {
  LoopbackService service([](const ReceivedRequest&, TlsConnection& c) {
    // The head announces 100 bytes but none follow. A HEAD transfer must end at the head rather
    // than wait for a body.
    c.send(http_head(200, {{"Content-Length", "100"}, {"Content-Type", "text/plain"}}));
  });
  Req r;
  r.method = "HEAD";
  auto result = parse(sink_for(fetch(r))->wait_result().value_or("{}"));
  EXPECT_EQ(result["status"], 200);
  EXPECT_EQ(result["bodyBase64"], "");
}

TEST(Transport, RedirectsAreRefusedAndNeverFollowed) {
  LoopbackService service([](const ReceivedRequest& req, TlsConnection& c) {
    // The status comes from the last path segment: "/api/redirect/307" is answered with 307.
    int status = std::stoi(req.target.substr(req.target.rfind('/') + 1));
    c.send(http_response(status, {{"Location", service_url("/api/target")}}, "moved body"));
  });
  std::size_t sent = 0;
  for (int status : {301, 302, 303, 307, 308}) {
    Req r;
    r.url = service_url("/api/redirect/" + std::to_string(status));
    auto h = fetch(r);
    EXPECT_EQ(error_of(sink_for(h)->wait_result()), "SYSTEM_HTTP_REDIRECT") << status;

    // A refused redirect on a stream yields a single DONE carrying the error; no HEAD event is
    // delivered first.
    auto s = fetch_stream(r);
    ASSERT_TRUE(sink_for(s)->wait_done());
    auto events = sink_for(s)->events();
    ASSERT_EQ(events.size(), 1u) << status << ": no head, no chunk";
    EXPECT_EQ(events[0].kind, VELTARO_APPLE_HTTP_EVENT_DONE);
    EXPECT_EQ(error_of(events[0].bytes), "SYSTEM_HTTP_REDIRECT");
    // One fetch and one stream per status, each expected to cause exactly one request.
    sent += 2;
  }
  // Exactly one request per transfer: the target was never asked for.
  auto reqs = service.server().requests();
  EXPECT_EQ(reqs.size(), sent);
  for (const auto& req : reqs) EXPECT_NE(req.target, "/api/target");
}

TEST(Transport, OtherStatusesAreDelivered) {
  LoopbackService service([](const ReceivedRequest& req, TlsConnection& c) {
    int status = std::stoi(req.target.substr(req.target.rfind('/') + 1));
    if (status == 304) {
      c.send(http_head(304, {{"ETag", "\"v1\""}}));
    } else {
      // 300 carries a Location too, yet it is delivered as an ordinary answer, unlike the five
      // redirect statuses above.
      c.send(http_response(status, {{"Location", "/api/elsewhere"}}, "body"));
    }
  });
  for (int status : {200, 204, 300, 304, 404, 500}) {
    Req r;
    r.url = service_url("/api/status/" + std::to_string(status));
    auto result = parse(sink_for(fetch(r))->wait_result().value_or("{}"));
    EXPECT_EQ(result["status"], status);
    // The 204 answer is sent with "body" after its head, yet it must be delivered with an empty
    // body, just like the head-only 304.
    EXPECT_EQ(decoded_body(result), status == 304 || status == 204 ? "" : "body") << status;
  }
}

TEST(Transport, ImageResponseChecks) {
  struct Case {
    const char* name;
    int status;
    std::optional<std::string> type;
    std::optional<std::string> length;  // Content-Length header as sent; absent: chunked
    std::string body;
    std::string accept;
    std::optional<std::string> error;  // absent: delivered
  };
  // An Accept beginning with "image/" turns on the image rules. png, jpeg and webp pass; the type
  // is matched after trimming and case folding, and parameters are ignored. gif, html and a
  // missing type fail. An announced length above 20971520 (20 MiB) fails at the head with
  // INVALID_RESPONSE, even when it overflows. Exactly 20971520 passes the check, and the test then
  // fails only as NETWORK because the connection closes with no body sent.
  const std::vector<Case> cases = {
      {"png", 200, "image/png", "4", "\x89PNG", "image/*", std::nullopt},
      {"parameter", 200, "image/png; charset=binary", "4", "\x89PNG", "image/png", std::nullopt},
      {"case and spaces", 200, " IMAGE/JPEG ;q", "2", "jp", "image/jpeg", std::nullopt},
      {"webp chunked", 200, "image/webp", std::nullopt, "webp", "image/webp", std::nullopt},
      {"gif", 200, "image/gif", "3", "gif", "image/*", "SYSTEM_HTTP_INVALID_RESPONSE"},
      {"html", 200, "text/html", "2", "<>", "image/*", "SYSTEM_HTTP_INVALID_RESPONSE"},
      {"no type", 200, std::nullopt, "2", "xx", "image/*", "SYSTEM_HTTP_INVALID_RESPONSE"},
      {"too long", 200, "image/png", "20971521", "", "image/*", "SYSTEM_HTTP_INVALID_RESPONSE"},
      {"at limit", 200, "image/png", "20971520", "", "image/*", "SYSTEM_HTTP_NETWORK"},
      {"huge", 200, "image/png", "99999999999999999999999", "", "image/*",
       "SYSTEM_HTTP_INVALID_RESPONSE"},
      // Only 2xx answers are checked.
      {"404 html", 404, "text/html", "3", "nf!", "image/*", std::nullopt},
      // The prefix is case-sensitive: no image rules apply.
      {"not an image request", 200, "text/html", "2", "<>", "Image/png", std::nullopt},
  };
  for (const auto& c : cases) {
    LoopbackService service([&](const ReceivedRequest&, TlsConnection& conn) {
      HttpHeaders headers;
      if (c.type) headers.emplace_back("Content-Type", *c.type);
      if (c.length) {
        headers.emplace_back("Content-Length", *c.length);
        conn.send(http_head(c.status, headers));
        conn.send(c.body);
        // At most 18 digits go to stoull, so the 23-digit "huge" value cannot overflow. When the
        // body sent is shorter than announced, the connection is closed so the client sees a cut
        // body instead of waiting.
        if (c.body.size() != std::stoull(c.length->substr(0, 18))) conn.close_after();
      } else {
        headers.emplace_back("Transfer-Encoding", "chunked");
        conn.send(http_head(c.status, headers));
        conn.send_chunk(c.body);
        conn.send_chunk("");
      }
    });
    Req r;
    r.headers = {{"Accept", c.accept}};
    auto result = sink_for(fetch(r))->wait_result();
    if (c.error) {
      EXPECT_EQ(error_of(result), *c.error) << c.name;
    } else {
      auto j = parse(result.value_or("{}"));
      EXPECT_EQ(j["status"], c.status) << c.name;
      EXPECT_EQ(decoded_body(j), c.body) << c.name;
    }
  }
}

// Sends `size` body bytes as chunks of up to 64 KiB.
void send_chunked(TlsConnection& c, int status, std::size_t size, std::string content_type) {
  c.send(http_head(status, {{"Content-Type", content_type}, {"Transfer-Encoding", "chunked"}}));
  const std::string block(65536, 'z');
  std::size_t left = size;
  while (left > 0) {
    std::size_t n = std::min(left, block.size());
    // Stops at once if a chunk cannot be written, for instance after the client dropped the
    // transfer; the terminating chunk is then never sent.
    if (!c.send_chunk(std::string_view(block).substr(0, n))) return;
    left -= n;
  }
  c.send_chunk("");
}

TEST(Transport, BufferedBodyLimitsAtTheExactByte) {
  struct Case {
    const char* accept;
    const char* type;
    std::size_t size;
    std::optional<std::string> error;
  };
  // With chunked framing the limit is applied to the bytes received. 20971520 bytes pass for both
  // types and one byte more fails. An image request reports IMAGE_TOO_LARGE; other types report
  // INVALID_RESPONSE.
  const std::vector<Case> cases = {
      {"image/png", "image/png", 20971520, std::nullopt},
      {"image/png", "image/png", 20971521, "SYSTEM_HTTP_IMAGE_TOO_LARGE"},
      {"application/json", "application/json", 20971520, std::nullopt},
      {"application/json", "application/json", 20971521, "SYSTEM_HTTP_INVALID_RESPONSE"},
  };
  for (const auto& c : cases) {
    LoopbackService service([&](const ReceivedRequest&, TlsConnection& conn) {
      send_chunked(conn, 200, c.size, c.type);
    });
    Req r;
    r.headers = {{"Accept", c.accept}};
    auto result = sink_for(fetch(r))->wait_result();
    if (c.error) {
      EXPECT_EQ(error_of(result), *c.error) << c.size;
    } else {
      auto j = parse(result.value_or("{}"));
      // Compares the decoded size without decoding 20 MiB.
      EXPECT_EQ(support::base64_decoded_size(j["bodyBase64"].get<std::string>()), c.size);
    }
  }
}

TEST(Transport, StreamEventsArriveInOrderOnOneThread) {
  LoopbackService service([](const ReceivedRequest&, TlsConnection& c) {
    c.send(http_head(200, {{"Content-Type", "text/plain"}, {"Transfer-Encoding", "chunked"}}));
    for (int i = 0; i < 5; ++i) {
      c.send_chunk("part" + std::to_string(i) + ";");
      // The pauses spread the parts over time. How many CHUNK events they become may vary, so the
      // loop below checks only kinds and non-empty payloads, and the joined body is compared as a
      // whole.
      c.pause(5ms);
    }
    c.send_chunk("");
  });
  Req r;
  r.timeoutMs = 90000;
  auto h = fetch_stream(r);
  auto sink = sink_for(h);
  ASSERT_TRUE(sink->wait_done());
  auto events = sink->events();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().kind, VELTARO_APPLE_HTTP_EVENT_HEAD);
  auto head = parse(events.front().bytes.value_or("{}"));
  EXPECT_EQ(head["status"], 200);
  EXPECT_EQ(head["statusText"], "");
  EXPECT_EQ(head["url"], r.url);
  // A stream's head event carries status, URL and headers but no body field.
  EXPECT_FALSE(head.contains("bodyBase64"));
  EXPECT_EQ(header_of(head, "content-type"), "text/plain");
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i].kind, VELTARO_APPLE_HTTP_EVENT_CHUNK);
    EXPECT_FALSE(events[i].bytes.value_or("").empty());
  }
  EXPECT_EQ(events.back().kind, VELTARO_APPLE_HTTP_EVENT_DONE);
  EXPECT_FALSE(events.back().bytes) << "a complete body ends with a done without payload";
  EXPECT_EQ(sink->body(), "part0;part1;part2;part3;part4;");
  // Every event, including HEAD and DONE, is expected on the transport's thread.
  for (const auto& e : events) EXPECT_EQ(e.thread, "veltaro-http");
  EXPECT_FALSE(sink->overlapped());
}

TEST(Transport, StreamBudgetAtTheExactByte) {
  struct Case {
    int status;
    std::size_t size;
    bool ok;
  };
  // The stream body budget is 4194304 bytes (4 MiB) for a 2xx answer and 262144 (256 KiB) for
  // others. The exact budget ends with a DONE without payload; one byte more ends with
  // INVALID_RESPONSE, having delivered fewer bytes than were sent.
  for (auto c : {Case{200, 4194304, true}, Case{200, 4194305, false}, Case{404, 262144, true},
                 Case{404, 262145, false}}) {
    LoopbackService service([&](const ReceivedRequest&, TlsConnection& conn) {
      send_chunked(conn, c.status, c.size, "a/b");
    });
    Req r;
    r.timeoutMs = 90000;
    auto sink = sink_for(fetch_stream(r));
    ASSERT_TRUE(sink->wait_done());
    auto events = sink->events();
    // The head is delivered even when the body later exceeds the budget.
    EXPECT_EQ(parse(events.front().bytes.value_or("{}"))["status"], c.status);
    if (c.ok) {
      EXPECT_FALSE(events.back().bytes) << c.size;
      EXPECT_EQ(sink->body().size(), c.size);
    } else {
      EXPECT_EQ(error_of(events.back().bytes), "SYSTEM_HTTP_INVALID_RESPONSE") << c.size;
      EXPECT_LE(sink->body().size(), c.size - 1);
    }
  }
}

TEST(Transport, ContentLengthAndFraming) {
  struct Case {
    const char* name;
    std::string raw;                  // the whole answer; the connection closes after it
    std::optional<std::string> body;  // absent: fails with NETWORK
  };
  // A body longer than announced is cut at Content-Length ("ab"). A body without any length is
  // read until close. A 103 interim answer is skipped, and its Link header must not leak into the
  // final result. A short body, a cut chunk, a bad length, a non-HTTP reply and an empty reply all
  // fail as NETWORK.
  const std::vector<Case> cases = {
      {"exact", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", "abc"},
      {"zero", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", ""},
      {"shorter body than announced", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
       std::nullopt},
      {"longer body than announced", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nabcdef", "ab"},
      {"until close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nto the end", "to the end"},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n1\r\nc\r\n0\r\n\r\n",
       "abc"},
      {"chunked cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
       std::nullopt},
      {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\nabc", std::nullopt},
      {"interim answer first",
       "HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: "
       "2\r\n\r\nok",
       "ok"},
      {"not HTTP", "SSH-2.0-nope\r\n\r\n", std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const auto& c : cases) {
    LoopbackService service([&](const ReceivedRequest&, TlsConnection& conn) {
      conn.send(c.raw);
      conn.close_after();
    });
    auto result = sink_for(fetch(Req{}))->wait_result();
    if (!c.body) {
      EXPECT_EQ(error_of(result), "SYSTEM_HTTP_NETWORK") << c.name;
    } else {
      auto j = parse(result.value_or("{}"));
      EXPECT_EQ(j["status"], 200) << c.name;
      EXPECT_EQ(decoded_body(j), *c.body) << c.name;
      EXPECT_FALSE(header_of(j, "Link")) << c.name;
    }
  }
}

TEST(Transport, StreamThatEndsEarly) {
  // Cut after the head: the head is delivered, then done with NETWORK.
  {
    LoopbackService service([](const ReceivedRequest&, TlsConnection& c) {
      // The head announces 100 bytes but only 3 arrive before the close.
      c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
      c.close_after();
    });
    auto sink = sink_for(fetch_stream(Req{}));
    ASSERT_TRUE(sink->wait_done());
    auto events = sink->events();
    EXPECT_EQ(events.front().kind, VELTARO_APPLE_HTTP_EVENT_HEAD);
    EXPECT_EQ(error_of(events.back().bytes), "SYSTEM_HTTP_NETWORK");
  }
  // No answer at all: no head, done with NETWORK.
  {
    LoopbackService service([](const ReceivedRequest&, TlsConnection& c) { c.close_after(); });
    auto sink = sink_for(fetch_stream(Req{}));
    ASSERT_TRUE(sink->wait_done());
    auto events = sink->events();
    // Without a head there is only the DONE event.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(error_of(events[0].bytes), "SYSTEM_HTTP_NETWORK");
  }
}

TEST(Transport, SlowHeadsAndTimeouts) {
  LoopbackService service([](const ReceivedRequest& req, TlsConnection& c) {
    if (req.target.ends_with("/never")) return c.stall();
    // Waits for the milliseconds named by the last path segment, so "/api/slow/20" answers after
    // 20 ms; "/never" stalls for good.
    c.pause(std::chrono::milliseconds(std::stoi(req.target.substr(req.target.rfind('/') + 1))));
    c.send(http_response(200, {}, "late"));
  });
  // A slow answer within its time-out is delivered.
  Req in_time;
  in_time.url = service_url("/api/slow/20");
  in_time.timeoutMs = 15000;
  // Runs before the time scale is changed, so its 15000 ms is real time.
  EXPECT_EQ(decoded_body(parse(sink_for(fetch(in_time))->wait_result().value_or("{}"))), "late");

  ScaledTiming fast(1.0 / 10);  // 1000 ms of "timeoutMs" pass in 100 ms
  // The answer would come long after the 100 ms time-out, so a loaded
  // machine cannot let it win.
  Req slow;
  slow.url = service_url("/api/slow/never");
  slow.timeoutMs = 1000;  // 100 ms
  auto h = fetch(slow);
  EXPECT_EQ(error_of(sink_for(h)->wait_result()), "SYSTEM_HTTP_TIMEOUT");

  // A stream whose body stalls after the head ends with TIMEOUT after it.
  service.server().set_handler([](const ReceivedRequest&, TlsConnection& c) {
    c.send(http_head(200, {{"Transfer-Encoding", "chunked"}}));
    c.send_chunk("first");
    c.stall();
  });
  Req stalled;
  stalled.timeoutMs = 50000;  // 5 s: the head and first chunk arrive well before
  auto sink = sink_for(fetch_stream(stalled));
  ASSERT_TRUE(sink->wait_done());
  auto events = sink->events();
  // Exactly HEAD, the one chunk, and the time-out's DONE.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].kind, VELTARO_APPLE_HTTP_EVENT_HEAD);
  EXPECT_EQ(events[1].bytes, "first");
  EXPECT_EQ(error_of(events[2].bytes), "SYSTEM_HTTP_TIMEOUT");
}

TEST(Transport, BufferedRequestEndsAtItsReservationDeadline) {
  // The reservation ends 2500 ms after prepare; the request's own 15000 ms
  // would last 9000 ms from its start, so a loaded machine has seconds to be
  // late with the start and the wake-up before the two could be confused.
  TimingScope timing(2500ms, 9000ms, 600us);
  LoopbackService service([](const ReceivedRequest&, TlsConnection& c) { c.stall(); });
  auto h = next_handle();
  auto prepared = std::chrono::steady_clock::now();
  ASSERT_EQ(veltaro_apple_http_prepare(h), 0);
  std::this_thread::sleep_for(200ms);
  Req r;
  r.timeoutMs = 15000;
  auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(request(h, r.json()), 0);
  // The server never answers, so only a deadline can end the transfer. The two checks below tell
  // which deadline fired.
  EXPECT_EQ(error_of(sink_for(h)->wait_result()), "SYSTEM_HTTP_TIMEOUT");
  auto now = std::chrono::steady_clock::now();
  EXPECT_GE(now - prepared, 2500ms);
  EXPECT_LT(now - started, 9000ms)
      << "the time-out counts from the reservation, not from the start";
}

TEST(Transport, StreamEndsAtTheLatestAtItsLifetimeAfterTheReservation) {
  // The stream may live 1000 ms from its reservation; its own 90000 ms
  // would run 4500 ms from its start, about 400 ms after prepare. The
  // reservation itself outlives any late start.
  TimingScope timing(30s, 1000ms, 50us);
  LoopbackService service([](const ReceivedRequest&, TlsConnection& c) {
    c.send(http_head(200, {{"Transfer-Encoding", "chunked"}}));
    c.stall();
  });
  auto h = next_handle();
  auto prepared = std::chrono::steady_clock::now();
  ASSERT_EQ(veltaro_apple_http_prepare(h), 0);
  std::this_thread::sleep_for(400ms);
  Req r;
  r.timeoutMs = 90000;
  auto started = std::chrono::steady_clock::now();
  // 400 ms after prepare the reservation is still valid, so the start is accepted.
  ASSERT_EQ(stream(h, r.json()), 0);
  ASSERT_TRUE(sink_for(h)->wait_done());
  auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of(sink_for(h)->events().back().bytes), "SYSTEM_HTTP_TIMEOUT");
  EXPECT_GE(now - prepared, 1000ms);
  // The time-out fired at least 1000 ms after prepare and well before the stream's own 4500 ms, so
  // the stream's lifetime was measured from prepare.
  EXPECT_LT(now - started, 4500ms) << "the lifetime counts from the reservation";
}

TEST(Transport, UntrustedCertificateIsRefused) {
  LoopbackService service(
      [](const ReceivedRequest&, TlsConnection& c) { c.send(http_response(200, {}, "secret")); },
      /*untrusted=*/true);
  // Both kinds of transfer fail, the stream with a single DONE, and no request reaches the server;
  // the handshake is counted as failed.
  EXPECT_EQ(error_of(sink_for(fetch(Req{}))->wait_result()), "SYSTEM_HTTP_NETWORK");
  auto s = sink_for(fetch_stream(Req{}));
  ASSERT_TRUE(s->wait_done());
  EXPECT_EQ(s->events().size(), 1u);
  EXPECT_TRUE(service.server().requests().empty());
  EXPECT_GE(service.server().failed_handshakes(), 1u);
}

TEST(Transport, PlainHttpIsNeverSent) {
  LoopbackService service(
      [](const ReceivedRequest&, TlsConnection& c) { c.send(http_response(200, {}, "x")); });
  Req r;
  r.url = "http://" + std::string(build::SERVICE_HOST) + "/api/items";
  int rc = 0;
  // Both start functions refuse the http URL with -1 before any connection is opened.
  auto h = fetch(r, &rc);
  EXPECT_EQ(rc, -1);
  h = fetch_stream(r, &rc);
  EXPECT_EQ(rc, -1);
  // Gives a stray connection attempt time to appear before checking that there were none.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(service.server().connections(), 0u);
  EXPECT_TRUE(sink_for(h)->events().empty());
}

TEST(Transport, ProxySettingsInTheEnvironmentAreIgnored) {
  LoopbackService service(
      [](const ReceivedRequest&, TlsConnection& c) { c.send(http_response(200, {}, "direct")); });
  const char* vars[] = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  // The proxies point at port 9 on loopback. The "direct" body proves the fetch bypassed them.
  for (auto v : vars) setenv(v, "http://127.0.0.1:9", 1);
  auto result = sink_for(fetch(Req{}))->wait_result();
  // Cleared again before any assertion can end the test, so later tests run without these
  // variables.
  for (auto v : vars) unsetenv(v);
  EXPECT_EQ(decoded_body(parse(result.value_or("{}"))), "direct");
}

TEST(Transport, TlsKeysAreNeverLogged) {
  ASSERT_TRUE(key_log_set);
  LoopbackService service(
      [](const ReceivedRequest&, TlsConnection& c) { c.send(http_response(200, {}, "x")); });
  ASSERT_TRUE(sink_for(fetch(Req{}))->wait_result());
  EXPECT_EQ(std::getenv("SSLKEYLOGFILE"), nullptr);
  EXPECT_FALSE(std::filesystem::exists(key_log_path));
}

TEST(Transport, EachTransferHasItsOwnConnection) {
  LoopbackService service(
      [](const ReceivedRequest&, TlsConnection& c) { c.send(http_response(200, {}, "x")); });
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(sink_for(fetch(Req{}))->wait_result());
  // Three sequential fetches opened three connections, so no connection is reused between
  // transfers.
  EXPECT_EQ(service.server().connections(), 3u);
}

TEST(Transport, CancelEndsTheTransferOnTheCancellingThread) {
  LoopbackService service([](const ReceivedRequest&, TlsConnection& c) { c.stall(); });
  auto h = fetch(Req{});
  // Waiting until the server holds the request makes sure the cancel hits a running transfer, not
  // a pending start.
  ASSERT_TRUE(service.server().wait_for_requests(1, kStateWait));
  std::vector<std::string> seen_at_return;
  on_named_thread("canceller", [&] {
    veltaro_apple_http_cancel(h);
    // Read before the canceller thread returns: the CANCELLED completion must already be there,
    // delivered on this thread.
    seen_at_return = sink_for(h)->completions();
  });
  ASSERT_EQ(seen_at_return.size(), 1u) << "delivered before cancel returned";
  EXPECT_EQ(error_of(seen_at_return[0]), "SYSTEM_HTTP_CANCELLED");
  EXPECT_EQ(sink_for(h)->completion_threads(), std::vector<std::string>{"canceller"});
  // The handle is gone; cancelling again does nothing.
  veltaro_apple_http_cancel(h);
  EXPECT_EQ(request(h, Req{}.json()), -2);
  // Leaves time for a late second completion, which must never come.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(sink_for(h)->completions().size(), 1u);
}

TEST(Transport, CancelDuringAStreamEndsIt) {
  LoopbackService service([](const ReceivedRequest&, TlsConnection& c) {
    c.send(http_head(200, {{"Transfer-Encoding", "chunked"}}));
    c.send_chunk("one");
    c.stall();
  });
  auto h = fetch_stream(Req{});
  auto sink = sink_for(h);
  // Waiting for the head and then for the first chunk's bytes makes the cancel land in the middle
  // of the body.
  ASSERT_TRUE(sink->wait_head());
  while (sink->body().empty()) std::this_thread::sleep_for(1ms);
  on_named_thread("canceller", [&] { veltaro_apple_http_cancel(h); });
  auto events = sink->events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].kind, VELTARO_APPLE_HTTP_EVENT_DONE);
  EXPECT_EQ(error_of(events[2].bytes), "SYSTEM_HTTP_CANCELLED");
  // The final DONE runs on the cancelling thread, and nothing follows it in the next 30 ms.
  EXPECT_EQ(events[2].thread, "canceller");
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(sink->events().size(), 3u);
}

TEST(Transport, CancelAfterCompletionChangesNothing) {
  LoopbackService service(
      [](const ReceivedRequest&, TlsConnection& c) { c.send(http_response(200, {}, "x")); });
  auto h = fetch(Req{});
  ASSERT_TRUE(sink_for(h)->wait_result());
  veltaro_apple_http_cancel(h);
  std::this_thread::sleep_for(20ms);
  ASSERT_EQ(sink_for(h)->completions().size(), 1u);
  EXPECT_EQ(parse(sink_for(h)->completions()[0])["status"], 200);
}

TEST(Transport, SecondStartOnARunningTransferIsRefused) {
  LoopbackService service([](const ReceivedRequest&, TlsConnection& c) { c.stall(); });
  auto h = fetch(Req{});
  // A second start on a handle whose transfer is running is refused by both start functions. The
  // first transfer goes on undisturbed, and the server sees only one request.
  EXPECT_EQ(request(h, Req{}.json()), -1);
  EXPECT_EQ(stream(h, Req{}.json()), -1);
  ASSERT_TRUE(service.server().wait_for_requests(1, kStateWait));
  EXPECT_TRUE(sink_for(h)->completions().empty()) << "the first transfer is still running";
  veltaro_apple_http_cancel(h);
  EXPECT_EQ(error_of(sink_for(h)->wait_result()), "SYSTEM_HTTP_CANCELLED");
  EXPECT_EQ(service.server().requests().size(), 1u);
}

// Callbacks that call back into the module, as a caller may: a held lock
// would deadlock here.
std::atomic<std::uint64_t> chained_handle{0};

// Records the completion, then reserves and starts a new transfer from inside the callback. A
// successful start is published through the atomic so the test thread can find it. The cancel of
// its own, already finished handle is expected to be a no-op.
void complete_and_chain(std::uint64_t handle, const std::uint8_t* bytes, intptr_t length) {
  on_complete(handle, bytes, length);
  auto next = next_handle();
  if (veltaro_apple_http_prepare(next) == 0 && request(next, Req{}.json()) == 0)
    chained_handle = next;
  veltaro_apple_http_cancel(handle);  // already ended: nothing happens
}

void cancel_on_head(std::uint64_t handle, std::int32_t kind, const std::uint8_t* bytes,
                    intptr_t length) {
  on_event(handle, kind, bytes, length);
  // Cancelling from inside the HEAD callback delivers the CANCELLED DONE on the transport thread,
  // since that is where cancel was called, and no chunk follows.
  if (kind == VELTARO_APPLE_HTTP_EVENT_HEAD) veltaro_apple_http_cancel(handle);
}

TEST(Transport, CallbacksMayCallBackIntoTheModule) {
  LoopbackService service([](const ReceivedRequest&, TlsConnection& c) {
    c.send(http_head(200, {{"Transfer-Encoding", "chunked"}}));
    c.send_chunk("abc");
    c.send_chunk("");
  });
  auto h = next_handle();
  ASSERT_EQ(veltaro_apple_http_prepare(h), 0);
  const std::string json = Req{}.json();
  ASSERT_EQ(veltaro_apple_http_request(h, reinterpret_cast<const std::uint8_t*>(json.data()),
                                       static_cast<intptr_t>(json.size()), &complete_and_chain),
            0);
  ASSERT_TRUE(sink_for(h)->wait_result());
  // The chained start follows the first answer inside its callback.
  const auto chain_by = std::chrono::steady_clock::now() + kStateWait;
  // The chained start happens inside the callback after the first completion has been recorded, so
  // the test polls for it, bounded by kStateWait.
  while (chained_handle == 0 && std::chrono::steady_clock::now() < chain_by)
    std::this_thread::sleep_for(1ms);
  ASSERT_NE(chained_handle.load(), 0u);
  EXPECT_EQ(parse(sink_for(chained_handle)->wait_result().value_or("{}"))["status"], 200);

  auto s = next_handle();
  ASSERT_EQ(veltaro_apple_http_prepare(s), 0);
  ASSERT_EQ(veltaro_apple_http_stream(s, reinterpret_cast<const std::uint8_t*>(json.data()),
                                      static_cast<intptr_t>(json.size()), &cancel_on_head),
            0);
  ASSERT_TRUE(sink_for(s)->wait_done());
  auto events = sink_for(s)->events();
  ASSERT_EQ(events.size(), 2u) << "head, then the cancel's done; no chunk after it";
  EXPECT_EQ(error_of(events[1].bytes), "SYSTEM_HTTP_CANCELLED");
  // The cancel's DONE is delivered on veltaro-http because cancel was called from the HEAD
  // callback running there.
  EXPECT_EQ(events[1].thread, "veltaro-http");
}

}  // namespace
}  // namespace veltaro::apple_http::testing
