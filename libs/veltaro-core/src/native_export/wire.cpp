#include <array>
#include <initializer_list>

#include "veltaro/core/native_export_wire.hpp"

namespace veltaro::core::native_export {

namespace {

WireRefusal refuse(std::string what) { return WireRefusal(WireError{std::move(what)}); }

// The fields of one record: the value is an object, every key is one of
// the record's, no key appears twice.
class Fields {
 public:
  static WireRead<Fields> open(const Json& value, std::string_view record,
                               std::initializer_list<std::string_view> allowed) {
    if (!value.is_object()) return refuse(std::string(record) + ": not an object");
    for (auto it = value.begin(); it != value.end(); ++it) {
      bool known = false;
      for (auto k : allowed) known = known || it.key() == k;
      if (!known) return refuse(std::string(record) + ": unknown field");
      int seen = 0;
      for (auto jt = value.begin(); jt != value.end(); ++jt) seen += jt.key() == it.key() ? 1 : 0;
      if (seen != 1) return refuse(std::string(record) + ": repeated field");
    }
    return Fields(value, record);
  }

  // Null for a field that is absent or null.
  const Json* optional(std::string_view key) const {
    auto it = value_->find(key);
    if (it == value_->end() || it->is_null()) return nullptr;
    return &*it;
  }
  WireRead<const Json*> required(std::string_view key) const {
    auto it = value_->find(key);
    if (it == value_->end()) return refuse(what(key, "missing"));
    return &*it;
  }
  WireRead<std::string> text(std::string_view key) const {
    auto v = required(key);
    if (!v) return WireRefusal(v.error());
    if (!(*v)->is_string()) return refuse(what(key, "not a text"));
    return (*v)->get<std::string>();
  }
  WireRead<std::optional<std::string>> optional_text(std::string_view key) const {
    const Json* v = optional(key);
    if (v == nullptr) return std::optional<std::string>();
    if (!v->is_string()) return refuse(what(key, "not a text"));
    return std::optional<std::string>(v->get<std::string>());
  }
  WireRead<bool> boolean(std::string_view key) const {
    auto v = required(key);
    if (!v) return WireRefusal(v.error());
    if (!(*v)->is_boolean()) return refuse(what(key, "not a boolean"));
    return (*v)->get<bool>();
  }
  WireRead<std::uint64_t> u64(std::string_view key) const {
    auto v = required(key);
    if (!v) return WireRefusal(v.error());
    auto n = support::is_json_integer(**v) ? support::json_u64(**v) : std::nullopt;
    if (!n) return refuse(what(key, "not an unsigned integer"));
    return *n;
  }
  WireRead<std::uint8_t> version() const {
    auto v = required("version");
    if (!v) return WireRefusal(v.error());
    return read_version(**v);
  }
  WireRead<std::string> digits(std::string_view key) const {
    auto t = text(key);
    if (!t) return t;
    if (t->empty()) return refuse(what(key, "not decimal digits"));
    for (char c : *t)
      if (c < '0' || c > '9') return refuse(what(key, "not decimal digits"));
    return t;
  }
  WireRead<WireKey> key() const {
    auto v = required("key");
    if (!v) return WireRefusal(v.error());
    return read_wire_key(**v);
  }
  WireRead<void> share_family() const {
    auto v = required("family");
    if (!v) return WireRefusal(v.error());
    if (!is_share_family(**v)) return refuse(what("family", "not the share family"));
    return {};
  }

