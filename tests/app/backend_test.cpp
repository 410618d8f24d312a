/*
 * Tests the backend that sits between a shell context and the application service. The fixture
 * builds a FakeService, a FakeContext, settings in a temporary folder, autostart hooks that never
 * touch the system, a tray hook that counts its stops, and an OS-event watcher driven by hand.
 * Make binds the backend's methods into a Dispatcher, so Call drives them by name with JSON
 * arguments. Most tests call Startup(ctx) before anything that should emit events, and Shutdown at
 * the end, which closes the service.
 */
#include "app/backend/backend.h"

#include <gtest/gtest.h>

#include <set>

#include "app_test_util.h"
#include "os_events_test_util.h"
#include "platform/files.h"
#include "settings/settings.h"

namespace quarlo::app {
namespace {

using testing::FakeContext;
using testing::FakeService;

class BackendTest : public ::testing::Test {
 protected:
  BackendTest() {
    service = std::make_shared<FakeService>();
    ctx = std::make_shared<FakeContext>();
    opts.store.configDir = dir.Path();
    opts.launchedByAutoStart = [] { return false; };
    // Keeps the context the tray was started with and hands back a stop function that counts its
    // calls, so tests can see whether Shutdown stopped the tray.
    opts.startTray = [this](const ShellContextPtr& c, Backend&) -> StopFn {
      trayStartedWith = c;
      return [this] { ++trayStops; };
    };
    // The system's autostart entry is never touched from here.
    opts.autostart.syncFromRegistry = [] {};
    opts.autostart.syncSetting = [](bool) { return Error(); };
    opts.autostart.getStartVpnWithSystem = [] { return false; };
    // Always fails with a fixed text, so tests can check that the text reaches the caller
    // unchanged and is never emitted as an error event.
    opts.autostart.setStartVpnWithSystem = [](bool) { return Error("write autostart entry: access denied"); };
    // The watcher comes from HandWatcher, so each test fires OS events itself and can observe when
    // the watcher is stopped.
    opts.osEvents.startWatcher = osEvents.Start();
  }

  // Methods are bound before any Startup, so dispatcher calls work even with no shell context yet.
  std::unique_ptr<Backend> Make() {
    auto b = NewBackend(service, opts);
    BindBackend(dispatcher, *b);
    return b;
  }

  Dispatcher::Answer Call(const std::string& method, json args = json::array()) {
    return dispatcher.Call(method, args);
  }

