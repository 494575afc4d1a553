/*
 * Lists this machine's IPv4 interfaces through getifaddrs and keeps only entries that are up and
 * running, neither loopback nor point-to-point, with a predictable LAN name, a nonzero index and a
 * private address; interface_for_host then picks the one interface whose subnet holds a given
 * host. collect_interfaces and collect_local_addresses filter a list handed to them, so the two
 * getifaddrs callers only own the list and free it afterwards. Both results come back sorted and
 * without duplicates, and is_own_address depends on LocalAddresses being sorted. An optional
 * WalkCheck runs once before the walk and again before each entry, through VELTARO_TRY_STEP.
 */
#include "veltaro/core/native_lan/interfaces.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "veltaro/support/try.hpp"
#include "veltaro/support/utf8.hpp"

namespace veltaro::core::native_lan {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z'); }
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}

// A predictable-name suffix: letters and digits only, with a digit in it
// (no dots of VLANs, no "@" of peers, no bare words).
bool is_name_suffix(std::string_view s) {
  // An empty suffix is refused, so "en" or "wl" alone is not a LAN name.
  if (s.empty()) return false;
  bool digit = false;
  for (char c : s) {
    if (c == 'P') continue;  // the PCI domain marker of enP…
    if (!is_lower_alnum(c)) return false;
    // Only a lowercase letter or digit gets this far, and one digit anywhere is enough: "p3s0"
    // passes and "lan" does not.
    digit = digit || is_digit(c);
  }
  return digit;
}

Ipv4 ipv4_of(const sockaddr* sa) {
  return ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
}

// The flags an entry must have: up and running, and neither loopback nor
// point-to-point (the same bit values on Linux).
constexpr unsigned kFlagMask = IFF_UP | IFF_LOOPBACK | IFF_POINTOPOINT | IFF_RUNNING;
constexpr unsigned kFlagWanted = IFF_UP | IFF_RUNNING;
static_assert(kFlagMask == 0x59 && kFlagWanted == 0x41);

}  // namespace

// Compares index, then name, address and netmask, so after the sort in collect_interfaces equal
// entries sit next to each other for std::unique.
bool interface_before(const LanInterface& a, const LanInterface& b) {
  if (a.index != b.index) return a.index < b.index;
  if (a.name != b.name) return a.name < b.name;
  if (a.address != b.address) return a.address < b.address;
  return a.netmask < b.netmask;
}

bool interfaces_equal(const InterfaceList& a, const InterfaceList& b) { return a == b; }

bool is_lan_interface_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxInterfaceNameBytes) return false;
  // "eth" takes digits only: "eth0" passes, while "eth0.5" and a bare "eth" fail.
  if (name.starts_with("eth")) return all_digits(name.substr(3));
  if (name.starts_with("en")) return is_name_suffix(name.substr(2));
  if (name.starts_with("wl")) return is_name_suffix(name.substr(2));
  return false;
}

bool is_rfc1918(Ipv4 a) {
  unsigned o1 = a >> 24, o2 = (a >> 16) & 0xff;
  return o1 == 10 || (o1 == 172 && o2 >= 16 && o2 <= 31) || (o1 == 192 && o2 == 168);
}

bool same_subnet_host(Ipv4 interface_address, Ipv4 netmask, Ipv4 host) {
  if (!is_rfc1918(interface_address) || !is_rfc1918(host)) return false;
  // Masks above 0xfffffffc are refused: they leave fewer than two usable host addresses.
  if (netmask == 0 || netmask > 0xfffffffbu) return false;
  // ORing with mask - 1 gives all ones only when the set bits run down from the top: 0xffffff00
  // passes, but 0xff00ff00 gives 0xff00ffff and fails.
  if ((netmask | (netmask - 1)) != 0xffffffffu) return false;
  if ((host & netmask) != (interface_address & netmask)) return false;
  Ipv4 host_part = host & ~netmask;
  // The all-zero host part is the network address and the all-ones host part is the broadcast
  // address; neither is a host.
  if (host_part == 0 || host_part == (~netmask)) return false;
  return host != interface_address;
}

bool is_own_address(const InterfaceList& list, const LocalAddresses& local, Ipv4 host) {
  // Needs local sorted, which collect_local_addresses guarantees.
  if (std::binary_search(local.begin(), local.end(), host)) return true;
  return std::any_of(list.begin(), list.end(),
                     [host](const LanInterface& i) { return i.address == host; });
}

bool interface_matches(Ipv4 host, std::optional<std::uint32_t> index, const LanInterface& itf) {
  if (!same_subnet_host(itf.address, itf.netmask, host)) return false;
  return !index || itf.index == *index;
}

std::expected<LanInterface, LanError> interface_for_host(const InterfaceList& list, Ipv4 host,
                                                         std::optional<std::uint32_t> index,
                                                         const LocalAddresses& local) {
  // The subnet test compares the host with the matched entry's address only;
  // an alias of the same interface, or an address on another one, is this
  // machine too.
  if (is_own_address(list, local, host)) return std::unexpected(lan_error(kCodeInvalidAddress));
  // The list is sorted by index, so this is the matching entry with the lowest index.
  auto first = std::find_if(list.begin(), list.end(), [&](const LanInterface& i) {
    return interface_matches(host, index, i);
  });
  if (first == list.end()) return std::unexpected(lan_error(kCodeInvalidAddress));
  // More matches on the same index are aliases and are allowed; a match on a different index makes
  // the host ambiguous.
  for (auto it = std::next(first); it != list.end(); ++it) {
    if (interface_matches(host, index, *it) && it->index != first->index) {
      return std::unexpected(lan_error(kCodeNetworkUnavailable));
    }
  }
  return *first;
}

