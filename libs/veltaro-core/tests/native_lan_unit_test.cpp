// LAN sessions, the interface and address rules, candidates and tickets,
// and the network epoch, over a scripted network.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <deque>

#include "native_lan_harness.hpp"
#include "veltaro/core/native_lan/avahi_dns.hpp"
#include "veltaro/core/native_lan/lan_http.hpp"
#include "veltaro/testing/held_blocking_pool.hpp"

namespace veltaro::testing {
namespace {

using namespace std::chrono_literals;

// ------------------------------------------------------ interfaces & rules

TEST(LanRules, InterfaceNames) {
  struct Case {
    const char* name;
    bool admitted;
  } cases[] = {
      {"en0", true},
      {"en12", true},
      {"eno1", true},
      {"ens33", true},
      {"enp3s0", true},
      {"enp0s31f6", true},
      {"enx0a1b2c3d4e5f", true},
      {"enP1p1s0", true},
      {"eth0", true},
      {"eth10", true},
      {"wlan0", true},
      {"wlp2s0", true},
      {"wlo1", true},
      {"en", false},
      {"ena", false},
      {"eth", false},
      {"eth0.10", false},
      {"ethx", false},
      {"wl", false},
      {"lo", false},
      {"bridge0", false},
      {"br0", false},
      {"utun3", false},
      {"tun0", false},
      {"tap0", false},
      {"wg0", false},
      {"veth1a2b", false},
      {"docker0", false},
      {"virbr0", false},
      {"en0@if5", false},
      {"enp3s0-x", false},
      {"enp3s0123456789x", false},
  };
  // Streaming the name after the check labels a failing case in the test output.
  for (const auto& c : cases) EXPECT_EQ(lan::is_lan_interface_name(c.name), c.admitted) << c.name;
}

TEST(LanRules, PrivateRanges) {
  // The cases sit on and just outside the edges of each private block. 172.15 and 172.32 fall
  // outside 172.16/12, and 192.169 falls outside 192.168/16. Shared address space (100.64),
  // link-local, loopback and a public address are all expected to be refused.
  struct Case {
    lan::Ipv4 a;
    bool priv;
  } cases[] = {
      {ip4(10, 0, 0, 1), true},       {ip4(172, 15, 0, 1), false}, {ip4(172, 16, 0, 1), true},
      {ip4(172, 31, 255, 254), true}, {ip4(172, 32, 0, 1), false}, {ip4(192, 168, 0, 1), true},
      {ip4(192, 169, 0, 1), false},   {ip4(100, 64, 0, 1), false}, {ip4(169, 254, 1, 1), false},
      {ip4(127, 0, 0, 1), false},     {ip4(8, 8, 8, 8), false},
  };
  for (const auto& c : cases) EXPECT_EQ(lan::is_rfc1918(c.a), c.priv) << lan::format_ipv4(c.a);
}

TEST(LanRules, SameSubnetHost) {
  // The arguments are the interface's own address, then its mask, then the host being tested.
  const auto self = ip4(192, 168, 1, 20);
  const auto m24 = ip4(255, 255, 255, 0);
  EXPECT_TRUE(lan::same_subnet_host(self, m24, ip4(192, 168, 1, 1)));
  EXPECT_TRUE(lan::same_subnet_host(self, m24, ip4(192, 168, 1, 254)));
  EXPECT_FALSE(lan::same_subnet_host(self, m24, ip4(192, 168, 1, 255)));  // broadcast
  EXPECT_FALSE(lan::same_subnet_host(self, m24, ip4(192, 168, 1, 0)));    // network
  EXPECT_FALSE(lan::same_subnet_host(self, m24, self));                   // own address
  EXPECT_FALSE(lan::same_subnet_host(self, m24, ip4(192, 168, 2, 1)));    // other subnet
  // A mask whose one-bits are not contiguous is refused even though the host matches it bit for
  // bit.
  EXPECT_FALSE(
      lan::same_subnet_host(self, ip4(255, 0, 255, 0), ip4(192, 168, 1, 1)));  // not contiguous
  // A zero mask would make every address the same subnet, so it must admit nothing.
  EXPECT_FALSE(lan::same_subnet_host(self, 0, ip4(192, 168, 1, 1)));
  // A public interface address admits nothing, even on its own subnet.
  EXPECT_FALSE(lan::same_subnet_host(ip4(8, 8, 8, 1), m24, ip4(8, 8, 8, 2)));

  // /29 admits five hosts (eight less network, broadcast and self); /30 to /32 none.
  auto count_hosts = [](lan::Ipv4 base, lan::Ipv4 itf, lan::Ipv4 mask) {
    int n = 0;
    for (lan::Ipv4 h = base - 8; h < base + 16; ++h)
      n += lan::same_subnet_host(itf, mask, h) ? 1 : 0;
    return n;
  };
  const auto base = ip4(10, 0, 0, 8);
  EXPECT_EQ(count_hosts(base, base + 1, ip4(255, 255, 255, 248)), 5);
  // A /30 at .9 would still leave .10 after removing network, broadcast and self, yet the expected
  // count is zero, so prefixes longer than /29 admit no host at all.
  EXPECT_EQ(count_hosts(base, base + 1, ip4(255, 255, 255, 252)), 0);
  EXPECT_EQ(count_hosts(base, base + 1, ip4(255, 255, 255, 254)), 0);
  // For /32 the interface address is base itself, the only address in its block.
  EXPECT_EQ(count_hosts(base, base, ip4(255, 255, 255, 255)), 0);
}

TEST(LanRules, InterfaceForHost) {
  // en0 and en0b share index 4 with different addresses and masks. en5 below uses index 7 with a
  // /16 that also covers the host.
  const lan::LanInterface en0{"en0", 4, ip4(192, 168, 1, 20), ip4(255, 255, 255, 0)};
  const lan::LanInterface en0b{"en0", 4, ip4(192, 168, 1, 30), ip4(255, 255, 0, 0)};
  // A second address of the same interface on the same subnet (an alias).
  const lan::LanInterface alias{"en0", 4, ip4(192, 168, 1, 21), ip4(255, 255, 255, 0)};
  const lan::LanInterface en5{"en5", 7, ip4(192, 168, 1, 40), ip4(255, 255, 0, 0)};
  const auto host = ip4(192, 168, 1, 50);
  const lan::LocalAddresses none = {};
  // An address on the loopback interface inside the subnet.
  const lan::LocalAddresses loopback = {ip4(127, 0, 0, 1), ip4(192, 168, 1, 99)};
  // Each case gives the interface list, the target host, an optional requested interface index,
  // the machine's other local addresses and the expected outcome.
  struct Case {
    const char* what;
    lan::InterfaceList list;
    lan::Ipv4 host;
    std::optional<std::uint32_t> index;
    // A reference member works here only because none and loopback are declared before cases and
    // outlive the array.
    const lan::LocalAddresses& local;
    std::string_view want;  // the chosen interface's address, or the error code
  } cases[] = {
      {"one subnet", {en0}, host, {}, none, "192.168.1.20"},
      {"same index twice", {en0, en0b}, host, {}, none, "192.168.1.20"},
      {"two indexes", {en0, en5}, host, {}, none, lan::kCodeNetworkUnavailable},
      {"index asked", {en0, en5}, host, 7u, none, "192.168.1.40"},
      {"other subnet", {en0}, ip4(192, 168, 9, 9), {}, none, lan::kCodeInvalidAddress},
      {"own address", {en0}, en0.address, {}, none, lan::kCodeInvalidAddress},
      {"alias: first address", {en0, alias}, en0.address, {}, none, lan::kCodeInvalidAddress},
      {"alias: second address", {en0, alias}, alias.address, {}, none, lan::kCodeInvalidAddress},
      {"alias, index asked", {en0, alias}, alias.address, 4u, none, lan::kCodeInvalidAddress},
      {"alias: another host", {en0, alias}, host, {}, none, "192.168.1.20"},
      {"another interface's address", {en0, en5}, en5.address, 4u, none, lan::kCodeInvalidAddress},
      {"on loopback", {en0}, ip4(192, 168, 1, 99), {}, loopback, lan::kCodeInvalidAddress},
      {"loopback, another host", {en0}, host, {}, loopback, "192.168.1.20"},
  };
  // With one usable index the first listed entry wins. Two indexes without a requested index count
  // as ambiguous and give NETWORK_UNAVAILABLE. Asking for index 7 selects en5.
  for (const auto& c : cases) {
    auto got = lan::interface_for_host(c.list, c.host, c.index, c.local);
    // One column serves both outcomes: the chosen address formatted as text on success, or the
    // error code on failure.
    EXPECT_EQ(got ? lan::format_ipv4(got->address) : got.error().code, c.want) << c.what;
  }
}

// A system list built in memory.
class FakeIfaddrs {
 public:
  // Addresses arrive in host order and are stored through htonl in network order. The family
  // argument applies only to the address, never to the mask. Default flags mark the entry up and
  // running.
  void add(const char* name, lan::Ipv4 address, lan::Ipv4 mask,
           unsigned flags = IFF_UP | IFF_RUNNING, int family = AF_INET) {
    // A deque never relocates existing entries on emplace_back, so the reference e stays usable
    // and node pointers from an earlier list() stay valid after later adds.
    auto& e = entries_.emplace_back();
    e.name = name;
    e.addr.sin_family = sa_family_t(family);
    e.addr.sin_addr.s_addr = htonl(address);
    e.mask.sin_family = AF_INET;
    e.mask.sin_addr.s_addr = htonl(mask);
    e.node.ifa_flags = flags;
  }
  // Walking the entries in reverse and prepending each node links them in insertion order. The
  // head is returned, or null when nothing was added. Every pointer points into this object, so
  // the chain is valid only while the FakeIfaddrs lives.
  const ifaddrs* list() {
    ifaddrs* next = nullptr;
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
      it->node.ifa_name = it->name.data();
      it->node.ifa_addr = reinterpret_cast<sockaddr*>(&it->addr);
      it->node.ifa_netmask = reinterpret_cast<sockaddr*>(&it->mask);
      it->node.ifa_next = next;
      next = &it->node;
    }
    return next;
  }

