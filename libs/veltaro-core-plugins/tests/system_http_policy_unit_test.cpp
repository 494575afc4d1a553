// The caller gate, the request id rule, the request policy and the
// plugin's records, as tables.
#include <gtest/gtest.h>

#include <string>

#include "veltaro/build_config.hpp"
#include "veltaro/plugins/system_http_policy.hpp"

namespace sh = veltaro::plugins::system_http;
using sh::Json;
using sh::Role;

namespace {

const std::string kOrigin(veltaro::build::SERVICE_ORIGIN);
const std::string kHost(veltaro::build::SERVICE_HOST);
constexpr const char* kId = "0b6f1a52-3c1d-4e7a-9f21-6d5c4b3a2910";

// Upper-cases ASCII letters only and leaves every other byte alone, so hyphens and digits in an id
// survive unchanged; the tables use it to check that ids and host names are matched without regard
// to letter case.
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Builds a request that passes every rule by default (GET, 5000 ms, the valid kId), so a case
// changes only the one field under test; headers and body stay default-constructed.
sh::Request request(std::string url, std::string method = "GET", std::uint64_t timeout = 5000,
                    std::string id = kId) {
  sh::Request r;
  r.id = std::move(id);
  r.url = std::move(url);
  r.method = std::move(method);
  r.timeout_ms = timeout;
  return r;
}

// Reduces the policy result to a bool, with Teacher and the fetch limit as defaults, so the tables
// can compare against a plain expected flag.
bool passes(const sh::Request& r, Role role = Role::Teacher,
            std::uint64_t max = sh::FETCH_MAX_TIMEOUT_MS) {
  return sh::check_system_http_request(r, role, max).has_value();
}

// Always reports itself visible, focused and not minimized, so in the gate test only the label
// decides the outcome.
class FakeWindow : public veltaro::shell::Window {
 public:
  explicit FakeWindow(std::string label) : label_(std::move(label)) {}
  const std::string& label() const override { return label_; }
  std::expected<bool, std::string> is_visible() const override { return true; }
  std::expected<bool, std::string> is_focused() const override { return true; }
  std::expected<bool, std::string> is_minimized() const override { return false; }

 private:
  std::string label_;
};

}  // namespace

// The gate accepts only the label "main" together with one of four exact, lower-case edition
// bundle ids; every refusal, including a null window, is reported as InvalidRequest.
TEST(SystemHttpPolicy, CallerGateNeedsTheMainWindowAndAKnownEdition) {
  // The third window differs from the main one only in letter case, which shows that the label
  // comparison is case-sensitive.
  FakeWindow main("main"), other("settings"), cased("Main");
  struct Case {
    const veltaro::shell::Window* window;
    const char* bundle;
    std::optional<Role> role;
  } cases[] = {
      {&main, "com.kestrix.veltaro.teacher", Role::Teacher},
      {&main, "com.kestrix.veltaro.student", Role::Student},
      {&main, "com.kestrix.veltaro.parent", Role::Parent},
      {&main, "com.kestrix.veltaro.school", Role::School},
      {&main, "com.kestrix.veltaro.admin", std::nullopt},
      {&main, "com.kestrix.veltaro.Teacher", std::nullopt},
      {&main, "", std::nullopt},
      {&other, "com.kestrix.veltaro.teacher", std::nullopt},
      {&cased, "com.kestrix.veltaro.teacher", std::nullopt},
      {nullptr, "com.kestrix.veltaro.teacher", std::nullopt},
  };
  // ASSERT stops the test before role is dereferenced or its error read on a mismatch; the bundle
  // id is streamed so a failing row can be told apart.
  for (const auto& c : cases) {
    auto role = sh::system_http_caller_role(c.window, c.bundle);
    if (c.role) {
      ASSERT_TRUE(role.has_value()) << c.bundle;
      EXPECT_EQ(*role, *c.role);
    } else {
      ASSERT_FALSE(role.has_value()) << c.bundle;
      EXPECT_EQ(role.error(), sh::SystemHttpError::InvalidRequest);
    }
  }
  EXPECT_EQ(sh::role_text(Role::School), "school");
}

// The accepted form is 36 characters in the 8-4-4-4-12 hyphenated hex layout, in either case, with
// any version digit; braces, a missing hyphen, a non-hex character, trailing space, the empty
// string and the all-zero nil id are refused.
TEST(SystemHttpPolicy, RequestIds) {
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {kId, true},
      {upper(kId), true},
      {"0b6f1a52-3c1d-1e7a-9f21-6d5c4b3a2910", true},  // any version
      {"0b6f1a523c1d4e7a9f216d5c4b3a2910", false},     // no hyphens: length
      {"{0b6f1a52-3c1d-4e7a-9f21-6d5c4b3a291}", false},
      {"00000000-0000-0000-0000-000000000000", false},  // nil
      {"0b6f1a52-3c1d-4e7a-9f21-6d5c4b3a291g", false},
      {"0b6f1a52-3c1d-4e7a-9f21-6d5c4b3a2910 ", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sh::is_valid_request_id(c.id), c.ok) << c.id;
  // The nil id is also refused through the full request check, so the id rule is applied there and
  // not only in is_valid_request_id.
  EXPECT_FALSE(
      passes(request(kOrigin + "/api/x", "GET", 5000, "00000000-0000-0000-0000-000000000000")));
}

