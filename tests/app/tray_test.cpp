#include "app/desktop/tray.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <filesystem>
#include <map>

#include "app/backend/backend.h"
#include "app/launch/app.h"
#include "app_test_util.h"
#include "base/task_group.h"
#include "build_paths.h"
#include "platform/files.h"

namespace quarlo::app {
namespace {

using testing::FakeContext;
using testing::FakeService;
using testing::TempFolder;

// What the fake facility saw, shared with the test: the facility itself
// belongs to the tray and goes away with it.
struct FakeTrayLog {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;
  TrayFacility::Callbacks cb;  // set while Run runs
  int nextItem = 0;
  std::map<std::string, int> itemByTitle;
  // Results of SetIconFromFile, taken in turn; success once they run out.
  std::vector<Error> iconFileResults;
  // Run ignores Quit until `release` fires.
  bool hang = false;
  Signal release;

  void Record(std::string call) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(call));
    cv.notify_all();
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  size_t Count(const std::string& call) {
    std::lock_guard lock(mu);
    return std::count(calls.begin(), calls.end(), call);
  }
  // Waits until `call` was recorded at least `n` times.
  bool WaitFor(const std::string& call, size_t n = 1, Duration limit = 10s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return std::count(calls.begin(), calls.end(), call) >= long(n); });
  }
  // Plays a click on the item with this title, as the facility's thread would.
  void Click(std::string_view title) {
    std::lock_guard lock(mu);
    auto it = itemByTitle.find(std::string(title));
    ASSERT_NE(it, itemByTitle.end()) << title;
    ASSERT_TRUE(cb.onClick) << "the tray is not running";
    cb.onClick(it->second);
  }
};

class FakeTray : public TrayFacility {
 public:
  explicit FakeTray(std::shared_ptr<FakeTrayLog> shared) : log(std::move(shared)) {}

  Error Run(Callbacks cb) override {
    log->Record("run");
    if (quit_.Fired() && !log->hang) return {};
    {
      std::lock_guard lock(log->mu);
      log->cb = cb;
    }
    if (cb.onReady) cb.onReady();
    log->Record("ready");
    if (log->hang) {
      log->release.Wait(Token());
    } else {
      quit_.Wait(Token());
    }
    std::lock_guard lock(log->mu);
    log->cb = {};
    log->calls.push_back("run returned");
    log->cv.notify_all();
    return {};
  }
  void SetTooltip(std::string_view text) override { log->Record("tooltip:" + std::string(text)); }
  int AddMenuItem(std::string_view title, std::string_view tooltip) override {
    int id;
    {
      std::lock_guard lock(log->mu);
      id = log->nextItem++;
      log->itemByTitle[std::string(title)] = id;
    }
    log->Record("add:" + std::string(title) + "|" + std::string(tooltip));
    return id;
  }
  void DisableMenuItem(int item) override { log->Record("disable:" + std::to_string(item)); }
  Error SetIconFromFile(std::string_view path) override {
    Error result;
    {
      std::lock_guard lock(log->mu);
      if (!log->iconFileResults.empty()) {
        result = log->iconFileResults.front();
        log->iconFileResults.erase(log->iconFileResults.begin());
      }
    }
    log->Record("iconFile:" + std::string(path));
    return result;
  }
  void SetIconFromBytes(std::span<const unsigned char> ico) override {
    log->Record("iconBytes:" + std::to_string(ico.size()));
  }
  Error ShowBalloon(std::string_view title, std::string_view text) override {
    log->Record("balloon:" + std::string(title) + "|" + std::string(text));
    return {};
  }
  void Quit() override {
    log->Record("quit");
    quit_.Fire();
  }

 protected:
  std::shared_ptr<FakeTrayLog> log;

 private:
  Signal quit_;
};

