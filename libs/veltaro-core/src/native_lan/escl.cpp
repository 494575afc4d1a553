// The capabilities reader. Expat does the XML syntax (without namespace
// processing: prefixes are never interpreted, so a document whose prefixes
// are declared, defaulted or not declared at all reads the same); our own
// code screens the bytes first, reads the XML declaration itself (expat would
// refuse one after leading white space, which we accept, and would honour an
// encoding we refuse), and re-reads each raw start tag where a limit is about
// the attribute's bytes as written.
#include "veltaro/core/native_lan/escl.hpp"

#include <expat.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <unordered_set>

#include "veltaro/support/text.hpp"
#include "veltaro/support/utf8.hpp"

namespace veltaro::core::native_lan {
namespace {

using Kind = EsclErrorKind;
using Failure = std::optional<Kind>;

constexpr std::uint32_t kNone = UINT32_MAX;

// ---------------------------------------------------------------- screening

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Reads an XML declaration that starts at `pos` ("<?xml" and white space or
// "?" already seen). Answers the offset just after "?>", or nothing.
std::optional<std::size_t> read_declaration(std::string_view text, std::size_t pos) {
  std::size_t i = pos + 5;
  bool have_version = false, have_encoding = false, have_standalone = false;
  for (;;) {
    std::size_t spaces = 0;
    while (i < text.size() && is_xml_space(text[i])) ++i, ++spaces;
    if (text.substr(i, 2) == "?>") return have_version ? std::optional(i + 2) : std::nullopt;
    if (spaces == 0) return std::nullopt;
    std::size_t start = i;
    while (i < text.size() && ((text[i] >= 'a' && text[i] <= 'z'))) ++i;
    const std::string_view name = text.substr(start, i - start);
    while (i < text.size() && is_xml_space(text[i])) ++i;
    if (i >= text.size() || text[i] != '=') return std::nullopt;
    ++i;
    while (i < text.size() && is_xml_space(text[i])) ++i;
    if (i >= text.size() || (text[i] != '"' && text[i] != '\'')) return std::nullopt;
    const char quote = text[i++];
    const std::size_t vstart = i;
    while (i < text.size() && text[i] != quote && text[i] != '<' && text[i] != '>') ++i;
    if (i >= text.size() || text[i] != quote) return std::nullopt;
    const std::string_view value = text.substr(vstart, i - vstart);
    ++i;
    if (!have_version) {
      // The first pseudo-attribute is the version, always.
      if (name != "version" || value != "1.0") return std::nullopt;
      have_version = true;
    } else if (name == "encoding" && !have_encoding) {
      if (!support::ascii_iequals(value, "UTF-8")) return std::nullopt;
      have_encoding = true;
    } else if (name == "standalone" && !have_standalone) {
      if (value != "yes" && value != "no") return std::nullopt;
      have_standalone = true;
    } else {
      return std::nullopt;
    }
  }
}

// ---------------------------------------------------------------- white space

bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

bool is_ascii_white_space(std::uint8_t b) { return (b >= 0x09 && b <= 0x0D) || b == 0x20; }

// Trims Unicode White_Space from both ends; ASCII is tested byte by byte,
// other characters decoded.
void trim_white_space_in_place(std::string& s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  char32_t cp = 0;
  std::size_t start = 0;
  while (start < s.size()) {
    const auto b = static_cast<std::uint8_t>(s[start]);
    if (b < 0x80) {
      if (!is_ascii_white_space(b)) break;
      ++start;
      continue;
    }
    const auto len = support::decode_utf8(p + start, p + s.size(), cp);
    if (len == 0 || !is_white_space(cp)) break;
    start += len;
  }
  std::size_t end = s.size();
  while (end > start) {
    const auto b = static_cast<std::uint8_t>(s[end - 1]);
    if (b < 0x80) {
      if (!is_ascii_white_space(b)) break;
      --end;
      continue;
    }
    std::size_t lead = end - 1;
    while (lead > start && (static_cast<std::uint8_t>(s[lead]) & 0xC0) == 0x80) --lead;
    if (support::decode_utf8(p + lead, p + end, cp) == 0 || !is_white_space(cp)) break;
    end = lead;
  }
  s.resize(end);
  s.erase(0, start);
}

// ---------------------------------------------------------------- reading

// The flat list is in document order, so an element's descendants are the
// elements from the next one up to its `end`, and its children are found by
// hopping from one child's end to the next.
struct Element {
  std::string_view local;  // into the document, which outlives the tree
  std::string text;        // trimmed of white space once the element ends
  std::uint32_t end = 0;   // one past the last descendant in the flat list
  bool has_children = false;
};

struct Reader {
  XML_Parser parser = nullptr;
  const char* input = nullptr;  // what expat was given, for raw tag bytes
  std::size_t input_size = 0;
  std::vector<Element> elements;
  std::vector<std::uint32_t> open;
  std::size_t read_up_to = 0;  // the end of the last event handled
  Failure failure;

  void fail(Kind kind) {
    if (!failure) failure = kind;
    XML_StopParser(parser, XML_FALSE);
  }
  void note_event() {
    const auto offset = XML_GetCurrentByteIndex(parser);
    const int count = XML_GetCurrentByteCount(parser);
    if (offset >= 0 && count >= 0)
      read_up_to =
          std::max(read_up_to, static_cast<std::size_t>(offset) + static_cast<std::size_t>(count));
  }
};

bool is_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_name_char(char c) {
  return is_name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// The attributes of the raw start tag at [tag, tag + size): their qualified
// names and raw (unresolved) value lengths, in document order. Expat has
// already accepted the tag's syntax.
template <typename F>
bool for_each_raw_attribute(std::string_view tag, F&& f) {
  std::size_t i = 1;
  while (i < tag.size() && !is_xml_space(tag[i]) && tag[i] != '/' && tag[i] != '>') ++i;
  for (;;) {
    while (i < tag.size() && is_xml_space(tag[i])) ++i;
    if (i >= tag.size() || tag[i] == '/' || tag[i] == '>') return true;
    const std::size_t nstart = i;
    while (i < tag.size() && !is_xml_space(tag[i]) && tag[i] != '=') ++i;
    const std::string_view name = tag.substr(nstart, i - nstart);
    while (i < tag.size() && is_xml_space(tag[i])) ++i;
    if (i >= tag.size() || tag[i] != '=') return false;
    ++i;
    while (i < tag.size() && is_xml_space(tag[i])) ++i;
    if (i >= tag.size()) return false;
    const char quote = tag[i++];
    const std::size_t vstart = i;
    const std::size_t vend = tag.find(quote, vstart);
    if (vend == std::string_view::npos) return false;
    if (!f(name, tag.substr(vstart, vend - vstart))) return true;
    i = vend + 1;
  }
}

// Why a start tag named `qname` may not be added here, if it may not: the
// limits on the elements around it first, then its name.
Failure tag_place_failure(const Reader& r, std::string_view qname) {
  if (r.open.empty()) {
    if (!r.elements.empty()) return Kind::InvalidCapabilities;  // a second top-level element
  } else if (r.elements.size() >= kMaxElements || r.open.size() >= kMaxDepth) {
    return Kind::ResponseTooLarge;
  }
  if (!check_xml_name(qname)) return Kind::InvalidCapabilities;
  return std::nullopt;
}

// Every reference in a raw attribute value is one of the five named ones or
// a character reference to an XML character other than 0.
bool raw_references_ok(std::string_view raw) {
  for (std::size_t amp = raw.find('&'); amp != std::string_view::npos;
       amp = raw.find('&', amp + 1)) {
    const std::size_t semi = raw.find(';', amp + 1);
    if (semi == std::string_view::npos) return false;
    const std::string_view ref = raw.substr(amp + 1, semi - amp - 1);
    if (ref == "lt" || ref == "gt" || ref == "amp" || ref == "apos" || ref == "quot") continue;
    if (!ref.starts_with('#')) return false;
    const bool hex = ref.starts_with("#x");
    const std::string_view digits = ref.substr(hex ? 2 : 1);
    if (digits.empty()) return false;
    std::uint32_t cp = 0;
    for (const char c : digits) {
      const int v = support::hex_value(c);
      if (v < 0 || (!hex && v > 9)) return false;
      cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(v);
      if (cp > 0x10FFFF) return false;
    }
    if (!is_xml_char(cp)) return false;  // also 0, surrogates and beyond U+10FFFF
  }
  return true;
}

// The answer for a start tag the XML reader refused before it reached
// on_start (its fault at `error` in the text): the tag's own checks in their
// order, read from its raw bytes. The reader checks the syntax of the whole
// tag before its references and repeated names, so every attribute is
// checked here in full; when all pass, the reader's refusal stands.
Kind refused_start_tag_kind(const Reader& r, std::string_view text, std::size_t error) {
  // Markup can start only at a "<"; text and references hold none, so the
  // first one after the last event is where the refused token begins.
  const std::size_t start = text.find('<', r.read_up_to);
  if (start == std::string_view::npos || start > error || start + 1 >= text.size()) {
    return Kind::InvalidCapabilities;
  }
  const char first = text[start + 1];
  if (first == '/' || first == '!' || first == '?') return Kind::InvalidCapabilities;
  const auto stops_name = [](char c) {
    return is_xml_space(c) || c == '/' || c == '>' || c == '<';
  };
  std::size_t i = start + 1;
  while (i < text.size() && !stops_name(text[i])) ++i;
  if (auto f = tag_place_failure(r, text.substr(start + 1, i - start - 1))) return *f;
  std::vector<std::string_view> names;
  for (;;) {
    while (i < text.size() && is_xml_space(text[i])) ++i;
    if (i >= text.size() || text[i] == '/' || text[i] == '>') return Kind::InvalidCapabilities;
    const std::size_t name_start = i;
    while (i < text.size() && !stops_name(text[i]) && text[i] != '=' && text[i] != '"' &&
           text[i] != '\'')
      ++i;
    const std::string_view name = text.substr(name_start, i - name_start);
    while (i < text.size() && is_xml_space(text[i])) ++i;
    if (name.empty() || i >= text.size() || text[i] != '=') return Kind::InvalidCapabilities;
    ++i;
    while (i < text.size() && is_xml_space(text[i])) ++i;
    if (i >= text.size() || (text[i] != '"' && text[i] != '\'')) return Kind::InvalidCapabilities;
    const std::size_t value_start = i + 1;
    const std::size_t value_end = text.find(text[i], value_start);
    if (value_end == std::string_view::npos) return Kind::InvalidCapabilities;
    const std::string_view raw = text.substr(value_start, value_end - value_start);
    if (std::find(names.begin(), names.end(), name) != names.end())
      return Kind::InvalidCapabilities;
    names.push_back(name);
    if (names.size() > kMaxAttributes || !check_xml_name(name) ||
        raw.size() > kMaxAttributeValueBytes) {
      return Kind::ResponseTooLarge;
    }
    if (raw.find('<') != std::string_view::npos || !raw_references_ok(raw))
      return Kind::InvalidCapabilities;
    i = value_end + 1;
  }
}

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** atts) {
  auto& r = *static_cast<Reader*>(data);
  const auto offset = XML_GetCurrentByteIndex(r.parser);
  const int count = XML_GetCurrentByteCount(r.parser);
  if (offset < 0 || count <= 0 || static_cast<std::size_t>(offset) + count > r.input_size) {
    return r.fail(Kind::InvalidCapabilities);
  }
  const std::string_view tag(r.input + offset, static_cast<std::size_t>(count));
  // Without namespace processing expat reports the qualified name as
  // written, right after the "<".
  const std::size_t name_size = std::strlen(name);
  if (tag.size() < 1 + name_size || tag.compare(1, name_size, name) != 0) {
    return r.fail(Kind::InvalidCapabilities);
  }
  const std::string_view qname = tag.substr(1, name_size);
  if (auto f = tag_place_failure(r, qname)) return r.fail(*f);
  if (atts[0] != nullptr) {
    // Names and count from expat (document order, names as written); the
    // raw bytes are walked only when a value could be over its limit.
    std::size_t count = 0;
    for (; atts[2 * count] != nullptr; ++count) {
      if (count + 1 > kMaxAttributes || !check_xml_name(atts[2 * count])) {
        return r.fail(Kind::ResponseTooLarge);
      }
    }
  }
  if (atts[0] != nullptr && tag.size() > kMaxAttributeValueBytes) {
    std::size_t n = 0;
    Failure bad;
    const bool ok = for_each_raw_attribute(tag, [&](std::string_view an, std::string_view raw) {
      if (++n > kMaxAttributes || !check_xml_name(an) || raw.size() > kMaxAttributeValueBytes) {
        bad = Kind::ResponseTooLarge;
        return false;
      }
      return true;
    });
    if (!ok) return r.fail(Kind::InvalidCapabilities);
    if (bad) return r.fail(*bad);
  }
  const auto colon = qname.find(':');
  if (!r.open.empty()) r.elements[r.open.back()].has_children = true;
  r.open.push_back(static_cast<std::uint32_t>(r.elements.size()));
  r.elements.push_back(
      {colon == std::string_view::npos ? qname : qname.substr(colon + 1), {}, 0, false});
  r.note_event();
}

void XMLCALL on_end(void* data, const XML_Char*) {
  auto& r = *static_cast<Reader*>(data);
  if (r.open.empty()) return r.fail(Kind::InvalidCapabilities);
  Element& e = r.elements[r.open.back()];
  e.end = static_cast<std::uint32_t>(r.elements.size());
  // Every reading of a text wants it trimmed; done here, each text is walked
  // once, however many profiles read it.
  trim_white_space_in_place(e.text);
  r.open.pop_back();
  r.note_event();
}

void XMLCALL on_text(void* data, const XML_Char* s, int len) {
  auto& r = *static_cast<Reader*>(data);
  // Expat reports character data only inside the root; it refuses text,
  // CDATA and references outside it, and "]]>" in content, by itself.
  if (r.open.empty()) return r.fail(Kind::InvalidCapabilities);
  r.elements[r.open.back()].text.append(s, static_cast<std::size_t>(len));
  r.note_event();
}

void XMLCALL on_comment(void* data, const XML_Char*) { static_cast<Reader*>(data)->note_event(); }

void XMLCALL on_pi(void* data, const XML_Char*, const XML_Char*) {
  static_cast<Reader*>(data)->fail(Kind::InvalidCapabilities);
}

void XMLCALL on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  static_cast<Reader*>(data)->fail(Kind::InvalidCapabilities);
}

void XMLCALL on_xml_decl(void* data, const XML_Char*, const XML_Char*, int) {
  // Our own screening has consumed the one declaration a document may have;
  // any declaration expat still sees is a second one.
  static_cast<Reader*>(data)->fail(Kind::InvalidCapabilities);
}

void XMLCALL on_entity_decl(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                            const XML_Char*, const XML_Char*, const XML_Char*) {
  static_cast<Reader*>(data)->fail(Kind::InvalidCapabilities);
}

int XMLCALL refuse_external(XML_Parser, const XML_Char*, const XML_Char*, const XML_Char*,
                            const XML_Char*) {
  return XML_STATUS_ERROR;
}

struct ParserFree {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

Failure read_tree(std::span<const std::uint8_t> document, std::vector<Element>& out) {
  if (document.empty() || document.size() > kCapabilitiesByteLimit) return Kind::ResponseTooLarge;
  if (!support::is_valid_utf8(document.data(), document.size(), {.xml_chars_only = true}))
    return Kind::InvalidCapabilities;
  std::string_view text(reinterpret_cast<const char*>(document.data()), document.size());
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);

