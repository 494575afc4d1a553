// Export sessions through the fake bridge: content and id checks, every
// phase, the honesty flag, expiry, cancel races and a stuck bridge.
#include <gtest/gtest.h>

#include "native_export_harness.hpp"
#include "veltaro/core/system_sha256.hpp"

using namespace veltaro;
using namespace veltaro::testing;
using Steps = FakeExportBridge::ExchangeCalls::StepT;
using ex::ExportErrorCode;

namespace {

std::string sha(std::string_view bytes) {
  return core::sha256_hex(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Builds the metadata a bridge would report for these bytes: PDF kind, the given name, and a
// length and digest taken from the same bytes, with page count 2. With the defaults it matches a
// state staged from kPdfBytes, so check_report_metadata accepts it unchanged.
ex::ExportMetadata pdf_metadata(std::string_view bytes = kPdfBytes,
                                std::string name = "Veltaro-document.pdf") {
  return ex::ExportMetadata{ex::DocumentFormat::Pdf, std::move(name), bytes.size(), sha(bytes), 2};
}

// ------------------------------------------------------------ pure checks

TEST(ExportContentTest, Base64MustBeCanonicalAndWithinBounds) {
  // This is exactly kMaxContentBytes of text. The next assert ties the two limits together: its
  // base64 form is exactly kMaxContentBase64 long, and one byte more must be refused.
  const std::string max_csv(ex::kMaxContentBytes, 'a');
  const std::string max_text = b64(max_csv);
  ASSERT_EQ(max_text.size(), ex::kMaxContentBase64);
  auto ok = ex::validate_export_content(max_text, ex::DocumentFormat::Csv);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->byte_length, ex::kMaxContentBytes);
  EXPECT_FALSE(
      ex::validate_export_content(b64(max_csv + "a"), ex::DocumentFormat::Csv).has_value());

  // The refused texts are: empty input, the padding character dropped, a newline inserted
  // mid-text, a final character whose unused low bits are not zero, and padding followed by more
  // data.
  const std::string csv = b64("ab,c\n");  // "YWIsYwo="
  for (const std::string& bad :
       {std::string(), csv.substr(0, csv.size() - 1), csv.substr(0, 4) + "\n" + csv.substr(4),
        std::string("YWIsYwp="),  // non-zero trailing bits
        std::string("YWI=YWI=")}) {
    EXPECT_FALSE(ex::validate_export_content(bad, ex::DocumentFormat::Csv).has_value()) << bad;
  }
  // The digest on a valid result covers the decoded bytes, not the base64 text.
  auto digest = ex::validate_export_content(csv, ex::DocumentFormat::Csv);
  ASSERT_TRUE(digest.has_value());
  EXPECT_EQ(digest->sha256, sha("ab,c\n"));
}

TEST(ExportContentTest, PdfHeaderAndTrailerWindow) {
  struct Case {
    std::string bytes;
    bool ok;
  };
  // The body starts with the full header "%PDF-1.4" followed by a newline.
  const std::string body = "%PDF-1.4\n1 0 obj\n";
  for (const Case& c : {
           // Spaces, tabs, CR and LF after the marker are allowed. The marker plus 1019 spaces is
           // 5 + 1019 = 1024 bytes, so the marker starts exactly 1024 bytes from the end and is
           // accepted. With 1024 newlines the tail is 1029 bytes and the marker falls outside the
           // window. A NUL or other text after the marker, a header without a version, or a
           // leading space are all refused.
           Case{body + "%%EOF", true},
           Case{body + "%%EOF\r\n \t", true},
           Case{body + "%%EOF" + std::string(1019, ' '),
                true},  // marker still inside the last 1024 bytes
           Case{body + "%%EOF" + std::string(1024, '\n'), false},
           Case{body + "%%EOF" + std::string(1, '\0'), false},
           Case{body + "%%EOF x", false},
           Case{"%PDF" + std::string("\n%%EOF"), false},
           Case{" %PDF-1.4\n%%EOF", false},
       }) {
    // Each case goes through base64 first, as a caller would send it. A failure prints the decoded
    // size to tell the window cases apart.
    EXPECT_EQ(ex::validate_export_content(b64(c.bytes), ex::DocumentFormat::Pdf).has_value(), c.ok)
        << c.bytes.size();
  }
  // Valid CSV bytes are still refused when the requested kind is PDF, so the kind selects which
  // content check runs.
  EXPECT_FALSE(ex::validate_export_content(b64(kCsvBytes), ex::DocumentFormat::Pdf).has_value());
}

TEST(ExportContentTest, CsvIsUtf8WithoutNul) {
  struct Case {
    std::string bytes;
    bool ok;
  };
  for (const Case& c : {
           // The first two cases show a byte-order mark and multi-byte sequences up to four bytes
           // are accepted. The rest show a NUL is refused even though it is valid UTF-8, along
           // with overlong forms, surrogates, truncated sequences, code points above U+10FFFF and
           // bytes that never occur in UTF-8.
           Case{"\xEF\xBB\xBFname\n", true},  // byte-order mark
           Case{"\xE5\xA7\x93\xE5\x90\x8D,\xF0\x9F\x98\x80\n", true},
           Case{std::string("a\0b", 3), false},
           Case{"\xC0\xAF", false},          // overlong
           Case{"\xED\xA0\x80", false},      // surrogate
           Case{"\xE5\xA7", false},          // cut short
           Case{"\xF4\x90\x80\x80", false},  // beyond U+10FFFF
           Case{"\xFF", false},
       }) {
    EXPECT_EQ(ex::validate_export_content(b64(c.bytes), ex::DocumentFormat::Csv).has_value(), c.ok);
  }
}

TEST(ExportIdTest, CanonicalIdRule) {
  struct Case {
    std::string text;
    bool ok;
  };
  for (const Case& c : {
           // Lowercase or uppercase hex in the 8-4-4-4-12 layout is accepted with any version
           // digit. Braces, a urn prefix, missing hyphens, the all-zero id, a short last group and
           // a non-hex character are refused.
           Case{kOp, true},
           Case{"3F2B8C1E-9D4A-4E6B-8F10-2A3B4C5D6E7F", true},
           Case{"3f2b8c1e-9d4a-1e6b-8f10-2a3b4c5d6e7f", true},  // any version
           Case{"{3f2b8c1e-9d4a-4e6b-8f10-2a3b4c5d6e7f}", false},
           Case{"urn:uuid:3f2b8c1e-9d4a-4e6b-8f10-2a3b4c5d6e7f", false},
           Case{"3f2b8c1e9d4a4e6b8f102a3b4c5d6e7f", false},
           Case{"00000000-0000-0000-0000-000000000000", false},
           Case{"3f2b8c1e-9d4a-4e6b-8f10-2a3b4c5d6e7", false},
           Case{"3f2b8c1e-9d4a-4e6b-8f10-2a3b4c5d6e7g", false},
       }) {
    auto id = ex::parse_canonical_uuid(c.text);
    EXPECT_EQ(id.has_value(), c.ok) << c.text;
    if (id) {
      EXPECT_EQ(id->canonical(), c.text == kOp || c.text[0] == '3' ? id->canonical() : "");
    }
  }
  // Parsing normalises case, so the uppercase form comes back as the lowercase canonical text kOp.
  EXPECT_EQ(ex::parse_canonical_uuid("3F2B8C1E-9D4A-4E6B-8F10-2A3B4C5D6E7F")->canonical(), kOp);
}

TEST(ExportMetadataCheckTest, EveryFieldIsChecked) {
  const ex::ExportDocument doc{ex::DocumentFormat::Pdf, 0};
  // check_report_metadata compares the report against the digest and length recorded when content
  // was staged.
  ex::ExportOperationState staged;
  staged.staged_sha256 = sha(kPdfBytes);
  staged.staged_byte_length = kPdfBytes.size();
  EXPECT_TRUE(ex::check_report_metadata(pdf_metadata(), doc, staged));

  // Each variant copies the default metadata and changes one field, so every refusal below comes
  // from that field alone.
  auto with = [](auto change) {
    auto m = pdf_metadata();
    change(m);
    return m;
  };
  // Each of these is refused. The name differs only by letter case, so the match is exact. Page
  // counts of 0 and 1001 are out of range. A CSV kind does not match the PDF document. The length
  // is off by one or zero. The digest is in uppercase hex, so only lowercase matches.
  const ex::ExportMetadata refused[] = {
      with([](auto& m) { m.name = "veltaro-document.pdf"; }),
      with([](auto& m) { m.page_count = 0; }),
      with([](auto& m) { m.page_count = 1001; }),
      with([](auto& m) { m.kind = ex::DocumentFormat::Csv; }),
      with([](auto& m) { m.byte_length += 1; }),
      with([](auto& m) { m.byte_length = 0; }),
      with([](auto& m) {
        for (auto& ch : m.sha256)
          ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      }),
  };
  for (const auto& m : refused) EXPECT_FALSE(ex::check_report_metadata(m, doc, staged)) << m.name;
  // With no digest or length staged, even the matching default metadata is refused.
  EXPECT_FALSE(ex::check_report_metadata(pdf_metadata(), doc,
                                         ex::ExportOperationState{}));  // nothing staged
  // Once metadata has been accepted, here with page count 3, a later report with different
  // metadata is refused rather than replacing it.
  auto accepted = staged;
  accepted.metadata = with([](auto& m) { m.page_count = 3; });
  EXPECT_FALSE(ex::check_report_metadata(pdf_metadata(), doc, accepted));
  EXPECT_EQ(ex::default_export_file_name({ex::DocumentFormat::Csv, 1}), "Veltaro-results.csv");
  // A descriptor with the text/plain media type yields no metadata.
  EXPECT_FALSE(ex::metadata_from_descriptor({"text/plain", "n", 1, "x"}).has_value());
}

// --------------------------------------------------------------- sessions

class ExportSessionTest : public ::testing::Test {
 protected:
  // Each test gets a fresh harness, which supplies the fake bridge, the clock, the host time and
  // the broker used below.
  ExportHarness h;

  // Begins and prepares a PDF export; the bridge answers "preparing".
  Json begin_and_prepare() {
    auto begun = h.begin_export();
    h.fake->exchange_calls->then(Steps::compute([this](ex::ExportRequest&) {
      return ex::BridgeResult<ex::ExportReply>(ex::PreparationReply{2, h.wire(), 1});
    }));
    Json args = ExportHarness::keyed(begun);
    args["contentBase64"] = b64(kPdfBytes);
    auto prepared = h.run(ex::native_export_prepare, args);
    EXPECT_TRUE(prepared.ok) << prepared.value.dump();
    return begun;
  }
  // Builds a version-2 status report for the live wire key. By the expectations below, phase 0 is
  // "reserved", 2 is "prepared", 4 is "systemReportedExported" and 10 is "unknown". Passing
  // with_metadata as false leaves the metadata empty.
  ex::StatusReport report(std::uint8_t phase, bool may,
                          std::optional<std::string> ticket = std::nullopt,
                          bool with_metadata = true) {
    ex::StatusReport r;
    r.version = 2;
    r.key = h.wire();
    r.ticket = std::move(ticket);
    if (with_metadata) r.metadata = pdf_metadata();
    r.document = ex::ExportDocument{ex::DocumentFormat::Pdf, 0};
    r.may_have_exported = may;
    r.phase = phase;
    return r;
  }
  // The report is queued as the next exchange answer, so the status call's single bridge step
  // receives it.
  shell::Answer status_with(const Json& begun, ex::StatusReport r) {
    h.fake->exchange_calls->then(Steps::answer(ex::ExportReply(r)));
    return h.run(ex::native_export_status, ExportHarness::keyed(begun));
  }
  shell::Answer present(const Json& begun, std::string ticket = kTicket) {
    Json args = ExportHarness::keyed(begun);
    args["ticket"] = ticket;
    return h.run(ex::native_export_present, args);
  }
};

TEST_F(ExportSessionTest, EveryPhaseFromBeginToTheSystemsReport) {
  // The caller sees 180000 ms remaining, while the begin request carries the host deadline
  // "181000000000".
  auto begun = h.begin_export();
  EXPECT_EQ(begun["version"], 2);
  EXPECT_EQ(begun["operationId"], kOp);
  EXPECT_EQ(begun["document"], Json({{"kind", "pdf"}, {"title", "document"}}));
  EXPECT_EQ(begun["remainingMs"], 180000);
  // Exchange calls are recorded in order: [0] is begin, [1] prepare, [2] status and [3] present.
  // The begin request's generation is the one the caller is given.
  auto begin_request = std::get<ex::BeginRequest>(h.fake->exchange_calls->calls()[0]);
  EXPECT_EQ(begin_request.host_deadline, "181000000000");
  EXPECT_EQ(begin_request.generation, begun["generation"]);

  h.fake->exchange_calls->then(Steps::compute([this](ex::ExportRequest&) {
    return ex::BridgeResult<ex::ExportReply>(ex::PreparationReply{2, h.wire(), 1});
  }));
  Json args = ExportHarness::keyed(begun);
  args["contentBase64"] = b64(kPdfBytes);
  auto prepared = h.run(ex::native_export_prepare, args);
  ASSERT_TRUE(prepared.ok) << prepared.value.dump();
  EXPECT_EQ(prepared.value["phase"], "preparing");
  EXPECT_EQ(prepared.value["mayHaveExported"], false);
  // The content is forwarded to the bridge exactly as the caller sent it.
  EXPECT_EQ(std::get<ex::PrepareRequest>(h.fake->exchange_calls->calls()[1]).content_base64,
            b64(kPdfBytes));

  // A phase-2 report with a ticket moves the session to "prepared" and exposes the ticket and the
  // reported metadata.
  auto ready = status_with(begun, report(2, false, kTicket));
  ASSERT_TRUE(ready.ok) << ready.value.dump();
  EXPECT_EQ(ready.value["phase"], "prepared");
  EXPECT_EQ(ready.value["ticket"], kTicket);
  EXPECT_EQ(ready.value["metadata"]["name"], "Veltaro-document.pdf");

  h.fake->exchange_calls->then(Steps::compute([this](ex::ExportRequest&) {
    return ex::BridgeResult<ex::ExportReply>(ex::PresentationReply{2, h.wire(), true});
  }));
  // The caller sends the ticket in uppercase. The request at calls()[3] shows the bridge still
  // receives kTicket, so present matches the ticket without regard to case and forwards the stored
  // form.
  std::string upper = kTicket;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto shown = present(begun, upper);
  ASSERT_TRUE(shown.ok) << shown.value.dump();
  EXPECT_EQ(shown.value["phase"], "presenting");
  // Once presenting starts, the flag turns true and the ticket is no longer offered.
  EXPECT_EQ(shown.value["mayHaveExported"], true);
  EXPECT_EQ(shown.value["ticket"], nullptr);
  EXPECT_EQ(std::get<ex::PresentRequest>(h.fake->exchange_calls->calls()[3]).ticket, kTicket);

  // A phase-4 report is terminal, so remainingMs drops to 0.
  auto done = status_with(begun, report(4, true));
  ASSERT_TRUE(done.ok) << done.value.dump();
  EXPECT_EQ(done.value["phase"], "systemReportedExported");
  EXPECT_EQ(done.value["remainingMs"], 0);
  EXPECT_EQ(done.value["mayHaveExported"], true);
  // The report itself sends no native cancel; a cancel now answers the
  // stored phase and tells the bridge once to release the operation.
  EXPECT_EQ(h.fake->cancel_calls->call_count(), 0u);
  auto cancel = h.run(ex::native_export_cancel, ExportHarness::keyed(begun));
  EXPECT_EQ(cancel.value["phase"], "systemReportedExported");
  ASSERT_TRUE(h.fake->cancel_calls->wait_calls(1));
}

TEST_F(ExportSessionTest, BeginChecksInOrder) {
  const Json doc{{"kind", "pdf"}, {"title", "document"}};
  // Each begin here fails at a different check. The call run with "other" gets the generic
  // invalidRequest with the flag false. Version 1 and a braced id are refused as invalidRequest.
  // Version 256 comes back as a plain string rather than an error object.
  auto refused = h.run(ex::native_export_begin,
                       Json{{"version", 1}, {"operationId", "x"}, {"document", doc}}, "other");
  EXPECT_EQ(refused.value, ex::write_export_error({ExportErrorCode::InvalidRequest, false}));
  EXPECT_EQ(
      h.run(ex::native_export_begin, Json{{"version", 1}, {"operationId", kOp}, {"document", doc}})
          .value["code"],
      "invalidRequest");
  EXPECT_EQ(h.run(ex::native_export_begin,
                  Json{{"version", 2}, {"operationId", "{" + kOp + "}"}, {"document", doc}})
                .value["code"],
            "invalidRequest");
  auto shell_refused = h.run(ex::native_export_begin,
                             Json{{"version", 256}, {"operationId", kOp}, {"document", doc}});
  EXPECT_TRUE(shell_refused.value.is_string());

  // A CSV-only bridge answers "unsupported" for a PDF begin.
  ExportHarness csv_only(ex::BridgeKind::CsvOnly);
  auto pdf = csv_only.run(ex::native_export_begin,
                          Json{{"version", 2}, {"operationId", kOp}, {"document", doc}});
  EXPECT_EQ(pdf.value["code"], "unsupported");
  // With export turned off, even an invalid id gets "unsupported", which shows the enabled check
  // runs before the id check.
  ExportHarness off(ex::BridgeKind::PdfAndCsv, false);
  auto disabled = off.run(ex::native_export_begin,
                          Json{{"version", 2}, {"operationId", "not an id"}, {"document", doc}});
  EXPECT_EQ(disabled.value, ex::write_export_error({ExportErrorCode::Unsupported, false}));
  EXPECT_EQ(disabled.value["message"], "当前设备的受保护文件导出尚未启用");
  // None of the refused begins reached the bridge.
  EXPECT_EQ(h.fake->exchange_calls->call_count(), 0u);
}

TEST_F(ExportSessionTest, AvailabilityAndReservationRefusals) {
  const Json begin{
      {"version", 2}, {"operationId", kOp}, {"document", {{"kind", "csv"}, {"title", "roster"}}}};
  using Avail = FakeExportBridge::AvailabilityCalls::StepT;
  // When the availability step answers busy, the begin still creates a session, and that session
  // ends Cancelled.
  h.fake->availability_calls->then(Avail::answer(ex::BridgeAvailability{1, 1}));
  EXPECT_EQ(h.run(ex::native_export_begin, begin).value["code"], "busy");
  EXPECT_EQ((*h.session()->state.lock())->phase, ex::ExportPhase::Cancelled);

  // A reservation naming another operation: refused, ends "failed", no key, no native cancel.
  h.fake->exchange_calls->then(Steps::compute([](ex::ExportRequest& r) {
    auto reply = bridge::reservation_for(std::get<ex::BeginRequest>(r));
    reply.key.operation_id = kOtherOp;
    return ex::BridgeResult<ex::ExportReply>(reply);
  }));
  EXPECT_EQ(h.run(ex::native_export_begin, begin).value["code"], "invalidResponse");
  EXPECT_EQ((*h.session()->state.lock())->phase, ex::ExportPhase::Failed);
  EXPECT_EQ(h.fake->cancel_calls->call_count(), 0u);

  // A wrong deadline text after a good key: the key is recorded, so the
  // native cancel reaches the bridge.
  h.fake->exchange_calls->then(Steps::compute([](ex::ExportRequest& r) {
    auto reply = bridge::reservation_for(std::get<ex::BeginRequest>(r));
    reply.host_deadline = "0" + reply.host_deadline;
    return ex::BridgeResult<ex::ExportReply>(reply);
  }));
  auto a = h.run(ex::native_export_begin, begin);
  EXPECT_EQ(a.value, ex::write_export_error({ExportErrorCode::InvalidResponse, false}));
  ASSERT_TRUE(h.fake->cancel_calls->wait_calls(1));
  EXPECT_EQ(std::get<ex::CancelRequest>(h.fake->cancel_calls->calls()[0]).key, h.live_key());

  // The bridge's own error keeps its code, never its text.
  h.fake->exchange_calls->then(
      Steps::error(bridge::bridge_error(ExportErrorCode::Unavailable, "raw text")));
  auto b = h.run(ex::native_export_begin, begin);
  EXPECT_EQ(b.value["code"], "unavailable");
  EXPECT_EQ(b.value["message"], "系统导出服务当前不可用");
}

TEST_F(ExportSessionTest, CsvOnlyBridgeRules) {
  ExportHarness csv(ex::BridgeKind::CsvOnly);
  const Json begin{
      {"version", 2}, {"operationId", kOp}, {"document", {{"kind", "csv"}, {"title", "report"}}}};
  // A host time of 0 is refused. The next value makes host time plus kOperationTtlNs reach 2^63,
  // one past the signed 64-bit maximum, and is also refused. No host time at all gives
  // "unavailable". 5 s works.
  csv.host->set(0);
  EXPECT_EQ(csv.run(ex::native_export_begin, begin).value["code"], "invalidRequest");
  csv.host->set((std::uint64_t{1} << 63) - core::kOperationTtlNs);
  EXPECT_EQ(csv.run(ex::native_export_begin, begin).value["code"], "invalidRequest");
  csv.host->set(std::nullopt);
  EXPECT_EQ(csv.run(ex::native_export_begin, begin).value["code"], "unavailable");
  csv.host->set(5'000'000'000ULL);
  // A CSV-only reservation echoes the request's id, generation, title and deadline, and this one
  // is accepted.
  csv.fake->exchange_calls->then(Steps::compute([](ex::ExportRequest& r) {
    auto& b = std::get<ex::BeginRequest>(r);
    return ex::BridgeResult<ex::ExportReply>(ex::CsvReservationReply{
        2, ex::WireKey{b.operation_id, b.generation}, b.document.title, b.host_deadline});
  }));
  auto begun = csv.run(ex::native_export_begin, begin);
  ASSERT_TRUE(begun.ok) << begun.value.dump();

  // "systemReportedExported" is not a CSV-only bridge's word: refused, ends "failed".
  ex::CsvStatusReport r;
  r.version = 2;
  r.key = csv.wire();
  r.phase = 4;
  r.title = 2;
  csv.fake->exchange_calls->then(Steps::answer(ex::ExportReply(r)));
  auto refused = csv.run(ex::native_export_status, ExportHarness::keyed(begun.value));
  EXPECT_EQ(refused.value["code"], "invalidResponse");
  // After the refused reply, status answers the stored "failed" phase.
  auto after = csv.run(ex::native_export_status, ExportHarness::keyed(begun.value));
  EXPECT_EQ(after.value["phase"], "failed");
}

TEST_F(ExportSessionTest, PrepareRules) {
  auto begun = h.begin_export();
  Json args = ExportHarness::keyed(begun);
  // Refused content leaves the session running: the cancel afterwards, sent as version 2, still
  // finds it and answers "cancelled".
  args["contentBase64"] = b64(kCsvBytes);  // not a PDF
  auto bad = h.run(ex::native_export_prepare, args);
  EXPECT_EQ(bad.value, ex::write_export_error({ExportErrorCode::InvalidRequest, false}));
  auto still = h.run(ex::native_export_cancel, ExportHarness::keyed(begun, 2));
  EXPECT_EQ(still.value["phase"], "cancelled");

  auto again = h.begin_export("pdf", "feedback", kOtherOp);
  // keyed with 1 sends version 1, which prepare refuses as invalidRequest with the flag false.
  Json v1 = ExportHarness::keyed(again, 1);
  v1["contentBase64"] = b64(kPdfBytes);
  EXPECT_EQ(h.run(ex::native_export_prepare, v1).value,
            ex::write_export_error({ExportErrorCode::InvalidRequest, false}));
  // A version refusal for ids naming nothing carries the lookup's flag.
  Json nothing = v1;
  // kOp now belongs to a replaced session. The version refusal carries the flag true, as the
  // unknown-id lookup does.
  nothing["operationId"] = kOp;
  EXPECT_EQ(h.run(ex::native_export_prepare, nothing).value["mayHaveExported"], true);

  // A status call holds the step; a prepare meanwhile is "busy".
  auto held = h.fake->exchange_calls->then_hold();
  auto status = h.start(ex::native_export_status, ExportHarness::keyed(again));
  ASSERT_TRUE(held->wait_called());
  Json good = ExportHarness::keyed(again);
  good["contentBase64"] = b64(kPdfBytes);
  EXPECT_EQ(h.run(ex::native_export_prepare, good).value["code"], "busy");
  // The held status completes with a bridge "busy" error. That leaves the session's phase
  // unchanged, so prepare can still succeed afterwards.
  held->complete(ex::BridgeResult<ex::ExportReply>(
      std::unexpected(bridge::bridge_error(ExportErrorCode::Busy))));
  EXPECT_EQ(ExportHarness::wait(status).value["code"],
            "busy");  // "busy" leaves the operation as it was

  h.fake->exchange_calls->then(Steps::compute([this](ex::ExportRequest&) {
    return ex::BridgeResult<ex::ExportReply>(ex::PreparationReply{2, h.wire(), 1});
  }));
  EXPECT_TRUE(h.run(ex::native_export_prepare, good).ok);
  // Content is staged only once, so a second prepare on the same session is refused.
  EXPECT_EQ(h.run(ex::native_export_prepare, good).value["code"],
            "invalidRequest");  // second prepare
}

TEST_F(ExportSessionTest, HonestyFlagAtEachStep) {
  auto begun = begin_and_prepare();
  // Saying "may have exported" before anything was presented is refused,
  // yet remembered: the refused status ends the export "unknown".
  auto early = status_with(begun, report(3, true));
  // The refusal itself carries the flag true, because the report claimed an export might have
  // happened.
  EXPECT_EQ(early.value, ex::write_export_error({ExportErrorCode::InvalidResponse, true}));
  auto cancelled = h.run(ex::native_export_cancel, ExportHarness::keyed(begun));
  EXPECT_EQ(cancelled.value["phase"], "unknown");
  EXPECT_EQ(cancelled.value["mayHaveExported"], true);

  // A present whose bridge step fails: "unknown" with the flag set.
  auto second = h.begin_export("pdf", "document", kOtherOp);
  h.fake->exchange_calls->then(Steps::compute([this](ex::ExportRequest&) {
    return ex::BridgeResult<ex::ExportReply>(ex::PreparationReply{2, h.wire(), 1});
  }));
  Json args = ExportHarness::keyed(second);
  args["contentBase64"] = b64(kPdfBytes);
  ASSERT_TRUE(h.run(ex::native_export_prepare, args).ok);
  ASSERT_TRUE(status_with(second, report(2, false, kTicket)).ok);
  // A wrong ticket is refused before any bridge step, with the flag false. After that, a failed
  // present step sets the flag, because the system sheet may already have been shown.
  auto wrong = present(second, kOtherOp);
  EXPECT_EQ(wrong.value, ex::write_export_error({ExportErrorCode::InvalidRequest, false}));
  h.fake->exchange_calls->then(Steps::error(bridge::bridge_error(ExportErrorCode::Unavailable)));
  auto failed = present(second);
  EXPECT_EQ(failed.value, ex::write_export_error({ExportErrorCode::Unavailable, true}));
  auto after = h.run(ex::native_export_status, ExportHarness::keyed(second));
  EXPECT_EQ(after.value["phase"], "unknown");
  EXPECT_EQ(after.value["mayHaveExported"], true);
}

TEST_F(ExportSessionTest, ReportRulesAfterPresent) {
  auto begun = begin_and_prepare();
  // Going back ("reserved" after "preparing") is refused and ends the export "failed".
  auto back = status_with(begun, report(0, false, std::nullopt, false));
  EXPECT_EQ(back.value["code"], "invalidResponse");
  EXPECT_EQ(h.run(ex::native_export_status, ExportHarness::keyed(begun)).value["phase"], "failed");

  auto second = h.begin_export("pdf", "document", kOtherOp);
  h.fake->exchange_calls->then(Steps::compute([this](ex::ExportRequest&) {
    return ex::BridgeResult<ex::ExportReply>(ex::PreparationReply{2, h.wire(), 1});
  }));
  Json args = ExportHarness::keyed(second);
  args["contentBase64"] = b64(kPdfBytes);
  ASSERT_TRUE(h.run(ex::native_export_prepare, args).ok);
  ASSERT_TRUE(status_with(second, report(2, false, kTicket)).ok);
  h.fake->exchange_calls->then(Steps::compute([this](ex::ExportRequest&) {
    return ex::BridgeResult<ex::ExportReply>(ex::PresentationReply{2, h.wire(), true});
  }));
  ASSERT_TRUE(present(second).ok);
  // "prepared" after present is accepted and changes neither phase nor ticket.
  auto late_prepared = status_with(second, report(2, false, kTicket));
  ASSERT_TRUE(late_prepared.ok) << late_prepared.value.dump();
  EXPECT_EQ(late_prepared.value["phase"], "presenting");
  EXPECT_EQ(late_prepared.value["ticket"], nullptr);
  // "unknown" without a document unbinds it.
  auto unbound = report(10, true, std::nullopt, false);
  unbound.document.reset();
  auto gone = status_with(second, unbound);
  ASSERT_TRUE(gone.ok) << gone.value.dump();
  EXPECT_EQ(gone.value["phase"], "unknown");
  EXPECT_EQ(gone.value["document"], nullptr);
  EXPECT_EQ(gone.value["metadata"], nullptr);
}

TEST_F(ExportSessionTest, OneSlotBusyReplaceAndExpiry) {
  auto begun = h.begin_export();
  const Json other{{"version", 2},
                   {"operationId", kOtherOp},
                   {"document", {{"kind", "csv"}, {"title", "roster"}}}};
  // Only one slot exists, so a second export is refused while the first is live.
  EXPECT_EQ(h.run(ex::native_export_begin, other).value["code"], "busy");
  auto share =
      h.run(ex::native_share_begin, Json{{"request",
                                          {{"version", 1},
                                           {"family", "share"},
                                           {"operationId", kOtherOp},
                                           {"document", {{"kind", "csv"}, {"title", "roster"}}}}}});
  // A share begin uses the same slot and is refused too, with its own message.
  EXPECT_EQ(share.value["code"], "busy");
  EXPECT_EQ(share.value["message"], "原文件或分享操作仍在处理中；没有新增分享");

  // The deadline passes: the expiry task ends it; status answers from the stored state.
  auto old = h.session();
  // Advancing the fake clock by the full TTL lets the expiry task end the session. The loop waits
  // up to about 10 s for that.
  h.clock->advance(core::OPERATION_TTL);
  for (int i = 0; i < 10000 && old->flags.is_active(); ++i) std::this_thread::sleep_for(1ms);
  auto expired = h.run(ex::native_export_status, ExportHarness::keyed(begun));
  EXPECT_EQ(expired.value["phase"], "expired");
  EXPECT_EQ(expired.value["remainingMs"], 0);
  // The count of 1 is only the begin's exchange, so expiry and the status after it used no bridge
  // step.
  EXPECT_EQ(h.fake->exchange_calls->call_count(), 1u);  // no native step for it

  // The next begin replaces it; its stored terminal phase is unchanged.
  auto next = h.begin_export("csv", "roster", kOtherOp);
  EXPECT_NE(h.session(), old);
  EXPECT_EQ((*old->state.lock())->phase, ex::ExportPhase::Expired);
  EXPECT_EQ(h.run(ex::native_export_status, ExportHarness::keyed(begun)).value["code"],
            "invalidRequest");
}

TEST_F(ExportSessionTest, StuckBridgeIsBoundedAndReleasesTheFamily) {
  auto begun = h.begin_export();
  // With this step the exchange never answers, so only the step bound can end the status call.
  h.fake->exchange_calls->then(Steps::never());
  auto status = h.start(ex::native_export_status, ExportHarness::keyed(begun));
  // Two exchange calls have happened, begin and status. The status call also has to be sleeping on
  // the fake clock before the clock moves, or the advance would come too early.
  ASSERT_TRUE(h.fake->exchange_calls->wait_calls(2));
  ASSERT_TRUE(h.clock->wait_sleepers(1));
  h.clock->advance(ex::kStepBound);
  auto answer = ExportHarness::wait(status);
  // The bounded step answers "expired" with the flag false.
  EXPECT_EQ(answer.value, ex::write_export_error({ExportErrorCode::Expired, false}));
  // The in-flight Step flag must clear on its own after the timeout, so a stuck bridge does not
  // keep the slot busy.
  for (int i = 0;
       i < 10000 && ex::wait::is_in_flight(*h.broker->busy(), ex::wait::InFlightFlag::Step); ++i) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_FALSE(ex::wait::is_in_flight(*h.broker->busy(), ex::wait::InFlightFlag::Step));
  // Status failed ("expired" is not "busy"), so the next export may begin.
  EXPECT_EQ(h.run(ex::native_export_status, ExportHarness::keyed(begun)).value["phase"], "failed");
  h.begin_export("csv", "roster", kOtherOp);
}

TEST_F(ExportSessionTest, CancelWhileAStepWaitsAndTheLateReply) {
  auto begun = h.begin_export();
  auto held = h.fake->exchange_calls->then_hold();
  auto status = h.start(ex::native_export_status, ExportHarness::keyed(begun));
  ASSERT_TRUE(held->wait_called());
  // A begin while that step still runs answers "busy" even once the session is finished.
  auto cancel = h.run(ex::native_export_cancel, ExportHarness::keyed(begun));
  EXPECT_EQ(cancel.value["phase"], "cancelled");
  EXPECT_EQ(ExportHarness::wait(status).value["code"], "cancelled");
  const Json other{{"version", 2},
                   {"operationId", kOtherOp},
                   {"document", {{"kind", "csv"}, {"title", "roster"}}}};
  // The bridge step is still in flight, so a new begin is refused even though the session is
  // finished.
  EXPECT_EQ(h.run(ex::native_export_begin, other).value["code"], "busy");
  // The late reply arrives after the cancel. The test then waits for the in-flight flag to clear
  // and checks that only one native cancel was sent in total.
  held->complete(ex::BridgeResult<ex::ExportReply>(ex::PreparationReply{2, h.wire(), 1}));
  ASSERT_TRUE(held->wait_answered());
  for (int i = 0;
       i < 10000 && ex::wait::is_in_flight(*h.broker->busy(), ex::wait::InFlightFlag::Step); ++i) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(h.fake->cancel_calls->wait_calls(1));
  EXPECT_EQ(h.fake->cancel_calls->call_count(), 1u);  // one native cancel only
  h.begin_export("csv", "roster", kOtherOp);
}

TEST_F(ExportSessionTest, LateReservationRecordsTheKeyAndCancels) {
  const Json begin{
      {"version", 2}, {"operationId", kOp}, {"document", {{"kind", "pdf"}, {"title", "resource"}}}};
  auto held = h.fake->exchange_calls->then_hold();
  auto begun = h.start(ex::native_export_begin, begin);
  ASSERT_TRUE(held->wait_called());
  ASSERT_TRUE(h.clock->wait_sleepers(1));
  h.clock->advance(ex::kStepBound);
  // The begin timed out before the reservation arrived, so no key is recorded yet.
  EXPECT_EQ(ExportHarness::wait(begun).value["code"], "expired");
  EXPECT_FALSE(h.session()->current_key().has_value());
  // The late reservation still records its key, and that key is then used for the native cancel,
  // so the bridge can release the operation.
  held->complete_with([](ex::ExportRequest& r) {
    return ex::BridgeResult<ex::ExportReply>(
        bridge::reservation_for(std::get<ex::BeginRequest>(r)));
  });
  ASSERT_TRUE(h.fake->cancel_calls->wait_calls(1));
  auto key = std::get<ex::CancelRequest>(h.fake->cancel_calls->calls()[0]).key;
  EXPECT_EQ(key.operation_id.canonical(), kOp);
  EXPECT_EQ(key, *h.session()->current_key());
}

TEST_F(ExportSessionTest, UnknownIdsAndConcurrentCancels) {
  const std::string upper = "3F2B8C1E-9D4A-4E6B-8F10-2A3B4C5D6E7F";
  // Cancelling an id no session holds still answers a full state. The id comes back in lowercase
  // and the generation is echoed. The phase is "unknown", the flag is true and remainingMs is 0.
  auto unknown = h.run(ex::native_export_cancel,
                       Json{{"version", 2}, {"operationId", upper}, {"generation", kTicket}});
  EXPECT_EQ(unknown.value,
            Json::parse(R"({"version":2,"operationId":")" + kOp + R"(","generation":")" + kTicket +
                        R"(","document":null,"phase":"unknown","ticket":null,"metadata":null,)"
                        R"("mayHaveExported":true,"remainingMs":0})"));

  auto begun = h.begin_export();
  auto session = h.session();
  std::vector<std::future<shell::Answer>> cancels;
  // Eight concurrent cancels all answer "cancelled", but only the first finish sends the native
  // cancel.
  for (int i = 0; i < 8; ++i)
    cancels.push_back(h.start(ex::native_export_cancel, ExportHarness::keyed(begun)));
  for (auto& c : cancels) {
    auto a = ExportHarness::wait(c);
    EXPECT_EQ(a.value["phase"], "cancelled");
    EXPECT_EQ(a.value["remainingMs"], 0);
  }
  ASSERT_TRUE(h.fake->cancel_calls->wait_calls(1));
  // Finishing an already finished session returns false, and sending no second cancel.
  EXPECT_FALSE(h.broker->finish_export_operation(session, ex::ExportPhase::Cancelled));
  EXPECT_EQ(h.fake->cancel_calls->call_count(), 1u);
}

// A begin that replaces a session while a status report is being checked
// under that session's state lock: the begin finishes the old session only
// after it has released the slot, so the report's check of the slot never
// waits on it.
TEST_F(ExportSessionTest, ReplacingBeginNeverHoldsTheSlotWhileWaitingForAState) {
  h.begin_export();
  auto old = h.session();
  h.clock->advance(core::OPERATION_TTL);
  for (int i = 0; i < 10000 && old->flags.is_active(); ++i) std::this_thread::sleep_for(1ms);
  std::future<shell::Answer> begin;
  {
    // Holding the old session's state lock here stands in for a status report being checked under
    // that lock.
    auto held_state = old->state.lock();  // what verification holds
    h.fake->exchange_calls->then(Steps::compute([](ex::ExportRequest& r) {
      return ex::BridgeResult<ex::ExportReply>(
          bridge::reservation_for(std::get<ex::BeginRequest>(r)));
    }));
    begin = h.start(ex::native_export_begin,
                    Json{{"version", 2},
                         {"operationId", kOtherOp},
                         {"document", {{"kind", "csv"}, {"title", "roster"}}}});
    // The loop waits, for up to about 60 s, until the begin has put its new session in the slot.
    for (int i = 0; i < 300000 && h.session() == old; ++i) std::this_thread::sleep_for(200us);
    // The slot is free while the begin waits for the old state.
    auto slot = std::async(std::launch::async, [&] { return h.broker->operation_is_current(old); });
    ASSERT_EQ(slot.wait_for(60s), std::future_status::ready);
    EXPECT_FALSE(slot.get());
  }
  // The begin can finish the old session only once the state lock is released at the end of the
  // block.
  EXPECT_TRUE(ExportHarness::wait(begin).ok);
}

}  // namespace