 private:
  Fields(const Json& value, std::string_view record) : value_(&value), record_(record) {}
  std::string what(std::string_view key, std::string_view problem) const {
    return std::string(record_) + "." + std::string(key) + ": " + std::string(problem);
  }
  const Json* value_;
  std::string_view record_;
};

#define WIRE_TRY(var, expr) \
  auto var = (expr);        \
  if (!var) return WireRefusal(std::move(var.error()))

constexpr std::array<std::string_view, 3> PDF_TITLES{"document", "feedback", "resource"};
constexpr std::array<std::string_view, 3> CSV_TITLES{"roster", "results", "report"};
constexpr std::array<std::string_view, 10> PRINT_PHASES{"reserved",
                                                        "preparing",
                                                        "prepared",
                                                        "presenting",
                                                        "systemReportedCompleted",
                                                        "systemReportedCancelled",
                                                        "cancelled",
                                                        "expired",
                                                        "failed",
                                                        "unknown"};
constexpr std::array<std::string_view, 11> EXPORT_PHASES{"reserved",
                                                         "preparing",
                                                         "prepared",
                                                         "presenting",
                                                         "systemReportedExported",
                                                         "systemReportedCancelled",
                                                         "descriptorVerified",
                                                         "cancelled",
                                                         "expired",
                                                         "failed",
                                                         "unknown"};
constexpr std::array<std::string_view, 8> SHARE_PHASES{
    "reserved", "preparing", "prepared", "claimed", "cancelled", "expired", "failed", "unknown"};
constexpr std::array<std::uint8_t, 8> SHARE_TO_EXPORT{0, 1, 2, 3, 7, 8, 9, 10};

std::optional<DocumentFormat> format_from_text(std::string_view t) {
  if (t == "pdf") return DocumentFormat::Pdf;
  if (t == "csv") return DocumentFormat::Csv;
  return std::nullopt;
}

const std::array<std::string_view, 3>& titles_of(DocumentFormat f) {
  return f == DocumentFormat::Pdf ? PDF_TITLES : CSV_TITLES;
}

WireRead<SharePhase> share_phase_field(const Fields& f) {
  WIRE_TRY(t, f.text("phase"));
  auto p = share_phase_from_text(*t);
  if (!p) return refuse("phase: not a share phase");
  return *p;
}

WireRead<PrintPhase> print_phase_field(const Fields& f) {
  WIRE_TRY(t, f.text("phase"));
  auto p = print_phase_from_text(*t);
  if (!p) return refuse("phase: not a print phase");
  return *p;
}

Json optional_or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

// ------------------------------------------------------------ shared parts

WireRead<WireKey> read_wire_key(const Json& value) {
  WIRE_TRY(f, Fields::open(value, "key", {WIRE_OPERATION_ID, WIRE_GENERATION}));
  WIRE_TRY(op, f->text(WIRE_OPERATION_ID));
  WIRE_TRY(gen, f->text(WIRE_GENERATION));
  return WireKey{std::move(*op), std::move(*gen)};
}

Json write_wire_key(const WireKey& key) {
  Json j = Json::object();
  j.emplace(WIRE_OPERATION_ID, key.operation_id);
  j.emplace(WIRE_GENERATION, key.generation);
  return j;
}

WireRead<std::uint8_t> read_version(const Json& value) {
  if (!support::is_json_integer(value)) return refuse("version: not an integer");
  auto n = support::json_u64(value);
  if (!n || *n > 255) return refuse("version: not a byte");
  return static_cast<std::uint8_t>(*n);
}

std::string_view format_text(DocumentFormat format) {
  return format == DocumentFormat::Pdf ? "pdf" : "csv";
}

std::string_view title_text(DocumentFormat format, std::uint8_t title) {
  if (title >= TITLE_COUNT) return {};
  return titles_of(format)[title];
}

WireRead<ExportDocument> read_export_document(const Json& value) {
  WIRE_TRY(f, Fields::open(value, "document", {"kind", "title"}));
  WIRE_TRY(kind, f->text("kind"));
  WIRE_TRY(title, f->text("title"));
  auto format = format_from_text(*kind);
  if (!format) return refuse("document.kind: not a document kind");
  const auto& titles = titles_of(*format);
  for (std::uint8_t i = 0; i < TITLE_COUNT; ++i)
    if (titles[i] == *title) return ExportDocument{*format, i};
  return refuse("document.title: not a title of its kind");
}

Json write_export_document(const ExportDocument& document) {
  Json j = Json::object();
  j.emplace("kind", format_text(document.format));
  j.emplace("title", title_text(document.format, document.title));
  return j;
}

WireRead<ExportMetadata> read_export_metadata(const Json& value) {
  // The kind decides the field set, so it is looked at first.
  if (!value.is_object()) return refuse("metadata: not an object");
  auto kind_it = value.find("kind");
  if (kind_it == value.end() || !kind_it->is_string()) return refuse("metadata.kind: missing");
  auto format = format_from_text(kind_it->get<std::string>());
  if (!format) return refuse("metadata.kind: not a document kind");
  const bool pdf = *format == DocumentFormat::Pdf;
  auto opened =
      pdf ? Fields::open(value, "metadata", {"kind", "name", "byteLength", "sha256", "pageCount"})
          : Fields::open(value, "metadata", {"kind", "name", "byteLength", "sha256"});
  if (!opened) return WireRefusal(std::move(opened.error()));
  const Fields& f = *opened;
  ExportMetadata m;
  m.kind = *format;
  WIRE_TRY(name, f.text("name"));
  WIRE_TRY(length, f.u64("byteLength"));
  WIRE_TRY(sha, f.text("sha256"));
  m.name = std::move(*name);
  m.byte_length = *length;
  m.sha256 = std::move(*sha);
  if (pdf) {
    WIRE_TRY(pages, f.u64("pageCount"));
    m.page_count = *pages;
  }
  return m;
}

Json write_export_metadata(const ExportMetadata& m) {
  Json j = Json::object();
  j.emplace("kind", format_text(m.kind));
  j.emplace("name", m.name);
  j.emplace("byteLength", m.byte_length);
  j.emplace("sha256", m.sha256);
  if (m.kind == DocumentFormat::Pdf) j.emplace("pageCount", m.page_count);
  return j;
}

// ------------------------------------------------------------ print flavour

std::string_view print_phase_text(PrintPhase phase) {
  auto i = static_cast<std::size_t>(phase);
  return i < PRINT_PHASES.size() ? PRINT_PHASES[i] : std::string_view();
}

std::optional<PrintPhase> print_phase_from_text(std::string_view text) {
  for (std::size_t i = 0; i < PRINT_PHASES.size(); ++i)
    if (PRINT_PHASES[i] == text) return static_cast<PrintPhase>(i);
  return std::nullopt;
}

WireRead<PrintMetadata> read_print_metadata(const Json& value) {
  WIRE_TRY(f, Fields::open(value, "metadata", {"byteLength", "sha256", "pageCount"}));
  WIRE_TRY(length, f->u64("byteLength"));
  WIRE_TRY(sha, f->text("sha256"));
  WIRE_TRY(pages, f->u64("pageCount"));
  return PrintMetadata{*length, std::move(*sha), *pages};
}

Json write_print_metadata(const PrintMetadata& m) {
  Json j = Json::object();
  j.emplace("byteLength", m.byte_length);
  j.emplace("sha256", m.sha256);
  j.emplace("pageCount", m.page_count);
  return j;
}

WireRead<PrintReservation> read_print_reservation(const Json& value) {
  WIRE_TRY(f,
           Fields::open(value, "Reservation", {"version", "key", "deadlineMonotonicNanoseconds"}));
  WIRE_TRY(version, f->version());
  WIRE_TRY(key, f->key());
  WIRE_TRY(deadline, f->digits("deadlineMonotonicNanoseconds"));
  return PrintReservation{*version, std::move(*key), std::move(*deadline)};
}

WireRead<PrintPreparation> read_print_preparation(const Json& value) {
  WIRE_TRY(f, Fields::open(value, "Preparation", {"version", "key", "phase"}));
  WIRE_TRY(version, f->version());
  WIRE_TRY(key, f->key());
  WIRE_TRY(phase, print_phase_field(*f));
  return PrintPreparation{*version, std::move(*key), *phase};
}

WireRead<PrintPresentation> read_print_presentation(const Json& value) {
  WIRE_TRY(f, Fields::open(value, "Presentation", {"version", "key", "accepted"}));
  WIRE_TRY(version, f->version());
  WIRE_TRY(key, f->key());
  WIRE_TRY(accepted, f->boolean("accepted"));
  return PrintPresentation{*version, std::move(*key), *accepted};
}

WireRead<PrintWireStatus> read_print_wire_status(const Json& value) {
  WIRE_TRY(f, Fields::open(value, "WireStatus",
                           {"version", "key", "phase", "ticket", "metadata", "mayHaveSubmitted"}));
  PrintWireStatus s;
  WIRE_TRY(version, f->version());
  WIRE_TRY(key, f->key());
  WIRE_TRY(phase, print_phase_field(*f));
  WIRE_TRY(ticket, f->optional_text("ticket"));
  if (const Json* m = f->optional("metadata")) {
    WIRE_TRY(metadata, read_print_metadata(*m));
    s.metadata = std::move(*metadata);
  }
  WIRE_TRY(may, f->boolean("mayHaveSubmitted"));
  s.version = *version;
  s.key = std::move(*key);
  s.phase = *phase;
  s.ticket = std::move(*ticket);
  s.may_have_submitted = *may;
  return s;
}

Json write_print_reservation(const PrintReservation& r) {
  Json j = Json::object();
  j.emplace("version", r.version);
  j.emplace("key", write_wire_key(r.key));
  j.emplace("deadlineMonotonicNanoseconds", r.deadline_monotonic_ns);
  return j;
}

Json write_print_preparation(const PrintPreparation& r) {
  Json j = Json::object();
  j.emplace("version", r.version);
  j.emplace("key", write_wire_key(r.key));
  j.emplace("phase", print_phase_text(r.phase));
  return j;
}

Json write_print_presentation(const PrintPresentation& r) {
  Json j = Json::object();
  j.emplace("version", r.version);
  j.emplace("key", write_wire_key(r.key));
  j.emplace("accepted", r.accepted);
  return j;
}

Json write_print_wire_status(const PrintWireStatus& r) {
  Json j = Json::object();
  j.emplace("version", r.version);
  j.emplace("key", write_wire_key(r.key));
  j.emplace("phase", print_phase_text(r.phase));
  j.emplace("ticket", optional_or_null(r.ticket));
  j.emplace("metadata", r.metadata ? write_print_metadata(*r.metadata) : Json(nullptr));
  j.emplace("mayHaveSubmitted", r.may_have_submitted);
  return j;
}

// ------------------------------------------------------------ share flavour

std::string_view export_phase_text(ExportPhase phase) {
  auto i = static_cast<std::size_t>(phase);
  return i < EXPORT_PHASES.size() ? EXPORT_PHASES[i] : std::string_view();
}

std::string_view share_phase_text(SharePhase phase) {
  auto i = static_cast<std::size_t>(phase);
  return i < SHARE_PHASES.size() ? SHARE_PHASES[i] : std::string_view();
}

std::optional<SharePhase> share_phase_from_text(std::string_view text) {
  for (std::size_t i = 0; i < SHARE_PHASES.size(); ++i)
    if (SHARE_PHASES[i] == text) return static_cast<SharePhase>(i);
  return std::nullopt;
}

ExportPhase to_export_phase(SharePhase phase) {
  return static_cast<ExportPhase>(
      SHARE_TO_EXPORT[static_cast<std::size_t>(phase) % SHARE_TO_EXPORT.size()]);
}

std::optional<SharePhase> to_share_phase(ExportPhase phase) {
  for (std::size_t i = 0; i < SHARE_TO_EXPORT.size(); ++i)
    if (SHARE_TO_EXPORT[i] == static_cast<std::uint8_t>(phase)) return static_cast<SharePhase>(i);
  return std::nullopt;
}

bool is_share_family(const Json& value) {
  if (value.is_string()) return value.get_ref<const std::string&>() == SHARE_FAMILY;
  return value.is_object() && value.size() == 1 && value.begin().key() == SHARE_FAMILY &&
         value.begin()->is_null();
}

WireRead<ShareReservation> read_share_reservation(const Json& value) {
  WIRE_TRY(f,
           Fields::open(value, "Reservation",
                        {"version", "family", "key", "document", "deadlineMonotonicNanoseconds"}));
  WIRE_TRY(version, f->version());
  WIRE_TRY(family, f->share_family());
  WIRE_TRY(key, f->key());
  WIRE_TRY(doc_value, f->required("document"));
  WIRE_TRY(document, read_export_document(**doc_value));
  WIRE_TRY(deadline, f->digits("deadlineMonotonicNanoseconds"));
  return ShareReservation{*version, std::move(*key), *document, std::move(*deadline)};
}

WireRead<SharePreparation> read_share_preparation(const Json& value) {
  WIRE_TRY(f, Fields::open(value, "Preparation",
                           {"version", "family", "key", "phase", "mayHaveShared"}));
  WIRE_TRY(version, f->version());
  WIRE_TRY(family, f->share_family());
  WIRE_TRY(key, f->key());
  WIRE_TRY(phase, share_phase_field(*f));
  WIRE_TRY(may, f->boolean("mayHaveShared"));
  return SharePreparation{*version, std::move(*key), *phase, *may};
}

WireRead<SharePresentation> read_share_presentation(const Json& value) {
  WIRE_TRY(f, Fields::open(value, "Presentation",
                           {"version", "family", "key", "accepted", "mayHaveShared"}));
  WIRE_TRY(version, f->version());
  WIRE_TRY(family, f->share_family());
  WIRE_TRY(key, f->key());
  WIRE_TRY(accepted, f->boolean("accepted"));
  WIRE_TRY(may, f->boolean("mayHaveShared"));
  return SharePresentation{*version, std::move(*key), *accepted, *may};
}

WireRead<ShareWireStatus> read_share_wire_status(const Json& value) {
  WIRE_TRY(f, Fields::open(value, "ShareWireStatus",
                           {"version", "family", "key", "document", "phase", "ticket", "metadata",
                            "mayHaveShared"}));
  ShareWireStatus s;
  WIRE_TRY(version, f->version());
  WIRE_TRY(family, f->share_family());
  WIRE_TRY(key, f->key());
  if (const Json* d = f->optional("document")) {
    WIRE_TRY(document, read_export_document(*d));
    s.document = *document;
  }
  WIRE_TRY(phase, share_phase_field(*f));
  WIRE_TRY(ticket, f->optional_text("ticket"));
  if (const Json* m = f->optional("metadata")) {
    WIRE_TRY(metadata, read_export_metadata(*m));
    s.metadata = std::move(*metadata);
  }
  WIRE_TRY(may, f->boolean("mayHaveShared"));
  s.version = *version;
  s.key = std::move(*key);
  s.phase = *phase;
  s.ticket = std::move(*ticket);
  s.may_have_shared = *may;
  return s;
}

Json write_share_reservation(const ShareReservation& r) {
  Json j = Json::object();
  j.emplace("version", r.version);
  j.emplace("family", SHARE_FAMILY);
  j.emplace("key", write_wire_key(r.key));
  j.emplace("document", write_export_document(r.document));
  j.emplace("deadlineMonotonicNanoseconds", r.deadline_monotonic_ns);
  return j;
}

Json write_share_preparation(const SharePreparation& r) {
  Json j = Json::object();
  j.emplace("version", r.version);
  j.emplace("family", SHARE_FAMILY);
  j.emplace("key", write_wire_key(r.key));
  j.emplace("phase", share_phase_text(r.phase));
  j.emplace("mayHaveShared", r.may_have_shared);
  return j;
}

Json write_share_presentation(const SharePresentation& r) {
  Json j = Json::object();
  j.emplace("version", r.version);
  j.emplace("family", SHARE_FAMILY);
  j.emplace("key", write_wire_key(r.key));
  j.emplace("accepted", r.accepted);
  j.emplace("mayHaveShared", r.may_have_shared);
  return j;
}

Json write_share_wire_status(const ShareWireStatus& r) {
  Json j = Json::object();
  j.emplace("version", r.version);
  j.emplace("family", SHARE_FAMILY);
  j.emplace("key", write_wire_key(r.key));
  j.emplace("document", r.document ? write_export_document(*r.document) : Json(nullptr));
  j.emplace("phase", share_phase_text(r.phase));
  j.emplace("ticket", optional_or_null(r.ticket));
  j.emplace("metadata", r.metadata ? write_export_metadata(*r.metadata) : Json(nullptr));
  j.emplace("mayHaveShared", r.may_have_shared);
  return j;
}

}  // namespace veltaro::core::native_export