  // Leading white space, then perhaps the declaration.
  std::size_t i = 0;
  while (i < text.size() && is_xml_space(text[i])) ++i;
  if (text.substr(i, 5) == "<?xml" && i + 5 < text.size() &&
      (is_xml_space(text[i + 5]) || text[i + 5] == '?')) {
    const auto after = read_declaration(text, i);
    if (!after) return Kind::InvalidCapabilities;
    text.remove_prefix(*after);
  }
  // The reader would take a mark here as its own encoding mark; the one a
  // document may have is gone, and any other stands outside the root.
  if (text.starts_with("\xEF\xBB\xBF")) return Kind::InvalidCapabilities;

  std::unique_ptr<XML_ParserStruct, ParserFree> parser(XML_ParserCreate("UTF-8"));
  if (!parser) throw std::bad_alloc();
  Reader r;
  r.parser = parser.get();
  r.input = text.data();
  r.input_size = text.size();
  // One allocation for the whole list: count the tags first.
  std::size_t tags = 0;
  for (const char* q = text.data();
       (q = static_cast<const char*>(std::memchr(q, '<', text.data() + text.size() - q))); ++q) {
    if (++tags > kMaxElements) break;
  }
  r.elements.reserve(tags + 1);
  XML_SetUserData(r.parser, &r);
  XML_SetElementHandler(r.parser, on_start, on_end);
  XML_SetCharacterDataHandler(r.parser, on_text);
  XML_SetCommentHandler(r.parser, on_comment);
  XML_SetProcessingInstructionHandler(r.parser, on_pi);
  XML_SetStartDoctypeDeclHandler(r.parser, on_doctype);
  XML_SetXmlDeclHandler(r.parser, on_xml_decl);
  XML_SetEntityDeclHandler(r.parser, on_entity_decl);
  XML_SetExternalEntityRefHandler(r.parser, refuse_external);
  XML_SetParamEntityParsing(r.parser, XML_PARAM_ENTITY_PARSING_NEVER);