  testing::TempFolder dir;
  std::shared_ptr<FakeService> service;
  std::shared_ptr<FakeContext> ctx;
  BackendOptions opts;
  Dispatcher dispatcher;
  ShellContextPtr trayStartedWith;
  int trayStops = 0;
  testing::HandWatcher osEvents;
};

// Sleep and network news reach the service from Startup on; Shutdown stops
// listening before it closes the service.
TEST_F(BackendTest, OsEventsAskTheServiceForChecksWhileRunning) {
  auto b = Make();
  // Before Startup no watcher is listening, so Fire reports that the event went nowhere.
  EXPECT_FALSE(osEvents.Fire(platform::OsEventKind::NetworkChanged, "link eth0 up"));
  b->Startup(ctx);
  ASSERT_TRUE(osEvents.Fire(platform::OsEventKind::NetworkChanged, "link eth0 up"));
  // The service is asked with "network changed: " followed by the event's own detail.
  EXPECT_EQ(service->Count("CheckLiveness(network changed: link eth0 up)"), 1u);

  bool closedBeforeStop = false;
  // The hook records whether Close had already happened at the moment the watcher stopped, which
  // shows the stop came first.
  osEvents.OnStop([&] { closedBeforeStop = service->Count("Close") > 0; });
  b->Shutdown(ctx);
  EXPECT_TRUE(osEvents.Stopped());
  EXPECT_FALSE(closedBeforeStop);
  EXPECT_EQ(service->Count("Close"), 1u);
}

TEST_F(BackendTest, EveryMethodRoutesWithItsJSONShape) {
  appservice::ServerDTO one;
  one.ID = "s1";
  one.Name = "One";
  service->servers = std::vector<appservice::ServerDTO>{one};
  service->activation = {true, "dev-1", "https://api", "tok"};
  auto b = Make();
  struct Case {
    std::string method;
    json args;
    std::string serviceCall;  // "" when the service is not asked
    json result;
  };
  // GetStartVpnWithSystem and GetTrafficMode are answered without the service. SetTrafficMode
  // passes "full" to the service whatever mode is asked.
  const Case cases[] = {
      {"ActivateAccess", {"quarlo://x"}, "ActivateAccess(quarlo://x)",
       {{"active", true}, {"deviceId", "dev"}, {"baseUrl", "https://b"}, {"token", "tok"}}},
      {"Connect", json::array(), "Connect", nullptr},
      {"Disconnect", json::array(), "Disconnect", nullptr},
      {"ResetKey", json::array(), "ResetKey", nullptr},
      {"GetSnapshot", json::array(), "GetSnapshot",
       {{"state", "connected"},
        {"statusText", "Подключено"},
        {"uploadBps", 1.5},
        {"downloadBps", 2.5},
        {"totalUpload", 10},
        {"totalDownload", 20},
        {"updatedAtUnixMs", 1700000000123},
        {"recovering", true}}},
      {"GetRecovering", json::array(), "GetRecovering", true},
      {"GetRuntimeLogPath", json::array(), "GetRuntimeLogPath", "/tmp/tunnel.log"},
      {"GetRuntimeLogTail", {4096}, "GetRuntimeLogTail(4096)", "tail"},
      {"GetActivation", json::array(), "GetActivation",
       {{"active", true}, {"deviceId", "dev-1"}, {"baseUrl", "https://api"}, {"token", "tok"}}},
      {"GetServerSelection", json::array(), "GetServerSelection", {{"mode", "auto"}, {"serverId", ""}}},
      {"SetServerSelection", {"manual", "s1"}, "SetServerSelection(manual,s1)", {{"mode", "manual"}, {"serverId", "s1"}}},
      {"GetStartVpnWithSystem", json::array(), "", false},
      {"GetLivenessChecks", json::array(), "GetLivenessChecks", true},
      {"SetLivenessChecks", {false}, "SetLivenessChecks(false)", nullptr},
      {"GetTrafficBlocking", json::array(), "GetTrafficBlocking", true},
      {"SetTrafficBlocking", {false}, "SetTrafficBlocking(false)", nullptr},
      {"GetNetworkGuard", json::array(), "GetNetworkGuard", {{"holding", true}, {"problem", "нет"}}},
      {"GetAutoReconnect", json::array(), "GetAutoReconnect", false},
      {"SetAutoReconnect", {true}, "SetAutoReconnect(true)", nullptr},
      {"GetTrafficMode", json::array(), "", "full"},
      {"SetTrafficMode", {"split"}, "SetTrafficMode(full)", nullptr},
  };
  // Set before the loop, so the GetSnapshot, GetRecovering and GetNetworkGuard rows see these
  // values.
  service->SetSnapshot("connected", "Подключено", /*recovering=*/true);
  service->SetNetworkGuard({true, "нет"});
  std::set<std::string> covered;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // Comparing the call log before and after each call shows that each method makes exactly one
    // service call, or none.
    size_t before = service->Calls().size();
    auto a = Call(c.method, c.args);
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.result, c.result);
    auto calls = service->Calls();
    if (c.serviceCall.empty()) {
      EXPECT_EQ(calls.size(), before);
    } else {
      ASSERT_EQ(calls.size(), before + 1);
      EXPECT_EQ(calls.back(), c.serviceCall);
    }
    covered.insert(c.method);
  }

  auto servers = Call("GetServers");
  ASSERT_TRUE(servers.ok);
  ASSERT_TRUE(servers.result.is_array());
  ASSERT_EQ(servers.result.size(), 1u);
  EXPECT_EQ(servers.result[0]["id"], "s1");
  // A server whose ping was never set comes back with pingMs as null.
  EXPECT_TRUE(servers.result[0]["pingMs"].is_null());
  covered.insert("GetServers");

  // Connected and recovering: the toggle disconnects.
  size_t disconnects = service->Count("Disconnect");
  // The snapshot is still connected and recovering, as set above, so Toggle takes the disconnect
  // branch.
  auto toggled = Call("Toggle");
  ASSERT_TRUE(toggled.ok) << toggled.error;
  EXPECT_TRUE(toggled.result.is_null());
  EXPECT_EQ(service->Count("Disconnect"), disconnects + 1);
  covered.insert("Toggle");

  auto autostart = Call("SetStartVpnWithSystem", {true});
  EXPECT_FALSE(autostart.ok);
  EXPECT_EQ(autostart.error, "write autostart entry: access denied");
  covered.insert("SetStartVpnWithSystem");

