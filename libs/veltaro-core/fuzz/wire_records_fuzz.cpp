// Any JSON value a platform bridge may answer with: every record reader
// answers a record or a refusal, never crashes, and a record it reads writes
// back as a value that reads again to the same record.
#include <cstdlib>
#include <string_view>

#include "veltaro/core/bridged_wire.hpp"
#include "veltaro/core/native_export_wire.hpp"
#include "veltaro/core/native_print_ios_wire.hpp"

using namespace veltaro::core::bridged_wire;
using namespace veltaro::core::native_export;
using namespace veltaro::core::native_print_ios;

namespace {

// read(write(read(value))) must succeed and write the same value again.
template <class Record>
void round_trip(const Json& value, WireRead<Record> (*read)(const Json&),
                Json (*write)(const Record&)) {
  auto first = read(value);
  if (!first) {
    if (first.error().what.empty()) std::abort();
    return;
  }
  const Json written = write(*first);
  auto second = read(written);
  if (!second || write(*second) != written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Json value;
  if (veltaro::support::parse_json_strict_into(
          std::string_view(reinterpret_cast<const char*>(data), size), value)) {
    return 0;
  }
  round_trip(value, read_wire_key, write_wire_key);
  round_trip(value, read_export_document, write_export_document);
  round_trip(value, read_export_metadata, write_export_metadata);
  round_trip(value, read_print_metadata, write_print_metadata);
  round_trip(value, read_print_reservation, write_print_reservation);
  round_trip(value, read_print_preparation, write_print_preparation);
  round_trip(value, read_print_presentation, write_print_presentation);
  round_trip(value, read_print_wire_status, write_print_wire_status);
  round_trip(value, read_share_reservation, write_share_reservation);
  round_trip(value, read_share_preparation, write_share_preparation);
  round_trip(value, read_share_presentation, write_share_presentation);
  round_trip(value, read_share_wire_status, write_share_wire_status);
  if (const auto version = read_version(value)) {
    const auto n = veltaro::support::json_u64(value);
    if (!veltaro::support::is_json_integer(value) || !n || *n != *version) std::abort();
  }
  return 0;
}