  // One call over the whole text: byte indexes then address `text` directly.
  const auto status = XML_Parse(r.parser, text.data(), static_cast<int>(text.size()), XML_TRUE);
  if (r.failure) return r.failure;
  if (status != XML_STATUS_OK) {
    const auto error = XML_GetCurrentByteIndex(r.parser);
    return error < 0 ? Kind::InvalidCapabilities
                     : refused_start_tag_kind(r, text, static_cast<std::size_t>(error));
  }
  if (r.elements.empty() || !r.open.empty()) return Kind::InvalidCapabilities;
  out = std::move(r.elements);
  return std::nullopt;
}

// ---------------------------------------------------------------- lookups

template <typename T>
struct Result {
  T value{};
  Failure failure;
};

class Tree {
 public:
  explicit Tree(const std::vector<Element>& e) : e_(e) {}
  const Element& at(std::uint32_t i) const { return e_[i]; }

  template <typename F>
  void for_descendants(std::uint32_t of, std::string_view name, F&& f) const {
    for (std::uint32_t i = of + 1; i < e_[of].end; ++i) {
      if (e_[i].local == name) f(i);
    }
  }
  std::vector<std::uint32_t> descendants(std::uint32_t of, std::string_view name) const {
    std::vector<std::uint32_t> out;
    for_descendants(of, name, [&](std::uint32_t i) { out.push_back(i); });
    return out;
  }
  bool has_descendant(std::uint32_t of, std::string_view name) const {
    for (std::uint32_t i = of + 1; i < e_[of].end; ++i) {
      if (e_[i].local == name) return true;
    }
    return false;
  }
  // kNone when absent; two or more is invalid.
  Result<std::uint32_t> unique_child(std::uint32_t of, std::string_view name) const {
    Result<std::uint32_t> r{kNone, {}};
    for (std::uint32_t c = of + 1; c < e_[of].end; c = e_[c].end) {
      if (e_[c].local != name) continue;
      if (r.value != kNone) return {kNone, Kind::InvalidCapabilities};
      r.value = c;
    }
    return r;
  }
  Result<std::uint32_t> unique_descendant(std::uint32_t of, std::string_view name) const {
    Result<std::uint32_t> r{kNone, {}};
    for (std::uint32_t i = of + 1; i < e_[of].end; ++i) {
      if (e_[i].local != name) continue;
      if (r.value != kNone) return {kNone, Kind::InvalidCapabilities};
      r.value = i;
    }
    return r;
  }
  Result<std::uint32_t> number(std::uint32_t i) const {
    if (e_[i].has_children) return {0, Kind::InvalidCapabilities};
    const std::string_view t = e_[i].text;
    if (t.empty()) return {0, Kind::InvalidCapabilities};
    std::uint64_t v = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return {0, Kind::InvalidCapabilities};
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
      if (v > UINT32_MAX) return {0, Kind::InvalidCapabilities};
    }
    if (v == 0) return {0, Kind::InvalidCapabilities};
    return {static_cast<std::uint32_t>(v), {}};
  }
  // The number element that is the unique child `name`; absent stays
  // nullopt in the value.
  Result<std::optional<std::uint32_t>> child_number(std::uint32_t of, std::string_view name) const {
    const auto c = unique_child(of, name);
    if (c.failure) return {std::nullopt, c.failure};
    if (c.value == kNone) return {std::nullopt, {}};
    const auto n = number(c.value);
    if (n.failure) return {std::nullopt, n.failure};
    return {n.value, {}};
  }

