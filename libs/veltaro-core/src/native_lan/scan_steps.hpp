#pragma once
// The eSCL steps of a scan session: reading the capabilities and choosing a
// profile (prepare, and again before a job is posted), and the submission
// stage: the job, its Location and the page. Each step runs its exchanges
// under the session's checks.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "scan_exchange.hpp"

namespace veltaro::core::native_lan {

// The profile chosen from one capabilities document, and that document's
// digest.
struct Selection {
  Profile profile;
  std::string sha256;
};

[[nodiscard]] rt::Task<std::expected<Selection, ScanErrorKind>> select_scan_profile(
    const ScanSession& s, const HttpTarget& target, std::optional<std::uint32_t> wanted);

// The page read back, and the deadline of the step that read it.
struct Page {
  std::vector<std::uint8_t> bytes;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string sha256;
  rt::Clock::time_point step_deadline;
};

// Revalidation, the job, its Location and the page (the submission stage).
// Every failure is recorded on the session before it is answered.
[[nodiscard]] rt::Task<std::expected<Page, ScanError>> submit_scan_job(
    ScanSession& s, const HttpTarget& target, const PreparedState& prepared);

}  // namespace veltaro::core::native_lan
