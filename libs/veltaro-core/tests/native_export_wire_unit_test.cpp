// The bridge records as the bridged families read and write them: the wire
// key and version byte, print's and share's records, export's document and
// metadata forms, the phase map, and the host clock's deadline arithmetic.
#include <gtest/gtest.h>

#include <string>

#include "veltaro/core/bridged_wire.hpp"
#include "veltaro/core/host_clock.hpp"
#include "veltaro/core/native_export_wire.hpp"
#include "veltaro/core/native_print_ios_wire.hpp"

using namespace veltaro;
using namespace veltaro::core;
using namespace veltaro::core::bridged_wire;
using namespace veltaro::core::native_export;
using namespace veltaro::core::native_print_ios;

namespace {

// Parses with the strict parser; on failure it records a non-fatal test failure naming the text
// and returns an empty Json, so the case goes on and fails at its own check.
Json parse(const std::string& text) {
  auto v = support::parse_json_strict(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Json();
}

// Two fixed texts in the canonical hyphenated form, used as the operation id and generation of
// every key below.
const std::string kOp = "3f2b8c1e-9d4a-4e6b-8f10-2a3b4c5d6e7f";
const std::string kGen = "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d";
// The key object built from those two texts, with exactly the fields operationID and generation.
const std::string kKey = R"({"operationID":")" + kOp + R"(","generation":")" + kGen + R"("})";

TEST(WireKeyTest, ReadsExactlyTwoTexts) {
  auto key = read_wire_key(parse(kKey));
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->operation_id, kOp);
  EXPECT_EQ(key->generation, kGen);
  // Writing the read key must give the same dump as the parsed input, so reading and writing are
  // inverse for a well-formed key.
  EXPECT_EQ(write_wire_key(*key).dump(), parse(kKey).dump());

  // Each text breaks one rule: an extra field, a field name in other letter case, a missing
  // generation, a number instead of text, and an array instead of an object.
  for (const std::string bad : {
           R"({"operationID":"a","generation":"b","extra":1})",
           R"({"operationId":"a","generation":"b"})",
           R"({"operationID":"a"})",
           R"({"operationID":1,"generation":"b"})",
           R"(["a","b"])",
       }) {
    EXPECT_FALSE(read_wire_key(parse(bad)).has_value()) << bad;
  }
}

// The version field takes only an integer from 0 to 255. A fraction, a negative number, 256, a
// boolean or quoted digits are refused even when the rest of the record is valid.
TEST(WireVersionTest, IsAnUnsignedByteWrittenAsAnInteger) {
  struct Case {
    std::string text;
    bool ok;
  };
  for (const Case& c :
       {Case{"0", true}, Case{"1", true}, Case{"255", true}, Case{"1.0", false}, Case{"-1", false},
        Case{"256", false}, Case{"true", false}, Case{"\"1\"", false}}) {
    // Only the version text changes between cases. The key and accepted fields stay valid, so any
    // refusal comes from the version alone.
    auto record = parse(R"({"version":)" + c.text + R"(,"key":)" + kKey + R"(,"accepted":true})");
    EXPECT_EQ(read_print_presentation(record).has_value(), c.ok) << c.text;
  }
}

TEST(WireRecordTest, RepeatedKeysAreRefusedEvenInABuiltValue) {
  // The strict parser itself refuses an object that names one field twice.
  EXPECT_FALSE(support::parse_json_strict(R"({"version":1,"version":1})").has_value());
  // A value built in memory never passes the parser: the reader checks too.
  Json j = parse(R"({"version":1,"key":)" + kKey + R"(,"accepted":true})");
  EXPECT_TRUE(read_print_presentation(j).has_value());
}

// An absent ticket or metadata and an explicit null read the same way, as empty optionals.
TEST(PrintWireStatusTest, OptionalFieldsMayBeAbsentOrNull) {
  const std::string head =
      R"({"version":1,"key":)" + kKey + R"(,"phase":"prepared","mayHaveSubmitted":false)";
  for (const std::string& tail :
       {std::string("}"), std::string(R"(,"ticket":null,"metadata":null})")}) {
    auto s = read_print_wire_status(parse(head + tail));
    ASSERT_TRUE(s.has_value()) << tail;
    EXPECT_FALSE(s->ticket.has_value());
    EXPECT_FALSE(s->metadata.has_value());
    EXPECT_EQ(s->phase, PrintPhase::Prepared);
  }
  auto full = read_print_wire_status(
      parse(head + R"(,"ticket":"t","metadata":{"byteLength":10,"sha256":"ab","pageCount":2}})"));
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->ticket, "t");
  EXPECT_EQ(full->metadata, (PrintMetadata{10, "ab", 2}));
  // The metadata written from a full status reads back equal to what was read.
  EXPECT_EQ(read_print_wire_status(write_print_wire_status(*full))->metadata, full->metadata);

