// DNS-SD discovery on the mDNS daemon: browse each interface for a fixed
// window, then resolve each service and look its IPv4 address up, each
// within its own small budget, keeping only private addresses on the
// subnet of the interface the answer came on.
#include "veltaro/core/native_lan/avahi_dns.hpp"

#include <algorithm>

#include "veltaro/support/text.hpp"
#include "veltaro/support/try.hpp"

namespace veltaro::core::native_lan {
namespace {

using std::chrono::milliseconds;

// ASCII letters, digits and hyphen only, so an underscore or any non-ASCII byte fails a label.
bool is_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// Clamps the time left into the range from 0 to `slice`. With 250 ms left and a 100 ms slice it
// returns 100 ms, with 30 ms left it returns 30 ms, and once the deadline has passed it returns 0.
milliseconds slice_until(rt::Clock::time_point deadline, rt::Clock::duration slice) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - rt::Clock::now());
  auto cap = std::chrono::duration_cast<milliseconds>(slice);
  return std::clamp(left, milliseconds(0), cap);
}

// One wait on the daemon's connection: false when the deadline is reached.
std::expected<bool, LanError> pump(dnssd::Session& dns, const LanSession& session,
                                   rt::Clock::time_point step_deadline,
                                   rt::Clock::time_point deadline, rt::Clock::duration slice) {
  // The session step is checked before and after the daemon wait, so a session that ended during
  // the wait is reported ahead of a pump failure.
  VELTARO_TRY_STEP(check_step(session, step_deadline));
  if (rt::Clock::now() >= deadline) return false;
  auto wait = slice_until(deadline, slice);
  auto pumped = dns.pump(wait);
  VELTARO_TRY_STEP(check_step(session, step_deadline));
  if (!pumped) return std::unexpected(lan_error(kCodeDiscoveryFailed));
  // Returns whether time remains, and callers keep pumping until this turns false.
  return rt::Clock::now() < deadline;
}

}  // namespace

// Expects an absolute name with a trailing dot. The `.local.` suffix is matched
// case-insensitively. Once the final dot is dropped, each dot-separated label must be 1 to 63
// characters from the label set and may not start or end with a hyphen. `printer-1.local.` passes.
// `local.` fails because it lacks the leading dot of the suffix. `a..local.` fails on its empty
// label.
bool is_valid_local_host(std::string_view text) {
  if (text.size() > kMaxHostNameBytes) return false;
  if (!support::ascii_lower(text).ends_with(".local.")) return false;
  std::string_view rest = text.substr(0, text.size() - 1);
  while (true) {
    auto dot = rest.find('.');
    std::string_view label = rest.substr(0, dot);
    if (label.empty() || label.size() > 63) return false;
    if (!std::all_of(label.begin(), label.end(), is_label_char)) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    if (dot == std::string_view::npos) return true;
    rest.remove_prefix(dot + 1);
  }
}

// A name already ending in a dot is kept as it is, and an empty name becomes a lone dot.
std::string absolute_host_name(std::string_view name) {
  std::string out(name);
  if (out.empty() || out.back() != '.') out += '.';
  return out;
}

LanError dns_error(dnssd::Error code) {
  return lan_error(dnssd::is_access_denied(code) ? kCodeLocalNetworkDenied : kCodeDiscoveryFailed);
}

// The callback count saturates at `UINT64_MAX`. A failure records only the first error, and it
// does so even past the callback cap. Past the cap, all other replies only set `overflow`. Replies
// with interface index 0, or with the wrong type or domain, are ignored. An entry is identified by
// its name together with its interface.
void BrowseState::on_reply(const dnssd::BrowseReply& r) {
  if (callbacks < UINT64_MAX) ++callbacks;
  if (r.event == dnssd::Event::failure) {
    if (!error) error = r.error;
    return;
  }
  if (callbacks > kMaxBrowseCallbacks) {
    overflow = true;
    return;
  }
  if (r.event != dnssd::Event::added && r.event != dnssd::Event::removed) return;
  if (r.interface_index == 0) return;
  auto type = read_c_text(r.type, 32);
  auto domain = read_c_text(r.domain, 32);
  auto name = read_c_text(r.name, kMaxServiceNameBytes);
  if (!type || *type != kServiceType || !domain || *domain != kServiceDomain || !name) return;
  BrowseEntry entry{std::move(*name), r.interface_index};
  if (r.event == dnssd::Event::removed) {
    std::erase(services, entry);
    return;
  }
  // A repeated add of the same name on the same interface is dropped, and a full list sets
  // `overflow` instead of growing.
  if (std::find(services.begin(), services.end(), entry) != services.end()) return;
  if (services.size() >= kMaxBrowsedServices) {
    overflow = true;
    return;
  }
  services.push_back(std::move(entry));
}

