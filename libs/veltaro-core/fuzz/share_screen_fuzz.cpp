// Any JSON value a share bridge may answer with: the screening passes it
// exactly when the whole value keeps the reply limits, measured here in one
// walk of totals rather than by the screen's running budget.
#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "veltaro/core/native_export_share_screen.hpp"

using namespace veltaro::core::native_export;
using veltaro::support::Json;

namespace {

struct Measure {
  std::size_t depth = 0;    // deepest value, the reply itself at 0
  std::size_t entries = 0;  // largest array or object
  std::size_t key = 0;      // longest key
  std::size_t text = 0;     // longest text
  std::size_t units = 0;    // 1 per value plus every key's and text's bytes
};

void measure(const Json& v, std::size_t depth, Measure& m) {
  m.depth = std::max(m.depth, depth);
  m.units += 1;
  if (v.is_string()) {
    const auto n = v.get_ref<const std::string&>().size();
    m.text = std::max(m.text, n);
    m.units += n;
  } else if (v.is_array()) {
    m.entries = std::max(m.entries, v.size());
    for (const auto& e : v) measure(e, depth + 1, m);
  } else if (v.is_object()) {
    m.entries = std::max(m.entries, v.size());
    for (auto it = v.begin(); it != v.end(); ++it) {
      m.key = std::max(m.key, it.key().size());
      m.units += it.key().size();
      measure(it.value(), depth + 1, m);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Json value;
  if (veltaro::support::parse_json_strict_into(
          std::string_view(reinterpret_cast<const char*>(data), size), value)) {
    return 0;
  }
  Measure m;
  measure(value, 0, m);
  const bool within = m.depth <= kShareMaxDepth && m.entries <= kShareMaxEntries &&
                      m.key <= kShareMaxKeyBytes && m.text <= kShareMaxTextBytes &&
                      m.units <= kShareReplyBudget;
  if (screen_share_reply(value) != within) std::abort();
  return 0;
}
