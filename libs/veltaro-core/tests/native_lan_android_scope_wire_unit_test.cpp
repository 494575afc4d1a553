// The Android host's reply envelope: a reply is taken whole or refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "veltaro/core/native_lan/android_scope_wire.hpp"
#include "veltaro/core/system_sha256.hpp"
#include "veltaro/support/base64.hpp"

namespace {

using namespace veltaro::core::native_lan;
using veltaro::support::Json;

// The expected key and ticket given to every parse; a reply must echo them exactly, and the cases
// below show that upper case, missing hyphens or another ticket each cause a refusal.
const HostKey kKey{"2b7e1516-28ae-4d2a-a6f7-15880934cf4f", "3c8f2627-39bf-4e3b-87a8-26991a45d050"};
const std::string kTicket = "4d903738-4ac0-4f4c-98b9-37aa2b56e161";

// Builds an envelope with exactly the seven top-level keys a reply carries; "result" defaults to
// "ok" and "jobMayHaveStarted" to false, so a test changes only what it checks.
Json envelope(std::string_view stage, Json payload, std::string_view result = "ok") {
  return Json{{"version", 1},
              {"key", {{"operationID", kKey.operation_id}, {"generation", kKey.generation}}},
              {"ticket", kTicket},
              {"stage", stage},
              {"result", result},
              {"jobMayHaveStarted", false},
              {"payload", std::move(payload)}};
}

// The length, the lower-case hex digest and the base64 text all come from the same bytes, so a
// case that edits any one of them makes them disagree. For the ten-byte document, byteLength is 10
// and the base64 text is 16 characters ending in "==" (10 mod 3 leaves one byte).
Json content_payload(const std::vector<std::uint8_t>& bytes) {
  return Json{{"status", 200},
              {"headers", Json::array({Json::array({"Content-Type", "text/xml"})})},
              {"byteLength", bytes.size()},
              {"sha256", veltaro::core::sha256_hex(bytes)},
              {"contentBase64", veltaro::support::base64_encode(bytes)}};
}

// Dumps to text first, so the parser reads the same kind of input a host sends, with the expected
// key and ticket fixed.
std::optional<AndroidReply> parse(const Json& j, HostStage stage) {
  return parse_android_reply(j.dump(), kKey, kTicket, stage);
}

TEST(AndroidReply, Envelope) {
  // Deadlines travel as decimal strings, not JSON numbers. The submit deadline (4000) may not pass
  // the deadline (5000); the "submit after deadline" case sets 5001 and is refused.
  const Json begin_payload{{"deadlineElapsedRealtimeNanoseconds", "5000"},
                           {"submitDeadlineElapsedRealtimeNanoseconds", "4000"}};
  const Json good = envelope("begin", begin_payload);
  const auto r = parse(good, HostStage::Begin);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result, HostResult::Ok);
  EXPECT_EQ(std::get<HostBeginPayload>(r->payload).deadline_ns, 5000u);