// A shell context that also lets a test wait for window operations.
class WindowContext : public FakeContext {
 public:
  void WindowCenter() override {
    FakeContext::WindowCenter();
    std::lock_guard lock(winMu_);
    ++centers_;
    winCv_.notify_all();
  }
  bool WaitCenters(size_t n, Duration limit = 10s) {
    std::unique_lock lock(winMu_);
    return winCv_.wait_for(lock, limit, [&] { return centers_ >= n; });
  }

 private:
  std::mutex winMu_;
  std::condition_variable winCv_;
  size_t centers_ = 0;
};

constexpr std::string_view kStatusTitle = "Статус: в окне приложения";
constexpr std::string_view kToggleTitle = "Включить / Отключить VPN";
constexpr std::string_view kOpenTitle = "Открыть QuarloTun";
constexpr std::string_view kQuitTitle = "Выход";

class TrayTest : public ::testing::Test {
 protected:
  TrayTest() {
    service = std::make_shared<FakeService>();
    ctx = std::make_shared<WindowContext>();
    backend = NewBackend(service, BackendOptionsFor(config.Path()));
    backend->Startup(ctx);  // so that failures become "vpn:error" events

    opts.newFacility = [this]() -> Result<std::unique_ptr<TrayFacility>> {
      ++facilitiesMade;
      return std::unique_ptr<TrayFacility>(std::make_unique<FakeTray>(log));
    };
    opts.frontPause = 1ms;
  }
  ~TrayTest() override { backend->Shutdown(ctx); }

  static BackendOptions BackendOptionsFor(const std::string& configDir) {
    BackendOptions bo;
    bo.store.configDir = configDir;
    bo.launchedByAutoStart = [] { return false; };
    bo.startTray = [](const ShellContextPtr&, Backend&) { return StopFn(); };
    bo.autostart.syncFromRegistry = [] {};
    bo.autostart.syncSetting = [](bool) { return Error(); };
    bo.autostart.getStartVpnWithSystem = [] { return false; };
    bo.autostart.setStartVpnWithSystem = [](bool) { return Error(); };
    return bo;
  }

  StopFn StartReady() {
    StopFn stop = StartSystemTrayWith(ctx, TrayHooksFor(*backend), opts);
    EXPECT_TRUE(log->WaitFor("ready"));
    return stop;
  }

  TempFolder config;
  std::shared_ptr<FakeService> service;
  std::shared_ptr<WindowContext> ctx;
  std::unique_ptr<Backend> backend;
  std::shared_ptr<FakeTrayLog> log = std::make_shared<FakeTrayLog>();
  TrayOptions opts;
  int facilitiesMade = 0;
};

std::string IconText() {
  auto ico = TrayIconICO();
  return std::string(reinterpret_cast<const char*>(ico.data()), ico.size());
}

TEST_F(TrayTest, ReadyBuildsTheMenuThenSetsTheIconFromTheCompiledInImage) {
  StopFn stop = StartReady();
  std::vector<std::string> want = {
      "run",
      "tooltip:QuarloTun",
      "add:Статус: в окне приложения|Текущий статус подключения",
      "disable:0",
      "add:Включить / Отключить VPN|Быстрое переключение VPN",
      "add:Открыть QuarloTun|Показать окно приложения",
      "add:Выход|Закрыть QuarloTun",
      // From the bytes in the program: no file is written for it anywhere.
      "iconBytes:" + std::to_string(IconText().size()),
      "ready",
  };
  EXPECT_EQ(log->Calls(), want);
  EXPECT_TRUE(ctx->Warnings().empty());

  stop();
  EXPECT_TRUE(log->WaitFor("run returned"));
}

TEST_F(TrayTest, OneTrayPerProcessAndTheStopFunctionRunsOnce) {
  StopFn first = StartReady();
  StopFn second = StartSystemTrayWith(ctx, TrayHooksFor(*backend), opts);
  EXPECT_EQ(facilitiesMade, 1);
  second();  // does nothing: the first tray is still up
  EXPECT_EQ(log->Count("quit"), 0u);

  first();
  EXPECT_EQ(log->Count("quit"), 1u);
  EXPECT_EQ(log->Count("run returned"), 1u);  // the stop waited for the loop
  first();
  EXPECT_EQ(log->Count("quit"), 1u);

  // Once it ended, a tray may start again.
  StopFn third = StartReady();
  EXPECT_EQ(facilitiesMade, 2);
  third();
}