  // With `n2_has` set, also tells whether a value of the elements named `n2`
  // equals it (a value met before under `n1` counts too).
  Failure collect_text_values(std::uint32_t of, std::string_view n1, std::string_view n2,
                              bool lower, std::vector<std::string>& out,
                              std::string_view n2_has = {}, bool* n2_found = nullptr) const {
    for (const auto name : {n1, n2}) {
      for (std::uint32_t i = of + 1; i < e_[of].end; ++i) {
        if (e_[i].local != name) continue;
        if (e_[i].has_children) return Kind::InvalidCapabilities;
        const std::string_view t = e_[i].text;
        if (t.size() > kMaxValueTextBytes) return Kind::ResponseTooLarge;
        if (t.empty()) continue;
        std::string v(t);
        if (lower) {
          for (auto& c : v) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
          }
        }
        if (n2_found != nullptr && name == n2 && v == n2_has) *n2_found = true;
        if (std::find(out.begin(), out.end(), v) != out.end()) continue;
        if (out.size() >= kMaxCollectedValues) return Kind::ResponseTooLarge;
        out.push_back(std::move(v));
      }
    }
    return std::nullopt;
  }

 private:
  const std::vector<Element>& e_;
};

struct Resolutions {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> discrete;
  std::vector<ResolutionSpan> ranges;
  bool empty() const { return discrete.empty() && ranges.empty(); }
};