 private:
  struct Entry {
    std::string name;
    sockaddr_in addr{}, mask{};
    ifaddrs node{};
  };
  std::deque<Entry> entries_;
};

// This gives collect_interfaces a fixed name-to-index mapping: eth0 is 2, wlan0 is 3, any enp*
// name is 10 plus its length (so enp3s0 is 16), and everything else is 9.
std::uint32_t index_by_name(const char* name) {
  std::string n(name);
  return n == "eth0"            ? 2
         : n == "wlan0"         ? 3
         : n.starts_with("enp") ? 10 + std::uint32_t(n.size())
                                : 9;
}

// Ten entries go in and three come out. Refused are a duplicate, a loopback-flagged entry, a
// bridge name, an entry not running, a point-to-point link, a non-private address and an IPv6
// entry.
TEST(LanRules, InterfaceWalk) {
  const auto m24 = ip4(255, 255, 255, 0);
  FakeIfaddrs f;
  f.add("wlan0", ip4(192, 168, 1, 30), m24);
  f.add("eth0", ip4(192, 168, 1, 20), m24);
  f.add("eth0", ip4(10, 0, 0, 5), m24);
  f.add("eth0", ip4(192, 168, 1, 20), m24);  // reported twice
  f.add("lo", ip4(127, 0, 0, 1), ip4(255, 0, 0, 0), IFF_UP | IFF_RUNNING | IFF_LOOPBACK);
  f.add("br0", ip4(192, 168, 5, 1), m24);             // bridge
  f.add("enp3s0", ip4(192, 168, 7, 2), m24, IFF_UP);  // not running
  f.add("enp4s0", ip4(192, 168, 8, 2), m24, IFF_UP | IFF_RUNNING | IFF_POINTOPOINT);
  f.add("enp5s0", ip4(100, 64, 0, 2), m24);                                   // not private
  f.add("enp6s0", ip4(192, 168, 9, 2), m24, IFF_UP | IFF_RUNNING, AF_INET6);  // not IPv4
  // The third argument is the walk's cancellation check, and {} supplies none.
  auto got = lan::collect_interfaces(f.list(), index_by_name, {});
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0], (lan::LanInterface{"eth0", 2, ip4(10, 0, 0, 5), m24}));
  EXPECT_EQ((*got)[1], (lan::LanInterface{"eth0", 2, ip4(192, 168, 1, 20), m24}));
  EXPECT_EQ((*got)[2].name, "wlan0");

  // A list with only loopback yields NETWORK_UNAVAILABLE rather than an empty success.
  FakeIfaddrs none;
  none.add("lo", ip4(127, 0, 0, 1), ip4(255, 0, 0, 0), IFF_UP | IFF_RUNNING | IFF_LOOPBACK);
  EXPECT_EQ(lan::collect_interfaces(none.list(), index_by_name, {}).error().code,
            lan::kCodeNetworkUnavailable);
}

TEST(LanRules, InterfaceWalkLimits) {
  auto usable = [](int n) {
    FakeIfaddrs f;
    for (int i = 0; i < n; ++i)
      f.add("eth0", ip4(10, 0, 1, std::uint8_t(i + 1)), ip4(255, 255, 255, 0));
    return lan::collect_interfaces(f.list(), index_by_name, {});
  };
  EXPECT_EQ(usable(32)->size(), 32u);
  // Thirty-three usable entries make the whole call fail instead of returning a truncated list.
  EXPECT_EQ(usable(33).error().code, lan::kCodeNetworkUnavailable);

  // walked(n) has one usable entry followed by n−1 refused bridge entries, so the 512 limit counts
  // every entry walked, refused ones included.
  auto walked = [](int n) {
    FakeIfaddrs f;
    f.add("eth0", ip4(10, 0, 1, 1), ip4(255, 255, 255, 0));
    for (int i = 1; i < n; ++i) f.add("br0", ip4(10, 0, 2, 1), ip4(255, 255, 255, 0));
    return lan::collect_interfaces(f.list(), index_by_name, {});
  };
  EXPECT_TRUE(walked(512));
  EXPECT_EQ(walked(513).error().code, lan::kCodeNetworkUnavailable);

  // The walk's check interrupts it.
  int calls = 0;
  // With a single entry, returning the cancellation on the second call shows that the walk invokes
  // the check at least twice. The check's own error comes back unchanged as the result.
  FakeIfaddrs f;
  f.add("eth0", ip4(10, 0, 1, 1), ip4(255, 255, 255, 0));
  auto stopped =
      lan::collect_interfaces(f.list(), index_by_name, [&]() -> std::expected<void, lan::LanError> {
        if (++calls == 2) return std::unexpected(lan::lan_error(lan::kCodeCancelled));
        return {};
      });
  EXPECT_EQ(stopped.error().code, lan::kCodeCancelled);
}