TEST_F(TrayTest, StopReturnsAfterItsWaitWhenTheLoopDoesNotEnd) {
  log->hang = true;
  opts.stopWait = 50ms;
  StopFn stop = StartReady();
  Signal returned;
  TaskGroup g;
  g.Go([&] {
    stop();
    returned.Fire();
  });
  EXPECT_TRUE(returned.WaitFor(10s));
  g.Wait();
  // Still running: no second tray.
  StopFn other = StartSystemTrayWith(ctx, TrayHooksFor(*backend), opts);
  EXPECT_EQ(facilitiesMade, 1);
  log->release.Fire();
  stop = nullptr;  // the last copy joins the tray's tasks
  EXPECT_EQ(log->Count("run returned"), 1u);
}

TEST_F(TrayTest, UnavailableFacilityLeavesAWarningAndANoOpStop) {
  opts.newFacility = []() -> Result<std::unique_ptr<TrayFacility>> { return Fail("no GTK main loop"); };
  StopFn stop = StartSystemTrayWith(ctx, TrayHooksFor(*backend), opts);
  ASSERT_TRUE(stop);
  stop();
  EXPECT_EQ(ctx->Warnings(), std::vector<std::string>{"tray unavailable: no GTK main loop"});
  // Nothing is left marked as running.
  opts.newFacility = [this]() -> Result<std::unique_ptr<TrayFacility>> {
    return std::unique_ptr<TrayFacility>(std::make_unique<FakeTray>(log));
  };
  StopFn next = StartReady();
  next();
}

TEST_F(TrayTest, ToggleConnectsOrDisconnectsByStateAndIgnoresTransitions) {
  // Failures make the backend emit "vpn:error", which tells when a toggle
  // task finished.
  service->connectErr = Error("connect failed");
  service->disconnectErr = Error("disconnect failed");
  StopFn stop = StartReady();
  struct Case {
    std::string state, status;
    bool recovering;
    std::string call;  // "" when the click is ignored
  };
  const Case cases[] = {
      {"connected", "Подключено", false, "Disconnect"},
      {"disconnected", "Disconnected", false, "Connect"},
      {"error", "Connection lost: [timeout] Network timeout while establishing the tunnel.", false, "Connect"},
      {"connecting", "Выстраиваем туннель...", false, ""},
      {"disconnecting", "Disconnecting...", false, ""},
      // A recovery has no end of its own: the toggle stops it, whether it
      // waits for its next attempt or makes one.
      {"error", "Connection lost: [timeout] Network timeout while establishing the tunnel.", true, "Disconnect"},
      {"connecting", "Выстраиваем туннель...", true, "Disconnect"},
      // So is a block of the traffic after a loss that nothing brings back.
      {"error", "Connection lost: [timeout] Network timeout while establishing the tunnel.", false, "Disconnect"},
  };
  size_t centers = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    size_t errors = ctx->Named("vpn:error").size();
    size_t connects = service->Count("Connect");
    size_t disconnects = service->Count("Disconnect");
    service->SetSnapshot(c.state, c.status, c.recovering);
    // The last case: the guard holds.
    service->SetNetworkGuard({&c == &cases[std::size(cases) - 1], ""});
    log->Click(kToggleTitle);
    // Clicks are handled in order: once the window came back, the toggle
    // was decided.
    log->Click(kOpenTitle);
    centers += 3;
    ASSERT_TRUE(ctx->WaitCenters(centers));
    if (!c.call.empty()) {
      ASSERT_TRUE(ctx->WaitFor("vpn:error", errors + 1));
    }
    EXPECT_EQ(service->Count("Connect"), connects + (c.call == "Connect"));
    EXPECT_EQ(service->Count("Disconnect"), disconnects + (c.call == "Disconnect"));
  }
  auto errors = ctx->Named("vpn:error");
  ASSERT_EQ(errors.size(), 6u);
  EXPECT_EQ(errors[0].payload, "disconnect failed");
  EXPECT_EQ(errors[1].payload, "connect failed");
  stop();
}

