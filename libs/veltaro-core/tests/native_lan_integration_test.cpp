// The manual target and the probe end to end: the process works inside a
// client network namespace; a fake eSCL scanner answers from a second
// namespace across a veth pair. No traffic leaves the two namespaces.
#include <net/if.h>

#include <cstdlib>

#include "native_lan_harness.hpp"
#include "veltaro/core/native_lan/lan_http.hpp"
#include "veltaro/core/system_sha256.hpp"
#include "veltaro/testing/fake_escl_scanner.hpp"
#include "veltaro/testing/netns.hpp"

namespace veltaro::testing {
namespace {

using namespace std::chrono_literals;
using Framing = FakeReply::Framing;

// Builds the network testbed once per suite and keeps it in static pointers. Any setup failure is
// recorded as a skip reason instead of failing, and each test then skips in SetUp. The steps run
// in order: check namespace support, wire the namespaces, move this thread into the client
// namespace, set the proxy variables, then start the fake scanner in the scanner namespace.
class LanProbe : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (auto why = netns_unavailable_reason()) {
      skip_reason_ = new std::string(*why);
      return;
    }
    testbed_ = new LanTestbed();
    if (!testbed_->ok()) {
      skip_reason_ = new std::string("could not wire the test namespaces");
      return;
    }
    // Every later thread (the runtime's workers, the watcher) starts here.
    if (!testbed_->client.enter_this_thread()) {
      skip_reason_ = new std::string("could not enter the client namespace");
      return;
    }
    // A proxy the client must ignore: an address inside the test subnet
    // where nothing listens.
    for (const char* var : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
      ::setenv(var, "http://192.168.77.99:3128", 1);
    }
    scanner_ = new FakeEsclScanner(&testbed_->scanner, LanTestbed::kScannerAddress);
  }
  // The scanner goes first, while this thread still sits in the client namespace. The testbed is
  // deleted only after the thread has returned to its initial namespace.
  static void TearDownTestSuite() {
    delete scanner_;
    enter_initial_namespace();
    delete testbed_;
  }
  void SetUp() override {
    if (skip_reason_) GTEST_SKIP() << *skip_reason_;
    ASSERT_TRUE(scanner_->ok());
  }

  // The manual target as address:port. The capabilities request must also carry it verbatim as its
  // Host header.
  std::string target() const {
    return std::string(LanTestbed::kScannerAddress) + ":" + std::to_string(scanner_->port());
  }

  // Begins a session, targets the fake scanner and answers (session, ticket).
  std::pair<LanHarness::Session, std::string> prepare(LanHarness& h) {
    auto s = h.begin();
    auto a = h.manual(s, target());
    EXPECT_TRUE(a.ok) << a.value.dump();
    // If the manual step fails, the ticket is empty, so the test goes on to a failing probe
    // instead of reading a missing JSON field.
    return {s, a.ok ? a.value["devices"][0]["ticket"].get<std::string>() : ""};
  }
  static Json probe_args(const LanHarness::Session& s, const std::string& ticket) {
    auto args = s.ids();
    args["ticket"] = ticket;
    return args;
  }
  // Every request gets the same reply, and each call opens a new session, so a loop of cases never
  // reuses a ticket.
  shell::Answer probe_once(LanHarness& h, FakeReply reply) {
    scanner_->set_handler([reply](const FakeRequest&) { return reply; });
    auto [s, ticket] = prepare(h);
    return h.run(lan::native_lan_probe, probe_args(s, ticket));
  }

  static inline std::string* skip_reason_ = nullptr;
  static inline LanTestbed* testbed_ = nullptr;
  static inline FakeEsclScanner* scanner_ = nullptr;
};

FakeReply document(std::string body, Framing framing = Framing::content_length) {
  FakeReply r;
  r.headers = {{"Content-Type", "text/xml"}};
  r.body = std::move(body);
  r.framing = framing;
  return r;
}