// The passing 15000 and failing 15001 pin the fetch limit at 15000 ms, and 90000 against 90001 pin
// the stream limit at 90000 ms; zero is refused while 1 ms passes, so the range is 1 to the limit,
// inclusive.
TEST(SystemHttpPolicy, TimeoutsAndMethods) {
  const std::string url = kOrigin + "/api/x";
  EXPECT_FALSE(passes(request(url, "GET", 0)));
  EXPECT_TRUE(passes(request(url, "GET", 1)));
  EXPECT_TRUE(passes(request(url, "GET", 15000)));
  EXPECT_FALSE(passes(request(url, "GET", 15001)));
  EXPECT_TRUE(passes(request(url, "GET", 90000), Role::Teacher, sh::STREAM_MAX_TIMEOUT_MS));
  EXPECT_FALSE(passes(request(url, "GET", 90001), Role::Teacher, sh::STREAM_MAX_TIMEOUT_MS));

  // Methods must match one of these seven upper-case names exactly; lower or mixed case, TRACE,
  // CONNECT, the empty string and a trailing space all fail.
  for (const char* m : {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"})
    EXPECT_TRUE(passes(request(url, m))) << m;
  for (const char* m : {"get", "Post", "TRACE", "CONNECT", "", "GET "})
    EXPECT_FALSE(passes(request(url, m))) << m;
}

// Taken together the rows require https (the scheme in any case), the exact service host, an empty
// or 443 port, and a path under /api/ or /uploads/ after dot segments are resolved; userinfo with
// content, fragments, empty segments, whitespace, encoded slash, dot, backslash or percent, and
// credential-like query keys are refused.
TEST(SystemHttpPolicy, Urls) {
  struct Case {
    std::string url;
    bool ok;
  } cases[] = {
      {kOrigin + "/api/v1/lessons?page=2", true},
      {kOrigin + "/uploads/a/b.png", true},
      {kOrigin + "/api/", true},
      {kOrigin + "/api", false},
      {kOrigin + "/apix/y", false},
      {kOrigin + "/", false},
      {kOrigin, false},
      {kOrigin + "/other/api/x", false},
      {"https://" + upper(kHost) + "/api/x", true},  // the parser lower-cases the host
      {kOrigin + ":443/api/x", true},
      {kOrigin + ":0443/api/x", true},
      {kOrigin + ":/api/x", true},
      {kOrigin + ":8443/api/x", false},
      {kOrigin + ":99999/api/x", false},
      {"http://" + kHost + "/api/x", false},
      {"HTTPS://" + kHost + "/api/x", true},
      {"wss://" + kHost + "/api/x", false},
      {"https://evil.example/api/x", false},
      {"https://" + kHost + ".evil.example/api/x", false},
      {"https://" + kHost + "./api/x", false},
      {"https://user@" + kHost + "/api/x", false},
      {"https://:secret@" + kHost + "/api/x", false},
      {"https://@" + kHost + "/api/x", true},  // an empty user name is no user name
      {"https://:@" + kHost + "/api/x",
       true},  // empty user and password are no user and no password
      {"https://" + kHost + "@evil.example/api/x", false},
      {kOrigin + "/api/x#frag", false},
      {kOrigin + "/api/x#", false},
      {kOrigin + "/api//x", false},
      {kOrigin + "//api/x", false},
      {kOrigin + "/api/a%2fb", false},
      {kOrigin + "/api/a%2Fb", false},
      {kOrigin + "/api/a%2eb", false},
      {kOrigin + "/api/a%5Cb", false},
      {kOrigin + "/api/a%25b", false},
      {kOrigin + "/api/a%41b", true},
      {kOrigin + "/api/./x", true},
      {kOrigin + "/api/../secret", false},
      {kOrigin + "/api/%2e%2e/secret", false},
      {kOrigin + "/api/%2E%2e/secret", false},
      {kOrigin + "/uploads/x/../../api/y", true},  // resolved to /api/y
      {kOrigin + "/api/x/.%2e/y", true},           // resolved to /api/y
      {kOrigin + "/api/x ", false},
      {kOrigin + "/api/x\t", false},
      {kOrigin + "/api/\tx", false},
      {kOrigin + "/api/x\n", false},
      {" " + kOrigin + "/api/x", false},
      {kOrigin + "\\api\\x", false},
      {kOrigin + "/api/caf\xC3\xA9", true},  // non-ASCII bytes pass, encoded by the parser
      {kOrigin + "/api/x?a=1&b=2", true},
      {kOrigin + "/api/x?token=1", false},
      {kOrigin + "/api/x?ToKeN=1", false},
      {kOrigin + "/api/x?access_token=1", false},
      {kOrigin + "/api/x?authorization", false},
      {kOrigin + "/api/x?a=1&&password=2", false},
      {kOrigin + "/api/x?%74oken=1", false},
      {kOrigin + "/api/x?to+ken=1", true},
      {kOrigin + "/api/x?tokens=1", true},
      {kOrigin + "/api/x?x=token", true},
      {"api/x", false},
      {"", false},
      {"https:///" + kHost + "/api/x", true},  // extra slashes before the host are skipped
      {"https://[::1]/api/x", false},
      {"https://127.0.0.1/api/x", false},
  };
  // Every row runs with the default Teacher role, so the /uploads/ rows pass here; the role
  // dependence is tested separately below.
  for (const auto& c : cases) EXPECT_EQ(passes(request(c.url)), c.ok) << c.url;
}

// All four roles may reach /api/, but only Teacher and Student may reach /uploads/.
TEST(SystemHttpPolicy, UploadPathsDependOnTheRole) {
  const std::string api = kOrigin + "/api/x", uploads = kOrigin + "/uploads/x";
  for (Role r : {Role::Teacher, Role::Student}) {
    EXPECT_TRUE(passes(request(api), r));
    EXPECT_TRUE(passes(request(uploads), r));
  }
  for (Role r : {Role::Parent, Role::School}) {
    EXPECT_TRUE(passes(request(api), r));
    EXPECT_FALSE(passes(request(uploads), r));
  }
}

// read_request takes an object with exactly these keys: headers must be an array of two-string
// arrays, timeoutMs a non-negative integer, and bodyBase64 may be missing or null.
TEST(SystemHttpPolicy, RequestRecordIsReadExactly) {
  auto base = [] {
    return Json{{"id", kId},
                {"url", kOrigin + "/api/x"},
                {"method", "POST"},
                {"headers", Json::array({Json::array({"Accept", "application/json"})})},
                {"bodyBase64", "e30="},
                {"timeoutMs", 5000}};
  };
  auto r = sh::read_request(base());
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->headers.size(), 1u);
  EXPECT_EQ(r->body_base64, "e30=");

  // A missing body and a null body both read successfully, and in both cases body_base64 comes
  // back empty of a value rather than as an empty string.
  auto without_body = base();
  without_body.erase("bodyBase64");
  EXPECT_FALSE(sh::read_request(without_body)->body_base64.has_value());
  auto null_body = base();
  null_body["bodyBase64"] = nullptr;
  EXPECT_FALSE(sh::read_request(null_body)->body_base64.has_value());
  auto empty_headers = base();
  empty_headers["headers"] = Json::array();
  EXPECT_TRUE(sh::read_request(empty_headers).has_value());

  // Each row overwrites or adds one key on the otherwise valid record; for example 1.5 and "5000"
  // fail because timeoutMs must be an integer number, and "extra" fails only because the key is
  // unknown.
  const std::vector<std::pair<const char*, Json>> bad = {
      {"headers", Json::array({Json::array({"a"})})},
      {"headers", Json::array({Json::array({"a", "b", "c"})})},
      {"headers", Json::array({Json::array({"a", 1})})},
      {"headers", Json::object()},
      {"headers", Json::array({"a: b"})},
      {"timeoutMs", -1},
      {"timeoutMs", 1.5},
      {"timeoutMs", "5000"},
      {"id", 7},
      {"method", nullptr},
      {"bodyBase64", 3},
      {"extra", true},
  };
  for (const auto& [key, value] : bad) {
    auto v = base();
    v[key] = value;
    EXPECT_FALSE(sh::read_request(v).has_value()) << key << " = " << value.dump();
  }
  // Each required key is removed in turn, and the error text must name that key; bodyBase64 is
  // left out of this list because it is optional.
  for (const char* key : {"id", "url", "method", "headers", "timeoutMs"}) {
    auto v = base();
    v.erase(key);
    auto read = sh::read_request(v);
    ASSERT_FALSE(read.has_value()) << key;
    EXPECT_NE(read.error().find(key), std::string::npos);
  }
  // A top-level value that is not an object is refused.
  EXPECT_FALSE(sh::read_request(Json::array()).has_value());
}

// Header names and values and the body text are not inspected by the policy, so even a Host
// override, a bad header name and invalid base64 pass this check.
TEST(SystemHttpPolicy, HeadersAndBodyAreLeftToTheTransport) {
  auto r = request(kOrigin + "/api/x", "GET");
  r.headers = {{"Cookie", "a=b"}, {"Host", "evil.example"}, {"bad name", "x\ny"}};
  r.body_base64 = "not base64!";
  EXPECT_TRUE(passes(r));
}

// The output has a fixed key order of id, url, method, headers, bodyBase64, timeoutMs; headers
// keep their order, and names differing only in case are both kept; a missing body is written as
// null.
TEST(SystemHttpPolicy, RequestJsonForTheTransport) {
  auto r = request(kOrigin + "/api/x", "POST", 1234);
  r.headers = {{"A", "1"}, {"a", "2"}};
  Json out = sh::write_request(r);
  EXPECT_EQ(
      out.dump(),
      R"({"id":")" + std::string(kId) + R"(","url":")" + kOrigin +
          R"(/api/x","method":"POST","headers":[["A","1"],["a","2"]],"bodyBase64":null,"timeoutMs":1234})");
  // An empty body is written as an empty string, which keeps it distinct from the null used for no
  // body.
  r.body_base64 = "";
  EXPECT_EQ(sh::write_request(r)["bodyBase64"], "");
}