struct PairHash {
  std::size_t operator()(std::uint64_t v) const { return std::hash<std::uint64_t>{}(v); }
};

Failure parse_axis(const Tree& t, std::uint32_t range, std::string_view plain,
                   std::string_view ranged, AxisRange& out) {
  // Devices name the axes XResolutionRange/YResolutionRange; some write
  // XResolution/YResolution. Either is read; both for one axis contradict.
  const auto a = t.unique_child(range, plain);
  if (a.failure) return a.failure;
  const auto b = t.unique_child(range, ranged);
  if (b.failure) return b.failure;
  if ((a.value == kNone) == (b.value == kNone)) return Kind::InvalidCapabilities;
  const auto axis = a.value != kNone ? a.value : b.value;
  const auto mn = t.child_number(axis, "Min");
  if (mn.failure) return mn.failure;
  const auto mx = t.child_number(axis, "Max");
  if (mx.failure) return mx.failure;
  const auto st = t.child_number(axis, "Step");
  if (st.failure) return st.failure;
  if (!mn.value || !mx.value) return Kind::InvalidCapabilities;
  out.min = *mn.value;
  out.max = *mx.value;
  out.step = st.value.value_or(1);
  if (out.min < kMinDpi || out.min > kMaxDpi || out.max < out.min || out.max > kMaxDpi ||
      out.step > kMaxDpi) {
    return Kind::InvalidCapabilities;
  }
  return std::nullopt;
}