// collect_local_addresses keeps every IPv4 entry whatever its name, flags or range: loopback,
// bridge and not-running entries all count. It drops IPv6 entries and repeats.
TEST(LanRules, LocalAddressesAreEveryIpv4Entry) {
  const auto m24 = ip4(255, 255, 255, 0);
  FakeIfaddrs f;
  f.add("eth0", ip4(192, 168, 1, 20), m24);
  f.add("eth0", ip4(192, 168, 1, 21), m24);  // alias
  f.add("lo", ip4(127, 0, 0, 1), ip4(255, 0, 0, 0), IFF_UP | IFF_RUNNING | IFF_LOOPBACK);
  f.add("lo", ip4(192, 168, 1, 99), ip4(255, 255, 255, 255), IFF_UP | IFF_RUNNING | IFF_LOOPBACK);
  f.add("br0", ip4(10, 0, 0, 1), m24);                // not a LAN interface
  f.add("enp3s0", ip4(192, 168, 7, 2), m24, IFF_UP);  // not running
  f.add("eth0", ip4(192, 168, 1, 20), m24);           // reported twice
  f.add("enp6s0", ip4(192, 168, 9, 2), m24, IFF_UP | IFF_RUNNING, AF_INET6);
  auto got = lan::collect_local_addresses(f.list());
  ASSERT_TRUE(got);
  // The expected list is in ascending numeric order, unlike the insertion order above, so the
  // result is sorted.
  EXPECT_EQ(*got,
            (lan::LocalAddresses{ip4(10, 0, 0, 1), ip4(127, 0, 0, 1), ip4(192, 168, 1, 20),
                                 ip4(192, 168, 1, 21), ip4(192, 168, 1, 99), ip4(192, 168, 7, 2)}));

  FakeIfaddrs many;
  // The same 512-entry walk limit applies here: 513 identical bridge entries fail the call.
  for (int i = 0; i < 513; ++i) many.add("br0", ip4(10, 0, 2, 1), m24);
  EXPECT_EQ(lan::collect_local_addresses(many.list()).error().code, lan::kCodeNetworkUnavailable);
  // The machine this runs on has at least its loopback address.
  auto system = lan::local_ipv4_addresses();
  // Only success is checked, because the contents depend on the machine running the test.
  EXPECT_TRUE(system);
}

TEST(LanRules, ReadCText) {
  // The second argument is a byte limit. Null and empty text are refused, and the 16-byte string
  // fails the 15-byte limit that exactly 15 bytes meets.
  EXPECT_FALSE(lan::read_c_text(nullptr, 15));
  EXPECT_EQ(lan::read_c_text("eth0", 15), "eth0");
  EXPECT_EQ(lan::read_c_text("123456789012345", 15), "123456789012345");
  EXPECT_FALSE(lan::read_c_text("1234567890123456", 15));
  EXPECT_FALSE(lan::read_c_text("", 15));
  // Tab, DEL and the two-byte UTF-8 form of a C1 control are each refused as control characters.
  EXPECT_FALSE(lan::read_c_text("a\tb", 15));
  EXPECT_FALSE(lan::read_c_text("a\x7f", 15));
  EXPECT_FALSE(lan::read_c_text("a\xc2\x85", 15));  // C1 control
  EXPECT_FALSE(lan::read_c_text("a\xff", 15));      // not UTF-8
  // The two CJK characters take six bytes in UTF-8, well inside the limit, so non-ASCII text is
  // kept as is.
  EXPECT_EQ(lan::read_c_text("扫描", 15), "扫描");
}

TEST(LanRules, ManualAddresses) {
  // Without a port the result defaults to 80. A port must be 1–65535 and may carry leading zeros.
  // A sign, an empty port, 0, an overflowing value or a second colon is refused. Octets must be
  // plain decimal without leading zeros, exactly four and at most 255, with no surrounding
  // whitespace and in a private range.
  struct Case {
    const char* text;
    bool ok;
    std::uint16_t port;
  } cases[] = {
      {"192.168.1.20", true, 80},
      {"192.168.1.20:8080", true, 8080},
      {"10.0.0.1:65535", true, 65535},
      {"192.168.1.20:0", false, 0},
      {"192.168.1.20:", false, 0},
      {"192.168.1.20:65536", false, 0},
      {"192.168.1.20:+80", false, 0},
      {" 192.168.1.20", false, 0},
      {"192.168.1.20 ", false, 0},
      {"192.168.001.020", false, 0},
      {"8.8.8.8", false, 0},
      {"192.168.1", false, 0},
      {"192.168.1.20.5", false, 0},
      {"", false, 0},
      {"172.16.100.100:65535", true, 65535},
      {"192.168.100.100:08080", true, 8080},
      {"192.168.100.100:008080", false, 0},  // 22 bytes
      {"192.168.1.20:000080", true, 80},
      {"10.0.0.1:000000065535", true, 65535},
      {"10.0.0.1:000000065536", false, 0},
      {"10.0.0.1:000000000000", false, 0},
      {"10.0.0.1:99999999999", false, 0},
      {"localhost", false, 0},
      {"192.168.1.256", false, 0},
      {"192.168.1.20:80:80", false, 0},
  };
  // Every refusal must carry INVALID_ADDRESS. The port is compared only when parsing succeeded as
  // the case expects.
  for (const auto& c : cases) {
    auto got = lan::parse_manual_address(c.text);
    EXPECT_EQ(bool(got), c.ok) << c.text;
    if (got && c.ok) {
      EXPECT_EQ(got->port, c.port) << c.text;
    } else if (!got) {
      EXPECT_EQ(got.error().code, lan::kCodeInvalidAddress);
    }
  }
}

