// Scan sessions end to end: the process works inside a client network
// namespace; a fake eSCL scanner answers from a second namespace across a
// veth pair. No traffic leaves the two namespaces.
#include <cstdlib>

#include "native_lan_harness.hpp"
#include "veltaro/core/native_lan/scan_commands.hpp"
#include "veltaro/core/system_sha256.hpp"
#include "veltaro/support/base64.hpp"
#include "veltaro/testing/fake_escl_scanner.hpp"
#include "veltaro/testing/netns.hpp"

namespace veltaro::testing {
namespace {

using namespace std::chrono_literals;
using Framing = FakeReply::Framing;

// A capabilities document with one platen profile: RGB24 colour, JPEG output and a maximum of 2550
// by 3508. Its resolution list defaults to a single 300 by 300 entry. Passing other
// DiscreteResolution elements replaces only that list, which the unsupported-profile case uses.
std::string capabilities(const std::string& resolutions =
                             "<scan:DiscreteResolution><scan:XResolution>300"
                             "</scan:XResolution><scan:YResolution>300</scan:YResolution>"
                             "</scan:DiscreteResolution>") {
  return R"(<?xml version="1.0" encoding="UTF-8"?>)"
         R"(<scan:ScannerCapabilities xmlns:scan="http://schemas.hp.com/imaging/escl/2011/05/03")"
         R"( xmlns:pwg="http://www.pwg.org/schemas/2010/12/sm"><scan:Platen><scan:PlatenInputCaps>)"
         "<scan:MaxWidth>2550</scan:MaxWidth><scan:MaxHeight>3508</scan:MaxHeight>"
         "<scan:SettingProfiles><scan:SettingProfile><scan:ColorModes><scan:ColorMode>RGB24</"
         "scan:ColorMode>"
         "</scan:ColorModes><scan:DocumentFormats><pwg:DocumentFormat>image/jpeg</"
         "pwg:DocumentFormat>"
         "<scan:DocumentFormatExt>image/jpeg</scan:DocumentFormatExt></scan:DocumentFormats>"
         "<scan:SupportedResolutions><scan:DiscreteResolutions>" +
         resolutions +
         "</scan:DiscreteResolutions></scan:SupportedResolutions></scan:SettingProfile>"
         "</scan:SettingProfiles></scan:PlatenInputCaps></scan:Platen></scan:ScannerCapabilities>";
}

// A text/xml reply with the default framing.
FakeReply xml_reply(std::string body) {
  FakeReply r;
  r.headers = {{"Content-Type", "text/xml"}};
  r.body = std::move(body);
  return r;
}

// A small baseline JPEG (structure only: the check does not decode).
std::string jpeg_page(std::size_t entropy = 64, std::uint16_t w = 100, std::uint16_t h = 80) {
  std::string p = "\xFF\xD8";
  // Appends one segment: 0xFF, the marker code, then a big-endian length that counts its own two
  // bytes plus the body. The 65-byte table body gives length 67, written as 0x00 0x43.
  auto seg = [&](unsigned char code, std::string body) {
    p += '\xFF';
    p += static_cast<char>(code);
    const auto len = body.size() + 2;
    p += static_cast<char>(len >> 8);
    p += static_cast<char>(len & 0xFF);
    p += body;
  };
  seg(0xE0, std::string("JFIF\0\1\1\0\0\1\0\1\0\0", 14));
  seg(0xDB, std::string(65, '\1'));
  // The frame header holds precision 8, then height and width as big-endian 16-bit values, then
  // one component. With the defaults this is the 100 by 80 page the job test expects.
  seg(0xC0, std::string{8, static_cast<char>(h >> 8), static_cast<char>(h & 0xFF),
                        static_cast<char>(w >> 8), static_cast<char>(w & 0xFF), 1, 1, 0x11, 0});
  seg(0xC4, std::string(20, '\0'));
  seg(0xDA, std::string("\1\1\0\0\x3F\0", 6));
  // Filler for the scan data. It holds no 0xFF byte, so no marker appears before the end marker.
  p += std::string(entropy, '\x55');
  p += "\xFF\xD9";
  // With no filler the frame comes to 138 bytes (2 + 18 + 69 + 13 + 24 + 10 + 2), so the default
  // page is 202 bytes.
  return p;
}

class ScanFlow : public ::testing::Test {
 protected:
  // One testbed for the whole process: the runtime's worker threads start
  // inside its client namespace and stay there.
  static void SetUpTestSuite() {
    // This guard makes setup run once per process. ScanJob inherits this hook, so it is called
    // again for that suite and must reuse the testbed, or the skip reason, from the first call.
    if (testbed_ || skip_reason_) return;
    if (auto why = netns_unavailable_reason()) {
      skip_reason_ = new std::string(*why);
      return;
    }
    testbed_ = new LanTestbed();
    if (!testbed_->ok()) {
      skip_reason_ = new std::string("could not wire the test namespaces");
      return;
    }
    if (!testbed_->client.enter_this_thread()) {
      skip_reason_ = new std::string("could not enter the client namespace");
      return;
    }
    scanner_ = new FakeEsclScanner(&testbed_->scanner, LanTestbed::kScannerAddress);
  }
  // Not run per suite. Only the global environment below calls it, after every suite, because the
  // runtime's threads stay in the client namespace for the whole process.
  static void TearDownTestbed() {
    delete scanner_;
    scanner_ = nullptr;
    enter_initial_namespace();
    delete testbed_;
    testbed_ = nullptr;
  }
  void SetUp() override {
    if (skip_reason_) GTEST_SKIP() << *skip_reason_;
    ASSERT_TRUE(scanner_->ok());
    // The default script for each test: the capabilities path gets the standard document, and
    // every other request gets a 404.
    scanner_->set_handler([](const FakeRequest& req) {
      if (req.target == "/eSCL/ScannerCapabilities") return xml_reply(capabilities());
      FakeReply r;
      r.status = 404;
      r.reason = "Not Found";
      return r;
    });
  }