Failure parse_supported_resolutions(const Tree& t, std::uint32_t sr, Resolutions& out) {
  std::unordered_set<std::uint64_t, PairHash> seen;
  for (const auto name : {std::string_view("Resolution"), std::string_view("DiscreteResolution")}) {
    Failure f;
    t.for_descendants(sr, name, [&](std::uint32_t r) {
      if (f) return;
      const auto x = t.child_number(r, "XResolution");
      if (x.failure) return void(f = x.failure);
      const auto y = t.child_number(r, "YResolution");
      if (y.failure) return void(f = y.failure);
      if (!x.value || !y.value) return void(f = Kind::InvalidCapabilities);
      for (auto v : {*x.value, *y.value}) {
        if (v < kMinDpi || v > kMaxDpi) return void(f = Kind::InvalidCapabilities);
      }
      if (seen.insert((std::uint64_t{*x.value} << 32) | *y.value).second) {
        out.discrete.emplace_back(*x.value, *y.value);
      }
    });
    if (f) return f;
  }
  std::sort(out.discrete.begin(), out.discrete.end());
  if (out.discrete.size() > kMaxDiscreteResolutions) return Kind::ResponseTooLarge;
  Failure f;
  t.for_descendants(sr, "ResolutionRange", [&](std::uint32_t r) {
    if (f) return;
    if (out.ranges.size() >= kMaxResolutionRanges) return void(f = Kind::ResponseTooLarge);
    ResolutionSpan span;
    if ((f = parse_axis(t, r, "XResolution", "XResolutionRange", span.x))) return;
    if ((f = parse_axis(t, r, "YResolution", "YResolutionRange", span.y))) return;
    out.ranges.push_back(span);
  });
  return f;
}

// The resolutions of the unique `SupportedResolutions` found by `lookup`
// (a child or a descendant of `of`), or `fallback` when absent or empty.
template <typename Lookup>
Failure resolutions_or(const Tree& t, std::uint32_t of, Lookup lookup, const Resolutions& fallback,
                       Resolutions& out) {
  const auto sr = (t.*lookup)(of, "SupportedResolutions");
  if (sr.failure) return sr.failure;
  out = {};
  if (sr.value != kNone) {
    if (auto f = parse_supported_resolutions(t, sr.value, out)) return f;
  }
  if (out.empty()) out = fallback;
  return std::nullopt;
}

bool is_known_mode(std::string_view m) {
  return m == "RGB24" || m == "Grayscale8" || m == "BlackAndWhite1";
}

// The modes, formats and format flag of element `e`, without resolutions.
Failure build_profile_values(const Tree& t, std::uint32_t e, CapabilityProfile& out) {
  out = {};
  std::vector<std::string> modes;
  if (auto f = t.collect_text_values(e, "ColorMode", "ColorReference", false, modes)) return f;
  for (auto& m : modes) {
    if (is_known_mode(m)) out.colorModes.push_back(std::move(m));
  }
  // The DocumentFormatExt values on their own are a subset of the formats
  // collected here, so they can fail no limit the formats passed: the flag
  // is read in the same walk.
  return t.collect_text_values(e, "DocumentFormat", "DocumentFormatExt", true, out.documentFormats,
                               "image/jpeg", &out.jpegInFormatExt);
}

