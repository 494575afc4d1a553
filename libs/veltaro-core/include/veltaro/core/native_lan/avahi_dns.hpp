#pragma once
// DNS-SD discovery of eSCL scanners ("_uscan._tcp" in "local.") on the
// session's interfaces, through the system's mDNS daemon. The daemon's
// calls block, so `discover_services` runs on a blocking thread; it sees a
// cancel, an expiry, a network change and its deadline within one poll
// slice through the session, and a call the daemon does not answer ends
// when the waiting command cuts the connection.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "veltaro/core/native_lan/sessions.hpp"
#include "veltaro/dnssd/dnssd.hpp"

namespace veltaro::core::native_lan {

inline constexpr std::string_view kServiceType = "_uscan._tcp";
inline constexpr std::string_view kServiceDomain = "local";
inline constexpr std::size_t kMaxDiscoveryInterfaces = 4;
inline constexpr std::uint64_t kMaxBrowseCallbacks = 512;
inline constexpr std::size_t kMaxBrowsedServices = 64;
inline constexpr std::size_t kMaxServiceNameBytes = 128;
inline constexpr std::size_t kMaxHostNameBytes = 253;
inline constexpr std::size_t kMaxTxtBytes = 4096;
inline constexpr std::uint64_t kMaxAddressCallbacks = 32;

// At most 253 bytes, ends with ".local." in any letter case, labels of 1 to
// 63 letters, digits and "-", none starting or ending with "-".
bool is_valid_local_host(std::string_view text);
// The daemon writes host names without the final dot; the rules above are
// about the absolute form.
std::string absolute_host_name(std::string_view name);

// LOCAL_NETWORK_DENIED for a refusal by policy, DISCOVERY_FAILED otherwise.
LanError dns_error(dnssd::Error code);

struct BrowseEntry {
  std::string name;
  std::uint32_t interface_index = 0;
  friend bool operator==(const BrowseEntry&, const BrowseEntry&) = default;
};

struct BrowseState {
  std::uint64_t callbacks = 0;
  std::optional<dnssd::Error> error;
  std::vector<BrowseEntry> services;
  bool overflow = false;
  void on_reply(const dnssd::BrowseReply& r);
};

struct ResolveState {
  std::uint32_t expected_index = 0;
  bool done = false;
  std::optional<dnssd::Error> error;
  std::optional<std::string> host;  // absolute form
  std::uint16_t port = 0;
  void on_reply(const dnssd::ResolveReply& r);
};

struct AddressState {
  std::string host;  // absolute form, as requested
  std::uint32_t expected_index = 0;
  std::uint64_t callbacks = 0;
  std::optional<dnssd::Error> error;
  std::optional<Ipv4> address;
  bool invalid = false;
  bool done = false;
  void on_reply(const dnssd::AddressReply& r);
};

struct DiscoveryResult {
  std::vector<DeviceCandidate> candidates;
  bool truncated = false;
};

// `local`: this machine's addresses; an answer naming one is skipped.
// `cutoff` ends the daemon's calls from outside: the caller cuts it when it
// stops waiting, so a daemon that has stopped answering holds the task no
// longer than that.
[[nodiscard]] std::expected<DiscoveryResult, LanError> discover_services(
    const LanSession& session, const InterfaceList& interfaces, const LocalAddresses& local,
    rt::Clock::time_point step_deadline, const LanTiming& timing,
    std::shared_ptr<dnssd::Cutoff> cutoff);

}  // namespace veltaro::core::native_lan