// The tooltip names a recovery while it lasts and is the program's name
// again afterwards. It follows the snapshots the backend forwards: the
// service's own answers stay "connected" throughout, so a tray that asked
// the service on a timer would show nothing of it.
TEST_F(TrayTest, TooltipFollowsARecoveryFromTheForwardedSnapshots) {
  const std::string lost = "Connection lost: [tunnel_unreachable] Traffic no longer passes through the tunnel.";
  auto publish = [&](vpn::ConnectionState state, const std::string& status, bool recovering) {
    vpn::Snapshot snap;
    snap.State = state;
    snap.StatusText = status;
    snap.Recovering = recovering;
    ASSERT_TRUE(service->events->Offer(snap));
  };
  StopFn stop = StartReady();
  // The recovery waits in "error", then tries: one tooltip throughout.
  publish(vpn::StateError, lost, true);
  ASSERT_TRUE(log->WaitFor("tooltip:QuarloTun: Восстанавливаем соединение..."));
  publish(vpn::StateConnecting, "Выстраиваем туннель...", true);
  publish(vpn::StateConnected, "Подключено", false);
  ASSERT_TRUE(log->WaitFor("tooltip:QuarloTun", 2));
  // With the guard holding, the tooltip says the traffic is blocked, until
  // the tunnel is back.
  service->SetNetworkGuard({true, ""});
  publish(vpn::StateError, lost, true);
  ASSERT_TRUE(log->WaitFor("tooltip:QuarloTun: Восстанавливаем соединение... Трафик заблокирован до восстановления"));
  publish(vpn::StateError, lost, false);
  const std::string lostBlocked =
      "tooltip:QuarloTun: Соединение потеряно. Трафик заблокирован, пока вы не подключитесь снова или не отключите VPN";
  ASSERT_TRUE(log->WaitFor(lostBlocked));
  // Switching the block off lets the traffic through at once: the tooltip
  // says so with no new snapshot.
  service->SetNetworkGuard({false, ""});
  ASSERT_FALSE(backend->SetTrafficBlocking(false));
  ASSERT_TRUE(log->WaitFor("tooltip:QuarloTun", 3));
  service->SetNetworkGuard({true, ""});
  ASSERT_FALSE(backend->SetTrafficBlocking(true));
  ASSERT_TRUE(log->WaitFor(lostBlocked, 2));
  publish(vpn::StateConnected, "Подключено", false);
  ASSERT_TRUE(log->WaitFor("tooltip:QuarloTun", 4));
  stop();
  // Set once per change, not on every look.
  EXPECT_EQ(log->Count("tooltip:QuarloTun"), 4u);
  EXPECT_EQ(log->Count("tooltip:QuarloTun: Восстанавливаем соединение..."), 1u);
  EXPECT_EQ(service->Count("GetRecovering"), 0u);
  EXPECT_EQ(service->Count("GetSnapshot"), 0u);
}

// A tray that comes up after the loss starts from the last snapshot
// forwarded; once the tray is gone, snapshots reach only the page (a
// listener left behind would be called on a freed tray: the sanitizer
// build catches that).
TEST_F(TrayTest, TooltipStartsFromTheLastForwardedSnapshot) {
  vpn::Snapshot lost;
  lost.State = vpn::StateError;
  lost.StatusText = "Connection lost: [unknown] gone";
  lost.Recovering = true;
  ASSERT_TRUE(service->events->Offer(lost));
  ASSERT_TRUE(ctx->WaitFor("vpn:snapshot", 1));
  StopFn stop = StartReady();
  ASSERT_TRUE(log->WaitFor("tooltip:QuarloTun: Восстанавливаем соединение..."));
  stop();
  stop = nullptr;  // the last copy: the tray is gone
  vpn::Snapshot back;
  back.State = vpn::StateConnected;
  back.StatusText = "Подключено";
  ASSERT_TRUE(service->events->Offer(back));
  ASSERT_TRUE(service->events->Offer(back));
  // Forwarded one at a time: the third event means the second was handed on.
  ASSERT_TRUE(ctx->WaitFor("vpn:snapshot", 3));
  EXPECT_EQ(log->Count("tooltip:QuarloTun"), 1u);  // only the one set at start
}