TEST(LanErrors, EveryCodeAndMessage) {
  // Each code must map to exactly this message. The last three codes share one generic message.
  // Comparing dumped text also fixes the key order as code then message.
  struct Case {
    std::string_view code, message;
  } cases[] = {
      {lan::kCodeUnsupportedPlatform, "此平台的原生局域网候选暂不可用或尚未启用；真实设备尚未验收"},
      {lan::kCodeForegroundRequired, "请在 Veltaro 主窗口前台操作"},
      {lan::kCodeInvalidAddress, "请输入同一局域网的 RFC1918 IPv4 地址，可附端口"},
      {lan::kCodeNetworkUnavailable, "未找到可用的本地 IPv4 网络接口"},
      {lan::kCodeNetworkChanged, "网络已变化，请重新发现设备"},
      {lan::kCodeLocalNetworkDenied, "系统拒绝本地网络访问，请检查应用权限"},
      {lan::kCodeBusy, "已有发现会话，请先取消"},
      {lan::kCodeInvalidOperation, "发现会话无效或已过期，请重新发现"},
      {lan::kCodeInvalidTicket, "设备票据无效、已使用或已过期，请重新发现"},
      {lan::kCodeCancelled, "本地网络操作已取消"},
      {lan::kCodeTimeout, "本地网络操作超时；未自动重试"},
      {lan::kCodeInvalidCapabilities, "设备能力响应无效或超出大小限制"},
      {lan::kCodeHttpRejected, "能力读取失败；重定向与非成功响应已拒绝"},
      {lan::kCodeDiscoveryFailed, "本地设备操作失败；未自动重试"},
      {lan::kCodeTransportFailed, "本地设备操作失败；未自动重试"},
      {lan::kCodeStateUnavailable, "本地设备操作失败；未自动重试"},
  };
  for (const auto& c : cases) {
    auto j = lan::lan_error_json(lan::lan_error(c.code));
    EXPECT_EQ(j.dump(), Json({{"code", c.code}, {"message", c.message}}).dump());
  }
  // Of the HTTP end states, a timeout maps to TIMEOUT and a plain failure maps to
  // TRANSPORT_FAILED.
  EXPECT_EQ(lan::lan_transport_error(lan::LanHttpEnd::timed_out).code, lan::kCodeTimeout);
  EXPECT_EQ(lan::lan_transport_error(lan::LanHttpEnd::failed).code, lan::kCodeTransportFailed);
}

TEST(LanProbe, DocumentScreening) {
  // bytes copies the text into the byte vector that screen_capabilities_document takes.
  auto bytes = [](std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  auto screen = [&](std::string_view s) {
    return bool(lan::screen_capabilities_document(bytes(s)));
  };
  EXPECT_TRUE(screen("<a>扫描</a>"));
  EXPECT_FALSE(screen(""));
  // The explicit length of 8 keeps the embedded NUL, which a C string would cut off, so the NUL
  // byte itself is what gets refused.
  EXPECT_FALSE(screen(std::string_view("<a>\0</a>", 8)));
  EXPECT_FALSE(screen("<a>\xff</a>"));
  // Doctype and entity declarations are refused, and the mixed-case DocType shows the match
  // ignores case.
  EXPECT_FALSE(screen("<!doctype a><a/>"));
  EXPECT_FALSE(screen("<!DocType a><a/>"));
  EXPECT_FALSE(screen("<a><!entity x 'y'></a>"));
  // The size cap is exactly 1 MiB: 1048576 bytes pass and one more byte fails.
  EXPECT_TRUE(lan::screen_capabilities_document(std::vector<std::uint8_t>(1048576, 'a')));
  EXPECT_FALSE(lan::screen_capabilities_document(std::vector<std::uint8_t>(1048577, 'a')));
}

// ------------------------------------------------------ sessions & commands

TEST(LanSessions, CapabilitiesRecord) {
  // The capabilities record reports version 2, platform linux, scanning as unsupported and five
  // limitations.
  LanHarness h;
  auto a = h.sync(lan::native_lan_capabilities, Json::object());
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.value["version"], 2);
  EXPECT_EQ(a.value["platform"], "linux");
  EXPECT_EQ(a.value["scanSupported"], false);
  EXPECT_EQ(a.value["limitations"].size(), 5u);
  // The label alone counts: a hidden main window still answers.
  h.window->foreground = false;
  EXPECT_TRUE(h.sync(lan::native_lan_capabilities, Json::object()).ok);
  // A window with another label is refused with FOREGROUND_REQUIRED even while the main window is
  // hidden.
  auto other = std::make_shared<SwitchableWindow>("other");
  EXPECT_EQ(code_of(h.sync(lan::native_lan_capabilities, Json::object(), other)),
            lan::kCodeForegroundRequired);
}

TEST(LanSessions, BeginIdRulesAndBusy) {
  LanHarness h;
  // Operation ids must be canonical lowercase version-4 UUIDs. An uppercased copy, a braced copy
  // and a UUID whose version digit is 1 are refused.
  auto id = support::new_v4().canonical();
  std::string upper = id;
  for (auto& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& bad :
       {upper, "{" + id + "}", std::string("6ba7b810-9dad-11d1-80b4-00c04fd430c8")}) {
    EXPECT_EQ(code_of(h.run(lan::native_lan_begin, Json{{"operationId", bad}})),
              lan::kCodeInvalidOperation)
        << bad;
  }
  // Unlike capabilities, begin requires the window to be in the foreground.
  h.window->foreground = false;
  EXPECT_EQ(code_of(h.run(lan::native_lan_begin, Json{{"operationId", id}})),
            lan::kCodeForegroundRequired);
  h.window->foreground = true;

  auto first = h.run(lan::native_lan_begin, Json{{"operationId", id}});
  ASSERT_TRUE(first.ok) << first.value.dump();
  EXPECT_EQ(first.value["operationId"], id);
  EXPECT_TRUE(support::is_canonical_v4(first.value["generation"].get<std::string>()));
  // remainingMs must lie between 170 and 180 seconds: the 180-second session lifetime less the
  // time already spent.
  EXPECT_LE(first.value["remainingMs"].get<std::uint64_t>(), 180000u);
  EXPECT_GT(first.value["remainingMs"].get<std::uint64_t>(), 170000u);
  // The check reads the first three keys in iteration order, so the response must carry them in
  // exactly this order.
  EXPECT_EQ(
      std::vector<std::string>({"operationId", "generation", "remainingMs"}),
      std::vector<std::string>({first.value.begin().key(), std::next(first.value.begin()).key(),
                                std::next(first.value.begin(), 2).key()}));
  // A reused id is refused before the busy test.
  EXPECT_EQ(code_of(h.run(lan::native_lan_begin, Json{{"operationId", id}})),
            lan::kCodeInvalidOperation);
  // A fresh, valid id is refused with BUSY while a session is open.
  EXPECT_EQ(
      code_of(h.run(lan::native_lan_begin, Json{{"operationId", support::new_v4().canonical()}})),
      lan::kCodeBusy);

  LanHarness::Session s{id, first.value["generation"].get<std::string>()};
  // A cancel needs both the id and the generation. The wrong generation returns false and leaves
  // the slot in place.
  EXPECT_FALSE(
      h.cancel(LanHarness::Session{id, support::new_v4().canonical()}));  // wrong generation
  EXPECT_TRUE(h.slot_present());
  EXPECT_TRUE(h.cancel(s));
  // Cancelling an already cancelled session returns false.
  EXPECT_FALSE(h.cancel(s));
  // A malformed id is refused with INVALID_OPERATION by cancel too.
  EXPECT_EQ(code_of(h.sync(lan::native_lan_cancel,
                           Json{{"operationId", "x"}, {"generation", s.generation}})),
            lan::kCodeInvalidOperation);
  // After the cancel the slot is free, so another begin succeeds.
  h.begin();
}

