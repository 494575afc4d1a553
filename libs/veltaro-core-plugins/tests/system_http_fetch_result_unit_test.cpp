// A fetch's answer from the transport's result: read as strictly as any
// JSON, and the large body left in the buffer the transport filled.
#include "../src/system_http/registry.hpp"
#include "system_http_test_support.hpp"
#include "veltaro/support/base64.hpp"

using namespace sh_test;

namespace {

// What the answer must be: the whole result through the strict reader.
std::expected<std::string, sh::SystemHttpError> reference(const std::string& text) {
  // The expected answer: parse the whole text strictly. An object carrying "error" answers that
  // code, even if other fields sit next to it. Otherwise the text must read as a Response, which
  // is written out again; anything else is Network.
  auto json = veltaro::support::parse_json_strict(text);
  if (!json) return std::unexpected(sh::SystemHttpError::Network);
  if (json->is_object() && json->contains("error"))
    return std::unexpected(sh::system_http_error_code(*json));
  auto response = sh::read_response(*json);
  if (!response) return std::unexpected(sh::SystemHttpError::Network);
  // Compared later against the reparsed answer, so differences in layout or key order in
  // fetch_answer_text's output do not matter.
  return sh::write_response(*response).dump();
}

TEST(SystemHttpFetchResult, AnswersWhatTheStrictReaderAnswers) {
  const std::string url = "\"" + kOrigin + "/api/lessons\"";
  const std::string head =
      R"({"status":200,"statusText":"","url":)" + url + R"(,"headers":[["a","b"]],)";
  struct Case {
    const char* what;
    std::string text;
    bool ok;
  };
  // Each case targets a way that locating the body field could disagree with a full strict parse:
  // repeated or escaped keys, a nested key, key-like text inside a header, a wrong type, trailing
  // data, or bytes that are not valid.
  const std::vector<Case> cases = {
      {"usual", response_json("aGk="), true},
      {"empty body", response_json(""), true},
      {"spaced",
       " { \"status\" : 200 , \"statusText\":\"\", \"url\" : " + url +
           ", \"headers\" : [ ] , \"bodyBase64\" : \"aGk=\" } \n",
       true},
      {"body first",
       R"({"bodyBase64":"aGk=","status":204,"statusText":"","url":)" + url + R"(,"headers":[]})",
       true},
      {"escaped body", head + R"("bodyBase64":"aG\u0069="})", true},
      {"non-ASCII body", head + "\"bodyBase64\":\"\xC3\xA9\"}", true},
      {"quote-like text in a header",
       R"({"status":200,"statusText":"","url":)" + url +
           R"(,"headers":[["x","\"bodyBase64\":\"x"]],"bodyBase64":"aGk="})",
       true},
      {"body twice", head + R"("bodyBase64":"aGk=","bodyBase64":"aGk="})", false},
      {"body twice, once escaped", head + R"("bodyBase64":"aGk=","bodyBase\u00364":"aGk="})",
       false},
      {"body nested only",
       R"({"status":200,"statusText":"","url":)" + url +
           R"(,"headers":[{"bodyBase64":"aGk="}],"bodyBase64":""})",
       false},
      {"body not text", head + R"("bodyBase64":5})", false},
      {"unclosed body", head + R"("bodyBase64":"aGk=})", false},
      {"trailing bytes", response_json("aGk=") + "x", false},
      {"second value", response_json("aGk=") + "{}", false},
      {"missing field",
       R"({"status":200,"statusText":"","url":)" + url + R"(,"bodyBase64":"aGk="})", false},
      {"extra field", head + R"("extra":1,"bodyBase64":"aGk="})", false},
      {"header not UTF-8",
       R"({"status":200,"statusText":"","url":)" + url +
           "\x2C\"headers\":[[\"a\",\"\xFF\"]],\"bodyBase64\":\"aGk=\"}",
       false},
      {"control byte in body", head + "\"bodyBase64\":\"a\x01\"}", false},
      {"error", R"({"error":"SYSTEM_HTTP_TIMEOUT"})", false},
      {"error with a body", R"({"error":"SYSTEM_HTTP_REDIRECT","bodyBase64":"aGk="})", false},
      {"not an object", R"(["bodyBase64","aGk="])", false},
      {"nothing", "", false},
  };
  for (const auto& c : cases) {
    auto want = reference(c.text);
    auto got = sh::fetch_answer_text(c.text);
    // The first check pins the table's ok flag to the reference; the second checks that the answer
    // agrees with it.
    ASSERT_EQ(want.has_value(), c.ok) << c.what;
    ASSERT_EQ(got.has_value(), want.has_value()) << c.what;
    if (want) {
      // got is text, so it is parsed again and compared as a dump rather than byte for byte.
      auto parsed = veltaro::support::parse_json_strict(*got);
      ASSERT_TRUE(parsed) << c.what << ": " << *got;
      EXPECT_EQ(parsed->dump(), *want) << c.what;
    } else {
      EXPECT_EQ(got.error(), want.error()) << c.what;
    }
  }
}

// The buffer a take-over hands to the plugin in the test below.
std::string* g_offered = nullptr;
// Hands over the buffer only when the pointer and length are exactly g_offered's. It moves the
// string out and clears g_offered, so the test can see the take-over happened; any other call gets
// nullopt.
std::optional<std::string> take_offered(const std::uint8_t* bytes, std::intptr_t length) {
  if (!g_offered || reinterpret_cast<const std::uint8_t*>(g_offered->data()) != bytes ||
      static_cast<std::intptr_t>(g_offered->size()) != length)
    return std::nullopt;
  return std::move(*std::exchange(g_offered, nullptr));
}

class SystemHttpFetchBuffer : public FakeTransportTest {};

TEST_F(SystemHttpFetchBuffer, TheAnswerIsTheTransportsOwnBuffer) {
  // The same fake transport, but with take_offered as the hook that takes over the result buffer.
  sh::test::set_transport(
      sh::Transport{fake_prepare, fake_request, fake_stream, fake_cancel, take_offered});
  const auto id = new_id();
  const auto handle = prepare_ok(id);
  auto f = call("fetch", Json{{"request", request_json(id)}});
  ASSERT_TRUE(wait_fake([&](sh_test::FakeState& s) { return s.transfers.contains(handle); }));

  // 3<<20 is 3,145,728 bytes, so its base64 text is a long heap string whose copying would show.
  const std::vector<std::uint8_t> body(3 << 20, 0xA5);
  const std::string b64 = veltaro::support::base64_encode(body);
  std::string result = response_json(b64);
  // A long string's heap buffer moves with it, so this pointer identifies the buffer wherever the
  // result ends up.
  const char* buffer = result.data();
  g_offered = &result;
  sh::on_request_complete(handle, reinterpret_cast<const std::uint8_t*>(result.data()),
                          static_cast<std::intptr_t>(result.size()));
  EXPECT_EQ(g_offered, nullptr) << "the completion did not take the buffer over";
  // Cleared again in case the completion did not take the buffer, so no pointer to the local
  // result outlives the test.
  g_offered = nullptr;

  auto a = answer(f);
  ASSERT_TRUE(a.ok) << a.value.dump();
  ASSERT_TRUE(a.json_text);
  // Neither copied on the transfer thread nor written out again: the page's
  // text is the very buffer the transport filled.
  EXPECT_EQ(a.json_text->data(), buffer);
  // The parsed value must still carry the full body and status, not just share the buffer.
  EXPECT_EQ(a.value["bodyBase64"], b64);
  EXPECT_EQ(a.value["status"], 200);
}

}  // namespace
