// Any text a page or a bridge may send as JSON: the strict reader answers a
// value or an error, never crashes, and a value it accepts writes back as a
// text it reads again to the same value.
#include <cstdlib>
#include <string>
#include <string_view>

#include "veltaro/support/json.hpp"

using veltaro::support::Json;
using veltaro::support::parse_json_strict_into;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Json value;
  if (const auto error = parse_json_strict_into(text, value)) {
    if (error->empty()) std::abort();
    return 0;
  }
  // Accepted strings are valid UTF-8, so the writer cannot throw on them.
  const std::string written = value.dump();
  Json again;
  if (parse_json_strict_into(written, again) || again != value) std::abort();
  // Integers stay integers and floats stay floats across the round trip.
  if (again.dump() != written) std::abort();
  return 0;
}
