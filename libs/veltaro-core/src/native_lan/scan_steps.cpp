/*
 * Runs the eSCL exchanges of a scan session over its HTTP target. select_scan_profile reads the
 * capabilities document, picks a profile for the wanted DPI and digests the document.
 * submit_scan_job calls it again and requires the same digest and profile as the prepared state.
 * It then moves the session from Prepared through Revalidating and Posting to Reading, posts the
 * job, takes the job id from the Location header and fetches one JPEG page. Each failure passes
 * through fail_scan_status, so the session's status is recorded before the error is answered.
 */
#include "scan_steps.hpp"

#include <algorithm>

#include "veltaro/core/system_sha256.hpp"
#include "veltaro/support/try.hpp"

namespace veltaro::core::native_lan {

using Clock = rt::Clock;
using K = ScanErrorKind;

namespace {

LanHttpRequest job_request(const Profile& profile) {
  LanHttpRequest r;
  r.method = "POST";
  r.path = std::string(kPathScanJobs);
  r.headers = {{"Accept", std::string(kAcceptXml)},
               {"Content-Type", std::string(kContentTypeXml)},
               {"Accept-Encoding", std::string(kEncodingIdentity)}};
  // The POST body is the scan-settings document built from the chosen profile and copied byte for
  // byte.
  const auto doc = build_scan_settings(profile);
  r.body.assign(doc.begin(), doc.end());
  return r;
}

std::expected<LanHttpRequest, K> page_request(std::string_view job_id) {
  // The id is checked again where the address is made: only this shape of
  // path on the scanner's own address and port is ever fetched.
  if (!is_valid_job_id(job_id)) return std::unexpected(K::Transport);
  // No method is set here, unlike job_request's explicit POST.
  LanHttpRequest r;
  r.path = std::string(kPathScanJobs) + "/" + std::string(job_id) + "/NextDocument";
  r.headers = {{"Accept", std::string(kAcceptJpeg)},
               {"Accept-Encoding", std::string(kEncodingIdentity)}};
  return r;
}

}  // namespace

rt::Task<std::expected<Selection, K>> select_scan_profile(const ScanSession& s,
                                                          const HttpTarget& target,
                                                          std::optional<std::uint32_t> wanted) {
  // The step ends at whichever comes first. With 3 s left on the session and a longer capabilities
  // budget, it ends at the session deadline.
  const auto step_deadline = std::min(Clock::now() + s.timing.capabilities, s.deadline);
  // Liveness is checked before the exchange and again after it, because the awaited exchange gives
  // the session time to close, lose its window or time out.
  VELTARO_CO_TRY_STEP(scan_step_live(s));
  VELTARO_CO_TRY(exchange,
                 co_await run_exchange(s, target, capabilities_request(), step_deadline, 200,
                                       BodyKind::CapabilitiesXml, kCapabilitiesByteLimit));
  auto caps = parse_scanner_capabilities(exchange->body);
  if (!caps) co_return std::unexpected(scan_error_kind(caps.error()));
  const std::uint32_t target_dpi = wanted.value_or(kDefaultTargetDpi);
  // The DPI range is checked only after the capabilities have been fetched. An absent wanted value
  // uses kDefaultTargetDpi.
  if (target_dpi < kMinDpi || target_dpi > kMaxDpi) co_return std::unexpected(K::InvalidDpi);
  auto profile = choose_scan_profile(*caps, target_dpi);
  if (!profile) co_return std::unexpected(K::UnsupportedProfile);
  // The digest covers the raw document bytes, so submission can detect any change in what the
  // scanner reports, not just a change in the chosen profile.
  Selection out{std::move(*profile), sha256_hex(exchange->body)};
  VELTARO_CO_TRY_STEP(scan_step_live(s));
  if (Clock::now() >= step_deadline) co_return std::unexpected(K::Timeout);
  co_return out;
}

rt::Task<std::expected<Page, ScanError>> submit_scan_job(ScanSession& s, const HttpTarget& target,
                                                         const PreparedState& prepared) {
  auto fail = [&](K kind) { return std::unexpected(fail_scan_status(s, kind)); };
  // Only a session still in Prepared can revalidate. Any other status answers Busy, recorded
  // through fail.
  if (auto ok = advance_scan_status(s, ScanStatus::Prepared, ScanStatus::Revalidating); !ok) {
    co_return fail(ok.error());
  }
  auto again = co_await select_scan_profile(s, target, prepared.profile.targetDpi);
  if (!again) co_return fail(again.error());
  if (again->sha256 != prepared.capabilities_sha256 || !(again->profile == prepared.profile)) {
    co_return fail(K::CapabilitiesChanged);
  }

  const auto post_deadline = std::min(Clock::now() + s.timing.submission, s.deadline);
  // This marks job_may_have_started before the POST goes out. From here on, every failure,
  // including the POST's own, is recorded as Unknown with the started flag set.
  if (auto ok = start_scan_posting(s); !ok) co_return fail(ok.error());
  auto posted = co_await run_exchange(s, target, job_request(prepared.profile), post_deadline, 201,
                                      std::nullopt, 0);
  if (!posted) co_return fail(posted.error());
  const auto location = posted->headers.find("location");
  if (location == posted->headers.end()) co_return fail(K::InvalidResponse);
  // The job id must be read from a Location that matches the session's own address and port.
  auto job_id = job_id_from_location(location->second, format_ipv4(s.address), s.port);
  if (!job_id) co_return fail(job_id.error());

  // Unlike the earlier moves, this sets Reading without checking the previous status.
  if (auto ok = set_scan_status(s, ScanStatus::Reading); !ok) co_return fail(ok.error());
  const auto page_deadline = std::min(Clock::now() + s.timing.page, s.deadline);
  auto request = page_request(*job_id);
  if (!request) co_return fail(request.error());
  // The request is built first, then liveness is rechecked just before the page fetch starts.
  if (auto live = scan_session_liveness(s); !live) co_return fail(live.error());
  auto page = co_await run_exchange(s, target, std::move(*request), page_deadline, 200,
                                    BodyKind::JpegPage, kPageByteLimit);
  if (!page) co_return fail(page.error());
  auto size = check_jpeg_page(page->body);
  if (!size) co_return fail(K::InvalidImage);
  // The page keeps its step deadline so the caller can keep timing against it.
  Page out{std::move(page->body), size->width, size->height, {}, page_deadline};
  out.sha256 = sha256_hex(out.bytes);
  co_return out;
}
}  // namespace veltaro::core::native_lan
