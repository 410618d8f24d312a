#include "app/backend/os_events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "os_events_test_util.h"

namespace quarlo::app {
namespace {

using platform::OsEventKind;
using testsupport::WaitUntil;
using testing::HandWatcher;
using namespace std::chrono_literals;

class OsEventRelayTest : public ::testing::Test {
 protected:
  OsEventOptions Options() {
    OsEventOptions o;
    o.startWatcher = watcher.Start();
    o.hasDefaultRoute = [this] {
      ++routeLooks;
      return routed.load();
    };
    // Long enough that only an event can end a wait.
    o.routeWait = 1h;
    o.routePoll = 1h;
    return o;
  }
  std::function<void(std::string_view)> Recorder() {
    return [this](std::string_view why) {
      std::lock_guard lock(mu);
      checks.emplace_back(why);
    };
  }
  std::vector<std::string> Checks() {
    std::lock_guard lock(mu);
    return checks;
  }
  bool ChecksReach(size_t n) {
    return WaitUntil([&] { return Checks().size() >= n; });
  }

  HandWatcher watcher;
  std::atomic<int> routeLooks{0};
  std::atomic<bool> routed{false};
  std::mutex mu;
  std::vector<std::string> checks;
};

TEST_F(OsEventRelayTest, ANetworkChangeChecksAtOnceAndSleepDoesNot) {
  OsEventRelay relay(Recorder(), Options());
  ASSERT_TRUE(watcher.Fire(OsEventKind::Suspending, "going to sleep"));
  ASSERT_TRUE(watcher.Fire(OsEventKind::NetworkChanged, "link eth0 up"));
  // The check is asked for on the watcher's own call, not later.
  EXPECT_EQ(Checks(), std::vector<std::string>{"network changed: link eth0 up"});
}

// After a resume the check waits for a default route. Network changes in
// between only make it look again; the one wake-up Windows announces twice
// is checked once.
TEST_F(OsEventRelayTest, AResumeChecksOnceTheRouteIsBack) {
  OsEventRelay relay(Recorder(), Options());
  ASSERT_TRUE(watcher.Fire(OsEventKind::Resumed, "resumed from sleep"));
  ASSERT_TRUE(WaitUntil([&] { return routeLooks >= 1; }));
  ASSERT_TRUE(watcher.Fire(OsEventKind::Resumed, "resumed from sleep"));
  ASSERT_TRUE(watcher.Fire(OsEventKind::NetworkChanged, "link wlan0 up"));
  ASSERT_TRUE(WaitUntil([&] { return routeLooks >= 2; }));
  EXPECT_TRUE(Checks().empty());

  routed = true;
  ASSERT_TRUE(watcher.Fire(OsEventKind::NetworkChanged, "default route added (wlan0)"));
  ASSERT_TRUE(ChecksReach(1));
  ASSERT_TRUE(watcher.Fire(OsEventKind::NetworkChanged, "address added on wlan0"));
  ASSERT_TRUE(ChecksReach(2));
  EXPECT_EQ(Checks(), (std::vector<std::string>{"resumed from sleep", "network changed: address added on wlan0"}));
}

TEST_F(OsEventRelayTest, AResumeWithoutARouteChecksWhenTheWaitEnds) {
  OsEventOptions o = Options();
  o.routeWait = 50ms;
  o.routePoll = 10ms;
  OsEventRelay relay(Recorder(), o);
  ASSERT_TRUE(watcher.Fire(OsEventKind::Resumed, "resumed from sleep"));
  ASSERT_TRUE(ChecksReach(1));
  EXPECT_EQ(Checks(), std::vector<std::string>{"resumed from sleep"});
  EXPECT_GE(routeLooks, 2);  // it kept looking meanwhile
}

// Shutting down in the middle of a resume wait ends it, without a check, and
// the watcher is stopped first.
TEST_F(OsEventRelayTest, ClosingEndsAResumeWait) {
  auto relay = std::make_unique<OsEventRelay>(Recorder(), Options());
  ASSERT_TRUE(watcher.Fire(OsEventKind::Resumed, "resumed from sleep"));
  ASSERT_TRUE(WaitUntil([&] { return routeLooks >= 1; }));
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    relay.reset();
    closed = true;
  });
  EXPECT_TRUE(WaitUntil([&] { return closed.load(); })) << "a resume wait held up shutdown";
  closer.join();
  EXPECT_TRUE(watcher.Stopped());
  EXPECT_FALSE(watcher.Fire(OsEventKind::NetworkChanged, "late"));
  EXPECT_TRUE(Checks().empty());
}

TEST_F(OsEventRelayTest, AWatcherThatCannotStartLeavesTheRelayIdle) {
  OsEventOptions o = Options();
  o.startWatcher = [](platform::OsEventCallback, platform::NetworkWatchOptions)
      -> Result<std::unique_ptr<platform::NetworkEventWatcher>> { return Fail("watch network: no netlink"); };
  OsEventRelay relay(Recorder(), o);
  EXPECT_TRUE(Checks().empty());
}

}  // namespace
}  // namespace quarlo::app
