#include <windows.h>

#include <gtest/gtest.h>

#include "app/backend/os_events.h"
#include "os_events_test_util.h"
#include "support/wait.h"

namespace quarlo::app {
namespace {

// The whole path on a real OS: Windows tells the watcher's window that the
// machine woke, and once a route is there the service asks its manager for a
// check.
TEST(OsEventWiringTest, AResumeChecksTheTunnel) {
  testing::ServiceOverFakeManagers fx;
  auto& managers = fx.managers;
  auto& svc = fx.svc;
  ASSERT_TRUE(managers.Last());

  OsEventOptions o;
  // Whatever routes this machine has: the route test has tests of its own.
  o.hasDefaultRoute = [] { return true; };
  OsEventRelay relay([&svc](std::string_view why) { svc->CheckLiveness(why); }, o);
  std::string cls = platform::kOsEventWindowClass;
  HWND hwnd = FindWindowW(std::wstring(cls.begin(), cls.end()).c_str(), nullptr);
  ASSERT_NE(hwnd, nullptr);
  ASSERT_TRUE(PostMessageW(hwnd, WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !managers.Last()->CheckList().empty(); }));
  EXPECT_EQ(managers.Last()->CheckList(), std::vector<std::string>{"resumed from sleep"});
}

}  // namespace
}  // namespace quarlo::app