  // Nothing bound that the table does not know about.
  auto bound = dispatcher.Methods();
  // The bound names must equal the names exercised, so a newly bound method with no case here
  // fails this test.
  EXPECT_EQ(std::set<std::string>(bound.begin(), bound.end()), covered);
}

TEST_F(BackendTest, BadArgumentsAndUnknownMethodsAnswerWithoutCallingTheService) {
  auto b = Make();
  struct Case {
    std::string method;
    json args;
    std::string error;
  };
  const Case cases[] = {
      {"Frobnicate", json::array(), "unknown method: Frobnicate"},
      {"ActivateAccess", json::array(), "ActivateAccess: expected 1 argument, got 0"},
      {"ActivateAccess", {42}, "ActivateAccess: argument 1 must be a string"},
      {"Connect", {"x"}, "Connect: expected 0 arguments, got 1"},
      {"GetRuntimeLogTail", {"100"}, "GetRuntimeLogTail: argument 1 must be an integer"},
      {"SetServerSelection", {"manual"}, "SetServerSelection: expected 2 arguments, got 1"},
      {"SetServerSelection", {"manual", nullptr}, "SetServerSelection: argument 2 must be a string"},
      {"SetStartVpnWithSystem", {"yes"}, "SetStartVpnWithSystem: argument 1 must be a boolean"},
      {"SetLivenessChecks", {1}, "SetLivenessChecks: argument 1 must be a boolean"},
      {"SetLivenessChecks", json::array(), "SetLivenessChecks: expected 1 argument, got 0"},
      {"SetTrafficBlocking", {"on"}, "SetTrafficBlocking: argument 1 must be a boolean"},
      {"GetNetworkGuard", {1}, "GetNetworkGuard: expected 0 arguments, got 1"},
      {"SetAutoReconnect", {"true"}, "SetAutoReconnect: argument 1 must be a boolean"},
      {"SetAutoReconnect", {true, false}, "SetAutoReconnect: expected 1 argument, got 2"},
      {"GetAutoReconnect", {false}, "GetAutoReconnect: expected 0 arguments, got 1"},
      {"GetRecovering", {true}, "GetRecovering: expected 0 arguments, got 1"},
  };
  b->Startup(ctx);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto a = Call(c.method, c.args);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error, c.error);
  }
  // Only GetActivation and Close may appear, so no rejected call reached the service.
  for (const auto& c : service->Calls()) EXPECT_TRUE(c == "GetActivation" || c == "Close") << c;
  // An argument error answers only the caller; no error event is emitted.
  EXPECT_TRUE(ctx->Named(kEventError).empty());
  b->Shutdown(ctx);
}

TEST_F(BackendTest, FailedActionsAreAnnouncedCancellationsAreNot) {
  auto b = Make();
  b->Startup(ctx);

  Error failed("connect failed: boom");
  service->connectErr = failed;
  auto a = Call("Connect");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.error, "connect failed: boom");

  service->disconnectErr = Error("disconnect timeout");
  EXPECT_FALSE(Call("Disconnect").ok);
  service->activateResult = Fail("Ссылка доступа не указана");
  EXPECT_FALSE(Call("ActivateAccess", {""}).ok);
  service->setSelectionResult = Fail("server not found");
  EXPECT_FALSE(Call("SetServerSelection", {"manual", "zz"}).ok);

  // Returned to the caller but never emitted.
  service->connectErr = Wrap("connect", ErrCanceled);
  auto cancelled = Call("Connect");
  EXPECT_FALSE(cancelled.ok);
  EXPECT_EQ(cancelled.error, "connect: context canceled");
  // A failed server load, the autostart failure and the two settings-save failures below are
  // returned to the caller but are absent from the emitted list checked at the end.
  service->servers = Fail("failed to load servers right now");
  EXPECT_FALSE(Call("GetServers").ok);
  EXPECT_FALSE(Call("SetStartVpnWithSystem", {true}).ok);
  service->setLivenessErr = Error("save settings: disk full");
  auto liveness = Call("SetLivenessChecks", {false});
  EXPECT_FALSE(liveness.ok);
  EXPECT_EQ(liveness.error, "save settings: disk full");
  service->setAutoReconnectErr = Error("save settings: read-only file system");
  auto reconnect = Call("SetAutoReconnect", {true});
  EXPECT_FALSE(reconnect.ok);
  EXPECT_EQ(reconnect.error, "save settings: read-only file system");
  // A deadline is a failure, not the user's cancellation.
  service->disconnectErr = Wrap("disconnect", ErrDeadlineExceeded);
  EXPECT_FALSE(Call("Disconnect").ok);

  std::vector<std::string> texts;
  // The emitted texts, in order, are the five failures other than cancellations and the quiet
  // ones. The deadline case keeps its "context deadline exceeded" wording.
  for (const auto& e : ctx->Named(kEventError)) texts.push_back(e.payload.get<std::string>());
  EXPECT_EQ(texts, (std::vector<std::string>{"connect failed: boom", "disconnect timeout", "Ссылка доступа не указана",
                                             "server not found", "disconnect: context deadline exceeded"}));
  b->Shutdown(ctx);
}

