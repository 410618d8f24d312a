#include <gtest/gtest.h>

#include "app/backend/os_events.h"
#include "os_events_test_util.h"
#include "platform/netns_test_util.h"
#include "support/wait.h"

namespace quarlo::app {
namespace {

using namespace std::chrono_literals;

// The whole path on a real OS: a link comes up in a network of the test's
// own, the watcher sees it, and the service asks its manager for a check.
TEST(OsEventWiringTest, ALinkComingUpChecksTheTunnel) {
  if (!platform::testing::CanMakeNetworkNamespace()) GTEST_SKIP() << "needs root to make a network namespace";
  testing::ServiceOverFakeManagers fx;
  auto& managers = fx.managers;
  auto& svc = fx.svc;
  ASSERT_TRUE(managers.Last());

  platform::testing::InFreshNetwork([&] {
    OsEventOptions o;
    o.watch.settle = 50ms;
    o.watch.systemBusAddress = "unix:path=" + fx.config.File("no-bus");
    OsEventRelay relay([&svc](std::string_view why) { svc->CheckLiveness(why); }, o);
    // The engine's own device changes nothing; the real link does.
    ASSERT_TRUE(platform::testing::Sh("ip link add QuarloTun4 type veth peer name QuarloTun5 && "
                                      "ip link set QuarloTun4 up && ip link set QuarloTun5 up && "
                                      "ip link add qtA type veth peer name qtB && ip link set qtA up && "
                                      "ip link set qtB up"));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !managers.Last()->CheckList().empty(); }));
    std::vector<std::string> checks = managers.Last()->CheckList();
    EXPECT_NE(checks[0].find("link qtA up"), std::string::npos) << checks[0];
    EXPECT_EQ(checks[0].find("QuarloTun"), std::string::npos) << checks[0];
  });
}

}  // namespace
}  // namespace quarlo::app