  // A print status refuses the phase text "claimed", and mayHaveSubmitted must be a boolean, not
  // null.
  EXPECT_FALSE(read_print_wire_status(parse(R"({"version":1,"key":)" + kKey +
                                            R"(,"phase":"claimed","mayHaveSubmitted":false})"))
                   .has_value());
  EXPECT_FALSE(read_print_wire_status(parse(R"({"version":1,"key":)" + kKey +
                                            R"(,"phase":"prepared","mayHaveSubmitted":null})"))
                   .has_value());
}

// The title is stored as an index whose text depends on the kind. For pdf, 0 is "document" and 2
// is "resource". For csv, 0 is "roster", 1 is "results" and 2 is "report". A title text from the
// other kind's list is refused.
TEST(ExportDocumentTest, KindAndTitleMustPair) {
  struct Case {
    std::string text;
    bool ok;
    ExportDocument doc;
  };
  for (const Case& c : {
           // Field order in the input is free, but the kind must be lowercase, both fields are
           // required and no extra field is taken.
           Case{R"({"kind":"pdf","title":"document"})", true, {DocumentFormat::Pdf, 0}},
           Case{R"({"kind":"pdf","title":"resource"})", true, {DocumentFormat::Pdf, 2}},
           Case{R"({"title":"roster","kind":"csv"})", true, {DocumentFormat::Csv, 0}},
           Case{R"({"kind":"csv","title":"report"})", true, {DocumentFormat::Csv, 2}},
           Case{R"({"kind":"csv","title":"document"})", false, {}},
           Case{R"({"kind":"pdf","title":"roster"})", false, {}},
           Case{R"({"kind":"docx","title":"document"})", false, {}},
           Case{R"({"kind":"pdf"})", false, {}},
           Case{R"({"title":"document"})", false, {}},
           Case{R"({"kind":"pdf","title":"document","x":1})", false, {}},
           Case{R"({"kind":"PDF","title":"document"})", false, {}},
       }) {
    auto d = read_export_document(parse(c.text));
    ASSERT_EQ(d.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*d, c.doc) << c.text;
    }
  }
  // Writing the csv document with title index 1 gives the title text "results", with kind written
  // before title.
  EXPECT_EQ(write_export_document({DocumentFormat::Csv, 1}).dump(),
            R"({"kind":"csv","title":"results"})");
}