// Only the first reply counts, because `done` is set before any check. A reply with no answer
// because of a timeout leaves neither a host nor an error. A reply on another interface, with port
// 0 or with oversized TXT data, is dropped silently.
void ResolveState::on_reply(const dnssd::ResolveReply& r) {
  if (done) return;
  done = true;
  if (!r.found) {
    // Nobody answering in time is no answer, not a failure.
    if (!r.timed_out) error = r.error;
    return;
  }
  if (r.interface_index != expected_index || r.port == 0 || r.txt_length > kMaxTxtBytes) return;
  auto text = read_c_text(r.host_name, kMaxHostNameBytes);
  if (!text) return;
  // The reported name is made absolute before validation, so `box.local` is checked as
  // `box.local.`.
  auto absolute = absolute_host_name(*text);
  if (!is_valid_local_host(absolute)) return;
  host = std::move(absolute);
  port = r.port;
}

// `removed` marks the lookup invalid without ending it. An added answer that fails any condition
// also marks it invalid. The conditions are a callback count within the cap, the expected
// interface, a matching host name compared case-insensitively, 4 address bytes, an RFC 1918
// address, and agreement with any address already taken.
void AddressState::on_reply(const dnssd::AddressReply& r) {
  if (callbacks < UINT64_MAX) ++callbacks;
  switch (r.event) {
    case dnssd::Event::failure:
      error = r.error;
      done = true;
      return;
    case dnssd::Event::all_for_now:
      done = true;
      return;
    case dnssd::Event::cache_exhausted:
      // The cache had its say; with an answer from it there is no need to
      // wait for the network.
      if (address) done = true;
      return;
    case dnssd::Event::removed:
      invalid = true;
      return;
    case dnssd::Event::added:
      break;
  }
  auto reported = read_c_text(r.name, kMaxHostNameBytes);
  bool usable = callbacks <= kMaxAddressCallbacks && r.interface_index == expected_index &&
                is_valid_local_host(host) && reported &&
                is_valid_local_host(absolute_host_name(*reported)) &&
                support::ascii_lower(absolute_host_name(*reported)) == support::ascii_lower(host) &&
                r.size == 4 && is_rfc1918(r.address) && (!address || *address == r.address);
  if (!usable) {
    invalid = true;
  } else {
    address = r.address;
  }
  // The first answer from the network ends the lookup.
  if (!r.cached) done = true;
}