TEST(TrayTooltip, NamesARecoveryAndABlockOfTheTraffic) {
  EXPECT_EQ(TrayTooltipFor(true), "QuarloTun: Восстанавливаем соединение...");
  EXPECT_EQ(TrayTooltipFor(false), "QuarloTun");
  EXPECT_EQ(TrayTooltipFor(true, true), "QuarloTun: Восстанавливаем соединение... Трафик заблокирован до восстановления");
  EXPECT_EQ(TrayTooltipFor(false, true),
            "QuarloTun: Соединение потеряно. Трафик заблокирован, пока вы не подключитесь снова или не отключите VPN");
  // Traffic counts as blocked while the guard holds and the tunnel is down:
  // during a recovery, or in "error"; not while the user's own connect runs.
  struct Case {
    bool holding, recovering;
    std::string state;
    bool blocked;
  } cases[] = {
      {true, true, "error", true},        {true, true, "connecting", true},  {true, false, "error", true},
      {true, false, "connecting", false}, {true, false, "connected", false}, {false, true, "error", false},
      {false, false, "error", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrafficBlockedFor(c.holding, c.recovering, c.state), c.blocked)
        << c.holding << " " << c.recovering << " " << c.state;
  }
}

TEST_F(TrayTest, OpenBringsTheWindowBackInThreeRounds) {
  StopFn stop = StartReady();
  log->Click(kOpenTitle);
  ASSERT_TRUE(ctx->WaitCenters(3));
  std::vector<std::string> round = {"unminimise", "show", "center"};
  std::vector<std::string> want;
  for (int i = 0; i < 3; ++i) want.insert(want.end(), round.begin(), round.end());
  EXPECT_EQ(ctx->Window(), want);
  // The status line is disabled and does nothing.
  log->Click(kStatusTitle);
  stop();
}

TEST_F(TrayTest, QuitEndsTheApplicationThroughTheShell) {
  // The real shell, headless, with a backend whose start-up starts the tray.
  auto svc = std::make_shared<FakeService>();
  BackendOptions bo = BackendOptionsFor(config.Path());
  bo.startTray = [this](const ShellContextPtr& c, Backend& b) { return StartSystemTrayWith(c, TrayHooksFor(b), opts); };
  auto app = NewBackend(svc, bo);
  Dispatcher dispatcher;
  BindBackend(dispatcher, *app);
  ShellOptions so;
  so.headless = true;
  so.dispatcher = &dispatcher;
  so.announce = [](std::string_view) {};
  so.onStartup = [&](const ShellContextPtr& c) { app->Startup(c); };
  so.onShutdown = [&](const ShellContextPtr& c) { app->Shutdown(c); };
  Signal shellReturned;
  Error shellErr;
  TaskGroup g;
  g.Go([&] {
    shellErr = RunShell(so);
    shellReturned.Fire();
  });
  ASSERT_TRUE(log->WaitFor("ready"));
  log->Click(kQuitTitle);
  ASSERT_TRUE(shellReturned.WaitFor(10s));
  g.Wait();
  EXPECT_FALSE(shellErr) << shellErr.Text();
  EXPECT_EQ(log->Count("quit"), 1u);
  EXPECT_EQ(log->Count("run returned"), 1u);
  EXPECT_EQ(svc->Count("Close"), 1u);
  EXPECT_EQ(svc->Count("Connect") + svc->Count("Disconnect"), 0u);
}