  std::string target() const {
    return std::string(LanTestbed::kScannerAddress) + ":" + std::to_string(scanner_->port());
  }

  struct Scan {
    std::string id, generation;
    Json ids() const { return Json{{"operationId", id}, {"generation", generation}}; }
  };

  // A LAN session, a manual target at the fake scanner and a scan session
  // begun from it.
  Scan begin(LanHarness& h) {
    // One network watcher runs at a time: the last session's must be gone.
    LanHarness::wait_watcher_gone();
    auto lan_session = h.begin();
    auto m = h.manual(lan_session, target());
    EXPECT_TRUE(m.ok) << m.value.dump();
    // Ids are fresh canonical v4 strings. The generation stays empty until begin answers with one.
    Scan s{support::new_v4().canonical(), ""};
    auto a =
        h.sync(lan::native_scan_begin,
               Json{{"operationId", s.id},
                    {"discoveryOperationId", lan_session.id},
                    {"discoveryGeneration", lan_session.generation},
                    {"ticket", m.ok ? m.value["devices"][0]["ticket"].get<std::string>() : ""}});
    // A fresh begin must report the new state with no job possibly started. If begin fails, the
    // caller gets an empty generation, so later calls fail instead of crashing.
    EXPECT_TRUE(a.ok) << a.value.dump();
    if (a.ok) {
      EXPECT_EQ(a.value["status"], "new");
      EXPECT_EQ(a.value["jobMayHaveStarted"], false);
      s.generation = a.value["generation"].get<std::string>();
    }
    return s;
  }

  // preferredDpi is sent only when given. With none, the profile the first test expects targets
  // 300 dpi.
  shell::Answer prepare(LanHarness& h, const Scan& s, Json dpi = nullptr) {
    auto args = s.ids();
    if (!dpi.is_null()) args["preferredDpi"] = dpi;
    return h.run(lan::native_scan_prepare, std::move(args));
  }
  shell::Answer commit(LanHarness& h, const Scan& s, const std::string& ticket) {
    auto args = s.ids();
    args["prepareTicket"] = ticket;
    return h.run(lan::native_scan_commit, std::move(args));
  }
  shell::Answer status(LanHarness& h, const Scan& s) {
    return h.sync(lan::native_scan_status, s.ids());
  }

  // Counts POST requests logged from index from onward. The job submission is the only POST these
  // scripts answer, so zero means no job was sent.
  std::size_t posts_since(std::size_t from) const {
    auto reqs = scanner_->requests();
    std::size_t n = 0;
    for (std::size_t i = from; i < reqs.size(); ++i) n += reqs[i].method == "POST";
    return n;
  }