Failure build_profile(const Tree& t, std::uint32_t e, const Resolutions& res,
                      CapabilityProfile& out) {
  if (auto f = build_profile_values(t, e, out)) return f;
  out.discreteResolutions = res.discrete;
  out.resolutionRanges = res.ranges;
  return std::nullopt;
}

bool lists_modes(const Tree& t, std::uint32_t e) {
  return t.has_descendant(e, "ColorMode") || t.has_descendant(e, "ColorReference");
}
bool lists_formats(const Tree& t, std::uint32_t e) {
  return t.has_descendant(e, "DocumentFormat") || t.has_descendant(e, "DocumentFormatExt");
}

// The values of `a` that `b` also has, in `a`'s order.
std::vector<std::string> common(const std::vector<std::string>& a,
                                const std::vector<std::string>& b) {
  std::vector<std::string> out;
  for (const auto& v : a) {
    if (std::find(b.begin(), b.end(), v) != b.end()) out.push_back(v);
  }
  return out;
}

Failure append(std::vector<CapabilityProfile>& list, CapabilityProfile p) {
  if (list.size() >= kMaxProfiles) return Kind::ResponseTooLarge;
  list.push_back(std::move(p));
  return std::nullopt;
}

Failure build_capabilities(const std::vector<Element>& elements, EsclCapabilities& out) {
  const Tree t(elements);
  constexpr std::uint32_t root = 0;
  if (t.at(root).local != "ScannerCapabilities") return Kind::InvalidCapabilities;
  const auto platen = t.unique_descendant(root, "PlatenInputCaps");
  if (platen.failure) return platen.failure;
  if (platen.value == kNone) return Kind::UnsupportedProfile;
  const auto pic = platen.value;

  const auto max_w = t.child_number(pic, "MaxWidth");
  if (max_w.failure) return max_w.failure;
  const auto max_h = t.child_number(pic, "MaxHeight");
  if (max_h.failure) return max_h.failure;
  if (!max_w.value || !max_h.value) return Kind::UnsupportedProfile;
  const auto min_w = t.child_number(pic, "MinWidth");
  if (min_w.failure) return min_w.failure;
  const auto min_h = t.child_number(pic, "MinHeight");
  if (min_h.failure) return min_h.failure;
  if (*max_w.value < min_w.value.value_or(1) || *max_h.value < min_h.value.value_or(1)) {
    return Kind::UnsupportedProfile;
  }

  Resolutions platen_res;
  {
    const auto sr = t.unique_child(pic, "SupportedResolutions");
    if (sr.failure) return sr.failure;
    if (sr.value != kNone) {
      if (auto f = parse_supported_resolutions(t, sr.value, platen_res)) return f;
    }
  }

  std::vector<std::uint32_t> colour;
  bool colour_from_platen = false;
  {
    const auto cps = t.unique_child(pic, "ColorProfiles");
    if (cps.failure) return cps.failure;
    if (cps.value != kNone) colour = t.descendants(cps.value, "ColorProfile");
    colour_from_platen = !colour.empty();
    if (colour.empty()) {
      const auto root_cps = t.unique_child(root, "ColorProfiles");
      if (root_cps.failure) return root_cps.failure;
      if (root_cps.value != kNone) colour = t.descendants(root_cps.value, "ColorProfile");
    }
  }
  if (colour.size() > kMaxProfiles) return Kind::ResponseTooLarge;
  const auto settings = t.descendants(pic, "SettingProfile");
  if (settings.size() > kMaxProfiles) return Kind::ResponseTooLarge;

  std::vector<CapabilityProfile> list;
  if (!settings.empty()) {
    // A colour profile's modes and formats do not depend on the setting
    // that takes them: each is built the first time one needs it (so the
    // first failure is still met where it comes in order) and kept.
    std::vector<std::optional<CapabilityProfile>> colour_values(colour.size());
    for (const auto s : settings) {
      if (t.has_descendant(s, "SettingProfile")) return Kind::InvalidCapabilities;
      Resolutions res;
      if (auto f = resolutions_or(t, s, &Tree::unique_descendant, platen_res, res)) return f;
      CapabilityProfile p;
      if (auto f = build_profile(t, s, res, p)) return f;
      if (!p.colorModes.empty() && !p.documentFormats.empty()) {
        if (auto f = append(list, std::move(p))) return f;
        continue;
      }
      const bool s_modes = lists_modes(t, s), s_formats = lists_formats(t, s);
      for (std::size_t k = 0; k < colour.size(); ++k) {
        if (!colour_values[k]) {
          CapabilityProfile values;
          if (auto f = build_profile_values(t, colour[k], values)) return f;
          colour_values[k] = std::move(values);
        }
        const CapabilityProfile& cp = *colour_values[k];
        CapabilityProfile merged;
        merged.colorModes = s_modes ? common(p.colorModes, cp.colorModes) : cp.colorModes;
        merged.documentFormats =
            s_formats ? common(p.documentFormats, cp.documentFormats) : cp.documentFormats;
        merged.jpegInFormatExt = p.jpegInFormatExt || cp.jpegInFormatExt;
        merged.discreteResolutions = res.discrete;
        merged.resolutionRanges = res.ranges;
        if (auto f = append(list, std::move(merged))) return f;
      }
    }
  } else if (colour_from_platen) {
    for (const auto c : colour) {
      Resolutions res;
      if (auto f = resolutions_or(t, c, &Tree::unique_descendant, platen_res, res)) return f;
      CapabilityProfile cp;
      if (auto f = build_profile(t, c, res, cp)) return f;
      if (auto f = append(list, std::move(cp))) return f;
    }
  } else {
    CapabilityProfile p;
    if (auto f = build_profile(t, pic, platen_res, p)) return f;
    if (!p.colorModes.empty() && !p.documentFormats.empty()) {
      if (auto f = append(list, std::move(p))) return f;
    } else {
      const bool pic_modes = lists_modes(t, pic), pic_formats = lists_formats(t, pic);
      for (const auto c : colour) {
        CapabilityProfile cp;
        if (auto f = build_profile(t, c, platen_res, cp)) return f;
        if (pic_modes) cp.colorModes = common(cp.colorModes, p.colorModes);
        if (pic_formats) cp.documentFormats = common(cp.documentFormats, p.documentFormats);
        cp.jpegInFormatExt = cp.jpegInFormatExt || p.jpegInFormatExt;
        if (auto f = append(list, std::move(cp))) return f;
      }
    }
  }

  out.profiles.clear();
  for (auto& p : list) {
    const bool usable = !p.colorModes.empty() && !p.documentFormats.empty() &&
                        (!p.discreteResolutions.empty() || !p.resolutionRanges.empty());
    if (usable) out.profiles.push_back(std::move(p));
  }
  if (out.profiles.empty()) return Kind::UnsupportedProfile;
  out.maxWidth = *max_w.value;
  out.maxHeight = *max_h.value;
  return std::nullopt;
}

}  // namespace

