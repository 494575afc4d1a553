#pragma once
// The machine's usable LAN interfaces and the private-address rules every
// scanner address must pass. Addresses are IPv4 numbers with the first octet
// most significant.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veltaro/core/native_lan/errors.hpp"

struct ifaddrs;

namespace veltaro::core::native_lan {

using Ipv4 = std::uint32_t;

inline constexpr std::size_t kMaxInterfaceEntries = 512;
inline constexpr std::size_t kMaxUsableInterfaces = 32;
inline constexpr std::size_t kMaxInterfaceNameBytes = 15;

struct LanInterface {
  std::string name;
  std::uint32_t index = 0;
  Ipv4 address = 0;
  Ipv4 netmask = 0;
  friend bool operator==(const LanInterface&, const LanInterface&) = default;
};
using InterfaceList = std::vector<LanInterface>;

// The order of a list: index, name (byte-wise), address, netmask.
bool interface_before(const LanInterface& a, const LanInterface& b);
bool interfaces_equal(const InterfaceList& a, const InterfaceList& b);

// Wired and wireless LAN interfaces by their Linux names: "en" names
// (en0, eno1, ens33, enp3s0, enx…), "eth" plus digits, "wl" names (wlan0,
// wlp2s0, …). Loopback, bridges, tunnels, VPNs, veths and other virtual
// links are not.
bool is_lan_interface_name(std::string_view name);

// Every IPv4 address this machine holds, on any interface of any kind and
// state (loopback, aliases, virtual links), sorted, without repeats. No
// scanner is ever one of them: the kernel hands a connection to a local
// address to this machine itself, whatever interface the socket is bound to.
using LocalAddresses = std::vector<Ipv4>;

bool is_rfc1918(Ipv4 address);
bool same_subnet_host(Ipv4 interface_address, Ipv4 netmask, Ipv4 host);
// The host is one of `local` or the address of an interface of `list`.
bool is_own_address(const InterfaceList& list, const LocalAddresses& local, Ipv4 host);
bool interface_matches(Ipv4 host, std::optional<std::uint32_t> index, const LanInterface& itf);
// INVALID_ADDRESS for one of this machine's own addresses, as for a host on
// no interface's subnet.
[[nodiscard]] std::expected<LanInterface, LanError> interface_for_host(
    const InterfaceList& list, Ipv4 host, std::optional<std::uint32_t> index,
    const LocalAddresses& local);

// A NUL-terminated text of 1 to `limit` bytes of valid UTF-8 without
// control characters, copied; nullopt otherwise.
std::optional<std::string> read_c_text(const char* text, std::size_t limit);

std::string format_ipv4(Ipv4 address);
// Dotted decimal exactly as format_ipv4 writes it (no leading zeros, four
// parts); nullopt otherwise.
std::optional<Ipv4> parse_ipv4_canonical(std::string_view text);

// Runs before the walk, after reading the list and before each entry; an
// error stops the walk with it.
using WalkCheck = std::function<std::expected<void, LanError>()>;
using IndexLookup = std::function<std::uint32_t(const char* name)>;

// The walk over a system list: at most 512 entries examined, at most 32
// kept, sorted and without duplicates; every failure NETWORK_UNAVAILABLE.
[[nodiscard]] std::expected<InterfaceList, LanError> collect_interfaces(const ifaddrs* list,
                                                                        const IndexLookup& index_of,
                                                                        const WalkCheck& check);

// The system's list now (getifaddrs, if_nametoindex).
[[nodiscard]] std::expected<InterfaceList, LanError> usable_ipv4_interfaces_checked(
    const WalkCheck& check);
[[nodiscard]] std::expected<InterfaceList, LanError> usable_ipv4_interfaces();

// Every AF_INET entry of a system list, at most 512 entries examined;
// NETWORK_UNAVAILABLE beyond.
[[nodiscard]] std::expected<LocalAddresses, LanError> collect_local_addresses(const ifaddrs* list);
// The system's addresses now (getifaddrs).
[[nodiscard]] std::expected<LocalAddresses, LanError> local_ipv4_addresses();

}  // namespace veltaro::core::native_lan
