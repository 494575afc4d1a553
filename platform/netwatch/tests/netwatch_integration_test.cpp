// The routing socket of a namespace the test makes: a real address change
// arrives as a change, and quiet stays quiet.
#include <gtest/gtest.h>

#include "veltaro/netwatch/netwatch.hpp"
#include "veltaro/testing/netns.hpp"

namespace veltaro::netwatch {
namespace {

using namespace std::chrono_literals;

TEST(RouteWatch, SeesAnAddressChangeInItsNamespace) {
  if (auto why = testing::netns_unavailable_reason()) GTEST_SKIP() << *why;
  testing::NetNamespace ns("vltw");
  ASSERT_TRUE(ns.ok());
  ASSERT_EQ(ns.ip({"link", "add", "eth0", "type", "veth", "peer", "name", "eth1"}), 0);
  ns.run_inside([&] {
    auto watch = open_route_watch();
    ASSERT_TRUE(watch) << watch.error();
    EXPECT_EQ((*watch)->wait(20ms).result, TurnResult::quiet);
    ASSERT_EQ(ns.ip({"addr", "add", "192.168.66.1/24", "dev", "eth0"}), 0);
    Turn turn;
    for (int i = 0; i < 100 && turn.result == TurnResult::quiet; ++i) turn = (*watch)->wait(50ms);
    EXPECT_EQ(turn.result, TurnResult::changed);
    EXPECT_GE(turn.changes, 1u);
  });
}

}  // namespace
}  // namespace veltaro::netwatch