// Runs in three phases on one daemon connection. It browses every interface until the window ends.
// It then resolves each browsed service to a host and port, and looks that host's IPv4 address up.
// The session step is rechecked around each daemon call. A daemon error fails the whole run, while
// a timeout or an unusable answer skips only that service.
std::expected<DiscoveryResult, LanError> discover_services(const LanSession& session,
                                                           const InterfaceList& interfaces,
                                                           const LocalAddresses& local,
                                                           rt::Clock::time_point step_deadline,
                                                           const LanTiming& timing,
                                                           std::shared_ptr<dnssd::Cutoff> cutoff) {
  const auto step = [&]() { return check_step(session, step_deadline); };
  VELTARO_TRY_STEP(step());
  auto start = rt::Clock::now();
  std::vector<std::uint32_t> indexes;
  for (const auto& i : interfaces) indexes.push_back(i.index);
  // Sorting and deduplicating means each interface index is browsed once. An empty list, or one
  // longer than `kMaxDiscoveryInterfaces`, is treated as no network.
  std::sort(indexes.begin(), indexes.end());
  indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
  if (indexes.empty() || indexes.size() > kMaxDiscoveryInterfaces) {
    return std::unexpected(lan_error(kCodeNetworkUnavailable));
  }

  auto connected = dnssd::Session::connect(std::move(cutoff));
  VELTARO_TRY_STEP(step());
  if (!connected) return std::unexpected(dns_error(connected.error()));
  dnssd::Session& dns = **connected;

  // Browse every interface for the fixed window.
  BrowseState browse;
  {
    // The browse operations live only within this block, and resolving starts after it closes.
    std::vector<std::unique_ptr<dnssd::Operation>> browsers;
    for (auto index : indexes) {
      VELTARO_TRY_STEP(step());
      auto b = dns.browse(index, std::string(kServiceType), std::string(kServiceDomain),
                          [&browse](const dnssd::BrowseReply& r) { browse.on_reply(r); });
      VELTARO_TRY_STEP(step());
      if (!b) return std::unexpected(dns_error(b.error()));
      browsers.push_back(std::move(*b));
    }
    // `start` is taken before connecting, so connection time counts against the browse window,
    // which also never runs past the step deadline.
    auto window_end = std::min(start + timing.browse_window, step_deadline);
    while (rt::Clock::now() < window_end) {
      VELTARO_TRY(more, pump(dns, session, step_deadline, window_end, timing.wait_slice));
      // Browsing stops early on a daemon error, on a callback overflow, or when `pump` reports the
      // window reached.
      if (browse.error || browse.callbacks > kMaxBrowseCallbacks || !*more) break;
    }
  }
  // A browse error fails discovery even when services were already found.
  if (browse.error) return std::unexpected(dns_error(*browse.error));

  DiscoveryResult out;
  for (const auto& entry : browse.services) {
    VELTARO_TRY_STEP(step());
    if (out.candidates.size() >= kMaxCandidates) {
      out.truncated = true;
      break;
    }
    auto itf = std::find_if(interfaces.begin(), interfaces.end(), [&](const LanInterface& i) {
      return i.index == entry.interface_index;
    });
    // A service seen on an interface missing from `interfaces` is skipped.
    if (itf == interfaces.end()) continue;

    // The service's host and port.
    auto resolve_deadline = std::min(rt::Clock::now() + timing.dns_lookup, step_deadline);
    VELTARO_TRY_STEP(step());
    // A name with an embedded NUL is skipped rather than resolved.
    if (rt::Clock::now() >= resolve_deadline || entry.name.find('\0') != std::string::npos)
      continue;
    ResolveState resolved;
    resolved.expected_index = entry.interface_index;
    {
      auto op = dns.resolve(entry.interface_index, entry.name, std::string(kServiceType),
                            std::string(kServiceDomain),
                            [&resolved](const dnssd::ResolveReply& r) { resolved.on_reply(r); });
      VELTARO_TRY_STEP(step());
      if (!op) return std::unexpected(dns_error(op.error()));
      while (!resolved.done) {
        VELTARO_TRY(more, pump(dns, session, step_deadline, resolve_deadline, timing.wait_slice));
        if (!*more) break;
      }
    }
    VELTARO_TRY_STEP(step());
    // A resolve error fails the whole run, while a resolve that ran out of time only skips this
    // service.
    if (resolved.error) return std::unexpected(dns_error(*resolved.error));
    if (rt::Clock::now() >= resolve_deadline || !resolved.host) continue;

    // Its IPv4 address on this interface.
    auto address_deadline = std::min(rt::Clock::now() + timing.dns_lookup, step_deadline);
    VELTARO_TRY_STEP(step());
    if (rt::Clock::now() >= address_deadline) continue;
    AddressState looked_up;
    looked_up.host = *resolved.host;
    looked_up.expected_index = entry.interface_index;
    {
      // The host always ends in a dot after `absolute_host_name`, and the query is sent without
      // that dot.
      std::string query = looked_up.host.substr(0, looked_up.host.size() - 1);
      auto op =
          dns.lookup_ipv4(entry.interface_index, query,
                          [&looked_up](const dnssd::AddressReply& r) { looked_up.on_reply(r); });
      VELTARO_TRY_STEP(step());
      if (!op) return std::unexpected(dns_error(op.error()));
      while (!looked_up.done) {
        VELTARO_TRY(more, pump(dns, session, step_deadline, address_deadline, timing.wait_slice));
        if (!*more) break;
      }
    }
    VELTARO_TRY_STEP(step());
    if (looked_up.error) return std::unexpected(dns_error(*looked_up.error));
    // A lookup ended by its deadline before `done` was set is skipped, even when an address was
    // recorded.
    if (looked_up.invalid || !looked_up.done || !looked_up.address ||
        rt::Clock::now() >= address_deadline)
      continue;

    // The daemon reports no time to live: an unknown one passes.
    auto chosen = interface_for_host(interfaces, *looked_up.address, entry.interface_index, local);
    if (!chosen) continue;
    // The same address, port and interface seen under a second service name is kept once, under
    // the first name.
    bool duplicate =
        std::any_of(out.candidates.begin(), out.candidates.end(), [&](const DeviceCandidate& c) {
          return c.address == *looked_up.address && c.port == resolved.port &&
                 c.interface.index == chosen->index;
        });
    if (duplicate) continue;
    VELTARO_TRY_STEP(step());
    // A candidate's expiry never passes the session deadline.
    out.candidates.push_back(DeviceCandidate{
        entry.name, *chosen, std::min(rt::Clock::now() + timing.candidate_ttl, session.deadline),
        kSourceBonjour, *looked_up.address, resolved.port});
  }
  // Browse overflow marks the result as truncated only when the candidate cap was not already hit.
  if (out.candidates.size() < kMaxCandidates && !out.truncated) out.truncated = browse.overflow;
  VELTARO_TRY_STEP(step());
  return out;
}

}  // namespace veltaro::core::native_lan
