// Response heads from a hostile service host: bounded in fields and bytes,
// read in one pass, refused when a field is malformed, and never holding
// up another transfer.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "constants.hpp"
#include "transport_test_support.hpp"
#include "veltaro/support/text.hpp"

namespace veltaro::apple_http::testing {
namespace {

using ::veltaro::test::ReceivedRequest;
using ::veltaro::test::TlsConnection;
using Clock = std::chrono::steady_clock;

// A head the transport refuses answers as a server reply it cannot read.
constexpr std::string_view kRefusedHead = "SYSTEM_HTTP_NETWORK";

// "HTTP/1.1 200 OK", the field lines as given, Content-Length and "ok".
std::string answer_with(const std::string& fields,
                        std::string_view status_line = "HTTP/1.1 200 OK") {
  // Builds a complete reply: status line, the given field lines (each must already end in CRLF), a
  // Content-Length of 2, the blank line and the two-byte body. Every answer therefore carries one
  // more field than `fields` holds, which is why the expected counts below are one above the
  // number sent (370 sent, 371 read).
  return std::string(status_line) + "\r\n" + fields + "Content-Length: 2\r\n\r\nok";
}

// `count` distinct short fields ("X-1: v" ...), as a hostile host sends them.
std::string distinct_fields(std::size_t count) {
  std::string out;
  // Twelve bytes a field is only an estimate: "X-1: v\r\n" is 8 bytes and "X-36999: v\r\n" is 12,
  // so larger counts may grow the string once or twice past the reserve.
  out.reserve(count * 12);
  // Each name carries its index, so no two fields share a name and none are joined into one entry.
  // The field count read back equals the count sent.
  for (std::size_t i = 0; i < count; ++i) out += "X-" + std::to_string(i) + ": v\r\n";
  return out;
}

// A server that sends `raw` and closes.
LoopbackService sending(std::function<std::string(const ReceivedRequest&)> raw) {
  // The builder receives the request, so one service can shape its reply from what was asked.
  // After the whole reply is handed to send, close_after is called on the connection.
  return LoopbackService([raw = std::move(raw)](const ReceivedRequest& req, TlsConnection& c) {
    c.send(raw(req));
    c.close_after();
  });
}

// A result without a "headers" member, such as a refused one, counts as zero fields rather than
// failing the lookup.
std::size_t header_count(const Json& result) {
  return result.contains("headers") ? result["headers"].size() : 0;
}

// Headers are a list of [name, value] pairs. The name is compared after ascii_lower on both sides,
// so any spelling matches, and the first matching pair's value is returned.
std::optional<std::string> header_of(const Json& result, std::string_view name) {
  for (const auto& pair : result["headers"])
    if (support::ascii_lower(pair[0].get<std::string>()) == support::ascii_lower(name))
      return pair[1].get<std::string>();
  return std::nullopt;
}

TEST(Heads, FieldsAndBytesAreBoundedPerTransfer) {
  struct Case {
    const char* name;
    std::string raw;
    // Includes the Content-Length field that answer_with adds.
    std::size_t fields;  // 0: refused as invalid
  };
  // Each long field is "X-Long-N: " plus 8000 bytes plus CRLF, about 8,012 bytes. Fifteen of them
  // (about 120 KB) are read and seventeen (about 136 KB) are refused, so the byte bound lies
  // between, well below the field bound in count.
  const std::string long_value(8000, 'a');
  auto long_fields = [&](int count) {
    std::string out;
    for (int i = 0; i < count; ++i)
      out += "X-Long-" + std::to_string(i) + ": " + long_value + "\r\n";
    return out;
  };
  // "at the field bound" sends kMaxHeadFields - 1 fields, and Content-Length brings it to exactly
  // kMaxHeadFields, which is read. One more field is refused. In the last case the fields of the
  // 103 interim head are counted with the final head's, so two halves that would each fit alone
  // are refused together.
  const std::vector<Case> cases = {
      {"370 fields", answer_with(distinct_fields(370)), 371},
      {"at the field bound", answer_with(distinct_fields(kMaxHeadFields - 1)), kMaxHeadFields},
      {"one field past it", answer_with(distinct_fields(kMaxHeadFields)), 0},
      {"37,000 fields", answer_with(distinct_fields(37000)), 0},
      {"100,000 fields", answer_with(distinct_fields(100000)), 0},
      {"under the byte bound", answer_with(long_fields(15)), 16},
      {"over the byte bound", answer_with(long_fields(17)), 0},
      {"interim heads count too",
       "HTTP/1.1 103 Early Hints\r\n" + distinct_fields(kMaxHeadFields / 2) + "\r\n" +
           answer_with(distinct_fields(kMaxHeadFields / 2)),
       0},
  };
  for (const auto& c : cases) {
    // A new service is made for each case and dropped at the end of the iteration. The lambda
    // holds `c` by reference, which stays valid while the service runs.
    auto service = sending([&](const ReceivedRequest&) { return c.raw; });
    // wait_result blocks until the buffered transfer ends and yields its JSON result or error as
    // an optional string.
    auto result = sink_for(fetch(Req{}))->wait_result();
    // Zero marks a refused head. The only check then is the error code, since no fields are
    // produced.
    if (c.fields == 0) {
      EXPECT_EQ(error_of(result), kRefusedHead) << c.name;
      continue;
    }
    // value_or("{}") turns a missing result into an empty object, so the status check fails
    // instead of the parse throwing.
    auto j = parse(result.value_or("{}"));
    EXPECT_EQ(j["status"], 200) << c.name;
    EXPECT_EQ(header_count(j), c.fields) << c.name;
  }
}

// A stream whose head is refused gets exactly one event, the done event carrying the error, and
// never a head event the page could act on.
TEST(Heads, StreamRefusesAnOversizedHeadWithoutAHeadEvent) {
  auto service =
      sending([](const ReceivedRequest&) { return answer_with(distinct_fields(100000)); });
  auto s = sink_for(fetch_stream(Req{}));
  ASSERT_TRUE(s->wait_done());
  auto events = s->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, VELTARO_APPLE_HTTP_EVENT_DONE);
  EXPECT_EQ(error_of(events[0].bytes), kRefusedHead);
}

// Set-Cookie is sent 1500 times in alternating case, and "A" appears first and again, lower-cased,
// as the last field. Repeats join into the entry of the name's first appearance, keep that first
// spelling, and append their values with ", " in arrival order. That is why "A" stays first with
// "1, 2".
TEST(Heads, RepeatedNamesJoinInOneEntry) {
  std::string fields;
  for (int i = 0; i < 1500; ++i)
    fields += (i % 2 ? "set-cookie: c" : "Set-Cookie: c") + std::to_string(i) + "\r\n";
  auto service = sending(
      [&](const ReceivedRequest&) { return answer_with("A: 1\r\n" + fields + "a: 2\r\n"); });
  auto j = parse(sink_for(fetch(Req{}))->wait_result().value_or("{}"));
  ASSERT_EQ(header_count(j), 3u);  // A, Set-Cookie, Content-Length
  EXPECT_EQ(j["headers"][0][0], "A");
  EXPECT_EQ(j["headers"][0][1], "1, 2");
  EXPECT_EQ(j["headers"][1][0], "Set-Cookie");
  // Only the two ends of the long joined value are checked: c0, c1, c2 first and c1499 last shows
  // nothing was dropped or reordered at either end.
  const std::string joined = j["headers"][1][1];
  EXPECT_TRUE(joined.starts_with("c0, c1, c2, ")) << joined.substr(0, 40);
  EXPECT_TRUE(joined.ends_with(", c1499"));
}

// The time to answer a head of 37,000 fields (296 KB, within libcurl's own
// cap) against the same head of 370: a parse that compared each field with
// those before it took seconds here. The best of a few rounds of each keeps
// a loaded machine's stalls out of the ratio; the second transfer, started
// beside the hostile one, must complete as if alone.
TEST(Heads, HostileHeadIsAnsweredAboutAsFastAsASmallOneAndStallsNoOther) {
  // The hostile head has 100 times the fields of the small one, yet the bound on the time ratio is
  // 10. A parse whose cost grew faster than the field count could not stay within it.
  const std::string small = answer_with(distinct_fields(370));
  const std::string hostile = answer_with(distinct_fields(37000));
  // Made with no handler; set_handler installs the one for each timed run, so both heads share one
  // server and certificate.
  LoopbackService service(nullptr);
  auto timed = [&](const std::string& raw) {
    // Requests whose target ends in "/beside" get the plain answer; every other request gets
    // `raw`, captured by reference and alive for the whole call to timed.
    service.server().set_handler([&raw](const ReceivedRequest& req, TlsConnection& c) {
      c.send(req.target.ends_with("/beside") ? answer_with("") : raw);
      c.close_after();
    });
    Req beside;
    beside.url = service_url("/api/beside");
    // The clock covers starting both transfers and the end of the first. The second is started at
    // once so the two run side by side.
    const auto start = Clock::now();
    auto first = fetch(Req{});
    auto second = fetch(beside);
    auto result = sink_for(first)->wait_result();
    const auto took = Clock::now() - start;
    // The side transfer is waited for after the timing stops. It must still be a normal 200 with
    // body "ok", not an error caused by its neighbour.
    auto other = parse(sink_for(second)->wait_result().value_or("{}"));
    EXPECT_EQ(other["status"], 200);
    EXPECT_EQ(other["bodyBase64"], "b2s=");  // "ok"
    return std::pair(took, result);
  };
  // Starting at max() lets the first std::min take the first measurement.
  Clock::duration best_small = Clock::duration::max(), best_hostile = Clock::duration::max();
  // Small and hostile alternate within each round, so a slow spell on the machine tends to hit
  // both kinds rather than one.
  for (int round = 0; round < 3; ++round) {
    auto [t_small, r_small] = timed(small);
    EXPECT_EQ(parse(r_small.value_or("{}"))["status"], 200);
    auto [t_hostile, r_hostile] = timed(hostile);
    EXPECT_EQ(error_of(r_hostile), kRefusedHead);
    best_small = std::min(best_small, t_small);
    best_hostile = std::min(best_hostile, t_hostile);
  }
  const double ratio = std::chrono::duration<double>(best_hostile).count() /
                       std::chrono::duration<double>(best_small).count();
  EXPECT_LT(ratio, 10.0) << "370 fields: "
                         << std::chrono::duration<double, std::milli>(best_small).count()
                         << " ms, 37,000 fields: "
                         << std::chrono::duration<double, std::milli>(best_hostile).count()
                         << " ms";
}

// Every malformed case is tried twice: as a buffered fetch, which must end in the refusal error,
// and as a stream, which must end with only the done event.
TEST(Heads, MalformedFieldsAreRefused) {
  struct Case {
    const char* name;
    std::string fields;
  };
  const std::vector<Case> cases = {
      {"bare CR inside a value", "X-A: a\rb\r\n"},
      {"bare CR before the line end", "X-A: ab\r\r\n"},
      {"NUL inside a value", std::string("X-A: a\0b\r\n", 10)},
      {"NUL inside a name", std::string("X-\0A: v\r\n", 9)},
      {"name that is not a token", "X Bad: v\r\n"},
      {"blank before the colon", "X-A : v\r\n"},
      {"separator in the name", "X(A): v\r\n"},
      {"empty name", ": v\r\n"},
      {"no colon", "NoColonHere\r\n"},
  };
  for (const auto& c : cases) {
    auto service = sending([&](const ReceivedRequest&) { return answer_with(c.fields); });
    EXPECT_EQ(error_of(sink_for(fetch(Req{}))->wait_result()), kRefusedHead) << c.name;
    auto s = sink_for(fetch_stream(Req{}));
    ASSERT_TRUE(s->wait_done()) << c.name;
    auto events = s->events();
    ASSERT_EQ(events.size(), 1u) << c.name << ": the page never sees the head";
    EXPECT_EQ(error_of(events[0].bytes), kRefusedHead) << c.name;
  }
  // The status line is part of the head too.
  auto service =
      sending([](const ReceivedRequest&) { return answer_with("", "HTTP/1.1 200 O\rK"); });
  EXPECT_EQ(error_of(sink_for(fetch(Req{}))->wait_result()), kRefusedHead);
}

TEST(Heads, WellFormedFieldsReadAsBefore) {
  struct Case {
    const char* name;
    std::string raw;
    std::string field;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"blanks around the value", answer_with("X-A: \t spaced \t\r\n"), "X-A", "spaced"},
      {"tab inside the value", answer_with("X-A: a\tb\r\n"), "X-A", "a\tb"},
      {"empty value", answer_with("X-A:\r\n"), "X-A", ""},
      {"folded value", answer_with("X-A: a\r\n  b\r\n\tc\r\n"), "X-A", "a b c"},
      {"folded repeat", answer_with("X-A: a\r\nX-B: x\r\nX-A: b\r\n c\r\n"), "X-A", "a, b c"},
      {"bare LF line ends", "HTTP/1.1 200 OK\nX-A: lf\nContent-Length: 2\n\nok", "X-A", "lf"},
      {"token punctuation", answer_with("X!#$%&'*+-.^_`|~: t\r\n"), "X!#$%&'*+-.^_`|~", "t"},
      {"bytes that are not UTF-8", answer_with("X-A: caf\xe9\r\n"), "X-A", "caf\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    auto service = sending([&](const ReceivedRequest&) { return c.raw; });
    auto j = parse(sink_for(fetch(Req{}))->wait_result().value_or("{}"));
    EXPECT_EQ(j["status"], 200) << c.name;
    // value_or("<missing>") makes an absent field show as a readable mismatch.
    EXPECT_EQ(header_of(j, c.field).value_or("<missing>"), c.value) << c.name;
  }
}

}  // namespace
}  // namespace veltaro::apple_http::testing