TEST(LanSessions, HistoryKeepsTheLast128) {
  LanHarness h;
  std::vector<LanHarness::Session> sessions;
  // Each of the 129 ids is begun and then cancelled, so no session stays open and only the record
  // of used ids grows.
  for (int i = 0; i < 129; ++i) {
    sessions.push_back(h.begin());
    ASSERT_TRUE(h.cancel(sessions.back()));
  }
  // The 129th begin pushed the first out; the second is still remembered.
  EXPECT_EQ(code_of(h.run(lan::native_lan_begin, Json{{"operationId", sessions[1].id}})),
            lan::kCodeInvalidOperation);
  // The evicted first id is accepted again as if it were new.
  auto again = h.run(lan::native_lan_begin, Json{{"operationId", sessions[0].id}});
  EXPECT_TRUE(again.ok) << again.value.dump();
}

TEST(LanSessions, ExpiryIsSeenOnAccess) {
  LanHarness h(lan::LanTiming::scaled(0.001));  // sessions live 180 ms, tickets 30 ms
  auto s = h.begin();
  // 200 ms outlasts the 180 ms scaled session lifetime.
  std::this_thread::sleep_for(200ms);
  // A step of an expired session: CANCELLED is not answered, the lookup finds
  // nothing (the slot was dead) and answers INVALID_OPERATION.
  EXPECT_EQ(code_of(h.manual(s, "192.168.1.30")), lan::kCodeInvalidOperation);
  // A begin after the deadline finds the old slot dead and succeeds.
  auto s2 = h.begin();
  // A new generation shows that a fresh session was created.
  EXPECT_FALSE(s2.generation.empty());
}

TEST(LanSessions, ExpiredSessionAnswersCancelledToItsSteps) {
  LanHarness h;
  auto s = h.begin();
  // The session reference is taken under the broker lock and used after the lock is released, so
  // the check functions run without it.
  lan::SessionRef session;
  {
    auto lock = h.broker->guarded().lock();
    session = (*lock)->slot->session;
  }
  EXPECT_TRUE(lan::check_scope(*session));
  // Passing the current time as the step deadline makes the step count as already timed out.
  EXPECT_EQ(lan::check_step(*session, rt::Clock::now()).error().code, lan::kCodeTimeout);
  // Cancelling changes check_scope from success to CANCELLED.
  lan::cancel_session(*session);
  EXPECT_EQ(lan::check_scope(*session).error().code, lan::kCodeCancelled);
  // A step deadline already passed on a cancelled session: the session wins.
  EXPECT_EQ(lan::check_step(*session, rt::Clock::now()).error().code, lan::kCodeCancelled);
}

// A page's end (a new document, its web process's end) ends the session it
// began, as a cancel does, and leaves a later page's alone.
TEST(LanSessions, APageEndsTheSessionItBegan) {
  // The manual target binds the session and starts its network watcher, which the page's end must
  // also stop.
  LanHarness h;
  auto first = h.open_page();
  auto s1 = h.begin();
  ASSERT_TRUE(h.manual(s1, "192.168.1.30").ok);  // bound: its network watcher runs
  first->end();
  EXPECT_FALSE(h.slot_present());
  EXPECT_FALSE(h.cancel(s1));
  // The bound session's watcher must be gone before the next begin, since a second watcher is
  // refused with BUSY.
  LanHarness::wait_watcher_gone();

  // The next page begins at once.
  auto second = h.open_page();
  auto s2 = h.begin();
  // s2 is cancelled, and s3 is begun after the third page opened, so s3 belongs to the third page.
  ASSERT_TRUE(h.cancel(s2));
  auto third = h.open_page();
  auto s3 = h.begin();
  // Ending the second page must not touch s3, which is still open and usable.
  second->end();
  EXPECT_TRUE(h.slot_present());
  EXPECT_TRUE(h.manual(s3, "192.168.1.30").ok);
  // Ending the page that began s3 clears the slot.
  third->end();
  EXPECT_FALSE(h.slot_present());
}

TEST(LanSessions, APageEndStopsADiscoveryWaitingInItsSession) {
  LanHarness h;
  auto page = h.open_page();
  auto s = h.begin();
  // Every pool thread is taken: the discovery's DNS-SD task stays queued and
  // the command waits on it.
  auto held = std::make_unique<HeldBlockingPool>();
  // The discovery comes from no page here, so only its session's end can
  // stop it.
  h.page = nullptr;
  // start returns a future, so the command runs while the test thread goes on.
  auto fut = h.start(lan::native_lan_discover, s.ids());
  // The loop polls up to 30 s (6000 polls of 5 ms) for the discovery flag before asserting it.
  for (int i = 0; i < 6000 && !lan::DISCOVERY_TASK_RUNNING.load(); ++i)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(lan::DISCOVERY_TASK_RUNNING.load());
  page->end();
  EXPECT_EQ(code_of(LanHarness::wait(fut)), lan::kCodeCancelled);
  EXPECT_FALSE(h.slot_present());
  // Let the task run: it finds its session over and clears the flag.
  held.reset();
  // Once the pool is released, the same 30 s poll waits for the task to clear the flag.
  for (int i = 0; i < 6000 && lan::DISCOVERY_TASK_RUNNING.load(); ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(lan::DISCOVERY_TASK_RUNNING.load());
  // With the flag clear, a new page and session begin normally, leaving the shared state usable
  // for later tests.
  h.open_page();
  h.begin();
}

// ---------------------------------------------------- candidates & tickets

TEST(LanCandidates, ManualTargetPublishesOneDevice) {
  LanHarness h;
  auto s = h.begin();
  // The port 8080 in the text must appear unchanged in the published device.
  auto a = h.manual(s, "192.168.1.30:8080");
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value["operationId"], s.id);
  EXPECT_EQ(a.value["truncated"], false);
  ASSERT_EQ(a.value["devices"].size(), 1u);
  const auto& d = a.value["devices"][0];
  // Dumping both sides compares every field and the field order. The ticket is copied from the
  // result itself, so only its format is checked below.
  EXPECT_EQ(d.dump(), Json({{"ticket", d["ticket"]},
                            {"name", "手动扫描设备候选"},
                            {"address", "192.168.1.30"},
                            {"port", 8080},
                            {"interfaceIndex", 2},
                            {"source", "manual"},
                            {"capabilityState", "unverified"}})
                          .dump());
  EXPECT_TRUE(support::is_canonical_v4(d["ticket"].get<std::string>()));
  // One discovery or manual target per session; the refusal keeps it open.
  EXPECT_EQ(code_of(h.manual(s, "192.168.1.31")), lan::kCodeBusy);
  // The slot remains after the BUSY refusal, so the first device stays claimable.
  EXPECT_TRUE(h.slot_present());
}

TEST(LanCandidates, ManualTargetRefusals) {
  LanHarness h;
  auto s = h.begin();
  // Refused text: the session is untouched.
  EXPECT_EQ(code_of(h.manual(s, "8.8.8.8")), lan::kCodeInvalidAddress);
  EXPECT_EQ(code_of(h.manual(s, "192.168.1.20 ")), lan::kCodeInvalidAddress);
  EXPECT_TRUE(h.slot_present());
  // A private address outside every subnet ends the session.
  EXPECT_EQ(code_of(h.manual(s, "10.1.2.3")), lan::kCodeInvalidAddress);
  EXPECT_FALSE(h.slot_present());
  LanHarness::wait_watcher_gone();

  // No usable interface at all.
  auto s2 = h.begin();
  // With an empty interface list the target fails with NETWORK_UNAVAILABLE, and the session ends
  // as well.
  h.net->set_interfaces({});
  EXPECT_EQ(code_of(h.manual(s2, "192.168.1.30")), lan::kCodeNetworkUnavailable);
  EXPECT_FALSE(h.slot_present());
}