// Only five error strings map to their own codes; a transport-sent INVALID_REQUEST, lower-case
// spellings, non-string values, a missing error key and a non-object all fall back to Network.
TEST(SystemHttpPolicy, TransportErrorCodes) {
  struct Case {
    Json value;
    sh::SystemHttpError code;
  } cases[] = {
      {Json{{"error", "SYSTEM_HTTP_CANCELLED"}}, sh::SystemHttpError::Cancelled},
      {Json{{"error", "SYSTEM_HTTP_TIMEOUT"}}, sh::SystemHttpError::Timeout},
      {Json{{"error", "SYSTEM_HTTP_REDIRECT"}}, sh::SystemHttpError::Redirect},
      {Json{{"error", "SYSTEM_HTTP_IMAGE_TOO_LARGE"}}, sh::SystemHttpError::ImageTooLarge},
      {Json{{"error", "SYSTEM_HTTP_INVALID_RESPONSE"}}, sh::SystemHttpError::InvalidResponse},
      {Json{{"error", "SYSTEM_HTTP_INVALID_REQUEST"}}, sh::SystemHttpError::Network},
      {Json{{"error", "SYSTEM_HTTP_NETWORK"}}, sh::SystemHttpError::Network},
      {Json{{"error", "system_http_timeout"}}, sh::SystemHttpError::Network},
      {Json{{"error", 3}}, sh::SystemHttpError::Network},
      {Json{{"status", 200}}, sh::SystemHttpError::Network},
      {Json("SYSTEM_HTTP_TIMEOUT"), sh::SystemHttpError::Network},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sh::system_http_error_code(c.value), c.code) << c.value.dump();
  EXPECT_EQ(sh::code_text(sh::SystemHttpError::ImageTooLarge), "SYSTEM_HTTP_IMAGE_TOO_LARGE");
}