// A sentence the window could not show reaches the user as a balloon, also
// one told before the tray was up (the window opens first); after the stop
// the shell no longer reaches the tray.
TEST_F(TrayTest, TellsTheUserWhatTheWindowCannotShowInABalloon) {
  const std::string early = "Окно не открылось.", later = "Снова не открылось.";
  ctx->TellUser(early);
  StopFn stop = StartReady();
  EXPECT_TRUE(log->WaitFor("balloon:QuarloTun|" + early));
  ctx->TellUser(later);
  EXPECT_TRUE(log->WaitFor("balloon:QuarloTun|" + later));
  EXPECT_TRUE(ctx->HasUserListener());
  stop();
  EXPECT_FALSE(ctx->HasUserListener());
  ctx->TellUser("after the stop");
  EXPECT_EQ(log->Count("balloon:QuarloTun|after the stop"), 0u);
  EXPECT_EQ(log->Count("balloon:QuarloTun|" + early), 1u);
  EXPECT_TRUE(ctx->Warnings().empty());
}

// A tray that has no balloons says so in the shell's log.
TEST_F(TrayTest, ATrayWithoutBalloonsLeavesAWarning) {
  struct NoBalloons : FakeTray {
    using FakeTray::FakeTray;
    Error ShowBalloon(std::string_view title, std::string_view text) override {
      log->Record("no balloon");
      return TrayFacility::ShowBalloon(title, text);
    }
  };
  opts.newFacility = [this]() -> Result<std::unique_ptr<TrayFacility>> {
    return std::unique_ptr<TrayFacility>(std::make_unique<NoBalloons>(log));
  };
  StopFn stop = StartReady();
  ctx->TellUser("x");
  EXPECT_TRUE(log->WaitFor("no balloon"));
  stop();
  stop = nullptr;  // joins the tray's tasks
  EXPECT_EQ(ctx->Warnings(), std::vector<std::string>{"tray balloon: this tray shows no balloons"});
}

TEST_F(TrayTest, EmptyIconWarnsAndSetsNone) {
  opts.icon = {};
  StopFn stop = StartReady();
  for (const auto& call : log->Calls()) EXPECT_NE(call.rfind("icon", 0), 0u) << call;
  EXPECT_EQ(ctx->Warnings(), std::vector<std::string>{"tray icon embed is empty"});
  stop();
}

// The ICO layout, field by field: header, one directory entry, a
// BITMAPINFOHEADER of double height, bottom-up BGRA rows, a 1-bit mask.
TEST(TrayIcon, IsOneThirtyTwoBitImageOfAWhiteDiscWithADarkStar) {
  auto ico = TrayIconICO();
  ASSERT_EQ(ico.size(), 4286u);
  auto u16 = [&](size_t at) { return uint32_t(ico[at]) | uint32_t(ico[at + 1]) << 8; };
  auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
  // ICONDIR
  EXPECT_EQ(u16(0), 0u);
  EXPECT_EQ(u16(2), 1u);
  EXPECT_EQ(u16(4), 1u);
  // ICONDIRENTRY
  EXPECT_EQ(ico[6], 32);
  EXPECT_EQ(ico[7], 32);
  EXPECT_EQ(ico[8], 0);  // no palette
  EXPECT_EQ(ico[9], 0);
  EXPECT_EQ(u16(10), 1u);
  EXPECT_EQ(u16(12), 32u);
  EXPECT_EQ(u32(14), 4264u);
  EXPECT_EQ(u32(18), 22u);
  // BITMAPINFOHEADER
  const size_t bih = 22;
  EXPECT_EQ(u32(bih), 40u);
  EXPECT_EQ(u32(bih + 4), 32u);
  EXPECT_EQ(u32(bih + 8), 64u);
  EXPECT_EQ(u16(bih + 12), 1u);
  EXPECT_EQ(u16(bih + 14), 32u);
  EXPECT_EQ(u32(bih + 16), 0u);  // BI_RGB
  const size_t pixels = bih + 40;
  const size_t mask = pixels + 4096;
  EXPECT_EQ(mask + 128, ico.size());

  // (x, y) from the top left; rows are stored bottom-up.
  auto pixel = [&](int x, int y) { return &ico[pixels + size_t((31 - y) * 32 + x) * 4]; };
  auto transparentBit = [&](int x, int y) { return (ico[mask + size_t((31 - y) * 4 + x / 8)] >> (7 - x % 8)) & 1; };
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      ASSERT_EQ(transparentBit(x, y), pixel(x, y)[3] == 0 ? 1 : 0) << x << "," << y;
    }
  }
  auto isDark = [](const unsigned char* p) { return p[3] == 255 && p[0] < 64 && p[1] < 64 && p[2] < 64; };
  auto isWhite = [](const unsigned char* p) { return p[3] == 255 && p[0] == 255 && p[1] == 255 && p[2] == 255; };
  EXPECT_EQ(pixel(0, 0)[3], 0);  // corners are outside the disc
  EXPECT_EQ(pixel(31, 31)[3], 0);
  EXPECT_TRUE(isDark(pixel(16, 16)));  // the star's centre
  EXPECT_TRUE(isDark(pixel(16, 8)));   // up its top point
  EXPECT_TRUE(isDark(pixel(23, 15)));  // along its right point
  EXPECT_TRUE(isWhite(pixel(16, 2)));  // the disc beyond the point
  EXPECT_TRUE(isWhite(pixel(22, 9)));  // between two points
}

