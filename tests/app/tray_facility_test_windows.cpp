// The Windows tray under Wine: the hidden window's message loop, clicks on
// menu items, icons from a file and from bytes, and quitting.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "app/desktop/edge_window.h"
#include "app/desktop/tray_facility.h"
#include "app/desktop/tray_icon.h"
#include "app_test_util.h"
#include "base/task_group.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/windows_util.h"

namespace quarlo::app {
namespace {

// The facility's hidden window, found on its own thread so that another
// process's tray on the same desktop cannot be mistaken for it.
HWND TrayWindow(DWORD thread) {
  HWND found = nullptr;
  EnumThreadWindows(
      thread,
      [](HWND hwnd, LPARAM out) -> BOOL {
        wchar_t cls[64];
        if (GetClassNameW(hwnd, cls, 64) && std::wstring(cls) == L"QuarloTunTray") {
          *reinterpret_cast<HWND*>(out) = hwnd;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

// Wine without an X display cannot create windows at all.
bool WindowsCanBeCreated() {
  HWND probe = CreateWindowExW(0, L"STATIC", L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  if (!probe) return false;
  DestroyWindow(probe);
  return true;
}

TEST(WindowsTrayFacility, DeliversClicksOfEnabledItemsAndQuits) {
  if (!WindowsCanBeCreated()) {
    // The test command gives Wine a display (Xvfb) and asks for this test to count.
    if (platform::Getenv("QUARLO_REQUIRE_DISPLAY") == "1") FAIL() << "QUARLO_REQUIRE_DISPLAY is set but no window can be created";
    GTEST_SKIP() << "no windows here (Wine without a display)";
  }
  auto made = NewTrayFacility();
  ASSERT_TRUE(made.has_value());
  TrayFacility& tray = **made;
  std::atomic<DWORD> loopThread{0};
  Signal ready, clicked, ended;
  std::mutex mu;
  std::vector<int> clicks;
  Error runErr;
  TaskGroup g;
  g.Go([&] {
    TrayFacility::Callbacks cb;
    cb.onReady = [&] {
      loopThread = GetCurrentThreadId();
      ready.Fire();
    };
    cb.onClick = [&](int item) {
      std::lock_guard lock(mu);
      clicks.push_back(item);
      clicked.Fire();
    };
    runErr = tray.Run(std::move(cb));
    ended.Fire();
  });
  ASSERT_TRUE(WaitAny({&ready.AsToken(), &ended.AsToken()}, SteadyClock::now() + 30s) == 0) << runErr.Text();
  tray.SetTooltip("QuarloTun");
  int status = tray.AddMenuItem("Статус: в окне приложения", "Текущий статус подключения");
  tray.DisableMenuItem(status);
  int toggle = tray.AddMenuItem("Включить / Отключить VPN", "Быстрое переключение VPN");

  HWND hwnd = TrayWindow(loopThread);
  ASSERT_NE(hwnd, nullptr);
  // Menu choices arrive as WM_COMMAND with the item id + 1; the disabled
  // item's is dropped, and messages are handled in order.
  PostMessageW(hwnd, WM_COMMAND, WPARAM(status + 1), 0);
  PostMessageW(hwnd, WM_COMMAND, WPARAM(toggle + 1), 0);
  ASSERT_TRUE(clicked.WaitFor(30s));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(clicks, std::vector<int>{toggle});
  }

  testing::TempFolder dir;
  EXPECT_TRUE(tray.SetIconFromFile(dir.Join("missing.ico")));
  auto ico = TrayIconICO();
  std::string file = dir.Join("quarlovpn_tray.ico");
  ASSERT_FALSE(platform::WriteFileAtomic(file, std::string(reinterpret_cast<const char*>(ico.data()), ico.size())));
  Error err = tray.SetIconFromFile(file);
  EXPECT_FALSE(err) << err.Text();
  tray.SetIconFromBytes(ico);

  tray.Quit();
  ASSERT_TRUE(ended.WaitFor(30s));
  g.Wait();
  EXPECT_FALSE(runErr) << runErr.Text();
  EXPECT_FALSE(IsWindow(hwnd));
  tray.Quit();  // again: nothing happens
}

// The visible balloon tooltip (of the notification area's process) whose
// text is `text`, or null.
HWND BalloonShowing(const std::wstring& text) {
  struct Find {
    std::wstring text;
    HWND found = nullptr;
  } find{text};
  EnumWindows(
      [](HWND hwnd, LPARAM lp) -> BOOL {
        auto* f = reinterpret_cast<Find*>(lp);
        wchar_t cls[64];
        if (!IsWindowVisible(hwnd) || !GetClassNameW(hwnd, cls, 64) || std::wstring(cls) != L"tooltips_class32")
          return TRUE;
        if (!(GetWindowLongW(hwnd, GWL_STYLE) & 0x40 /* TTS_BALLOON */)) return TRUE;
        // Another process's window: WM_GETTEXT is carried across, the
        // tooltip answers with the tip it shows.
        wchar_t buf[512] = {};
        DWORD_PTR n = 0;
        if (!SendMessageTimeoutW(hwnd, WM_GETTEXT, std::size(buf), reinterpret_cast<LPARAM>(buf), SMTO_ABORTIFHUNG,
                                 2000, &n))
          return TRUE;
        if (std::wstring(buf, n) != f->text) return TRUE;
        f->found = hwnd;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&find));
  return find.found;
}

// The balloon the tray shows when the window cannot open: it appears by the
// icon with the sentence, as the user sees it.
TEST(WindowsTrayFacility, ShowsABalloonWithTheSentence) {
  if (!WindowsCanBeCreated()) {
    // The test command gives Wine a display (Xvfb) and asks for this test to count.
    if (platform::Getenv("QUARLO_REQUIRE_DISPLAY") == "1") FAIL() << "QUARLO_REQUIRE_DISPLAY is set but no window can be created";
    GTEST_SKIP() << "no windows here (Wine without a display)";
  }
  auto made = NewTrayFacility();
  ASSERT_TRUE(made.has_value());
  TrayFacility& tray = **made;
  // Not yet running: nowhere to show it.
  EXPECT_TRUE(tray.ShowBalloon("QuarloTun", "early"));
  Signal ready, ended;
  Error runErr;
  TaskGroup g;
  g.Go([&] {
    TrayFacility::Callbacks cb;
    cb.onReady = [&] { ready.Fire(); };
    runErr = tray.Run(std::move(cb));
    ended.Fire();
  });
  ASSERT_TRUE(WaitAny({&ready.AsToken(), &ended.AsToken()}, SteadyClock::now() + 30s) == 0) << runErr.Text();
  tray.SetIconFromBytes(TrayIconICO());
  const std::string sentence(kNoWindowSentence);
  Error err = tray.ShowBalloon("QuarloTun", sentence);
  EXPECT_FALSE(err) << err.Text();
  // The notification area shows it after a moment of its own choosing.
  const std::wstring want = platform::internal::Widen(sentence);
  HWND balloon = nullptr;
  for (auto until = SteadyClock::now() + 30s; !balloon && SteadyClock::now() < until;) {
    balloon = BalloonShowing(want);
    if (!balloon) ended.WaitFor(100ms);
  }
  EXPECT_NE(balloon, nullptr) << "no balloon with the sentence appeared";

  tray.Quit();
  ASSERT_TRUE(ended.WaitFor(30s));
  g.Wait();
  EXPECT_FALSE(runErr) << runErr.Text();
  EXPECT_TRUE(tray.ShowBalloon("QuarloTun", "late"));
}

TEST(WindowsTrayFacility, QuitBeforeRunEndsItAtOnce) {
  if (!WindowsCanBeCreated()) {
    // The test command gives Wine a display (Xvfb) and asks for this test to count.
    if (platform::Getenv("QUARLO_REQUIRE_DISPLAY") == "1") FAIL() << "QUARLO_REQUIRE_DISPLAY is set but no window can be created";
    GTEST_SKIP() << "no windows here (Wine without a display)";
  }
  auto made = NewTrayFacility();
  ASSERT_TRUE(made.has_value());
  (*made)->Quit();
  bool readyRan = false;
  TrayFacility::Callbacks cb;
  cb.onReady = [&] { readyRan = true; };
  Error err = (*made)->Run(std::move(cb));
  EXPECT_FALSE(err) << err.Text();
  EXPECT_FALSE(readyRan);
}

}  // namespace
}  // namespace quarlo::app
