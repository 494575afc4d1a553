// The ticketed print session driven through the scripted fake bridge on a
// manual clock: every phase, the status report rules, the content checks,
// the honesty rule once the print panel may have been shown, expiry,
// cancel and the page-facing texts.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "veltaro/core/native_print_ios.hpp"
#include "veltaro/core/system_sha256.hpp"
#include "veltaro/shell/app.hpp"
#include "veltaro/shell/state.hpp"
#include "veltaro/support/base64.hpp"
#include "veltaro/support/uuid.hpp"
#include "veltaro/testing/bridge/clocks.hpp"
#include "veltaro/testing/bridge/print_bridge.hpp"
#include "veltaro/testing/fake_window.hpp"

using namespace veltaro;
using namespace veltaro::core::native_print_ios;
using namespace std::chrono_literals;
using shell::Json;
using veltaro::testing::bridge::FakePrintBridge;
using veltaro::testing::bridge::ManualClock;
using veltaro::testing::bridge::PrintCall;
using veltaro::testing::bridge::SettableHostClock;
using S = FakePrintBridge::S;
using Code = PrintErrorCode;

namespace {

using Body = rt::Task<void> (*)(shell::Invoke);

// A BeginRequest carries no key yet, so its operation id and generation are paired into one here;
// every other request already holds the key a scripted reply must echo for the session to accept
// it.
WireKey key_of(const PrintRequest& r) {
  return std::visit(
      [](const auto& v) -> WireKey {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, BeginRequest>) {
          return {v.operation_id, v.generation};
        } else {
          return v.key;
        }
      },
      r);
}

