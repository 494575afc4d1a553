// The transport's own request checks: decoding and every rule, as tables.
#include <gtest/gtest.h>

#include <string>

#include "constants.hpp"
#include "curl_loop.hpp"
#include "request_checks.hpp"
#include "veltaro/build_config.hpp"

namespace veltaro::apple_http {
namespace {

// The origin and host come from the build configuration, so these tables follow whichever service
// the build targets.
std::string origin() { return std::string(build::SERVICE_ORIGIN); }
std::string host() { return std::string(build::SERVICE_HOST); }

// A request that every rule accepts; each test changes one field, so a failure points at that one
// rule.
HTTPRequest base() {
  HTTPRequest r;
  r.id = "6f9619ff-8b86-4d01-b42d-00cf4fc964ff";
  r.url = origin() + "/api/items";
  r.method = "GET";
  r.timeoutMs = 5000;
  return r;
}

// `largest` is the upper bound on timeoutMs, 15000 unless a test gives another. libcurl is
// initialised before every build, so any single test can run on its own.
std::optional<URLRequest> build(const HTTPRequest& r, std::uint64_t largest = 15000) {
  ensure_curl_initialised();
  return buildURLRequest(r, largest);
}

struct UrlCase {
  std::string url;
  bool ok;
};

class UrlRule : public ::testing::TestWithParam<UrlCase> {};

// Each case replaces only the URL and expects the build to succeed exactly when the case says ok.
TEST_P(UrlRule, Applies) {
  auto r = base();
  r.url = GetParam().url;
  EXPECT_EQ(build(r).has_value(), GetParam().ok) << r.url;
}

// An accepted URL is the exact origin text followed by /api/ or /uploads/ and at least one more
// character. An empty query, a path parameter and a percent-encoded UTF-8 name are all accepted.
// Decoded dot segments, slashes, backslashes and percent signs in the path are refused.
INSTANTIATE_TEST_SUITE_P(
    Urls, UrlRule,
    ::testing::Values(
        UrlCase{origin() + "/api/items", true}, UrlCase{origin() + "/uploads/a/b.png", true},
        UrlCase{origin() + "/api/x/", true}, UrlCase{origin() + "/api/x?page=2&q=a+b", true},
        UrlCase{origin() + "/api/x?to+ken=1", true},  // "+" kept: not "token"
        UrlCase{origin() + "/api/x?", true}, UrlCase{origin() + "/api/caf%C3%A9", true},
        UrlCase{origin() + "/api/x;v=1", true},
        // Scheme, host spelling, port, user: the prefix is compared as text.
        UrlCase{"http://" + host() + "/api/items", false},
        UrlCase{"https://" + host() + ":443/api/items", false},
        UrlCase{"https://API." + host().substr(host().find('.') + 1) + "/api/items", false},
        UrlCase{"https://user@" + host() + "/api/items", false},
        UrlCase{"https://@" + host() + "/api/items", false},
        UrlCase{"https://" + host() + ".evil.example/api/items", false},
        UrlCase{"https://" + host() + "@evil.example/api/items", false},
        UrlCase{"HTTPS://" + host() + "/api/items", false},
        // Path rules.
        UrlCase{origin() + "/api/", false}, UrlCase{origin() + "/uploads/", false},
        UrlCase{origin() + "/api", false}, UrlCase{origin() + "/apix/y", false},
        UrlCase{origin() + "/other/x", false}, UrlCase{origin() + "/", false},
        UrlCase{origin() + "/api//x", false}, UrlCase{origin() + "/api/x/../../etc", false},
        UrlCase{origin() + "/api/./x", false}, UrlCase{origin() + "/api/%2E%2E/x", false},
        UrlCase{origin() + "/api/a%2fb", false}, UrlCase{origin() + "/api/a%5Cb", false},
        UrlCase{origin() + "/api/a%25b", false}, UrlCase{origin() + "/api/a\\b", false},
        UrlCase{origin() + "/api%2Fx", false},
        UrlCase{origin() + "/api/%FF", false},  // not UTF-8 once decoded
        // Not a URL: spaces, controls, non-ASCII, broken escapes.
        UrlCase{origin() + "/api/a b", false}, UrlCase{origin() + "/api/a\tb", false},
        UrlCase{origin() + "/api/x ", false}, UrlCase{origin() + "/api/caf\xC3\xA9", false},
        UrlCase{origin() + "/api/a%zz", false}, UrlCase{origin() + "/api/a%2", false},
        UrlCase{origin() + "/api/x?%zzoken=1&%4=2", false},  // refused before decoding
        UrlCase{origin() + "/api/a[1]", false}, UrlCase{origin() + "/api/a\r\nb", false},
        // Fragment, even an empty one.
        UrlCase{origin() + "/api/x#top", false}, UrlCase{origin() + "/api/x#", false},
        // Forbidden query names, decoded and in any case.
        UrlCase{origin() + "/api/x?token=1", false}, UrlCase{origin() + "/api/x?TOKEN=1", false},
        UrlCase{origin() + "/api/x?a=1&&access_token", false},
        UrlCase{origin() + "/api/x?%70assword=1", false},
        UrlCase{origin() + "/api/x?Authorization=b", false},
        UrlCase{origin() + "/api/x?q=token", true}));

// Pairs on each side of both bounds: 0 and one above the largest are refused, while 1 and exactly
// the largest pass, for a largest of both 15000 and 90000.
TEST(RequestChecks, TimeoutBounds) {
  for (auto [ms, largest, ok] : {std::tuple{0ULL, 15000ULL, false},
                                 {1ULL, 15000ULL, true},
                                 {15000ULL, 15000ULL, true},
                                 {15001ULL, 15000ULL, false},
                                 {90000ULL, 90000ULL, true},
                                 {90001ULL, 90000ULL, false}}) {
    auto r = base();
    r.timeoutMs = ms;
    EXPECT_EQ(build(r, largest).has_value(), ok) << ms << " of " << largest;
  }
  auto r = base();
  r.timeoutMs = 2500;
  // The interval is converted to nanoseconds: 2500 ms becomes 2,500,000,000 ns.
  EXPECT_EQ(build(r)->timeout_interval_ns, 2500ULL * 1'000'000ULL);
}

// Only the hyphenated 8-4-4-4-12 hex form passes, in either case. Missing hyphens, braces, a
// non-hex digit and an empty id are refused.
TEST(RequestChecks, Ids) {
  for (auto [id, ok] : {std::pair{"6f9619ff-8b86-4d01-b42d-00cf4fc964ff", true},
                        {"6F9619FF-8B86-4D01-B42D-00CF4FC964FF", true},
                        {"00000000-0000-0000-0000-000000000000", true},  // nil passes here
                        {"6f9619ff8b864d01b42d00cf4fc964ff", false},
                        {"{6f9619ff-8b86-4d01-b42d-00cf4fc964ff}", false},
                        {"6f9619ff-8b86-4d01-b42d-00cf4fc964fg", false},
                        {"", false}}) {
    auto r = base();
    r.id = id;
    EXPECT_EQ(build(r).has_value(), ok) << id;
  }
}

// Every entry of METHODS passes as written. Methods differing in case, TRACE, CONNECT, an empty
// method and one with a trailing space are refused.
TEST(RequestChecks, Methods) {
  for (auto m : METHODS) {
    auto r = base();
    r.method = std::string(m);
    EXPECT_TRUE(build(r).has_value()) << m;
  }
  for (auto m : {"get", "Post", "TRACE", "CONNECT", "", "GET "}) {
    auto r = base();
    r.method = m;
    EXPECT_FALSE(build(r).has_value()) << m;
  }
}

// Each case is one header element as it comes from the decoded request. Elements of one or three
// strings are refused here, since decoding does not check the count.
TEST(RequestChecks, HeaderRules) {
  struct Case {
    std::vector<std::string> header;
    bool ok;
  };
  // Cookie, Cookie2, Host, Referer and Proxy-Authorization are refused in any case, while
  // Authorization passes.
  const std::vector<Case> cases = {
      {{"X-Client", "1"}, true},
      {{"Authorization", "Bearer abc"}, true},
      {{"Content-Type", "application/json"}, true},
      {{"X-Empty", ""}, true},
      {{"X-Odd!#$%&'*+-.^_`|~", "v"}, true},
      {{"cookie", "a=b"}, false},
      {{"Cookie", "a=b"}, false},
      {{"COOKIE2", "a"}, false},
      {{"HOST", "evil.example"}, false},
      {{"Referer", "x"}, false},
      {{"Proxy-Authorization", "x"}, false},
      // Framing and routing headers are accepted and left out (see below).
      {{"Content-Length", "5"}, true},
      {{"transfer-encoding", "chunked"}, true},
      {{"Connection", "close"}, true},
      {{"Upgrade", "h2c"}, true},
      {{"TE", "trailers"}, true},
      {{"Trailer", "X"}, true},
      {{"Keep-Alive", "timeout=5"}, true},
      {{"Proxy-Connection", "keep-alive"}, true},
      {{"Expect", "100-continue"}, true},
      // ...but still only when well formed.
      {{"Content-Length", "5\r\nX: y"}, false},
      {{"Connection"}, false},
      // Names must be tokens; values free of CR, LF and NUL.
      {{"", "x"}, false},
      {{"X Space", "x"}, false},
      {{"X:Colon", "x"}, false},
      {{"X-\xC3\xA9", "x"}, false},
      {{"X-A", "a\nb"}, false},
      {{"X-A", "a\rb"}, false},
      {{"X-A", std::string("a\0b", 3)}, false},
      {{"X-A\n", "a"}, false},
      {{"X-A"}, false},
      {{"X-A", "1", "2"}, false},
  };
  // Each case is the request's only header.
  for (const auto& c : cases) {
    auto r = base();
    r.headers = {c.header};
    EXPECT_EQ(build(r).has_value(), c.ok) << (c.header.empty() ? "" : c.header[0]);
  }
}

// Of the ten headers, only X-Keep remains. The added Accept-Encoding: identity makes two.
TEST(RequestChecks, FramingHeadersFromThePageAreLeftOut) {
  auto r = base();
  r.headers = {{"Content-Length", "0"},
               {"Transfer-Encoding", "chunked"},
               {"X-Keep", "1"},
               {"connection", "close"},
               {"Expect", "100-continue"},
               {"TE", "trailers"},
               {"Upgrade", "h2c"},
               {"Keep-Alive", "5"},
               {"Trailer", "X"},
               {"Proxy-Connection", "a"}};
  auto built = build(r);
  ASSERT_TRUE(built);
  ASSERT_EQ(built->headers.size(), 2u);
  EXPECT_EQ(built->header("X-Keep"), "1");
  EXPECT_EQ(built->header("Accept-Encoding"), "identity");
}

// Names match without regard to case. The later value replaces the earlier in a single entry,
// giving three headers: X-Mode, Accept and the added Accept-Encoding.
TEST(RequestChecks, HeadersLastWinsAndIdentityEncoding) {
  auto r = base();
  r.headers = {{"X-Mode", "first"}, {"Accept", "image/png"}, {"x-mode", "second"}};
  auto built = build(r);
  ASSERT_TRUE(built);
  ASSERT_EQ(built->headers.size(), 3u);
  EXPECT_EQ(built->header("X-MODE"), "second");
  EXPECT_EQ(built->header("accept"), "image/png");
  EXPECT_EQ(built->header("Accept-Encoding"), "identity");

  // A page that sets Accept-Encoding gets no default added, so one header remains.
  r.headers = {{"accept-encoding", "gzip"}};
  built = build(r);
  ASSERT_TRUE(built);
  EXPECT_EQ(built->headers.size(), 1u);
  EXPECT_EQ(built->header("Accept-Encoding"), "gzip");

  // A page that sets the field keeps it, whatever its value.
  r.headers = {{"Accept-Encoding", "  "}};
  built = build(r);
  ASSERT_TRUE(built);
  EXPECT_EQ(built->headers.size(), 1u);
  EXPECT_EQ(built->header("Accept-Encoding"), "  ");
}

// Body Base64 is strict: padding is required, and newlines and characters outside the standard
// alphabet are refused. GET and HEAD refuse any body, even an empty one, and an absent body stays
// absent. "AAEC" decodes to the bytes 0, 1, 2.
TEST(RequestChecks, Body) {
  struct Case {
    std::string method;
    std::optional<std::string> body;
    bool ok;
    std::optional<std::string> bytes;
  };
  const std::vector<Case> cases = {
      {"POST", "aGVsbG8=", true, "hello"},
      {"POST", "", true, ""},
      {"PUT", "AAEC", true, std::string("\0\1\2", 3)},
      {"DELETE", "eA==", true, "x"},
      {"POST", std::nullopt, true, std::nullopt},
      {"GET", "", false, std::nullopt},
      {"HEAD", "eA==", false, std::nullopt},
      {"POST", "aGVs\nbG8=", false, std::nullopt},
      {"POST", "aGVsbG8", false, std::nullopt},
      {"POST", "aGVsbG8=\n", false, std::nullopt},
      {"POST", "aGVsbG8-", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = base();
    r.method = c.method;
    r.bodyBase64 = c.body;
    auto built = build(r);
    ASSERT_EQ(built.has_value(), c.ok) << c.method << " " << c.body.value_or("<none>");
    if (!built) continue;
    ASSERT_EQ(built->body.has_value(), c.bytes.has_value());
    if (c.bytes) {
      EXPECT_EQ(std::string(built->body->begin(), built->body->end()), *c.bytes);
    }
  }
}

TEST(RequestChecks, Decoding) {
  // Wraps the text as bytes, as the request arrives over the C interface.
  auto decode = [](std::string_view json) {
    return decode_http_request(
        std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
  };
  // Decoding checks only shape and types: an id of "a" and a url of "u" decode, though building
  // would refuse them.
  const std::string good =
      R"({"id":"a","url":"u","method":"GET","headers":[["a","b"]],"bodyBase64":null,"timeoutMs":5})";
  auto ok = decode(good);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->timeoutMs, 5u);
  EXPECT_FALSE(ok->bodyBase64);
  EXPECT_EQ(ok->headers, (std::vector<std::vector<std::string>>{{"a", "b"}}));

  // Other keys are ignored; bodyBase64 may be absent.
  EXPECT_TRUE(decode(R"({"id":"a","url":"u","method":"GET","headers":[],"timeoutMs":5,"x":[1]})"));
  // Header elements of any length decode (their count is checked later).
  EXPECT_TRUE(decode(R"({"id":"a","url":"u","method":"GET","headers":[["a"]],"timeoutMs":5})"));

  // Refused inputs include text that is not JSON, a non-object, a missing or mistyped field, and a
  // negative, fractional, quoted or out-of-range timeout. A repeated key and trailing text after
  // the object are refused too.
  for (std::string_view bad : {
           R"(not json)",
           R"([1,2])",
           R"({"url":"u","method":"GET","headers":[],"timeoutMs":5})",
           R"({"id":1,"url":"u","method":"GET","headers":[],"timeoutMs":5})",
           R"({"id":"a","url":"u","method":"GET","timeoutMs":5})",
           R"({"id":"a","url":"u","method":"GET","headers":{},"timeoutMs":5})",
           R"({"id":"a","url":"u","method":"GET","headers":[["a",1]],"timeoutMs":5})",
           R"({"id":"a","url":"u","method":"GET","headers":["ab"],"timeoutMs":5})",
           R"({"id":"a","url":"u","method":"GET","headers":[],"bodyBase64":5,"timeoutMs":5})",
           R"({"id":"a","url":"u","method":"GET","headers":[]})",
           R"({"id":"a","url":"u","method":"GET","headers":[],"timeoutMs":-1})",
           R"({"id":"a","url":"u","method":"GET","headers":[],"timeoutMs":5.5})",
           R"({"id":"a","url":"u","method":"GET","headers":[],"timeoutMs":"5"})",
           R"({"id":"a","url":"u","method":"GET","headers":[],"timeoutMs":18446744073709551616})",
           // A second "url" could make two readers disagree on the target.
           R"({"id":"a","url":"u","url":"v","method":"GET","headers":[],"timeoutMs":5})",
           R"({"id":"a","url":"u","method":"GET","headers":[],"timeoutMs":5} x)",
       }) {
    EXPECT_FALSE(decode(bad)) << bad;
  }
}

// The URL that libcurl holds keeps the checked text as it is: the path is unchanged, and in the
// query %41 stays encoded and "+" stays a plus.
TEST(RequestChecks, SendsTheCheckedUrl) {
  auto r = base();
  r.url = origin() + "/api/a/b?x=%41&y=+";
  auto built = build(r);
  ASSERT_TRUE(built);
  char* path = nullptr;
  ASSERT_EQ(curl_url_get(built->parsed.get(), CURLUPART_PATH, &path, 0), CURLUE_OK);
  EXPECT_STREQ(path, "/api/a/b");
  curl_free(path);
  char* query = nullptr;
  ASSERT_EQ(curl_url_get(built->parsed.get(), CURLUPART_QUERY, &query, 0), CURLUE_OK);
  EXPECT_STREQ(query, "x=%41&y=+");
  curl_free(query);
  // The transfer's url field is the page's text unchanged, as later reported in the result JSON.
  EXPECT_EQ(built->url, r.url);
}

}  // namespace
}  // namespace veltaro::apple_http