// One rule for the power button and the tray: the same cases are written
// out for the page's copy of it (frontend/test/toggle.test.ts).
TEST_F(BackendTest, ToggleFollowsTheStateTheRecoveryAndTheGuard) {
  auto b = Make();
  b->Startup(ctx);
  service->disconnectErr = Error("disconnect failed");
  // Used as the status text of every "error" snapshot in the table.
  const std::string lost = "Connection lost: [timeout] Network timeout while establishing the tunnel.";
  struct Case {
    std::string state;
    bool recovering, holding;
    ToggleAction want;
  };
  const Case cases[] = {
      {"connected", false, false, ToggleAction::Disconnect},
      {"connected", false, true, ToggleAction::Disconnect},
      {"disconnected", false, false, ToggleAction::Connect},
      {"disconnected", false, true, ToggleAction::Connect},
      {"error", false, false, ToggleAction::Connect},
      {"connecting", false, false, ToggleAction::Ignore},
      {"connecting", false, true, ToggleAction::Ignore},
      {"disconnecting", false, false, ToggleAction::Ignore},
      // A recovery has no end of its own: the toggle stops it, whether it
      // waits for its next attempt or makes one.
      {"error", true, false, ToggleAction::Disconnect},
      {"connecting", true, false, ToggleAction::Disconnect},
      {"connecting", true, true, ToggleAction::Disconnect},
      // So is a block of the traffic after a loss that nothing brings back.
      {"error", false, true, ToggleAction::Disconnect},
      // An unknown state is not a transition.
      {"bogus", false, false, ToggleAction::Connect},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state + (c.recovering ? " recovering" : "") + (c.holding ? " holding" : ""));
    // The pure rule is checked first; then the real Toggle is driven with the same state, recovery
    // flag and guard, so the two must agree.
    EXPECT_EQ(ToggleActionFor(c.state, c.recovering, c.holding), c.want);
    service->SetSnapshot(c.state, c.state == "error" ? lost : "", c.recovering);
    service->SetNetworkGuard({c.holding, ""});
    size_t connects = service->Count("Connect");
    size_t disconnects = service->Count("Disconnect");
    size_t errors = ctx->Named(kEventError).size();
    // disconnectErr is set for the whole test and connectErr is empty. So err is set exactly when
    // the case wants Disconnect, and each such failure adds one error event.
    Error err = b->Toggle();
    EXPECT_EQ(service->Count("Connect"), connects + (c.want == ToggleAction::Connect));
    EXPECT_EQ(service->Count("Disconnect"), disconnects + (c.want == ToggleAction::Disconnect));
    // A failed disconnect is announced like any other; an ignored click is
    // no failure.
    EXPECT_EQ(bool(err), c.want == ToggleAction::Disconnect);
    EXPECT_EQ(ctx->Named(kEventError).size(), errors + (c.want == ToggleAction::Disconnect));
  }
  b->Shutdown(ctx);
}

TEST_F(BackendTest, ResetKeyEmitsExactlyOneResetOnlyOnSuccess) {
  auto b = Make();
  b->Startup(ctx);
  service->resetErr = Error("remove settings: permission denied");
  EXPECT_FALSE(Call("ResetKey").ok);
  EXPECT_TRUE(ctx->Named(kEventReset).empty());
  ASSERT_EQ(ctx->Named(kEventError).size(), 1u);

  service->resetErr = Error();
  EXPECT_TRUE(Call("ResetKey").ok);
  auto resets = ctx->Named(kEventReset);
  ASSERT_EQ(resets.size(), 1u);
  // A successful reset emits a single reset event with a null payload. The earlier failure emitted
  // an error instead and no reset.
  EXPECT_TRUE(resets[0].payload.is_null());
  EXPECT_EQ(ctx->Named(kEventError).size(), 1u);
  b->Shutdown(ctx);
}