// The installer wizard's side picture: the size and format its pages want
// (164 x 314, 24 bits, uncompressed), the program's dark background, and the
// icon's disc and star drawn large in its upper part.
TEST(WizardBitmap, IsTheIconOnTheWindowsBackgroundAtTheWizardsSize) {
  auto read = platform::ReadFile(buildpaths::kWizardBitmap);
  ASSERT_TRUE(read.has_value()) << buildpaths::kWizardBitmap;
  const std::string& bmp = *read;
  auto byte = [&](size_t at) { return uint32_t(static_cast<unsigned char>(bmp[at])); };
  auto u16 = [&](size_t at) { return byte(at) | byte(at + 1) << 8; };
  auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
  ASSERT_GE(bmp.size(), 54u);
  EXPECT_EQ(bmp.substr(0, 2), "BM");
  EXPECT_EQ(u32(2), bmp.size());
  const size_t pixels = u32(10);
  EXPECT_EQ(u32(14), 40u);
  EXPECT_EQ(u32(18), 164u);
  EXPECT_EQ(u32(22), 314u);  // positive: rows bottom-up
  EXPECT_EQ(u16(26), 1u);
  EXPECT_EQ(u16(28), 24u);
  EXPECT_EQ(u32(30), 0u);  // BI_RGB
  ASSERT_EQ(bmp.size(), pixels + 164u * 3 * 314);  // rows of 492 bytes need no padding

  // (x, y) from the top left, as blue, green, red.
  auto rgb = [&](int x, int y) {
    size_t at = pixels + (size_t(313 - y) * 164 + size_t(x)) * 3;
    return std::array<uint32_t, 3>{byte(at + 2), byte(at + 1), byte(at)};
  };
  const std::array<uint32_t, 3> background{5, 11, 24}, white{255, 255, 255};
  for (auto [x, y] : {std::pair{0, 0}, {163, 0}, {0, 313}, {163, 313}, {82, 250}}) {
    EXPECT_EQ(rgb(x, y), background) << x << "," << y;
  }
  // The drawing: 112 pixels across, centred at (82, 112).
  EXPECT_EQ(rgb(82, 112), background);  // the star's centre
  EXPECT_EQ(rgb(82, 80), background);   // up its top point
  EXPECT_EQ(rgb(82, 62), white);        // the disc beyond the point
  EXPECT_EQ(rgb(104, 90), white);       // between two points
}

}  // namespace
}  // namespace quarlo::app