std::string_view escl_error_code(EsclErrorKind kind) {
  switch (kind) {
    case Kind::InvalidCapabilities:
      return "INVALID_CAPABILITIES";
    case Kind::ResponseTooLarge:
      return "RESPONSE_TOO_LARGE";
    case Kind::UnsupportedProfile:
      return "UNSUPPORTED_PROFILE";
    case Kind::InvalidDpi:
      return "INVALID_DPI";
    case Kind::InvalidImage:
      return "INVALID_IMAGE";
  }
  return "INVALID_CAPABILITIES";
}

bool is_xml_char(std::uint32_t cp) { return support::is_xml_char(cp); }

bool check_xml_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes) return false;
  const auto colon = name.find(':');
  auto part_ok = [](std::string_view part) {
    if (part.empty() || !is_name_start(part[0])) return false;
    return std::all_of(part.begin() + 1, part.end(), is_name_char);
  };
  if (colon == std::string_view::npos) return part_ok(name);
  return part_ok(name.substr(0, colon)) && part_ok(name.substr(colon + 1));
}

std::optional<EsclErrorKind> parse_scanner_capabilities_into(std::span<const std::uint8_t> document,
                                                             EsclCapabilities& out) {
  std::vector<Element> elements;
  if (auto f = read_tree(document, elements)) return f;
  return build_capabilities(elements, out);
}

#if defined(__cpp_lib_expected)
std::expected<EsclCapabilities, EsclErrorKind> parse_scanner_capabilities(
    std::span<const std::uint8_t> document) {
  EsclCapabilities caps;
  if (auto f = parse_scanner_capabilities_into(document, caps)) return std::unexpected(*f);
  return caps;
}
#endif

}  // namespace veltaro::core::native_lan