TEST_F(BackendTest, SnapshotsQueuedBeforeStartupArriveInOrder) {
  auto b = Make();
  auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000456));
  // Offered before Startup, these wait in the queue; Startup starts forwarding and they arrive as
  // snapshot events in the order offered.
  service->events->Offer(vpn::Snapshot{vpn::StateDisconnected, {}, "Disconnected", at});
  service->events->Offer(vpn::Snapshot{vpn::StateConnecting, {}, "Выстраиваем туннель...", at});
  service->events->Offer(vpn::Snapshot{vpn::StateConnected, {1.5, 2.0, 300, 400}, "Подключено", at});
  // A loss that the manager brings back by itself: the page learns it from
  // the snapshot, with no call of its own.
  service->events->Offer(vpn::Snapshot{vpn::StateError, {}, "Connection lost: [unknown] gone", at, true});
  b->Startup(ctx);
  ASSERT_TRUE(ctx->WaitFor(kEventSnapshot, 4));
  auto snaps = ctx->Named(kEventSnapshot);
  ASSERT_EQ(snaps.size(), 4u);
  EXPECT_EQ(snaps[0].payload["state"], "disconnected");
  EXPECT_EQ(snaps[1].payload["state"], "connecting");
  EXPECT_EQ(snaps[2].payload, (json{{"state", "connected"},
                                     {"statusText", "Подключено"},
                                     {"uploadBps", 1.5},
                                     {"downloadBps", 2.0},
                                     {"totalUpload", 300},
                                     {"totalDownload", 400},
                                     {"updatedAtUnixMs", 1700000000456},
                                     {"recovering", false}}));
  EXPECT_EQ(snaps[3].payload["state"], "error");
  EXPECT_EQ(snaps[3].payload["recovering"], true);
  // The recovering flag of the fourth snapshot comes from the snapshot itself, so forwarding never
  // asks the service for it.
  EXPECT_EQ(service->Count("GetRecovering"), 0u);

  // One more snapshot after start-up shows that forwarding keeps running, not just draining what
  // was queued.
  service->events->Offer(vpn::Snapshot{vpn::StateDisconnected, {}, "Disconnected", at});
  EXPECT_TRUE(ctx->WaitFor(kEventSnapshot, 5));
  b->Shutdown(ctx);
}

TEST_F(BackendTest, StartupAndShutdownDriveTrayAutostartAndService) {
  std::vector<std::string> order;
  // Records the order of the two autostart steps. The sync fails, so the warning path at start-up
  // runs.
  opts.autostart.syncFromRegistry = [&] { order.push_back("registry"); };
  opts.autostart.syncSetting = [&](bool enabled) {
    order.push_back(std::string("sync ") + (enabled ? "on" : "off"));
    return Error("access denied");
  };
  settings::Settings s = settings::Default();
  s.App.StartWithWindows = true;
  // StartWithWindows is saved on, so the sync step must receive "on".
  ASSERT_FALSE(settings::Save(s, opts.store));

  auto b = Make();
  // Context is null until Startup and is the given context afterwards.
  EXPECT_EQ(b->Context(), nullptr);
  b->Startup(ctx);
  EXPECT_EQ(order, (std::vector<std::string>{"registry", "sync on"}));
  // A failed autostart sync becomes a warning only, and start-up goes on to start the tray.
  EXPECT_EQ(ctx->Warnings(), std::vector<std::string>{"failed to sync Windows autostart: access denied"});
  EXPECT_EQ(trayStartedWith, ctx);
  EXPECT_EQ(b->Context(), ctx);

  b->Shutdown(ctx);
  EXPECT_EQ(trayStops, 1);
  EXPECT_EQ(service->Count("Close"), 1u);
  EXPECT_EQ(service->Count("Connect"), 0u);
}

TEST_F(BackendTest, ShutdownWithoutTrayOnlyClosesTheService) {
  // A tray hook that returns an empty StopFn, so Shutdown has no tray to stop.
  opts.startTray = [](const ShellContextPtr&, Backend&) { return StopFn(); };
  auto b = Make();
  b->Startup(ctx);
  b->Shutdown(ctx);
  EXPECT_EQ(service->Count("Close"), 1u);
}

