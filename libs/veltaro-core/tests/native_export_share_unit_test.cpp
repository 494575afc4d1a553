// Share sessions through the fake bridge: commits, reply screening, the
// flag any reply can raise, and share's own records and messages.
#include <gtest/gtest.h>

#include "native_export_harness.hpp"
#include "veltaro/core/system_sha256.hpp"

using namespace veltaro;
using namespace veltaro::testing;
using ShareSteps = FakeExportBridge::ShareCalls::StepT;
using ex::ExportErrorCode;
using Result = ex::BridgeResult<Json>;

namespace {

// Lowercase hex SHA-256 of the given bytes, so the status metadata describes kPdfBytes exactly.
std::string sha(std::string_view bytes) {
  return core::sha256_hex(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Each test gets a fresh harness with a PDF-and-CSV bridge and both export and share enabled.
class ShareTest : public ::testing::Test {
 protected:
  ExportHarness h;

  // A version 1 preparation reply in phase Preparing for the session's current wire key; may sets
  // its shared flag.
  Json preparation(bool may = false) {
    return ex::write_share_preparation({1, h.wire(), ex::SharePhase::Preparing, may});
  }
  Json presentation(bool accepted, bool may) {
    return ex::write_share_presentation({1, h.wire(), accepted, may});
  }
  // A status reply for the current key; with metadata, it describes kPdfBytes as a one-page PDF
  // named Veltaro-document.pdf.
  Json status(ex::SharePhase phase, bool may, std::optional<std::string> ticket = std::nullopt,
              bool metadata = true) {
    ex::ShareWireStatus s;
    s.version = 1;
    s.key = h.wire();
    s.document = ex::ExportDocument{ex::DocumentFormat::Pdf, 0};
    s.phase = phase;
    s.ticket = std::move(ticket);
    if (metadata)
      s.metadata = ex::ExportMetadata{ex::DocumentFormat::Pdf, "Veltaro-document.pdf",
                                      kPdfBytes.size(), sha(kPdfBytes), 1};
    s.may_have_shared = may;
    return ex::write_share_wire_status(s);
  }
  // The bridge commits, then answers.
  void commit_then(Json reply) {
    // A refused commit becomes a busy bridge error, so the test sees the refusal as the answer
    // instead of the scripted reply.
    h.fake->share_calls->then(ShareSteps::compute([reply](bridge::ShareCall& c) -> Result {
      if (!c.commit()) return std::unexpected(bridge::bridge_error(ExportErrorCode::Busy));
      return reply;
    }));
  }
  // Sends kPdfBytes as base64 content with the receipt's ids.
  shell::Answer prepare(const Json& begun) {
    return h.run(ex::native_share_prepare,
                 ExportHarness::share_request(begun, {{"contentBase64", b64(kPdfBytes)}}));
  }
  shell::Answer status_call(const Json& begun) {
    return h.run(ex::native_share_status, ExportHarness::share_request(begun));
  }
  shell::Answer present(const Json& begun, std::string ticket = kTicket) {
    return h.run(ex::native_share_present,
                 ExportHarness::share_request(begun, {{"ticket", ticket}}));
  }
  shell::Answer cancel(const Json& begun) {
    return h.run(ex::native_share_cancel, ExportHarness::share_request(begun));
  }
  // Begun, prepared through the commit, and reported "prepared".
  Json ready() {
    auto begun = h.begin_share();
    commit_then(preparation());
    EXPECT_TRUE(prepare(begun).ok);
    // Queued before the status call, so this step answers it with phase prepared and kTicket.
    h.fake->share_calls->then(ShareSteps::answer(status(ex::SharePhase::Prepared, false, kTicket)));
    auto r = status_call(begun);
    EXPECT_EQ(r.value["phase"], "prepared") << r.value.dump();
    return begun;
  }
};

// Walks a share from begin to cancel: begin grants 180000 ms, each committed step moves the phase,
// and the final cancel reaches the native side.
TEST_F(ShareTest, EveryPhaseThroughTheCommits) {
  auto begun = h.begin_share();
  EXPECT_EQ(begun["version"], 1);
  EXPECT_EQ(begun["family"], "share");
  EXPECT_EQ(begun["remainingMs"], 180000);
  commit_then(preparation());
  auto prepared = prepare(begun);
  ASSERT_TRUE(prepared.ok) << prepared.value.dump();
  EXPECT_EQ(prepared.value["phase"], "preparing");
  // calls()[0] is the begin, so index 1 is the prepare, whose commit stages the content.
  EXPECT_EQ(h.fake->share_calls->calls()[1].commit.kind, ex::CommitKind::StageContent);

  h.fake->share_calls->then(ShareSteps::answer(status(ex::SharePhase::Prepared, false, kTicket)));
  auto ready = status_call(begun);
  ASSERT_TRUE(ready.ok) << ready.value.dump();
  EXPECT_EQ(ready.value["ticket"], kTicket);

  // Accepted with the flag raised: the share becomes claimed and its ticket is cleared.
  commit_then(presentation(true, true));
  auto claimed = present(begun);
  ASSERT_TRUE(claimed.ok) << claimed.value.dump();
  EXPECT_EQ(claimed.value["phase"], "claimed");
  EXPECT_EQ(claimed.value["mayHaveShared"], true);
  EXPECT_EQ(claimed.value["ticket"], nullptr);

  // Cancelling a claimed share reports unknown with no time left, and the native cancel carries a
  // NativeCancel commit.
  auto ended = cancel(begun);
  EXPECT_EQ(ended.value["phase"], "unknown");
  EXPECT_EQ(ended.value["remainingMs"], 0);
  ASSERT_TRUE(h.fake->share_cancel_calls->wait_calls(1));
  EXPECT_EQ(h.fake->share_cancel_calls->calls()[0].commit.kind, ex::CommitKind::NativeCancel);
}

// A reply without a commit leaves the phase where it was, and within one call only the first
// commit takes effect.
TEST_F(ShareTest, PrepareWithoutACommitStaysReservedAndMayRunAgain) {
  auto begun = h.begin_share();
  h.fake->share_calls->then(
      ShareSteps::compute([this](bridge::ShareCall&) -> Result { return preparation(); }));
  auto first = prepare(begun);
  ASSERT_TRUE(first.ok) << first.value.dump();
  EXPECT_EQ(first.value["phase"], "reserved");

  // Committed twice: the second commit is refused and changes nothing.
  std::expected<void, ex::ExportError> second_commit;
  h.fake->share_calls->then(ShareSteps::compute([&, this](bridge::ShareCall& c) -> Result {
    EXPECT_TRUE(c.commit().has_value());
    second_commit = c.commit();
    return preparation();
  }));
  // The first commit moved the share to preparing; the second returned Busy and changed nothing.
  EXPECT_EQ(prepare(begun).value["phase"], "preparing");
  EXPECT_EQ(second_commit, std::unexpected(ex::ExportError{ExportErrorCode::Busy, false}));
  // A further prepare on the preparing share answers busy and still names the operation.
  auto again = prepare(begun);
  EXPECT_EQ(again.value["code"], "busy");
  EXPECT_EQ(again.value["operationId"], begun["operationId"]);

  // Bad content: "invalidRequest", nothing ended.
  auto other = h.run(ex::native_share_cancel, ExportHarness::share_request(begun));
  auto next = h.begin_share("csv", "roster", kOtherOp);
  // The content decodes to "a", NUL, "b"; the refusal keeps the flag clear.
  auto bad =
      h.run(ex::native_share_prepare,
            ExportHarness::share_request(next, {{"contentBase64", b64(std::string("a\0b", 3))}}));
  EXPECT_EQ(bad.value["code"], "invalidRequest");
  EXPECT_EQ(bad.value["mayHaveShared"], false);
  EXPECT_EQ(other.value["phase"], "cancelled");
}

// While the state lock is held elsewhere, commit answers Busy at once instead of waiting; once the
// host clock passes the operation's lifetime, it answers Expired. In both cases the phase stays
// Reserved.
TEST_F(ShareTest, CommitNeverWaitsAndChecksTime) {
  auto begun = h.begin_share();
  auto held = h.fake->share_calls->then_hold();
  auto call = h.start(ex::native_share_prepare,
                      ExportHarness::share_request(begun, {{"contentBase64", b64(kPdfBytes)}}));
  ASSERT_TRUE(held->wait_called());
  auto commit = held->call().commit;
  {
    // The test holds the session's state lock while it calls commit.
    auto st = h.session()->state.lock();
    EXPECT_EQ(commit(), std::unexpected(ex::ExportError{ExportErrorCode::Busy, false}));
  }
  // Past the host deadline: "expired", and nothing changed.
  h.host->advance_ns(core::kOperationTtlNs);
  EXPECT_EQ(commit(), std::unexpected(ex::ExportError{ExportErrorCode::Expired, false}));
  EXPECT_EQ((*h.session()->state.lock())->phase, ex::ExportPhase::Reserved);
  held->complete(preparation());
  // The held reply arrives after the commit failed, so the answer is an error in the share family.
  auto answer = ExportHarness::wait(call);
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value["family"], "share");
}

// Each limit is probed on both sides: 16 object keys, 1024-character strings, 64-character keys, a
// nesting depth of 8 and 16 array items pass, and one more of each fails.
TEST(ShareScreenTest, ReplyLimits) {
  auto object_of = [](std::size_t n) {
    Json j = Json::object();
    for (std::size_t i = 0; i < n; ++i) j["k" + std::to_string(i)] = i;
    return j;
  };
  // nested(n) wraps the number 1 in n arrays, so nested(8) is eight arrays deep.
  auto nested = [](std::size_t depth) {
    Json j = 1;
    for (std::size_t i = 0; i < depth; ++i) j = Json::array({j});
    return j;
  };
  struct Case {
    Json value;
    bool ok;
  };
  for (const Case& c : {
           Case{object_of(16), true},
           Case{object_of(17), false},
           Case{Json::array({std::string(1024, 'x')}), true},
           Case{Json::array({std::string(1025, 'x')}), false},
           Case{Json{{std::string(64, 'k'), 1}}, true},
           Case{Json{{std::string(65, 'k'), 1}}, false},
           Case{nested(8), true},
           Case{nested(9), false},
           Case{Json(std::vector<int>(16, 1)), true},
           Case{Json(std::vector<int>(17, 1)), false},
       }) {
    EXPECT_EQ(ex::screen_share_reply(c.value), c.ok) << c.value.dump().substr(0, 80);
  }
  // Within every single limit, but over the whole budget.
  Json wide = Json::array();
  for (int i = 0; i < 16; ++i) wide.push_back(Json::array({std::string(1000, 'x')}));
  EXPECT_TRUE(ex::screen_share_reply(wide));
  Json wider = Json::array({wide, wide});
  EXPECT_FALSE(ex::screen_share_reply(wider));
}

// Malformed begin bodies (wrong family, version 256, an unknown key, no document) are answered
// with a bare string naming ShareBeginRequest object, not with the family's error record.
TEST_F(ShareTest, BeginRules) {
  const Json doc{{"kind", "pdf"}, {"title", "document"}};
  auto request = [&](Json extra = Json::object()) {
    Json r{{"version", 1}, {"family", "share"}, {"operationId", kOp}, {"document", doc}};
    for (auto it = extra.begin(); it != extra.end(); ++it) r[it.key()] = it.value();
    return Json{{"request", r}};
  };
  for (const Json& bad :
       {request({{"family", "export"}}), request({{"version", 256}}), request({{"extra", 1}}),
        Json{{"request", {{"version", 1}, {"family", "share"}, {"operationId", kOp}}}}}) {
    auto a = h.run(ex::native_share_begin, bad);
    ASSERT_TRUE(a.value.is_string()) << a.value.dump();
    EXPECT_NE(a.value.get<std::string>().find("ShareBeginRequest object"), std::string::npos);
  }
  // Version 2 is well-formed but refused: the answer is a full share error with null ids and the
  // flag clear.
  auto v2 = h.run(ex::native_share_begin, request({{"version", 2}}));
  EXPECT_EQ(
      v2.value,
      Json::parse(
          R"({"version":1,"family":"share","code":"invalidRequest","message":"本次分享参数无效或会话已失效","operationId":null,"generation":null,"mayHaveShared":false})"));
  h.fake->share_calls->then(ShareSteps::compute([](bridge::ShareCall& c) -> Result {
    return bridge::share_reservation_for(std::get<ex::BeginRequest>(c.request));
  }));
  // The family may also come in tagged form, an object keyed "share"; that share is then cancelled
  // to free the slot.
  auto tagged = h.run(ex::native_share_begin, request({{"family", {{"share", nullptr}}}}));
  ASSERT_TRUE(tagged.ok) << tagged.value.dump();
  EXPECT_EQ(cancel(tagged.value).value["phase"], "cancelled");

  // Availability "busy": the new share ends "failed", so the slot takes the next begin at once.
  h.fake->availability_calls->then(
      FakeExportBridge::AvailabilityCalls::StepT::answer(ex::BridgeAvailability{1, 1}));
  auto busy = h.run(ex::native_share_begin, request());
  EXPECT_EQ(busy.value["code"], "busy");
  EXPECT_EQ((*h.session()->state.lock())->phase, ex::ExportPhase::Failed);
  // A key naming another operation: no live key, "invalidRequest", no native cancel.
  h.fake->share_calls->then(ShareSteps::compute([](bridge::ShareCall& c) -> Result {
    auto reply = bridge::share_reservation_for(std::get<ex::BeginRequest>(c.request));
    // The bridge key names its operation under "operationID"; pointing it at kOtherOp makes the
    // reservation belong to another operation.
    reply["key"]["operationID"] = kOtherOp;
    return reply;
  }));
  EXPECT_EQ(h.run(ex::native_share_begin, request()).value["code"], "invalidRequest");
  EXPECT_FALSE(h.session()->current_key().has_value());
  // The bridge's generation is the operation's.
  const std::string bridge_generation = "0a1b2c3d-4e5f-4071-8293-a4b5c6d7e8f9";
  h.fake->share_calls->then(ShareSteps::compute([&](bridge::ShareCall& c) -> Result {
    auto reply = bridge::share_reservation_for(std::get<ex::BeginRequest>(c.request));
    reply["key"]["generation"] = bridge_generation;
    return reply;
  }));
  auto begun = h.run(ex::native_share_begin, request());
  ASSERT_TRUE(begun.ok) << begun.value.dump();
  EXPECT_EQ(begun.value["generation"], bridge_generation);
  EXPECT_EQ(h.fake->share_cancel_calls->call_count(), 1u);  // only the tagged share's

  // A CSV-only bridge refuses share begins as unsupported.
  ExportHarness csv_only(ex::BridgeKind::CsvOnly);
  EXPECT_EQ(csv_only.run(ex::native_share_begin, request()).value["code"], "unsupported");
}

// A ticket other than kTicket gives invalidRequest. A committed but refused presentation with the
// flag raised answers invalidResponse, keeps the flag and leaves the share unknown.
TEST_F(ShareTest, PresentOutcomesFollowTheCommit) {
  auto begun = ready();
  EXPECT_EQ(present(begun, kOtherOp).value["code"], "invalidRequest");
  commit_then(presentation(false, true));
  auto refused = present(begun);
  EXPECT_EQ(refused.value["code"], "invalidResponse");
  EXPECT_EQ(refused.value["mayHaveShared"], true);
  EXPECT_EQ(status_call(begun).value["phase"], "unknown");

  // A second share accepts the presentation without committing it: the answer is invalidResponse
  // with the flag clear, and the share ends failed.
  auto other = h.begin_share("pdf", "document", kOtherOp);
  commit_then(preparation());
  ASSERT_TRUE(prepare(other).ok);
  h.fake->share_calls->then(ShareSteps::answer(status(ex::SharePhase::Prepared, false, kTicket)));
  ASSERT_TRUE(status_call(other).ok);
  h.fake->share_calls->then(ShareSteps::compute(
      [this](bridge::ShareCall&) -> Result { return presentation(true, false); }));
  auto no_commit = present(other);
  EXPECT_EQ(no_commit.value["code"], "invalidResponse");
  EXPECT_EQ(no_commit.value["mayHaveShared"], false);
  EXPECT_EQ(status_call(other).value["phase"], "failed");
}

// A claimed report for a share that was never presented is refused; the reply's flag still passes
// through and decides whether a later cancel reports unknown or failed.
TEST_F(ShareTest, ClaimedReportForANeverPresentedShare) {
  for (bool may : {false, true}) {
    // Each round uses its own id; the first round's share is cancelled before the second round
    // begins.
    auto begun = h.begin_share("pdf", "document", may ? kOtherOp : kOp);
    commit_then(preparation());
    ASSERT_TRUE(prepare(begun).ok);
    h.fake->share_calls->then(ShareSteps::compute([this, may](bridge::ShareCall&) -> Result {
      return status(ex::SharePhase::Claimed, may);
    }));
    auto a = status_call(begun);
    EXPECT_EQ(a.value["code"], "invalidResponse");
    EXPECT_EQ(a.value["mayHaveShared"], may);
    EXPECT_EQ(cancel(begun).value["phase"], may ? "unknown" : "failed");
  }
}

// Both the plain string form and the tagged object form of the family carry the claim, so each
// raises the flag even though the report is refused.
TEST_F(ShareTest, AClaimInAReplyOfEitherFamilyFormRaisesTheFlag) {
  for (const Json& family : {Json("share"), Json{{"share", nullptr}}}) {
    SCOPED_TRACE(family.dump());
    auto begun = h.begin_share("pdf", "document", family.is_string() ? kOp : kOtherOp);
    commit_then(preparation());
    ASSERT_TRUE(prepare(begun).ok);
    // Refused (never presented), yet the claim stands.
    Json report = status(ex::SharePhase::Claimed, true);
    report["family"] = family;
    h.fake->share_calls->then(ShareSteps::answer(report));
    auto a = status_call(begun);
    EXPECT_EQ(a.value["code"], "invalidResponse");
    EXPECT_EQ(a.value["mayHaveShared"], true);
    EXPECT_EQ(cancel(begun).value["phase"], "unknown");
  }
}

// A busy from the bridge reaches the page as the share family's fixed message, and without a
// commit the share stays live.
TEST_F(ShareTest, BridgeTextNeverReachesThePageAndBusyAfterCommitFails) {
  auto begun = h.begin_share();
  h.fake->share_calls->then(
      ShareSteps::error(bridge::bridge_error(ExportErrorCode::Busy, "the bridge's own words")));
  auto busy = prepare(begun);
  EXPECT_EQ(busy.value["message"], "原文件或分享操作仍在处理中；没有新增分享");
  EXPECT_EQ(busy.value["code"], "busy");
  EXPECT_EQ(cancel(begun).value["phase"], "cancelled");  // "busy" left it running
}

// Once the commit has succeeded, a busy answer ends the share as failed.
TEST_F(ShareTest, BusyAfterASuccessfulCommitEndsTheShare) {
  auto begun = h.begin_share();
  h.fake->share_calls->then(ShareSteps::compute([](bridge::ShareCall& c) -> Result {
    EXPECT_TRUE(c.commit().has_value());
    return std::unexpected(bridge::bridge_error(ExportErrorCode::Busy));
  }));
  EXPECT_EQ(prepare(begun).value["code"], "busy");
  EXPECT_EQ(cancel(begun).value["phase"], "failed");
}

// A commit that the bridge keeps and calls after its step has answered returns Expired, and leaves
// the prepared state and the clear flag untouched.
TEST_F(ShareTest, ACommitKeptPastItsStepIsExpiredAndChangesNothing) {
  auto begun = ready();
  // The bridge keeps the present's commit and answers busy without it.
  std::optional<ex::ShareCommit> kept;
  h.fake->share_calls->then(ShareSteps::compute([&](bridge::ShareCall& c) -> Result {
    kept = c.commit;
    return std::unexpected(bridge::bridge_error(ExportErrorCode::Busy));
  }));
  auto busy = present(begun);
  EXPECT_EQ(busy.value["code"], "busy");
  EXPECT_EQ(busy.value["mayHaveShared"], false);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ((*kept)(), std::unexpected(ex::ExportError{ExportErrorCode::Expired, false}));
  // Still what the busy answer said: prepared, nothing shared.
  h.fake->share_calls->then(ShareSteps::answer(status(ex::SharePhase::Prepared, false, kTicket)));
  auto after = status_call(begun);
  EXPECT_EQ(after.value["phase"], "prepared") << after.value.dump();
  EXPECT_EQ(after.value["mayHaveShared"], false);
}

// A broken lock never stops the program: export answers "invalidRequest",
// share's snapshot "invalidResponse", both with the flag set, and the
// ending operation still gets its native cancel.
TEST_F(ShareTest, ABrokenLockAnswersTheFamilysError) {
  auto begun = h.begin_share();
  h.session()->state.lock()->poison();
  auto a = cancel(begun);
  EXPECT_EQ(a.value["code"], "invalidResponse");
  EXPECT_EQ(a.value["mayHaveShared"], true);
  EXPECT_TRUE(h.fake->share_cancel_calls->wait_calls(1));

  ExportHarness e;
  auto exported = e.begin_export();
  e.session()->state.lock()->poison();
  auto b = e.run(ex::native_export_cancel, ExportHarness::keyed(exported));
  EXPECT_EQ(b.value, ex::write_export_error({ExportErrorCode::InvalidRequest, true}));
  EXPECT_TRUE(e.fake->cancel_calls->wait_calls(1));

  ExportHarness broken;
  // A broken bridge lock at export begin gives invalidRequest with the flag clear.
  broken.broker->bridge().lock()->poison();
  auto c = broken.run(ex::native_export_begin,
                      Json{{"version", 2},
                           {"operationId", kOp},
                           {"document", {{"kind", "pdf"}, {"title", "document"}}}});
  EXPECT_EQ(c.value, ex::write_export_error({ExportErrorCode::InvalidRequest, false}));
}

// Version 2 against a known share is refused yet echoes its ids with the flag clear; against an
// unknown id, operationId comes back null.
TEST_F(ShareTest, VersionRefusalsAndUnknownIds) {
  auto begun = h.begin_share();
  auto v2 = h.run(ex::native_share_status, ExportHarness::share_request(begun, {{"version", 2}}));
  EXPECT_EQ(v2.value["operationId"], begun["operationId"]);
  EXPECT_EQ(v2.value["generation"], begun["generation"]);
  EXPECT_EQ(v2.value["mayHaveShared"], false);

  const Json nothing{{"operationId", kOtherOp}, {"generation", kTicket}};
  auto unknown_v2 =
      h.run(ex::native_share_status, ExportHarness::share_request(nothing, {{"version", 2}}));
  EXPECT_EQ(unknown_v2.value["operationId"], nullptr);
  EXPECT_EQ(unknown_v2.value["mayHaveShared"], false);
  // At version 1, an unknown id gives invalidRequest with a null id but the flag set. Cancel on it
  // answers a full snapshot that echoes the asked ids, with phase unknown, no time left and the
  // flag set.
  auto unknown = h.run(ex::native_share_status, ExportHarness::share_request(nothing));
  EXPECT_EQ(unknown.value["code"], "invalidRequest");
  EXPECT_EQ(unknown.value["operationId"], nullptr);
  EXPECT_EQ(unknown.value["mayHaveShared"], true);
  auto cancelled = h.run(ex::native_share_cancel, ExportHarness::share_request(nothing));
  EXPECT_EQ(
      cancelled.value,
      Json::parse(
          R"({"version":1,"family":"share","operationId":")" + kOtherOp + R"(","generation":")" +
          kTicket +
          R"(","document":null,"phase":"unknown","ticket":null,"metadata":null,"mayHaveShared":true,"remainingMs":0})"));
  // An export lookup never finds a share.
  EXPECT_EQ(h.run(ex::native_export_status, ExportHarness::keyed(begun)).value["code"],
            "invalidRequest");
}

// The native cancel runs after the answer; its held reply, which raises the flag, is recorded in
// the background, so the test polls may_have_delivered for up to about ten seconds before it
// cancels again.
TEST_F(ShareTest, NativeCancelReplyCanRaiseTheFlag) {
  auto begun = h.begin_share();
  auto held = h.fake->share_cancel_calls->then_hold();
  EXPECT_EQ(cancel(begun).value["phase"], "cancelled");
  ASSERT_TRUE(held->wait_called());
  held->complete(ex::write_share_presentation({1, h.wire(), false, true}));
  ASSERT_TRUE(held->wait_answered());
  for (int i = 0; i < 10000; ++i) {
    if ((*h.session()->state.lock())->may_have_delivered) break;
    std::this_thread::sleep_for(1ms);
  }
  auto after = cancel(begun);
  EXPECT_EQ(after.value["phase"], "unknown");
  EXPECT_EQ(after.value["mayHaveShared"], true);
}

// The status step times out at kStepBound on the manual clock and answers expired; the reply that
// lands afterwards still sets may_have_delivered, so a later cancel reports unknown.
TEST_F(ShareTest, LateReplyEndsTheShare) {
  auto begun = ready();
  auto held = h.fake->share_calls->then_hold();
  auto call = h.start(ex::native_share_status, ExportHarness::share_request(begun));
  ASSERT_TRUE(held->wait_called());
  // The step must be sleeping on the manual clock before the clock is advanced, or the advance
  // could pass unseen.
  ASSERT_TRUE(h.clock->wait_sleepers(1));
  h.clock->advance(ex::kStepBound);
  EXPECT_EQ(ExportHarness::wait(call).value["code"], "expired");
  held->complete(status(ex::SharePhase::Unknown, true));
  ASSERT_TRUE(held->wait_answered());
  for (int i = 0; i < 10000; ++i) {
    if ((*h.session()->state.lock())->may_have_delivered) break;
    std::this_thread::sleep_for(1ms);
  }
  auto after = cancel(begun);
  EXPECT_EQ(after.value["phase"], "unknown");  // the late reply said "mayHaveShared"
}

}  // namespace