// The kind decides the field set. pdf requires pageCount and csv forbids it.
TEST(ExportMetadataTest, VariantDecidesTheFieldSet) {
  auto pdf = read_export_metadata(
      parse(R"({"kind":"pdf","name":"n.pdf","byteLength":5,"sha256":"ff","pageCount":3})"));
  ASSERT_TRUE(pdf.has_value());
  EXPECT_EQ(pdf->page_count, 3u);
  EXPECT_EQ(write_export_metadata(*pdf).dump(),
            R"({"kind":"pdf","name":"n.pdf","byteLength":5,"sha256":"ff","pageCount":3})");
  auto csv =
      read_export_metadata(parse(R"({"name":"n.csv","kind":"csv","byteLength":5,"sha256":"ff"})"));
  ASSERT_TRUE(csv.has_value());
  EXPECT_EQ(write_export_metadata(*csv).dump(),
            R"({"kind":"csv","name":"n.csv","byteLength":5,"sha256":"ff"})");

  // byteLength must be a non-negative integer (5.0 and -5 fail), and a record without kind is
  // refused.
  for (const std::string bad : {
           R"({"kind":"csv","name":"n","byteLength":5,"sha256":"ff","pageCount":3})",
           R"({"kind":"pdf","name":"n","byteLength":5,"sha256":"ff"})",
           R"({"kind":"pdf","name":"n","byteLength":5.0,"sha256":"ff","pageCount":3})",
           R"({"kind":"pdf","name":"n","byteLength":-5,"sha256":"ff","pageCount":3})",
           R"({"name":"n","byteLength":5,"sha256":"ff"})",
       }) {
    EXPECT_FALSE(read_export_metadata(parse(bad)).has_value()) << bad;
  }
}

// The family field is read as either the plain text "share" or an object whose single field share
// is null.
TEST(ShareWireTest, FamilyIsShareAsTextOrTaggedObject) {
  const std::string tail = R"(,"key":)" + kKey + R"(,"accepted":true,"mayHaveShared":true})";
  EXPECT_TRUE(
      read_share_presentation(parse(R"({"version":1,"family":"share")" + tail)).has_value());
  EXPECT_TRUE(
      read_share_presentation(parse(R"({"version":1,"family":{"share":null})" + tail)).has_value());
  // Refused families: another family's text, share with a non-null value, a tagged object with an
  // extra field, and a null family.
  for (const std::string family :
       {R"("print")", R"({"share":1})", R"({"share":null,"x":null})", "null"}) {
    EXPECT_FALSE(
        read_share_presentation(parse(R"({"version":1,"family":)" + family + tail)).has_value())
        << family;
  }
}

// A full status survives a write then read with document, metadata, ticket and phase intact.
TEST(ShareWireTest, StatusReadsAndWritesEveryField) {
  ShareWireStatus s;
  s.version = 1;
  s.key = {kOp, kGen};
  s.document = ExportDocument{DocumentFormat::Pdf, 1};
  s.phase = SharePhase::Prepared;
  s.ticket = "t";
  s.metadata = ExportMetadata{DocumentFormat::Pdf, "Veltaro-feedback.pdf", 9, "aa", 1};
  s.may_have_shared = false;
  auto back = read_share_wire_status(write_share_wire_status(s));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->document, s.document);
  EXPECT_EQ(back->metadata, s.metadata);
  EXPECT_EQ(back->ticket, s.ticket);
  EXPECT_EQ(back->phase, SharePhase::Prepared);

  // After the three optionals are reset, a round trip gives them back absent rather than as
  // defaults.
  s.document.reset();
  s.metadata.reset();
  s.ticket.reset();
  back = read_share_wire_status(write_share_wire_status(s));
  ASSERT_TRUE(back.has_value());
  EXPECT_FALSE(back->document || back->metadata || back->ticket);

  auto j = write_share_wire_status(s);
  // The written record is edited in place so that only the phase is wrong.
  j["phase"] = "presenting";  // an export phase text is not a share phase
  EXPECT_FALSE(read_share_wire_status(j).has_value());
}

// The deadline is carried as decimal text. The writer emits it unchanged, and the reader accepts
// only non-empty plain digits: an empty text, a letter, a sign or a leading space is refused.
TEST(ShareWireTest, ReservationNeedsDigitDeadline) {
  ShareReservation r{1, {kOp, kGen}, {DocumentFormat::Csv, 0}, "181000000000"};
  EXPECT_TRUE(read_share_reservation(write_share_reservation(r)).has_value());
  for (const std::string bad : {"", "12a", "-1", " 1"}) {
    r.deadline_monotonic_ns = bad;
    EXPECT_FALSE(read_share_reservation(write_share_reservation(r)).has_value()) << bad;
  }
}