TEST(LanCandidates, TheMachineItselfIsNoTarget) {
  LanHarness h;
  const auto m24 = ip4(255, 255, 255, 0);
  // Two addresses on eth0, and one on the loopback interface inside its subnet.
  h.net->set_interfaces({lan::LanInterface{"eth0", 2, ip4(192, 168, 1, 20), m24},
                         lan::LanInterface{"eth0", 2, ip4(192, 168, 1, 21), m24}});
  h.net->set_other_local({ip4(127, 0, 0, 1), ip4(192, 168, 1, 99)});
  // The three targets are both eth0 addresses (one with a port) and the loopback-held address
  // inside the subnet. Each refusal ends its session, so every round begins a new one and waits
  // for the watcher to stop.
  for (const char* own : {"192.168.1.20", "192.168.1.21:631", "192.168.1.99"}) {
    auto s = h.begin();
    EXPECT_EQ(code_of(h.manual(s, own)), lan::kCodeInvalidAddress) << own;
    EXPECT_FALSE(h.slot_present()) << own;
    LanHarness::wait_watcher_gone();
  }

  // An address that becomes the machine's own after its ticket was issued
  // fails the probe's re-check before anything is sent.
  auto s = h.begin();
  auto a = h.manual(s, "192.168.1.30");
  ASSERT_TRUE(a.ok) << a.value.dump();
  // The target becomes a local address only after its ticket was published.
  h.net->set_other_local({ip4(192, 168, 1, 30)});
  auto args = s.ids();
  args["ticket"] = a.value["devices"][0]["ticket"];
  // The probe's re-check of the target answers INVALID_TICKET and ends the session.
  EXPECT_EQ(code_of(h.run(lan::native_lan_probe, args)), lan::kCodeInvalidTicket);
  EXPECT_FALSE(h.slot_present());
}

TEST(LanCandidates, TicketsAreSingleUse) {
  LanHarness h;
  auto s = h.begin();
  auto a = h.manual(s, "192.168.1.30");
  ASSERT_TRUE(a.ok) << a.value.dump();
  auto ticket = a.value["devices"][0]["ticket"].get<std::string>();
  // Each claim takes the broker lock for its own call and releases it on return.
  auto claim = [&](const std::string& t) {
    auto lock = h.broker->guarded().lock();
    return lan::claim_device_ticket(*lock, s.id, s.generation, t);
  };
  // A malformed ticket is refused with INVALID_TICKET.
  EXPECT_EQ(claim("not-a-ticket").error().code, lan::kCodeInvalidTicket);
  auto first = claim(ticket);
  ASSERT_TRUE(first);
  // A claim hands back the candidate and the interface list bound to the session, one entry here.
  EXPECT_EQ(first->candidate.source, lan::kSourceManual);
  EXPECT_EQ(first->interfaces.size(), 1u);
  // Another claim while one is in progress: BUSY; after the claimant is done,
  // the used ticket is gone.
  EXPECT_EQ(claim(ticket).error().code, lan::kCodeBusy);
  {
    auto lock = h.broker->guarded().lock();
    // release_claim ends the claim in progress. The ticket it used is consumed rather than
    // returned to the pool.
    ASSERT_TRUE(lan::release_claim(*lock, *first->session));
  }
  EXPECT_EQ(claim(ticket).error().code, lan::kCodeInvalidTicket);
}

TEST(LanCandidates, ExpiredTicketIsRefusedAndRemoved) {
  // Scaling by 0.01 gives tickets about 300 ms and the session 1.8 s, so the 320 ms sleep below
  // expires the ticket but not the session.
  LanHarness h(lan::LanTiming::scaled(0.01));
  auto s = h.begin();
  auto a = h.manual(s, "192.168.1.30");
  ASSERT_TRUE(a.ok) << a.value.dump();
  auto ticket = a.value["devices"][0]["ticket"].get<std::string>();
  std::this_thread::sleep_for(320ms);
  auto lock = h.broker->guarded().lock();
  EXPECT_EQ(lan::claim_device_ticket(*lock, s.id, s.generation, ticket).error().code,
            lan::kCodeInvalidTicket);
  // The refused claim also removes the expired device from the slot.
  EXPECT_TRUE((*lock)->slot->devices.empty());
}

TEST(LanCandidates, ClaimBeforeBindingAndPublishRules) {
  LanHarness h;
  auto s = h.begin();
  // This lock is held to the end of the test, covering both calls.
  auto lock = h.broker->guarded().lock();
  // Before any discovery or manual target has bound the session, a claim is refused with
  // INVALID_OPERATION rather than INVALID_TICKET.
  EXPECT_EQ(lan::claim_device_ticket(*lock, s.id, s.generation, "t").error().code,
            lan::kCodeInvalidOperation);
  auto session = (*lock)->slot->session;
  // Publishing into an unbound session is refused.
  EXPECT_EQ(lan::publish_candidates(*lock, *session, {}, {}).error().code,
            lan::kCodeInvalidOperation);
}

TEST(LanCandidates, PublishRefusesTheWholeListOnOneBadCandidate) {
  LanHarness h;
  auto s = h.begin();
  // Bind through a manual target's first half: claim the run, bind by hand.
  std::expected<lan::SessionRef, lan::LanError> session;
  {
    auto lock = h.broker->guarded().lock();
    // begin_discovery_run claims the session's single run, the step a manual target or discovery
    // would take first.
    session = lan::begin_discovery_run(*lock, s.id, s.generation);
  }
  ASSERT_TRUE(session);
  // The epoch result is shared so that the coroutine's captured copy and the test read the same
  // storage. The started promise signals that the awaited result has been stored.
  auto guard = std::make_shared<std::optional<std::expected<lan::EpochGuard, lan::LanError>>>();
  std::promise<void> started;
  rt::spawn([&, guard]() -> rt::Task<void> {
    *guard = co_await lan::start_network_epoch(h.broker->timing().epoch,
                                               h.broker->environment().change_source);
    started.set_value();
  });
  started.get_future().wait();
  // Both layers must hold: the coroutine stored a result, and that result is a guard rather than
  // an error.
  ASSERT_TRUE(guard->has_value() && guard->value());
  const lan::LanInterface eth0{"eth0", 2, ip4(192, 168, 1, 20), ip4(255, 255, 255, 0)};
  // The earlier lock was scoped to its block. This one is held for the rest of the test.
  auto lock = h.broker->guarded().lock();
  ASSERT_TRUE(lan::bind_session_network(*lock, **session, {eth0}, guard->value().value()));
  auto now = rt::Clock::now();
  // The valid candidate is a bonjour-sourced host .40 on eth0, port 80, expiring 30 s from now.
  // Each variant below breaks one field.
  lan::DeviceCandidate good{"a", eth0, now + 30s, lan::kSourceBonjour, ip4(192, 168, 1, 40), 80};
  auto bad_port = good;
  bad_port.port = 0;
  auto bad_itf = good;
  bad_itf.interface.index = 9;
  auto bad_addr = good;
  // .255 is the /24 broadcast address, which same_subnet_host refuses.
  bad_addr.address = ip4(192, 168, 1, 255);
  // One of this machine's own addresses (here on another link).
  auto own = good;
  own.address = ip4(192, 168, 1, 77);
  const lan::LocalAddresses local = {ip4(127, 0, 0, 1), own.address};
  // A single bad candidate next to a good one fails the whole publish, and nothing is stored in
  // the slot.
  for (const auto& bad : {bad_port, bad_itf, bad_addr, own}) {
    EXPECT_EQ(lan::publish_candidates(*lock, **session, {good, bad}, local).error().code,
              lan::kCodeInvalidAddress);
    EXPECT_TRUE((*lock)->slot->devices.empty());
  }
  // 33 candidates fail with INVALID_TICKET, while 32 below succeed, so 32 is the most one publish
  // accepts.
  EXPECT_EQ(lan::publish_candidates(*lock, **session, std::vector(33, good), local).error().code,
            lan::kCodeInvalidTicket);
  auto published = lan::publish_candidates(*lock, **session, std::vector(32, good), local);
  ASSERT_TRUE(published);
  EXPECT_EQ(published->size(), 32u);
  // A successful publish leaves the step no longer busy.
  EXPECT_FALSE((*lock)->slot->step_busy);
  // The effective expiry is capped by the session's deadline.
  EXPECT_LE((*published)[0].candidate.expiry, (*session)->deadline);
}