  // Creates a scan broker with the given timing and has the harness state manage it. The broker is
  // returned so a test can watch its slot.
  std::shared_ptr<lan::NativeScanBroker> add_scan(LanHarness& h, lan::ScanTiming t = {}) {
    auto b = std::make_shared<lan::NativeScanBroker>(t);
    h.state->manage(b);
    return b;
  }

  // The whole expected failure body. Tests compare the full value, so a failure carrying any other
  // field would not match.
  static Json error(std::string_view code, bool started = false) {
    return Json{{"code", code}, {"jobMayHaveStarted", started}};
  }

  static inline std::string* skip_reason_ = nullptr;
  static inline LanTestbed* testbed_ = nullptr;
  static inline FakeEsclScanner* scanner_ = nullptr;
};

// A global environment whose TearDown runs once after all suites. TestbedOwner derives from
// ScanFlow only so its using-declaration can expose the protected TearDownTestbed.
class TestbedCleanup : public ::testing::Environment {
 public:
  void TearDown() override { TestbedOwner::TearDownTestbed(); }
  struct TestbedOwner : ScanFlow {
    using ScanFlow::TearDownTestbed;
  };
};
// Registered during static initialisation, before the tests run; Google Test takes ownership of
// the environment.
[[maybe_unused]] auto* const kCleanup = ::testing::AddGlobalTestEnvironment(new TestbedCleanup);

// With submission closed, the whole flow sends one request: prepare fetches the capabilities once,
// and commit sends nothing and answers UNSUPPORTED. The prepared state survives a busy second
// prepare and a commit with a foreign ticket. The closed commit retires the session as failed with
// no job started. After that, reusing its ticket or reading a result is refused as an invalid
// operation.
TEST_F(ScanFlow, PrepareChoosesTheProfileAndTheClosedCommitSendsNothing) {
  LanHarness h({}, false);
  add_scan(h);
  const auto before = scanner_->requests().size();
  auto s = begin(h);
  auto p = prepare(h, s);
  ASSERT_TRUE(p.ok) << p.value.dump();
  std::vector<std::string> keys;
  for (auto it = p.value.begin(); it != p.value.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"operationId", "generation", "prepareTicket",
                                            "capabilitiesSha256", "profile", "remainingMs",
                                            "submitRemainingMs"}));
  const auto xml = capabilities();
  EXPECT_EQ(p.value["capabilitiesSha256"],
            core::sha256_hex({reinterpret_cast<const std::uint8_t*>(xml.data()), xml.size()}));
  EXPECT_EQ(p.value["profile"].dump(),
            R"({"dpi":300,"colorMode":"RGB24","documentFormatExt":true,"width":2550,"height":3508,)"
            R"("targetDpi":300,"reason":"exact","profileIndex":0})");
  // The submit window can never outlast the session's own remaining time.
  EXPECT_LE(p.value["submitRemainingMs"].get<std::uint64_t>(),
            p.value["remainingMs"].get<std::uint64_t>());
  EXPECT_EQ(status(h, s).value["status"], "prepared");

  // A second prepare is busy and leaves the prepared state alone.
  EXPECT_EQ(prepare(h, s).value, error("BUSY"));
  // A ticket of another form is refused and the session kept.
  EXPECT_EQ(commit(h, s, support::new_v4().canonical()).value, error("INVALID_OPERATION"));
  EXPECT_EQ(status(h, s).value["status"], "prepared");

  const auto ticket = p.value["prepareTicket"].get<std::string>();
  // The closed-submission checks below apply only when kScanSubmissionOpen is false; with it true
  // the test ends here.
  if constexpr (lan::kScanSubmissionOpen) GTEST_SKIP() << "submission stage open in this build";
  auto c = commit(h, s, ticket);
  EXPECT_FALSE(c.ok);
  EXPECT_EQ(c.value, error("UNSUPPORTED"));
  auto st = status(h, s);
  EXPECT_EQ(st.value["status"], "failed");
  EXPECT_EQ(st.value["jobMayHaveStarted"], false);
  EXPECT_EQ(commit(h, s, ticket).value, error("INVALID_OPERATION"));
  auto args = s.ids();
  args["resultTicket"] = support::new_v4().canonical();
  EXPECT_EQ(h.sync(lan::native_scan_read_result, args).value, error("INVALID_OPERATION"));
  EXPECT_EQ(posts_since(before), 0u);
  EXPECT_EQ(scanner_->requests().size(), before + 1);  // the prepare's one fetch
}