// The probe answer carries the document unchanged, its byte count and the hex SHA-256 of its raw
// bytes. It has exactly these six keys, in the order iteration yields them.
TEST_F(LanProbe, ReadsTheCapabilitiesDocument) {
  LanHarness h({}, false);
  std::size_t before = scanner_->requests().size();
  auto xml = sample_capabilities_xml();
  auto a = probe_once(h, document(xml));
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value["xml"], xml);
  EXPECT_EQ(a.value["byteLength"], xml.size());
  EXPECT_EQ(a.value["sha256"], core::sha256_hex(std::span(
                                   reinterpret_cast<const std::uint8_t*>(xml.data()), xml.size())));
  std::vector<std::string> keys;
  for (auto it = a.value.begin(); it != a.value.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"operationId", "generation", "ticket", "xml", "sha256",
                                            "byteLength"}));

  auto requests = scanner_->requests();
  ASSERT_EQ(requests.size(), before + 1);  // straight to the scanner, not the proxy
  const auto& req = requests.back();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/eSCL/ScannerCapabilities");
  // The client asks for XML with no content coding, matching the screening below, which refuses a
  // gzip body.
  EXPECT_EQ(req.header("Accept"), "application/xml, text/xml");
  EXPECT_EQ(req.header("Accept-Encoding"), "identity");
  EXPECT_EQ(req.header("Host"), target());
  // A successful probe leaves the session open.
  EXPECT_TRUE(h.slot_present());
}

TEST_F(LanProbe, ScreensTheAnswer) {
  // 1,048,576 bytes, the largest body the table accepts. It passes under length and chunked
  // framing, and one byte more is refused under all three framings.
  const std::string mib(1048576, 'a');
  auto with = [](FakeReply r, std::vector<std::pair<std::string, std::string>> extra) {
    r.headers.insert(r.headers.end(), extra.begin(), extra.end());
    return r;
  };
  FakeReply redirect;
  redirect.status = 301;
  redirect.reason = "Moved Permanently";
  redirect.headers = {{"Location", "http://192.168.77.21/eSCL/ScannerCapabilities"}};
  FakeReply no_content;
  no_content.status = 204;
  no_content.reason = "No Content";
  FakeReply server_error = document("<a/>");
  server_error.status = 500;
  FakeReply dropped;
  dropped.drop = true;
  FakeReply bad_chunks;
  // The chunk-size line is zz, which is not hexadecimal, so chunk decoding fails and the case
  // counts as a transport failure rather than a bad document.
  bad_chunks.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n";
  // Header lines whose name is not a token: the head is malformed.
  FakeReply blank_before_colon = with(document("<a/>"), {{"Content-Encoding ", "br"}});
  FakeReply no_colon;
  no_colon.raw = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nContent-Encoding br\r\n\r\n<a/>";
  FakeReply huge_header = document("<a/>");
  // A single 200 KiB header value. The oversize-head case expects a transport failure from it.
  huge_header.headers.emplace_back("X-Filler", std::string(200 * 1024, 'x'));
  std::vector<std::pair<std::string, std::string>> many;
  // 65 extra headers, which the table expects to pass, so that header count alone does not fail a
  // reply.
  for (int i = 0; i < 65; ++i) many.emplace_back("X-H" + std::to_string(i), "v");

  struct Case {
    const char* what;
    FakeReply reply;
    std::string_view code;  // "ok" for success
  } cases[] = {
      {"exactly 1 MiB", document(mib), "ok"},
      {"exactly 1 MiB, chunked", document(mib, Framing::chunked), "ok"},
      {"1 MiB + 1 with its length", document(mib + "a"), lan::kCodeInvalidCapabilities},
      {"1 MiB + 1 chunked", document(mib + "a", Framing::chunked), lan::kCodeInvalidCapabilities},
      {"1 MiB + 1 until close", document(mib + "a", Framing::close), lan::kCodeInvalidCapabilities},
      {"identity encoding", with(document("<a/>"), {{"Content-Encoding", "identity"}}), "ok"},
      {"gzip encoding", with(document("<a/>"), {{"Content-Encoding", "gzip"}}),
       lan::kCodeInvalidCapabilities},
      {"65 headers", with(document("<a/>"), many), "ok"},
      {"lower-case doctype", document("<!doctype x><x/>"), lan::kCodeInvalidCapabilities},
      {"entity", document("<x><!ENTITY a 'b'></x>"), lan::kCodeInvalidCapabilities},
      {"NUL byte", document(std::string("<x>\0</x>", 8)), lan::kCodeInvalidCapabilities},
      {"not UTF-8", document("<x>\xc3</x>"), lan::kCodeInvalidCapabilities},
      {"empty", document(""), lan::kCodeInvalidCapabilities},
      {"redirect", redirect, lan::kCodeHttpRejected},
      {"204", no_content, lan::kCodeHttpRejected},
      {"500", server_error, lan::kCodeHttpRejected},
      {"dead peer", dropped, lan::kCodeTransportFailed},
      {"malformed chunks", bad_chunks, lan::kCodeTransportFailed},
      {"oversize head", huge_header, lan::kCodeTransportFailed},
      {"blank before a colon", blank_before_colon, lan::kCodeTransportFailed},
      {"header line without a colon", no_colon, lan::kCodeTransportFailed},
  };
  // One harness serves every case. A successful probe leaves its session open, so the test ends it
  // under the broker lock before the next case. It then waits for the network watcher to go, so
  // the next session can start its own.
  LanHarness h({}, false);
  for (const auto& c : cases) {
    std::size_t before = scanner_->requests().size();
    auto a = probe_once(h, c.reply);
    EXPECT_EQ(code_of(a), c.code) << c.what;
    // One request, to the scanner only: a redirect is never followed.
    EXPECT_EQ(scanner_->requests().size(), before + 1) << c.what;
    // A failed probe ends its session.
    EXPECT_EQ(h.slot_present(), c.code == "ok") << c.what;
    if (h.slot_present()) {
      auto lock = h.broker->guarded().lock();
      lan::end_lan_session(*lock, *(*lock)->slot->session);
    }
    LanHarness::wait_watcher_gone();
  }
}