// ---------------------------------------------------------- network epoch

TEST(LanEpoch, ChangeEndsTheWatcherAndTheSession) {
  LanHarness h;
  auto s = h.begin();
  ASSERT_TRUE(h.manual(s, "192.168.1.30").ok);
  // The manual target's binding starts the epoch watcher.
  EXPECT_TRUE(lan::epoch_watcher_running());
  h.net->change();
  LanHarness::wait_watcher_gone();
  auto lock = h.broker->guarded().lock();
  // Any lookup after the change finds the session's network gone, expires the session and answers
  // INVALID_OPERATION.
  auto claim = lan::claim_device_ticket(*lock, s.id, s.generation, "t");
  // The lookup expires the session: the network it was bound to is gone.
  EXPECT_EQ(claim.error().code, lan::kCodeInvalidOperation);
  EXPECT_FALSE((*lock)->slot);
}

TEST(LanEpoch, GuardFailsForEachDoubt) {
  struct Case {
    const char* what;
    // Each case acts on a fresh scripted network with the guard it just obtained.
    std::function<void(ScriptedNetwork&, const lan::EpochGuard&)> act;
  } cases[] = {
      {"change", [](ScriptedNetwork& n, const lan::EpochGuard&) { n.change(); }},
      {"unusable notification", [](ScriptedNetwork& n, const lan::EpochGuard&) { n.garble(); }},
      {"stop", [](ScriptedNetwork&, const lan::EpochGuard& g) { lan::stop_epoch_watcher(g); }},
  };
  for (const auto& c : cases) {
    // A new network and factory per case keep the cases from sharing state. The wait at the end of
    // each round lets the next start succeed, since only one watcher may run.
    auto net = std::make_shared<ScriptedNetwork>();
    lan::ChangeSourceFactory factory = [net] { return std::make_unique<ScriptedSource>(net); };
    std::promise<std::expected<lan::EpochGuard, lan::LanError>> p;
    rt::spawn(
        [&]() -> rt::Task<void> { p.set_value(co_await lan::start_network_epoch({}, factory)); });
    auto guard = p.get_future().get();
    ASSERT_TRUE(guard) << c.what;
    EXPECT_TRUE(lan::epoch_unchanged(*guard));
    c.act(*net, *guard);
    LanHarness::wait_watcher_gone();
    EXPECT_FALSE(lan::epoch_unchanged(*guard)) << c.what;
  }
}

TEST(LanEpoch, SecondWatcherIsBusyAndLifetimeEnds) {
  auto net = std::make_shared<ScriptedNetwork>();
  lan::ChangeSourceFactory factory = [net] { return std::make_unique<ScriptedSource>(net); };
  // A 300 ms lifetime lets the watcher end by itself within the test.
  lan::EpochTiming timing;
  timing.lifetime = 300ms;
  auto start = [&] {
    std::promise<std::expected<lan::EpochGuard, lan::LanError>> p;
    rt::spawn([&]() -> rt::Task<void> {
      p.set_value(co_await lan::start_network_epoch(timing, factory));
    });
    return p.get_future().get();
  };
  auto first = start();
  ASSERT_TRUE(first);
  // A start while the first watcher is still alive is refused with BUSY.
  EXPECT_EQ(start().error().code, lan::kCodeBusy);
  // Past its lifetime the watcher ends by itself and its guards fail.
  LanHarness::wait_watcher_gone();
  EXPECT_FALSE(lan::epoch_unchanged(*first));
  // The shared invalid flag is set, not just the guard check failing.
  EXPECT_TRUE(first->state->invalid.load());
  auto second = start();
  EXPECT_TRUE(second);
  // The second watcher is stopped explicitly so that none outlives the test.
  lan::stop_epoch_watcher(*second);
  LanHarness::wait_watcher_gone();
}

TEST(LanEpoch, StalledWatcherFailsItsGuards) {
  auto net = std::make_shared<ScriptedNetwork>();
  lan::ChangeSourceFactory factory = [net] { return std::make_unique<ScriptedSource>(net); };
  std::promise<std::expected<lan::EpochGuard, lan::LanError>> p;
  rt::spawn(
      [&]() -> rt::Task<void> { p.set_value(co_await lan::start_network_epoch({}, factory)); });
  auto guard = p.get_future().get();
  ASSERT_TRUE(guard);
  // The scripted network holds up the watcher's next wait for 600 ms.
  net->stall_next(600ms);
  // While the watcher is held up, its heartbeat goes stale.
  std::this_thread::sleep_for(400ms);
  // With default timing the stale heartbeat is detected within 400 ms, before the stall ends.
  EXPECT_FALSE(lan::epoch_unchanged(*guard));
  EXPECT_TRUE(guard->state->invalid.load());
  LanHarness::wait_watcher_gone();
}

TEST(LanEpoch, SetupFailureIsNetworkUnavailable) {
  // A factory returning null counts as a failed setup.
  lan::ChangeSourceFactory broken = []() -> std::unique_ptr<netwatch::ChangeSource> {
    return nullptr;
  };
  std::promise<std::expected<lan::EpochGuard, lan::LanError>> p;
  rt::spawn(
      [&]() -> rt::Task<void> { p.set_value(co_await lan::start_network_epoch({}, broken)); });
  EXPECT_EQ(p.get_future().get().error().code, lan::kCodeNetworkUnavailable);
  // Waiting here ensures a failed setup leaves no watcher behind.
  LanHarness::wait_watcher_gone();
}

}  // namespace
}  // namespace veltaro::testing

// ------------------------------------------------------ DNS-SD answers