// Begin refuses a stale ticket and leaves the LAN session in place. It also refuses an upper-case
// id, refuses a second begin as busy, and refuses to reuse a cancelled id. Status reports an id it
// never saw as unknown and possibly started, and it refuses a malformed id.
TEST_F(ScanFlow, BeginRefusals) {
  LanHarness h({}, false);
  add_scan(h);
  auto lan_session = h.begin();
  auto m = h.manual(lan_session, target());
  ASSERT_TRUE(m.ok) << m.value.dump();
  const auto ticket = m.value["devices"][0]["ticket"].get<std::string>();
  auto args = [&](std::string id, std::string t) {
    return Json{{"operationId", std::move(id)},
                {"discoveryOperationId", lan_session.id},
                {"discoveryGeneration", lan_session.generation},
                {"ticket", std::move(t)}};
  };
  // A stale ticket: refused, and the LAN session stays.
  EXPECT_EQ(h.sync(lan::native_scan_begin,
                   args(support::new_v4().canonical(), support::new_v4().canonical()))
                .value,
            error("INVALID_OPERATION"));
  EXPECT_TRUE(h.slot_present());
  // An id in upper case is refused before anything is claimed.
  auto upper = support::new_v4().canonical();
  // The same id in upper case. Only the lower-case canonical form is accepted.
  for (auto& c : upper) c = static_cast<char>(toupper(c));
  EXPECT_EQ(h.sync(lan::native_scan_begin, args(upper, ticket)).value, error("INVALID_OPERATION"));

  const auto id = support::new_v4().canonical();
  auto a = h.sync(lan::native_scan_begin, args(id, ticket));
  ASSERT_TRUE(a.ok) << a.value.dump();
  Scan s{id, a.value["generation"].get<std::string>()};
  // A second begin while one is live is busy, before any claim.
  EXPECT_EQ(h.sync(lan::native_scan_begin, args(support::new_v4().canonical(), ticket)).value,
            error("BUSY"));

  // Cancel right after begin; the LAN session goes with it.
  auto c = h.sync(lan::native_scan_cancel, s.ids());
  EXPECT_EQ(c.value["status"], "cancelled");
  EXPECT_EQ(c.value["jobMayHaveStarted"], false);
  // The retired id cannot be begun again.
  EXPECT_EQ(h.sync(lan::native_scan_begin, args(id, ticket)).value, error("INVALID_OPERATION"));
  // Ids never seen read as possibly started; a malformed one is refused.
  auto unseen = h.sync(lan::native_scan_status,
                       Scan{support::new_v4().canonical(), support::new_v4().canonical()}.ids());
  EXPECT_EQ(unseen.value["status"], "unknown");
  EXPECT_EQ(unseen.value["jobMayHaveStarted"], true);
  EXPECT_EQ(h.sync(lan::native_scan_status, Scan{"x", s.generation}.ids()).value,
            error("INVALID_OPERATION"));
}