// A response that reads successfully writes back to the identical dump, so key order and content
// round-trip; an unknown key, a status of 70000, or a missing body are each refused.
TEST(SystemHttpPolicy, ResponseAndHeadRecords) {
  Json response = {{"status", 200},
                   {"statusText", ""},
                   {"url", kOrigin + "/api/x"},
                   {"headers", Json::array({Json::array({"content-type", "text/plain"})})},
                   {"bodyBase64", "aGk="}};
  auto r = sh::read_response(response);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(sh::write_response(*r).dump(), response.dump());

  auto extra = response;
  extra["more"] = 1;
  EXPECT_FALSE(sh::read_response(extra));
  auto big = response;
  big["status"] = 70000;
  EXPECT_FALSE(sh::read_response(big));
  auto no_body = response;
  no_body.erase("bodyBase64");
  EXPECT_FALSE(sh::read_response(no_body));

  // A stream head is a response without its body, accepted either as an object or as a
  // four-element array; a three-element array and an object that still carries bodyBase64 are
  // refused.
  auto head = sh::read_stream_head(no_body);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200);
  auto as_array = sh::read_stream_head(Json::array({404, "", kOrigin + "/api/x", Json::array()}));
  ASSERT_TRUE(as_array.has_value());
  EXPECT_EQ(as_array->status, 404);
  EXPECT_FALSE(sh::read_stream_head(Json::array({404, "", kOrigin + "/api/x"})));
  EXPECT_FALSE(sh::read_stream_head(response));
  // The head is always written back as an object, even when it was read from the array form.
  EXPECT_EQ(sh::write_stream_head(*head).dump(),
            R"({"status":200,"statusText":"","url":")" + kOrigin +
                R"(/api/x","headers":[["content-type","text/plain"]]})");
}