  struct Case {
    const char* what;
    std::function<void(Json&)> change;
  };
  // Each case makes one edit to the good envelope, and any single edit refuses the whole reply.
  // "retired with a payload" keeps the begin payload; a retired reply with a null payload is taken
  // further down.
  const std::vector<Case> bad = {
      {"an eighth key", [](Json& j) { j["extra"] = 1; }},
      {"version 2", [](Json& j) { j["version"] = 2; }},
      {"version as text", [](Json& j) { j["version"] = "1"; }},
      {"version 1.0", [](Json& j) { j["version"] = 1.0; }},
      {"upper-case key",
       [](Json& j) { j["key"]["operationID"] = "2B7E1516-28AE-4D2A-A6F7-15880934CF4F"; }},
      {"key without hyphens",
       [](Json& j) { j["key"]["generation"] = "3c8f262739bf4e3b87a826991a45d050"; }},
      {"key with a third field", [](Json& j) { j["key"]["ticket"] = kTicket; }},
      {"another ticket", [](Json& j) { j["ticket"] = "5ea14849-5bd1-4a5d-a9ca-48bb3c67f272"; }},
      // Version 4, but the variant is not RFC 4122's.
      {"ticket variant", [](Json& j) { j["ticket"] = "4d903738-4ac0-4f4c-c8b9-37aa2b56e161"; }},
      {"another stage", [](Json& j) { j["stage"] = "prepare"; }},
      {"flag as text", [](Json& j) { j["jobMayHaveStarted"] = "false"; }},
      {"unknown result", [](Json& j) { j["result"] = "OK"; }},
      {"retired with a payload", [](Json& j) { j["result"] = "retired"; }},
      {"submit after deadline",
       [](Json& j) { j["payload"]["submitDeadlineElapsedRealtimeNanoseconds"] = "5001"; }},
      {"payload with an extra key", [](Json& j) { j["payload"]["x"] = 1; }},
  };
  for (const auto& c : bad) {
    // A fresh copy for each case, so edits never pile up and each refusal has one cause.
    Json j = good;
    c.change(j);
    EXPECT_FALSE(parse(j, HostStage::Begin)) << c.what;
  }
  // Text after the JSON value refuses the reply, even though the value before it is good.
  EXPECT_FALSE(parse_android_reply(good.dump() + " x", kKey, kTicket, HostStage::Begin));
  // The same key twice is refused even with equal values. This input is given as raw text because
  // a Json object cannot hold a key twice.
  EXPECT_FALSE(
      parse_android_reply(R"({"version":1,"version":1})", kKey, kTicket, HostStage::Begin));

  // A retired reply carries a null payload and may report that the job may have started.
  Json retired = envelope("begin", nullptr, "retired");
  retired["jobMayHaveStarted"] = true;
  const auto rr = parse(retired, HostStage::Begin);
  ASSERT_TRUE(rr);
  EXPECT_EQ(rr->result, HostResult::Retired);
  EXPECT_TRUE(rr->job_may_have_started);
}

TEST(AndroidReply, DecimalFields) {
  // Accepted values run from 1 to 9223372036854775807, the largest signed 64-bit value. One more,
  // zero, a sign, a leading zero, 20 digits, empty text and a trailing space are all refused.
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"1", 1},
      {"9223372036854775807", 9223372036854775807ull},
      {"9223372036854775808", std::nullopt},
      {"0", std::nullopt},
      {"+5", std::nullopt},
      {"007", std::nullopt},
      {"12345678901234567890", std::nullopt},
      {"", std::nullopt},
      {"1 ", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(parse_decimal_field(Json{{"f", text}}, "f"), want) << text;
  }
  // A JSON number is refused even when its value would pass as text, and so is a missing field.
  EXPECT_FALSE(parse_decimal_field(Json{{"f", 5}}, "f"));
  EXPECT_FALSE(parse_decimal_field(Json{{"g", "5"}}, "f"));
}