// Builds exactly n bytes: the nine-byte "%PDF-1.7\n" header, 'x' filler, then tail. For example,
// pdf(400) is 9 header bytes, 385 x's and the 6-byte "%%EOF\n". The header stays whole only when n
// is at least tail.size() + 9.
std::string pdf(std::size_t n, std::string_view tail = "%%EOF\n") {
  std::string s = "%PDF-1.7\n";
  s.resize(n - tail.size(), 'x');
  s += tail;
  return s;
}
// Standard base64 with its '=' padding kept, which the missing-padding case below relies on when
// it cuts the last two characters.
std::string b64(std::string_view s) {
  return support::base64_encode({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}
// The hex SHA-256 that both PrintMetadata and the prepare request carry for the content.
std::string sha(std::string_view s) {
  return core::sha256_hex({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

// The late output reaches the session on the bridge's task, after the
// held call has answered: poll briefly for what it changes.
bool eventually(const std::function<bool()>& done) {
  // The wait is in real time, not on the manual clock: 2000 rounds of 1 ms, so at least about two
  // seconds before it gives up.
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// The message is left empty. As the bridge-text test shows, a record's message follows from its
// code, so this still equals what a command answers.
Json error(Code code, bool may = false) { return print_error_record(PrintError{code, {}, may}); }

// Each test builds its own Harness. It holds one broker wired to the scripted bridge and both
// clocks, stored in a fresh state store where every command looks it up.
struct Harness {
  // Drives step deadlines and session expiry. It moves only when a test advances it.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  // The host reading used for the begin's host deadline. A reading of 7,000,000,000 ns gives
  // "187000000000", which is 180 s later.
  std::shared_ptr<SettableHostClock> host = std::make_shared<SettableHostClock>();
  std::shared_ptr<FakePrintBridge> bridge = std::make_shared<FakePrintBridge>();
  std::shared_ptr<PrintBroker> broker;
  std::shared_ptr<shell::StateStore> state = std::make_shared<shell::StateStore>();
  std::shared_ptr<shell::AppContext> context = std::make_shared<shell::AppContext>();

  // The bridge's sleeper is the manual clock's, so bridge-side waits also move only with
  // advance(). The teacher identifier is the edition the commands accept; another one answers
  // Unsupported.
  Harness() {
    broker = test::make_print_broker(bridge, host,
                                     {clock, core::native_mobile_wait::WAIT_RECHECK_TICK}, true);
    state->manage(std::make_shared<NativeIOSPrintBroker>(NativeIOSPrintBroker{broker}));
    context->identifier = std::string(kTeacherIdentifier);
    bridge->calls->set_sleeper(clock->sleeper());
  }

  // Spawns the command detached and returns its future, so a test can act while the command waits
  // on a held or silent bridge call. The window label "main" is accepted, while "second" is
  // refused.
  std::future<shell::Answer> start(Body body, Json args, std::string label = "main") {
    auto answer = std::make_shared<std::promise<shell::Answer>>();
    auto f = answer->get_future();
    shell::Invoke inv;
    inv.command = "cmd";
    inv.args = std::move(args);
    inv.window = std::make_shared<veltaro::testing::FakeWindow>(std::move(label));
    inv.state = state;
    inv.context = context;
    inv.resolver = std::make_shared<shell::Resolver>(
        [answer](shell::Answer a) { answer->set_value(std::move(a)); });
    rt::spawn_detached(body(std::move(inv)));
    return f;
  }
  // get() waits on the future in real time, independent of the manual clock.
  static shell::Answer get(std::future<shell::Answer>& f) {
    // Generous: only a lost answer reaches it, and the large-content cases
    // are slow on a loaded machine or under sanitizers.
    if (f.wait_for(300s) != std::future_status::ready) throw std::runtime_error("no answer");
    return f.get();
  }
  // For steps whose bridge replies are already scripted, so the answer arrives without the test
  // stepping in.
  shell::Answer call(Body body, Json args, std::string label = "main") {
    auto f = start(body, std::move(args), std::move(label));
    return get(f);
  }

  // --- scripts
  void reserve() {
    // Scripts the next bridge call to grant the begin: a version-1 reservation echoing the
    // request's operation id, generation and host deadline.
    bridge->calls->then(S::compute([](PrintCall& c) -> PrintOutcome {
      const auto& b = std::get<BeginRequest>(c.request);
      return write_print_reservation({1, {b.operation_id, b.generation}, b.host_deadline});
    }));
  }
  // Scripts a preparation reply carrying the given phase and the request's own key.
  void preparation(PrintPhase phase = PrintPhase::Preparing) {
    bridge->calls->then(S::compute([phase](PrintCall& c) -> PrintOutcome {
      return write_print_preparation({1, key_of(c.request), phase});
    }));
  }
  // Each status command consumes one such scripted report. The ticket and metadata may be absent,
  // and may is the reply's claim that the job may have been submitted.
  void report(PrintPhase phase, std::optional<std::string> ticket,
              std::optional<PrintMetadata> metadata, bool may) {
    bridge->calls->then(S::compute([=](PrintCall& c) -> PrintOutcome {
      return write_print_wire_status({1, key_of(c.request), phase, ticket, metadata, may});
    }));
  }
  // accepted=false scripts a refused presentation, which the present tests expect to end as
  // unknown.
  void presentation(bool accepted, bool may = false) {
    bridge->calls->then(S::compute([=](PrintCall& c) -> PrintOutcome {
      Json j = write_print_presentation({1, key_of(c.request), accepted});
      if (may) j["mayHaveSubmitted"] = true;  // what a late claim looks like
      return j;
    }));
  }

  // --- steps of the page
  struct Session {
    // The generation is the one the begin reply assigned. The ticket is empty until a Prepared
    // report hands one out.
    std::string id, generation;
    std::string content;  // the PDF prepared
    std::string ticket;
    // The three fields every command after begin needs. Passing another version lets a test check
    // refusal.
    Json ids(int version = 1) const {
      return Json{{"version", version}, {"operationId", id}, {"generation", generation}};
    }
    // Adds one string field to the ids, such as contentBase64 for prepare or ticket for present.
    Json with(const char* key, std::string value) const {
      Json j = ids();
      j[key] = std::move(value);
      return j;
    }
    // Size and digest always follow content. Page counts of 0 and 1001 are refused, so the default
    // of 3 sits inside the accepted range.
    PrintMetadata metadata(std::uint64_t pages = 3) const {
      return {content.size(), sha(content), pages};
    }
  };
  // Uses a fresh v4 operation id. A failed begin throws, so a broken setup stops the test instead
  // of reading as an assertion.
  Session begin() {
    reserve();
    auto a = call(native_ios_print_begin,
                  Json{{"version", 1}, {"operationId", support::new_v4().canonical()}});
    if (!a.ok) throw std::runtime_error("begin: " + a.value.dump());
    return {a.value["operationId"], a.value["generation"], {}, {}};
  }
  // Makes three bridge calls (begin, prepare and one status reporting Prepared with a fresh ticket
  // and matching metadata). That is why a following present is the fourth call the never-answering
  // present case waits for.
  Session prepared(std::string content = pdf(400)) {
    auto s = begin();
    s.content = std::move(content);
    preparation();
    auto p = call(native_ios_print_prepare, s.with("contentBase64", b64(s.content)));
    if (!p.ok) throw std::runtime_error("prepare: " + p.value.dump());
    s.ticket = support::new_v4().canonical();
    report(PrintPhase::Prepared, s.ticket, s.metadata(), false);
    auto st = call(native_ios_print_status, s.ids());
    if (!st.ok) throw std::runtime_error("status: " + st.value.dump());
    return s;
  }
  // Ends with the held ticket accepted. From here the session may have submitted a job.
  Session presented() {
    auto s = prepared();
    presentation(true);
    auto p = call(native_ios_print_present, s.with("ticket", s.ticket));
    if (!p.ok) throw std::runtime_error("present: " + p.value.dump());
    return s;
  }
  // Returns the answer's value whether it is a receipt or an error record.
  Json status(const Session& s) { return call(native_ios_print_status, s.ids()).value; }
  // The session's receipt without a bridge step: cancel ends a live
  // session, and answers an ended one with its last receipt.
  Json last_receipt(const Session& s) { return call(native_ios_print_cancel, s.ids()).value; }
};

// Walks every phase in order and checks each answer in full, including the bridge request that
// each step sent.
TEST(PrintSession, APdfRunsFromBeginToTheSystemsReportOfCompletion) {
  Harness h;
  // With the host at 7e9 ns, the begin's deadline is 7e9 + 180e9 ns, written as a decimal string.
  // remainingMs is 180000 because the manual clock has not moved.
  h.host->set(7'000'000'000ULL);
  const std::string id = support::new_v4().canonical();
  h.reserve();
  auto begun = h.call(native_ios_print_begin, Json{{"version", 1}, {"operationId", id}});
  ASSERT_TRUE(begun.ok) << begun.value.dump();
  // The first recorded bridge call is the begin, and its generation names the session from now on.
  const auto b = std::get<BeginRequest>(h.bridge->calls->calls().at(0).request);
  EXPECT_EQ(b.operation_id, id);
  EXPECT_EQ(b.host_deadline, "187000000000");
  EXPECT_EQ(begun.value, (Json{{"version", 1},
                               {"operationId", id},
                               {"generation", b.generation},
                               {"remainingMs", 180000}}));
  Harness::Session s{id, b.generation, pdf(2000), {}};

  h.preparation();
  auto prep = h.call(native_ios_print_prepare, s.with("contentBase64", b64(s.content)));
  ASSERT_TRUE(prep.ok) << prep.value.dump();
  EXPECT_EQ(prep.value["phase"], "preparing");
  // The second call is the prepare. It carries the same base64 text, the content's digest and the
  // session's key.
  const auto p = std::get<PrepareRequest>(h.bridge->calls->calls().at(1).request);
  EXPECT_EQ(p.content_base64, b64(s.content));
  EXPECT_EQ(p.sha256, sha(s.content));
  EXPECT_EQ(p.key, (WireKey{id, b.generation}));

  // A Preparing report without a ticket or metadata is consistent, so the phase simply stays
  // "preparing".
  h.report(PrintPhase::Preparing, std::nullopt, std::nullopt, false);
  EXPECT_EQ(h.status(s)["phase"], "preparing");
  s.ticket = support::new_v4().canonical();
  h.report(PrintPhase::Prepared, s.ticket, s.metadata(), false);
  Json prepared = h.status(s);
  EXPECT_EQ(prepared, (Json{{"version", 1},
                            {"operationId", id},
                            {"generation", b.generation},
                            {"phase", "prepared"},
                            {"ticket", s.ticket},
                            {"metadata", write_print_metadata(s.metadata())},
                            {"mayHaveSubmitted", false},
                            {"remainingMs", 180000}}));

  h.presentation(true);
  auto presented = h.call(native_ios_print_present, s.with("ticket", s.ticket));
  ASSERT_TRUE(presented.ok) << presented.value.dump();
  // Once presented, the ticket is withdrawn and mayHaveSubmitted turns true, even though no status
  // has reported anything yet.
  EXPECT_EQ(presented.value["phase"], "presenting");
  EXPECT_EQ(presented.value["ticket"], nullptr);
  EXPECT_EQ(presented.value["mayHaveSubmitted"], true);
  EXPECT_EQ(std::get<PresentRequest>(h.bridge->calls->calls().back().request).ticket, s.ticket);

  h.report(PrintPhase::Presenting, std::nullopt, s.metadata(), true);
  EXPECT_EQ(h.status(s)["phase"], "presenting");
  // Only 1 s of the 180 s has passed, yet the completed session reports remainingMs 0 because it
  // has ended.
  h.clock->advance(1s);
  h.host->advance_ns(1'000'000'000ULL);
  h.report(PrintPhase::SystemReportedCompleted, std::nullopt, s.metadata(), true);
  Json done = h.status(s);
  EXPECT_EQ(done["phase"], "systemReportedCompleted");
  EXPECT_EQ(done["remainingMs"], 0);
  EXPECT_EQ(done["metadata"], write_print_metadata(s.metadata()));
  // A finished session answers cancel with its last receipt.
  EXPECT_EQ(h.last_receipt(s), done);
}

// ----------------------------------------------------- status report rules

TEST(PrintSession, StatusReportsThatCannotBeTrustedEndTheSession) {
  // after_present chooses whether the bad report arrives on a prepared or a presented session.
  // ends_as is the phase its last receipt must show.
  struct Case {
    const char* what;
    bool after_present;
    std::function<void(Harness&, const Harness::Session&)> script;
    const char* ends_as;
  };
  using P = PrintPhase;
  // Before present, most bad reports end the session as "failed". Once a submission may have
  // happened, through the present or the platform's own claim, they end as "unknown".
  const Case cases[] = {
      {"prepared without a ticket", false,
       [](Harness& h, const auto& s) { h.report(P::Prepared, std::nullopt, s.metadata(), false); },
       "failed"},
      {"preparing with a ticket", false,
       [](Harness& h, const auto& s) { h.report(P::Preparing, s.ticket, std::nullopt, false); },
       "failed"},
      {"going back to preparing", false,
       [](Harness& h, const auto&) { h.report(P::Preparing, std::nullopt, std::nullopt, false); },
       "failed"},
      {"another ticket than the one held", false,
       [](Harness& h, const auto& s) {
         h.report(P::Prepared, support::new_v4().canonical(), s.metadata(), false);
       },
       "failed"},
      // Refused, yet the claim itself is kept: the platform said so.
      {"a submission claimed before present", false,
       [](Harness& h, const auto& s) { h.report(P::Failed, std::nullopt, s.metadata(), true); },
       "unknown"},
      {"presenting before present", false,
       [](Harness& h, const auto& s) {
         h.report(P::Presenting, std::nullopt, s.metadata(), false);
       },
       "failed"},
      {"no pages", false,
       [](Harness& h, const auto& s) { h.report(P::Prepared, s.ticket, s.metadata(0), false); },
       "failed"},
      {"1001 pages", false,
       [](Harness& h, const auto& s) { h.report(P::Prepared, s.ticket, s.metadata(1001), false); },
       "failed"},
      {"metadata changed", false,
       [](Harness& h, const auto& s) { h.report(P::Prepared, s.ticket, s.metadata(4), false); },
       "failed"},
      {"another digest", false,
       [](Harness& h, const auto& s) {
         auto m = s.metadata();
         m.sha256 = sha("other");
         h.report(P::Prepared, s.ticket, m, false);
       },
       "failed"},
      {"unknown without a claim", true,
       [](Harness& h, const auto&) { h.report(P::Unknown, std::nullopt, std::nullopt, false); },
       "unknown"},
      {"completed without metadata", true,
       [](Harness& h, const auto&) {
         h.report(P::SystemReportedCompleted, std::nullopt, std::nullopt, true);
       },
       "unknown"},
      {"version 2", true,
       [](Harness& h, const auto& s) {
         // Builds a valid status and then overwrites its version, so only the version makes it
         // untrustworthy.
         h.bridge->calls->then(S::compute([&s](PrintCall& c) -> PrintOutcome {
           auto j = write_print_wire_status(
               {1, key_of(c.request), P::Presenting, {}, s.metadata(), true});
           j["version"] = 2;
           return j;
         }));
       },
       "unknown"},
      {"a key of another session", true,
       [](Harness& h, const auto& s) {
         // A fixed reply with the right operation id but a fresh generation, so the key names
         // another session.
         h.bridge->calls->then(S::answer(write_print_wire_status(
             {1, {s.id, support::new_v4().canonical()}, P::Presenting, {}, s.metadata(), true})));
       },
       "unknown"},
  };
  // Each case gets a fresh Harness so that scripts and sessions never carry over.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    auto s = c.after_present ? h.presented() : h.prepared();
    c.script(h, s);
    auto a = h.call(native_ios_print_status, s.ids());
    // An untrustworthy report answers InvalidResponse, with mayHaveSubmitted true exactly when the
    // session ends as unknown. The receipt drops the ticket, and exactly one native cancel is
    // sent.
    const bool may = std::string_view(c.ends_as) == "unknown";
    EXPECT_EQ(a.value, error(Code::InvalidResponse, may));
    Json last = h.last_receipt(s);
    EXPECT_EQ(last["phase"], c.ends_as);
    EXPECT_EQ(last["mayHaveSubmitted"], may);
    EXPECT_EQ(last["ticket"], nullptr);
    EXPECT_EQ(h.bridge->cancels->call_count(), 1u);
  }
}

// Unlike the cases above, a stale Prepared report after present is not an error. It is ignored, so
// the phase stays "presenting" and no ticket comes back.
TEST(PrintSession, AfterPresentAStalePreparedReportIsKeptOutAndAFailureReadsUnknown) {
  Harness h;
  auto s = h.presented();
  h.report(PrintPhase::Prepared, s.ticket, s.metadata(), false);
  Json stale = h.status(s);
  EXPECT_EQ(stale["phase"], "presenting");
  EXPECT_EQ(stale["ticket"], nullptr);

  // After present, a Failed report cannot rule out a submitted job. It therefore reads as unknown
  // with mayHaveSubmitted true, no metadata and no time left.
  h.report(PrintPhase::Failed, std::nullopt, std::nullopt, false);
  Json failed = h.status(s);
  EXPECT_EQ(failed["phase"], "unknown");
  EXPECT_EQ(failed["mayHaveSubmitted"], true);
  EXPECT_EQ(failed["ticket"], nullptr);
  EXPECT_EQ(failed["metadata"], nullptr);
  EXPECT_EQ(failed["remainingMs"], 0);
}

// --------------------------------------------------------------- prepare

TEST(PrintSession, PrepareChecksTheContentAtItsEdges) {
  // "%%EOF" followed only by CR, LF and spaces counts as a proper end.
  const std::string near_eof = pdf(3000, "%%EOF\r\n  \n");
  // The 1025 bytes after "%%EOF" end in a non-space, putting the marker more than 1024 bytes from
  // the end.
  std::string far_eof = pdf(3000, "%%EOF");
  far_eof.resize(far_eof.size() + 1025, ' ');
  far_eof.back() = 'x';
  // 301 is 3·100+1, so the last group encodes one byte as two symbols plus "==". Its second symbol
  // has four spare bits, and either R or S leaves some of them set.
  std::string stray = b64(pdf(301));  // 301 bytes end "xx==": the second x carries spare bits
  stray[stray.size() - 3] = stray[stray.size() - 3] == 'R' ? 'S' : 'R';
  struct Case {
    const char* what;
    std::string text;
    bool passes;
  };
  // Prepare passes at exactly kMaxPdfBytes and fails one byte over. Each refusal ends the session
  // as failed.
  const Case cases[] = {
      {"%%EOF then CR, LF and spaces", b64(near_eof), true},
      {"%%EOF more than 1024 bytes before the end", b64(far_eof), false},
      {"missing final padding", b64(pdf(301)).substr(0, b64(pdf(301)).size() - 2), false},
      {"stray bits in the last symbol", stray, false},
      {"not a PDF", b64("%PDX-" + pdf(100).substr(5)), false},
      {"empty", "", false},
      {"32 MiB", b64(pdf(kMaxPdfBytes)), true},
      {"32 MiB and a byte", b64(pdf(kMaxPdfBytes + 1)), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    auto s = h.begin();
    h.preparation();
    auto a = h.call(native_ios_print_prepare, s.with("contentBase64", c.text));
    if (c.passes) {
      EXPECT_TRUE(a.ok) << a.value.dump();
      EXPECT_EQ(a.value["phase"], "preparing");
    } else {
      EXPECT_EQ(a.value, error(Code::InvalidRequest));
      EXPECT_EQ(h.last_receipt(s)["phase"], "failed");
      // Refused content never reaches the bridge.
      EXPECT_EQ(h.bridge->calls->call_count(), 1u);  // the begin only
    }
  }
}

// A session takes one prepare only. The second is refused and fails the session even though it
// already holds a ticket.
TEST(PrintSession, ASecondPrepareIsRefusedAndEndsTheSession) {
  Harness h;
  auto s = h.prepared();
  auto a = h.call(native_ios_print_prepare, s.with("contentBase64", b64(pdf(100))));
  EXPECT_EQ(a.value, error(Code::InvalidRequest));
  EXPECT_EQ(h.last_receipt(s)["phase"], "failed");
}

// --------------------------------------------------------------- present

TEST(PrintSession, PresentWithTheWrongTicketFailsAndARefusedPresentationIsUnknown) {
  {
    // A wrong ticket is refused before any presentation, so nothing can have been submitted and
    // the session ends as failed.
    Harness h;
    auto s = h.prepared();
    EXPECT_EQ(
        h.call(native_ios_print_present, s.with("ticket", support::new_v4().canonical())).value,
        error(Code::InvalidRequest));
    EXPECT_EQ(h.last_receipt(s)["phase"], "failed");
  }
  {
    Harness h;
    auto s = h.prepared();
    // A refused presentation still ends as unknown with the claim set, since the panel may have
    // been shown.
    h.presentation(false);
    EXPECT_EQ(h.call(native_ios_print_present, s.with("ticket", s.ticket)).value,
              error(Code::InvalidResponse, true));
    Json last = h.last_receipt(s);
    EXPECT_EQ(last["phase"], "unknown");
    EXPECT_EQ(last["mayHaveSubmitted"], true);
  }
  {
    // The bridge never answers: the step's deadline ends it, as unknown.
    Harness h;
    auto s = h.prepared();
    h.bridge->calls->then(S::never());
    auto present = h.start(native_ios_print_present, s.with("ticket", s.ticket));
    // Waits for the fourth call, the present. Advancing by kPrintStepBound then expires the step
    // with mayHaveSubmitted true.
    ASSERT_TRUE(h.bridge->calls->wait_calls(4));
    h.clock->advance(kPrintStepBound);
    EXPECT_EQ(Harness::get(present).value, error(Code::Expired, true));
    EXPECT_EQ(h.last_receipt(s)["phase"], "unknown");
  }
}

// Cancel after present cannot say "cancelled": the receipt is unknown with the claim set. The
// native cancel still names the session's operation id and generation.
TEST(PrintSession, CancelAfterPresentSaysTheJobMayHaveBeenSubmitted) {
  Harness h;
  auto s = h.presented();
  Json r = h.call(native_ios_print_cancel, s.ids()).value;
  EXPECT_EQ(r["phase"], "unknown");
  EXPECT_EQ(r["mayHaveSubmitted"], true);
  EXPECT_EQ(r["remainingMs"], 0);
  ASSERT_TRUE(h.bridge->cancels->wait_calls(1));
  EXPECT_EQ(std::get<CancelRequest>(h.bridge->cancels->calls().at(0).request).key,
            (WireKey{s.id, s.generation}));
}

// ------------------------------------------------------ ids and versions

TEST(PrintSession, VersionsAndIdsThatNameNothing) {
  Harness h;
  auto s = h.presented();
  // A wrong version is refused as InvalidRequest. For the presented session the error still
  // carries the claim, while the begin with version 2 has none to carry.
  EXPECT_EQ(h.call(native_ios_print_status, s.ids(2)).value, error(Code::InvalidRequest, true));
  EXPECT_EQ(h.call(native_ios_print_begin,
                   Json{{"version", 2}, {"operationId", support::new_v4().canonical()}})
                .value,
            error(Code::InvalidRequest));

  // Fresh ids that name no session get a synthesized unknown receipt from both status and cancel,
  // with the claim set and no time left.
  const std::string a = support::new_v4().canonical(), b = support::new_v4().canonical();
  const Json unknown{
      {"version", 1},      {"operationId", a},    {"generation", b},          {"phase", "unknown"},
      {"ticket", nullptr}, {"metadata", nullptr}, {"mayHaveSubmitted", true}, {"remainingMs", 0}};
  const Json ids{{"version", 1}, {"operationId", a}, {"generation", b}};
  EXPECT_EQ(h.call(native_ios_print_status, ids).value, unknown);
  EXPECT_EQ(h.call(native_ios_print_cancel, ids).value, unknown);
  // The upper-cased copy is refused as a bad request instead of treated as an unknown session, so
  // ids must arrive in canonical() form.
  std::string upper = a;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(h.call(native_ios_print_status,
                   Json{{"version", 1}, {"operationId", upper}, {"generation", b}})
                .value,
            error(Code::InvalidRequest));
}

TEST(PrintSession, EveryCommandRefusesAnotherWindowAndAnotherEdition) {
  // Carries every field any of the six commands reads, so only the window and the edition can
  // decide the answer.
  const Json ids{{"version", 1},
                 {"operationId", support::new_v4().canonical()},
                 {"generation", support::new_v4().canonical()},
                 {"ticket", support::new_v4().canonical()},
                 {"contentBase64", b64(pdf(100))}};
  // A second window is refused as InvalidRequest, and another edition answers Unsupported. In both
  // cases no bridge call is made.
  for (Body body : {native_ios_print_capabilities, native_ios_print_begin, native_ios_print_prepare,
                    native_ios_print_status, native_ios_print_present, native_ios_print_cancel}) {
    Harness h;
    EXPECT_EQ(h.call(body, ids, "second").value, error(Code::InvalidRequest));
    h.context->identifier = "com.kestrix.veltaro.student";
    EXPECT_EQ(h.call(body, ids).value, error(Code::Unsupported));
    EXPECT_EQ(h.bridge->calls->call_count(), 0u);
  }
}

// ------------------------------------------------------ time and the host

TEST(PrintSession, AHostClockThatStopsOrGoesBackEndsTheSessionAsExpired) {
  // Each reading is set after begin. Both are treated as a stopped or backward host clock, which
  // expires the session. Nothing had been presented, so no claim is made.
  for (std::uint64_t reading : {std::uint64_t{0}, std::uint64_t{999'999'999}}) {
    Harness h;
    auto s = h.begin();
    h.host->set(reading);
    auto a = h.call(native_ios_print_prepare, s.with("contentBase64", b64(pdf(100))));
    EXPECT_EQ(a.value, error(Code::Expired));
    EXPECT_EQ(h.last_receipt(s)["phase"], "expired");
  }
  Harness h;
  auto s = h.presented();
  // The same rule after present ends the session as unknown, with the Expired answer carrying the
  // claim.
  h.host->set(1);
  EXPECT_EQ(h.call(native_ios_print_status, s.ids()).value, error(Code::Expired, true));
  EXPECT_EQ(h.last_receipt(s)["phase"], "unknown");
}

// Only one session lives at a time, so a second begin is Busy. After 180 s of manual time the
// session expires and its native cancel is sent.
TEST(PrintSession, ABeginWhileLiveIsBusyAndTheExpiredSessionIsReplaced) {
  Harness h;
  auto s = h.begin();
  EXPECT_EQ(h.call(native_ios_print_begin,
                   Json{{"version", 1}, {"operationId", support::new_v4().canonical()}})
                .value,
            error(Code::Busy));
  h.clock->advance(180s);
  ASSERT_TRUE(h.bridge->cancels->wait_calls(1));
  EXPECT_EQ(h.last_receipt(s)["phase"], "expired");
  // The host clock is moved by the same 180 s before the next begin.
  h.host->advance_ns(180'000'000'000ULL);
  auto next = h.begin();
  EXPECT_NE(next.id, s.id);
  // The old ids name nothing now.
  EXPECT_EQ(h.call(native_ios_print_cancel, s.ids()).value["phase"], "unknown");
  EXPECT_EQ(h.call(native_ios_print_cancel, next.ids()).value["phase"], "cancelled");
}

// The begin expires while the bridge holds its call. When the reservation finally arrives, its
// generation is still used to cancel that session natively.
TEST(PrintSession, ABeginReplyAfterTheBeginGaveUpStillNamesTheSessionForItsCancel) {
  Harness h;
  auto held = h.bridge->calls->then_hold();
  const std::string id = support::new_v4().canonical();
  auto begin = h.start(native_ios_print_begin, Json{{"version", 1}, {"operationId", id}});
  ASSERT_TRUE(held->wait_called());
  h.clock->advance(kPrintStepBound);
  EXPECT_EQ(Harness::get(begin).value, error(Code::Expired));
  const std::string generation = support::new_v4().canonical();
  held->complete(write_print_reservation(
      {1, {id, generation}, std::get<BeginRequest>(held->call().request).host_deadline}));
  ASSERT_TRUE(h.bridge->cancels->wait_calls(1));
  EXPECT_EQ(std::get<CancelRequest>(h.bridge->cancels->calls().at(0).request).key,
            (WireKey{id, generation}));
  // The session stays as the step left it.
  EXPECT_EQ(h.last_receipt({id, generation, {}, {}})["phase"], "expired");
}

// Cancel wins while a status call is held: the status answers Cancelled. A later reply claiming
// submission still turns the ended session unknown without a second native cancel.
TEST(PrintSession, ALateClaimOfSubmissionTurnsAnEndedSessionUnknown) {
  Harness h;
  auto s = h.prepared();
  auto held = h.bridge->calls->then_hold();
  auto status = h.start(native_ios_print_status, s.ids());
  ASSERT_TRUE(held->wait_called());
  EXPECT_EQ(h.call(native_ios_print_cancel, s.ids()).value["phase"], "cancelled");
  EXPECT_EQ(Harness::get(status).value, error(Code::Cancelled));
  // The platform's answer comes after its command stopped waiting.
  held->complete(write_print_wire_status(
      {1, {s.id, s.generation}, PrintPhase::Presenting, std::nullopt, s.metadata(), true}));
  ASSERT_TRUE(held->wait_answered());
  ASSERT_TRUE(eventually([&] { return h.last_receipt(s)["phase"] == "unknown"; }));
  Json last = h.last_receipt(s);
  EXPECT_EQ(last["mayHaveSubmitted"], true);
  EXPECT_EQ(h.bridge->cancels->call_count(), 1u);
}

// Switching the broker's beta flag off makes the next status end the session as cancelled and send
// its native cancel.
TEST(PrintSession, StatusWithTheSessionSwitchedOffCancelsIt) {
  Harness h;
  auto s = h.prepared();
  test::set_beta_enabled(*h.broker, false);
  Json r = h.status(s);
  EXPECT_EQ(r["phase"], "cancelled");
  EXPECT_EQ(r["remainingMs"], 0);
  EXPECT_TRUE(h.bridge->cancels->wait_calls(1));
}

// The bridge's own message is replaced by the fixed page text for the code. The unavailable code
// maps to this exact text.
TEST(PrintSession, TheBridgesOwnTextNeverReachesThePage) {
  Harness h;
  auto s = h.begin();
  h.bridge->calls->then(
      S::error(PrintError{Code::Unavailable, "UIPrintInteractionController: -42", false}));
  auto a = h.call(native_ios_print_prepare, s.with("contentBase64", b64(pdf(100))));
  EXPECT_EQ(a.value, (Json{{"code", "unavailable"},
                           {"message", "系统打印服务当前不可用"},
                           {"mayHaveSubmitted", false}}));
}

// The cast yields codes the error table does not list. Such a bridge error is treated as an
// untrustworthy answer and fails the session.
TEST(PrintSession, ABridgeErrorCodeOutsideTheTableIsAnAnswerThatCannotBeTrusted) {
  for (int code : {7, 50, 255}) {
    SCOPED_TRACE(code);
    Harness h;
    auto s = h.begin();
    h.bridge->calls->then(S::error(PrintError{static_cast<Code>(code), "x", false}));
    auto prep = h.call(native_ios_print_prepare, s.with("contentBase64", b64(pdf(400))));
    EXPECT_EQ(prep.value, error(Code::InvalidResponse));
    EXPECT_EQ(h.last_receipt(s)["phase"], "failed");
  }
}

// A bridge error carrying the claim ends the session as unknown. Later statuses keep
// mayHaveSubmitted true.
TEST(PrintSession, ABridgeErrorThatSaysTheJobMayHaveBeenSubmittedIsNeverForgotten) {
  Harness h;
  auto s = h.prepared();
  h.bridge->calls->then(S::error(PrintError{Code::Unavailable, "x", true}));
  EXPECT_EQ(h.status(s), error(Code::Unavailable, true));
  Json receipt = h.last_receipt(s);
  EXPECT_EQ(receipt["phase"], "unknown");
  EXPECT_EQ(receipt["mayHaveSubmitted"], true);
  EXPECT_EQ(h.status(s)["mayHaveSubmitted"], true);
}

// A bridge call that never answers is bounded: the step and the native
// cancel are released at their bounds, so the family stays usable.
TEST(PrintSession, ABridgeThatNeverAnswersHoldsTheFamilyOnlyUntilItsBound) {
  namespace mw = core::native_mobile_wait;
  Harness h;
  auto s = h.begin();
  h.bridge->calls->then(S::never());
  auto status = h.start(native_ios_print_status, s.ids());
  ASSERT_TRUE(h.bridge->calls->wait_calls(2));
  h.clock->advance(kPrintStepBound);
  EXPECT_EQ(Harness::get(status).value, error(Code::Expired));
  ASSERT_TRUE(
      eventually([&] { return !mw::is_in_flight(*h.broker->busy, mw::InFlightFlag::Step); }));

  // The next session begins; its native cancel never answers either.
  h.bridge->cancels->then(S::never());
  auto next = h.begin();
  ASSERT_TRUE(h.call(native_ios_print_cancel, next.ids()).ok);
  ASSERT_TRUE(h.bridge->cancels->wait_calls(2));  // the expired session's, then this one's
  h.clock->advance(NATIVE_CANCEL_BOUND);
  ASSERT_TRUE(
      eventually([&] { return !mw::is_in_flight(*h.broker->busy, mw::InFlightFlag::Cancel); }));
  auto third = h.begin();
  ASSERT_TRUE(h.call(native_ios_print_cancel, third.ids()).ok);
  ASSERT_TRUE(h.bridge->cancels->wait_calls(3));
  // The third native cancel names the third session, which shows the silent cancels did not block
  // the family.
  EXPECT_EQ(std::get<CancelRequest>(h.bridge->cancels->calls().at(2).request).key.operation_id,
            third.id);
}

// The platform may ask its guard at any time, also while the command runs
// its own checks on the reply: an accepted present stays accepted.
TEST(PrintSession, APlatformAskingItsGuardMeanwhileNeverTurnsAnAcceptedPresentBusy) {
  // Repeated 40 times to vary how the guard thread interleaves with the present's checks on the
  // reply.
  for (int round = 0; round < 40; ++round) {
    Harness h;
    auto s = h.prepared();
    std::atomic<bool> stop{false};
    std::atomic<int> busy_answers{0};
    std::thread platform;
    h.bridge->calls->then(S::compute([&](PrintCall& c) -> PrintOutcome {
      // Keeps calling the call's guard until stop is set. stop is set only after the cancel, so
      // guard calls overlap the whole present. The thread is joined before the locals it
      // references go out of scope.
      platform = std::thread([guard = c.guard, &stop, &busy_answers] {
        while (!stop.load()) {
          auto left = guard();
          if (!left && left.error().code == Code::Busy) ++busy_answers;
        }
      });
      return write_print_presentation({1, key_of(c.request), true});
    }));
    // The present must answer ok with phase presenting however the guard calls fell. The receipt
    // comes from the cancel that follows.
    auto presented = h.call(native_ios_print_present, s.with("ticket", s.ticket));
    Json receipt = h.last_receipt(s);
    stop = true;
    platform.join();
    ASSERT_TRUE(presented.ok) << "round " << round << ": " << presented.value.dump();
    EXPECT_EQ(presented.value["phase"], "presenting");
    EXPECT_EQ(receipt["phase"], "unknown");  // the cancel's, after an accepted present
  }
}

// A lock left broken by a holder that failed answers "invalidRequest"; a
// broken state counts as "the job may have been submitted", and the ending
// session still gets its native cancel.
TEST(PrintSession, ABrokenLockAnswersInvalidRequest) {
  {
    Harness h;
    // Poisons the live session's own state lock before the prepare.
    auto s = h.begin();
    (**h.broker->slot.lock())->state.lock()->poison();
    // The broken state answers InvalidRequest with the claim set, still sends the native cancel,
    // and cancel repeats the same error.
    auto prep = h.call(native_ios_print_prepare, s.with("contentBase64", b64(pdf(400))));
    EXPECT_EQ(prep.value, error(Code::InvalidRequest, true));
    ASSERT_TRUE(h.bridge->cancels->wait_calls(1));
    EXPECT_EQ(h.last_receipt(s), error(Code::InvalidRequest, true));
  }
  {
    Harness h;
    auto s = h.begin();
    // With the slot lock broken, a begin is refused and the old ids no longer find their session.
    h.broker->slot.lock()->poison();
    EXPECT_EQ(h.call(native_ios_print_begin,
                     Json{{"version", 1}, {"operationId", support::new_v4().canonical()}})
                  .value,
              error(Code::InvalidRequest));
    // The session cannot be found: ids that name nothing.
    EXPECT_EQ(h.status(s)["phase"], "unknown");
  }
  {
    Harness h;
    // A broken bridge lock refuses the begin too.
    h.broker->bridge.lock()->poison();
    EXPECT_EQ(h.call(native_ios_print_begin,
                     Json{{"version", 1}, {"operationId", support::new_v4().canonical()}})
                  .value,
              error(Code::InvalidRequest));
  }
}

// While one status holds the bridge, a second status and a present are Busy and change nothing.
// The held status then completes as prepared.
TEST(PrintSession, AStepInFlightKeepsASecondCommandOutWithoutChangingTheSession) {
  Harness h;
  auto s = h.prepared();
  auto held = h.bridge->calls->then_hold();
  auto first = h.start(native_ios_print_status, s.ids());
  ASSERT_TRUE(held->wait_called());
  EXPECT_EQ(h.call(native_ios_print_status, s.ids()).value, error(Code::Busy));
  EXPECT_EQ(h.call(native_ios_print_present, s.with("ticket", s.ticket)).value, error(Code::Busy));
  held->complete(write_print_wire_status(
      {1, {s.id, s.generation}, PrintPhase::Prepared, s.ticket, s.metadata(), false}));
  EXPECT_EQ(Harness::get(first).value["phase"], "prepared");
}

}  // namespace