TEST_F(ScanFlow, PrepareFailuresRetireTheSession) {
  LanHarness h({}, false);
  lan::ScanTiming t;
  t.capabilities = 1500ms;
  add_scan(h, t);
  struct Case {
    const char* what;
    FakeReply reply;
    Json dpi;
    Json want;
    const char* status;
  };
  FakeReply slow = xml_reply(capabilities());
  slow.head_delay = 3000ms;
  FakeReply octet = xml_reply(capabilities());
  octet.headers = {{"Content-Type", "application/octet-stream"}};
  FakeReply bad_doc = xml_reply(
      "<ScannerCapabilities><PlatenInputCaps><MaxWidth>0</MaxWidth>"
      "</PlatenInputCaps></ScannerCapabilities>");
  FakeReply gzip = xml_reply(capabilities());
  gzip.headers.emplace_back("Content-Encoding", "gzip");
  FakeReply blank_before_colon = xml_reply(capabilities());
  blank_before_colon.headers.emplace_back("Content-Encoding ", "br");
  FakeReply status500 = xml_reply(capabilities());
  status500.status = 500;
  const std::vector<Case> cases = {
      {"dpi 24", xml_reply(capabilities()), 24, error("INVALID_DPI"), "cancelled"},
      {"slow answer", slow, nullptr, error("TIMEOUT"), "failed"},
      {"octet stream", octet, nullptr, error("INVALID_RESPONSE"), "failed"},
      {"gzip", gzip, nullptr, error("INVALID_RESPONSE"), "failed"},
      {"malformed head", blank_before_colon, nullptr, error("TRANSPORT"), "failed"},
      {"status 500", status500, nullptr, error("INVALID_RESPONSE"), "failed"},
      {"zero width", bad_doc, nullptr, error("INVALID_CAPABILITIES"), "failed"},
      {"no 300 within limits",
       xml_reply(capabilities("<scan:DiscreteResolution><scan:XResolution>9600"
                              "</scan:XResolution><scan:YResolution>9600</scan:YResolution>"
                              "</scan:DiscreteResolution>")),
       nullptr, error("UNSUPPORTED_PROFILE"), "failed"},
  };
  for (const auto& c : cases) {
    scanner_->set_handler([r = c.reply](const FakeRequest&) { return r; });
    auto s = begin(h);
    auto p = prepare(h, s, c.dpi);
    EXPECT_EQ(p.value, c.want) << c.what;
    EXPECT_EQ(status(h, s).value["status"], c.status) << c.what;
  }
}