TEST(AndroidReply, ContentStages) {
  const std::vector<std::uint8_t> doc(10, 'x');
  EXPECT_TRUE(parse(envelope("prepare", content_payload(doc)), HostStage::Prepare));
  EXPECT_TRUE(parse(envelope("revalidate", content_payload(doc)), HostStage::Revalidate));

  // A whole page at the document limit is taken; one byte more is not, and
  // the capabilities stages keep their own limit.
  const std::vector<std::uint8_t> page(kHostDocumentLimit, 0xAB);
  // A document of exactly kHostDocumentLimit bytes is taken whole, and the decoded content keeps
  // every byte.
  const auto r = parse(envelope("document", content_payload(page)), HostStage::Document);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<HostContentPayload>(r->payload).content.size(), kHostDocumentLimit);
  const std::vector<std::uint8_t> over(kHostDocumentLimit + 1, 0xAB);
  EXPECT_FALSE(parse(envelope("document", content_payload(over)), HostStage::Document));
  // The prepare stage checks against kHostCapabilitiesLimit, not the document limit.
  const std::vector<std::uint8_t> caps_over(kHostCapabilitiesLimit + 1, 'x');
  EXPECT_FALSE(parse(envelope("prepare", content_payload(caps_over)), HostStage::Prepare));

  struct Case {
    const char* what;
    std::function<void(Json&)> change;
  };
  const std::vector<std::uint8_t> eleven(11, 'y');
  const std::vector<Case> bad = {
      {"status 201", [](Json& p) { p["status"] = 201; }},
      {"no padding",
       [](Json& p) {
         // Cutting at the first '=' drops the "==" padding of the ten-byte encoding and leaves 14
         // characters, which are refused.
         auto s = p["contentBase64"].get<std::string>();
         p["contentBase64"] = s.substr(0, s.find('='));
       }},
      {"length off by one", [](Json& p) { p["byteLength"] = 11; }},
      {"length 0", [](Json& p) { p["byteLength"] = 0; }},
      {"length as text", [](Json& p) { p["byteLength"] = "10"; }},
      {"digest upper case",
       [](Json& p) {
         // The same digest in upper-case hex is refused: only the lower-case form matches.
         auto s = p["sha256"].get<std::string>();
         for (auto& c : s) c = static_cast<char>(toupper(c));
         p["sha256"] = s;
       }},
      {"digest of other bytes", [&](Json& p) { p["sha256"] = veltaro::core::sha256_hex(eleven); }},
      {"headers differing in case",
       [](Json& p) {
         // Names that differ only in case count as the same header, so the pair is refused; the
         // post stage below looks names up in lower case.
         p["headers"] =
             Json::array({Json::array({"Location", "/a"}), Json::array({"location", "/b"})});
       }},
      {"header entry of three",
       [](Json& p) {
         p["headers"] = Json::array({Json::array({"A", "b", "c"})});
       }},
      {"header value with a tab",
       [](Json& p) {
         p["headers"] = Json::array({Json::array({"A", "b\tc"})});
       }},
      {"headers not an array", [](Json& p) { p["headers"] = Json::object(); }},
      {"missing sha256", [](Json& p) { p.erase("sha256"); }},
  };
  for (const auto& c : bad) {
    Json p = content_payload(doc);
    c.change(p);
    EXPECT_FALSE(parse(envelope("prepare", p), HostStage::Prepare)) << c.what;
  }
  // 65 distinct, well-formed headers are refused on their number alone.
  Json h65 = content_payload(doc);
  h65["headers"] = Json::array();
  for (int i = 0; i < 65; ++i)
    h65["headers"].push_back(Json::array({"X-" + std::to_string(i), "v"}));
  EXPECT_FALSE(parse(envelope("prepare", h65), HostStage::Prepare));
}

TEST(AndroidReply, PostAndCancelStages) {
  // The post stage takes only status 201 and gives its headers by lower-case name.
  const Json post{{"status", 201},
                  {"headers", Json::array({Json::array({"Location", "/eSCL/ScanJobs/1"})})}};
  const auto r = parse(envelope("post", post), HostStage::Post);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<HostPostPayload>(r->payload).headers.at("location"), "/eSCL/ScanJobs/1");
  Json post200 = post;
  post200["status"] = 200;
  EXPECT_FALSE(parse(envelope("post", post200), HostStage::Post));
  // "cancelled" must be a JSON boolean; the number 1 and a null payload are both refused.
  EXPECT_TRUE(parse(envelope("cancel", Json{{"cancelled", true}}), HostStage::Cancel));
  EXPECT_FALSE(parse(envelope("cancel", Json{{"cancelled", 1}}), HostStage::Cancel));
  EXPECT_FALSE(parse(envelope("cancel", nullptr), HostStage::Cancel));
}

}  // namespace