// A 300 ms probe budget against a 6 s head delay: the probe must time out and drop its session
// long before the scanner would answer.
TEST_F(LanProbe, SlowHeadTimesOutAndEndsTheSession) {
  lan::LanTiming timing;
  timing.probe_budget = 300ms;
  LanHarness h(timing, false);
  FakeReply slow = document("<a/>");
  slow.head_delay = 6s;
  auto started = rt::Clock::now();
  auto a = probe_once(h, slow);
  EXPECT_EQ(code_of(a), lan::kCodeTimeout);
  EXPECT_LT(rt::Clock::now() - started, 5s);
  EXPECT_FALSE(h.slot_present());
}

// Port 1 has no listener. The manual step only validates the target and succeeds, so the failure
// shows up at the probe as a transport failure.
TEST_F(LanProbe, NothingListening) {
  LanHarness h({}, false);
  auto s = h.begin();
  auto a = h.manual(s, std::string(LanTestbed::kScannerAddress) + ":1");
  ASSERT_TRUE(a.ok) << a.value.dump();
  auto p = h.run(lan::native_lan_probe,
                 probe_args(s, a.value["devices"][0]["ticket"].get<std::string>()));
  EXPECT_EQ(code_of(p), lan::kCodeTransportFailed);
}

// A held reply keeps the first probe in flight, and the poll allows about sixty seconds for the
// scanner to report one held request. Meanwhile a second probe on the same ticket is refused as
// busy. Cancelling must end the first probe within 3 s even though the scanner never answers.
TEST_F(LanProbe, BusyWhileHeldAndCancelIsPrompt) {
  LanHarness h({}, false);
  FakeReply held = document("<a/>");
  held.hold = true;
  scanner_->set_handler([held](const FakeRequest&) { return held; });
  auto [s, ticket] = prepare(h);
  auto first = h.start(lan::native_lan_probe, probe_args(s, ticket));
  for (int i = 0; i < 60000 && scanner_->held() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(scanner_->held(), 1);
  // A second probe while the first runs: BUSY, and the session stays.
  EXPECT_EQ(code_of(h.run(lan::native_lan_probe, probe_args(s, ticket))), lan::kCodeBusy);
  auto cancelled_at = std::chrono::steady_clock::now();
  EXPECT_TRUE(h.cancel(s));
  auto a = LanHarness::wait(first);
  EXPECT_EQ(code_of(a), lan::kCodeCancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 3s);
  // The held connection is released only after the assertions, so the prompt cancel cannot come
  // from the scanner finishing.
  scanner_->release();
  LanHarness::wait_watcher_gone();
}

// Takes whatever it is handed and keeps nothing.
class DiscardSink final : public lan::LanHttpSink {
 public:
  bool on_head(const lan::LanHttpHead&) override { return true; }
  bool on_chunk(std::span<const std::uint8_t>) override { return true; }
};

// A probe dropped at its wait (its page ended) drops its exchange's handle:
// the exchange ends within a slice, not at the client's time limit. The job
// keeps its sink until it ends.
TEST_F(LanProbe, ADroppedExchangeEndsPromptly) {
  FakeReply held = document("<a/>");
  held.hold = true;
  scanner_->set_handler([held](const FakeRequest&) { return held; });
  const lan::LanInterface eth0{LanTestbed::kInterface, ::if_nametoindex(LanTestbed::kInterface),
                               ip4(192, 168, 77, 10), ip4(255, 255, 255, 0)};
  lan::DeviceCandidate candidate{"held",
                                 eth0,
                                 rt::Clock::now() + 30s,
                                 lan::kSourceManual,
                                 *lan::parse_ipv4_canonical(LanTestbed::kScannerAddress),
                                 scanner_->port()};
  // A 120 s client limit, so the 30 s wait below can only succeed if dropping the job ends the
  // exchange.
  auto client = lan::lan_http_client(candidate, 120s);
  ASSERT_TRUE(client);
  // Its destructor fulfils the promise, so the future turns ready exactly when the last owner lets
  // the sink go.
  struct WatchedSink final : lan::LanHttpSink {
    std::promise<void> gone;
    ~WatchedSink() override { gone.set_value(); }
    bool on_head(const lan::LanHttpHead&) override { return true; }
    bool on_chunk(std::span<const std::uint8_t>) override { return true; }
  };
  auto sink = std::make_shared<WatchedSink>();
  auto gone = sink->gone.get_future();
  {
    // The sink is moved in, leaving the job as its only owner. The job handle dies at the closing
    // brace while the scanner still holds the request.
    auto job = lan::start_lan_http(std::make_shared<lan::LanHttpClient>(std::move(*client)),
                                   lan::capabilities_request(), std::move(sink));
    for (int i = 0; i < 60000 && scanner_->held() == 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(scanner_->held(), 1);
  }
  EXPECT_EQ(gone.wait_for(30s), std::future_status::ready);
  scanner_->release();
}

TEST_F(LanProbe, TheClientMachineIsNeverATarget) {
  // A second address on the client's eth0, and one on its loopback interface
  // inside the subnet; a service of the client machine answers on all three.
  const std::string alias = "192.168.77.11", on_loopback = "192.168.77.12";
  ASSERT_EQ(testbed_->client.ip({"addr", "add", alias + "/24", "dev", "eth0"}), 0);
  ASSERT_EQ(testbed_->client.ip({"addr", "add", on_loopback + "/32", "dev", "lo"}), 0);
  // Removes both extra addresses in its destructor, so they go even when an assertion returns
  // early. Its strings must match alias and on_loopback.
  struct Cleanup {
    LanTestbed& bed;
    ~Cleanup() {
      bed.client.ip({"addr", "del", "192.168.77.11/24", "dev", "eth0"});
      bed.client.ip({"addr", "del", "192.168.77.12/32", "dev", "lo"});
    }
  } cleanup{*testbed_};
  // A service of the client itself, bound to every client address. Its request log shows at the
  // end that nothing reached it.
  FakeEsclScanner own(&testbed_->client, "0.0.0.0");
  ASSERT_TRUE(own.ok());
  own.set_handler([](const FakeRequest&) { return document(sample_capabilities_xml()); });
  const std::string port = std::to_string(own.port());

  LanHarness h({}, false);
  for (const std::string& address : {std::string(LanTestbed::kClientAddress), alias, on_loopback}) {
    auto s = h.begin();
    // The manual step refuses each of the client's own addresses as invalid and leaves no session
    // behind.
    EXPECT_EQ(code_of(h.manual(s, address + ":" + port)), lan::kCodeInvalidAddress) << address;
    EXPECT_FALSE(h.slot_present()) << address;
    LanHarness::wait_watcher_gone();
  }

  // Below the address rules, the connection itself is refused too.
  const lan::LanInterface eth0{"eth0", ::if_nametoindex("eth0"), ip4(192, 168, 77, 10),
                               ip4(255, 255, 255, 0)};
  for (lan::Ipv4 address : {ip4(192, 168, 77, 11), ip4(192, 168, 77, 12)}) {
    lan::DeviceCandidate candidate{"own",   eth0,      rt::Clock::now() + 30s, lan::kSourceManual,
                                   address, own.port()};
    auto client = lan::lan_http_client(candidate, 2s);
    ASSERT_TRUE(client);
    DiscardSink sink;
    // The abort flag stays false, so a failed end can only come from the client refusing the
    // connection.
    std::atomic<bool> abort{false};
    EXPECT_EQ(client->perform(lan::capabilities_request(), sink, abort), lan::LanHttpEnd::failed)
        << lan::format_ipv4(address);
  }
  EXPECT_TRUE(own.requests().empty());
}

// Adding an address to eth0 while a probe is held counts as a network change. The probe ends with
// that code and its session is dropped. The extra address is removed at the end.
TEST_F(LanProbe, NetworkChangeDuringTheProbe) {
  LanHarness h({}, false);
  FakeReply held = document("<a/>");
  held.hold = true;
  scanner_->set_handler([held](const FakeRequest&) { return held; });
  auto [s, ticket] = prepare(h);
  auto probe = h.start(lan::native_lan_probe, probe_args(s, ticket));
  for (int i = 0; i < 60000 && scanner_->held() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(scanner_->held(), 1);
  ASSERT_EQ(testbed_->client.ip({"addr", "add", "192.168.77.11/24", "dev", "eth0"}), 0);
  EXPECT_EQ(code_of(LanHarness::wait(probe)), lan::kCodeNetworkChanged);
  LanHarness::wait_watcher_gone();
  EXPECT_FALSE(h.slot_present());
  scanner_->release();

  // A new session on the changed network works.
  scanner_->set_handler([](const FakeRequest&) { return document(sample_capabilities_xml()); });
  // A fresh session and ticket succeed after the change, so only the session that saw the change
  // is retired.
  auto [s2, ticket2] = prepare(h);
  auto again = h.run(lan::native_lan_probe, probe_args(s2, ticket2));
  EXPECT_TRUE(again.ok) << again.value.dump();
  ASSERT_EQ(testbed_->client.ip({"addr", "del", "192.168.77.11/24", "dev", "eth0"}), 0);
}

}  // namespace
}  // namespace veltaro::testing