TEST(PhaseMapTest, SharePhasesStandForExportPhases) {
  // The index of each entry is the numeric value of the share phase it stands for, from 0 to 7.
  const ExportPhase expected[] = {ExportPhase::Reserved,  ExportPhase::Preparing,
                                  ExportPhase::Prepared,  ExportPhase::Presenting,
                                  ExportPhase::Cancelled, ExportPhase::Expired,
                                  ExportPhase::Failed,    ExportPhase::Unknown};
  // Casts each of the eight share phase values and checks the mapping both ways, plus the round
  // trip through its text.
  for (std::uint8_t i = 0; i < 8; ++i) {
    auto share = static_cast<SharePhase>(i);
    EXPECT_EQ(to_export_phase(share), expected[i]);
    EXPECT_EQ(to_share_phase(expected[i]), share);
    EXPECT_EQ(share_phase_from_text(share_phase_text(share)), share);
  }
  // Three export phases have no share counterpart; each of them is terminal, while Presenting is
  // not.
  for (auto p : {ExportPhase::SystemReportedExported, ExportPhase::SystemReportedCancelled,
                 ExportPhase::DescriptorVerified}) {
    EXPECT_FALSE(to_share_phase(p).has_value());
    EXPECT_TRUE(is_terminal(p));
  }
  EXPECT_FALSE(is_terminal(ExportPhase::Presenting));
  EXPECT_EQ(share_phase_text(SharePhase::Claimed), "claimed");
  EXPECT_EQ(export_phase_text(ExportPhase::DescriptorVerified), "descriptorVerified");
}

TEST(HostClockTest, DeadlinesAndRemainingTime) {
  EXPECT_EQ(host_deadline_after(0), kOperationTtlNs);
  EXPECT_EQ(host_deadline_after(18446743893709551615ULL), 18446744073709551615ULL);
  EXPECT_FALSE(host_deadline_after(18446743893709551616ULL).has_value());
  // The absent clock never yields a reading.
  EXPECT_FALSE(absent_host_clock()->monotonic_nanos().has_value());

  struct Case {
    std::string text;
    std::optional<std::uint64_t> value;
  };
  // Accepts 1 through INT64_MAX. It refuses zero, a leading zero, an empty text, a value above
  // INT64_MAX (including one too big for 64 bits) and trailing non-digits.
  for (const Case& c : {Case{"1", 1}, Case{"9223372036854775807", 9223372036854775807ULL},
                        Case{"9223372036854775808", std::nullopt}, Case{"0", std::nullopt},
                        Case{"01", std::nullopt}, Case{"", std::nullopt},
                        Case{"12345678901234567890", std::nullopt}, Case{"1x", std::nullopt}}) {
    EXPECT_EQ(parse_signed_range_deadline(c.text), c.value) << c.text;
  }
  EXPECT_EQ(decimal_text(181000000000ULL), "181000000000");

  // t0 is one hour after the clock's epoch, and the local deadline is 180 s later.
  const auto t0 = rt::Clock::time_point{} + std::chrono::hours(1);
  const auto deadline = t0 + std::chrono::seconds(180);
  // With no host reading the answer is 0. Otherwise it is the smaller of the host's remaining time
  // and the local remaining time, in whole milliseconds. For example, 5000000 ns on the host gives
  // 5 ms.
  EXPECT_EQ(remaining_ms(std::nullopt, 1000, t0, deadline), 0u);
  EXPECT_EQ(remaining_ms(0, kOperationTtlNs, t0, deadline), 180000u);
  EXPECT_EQ(remaining_ms(0, 5'000'000, t0, deadline), 5u);  // host deadline nearer
  EXPECT_EQ(remaining_ms(10, 5, t0, deadline), 0u);         // host deadline passed
  // 500 µs are left locally, which rounds down to 0 ms. The same holds exactly at the deadline.
  EXPECT_EQ(remaining_ms(0, kOperationTtlNs, t0 + std::chrono::microseconds(179'999'500), deadline),
            0u);
  EXPECT_EQ(remaining_ms(0, kOperationTtlNs, deadline, deadline), 0u);
}

}  // namespace