TEST_F(BackendTest, AutoConnectOnlyAfterAnAutostartLaunchWithSettingAndActivation) {
  struct Case {
    bool autostart;
    bool autoConnect;
    bool active;
  };
  // Only the first case has all three conditions; each other case drops one condition, or all of
  // them.
  const Case cases[] = {
      {true, true, true}, {false, true, true}, {true, false, true}, {true, true, false}, {false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "autostart=" << c.autostart << " autoConnect=" << c.autoConnect
                                      << " active=" << c.active);
    // A fresh service and context per case, so call counts and the connected signal do not carry
    // over. The lambda below captures c by reference, and c lives through the iteration.
    service = std::make_shared<FakeService>();
    service->activation.Active = c.active;
    service->connectErr = Error("no engine");
    ctx = std::make_shared<FakeContext>();
    settings::Settings s = settings::Default();
    s.Connection.AutoConnectOnLaunch = c.autoConnect;
    ASSERT_FALSE(settings::Save(s, opts.store));
    opts.launchedByAutoStart = [&c] { return c.autostart; };
    opts.autoConnectDelay = 300ms;

    auto b = NewBackend(service, opts);
    auto started = SteadyClock::now();
    b->Startup(ctx);
    bool want = c.autostart && c.autoConnect && c.active;
    if (want) {
      ASSERT_TRUE(service->connected.WaitFor(10s));
      // Connect must not come before the 300 ms delay has passed.
      EXPECT_GE(SteadyClock::now() - started, 300ms);
      // The auto-connect goes through the backend, so its failure is shown.
      EXPECT_TRUE(ctx->WaitFor(kEventError, 1));
    } else {
      // Nothing to wait for: give a wrongly started task ample time past its delay.
      EXPECT_FALSE(service->connected.WaitFor(800ms));
    }
    b->Shutdown(ctx);
    EXPECT_EQ(service->Count("Connect"), want ? 1u : 0u);
  }
}

TEST_F(BackendTest, ShutdownCancelsAPendingAutoConnect) {
  service->activation.Active = true;
  settings::Settings s = settings::Default();
  s.Connection.AutoConnectOnLaunch = true;
  ASSERT_FALSE(settings::Save(s, opts.store));
  opts.launchedByAutoStart = [] { return true; };
  // With a one-hour delay, a Shutdown that returns within 10 s shows the pending wait was
  // cancelled, not waited out.
  opts.autoConnectDelay = 1h;
  auto b = Make();
  b->Startup(ctx);
  auto before = SteadyClock::now();
  b->Shutdown(ctx);
  EXPECT_LT(SteadyClock::now() - before, 10s);
  EXPECT_EQ(service->Count("Connect"), 0u);
}

TEST_F(BackendTest, SetTrafficModeStoresFullWhateverIsAsked) {
  auto b = Make();
  settings::Settings s = settings::Default();
  s.Connection.AutoReconnect = true;
  ASSERT_FALSE(settings::Save(s, opts.store));

  // Called without Startup, which needs only the settings store.
  auto a = Call("SetTrafficMode", {"split"});
  ASSERT_TRUE(a.ok) << a.error;
  settings::Settings saved = settings::LoadOrDefault(opts.store);
  EXPECT_EQ(saved.Connection.TrafficMode, settings::TrafficModeFull);
  EXPECT_TRUE(saved.Connection.AutoReconnect);
  EXPECT_EQ(service->Calls(), std::vector<std::string>{"SetTrafficMode(full)"});
}

TEST_F(BackendTest, SetTrafficModeSaveFailureStopsBeforeTheService) {
  // A file where the settings folder should be makes every save fail.
  ASSERT_FALSE(platform::WriteFileAtomic(dir.Join("blocker"), "x"));
  opts.store.configDir = dir.Join("blocker");
  auto b = Make();
  b->Startup(ctx);
  // The save fails first, so the error goes back to the caller, the service is never asked, and
  // nothing is emitted.
  auto a = Call("SetTrafficMode", {"full"});
  EXPECT_FALSE(a.ok);
  EXPECT_FALSE(a.error.empty());
  EXPECT_EQ(service->Count("SetTrafficMode"), 0u);
  EXPECT_TRUE(ctx->Named(kEventError).empty());
  b->Shutdown(ctx);
}

TEST_F(BackendTest, SecondLaunchBringsTheWindowBackOnceTheShellRuns) {
  auto b = Make();
  // Before Startup there is no shell context, so a second launch does nothing. Afterwards it
  // unminimises, shows and centres, in that order.
  OnSecondLaunch(*b);
  EXPECT_TRUE(ctx->Window().empty());
  b->Startup(ctx);
  OnSecondLaunch(*b);
  EXPECT_EQ(ctx->Window(), (std::vector<std::string>{"unminimise", "show", "center"}));
  b->Shutdown(ctx);
}

}  // namespace
}  // namespace quarlo::app
