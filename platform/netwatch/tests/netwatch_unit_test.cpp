// What the routing socket's datagrams mean to the watcher.
#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/wireless.h>
#include <sys/socket.h>

#include <cstring>
#include <vector>

#include "veltaro/netwatch/netwatch.hpp"

namespace veltaro::netwatch {
namespace {

// Builds a datagram of netlink messages.
class Datagram {
 public:
  // Appends one netlink message: header, Body, then one zero-filled attribute per (type, payload
  // size) pair, each padded to alignment. It returns *this for chaining.
  template <class Body>
  Datagram& add(std::uint16_t type, const Body& body,
                std::vector<std::pair<std::uint16_t, std::size_t>> attrs = {}) {
    std::size_t start = bytes_.size();
    // For ifinfomsg (16 bytes) with {IFLA_IFNAME,6} and {IFLA_WIRELESS,12}: NLMSG_LENGTH gives 32,
    // adding RTA_SPACE(6)=12 gives 44, and adding RTA_SPACE(12)=16 gives 60.
    std::size_t len = NLMSG_LENGTH(sizeof(Body));
    for (auto [t, n] : attrs) len = NLMSG_ALIGN(len) + RTA_SPACE(n);
    // resize zero-fills the new bytes, so attribute payloads and header fields not set below stay
    // zero.
    bytes_.resize(start + NLMSG_ALIGN(len));
    auto* h = reinterpret_cast<nlmsghdr*>(bytes_.data() + start);
    // nlmsg_len leaves out the trailing pad that the buffer includes, which is what NLMSG_NEXT
    // expects when stepping to the next message.
    h->nlmsg_len = std::uint32_t(len);
    h->nlmsg_type = type;
    std::memcpy(NLMSG_DATA(h), &body, sizeof(Body));
    // The first attribute starts after the aligned body, where IFLA_RTA looks for it.
    std::size_t off = start + NLMSG_ALIGN(NLMSG_LENGTH(sizeof(Body)));
    for (auto [t, n] : attrs) {
      auto* a = reinterpret_cast<rtattr*>(bytes_.data() + off);
      // rta_len leaves out padding, while RTA_SPACE advances over it.
      a->rta_len = std::uint16_t(RTA_LENGTH(n));
      a->rta_type = t;
      off += RTA_SPACE(n);
    }
    return *this;
  }
  std::span<const std::uint8_t> span() const { return bytes_; }
  // Mutable access lets a test corrupt a built datagram.
  std::vector<std::uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// ifi_change is the field the noise check reads. A nonzero value makes any link message a change.
ifinfomsg link(unsigned change) {
  ifinfomsg m{};
  m.ifi_family = AF_UNSPEC;
  m.ifi_index = 3;
  m.ifi_change = change;
  return m;
}
ifaddrmsg addr(unsigned char family) {
  ifaddrmsg m{};
  m.ifa_family = family;
  return m;
}
rtmsg route(unsigned char family) {
  rtmsg m{};
  m.rtm_family = family;
  return m;
}

TEST(RouteDatagrams, Classification) {
  struct Case {
    const char* what;
    Datagram d;
    TurnResult result;
    std::uint32_t changes;
  };
  std::vector<Case> cases;
  // add returns a Datagram&, so std::move is needed to move the temporary into the Case instead of
  // copying it.
  cases.push_back({"IPv4 address added", std::move(Datagram().add(RTM_NEWADDR, addr(AF_INET))),
                   TurnResult::changed, 1});
  cases.push_back({"IPv4 address removed", std::move(Datagram().add(RTM_DELADDR, addr(AF_INET))),
                   TurnResult::changed, 1});
  cases.push_back({"IPv6 address", std::move(Datagram().add(RTM_NEWADDR, addr(AF_INET6))),
                   TurnResult::quiet, 0});
  cases.push_back({"IPv4 route", std::move(Datagram().add(RTM_NEWROUTE, route(AF_INET))),
                   TurnResult::changed, 1});
  cases.push_back({"IPv6 route", std::move(Datagram().add(RTM_DELROUTE, route(AF_INET6))),
                   TurnResult::quiet, 0});
  cases.push_back({"link flags changed", std::move(Datagram().add(RTM_NEWLINK, link(IFF_UP))),
                   TurnResult::changed, 1});
  cases.push_back(
      {"link gone", std::move(Datagram().add(RTM_DELLINK, link(0))), TurnResult::changed, 1});
  // A zero change mask plus IFLA_WIRELESS counts nothing, even beside other attributes.
  cases.push_back(
      {"wireless scan noise",
       std::move(Datagram().add(RTM_NEWLINK, link(0), {{IFLA_IFNAME, 6}, {IFLA_WIRELESS, 12}})),
       TurnResult::quiet, 0});
  cases.push_back({"wireless attribute with a flag change",
                   std::move(Datagram().add(RTM_NEWLINK, link(IFF_RUNNING), {{IFLA_WIRELESS, 12}})),
                   TurnResult::changed, 1});
  cases.push_back({"link news without wireless attribute",
                   std::move(Datagram().add(RTM_NEWLINK, link(0), {{IFLA_MTU, 4}})),
                   TurnResult::changed, 1});
  // The noise link between the two IPv4 messages is skipped, so three messages yield 2.
  cases.push_back({"two changes and noise",
                   std::move(Datagram()
                                 .add(RTM_NEWADDR, addr(AF_INET))
                                 .add(RTM_NEWLINK, link(0), {{IFLA_WIRELESS, 8}})
                                 .add(RTM_NEWROUTE, route(AF_INET))),
                   TurnResult::changed, 2});
  // A zeroed nlmsgerr only fills the body; the classifier stops on the message type alone.
  nlmsgerr err{};
  cases.push_back(
      {"error message", std::move(Datagram().add(NLMSG_ERROR, err)), TurnResult::unusable, 0});
  cases.push_back(
      {"overrun", std::move(Datagram().add(NLMSG_OVERRUN, err)), TurnResult::unusable, 0});
  for (auto& c : cases) {
    auto t = classify_route_datagram(c.d.span());
    EXPECT_EQ(t.result, c.result) << c.what;
    EXPECT_EQ(t.changes, c.changes) << c.what;
  }
}

TEST(RouteDatagrams, GarbledIsUnusable) {
  Datagram d;
  d.add(RTM_NEWADDR, addr(AF_INET));
  // whole is a copy, so d stays intact. Cutting 4 bytes leaves 20 of a 24-byte message: NLMSG_OK
  // rejects it, and the 20 leftover bytes make it unusable.
  auto whole = d.bytes();
  // Cut inside the message, and a message claiming less than its body.
  EXPECT_EQ(classify_route_datagram(std::span(whole.data(), whole.size() - 4)).result,
            TurnResult::unusable);
  auto* h = reinterpret_cast<nlmsghdr*>(whole.data());
  // NLMSG_LENGTH(2) is 18. That passes NLMSG_OK, but it is below the 24 bytes an ifaddrmsg message
  // needs, so the body check rejects it.
  h->nlmsg_len = NLMSG_LENGTH(2);
  EXPECT_EQ(classify_route_datagram(whole).result, TurnResult::unusable);
}

TEST(ThreadNames, FitFifteenBytes) {
  // The first name is exactly 15 bytes; the second is 19.
  EXPECT_TRUE(name_current_thread("VeltaroNetEpoch"));
  EXPECT_FALSE(name_current_thread("VeltaroNetworkEpoch"));
}

}  // namespace
}  // namespace veltaro::netwatch