namespace veltaro::testing {
namespace {

TEST(LanDnsSd, LocalHostNames) {
  // Host names must be absolute and end in ".local." in any case. Labels use letters, digits and
  // inner hyphens only, with no underscore and no empty label. A 63-byte label passes and 64 bytes
  // fail. The last case is 4×61 + 4 dots + "local." (6 bytes), which is 254 bytes and refused.
  struct Case {
    std::string host;
    bool valid;
  } cases[] = {
      {"printer.local.", true},
      {"Printer-1.LOCAL.", true},
      {"a.b.local.", true},
      {"printer.local", false},
      {"printer.example.com.", false},
      {"-printer.local.", false},
      {"printer-.local.", false},
      {"pri_nter.local.", false},
      {"..local.", false},
      {std::string(63, 'a') + ".local.", true},
      {std::string(64, 'a') + ".local.", false},
      {std::string(61, 'a') + "." + std::string(61, 'b') + "." + std::string(61, 'c') + "." +
           std::string(61, 'd') + ".local.",
       false},  // 254 bytes
  };
  for (const auto& c : cases) EXPECT_EQ(lan::is_valid_local_host(c.host), c.valid) << c.host;
  // absolute_host_name appends the trailing dot that is_valid_local_host requires.
  EXPECT_EQ(lan::absolute_host_name("printer.local"), "printer.local.");
  // DNS-SD error numbers map to LAN codes: -20 to LOCAL_NETWORK_DENIED and -26 to
  // DISCOVERY_FAILED.
  EXPECT_EQ(lan::dns_error(-20).code, lan::kCodeLocalNetworkDenied);
  EXPECT_EQ(lan::dns_error(-26).code, lan::kCodeDiscoveryFailed);
}

TEST(LanDnsSd, BrowseRepliesMergeAndOverflow) {
  lan::BrowseState b;
  // add sends a browse reply for the _uscan._tcp type in the local domain, with a zero error.
  auto add = [&](const char* name, std::uint32_t index, dnssd::Event e = dnssd::Event::added) {
    b.on_reply({e, index, name, "_uscan._tcp", "local", 0});
  };
  add("A", 2);
  add("A", 2);  // the same again
  add("A", 3);  // the same name on another interface
  add("B", 0);  // no interface
  // Replies for another service type, another domain or interface index 0 are never kept. After
  // the removal of A on index 3, only A on index 2 remains.
  b.on_reply({dnssd::Event::added, 2, "C", "_uscans._tcp", "local", 0});
  b.on_reply({dnssd::Event::added, 2, "D", "_uscan._tcp", "example", 0});
  add("A", 3, dnssd::Event::removed);
  ASSERT_EQ(b.services.size(), 1u);
  EXPECT_EQ(b.services[0], (lan::BrowseEntry{"A", 2}));
  EXPECT_FALSE(b.overflow);
  // Of 70 more distinct names, the list keeps 64 in total and marks the overflow.
  for (int i = 0; i < 70; ++i) add(std::to_string(i).c_str(), 2);
  EXPECT_EQ(b.services.size(), 64u);
  EXPECT_TRUE(b.overflow);
  // A failure reply stores its error number without changing the kept services.
  b.on_reply({dnssd::Event::failure, 0, nullptr, nullptr, nullptr, -26});
  EXPECT_EQ(b.error, -26);
}

TEST(LanDnsSd, ResolveReplies) {
  // Each reply goes to a fresh ResolveState that expects interface index 2.
  auto resolve = [](dnssd::ResolveReply r) {
    lan::ResolveState s;
    s.expected_index = 2;
    s.on_reply(r);
    return s;
  };
  auto ok = resolve({true, 0, false, 2, "scanner.local", 8080, 10});
  // The resolved host is stored in its absolute form with a trailing dot.
  EXPECT_EQ(ok.host, "scanner.local.");
  EXPECT_EQ(ok.port, 8080);
  EXPECT_FALSE(resolve({true, 0, false, 3, "scanner.local", 80, 0}).host);        // other interface
  EXPECT_FALSE(resolve({true, 0, false, 2, "scanner.local", 0, 0}).host);         // port 0
  // A TXT length of 10 passes while 4097 is refused.
  EXPECT_FALSE(resolve({true, 0, false, 2, "scanner.local", 80, 4097}).host);     // TXT too long
  EXPECT_FALSE(resolve({true, 0, false, 2, "printer.example.com", 80, 0}).host);  // not local
  // The third field marks this reply as timed out. The state is done with no error, unlike the -26
  // failure below, which is recorded.
  auto timed_out = resolve({false, -15, true, 2, nullptr, 0, 0});
  EXPECT_TRUE(timed_out.done);
  EXPECT_FALSE(timed_out.error);  // no answer, not a failure
  EXPECT_EQ(resolve({false, -26, false, 2, nullptr, 0, 0}).error, -26);
}

TEST(LanDnsSd, AddressRepliesEndAtTheFirstNetworkAnswerOrTheCache) {
  auto lookup = [] {
    lan::AddressState s;
    s.host = "scanner.local.";
    s.expected_index = 2;
    return s;
  };
  const auto a = ip4(192, 168, 1, 30);
  // The default reply name differs from the expected host in case and lacks the trailing dot, so
  // every default reply also checks that the name match ignores both.
  auto reply = [&](dnssd::Event e, bool cached, lan::Ipv4 address = 0,
                   const char* name = "Scanner.LOCAL", std::uint32_t index = 2) {
    return dnssd::AddressReply{e, index, name, cached, 4, address, 0};
  };

  auto from_network = lookup();
  // A network answer ends the lookup at once with its address.
  from_network.on_reply(reply(dnssd::Event::added, false, a));
  EXPECT_TRUE(from_network.done);
  EXPECT_EQ(from_network.address, a);

  auto from_cache = lookup();
  // A cached answer is held until the cache is exhausted, and then it ends the lookup as valid.
  from_cache.on_reply(reply(dnssd::Event::added, true, a));
  EXPECT_FALSE(from_cache.done);
  from_cache.on_reply(reply(dnssd::Event::cache_exhausted, true));
  EXPECT_TRUE(from_cache.done);
  EXPECT_FALSE(from_cache.invalid);

  auto empty_cache = lookup();
  // Exhausting an empty cache leaves the lookup open for a network answer.
  empty_cache.on_reply(reply(dnssd::Event::cache_exhausted, true));
  EXPECT_FALSE(empty_cache.done);  // still waiting for the network

  auto two = lookup();
  two.on_reply(reply(dnssd::Event::added, true, a));
  // A second address that differs from the first marks the lookup invalid.
  two.on_reply(reply(dnssd::Event::added, false, a + 1));
  EXPECT_TRUE(two.invalid);

  // A public address, another host name or another interface index each marks the lookup invalid.
  for (auto bad : {reply(dnssd::Event::added, false, ip4(8, 8, 8, 8)),
                   reply(dnssd::Event::added, false, a, "other.local"),
                   reply(dnssd::Event::added, false, a, "scanner.local", 3)}) {
    auto s = lookup();
    s.on_reply(bad);
    EXPECT_TRUE(s.invalid);
  }
}

}  // namespace
}  // namespace veltaro::testing