std::optional<std::string> read_c_text(const char* text, std::size_t limit) {
  if (text == nullptr) return std::nullopt;
  // Looking at limit + 1 bytes means a name of exactly limit bytes followed by its NUL is still
  // accepted.
  const void* nul = std::memchr(text, 0, limit + 1);
  if (nul == nullptr) return std::nullopt;
  std::string_view s(text, static_cast<const char*>(nul) - text);
  if (s.empty() || !support::is_valid_utf8(s)) return std::nullopt;
  // Control characters: U+0000..U+001F, U+007F and U+0080..U+009F (the
  // latter written as C2 80..C2 9F).
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return std::nullopt;
    if (c == 0xc2 && i + 1 < s.size()) {
      auto d = static_cast<unsigned char>(s[i + 1]);
      if (d >= 0x80 && d <= 0x9f) return std::nullopt;
    }
  }
  return std::string(s);
}

std::string format_ipv4(Ipv4 a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xff) + "." +
         std::to_string((a >> 8) & 0xff) + "." + std::to_string(a & 0xff);
}

std::optional<Ipv4> parse_ipv4_canonical(std::string_view text) {
  Ipv4 out = 0;
  std::size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    std::size_t start = pos;
    while (pos < text.size() && is_digit(text[pos]) && pos - start < 3) ++pos;
    if (pos == start) return std::nullopt;
    unsigned v = 0;
    std::from_chars(text.data() + start, text.data() + pos, v);
    if (v > 255) return std::nullopt;
    out = (out << 8) | v;
  }
  if (pos != text.size()) return std::nullopt;
  // Canonical: exactly the text we would write (no leading zeros).
  if (format_ipv4(out) != text) return std::nullopt;
  return out;
}

std::expected<InterfaceList, LanError> collect_interfaces(const ifaddrs* list,
                                                          const IndexLookup& index_of,
                                                          const WalkCheck& check) {
  const auto unavailable = std::unexpected(lan_error(kCodeNetworkUnavailable));
  if (check) {
    VELTARO_TRY_STEP(check());
  }
  InterfaceList out;
  std::size_t examined = 0;
  for (const ifaddrs* e = list; e != nullptr; e = e->ifa_next) {
    // The cap is checked before counting, so a list with more than kMaxInterfaceEntries entries
    // fails as a whole instead of being cut short.
    if (examined == kMaxInterfaceEntries) return unavailable;
    ++examined;
    if (check) {
      VELTARO_TRY_STEP(check());
    }
    if ((e->ifa_flags & kFlagMask) != kFlagWanted) continue;
    // Linux sockaddrs carry no length; the family fixes it (16 for IPv4).
    if (e->ifa_addr == nullptr || e->ifa_netmask == nullptr) continue;
    if (e->ifa_addr->sa_family != AF_INET || e->ifa_netmask->sa_family != AF_INET) continue;
    auto name = read_c_text(e->ifa_name, kMaxInterfaceNameBytes);
    if (!name || !is_lan_interface_name(*name)) continue;
    // Zero means the name resolved to no interface index.
    std::uint32_t index = index_of(name->c_str());
    if (index == 0) continue;
    Ipv4 address = ipv4_of(e->ifa_addr);
    if (!is_rfc1918(address)) continue;
    out.push_back(LanInterface{std::move(*name), index, address, ipv4_of(e->ifa_netmask)});
    // The limit counts entries before duplicates are removed, so repeated entries count toward it
    // too.
    if (out.size() > kMaxUsableInterfaces) return unavailable;
  }
  std::sort(out.begin(), out.end(), interface_before);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  // A walk that leaves nothing usable is reported as an unavailable network, not as an empty list.
  if (out.empty()) return unavailable;
  return out;
}

std::expected<InterfaceList, LanError> usable_ipv4_interfaces_checked(const WalkCheck& check) {
  if (check) {
    VELTARO_TRY_STEP(check());
  }
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::unexpected(lan_error(kCodeNetworkUnavailable));
  auto result = collect_interfaces(
      list, [](const char* n) { return ::if_nametoindex(n); }, check);
  ::freeifaddrs(list);
  return result;
}

std::expected<InterfaceList, LanError> usable_ipv4_interfaces() {
  return usable_ipv4_interfaces_checked({});
}

std::expected<LocalAddresses, LanError> collect_local_addresses(const ifaddrs* list) {
  LocalAddresses out;
  std::size_t examined = 0;
  for (const ifaddrs* e = list; e != nullptr; e = e->ifa_next) {
    if (examined == kMaxInterfaceEntries)
      return std::unexpected(lan_error(kCodeNetworkUnavailable));
    ++examined;
    // Every IPv4 address counts here, including loopback and entries the usable list would skip,
    // so own addresses are recognised on any interface.
    if (e->ifa_addr != nullptr && e->ifa_addr->sa_family == AF_INET)
      out.push_back(ipv4_of(e->ifa_addr));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::expected<LocalAddresses, LanError> local_ipv4_addresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::unexpected(lan_error(kCodeNetworkUnavailable));
  auto result = collect_local_addresses(list);
  ::freeifaddrs(list);
  return result;
}

}  // namespace veltaro::core::native_lan