// The scanner holds the fetch, so the prepare cannot end on its own, and the poll allows about a
// minute for the request to arrive. Cancel must answer cancelled at once, and the pending prepare
// must resolve as CANCELLED. The scanner is released only afterwards.
TEST_F(ScanFlow, CancelWhilePreparingEndsTheFetchPromptly) {
  LanHarness h({}, false);
  add_scan(h);
  FakeReply held = xml_reply(capabilities());
  held.hold = true;
  scanner_->set_handler([held](const FakeRequest&) { return held; });
  auto s = begin(h);
  auto fut = h.start(lan::native_scan_prepare, s.ids());
  for (int i = 0; i < 6000 && scanner_->held() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(scanner_->held(), 1);
  auto c = h.sync(lan::native_scan_cancel, s.ids());
  EXPECT_EQ(c.value["status"], "cancelled");
  ASSERT_EQ(fut.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(fut.get().value, error("CANCELLED"));
  scanner_->release();
}

// A 300 ms lifetime, with a poll that allows about five seconds. The lock check covers a lock
// attempt that yields nothing, in which case the loop just tries again.
TEST_F(ScanFlow, ExpiryRetiresALeftSession) {
  LanHarness h({}, false);
  lan::ScanTiming t;
  t.lifetime = 300ms;
  auto broker = add_scan(h, t);
  auto s = begin(h);
  // No scan command runs meanwhile: only the expiry task can empty the slot.
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    std::this_thread::sleep_for(10ms);
    auto l = broker->guarded().lock();
    gone = l && !(*l)->slot;
  }
  EXPECT_TRUE(gone);
  auto st = status(h, s);
  EXPECT_EQ(st.value["status"], "cancelled");
  EXPECT_EQ(st.value["jobMayHaveStarted"], false);
}

// While the window is in the background, a status lookup of the session and a cancel naming other
// ids both retire the live session. Returning to the foreground does not revive it: status keeps
// answering cancelled.
TEST_F(ScanFlow, ASessionWhoseWindowLeftTheForegroundIsRetiredOnAccess) {
  LanHarness h({}, false);
  auto broker = add_scan(h);
  auto slot_empty = [&] {
    auto l = broker->guarded().lock();
    return l && !(*l)->slot;
  };
  // By a status lookup of the session itself.
  auto s = begin(h);
  h.window->foreground = false;
  EXPECT_EQ(status(h, s).value["status"], "cancelled");
  EXPECT_TRUE(slot_empty());
  h.window->foreground = true;
  EXPECT_EQ(status(h, s).value["status"], "cancelled");

  // By a cancel naming other ids: those were never seen.
  auto t = begin(h);
  h.window->foreground = false;
  auto c = h.sync(lan::native_scan_cancel, Json{{"operationId", support::new_v4().canonical()},
                                                {"generation", support::new_v4().canonical()}});
  // The unseen ids still answer unknown, yet the call empties the slot because the window is not
  // in the foreground.
  EXPECT_EQ(c.value["status"], "unknown") << c.value.dump();
  EXPECT_TRUE(slot_empty());
  h.window->foreground = true;
  EXPECT_EQ(status(h, t).value["status"], "cancelled");
}

// ------------------------------------------------ with the submission stage

class ScanJob : public ScanFlow {
 protected:
  // Skipped at compile time when submission is closed. Otherwise the base setup and its default
  // script apply until script replaces them.
  void SetUp() override {
    if constexpr (!lan::kScanSubmissionOpen)
      GTEST_SKIP() << "submission stage closed in this build";
    ScanFlow::SetUp();
  }

  // Scripts the job answers: the Location given, the page reply.
  void script(std::string location, FakeReply page) {
    scanner_->set_handler([location, page](const FakeRequest& req) {
      if (req.target == "/eSCL/ScannerCapabilities") return xml_reply(capabilities());
      if (req.method == "POST" && req.target == "/eSCL/ScanJobs") {
        FakeReply r;
        r.status = 201;
        r.reason = "Created";
        r.headers = {{"Location", location}};
        return r;
      }
      if (req.target == "/eSCL/ScanJobs/job-7/NextDocument") return page;
      FakeReply r;
      r.status = 404;
      r.reason = "Not Found";
      return r;
    });
  }
  static FakeReply page_reply(std::string body) {
    FakeReply r;
    r.headers = {{"Content-Type", "image/jpeg"}};
    r.body = std::move(body);
    return r;
  }

  // A prepared session committed: the commit's answer.
  shell::Answer run_job(LanHarness& h, Scan& s, bool keep = false) {
    s = begin(h);
    auto p = prepare(h, s);
    EXPECT_TRUE(p.ok) << p.value.dump();
    auto c = commit(h, s, p.ok ? p.value["prepareTicket"].get<std::string>() : "");
    if (c.ok && !keep) {
      // A completed page holds the session until read: let it go.
      auto done = h.sync(lan::native_scan_cancel, s.ids());
      EXPECT_EQ(done.value["status"], "completed");
    }
    return c;
  }
};

TEST_F(ScanJob, WholeJobAndReadOnce) {
  LanHarness h({}, false);
  add_scan(h);
  const auto page = jpeg_page();
  script("/eSCL/ScanJobs/job-7", page_reply(page));
  Scan s;
  const auto before = scanner_->requests().size();
  auto c = run_job(h, s, true);
  ASSERT_TRUE(c.ok) << c.value.dump();
  EXPECT_EQ(c.value["width"], 100);
  EXPECT_EQ(c.value["height"], 80);
  EXPECT_EQ(c.value["byteLength"], page.size());
  auto reqs = scanner_->requests();
  // The four requests are the prepare fetch, a second capabilities fetch at commit, the job POST
  // and the page GET. The POST is therefore the third.
  ASSERT_EQ(reqs.size(), before + 4);  // prepare, revalidate, job, page
  EXPECT_EQ(reqs[before + 2].method, "POST");
  EXPECT_EQ(reqs[before + 2].header("Content-Type"), "text/xml");
  // rfind at position 0 checks that the body starts with the XML declaration and the ScanSettings
  // element.
  EXPECT_EQ(
      reqs[before + 2].body.rfind(R"(<?xml version="1.0" encoding="UTF-8"?><scan:ScanSettings)", 0),
      0u);
  EXPECT_EQ(status(h, s).value["status"], "completed");

  auto args = s.ids();
  args["resultTicket"] = c.value["resultTicket"];
  auto r1 = h.sync(lan::native_scan_read_result, args);
  ASSERT_TRUE(r1.ok) << r1.value.dump();
  EXPECT_EQ(
      r1.value["base64"],
      support::base64_encode({reinterpret_cast<const std::uint8_t*>(page.data()), page.size()}));
  EXPECT_EQ(r1.value["mimeType"], "image/jpeg");
  // The result can be read once. A second read with the same ticket answers UNKNOWN with a job
  // possibly started.
  EXPECT_EQ(h.sync(lan::native_scan_read_result, args).value, error("UNKNOWN", true));
}

TEST_F(ScanJob, LocationForms) {
  LanHarness h({}, false);
  add_scan(h);
  const std::string here = "http://" + target();
  struct Case {
    std::string location;
    bool ok;
  };
  // Accepted forms: an absolute path, a bare relative path with a trailing slash, and an absolute
  // URL built from this scanner's own target. Refused: two other absolute URLs, dot segments, a
  // path outside /eSCL/ScanJobs, and a query.
  const std::vector<Case> cases = {
      {"/eSCL/ScanJobs/job-7", true},
      {"ScanJobs/job-7/", true},
      {here + "/eSCL/ScanJobs/job-7", true},
      {"http://192.168.77.21:" + std::to_string(scanner_->port()) + "/eSCL/ScanJobs/job-7", false},
      {"http://127.0.0.1:" + std::to_string(scanner_->port()) + "/eSCL/ScanJobs/job-7", false},
      {"/eSCL/ScanJobs/../job-7", false},
      {"/eSCL/ScanJobs/..", false},
      {"/ScanJobs/job-7", false},
      {"/eSCL/ScanJobs/job-7?x", false},
  };
  for (const auto& c : cases) {
    script(c.location, page_reply(jpeg_page()));
    Scan s;
    auto a = run_job(h, s);
    EXPECT_EQ(a.ok, c.ok) << c.location << " " << a.value.dump();
    if (!c.ok) {
      // The job was submitted: every answer after says so.
      EXPECT_EQ(a.value, error("UNKNOWN", true)) << c.location;
      auto st = status(h, s);
      EXPECT_EQ(st.value["status"], "unknown");
      EXPECT_EQ(st.value["jobMayHaveStarted"], true);
    }
  }
}

// The page step has 2.5 s. A page with 200,000 filler bytes, sent in 1000-byte chunks after a 1 s
// delay, fits in it; a 5 s delay does not. Every refusal comes after the job POST, so it answers
// UNKNOWN with a job possibly started.
TEST_F(ScanJob, PageChecks) {
  LanHarness h({}, false);
  lan::ScanTiming t;
  t.page = 2500ms;
  add_scan(h, t);
  FakeReply slow = page_reply(jpeg_page(200'000));
  slow.framing = Framing::chunked;
  slow.chunk_size = 1000;
  slow.head_delay = 1000ms;  // slow, but inside the page step
  FakeReply too_slow = page_reply(jpeg_page());
  too_slow.head_delay = 5000ms;
  // Filler sized so the whole page is exactly kPageByteLimit bytes: the limit minus the 138-byte
  // frame of an empty page.
  const std::string at_limit = jpeg_page(lan::kPageByteLimit - jpeg_page(0).size());
  FakeReply over = page_reply(at_limit + "x");
  // A NUL byte follows the end marker, so the page no longer ends with it.
  FakeReply bad_marker = page_reply(jpeg_page() + std::string(1, '\0'));
  FakeReply short_body = page_reply(jpeg_page());
  // Content-Length promises 10 bytes more than are sent before the connection closes, so the body
  // comes up short.
  short_body.headers.emplace_back("Content-Length", std::to_string(jpeg_page().size() + 10));
  short_body.framing = Framing::close;
  FakeReply text = page_reply(jpeg_page());
  text.headers = {{"Content-Type", "text/html"}};
  struct Case {
    const char* what;
    FakeReply reply;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"slow page", slow, true},
      {"exactly 12 MiB", page_reply(at_limit), true},
      {"one byte over", over, false},
      {"trailing byte", bad_marker, false},
      {"page past its step", too_slow, false},
      {"short body", short_body, false},
      {"not a JPEG type", text, false},
  };
  for (const auto& c : cases) {
    script("/eSCL/ScanJobs/job-7", c.reply);
    Scan s;
    auto a = run_job(h, s);
    EXPECT_EQ(a.ok, c.ok) << c.what << " " << a.value.dump();
    if (!c.ok) {
      EXPECT_EQ(a.value, error("UNKNOWN", true)) << c.what;
    }
  }
}

}  // namespace
}  // namespace veltaro::testing
