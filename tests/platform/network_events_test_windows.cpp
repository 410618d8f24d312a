#include <windows.h>

#include <gtest/gtest.h>

#include <thread>

#include "platform/network_events.h"
#include "platform/network_events_test_util.h"

namespace quarlo::platform::testing {
namespace {

using namespace std::chrono_literals;

HWND WatcherWindow() {
  std::wstring cls(kOsEventWindowClass, kOsEventWindowClass + std::char_traits<char>::length(kOsEventWindowClass));
  return FindWindowW(cls.c_str(), nullptr);
}

// What Windows sends every top-level window around sleep arrives as events;
// a stray WM_CLOSE (an installer closing windows) does not end the watcher.
TEST(NetworkEventsTest, PowerBroadcastsArriveAsSleepAndResume) {
  EventLog log;
  auto w = StartNetworkEventWatcher(log.Sink());
  ASSERT_TRUE(w) << w.error().Text();
  HWND hwnd = WatcherWindow();
  ASSERT_NE(hwnd, nullptr);

  struct Case {
    WPARAM broadcast;
    OsEventKind kind;
  } cases[] = {
      {PBT_APMSUSPEND, OsEventKind::Suspending},
      {PBT_APMRESUMEAUTOMATIC, OsEventKind::Resumed},
      {PBT_APMRESUMESUSPEND, OsEventKind::Resumed},
  };
  for (const Case& c : cases) {
    size_t before = log.Size();
    ASSERT_TRUE(PostMessageW(hwnd, WM_POWERBROADCAST, c.broadcast, 0));
    EXPECT_GT(log.WaitFor(before, EventOfKind(c.kind)), 0) << c.broadcast;
  }

  // Other power news (a battery level) is no event; the next resume shows
  // it was not taken for one.
  size_t before = log.Size();
  PostMessageW(hwnd, WM_CLOSE, 0, 0);
  PostMessageW(hwnd, WM_POWERBROADCAST, PBT_APMPOWERSTATUSCHANGE, 0);
  PostMessageW(hwnd, WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0);
  int at = log.WaitFor(before, EventOfKind(OsEventKind::Resumed));
  ASSERT_GT(at, 0);
  EXPECT_EQ(static_cast<size_t>(at), before + 1);

  EXPECT_TRUE(StopsWithin(*w)) << "the watcher did not stop";
  EXPECT_EQ(WatcherWindow(), nullptr);
}

}  // namespace
}  // namespace quarlo::platform::testing
