#include "vpn/singbox/manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <regex>
#include <thread>

#include "platform/files.h"
#include "platform/process.h"
#include "vpn/singbox/engine_fixture.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <sys/types.h>
#endif

namespace quarlo::vpn::singbox {
namespace testing {

#ifdef _WIN32
void KillProcess(int pid) {
  HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  ASSERT_NE(h, nullptr);
  TerminateProcess(h, 1);
  CloseHandle(h);
}
bool ProcessAlive(int pid) {
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return false;
  DWORD code = 0;
  bool alive = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
  CloseHandle(h);
  return alive;
}
// A killed engine ends with exit status 1 here, so its own words still
// count: `windowsReason` is what the status says then.
std::string KilledReason(std::string_view windowsReason) { return std::string(windowsReason); }
#else
void KillProcess(int pid) { ASSERT_EQ(::kill(pid, SIGKILL), 0); }
bool ProcessAlive(int pid) { return ::kill(pid, 0) == 0; }
std::string KilledReason(std::string_view) { return "[unknown] sing-box was stopped by signal 9"; }
#endif

}  // namespace testing

namespace {

using testing::EventReader;
using testing::Link;
using testing::Request;

bool Within(Duration d, Duration want, double fraction) {
  auto slack = std::chrono::duration_cast<Duration>(want * fraction);
  return d >= want - slack && d <= want + slack;
}

class ManagerTest : public testing::EngineTest {
 protected:
  // Connects with auto-reconnect to the engine `runs` scripts, whose first run
  // dies, and returns once the reconnect loop waits in its back-off (which
  // sleeper.Release() ends). Callers wrap it in ASSERT_NO_FATAL_FAILURE.
  void LoseTheEngineAndWait(Manager& m, EventReader& ev) {
    ASSERT_FALSE(m.Connect(Token(), Request("one.example.invalid", true)));
    ASSERT_TRUE(ev.state(StateError));
    ASSERT_TRUE(sleeper.WaitHolds(1));
  }
};

TEST_F(ManagerTest, FreshManagerAndCallsItRefuses) {
  auto m = NewManager(Options());
  auto events = m->Events();
  auto first = events->TryReceive();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->State, StateDisconnected);
  EXPECT_EQ(first->StatusText, "Disconnected");
  EXPECT_EQ(m->Snapshot().StatusText, "Disconnected");

  Error err = m->Disconnect(Token());
  EXPECT_TRUE(Is(err, ErrNotConnected));
  EXPECT_EQ(err.Text(), "vpn is not connected");
  ConnectConfig blank;
  blank.VLESSURI = " \t";
  EXPECT_EQ(m->Connect(Token(), blank).Text(), "empty vless URI");

  EXPECT_FALSE(m->Close());
  EXPECT_FALSE(m->Close());
  EXPECT_EQ(m->Connect(Token(), Request("one.example.invalid")).Text(), "vpn manager is closed");
  EXPECT_EQ(m->Connect(Token(), blank).Text(), "empty vless URI");
  // Nothing more was published, and the stream has ended.
  EXPECT_FALSE(events->Receive(Token::WithTimeout(Token(), 5s)).has_value());
  EXPECT_TRUE(events->Closed());
  EXPECT_TRUE(Runs().empty());
}

// The main path: start, figures from the control API, a requested stop, the
// next start on the next interface name after the cool-down, and Close.
TEST_F(ManagerTest, ConnectsPublishesTrafficDisconnectsAndReconnectsOnTheNextName) {
  Script("interval 50\nserve\n");
  auto m = NewManager(Options());
  EventReader ev(m->Events());
  Error connected = m->Connect(Token(), Request("one.example.invalid"));
  ASSERT_FALSE(connected) << connected.Text();

  ASSERT_TRUE(ev.Next([](auto& s) { return s.State == StateConnecting; }));
  EXPECT_EQ(ev.seen.back().StatusText, "Выстраиваем туннель...");
  ASSERT_TRUE(ev.state(StateConnected));
  EXPECT_EQ(ev.seen.back().StatusText, "Подключено");

  auto started = Runs();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].iface, "QuarloTun");
  EXPECT_EQ(started[0].address, "172.19.0.1/30");
  EXPECT_EQ(started[0].args, "run,-c," + platform::JoinPath(RuntimeDir(), "active-config.json"));
  EXPECT_EQ(std::filesystem::path(platform::PathFromUTF8(started[0].cwd)).lexically_normal(),
            std::filesystem::path(platform::PathFromUTF8(RuntimeDir())).lexically_normal());

  // The fake answers only with the run's secret, so figures prove the Bearer token too.
  auto traffic = ev.Next([](auto& s) { return s.Traffic.TotalUploadBytes > 0 && s.Traffic.UploadBytesPerSec > 0; });
  ASSERT_TRUE(traffic);
  EXPECT_EQ(traffic->State, StateConnected);
  EXPECT_EQ(traffic->StatusText, "Подключено");
  EXPECT_EQ(traffic->Traffic.UploadBytesPerSec, 1000);
  EXPECT_EQ(traffic->Traffic.DownloadBytesPerSec, 2000);
  auto later = ev.Next([&](auto& s) { return s.Traffic.TotalUploadBytes > traffic->Traffic.TotalUploadBytes; });
  ASSERT_TRUE(later);
  EXPECT_GT(later->Traffic.TotalDownloadBytes, traffic->Traffic.TotalDownloadBytes);

  EXPECT_TRUE(Is(m->Connect(Token(), Request("one.example.invalid")), ErrAlreadyConnected));

  ASSERT_FALSE(m->Disconnect(Token()));
  auto stopping = ev.state(StateDisconnecting);
  ASSERT_TRUE(stopping);
  EXPECT_EQ(stopping->StatusText, "Disconnecting...");
  // The rates go with the engine, not with the request to stop it.
  EXPECT_EQ(stopping->Traffic.UploadBytesPerSec, 1000);
  // The supervisor's report keeps the totals; the final status clears them.
  auto stopped = ev.state(StateDisconnected);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->StatusText, "Disconnected");
  EXPECT_EQ(stopped->Traffic.UploadBytesPerSec, 0);
  EXPECT_GT(stopped->Traffic.TotalUploadBytes, 0);
  auto final = ev.state(StateDisconnected);
  ASSERT_TRUE(final);
  EXPECT_EQ(final->StatusText, "Disconnected");
  EXPECT_EQ(final->Traffic.TotalUploadBytes, 0);
  EXPECT_EQ(final->Traffic.TotalDownloadBytes, 0);
  EXPECT_EQ(m->Snapshot().StatusText, "Disconnected");
  EXPECT_FALSE(testing::ProcessAlive(started[0].pid));

  std::string log = TunnelLog();
  EXPECT_NE(log.find("[start] interface=QuarloTun api_port=" + std::to_string(started[0].port) + " ==="),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[stop] manual=true closed=false ==="), std::string::npos) << log;

  // Soon after a stop the next start waits out what is left of the
  // cool-down, and takes the next name: the old adapter may linger.
  auto stoppedBy = SteadyClock::now();
  while (SteadyClock::now() - stoppedBy < 300ms) std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(m->Connect(Token(), Request("one.example.invalid")));
  auto waits = logs.Matching("[singbox] waiting ");
  ASSERT_EQ(waits.size(), 1u);
  std::smatch ms;
  ASSERT_TRUE(std::regex_search(waits[0], ms, std::regex(R"(waiting (\d+)ms before next TUN startup on Windows)")))
      << waits[0];
  auto delays = sleeper.Delays();
  ASSERT_EQ(delays.size(), 1u);
  EXPECT_GT(delays[0], Duration::zero());
  EXPECT_LE(delays[0], 800ms);
  EXPECT_EQ(std::stoll(ms[1]), std::llround(std::chrono::duration<double, std::milli>(delays[0]).count()));
  started = Runs();
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[1].iface, "QuarloTun2");
  EXPECT_EQ(started[1].address, "172.19.2.1/30");

  // Close stops the engine and then ends the stream.
  ASSERT_FALSE(m->Close());
  ASSERT_TRUE(ev.state(StateDisconnected));
  EXPECT_TRUE(ev.Ended());
  EXPECT_NE(TunnelLog().find("[stop] manual=true closed=true ==="), std::string::npos);
  EXPECT_FALSE(testing::ProcessAlive(started[1].pid));
}

TEST_F(ManagerTest, FailedNetworkCheckShowsInTheFinalStatus) {
  Script("serve\n");
  auto o = Options();
  o.Probes.AfterDisconnect = {testing::RefusedAddr(), testing::RefusedAddr()};
  auto m = NewManager(o);
  EventReader ev(m->Events());
  ASSERT_FALSE(m->Connect(Token(), Request("one.example.invalid")));
  ASSERT_TRUE(ev.Next([](auto& s) { return s.Traffic.TotalUploadBytes > 0; }));
  ASSERT_FALSE(m->Disconnect(Token()));
  auto final = ev.Next([](auto& s) { return s.StatusText == "Disconnected (network check failed)"; });
  ASSERT_TRUE(final);
  EXPECT_EQ(final->State, StateDisconnected);
  EXPECT_EQ(final->Traffic.TotalUploadBytes, 0);
  EXPECT_EQ(final->Traffic.TotalDownloadBytes, 0);
}

// Start-up failures: which are retried (fresh port, next name, the delays
// between attempts) and what the caller is told.
TEST_F(ManagerTest, StartFailures) {
  const std::string conflict =
      "FATAL[0000] start service: start inbound/tun[tun-in]: configure tun interface: Cannot create a file when "
      "that file already exists.";
  struct TestCase {
    const char* name;
    std::string script;
    Duration portWait;
    std::string wantErr;  // "" for a start that succeeds in the end
    std::vector<std::string> wantNames;
    std::vector<Duration> wantDelays;
  };
  const TestCase cases[] = {
      {"interface conflict is retried", "[run 1]\nerr " + conflict + "\nexit 1\n[run *]\nserve\n", 5s, "",
       {"QuarloTun", "QuarloTun2"}, {750ms}},
      {"access denied needs elevation",
       "err FATAL[0000] start service: start inbound/tun[tun-in]: open wintun adapter: Access is denied.\nexit 1\n",
       5s, "tun mode requires elevated permissions: run QuarloTun as administrator/root", {"QuarloTun"}, {}},
      {"silent engine", "wait\n", 300ms, "sing-box failed to start listening: port %d did not become available within 300ms",
       {"QuarloTun", "QuarloTun2", "QuarloTun3", "QuarloTun4"}, {450ms, 900ms, 1350ms}},
      {"exit without output", "exit 1\n", 5s,
       "sing-box failed to start listening: sing-box process exited prematurely: exit status 1", {"QuarloTun"}, {}},
      {"exit with output", "err ERROR[0000] decode config at active-config.json: unknown field\nexit 1\n", 5s,
       "sing-box failed to start: ERROR[0000] decode config at active-config.json: unknown field - sing-box process "
       "exited prematurely: exit status 1",
       {"QuarloTun"}, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Script(tc.script);
    testing::RecordingSleep sleep;
    auto o = Options();
    o.PortWait = tc.portWait;
    o.Sleep = sleep.Func();
    auto m = NewManager(o);
    EventReader ev(m->Events());
    Error err = m->Connect(Token(), Request("one.example.invalid"));

    auto attempts = StartMarkers();
    std::vector<std::string> names;
    for (auto& [name, port] : attempts) names.push_back(name);
    EXPECT_EQ(names, tc.wantNames);
    EXPECT_EQ(sleep.Delays(), tc.wantDelays);
    for (size_t i = 1; i < attempts.size(); ++i) EXPECT_NE(attempts[i].second, attempts[i - 1].second);
    if (tc.wantErr.empty()) {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(m->Snapshot().State, StateConnected);
      auto retried = logs.Matching("[singbox] startup attempt 1/4 failed (interface=QuarloTun), retrying in 750ms "
                                   "with fresh ports/interface: sing-box failed to start: FATAL[0000]");
      EXPECT_EQ(retried.size(), 1u);
      continue;
    }
    std::string want = tc.wantErr;
    if (auto at = want.find("%d"); at != std::string::npos) {
      want.replace(at, 2, std::to_string(attempts.back().second));
    }
    EXPECT_EQ(err.Text(), want);
    auto failed = ev.state(StateError);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->StatusText, "Connection failed: " + classifyAndFormatFailure(want));
    for (auto& r : Runs()) EXPECT_FALSE(testing::ProcessAlive(r.pid)) << r.pid;
  }
}

TEST_F(ManagerTest, EngineMissingItsPinIsNotStarted) {
  Script("serve\n");
  testing::WriteFile(platform::JoinPath(BinDir(), "sing-box.sha256"), std::string(64, 'a') + "\n");
  auto m = NewManager(Options());
  Error err = m->Connect(Token(), Request("one.example.invalid"));
  EXPECT_TRUE(HasPrefix(err.Text(), "sing-box binary is missing or failed trust checks: ")) << err.Text();
  EXPECT_EQ(m->Snapshot().StatusText,
            "Connection failed: [singbox_not_found] sing-box.exe not found or failed integrity checks. Place "
            "sing-box.exe and sing-box.sha256 next to quarlovpn.exe.");
  EXPECT_TRUE(Runs().empty());
  // No configuration is left for an engine that failed its pin.
  EXPECT_FALSE(platform::FileExists(platform::JoinPath(RuntimeDir(), "active-config.json")));
}

// An engine killed from outside is reported with the best line of its
// output and, with auto-reconnect, started again after the back-off.
TEST_F(ManagerTest, EngineKilledFromOutsideIsReportedAndReconnected) {
  Script(
      "[run 1]\nserve\nerr ERROR[0003] connection: open outbound connection: dial tcp: i/o timeout\nwait\n"
      "[run *]\nserve\n");
  auto m = NewManager(Options());
  EventReader ev(m->Events());
  ASSERT_FALSE(m->Connect(Token(), Request("one.example.invalid", /*autoReconnect=*/true)));
  auto traffic = ev.Next([](auto& s) { return s.Traffic.TotalUploadBytes > 0 && s.Traffic.UploadBytesPerSec > 0; });
  ASSERT_TRUE(traffic);

  testing::KillProcess(Runs()[0].pid);
  auto lost = ev.state(StateError);
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->StatusText,
            "Connection lost: " + testing::KilledReason("[timeout] Network timeout while establishing the tunnel."));
  EXPECT_EQ(lost->Traffic.UploadBytesPerSec, 0);
  EXPECT_EQ(lost->Traffic.DownloadBytesPerSec, 0);
  EXPECT_GE(lost->Traffic.TotalUploadBytes, traffic->Traffic.TotalUploadBytes);

  // The attempt after the back-off is an ordinary connect.
  auto attempt = ev.Next([](auto&) { return true; });
  ASSERT_TRUE(attempt);
  EXPECT_EQ(attempt->State, StateConnecting);
  EXPECT_EQ(attempt->StatusText, StatusConnecting);
  auto back = ev.state(StateConnected);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->StatusText, StatusConnected);
  EXPECT_FALSE(m->Recovering());
  // The new engine was asked for a check before it counted as connected.
  auto checks = DelayTests();
  EXPECT_TRUE(std::any_of(checks.begin(), checks.end(), [](auto& l) { return HasPrefix(l, "run=2 "); }));
  auto backoff = sleeper.DelaysFrom(1500ms);
  ASSERT_EQ(backoff.size(), 1u);
  EXPECT_TRUE(Within(backoff[0], 10s, 0.2)) << backoff[0].count();
  ASSERT_EQ(Runs().size(), 2u);
  EXPECT_EQ(Runs()[1].iface, "QuarloTun2");
  EXPECT_NE(TunnelLog().find("[exit] err="), std::string::npos);
}

// The reconnect loop walks the candidates: FailoverAfter failures on each,
// the back-off starting again on every switch; a single link never switches.
TEST_F(ManagerTest, ReconnectFailover) {
  struct TestCase {
    const char* name;
    std::vector<std::string> failovers;
    int failoverAfter;
    std::vector<std::string> wantServers;  // of the reconnect attempts
    std::vector<Duration> wantBackoff;
    std::vector<std::string> wantSwitches;
  };
  const TestCase cases[] = {
      {"three links",
       {Link("two.example.invalid"), " " + Link("three.example.invalid"), Link("one.example.invalid"), ""},
       2,
       {"one", "one", "two", "two", "three", "three", "one"},
       {2s, 4s, 2s, 4s, 2s, 4s, 2s},
       {"[reconnect] switching to failover candidate 2/3 after 2 consecutive failures",
        "[reconnect] switching to failover candidate 3/3 after 2 consecutive failures",
        "[reconnect] switching to failover candidate 1/3 after 2 consecutive failures"}},
      {"single link", {}, 1, {"one", "one", "one", "one"}, {2s, 4s, 8s, 16s}, {}},
      {"failover after 0 means 3", {Link("two.example.invalid")}, 0,
       {"one", "one", "one", "two", "two", "two", "one"}, {2s, 4s, 8s, 2s, 4s, 8s, 2s},
       {"[reconnect] switching to failover candidate 2/2 after 3 consecutive failures",
        "[reconnect] switching to failover candidate 1/2 after 3 consecutive failures"}},
      {"failover after -1 means 3", {Link("two.example.invalid")}, -1,
       {"one", "one", "one", "two"}, {2s, 4s, 8s, 2s},
       {"[reconnect] switching to failover candidate 2/2 after 3 consecutive failures"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The first engine dies after a while; every later one at once.
    Script("[run 1]\nserve\nanswered 1\nexit 1\n[run *]\nexit 1\n");
    testing::RecordingSleep sleep;
    testing::LogCapture log;
    auto o = Options();
    o.Sleep = sleep.Func();
    auto m = NewManager(o);
    EventReader ev(m->Events());
    ConnectConfig c = Request("one.example.invalid", true);
    c.FailoverVLESSURIs = tc.failovers;
    c.FailoverAfter = tc.failoverAfter;
    c.ReconnectInterval = 1s;  // raised to the 2 s floor
    ASSERT_FALSE(m->Connect(Token(), c));
    auto lost = ev.state(StateError);
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->StatusText, "Connection lost: [unknown] sing-box exited with code 1");
    // Every attempt: "connecting", then "error" with its failure.
    std::string attemptErrors;
    for (size_t i = 0; i < tc.wantServers.size(); ++i) {
      auto attempt = ev.Next([](auto&) { return true; });
      ASSERT_TRUE(attempt);
      EXPECT_EQ(attempt->State, StateConnecting);
      EXPECT_EQ(attempt->StatusText, StatusConnecting);
      auto failed = ev.Next([](auto&) { return true; });
      ASSERT_TRUE(failed);
      EXPECT_EQ(failed->State, StateError);
      EXPECT_TRUE(HasPrefix(failed->StatusText, "Connection failed: ")) << failed->StatusText;
      attemptErrors += failed->StatusText + "\n";
    }
    EXPECT_TRUE(m->Recovering());
    ASSERT_FALSE(m->Disconnect(Token()));
    EXPECT_FALSE(m->Recovering());
    ASSERT_FALSE(m->Close());

    auto started = Runs();
    ASSERT_GT(started.size(), tc.wantServers.size()) << attemptErrors;
    for (size_t i = 0; i < tc.wantServers.size(); ++i) {
      EXPECT_EQ(started[i + 1].server, tc.wantServers[i] + ".example.invalid") << "attempt " << i + 1;
    }
    auto backoff = sleep.DelaysFrom(1500ms);
    ASSERT_GE(backoff.size(), tc.wantBackoff.size());
    for (size_t i = 0; i < tc.wantBackoff.size(); ++i) {
      EXPECT_TRUE(Within(backoff[i], tc.wantBackoff[i], 0.2)) << "delay " << i << ": " << backoff[i].count();
    }
    auto switches = log.Matching("[reconnect] switching");
    ASSERT_GE(switches.size(), tc.wantSwitches.size());
    for (size_t i = 0; i < tc.wantSwitches.size(); ++i) {
      EXPECT_NE(switches[i].find(tc.wantSwitches[i]), std::string::npos) << switches[i];
    }
    if (tc.wantSwitches.empty()) {
      EXPECT_TRUE(switches.empty());
    }
    auto failures = log.Matching("[reconnect] attempt=1 failed using candidate=1/");
    ASSERT_FALSE(failures.empty());
    // The link's user id never reaches the log.
    for (auto& line : log.Lines()) EXPECT_EQ(line.find("11111111-2222"), std::string::npos) << line;
  }
}

TEST_F(ManagerTest, DisconnectWhileTheReconnectLoopSleeps) {
  Script("[run 1]\nserve\nanswered 1\nexit 1\n[run *]\nserve\n");
  sleeper.holdFrom = 1500ms;  // reconnect delays wait; cool-downs do not
  auto m = NewManager(Options());
  EventReader ev(m->Events());
  ASSERT_NO_FATAL_FAILURE(LoseTheEngineAndWait(*m, ev));
  EXPECT_TRUE(m->Recovering());

  ASSERT_FALSE(m->Disconnect(Token()));
  EXPECT_FALSE(m->Recovering());
  ASSERT_TRUE(ev.state(StateDisconnecting));
  auto final = ev.state(StateDisconnected);
  ASSERT_TRUE(final);
  EXPECT_EQ(final->StatusText, "Disconnected");
  // Close joins the loop: it ended without starting anything.
  ASSERT_FALSE(m->Close());
  for (auto& s : ev.Drain()) EXPECT_NE(s.State, StateConnecting) << EventReader::Describe(s);
  EXPECT_EQ(Runs().size(), 1u);
}

// Recovering() is set with the loss's "error" when the loop starts, and
// only then; the snapshots keep their ordinary states and texts.
TEST_F(ManagerTest, RecoveringIsPublishedWithTheLoss) {
  for (bool autoReconnect : {true, false}) {
    SCOPED_TRACE(autoReconnect ? "auto-reconnect" : "no auto-reconnect");
    // The engine dies once the test has looked at the connected manager.
    Script("[run 1]\nserve\nhold\nexit 1\n[run *]\nserve\n");
    testing::RecordingSleep sleep;
    sleep.holdFrom = 1500ms;
    auto o = Options();
    o.Sleep = sleep.Func();
    auto m = NewManager(o);
    EventReader ev(m->Events());
    EXPECT_FALSE(m->Recovering());
    ASSERT_FALSE(m->Connect(Token(), Request("one.example.invalid", autoReconnect)));
    EXPECT_FALSE(m->Recovering());
    ReleaseHeldEngines();
    auto lost = ev.state(StateError);
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->StatusText, "Connection lost: [unknown] sing-box exited with code 1");
    // Whoever sees the "error" sees the recovery with it.
    EXPECT_EQ(lost->Recovering, autoReconnect);
    EXPECT_EQ(m->Recovering(), autoReconnect);
    if (autoReconnect) {
      ASSERT_TRUE(sleep.WaitHolds(1));
      EXPECT_TRUE(m->Recovering());
      EXPECT_EQ(m->Snapshot().State, StateError);
      EXPECT_EQ(m->Snapshot().StatusText, lost->StatusText);
    }
    ASSERT_FALSE(m->Close());
    EXPECT_FALSE(m->Recovering());
    EXPECT_EQ(Runs().size(), 1u);
  }
}

TEST_F(ManagerTest, ReconnectLoopEndsWhenConnectedByHand) {
  Script("[run 1]\nserve\nanswered 1\nexit 1\n[run *]\nserve\n");
  sleeper.holdFrom = 1500ms;
  auto m = NewManager(Options());
  EventReader ev(m->Events());
  ASSERT_NO_FATAL_FAILURE(LoseTheEngineAndWait(*m, ev));
  EXPECT_TRUE(m->Recovering());

  // A connect by hand in "error" is allowed while the loop sleeps.
  ASSERT_FALSE(m->Connect(Token(), Request("one.example.invalid", true)));
  EXPECT_FALSE(m->Recovering());
  sleeper.Release();
  // The loop's own connect meets "already connected" while connected and
  // ends: no failed attempt, no second back-off.
  ASSERT_TRUE(logs.WaitFor("[reconnect] connected meanwhile; reconnecting ends"));
  EXPECT_EQ(sleeper.DelaysFrom(1500ms).size(), 1u);
  EXPECT_TRUE(logs.Matching("[reconnect] attempt=").empty());
  EXPECT_EQ(m->Snapshot().State, StateConnected);
  EXPECT_FALSE(m->Recovering());
  EXPECT_EQ(Runs().size(), 2u);
}

// A manual start under way when the loop wakes is waited for; when it fails
// ("error", "Connection failed: ...") the loop goes on and reconnects.
TEST_F(ManagerTest, ReconnectLoopOutlivesAFailedManualStart) {
  Script("[run 1]\nserve\nanswered 1\nexit 1\n[run 2]\nsleep 500\nerr manual start failed\nexit 1\n[run *]\nserve\n");
  sleeper.holdFrom = 1500ms;
  auto m = NewManager(Options());
  EventReader ev(m->Events());
  ASSERT_NO_FATAL_FAILURE(LoseTheEngineAndWait(*m, ev));

  Error manual;
  std::thread hand([&] { manual = m->Connect(Token(), Request("one.example.invalid", true)); });
  auto starting = ev.state(StateConnecting);
  ASSERT_TRUE(starting);
  EXPECT_EQ(starting->StatusText, StatusConnecting);
  EXPECT_TRUE(m->Recovering());
  sleeper.Release();
  hand.join();
  EXPECT_TRUE(manual) << "the manual start was meant to fail";
  auto up = ev.state(StateConnected);
  ASSERT_TRUE(up);
  EXPECT_EQ(Runs().size(), 3u);
  EXPECT_GE(sleeper.DelaysFrom(1500ms).size(), 2u);
  EXPECT_FALSE(m->Recovering());
}

// A connect by hand without auto-reconnect ends the recovery at once, and
// the loop starts nothing after it, even when that connect fails.
TEST_F(ManagerTest, ManualConnectWithoutAutoReconnectEndsTheRecovery) {
  Script("[run 1]\nserve\nanswered 1\nexit 1\n[run 2]\nexit 1\n[run *]\nserve\n");
  sleeper.holdFrom = 1500ms;
  auto m = NewManager(Options());
  EventReader ev(m->Events());
  ASSERT_NO_FATAL_FAILURE(LoseTheEngineAndWait(*m, ev));
  ASSERT_TRUE(m->Recovering());

  EXPECT_TRUE(m->Connect(Token(), Request("one.example.invalid", false)));
  EXPECT_FALSE(m->Recovering());
  auto failed = m->Snapshot();
  EXPECT_EQ(failed.State, StateError);
  EXPECT_TRUE(HasPrefix(failed.StatusText, "Connection failed: ")) << failed.StatusText;
  sleeper.Release();
  // Close joins the loop: it ended without another engine.
  ASSERT_FALSE(m->Close());
  EXPECT_EQ(Runs().size(), 2u);
}

// A request for a check (the network came back) ends the back-off at once;
// the attempt is an ordinary connect.
TEST_F(ManagerTest, RequestedCheckCutsTheBackOffShort) {
  Script("[run 1]\nserve\nanswered 1\nexit 1\n[run *]\nserve\n");
  sleeper.holdFrom = 1500ms;
  auto m = NewManager(Options());
  EventReader ev(m->Events());
  ASSERT_NO_FATAL_FAILURE(LoseTheEngineAndWait(*m, ev));

  // Never released: only the request ends the held back-off.
  m->CheckLiveness("network changed");
  auto attempt = ev.Next([](auto&) { return true; });
  ASSERT_TRUE(attempt);
  EXPECT_EQ(attempt->State, StateConnecting);
  EXPECT_EQ(attempt->StatusText, StatusConnecting);
  auto up = ev.state(StateConnected);
  ASSERT_TRUE(up);
  EXPECT_FALSE(m->Recovering());
  EXPECT_EQ(Runs().size(), 2u);
  EXPECT_EQ(sleeper.DelaysFrom(1500ms).size(), 1u);
  EXPECT_TRUE(logs.Matching("[reconnect] attempt=").empty());
}

TEST_F(ManagerTest, DisconnectWhileConnectingAbandonsTheStart) {
  Script("wait\n");
  auto o = Options();
  o.PortWait = 30s;
  auto m = NewManager(o);
  EventReader ev(m->Events());
  Error connectErr;
  std::thread connecting([&] { connectErr = m->Connect(Token(), Request("one.example.invalid")); });
  ASSERT_TRUE(ev.state(StateConnecting));
  WaitForRuns(1);

  auto start = SteadyClock::now();
  ASSERT_FALSE(m->Disconnect(Token()));
  connecting.join();
  EXPECT_LT(SteadyClock::now() - start, 10s);
  EXPECT_TRUE(Is(connectErr, ErrCanceled)) << connectErr.Text();
  EXPECT_FALSE(testing::ProcessAlive(Runs()[0].pid));
  ASSERT_TRUE(ev.state(StateDisconnected));
  EXPECT_EQ(m->Snapshot().State, StateDisconnected);
  for (auto& s : ev.Drain()) EXPECT_EQ(s.State, StateDisconnected) << EventReader::Describe(s);
  for (auto& s : ev.seen) {
    EXPECT_NE(s.State, StateConnected);
    EXPECT_NE(s.State, StateError);
  }
}

// An engine whose port opened counts as started even when it dies during
// the control API check; the check must leave the exit to the supervisor.
TEST_F(ManagerTest, ExitSeenByTheReadinessCheckStillReachesTheSupervisor) {
  // Stalled before serving: the port opens, the API never answers.
  Script("stall\nserve\nsleep 1000\nexit 1\n");
  auto o = Options();
  o.Readiness.ClashRequestTimeout = 100ms;
  o.WarmupCheckTimeout = 10s;
  o.ClashReadyLimit = 10s;
  auto m = NewManager(o);
  EventReader ev(m->Events());
  ASSERT_FALSE(m->Connect(Token(), Request("one.example.invalid")));
  EXPECT_EQ(logs.Matching("[singbox] local control API is not ready yet (non-blocking): sing-box process exited "
                          "while waiting for clash api: exit status 1")
                .size(),
            1u);
  ASSERT_TRUE(ev.state(StateConnected));
  auto lost = ev.state(StateError);
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->StatusText, "Connection lost: [unknown] sing-box exited with code 1");
}

TEST_F(ManagerTest, SilentControlAPIDeclaresTheConnectionLost) {
  Script("[run 1]\nserve\nanswered 2\nsilence\nwait\n");
  auto o = Options();
  o.PollInterval = 30ms;
  o.Readiness.ClashRequestTimeout = 200ms;
  auto m = NewManager(o);
  EventReader ev(m->Events());
  ASSERT_FALSE(m->Connect(Token(), Request("one.example.invalid")));
  ASSERT_TRUE(ev.Next([](auto& s) { return s.Traffic.TotalUploadBytes > 0; }));

  auto silent = ev.state(StateError);
  ASSERT_TRUE(silent);
  EXPECT_EQ(silent->StatusText,
            "Connection lost: [runtime_api_unavailable] Local sing-box API stopped responding. clash api stats "
            "unavailable");
  const auto& before = ev.seen[ev.seen.size() - 2];
  EXPECT_EQ(silent->Traffic.TotalUploadBytes, before.Traffic.TotalUploadBytes);
  EXPECT_EQ(silent->Traffic.TotalDownloadBytes, before.Traffic.TotalDownloadBytes);
  EXPECT_EQ(silent->Traffic.UploadBytesPerSec, 0);
  EXPECT_EQ(silent->Traffic.DownloadBytesPerSec, 0);

  // The engine is killed; its exit is then reported with its own reason.
  auto exited = ev.state(StateError);
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->StatusText, "Connection lost: " + testing::KilledReason("[unknown] sing-box exited with code 1"));
  EXPECT_EQ(exited->Traffic.TotalUploadBytes, before.Traffic.TotalUploadBytes);
  EXPECT_FALSE(testing::ProcessAlive(Runs()[0].pid));
}

// Failed reads count only in a row: an API that fails every other read
// never reaches the limit, however long it runs.
TEST_F(ManagerTest, ScatteredFailedReadsAreTolerated) {
  // No rates (the stream never ticks): every tick stands on its totals.
  Script("interval 600000\nflaky\nserve\n");
  auto o = Options();
  o.PollInterval = 10ms;
  auto m = NewManager(o);
  EventReader ev(m->Events());
  ASSERT_FALSE(m->Connect(Token(), Request("one.example.invalid")));
  ASSERT_TRUE(ev.state(StateConnected));
  // 20 good reads mean about 20 failed ones in between.
  ASSERT_TRUE(ev.Next([](auto& s) { return s.Traffic.TotalUploadBytes >= 20 * 4096 || s.State != StateConnected; }));
  for (auto& s : ev.seen) EXPECT_NE(s.State, StateError) << EventReader::Describe(s);
  EXPECT_EQ(m->Snapshot().State, StateConnected);
}

TEST_F(ManagerTest, SlowConsumerKeepsTheNewest32) {
  Script("serve\n");
  auto o = Options();
  o.PollInterval = 5ms;
  auto m = NewManager(o);
  ASSERT_FALSE(m->Connect(Token(), Request("one.example.invalid")));
  // Wait (without reading the queue) until far more than 32 changes happened.
  auto deadline = SteadyClock::now() + 30s;
  while (m->Snapshot().Traffic.TotalUploadBytes < 50 * 4096) {
    ASSERT_LT(SteadyClock::now(), deadline);
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_FALSE(m->Disconnect(Token()));

  EventReader ev(m->Events());
  auto queued = ev.Drain();
  ASSERT_EQ(queued.size(), EventQueueCapacity);
  EXPECT_EQ(queued.front().State, StateConnected);  // the oldest ones went
  EXPECT_EQ(queued.back().StatusText, m->Snapshot().StatusText);
  EXPECT_EQ(queued.back().UpdatedAt, m->Snapshot().UpdatedAt);
  for (size_t i = 1; i < queued.size(); ++i) EXPECT_LE(queued[i - 1].UpdatedAt, queued[i].UpdatedAt);
}

// A Connect while a start is under way, or while a disconnect is, changes
// nothing; a disconnect's late final status never overwrites a newer
// connect; Close runs no network check.
TEST_F(ManagerTest, CallsThatMeetAnotherOperation) {
  Script("[run 1]\nwait\n[run 2]\nserve\nanswered 1\nexit 1\n[run *]\nserve\n");
  Signal checkEntered, checkRelease;
  std::atomic<int> checks{0};
  auto o = Options();
  o.PortWait = 30s;
  o.NetworkCheck = [&] {
    ++checks;
    checkEntered.Fire();
    checkRelease.Wait(Token::WithTimeout(Token(), 30s));
    return true;
  };
  auto m = NewManager(o);
  EventReader ev(m->Events());

  // Connecting: a second connect would start a second engine.
  Error first;
  std::thread starting([&] { first = m->Connect(Token(), Request("one.example.invalid")); });
  ASSERT_TRUE(ev.state(StateConnecting));
  EXPECT_TRUE(Is(m->Connect(Token(), Request("two.example.invalid")), ErrAlreadyConnected));
  WaitForRuns(1);
  checkRelease.Fire();  // the abandoning disconnect's check does not wait
  ASSERT_FALSE(m->Disconnect(Token()));
  starting.join();
  EXPECT_EQ(Runs().size(), 1u);
  EXPECT_EQ(checks.load(), 1);

  // Disconnecting (the engine was lost; the check is under way): refused.
  checkEntered = Signal();
  checkRelease = Signal();
  ASSERT_FALSE(m->Connect(Token(), Request("one.example.invalid")));
  ASSERT_TRUE(ev.state(StateError));
  Error stop;
  std::thread stopping([&] { stop = m->Disconnect(Token()); });
  ASSERT_TRUE(checkEntered.Wait(Token::WithTimeout(Token(), 30s)));
  ASSERT_EQ(m->Snapshot().State, StateDisconnecting);
  EXPECT_EQ(m->Connect(Token(), Request("one.example.invalid")).Text(), "disconnect in progress");
  checkRelease.Fire();
  stopping.join();
  EXPECT_FALSE(stop);
  EXPECT_EQ(m->Snapshot().State, StateDisconnected);

  // A connect accepted while the last disconnect's check still runs owns
  // the state: that disconnect's final status is old news.
  checkEntered = Signal();
  checkRelease = Signal();
  ASSERT_FALSE(m->Connect(Token(), Request("one.example.invalid")));
  std::thread stopping2([&] { stop = m->Disconnect(Token()); });
  ASSERT_TRUE(checkEntered.Wait(Token::WithTimeout(Token(), 30s)));
  ASSERT_EQ(m->Snapshot().State, StateDisconnected);
  ASSERT_FALSE(m->Connect(Token(), Request("one.example.invalid")));
  checkRelease.Fire();
  stopping2.join();
  EXPECT_EQ(m->Snapshot().State, StateConnected);
  EXPECT_EQ(m->Snapshot().StatusText, "Подключено");

  // Close stops the engine without a network check.
  int before = checks.load();
  ASSERT_FALSE(m->Close());
  EXPECT_EQ(checks.load(), before);
  EXPECT_EQ(m->Snapshot().State, StateDisconnected);
  for (auto& r : Runs()) EXPECT_FALSE(testing::ProcessAlive(r.pid)) << r.pid;
}

TEST_F(ManagerTest, StartBudgetEndsAStartThatHangs) {
  Script("wait\n");
  auto o = Options();
  o.StartBudget = 300ms;
  o.PortWait = 20s;
  o.StartAttempts = 1;
  auto m = NewManager(o);
  auto begin = SteadyClock::now();
  Error err = m->Connect(Token(), Request("one.example.invalid"));
  EXPECT_TRUE(Is(err, ErrDeadlineExceeded)) << err.Text();
  EXPECT_LT(SteadyClock::now() - begin, 15s);
  EXPECT_EQ(m->Snapshot().State, StateError);
  for (auto& r : Runs()) EXPECT_FALSE(testing::ProcessAlive(r.pid));
}

// Neither warm-up check decides the start: an engine whose port opened is up.
TEST_F(ManagerTest, FailedWarmupChecksDoNotFailTheStart) {
  Script("stall\nserve\n");
  auto o = Options();
  o.Probes.RawProbe = {testing::RefusedAddr()};
  o.Readiness.ClashRequestTimeout = 100ms;
  o.ClashReadyLimit = 300ms;
  auto m = NewManager(o);
  ASSERT_FALSE(m->Connect(Token(), Request("one.example.invalid")));
  EXPECT_EQ(m->Snapshot().State, StateConnected);
  EXPECT_EQ(logs.Matching("[singbox] non-blocking tunnel warmup probe did not pass yet: raw IP probe failed").size(), 1u);
  EXPECT_EQ(logs.Matching("[singbox] local control API is not ready yet (non-blocking)").size(), 1u);
}

// What the engine really does: "/traffic" sends nothing before its first
// one-second tick (longer than a request may take), zeros when idle, and
// "/connections" lists every connection before the totals.
TEST_F(ManagerTest, FiguresFromAnEngineThatBehavesLikeTheRealOne) {
  struct TestCase {
    const char* name;
    std::string script;
    std::function<bool(const vpn::Snapshot&)> want;
    // The first case needs a limit shorter than the engine's first tick; the
    // long list is given a limit no loaded machine reaches, since what is
    // asserted there is the totals, not the read's speed.
    Duration requestTimeout = 500ms;
  };
  const TestCase cases[] = {
      {"first tick later than a request's limit", "serve\n",
       [](const vpn::Snapshot& s) { return s.Traffic.UploadBytesPerSec == 1000 && s.Traffic.DownloadBytesPerSec == 2000; }},
      {"idle engine reports zeros", "interval 50\nserve\nsleep 600\nidle\n",
       [](const vpn::Snapshot& s) { return s.Traffic.TotalUploadBytes > 0 && s.Traffic.UploadBytesPerSec == 0 &&
                                           s.Traffic.DownloadBytesPerSec == 0; }},
      {"totals behind 4000 connections", "interval 50\nconnections 4000\nserve\n",
       [](const vpn::Snapshot& s) { return s.Traffic.TotalUploadBytes >= 2 * 4096; }, 30s},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Script(tc.script);
    auto o = Options();
    o.Readiness.ClashRequestTimeout = tc.requestTimeout;
    auto m = NewManager(o);
    EventReader ev(m->Events());
    ASSERT_FALSE(m->Connect(Token(), Request("one.example.invalid")));
    if (std::string(tc.name) == "idle engine reports zeros") {
      ASSERT_TRUE(ev.Next([](auto& s) { return s.Traffic.UploadBytesPerSec > 0; }));
    }
    auto got = ev.Next(tc.want);
    ASSERT_TRUE(got) << tc.name;
    EXPECT_EQ(got->State, StateConnected);
    EXPECT_EQ(m->Snapshot().State, StateConnected);
  }
}

// An engine that reports no rates at all: the snapshot never shows the
// "not reported" marker.
TEST_F(ManagerTest, UnreportedRatesNeverReachTheSnapshot) {
  Script("interval 30\nnorates\nserve\n");
  auto m = NewManager(Options());
  EventReader ev(m->Events());
  ASSERT_FALSE(m->Connect(Token(), Request("one.example.invalid")));
  ASSERT_TRUE(ev.Next([](auto& s) { return s.Traffic.TotalUploadBytes >= 4 * 4096; }));
  for (auto& s : ev.seen) {
    EXPECT_GE(s.Traffic.UploadBytesPerSec, 0);
    EXPECT_GE(s.Traffic.DownloadBytesPerSec, 0);
  }
}

// The engine does not outlive whoever started it, even when that process
// is killed outright.
TEST_F(ManagerTest, EngineEndsWithItsSupervisor) {
  std::string pidFile = scratch.File("engine.pid");
  platform::ProcessOptions client;
  client.executable = buildpaths::kFakeSingbox;
  client.args = {"supervise", pidFile};
  auto sup = platform::Process::Start(std::move(client));
  ASSERT_TRUE(sup.has_value()) << sup.error().Text();
  // The file appears by a rename once written; still, only a whole number counts.
  int engine = 0;
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        std::string text = testing::ReadFile(pidFile);
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), engine);
        return ec == std::errc() && end == text.data() + text.size() && engine > 0;
      },
      30s))
      << "the supervisor wrote no engine id: \"" << testing::ReadFile(pidFile) << "\"";
  auto exe = platform::ProcessExecutablePath(engine);
  ASSERT_TRUE(exe.has_value()) << exe.error().Text();

  ASSERT_FALSE((*sup)->Kill());
  (*sup)->Wait();
  EXPECT_TRUE(platform::WaitProcessGone(engine, *exe, 30s)) << "the engine outlived its supervisor";
}

// An engine left by a run that crashed is ended at start and before every
// connect, but only when it still runs the engine this program uses.
TEST_F(ManagerTest, LeftoverEngineOfAnEarlierRun) {
  std::filesystem::create_directories(scratch.FsPath() / "other");
  std::string stranger = platform::JoinPath(scratch.File("other"), HasSuffix(enginePath, ".exe") ? "sing-box.exe" : "sing-box");
  std::filesystem::copy_file(platform::PathFromUTF8(enginePath), platform::PathFromUTF8(stranger));
  struct TestCase {
    const char* name;
    bool atConnect;        // the record appears after the manager started
    std::string runs;      // what the recorded process runs
    std::string recorded;  // what the record says
    bool ended;
  };
  const TestCase cases[] = {
      {"engine at start", false, enginePath, enginePath, true},
      {"engine before a connect", true, enginePath, enginePath, true},
      {"another program", false, stranger, stranger, false},
      {"the id now runs something else", false, stranger, enginePath, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Script("serve\n");
    testing::LogCapture log;
    platform::ProcessOptions po;
    po.executable = tc.runs;
    po.args = {"hold"};
    auto left = platform::Process::Start(std::move(po));
    ASSERT_TRUE(left.has_value()) << left.error().Text();
    int pid = (*left)->Pid();
    std::filesystem::create_directories(platform::PathFromUTF8(RuntimeDir()));
    std::string record = platform::JoinPath(RuntimeDir(), "engine.pid");
    auto m = NewManager(Options());
    if (tc.atConnect) {
      EXPECT_TRUE(log.Matching("leftover").empty());
    }
    testing::WriteFile(record, std::to_string(pid) + "\n" + tc.recorded + "\n");
    if (!tc.atConnect) m = NewManager(Options());
    if (tc.atConnect) {
      ASSERT_FALSE(m->Connect(Token(), Request("one.example.invalid")));
    }
    auto lines = log.Matching("[singbox] ended a leftover engine of an earlier run (pid=" + std::to_string(pid) + ",");
    EXPECT_EQ(lines.size(), tc.ended ? 1u : 0u);
    if (tc.ended) {
      EXPECT_FALSE(platform::ProcessExecutablePath(pid).has_value());
      EXPECT_TRUE(Is((*left)->Wait(), platform::ErrExited));
    } else {
      EXPECT_TRUE(platform::ProcessExecutablePath(pid).has_value());
      (*left)->Kill();
    }
    if (!tc.atConnect) {
      EXPECT_FALSE(platform::FileExists(record));
    }
    m->Close();
    // The manager's own engine is recorded while it runs, and no longer.
    EXPECT_FALSE(platform::FileExists(record));
  }
}

// Liveness: the fake engine's delay test answers as a test tells it
// (DelayAnswer, or "delay MODE" in a run's script). The period and the
// re-check after a failure are an hour unless a test wants ticks, so that
// only the check of every connect and CheckLiveness start one.
class LivenessTest : public testing::EngineTest {
 protected:
  ManagerOptions LivenessOptions(Duration period = 1h, Duration retry = 1h) {
    ManagerOptions o = Options();
    o.LivenessPeriod = period;
    o.LivenessRetryPeriod = retry;
    o.LivenessTimeout = 750ms;
    return o;
  }
  // Connects and waits until the engine got the check that follows every
  // connect at once.
  void Connect(Manager& m, const ConnectConfig& c, EventReader& ev) {
    ASSERT_FALSE(m.Connect(Token(), c));
    ASSERT_TRUE(ev.state(StateConnected));
    ASSERT_TRUE(WaitForDelayTests(1)) << "no check after the connect";
  }
  // Asks for a check now and waits until the engine got it, the n-th in all.
  void Check(Manager& m, size_t n) {
    m.CheckLiveness("test");
    ASSERT_TRUE(WaitForDelayTests(n)) << DelayTests().size() << " delay tests";
  }
  // Whether run `run` of the fake has received a delay test.
  bool Checked(int run) const {
    auto tests = DelayTests();
    return std::any_of(tests.begin(), tests.end(),
                       [&](const std::string& l) { return HasPrefix(l, "run=" + std::to_string(run) + " "); });
  }
};

// A connect is checked at once, unasked; a requested check reaches the
// engine at once, in the engine's form, only while connected; a check in
// flight does not hold up a disconnect.
TEST_F(LivenessTest, ChecksAtConnectAndOnRequestOnlyWhileConnected) {
  Script("serve\n");
  auto m = NewManager(LivenessOptions());
  EventReader ev(m->Events());
  m->CheckLiveness("before any connect");
  ASSERT_NO_FATAL_FAILURE(Connect(*m, Request("one.example.invalid"), ev));
  EXPECT_EQ(DelayTests()[0], "run=1 tag=proxy url=https://127.0.0.1:9/generate_204?via=tunnel&n=1 timeout=750 "
                             "answer=ok");
  EXPECT_TRUE(logs.Matching("[liveness] check now:").empty());
  Check(*m, 2);
  ASSERT_TRUE(logs.WaitFor("[liveness] check now: test"));

  DelayAnswer("stall");
  Check(*m, 3);
  ASSERT_FALSE(m->Disconnect(Token::WithTimeout(Token(), 30s)));
  EXPECT_EQ(m->Snapshot().State, StateDisconnected);
  m->CheckLiveness("after the disconnect");
  ASSERT_FALSE(m->Close());
  EXPECT_EQ(DelayTests().size(), 3u);
  EXPECT_EQ(logs.Matching("[liveness] check now:").size(), 2u);
  EXPECT_TRUE(logs.Matching("[liveness] check 1/2 failed").empty()) << "a check cut short by the stop counted";
}

// Failed checks count only in a row: a failed, stalled or timed-out check
// followed by a good one changes nothing (and the good one is logged); two
// in a row kill the engine, report the dead tunnel and recover.
TEST_F(LivenessTest, OneFailedCheckIsForgivenTwoInARowRecoverTheTunnel) {
  Script("serve\n");
  sleeper.holdFrom = 1500ms;  // the reconnect back-off waits for Release()
  auto m = NewManager(LivenessOptions());
  EventReader ev(m->Events());
  ASSERT_NO_FATAL_FAILURE(Connect(*m, Request("one.example.invalid", true), ev));

  size_t n = 1, rounds = 0;
  for (const char* bad : {"fail", "stall", "timeout"}) {
    SCOPED_TRACE(bad);
    ++rounds;
    DelayAnswer(bad);
    Check(*m, ++n);
    ASSERT_TRUE(logs.WaitFor("[liveness] check 1/2 failed", 30s, rounds));
    DelayAnswer("ok");
    Check(*m, ++n);
    ASSERT_TRUE(logs.WaitFor("[liveness] traffic passes again after 1 failed check(s)", 30s, rounds));
  }
  for (auto& s : ev.Drain()) EXPECT_EQ(s.State, StateConnected) << EventReader::Describe(s);
  EXPECT_EQ(Runs().size(), 1u);

  DelayAnswer("fail");
  Check(*m, ++n);
  Check(*m, ++n);
  auto lost = ev.Next([](auto& s) { return s.State != StateConnected; });
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->State, StateError);
  EXPECT_EQ(lost->StatusText, StatusTunnelUnreachable);
  EXPECT_EQ(lost->Traffic.UploadBytesPerSec, 0);
  EXPECT_TRUE(m->Recovering());
  EXPECT_FALSE(testing::ProcessAlive(Runs()[0].pid));

  // The second engine passes the check of its attempt before it counts as
  // connected, and the next check waits a period.
  ASSERT_TRUE(sleeper.WaitHolds(1));
  DelayAnswer("ok");
  sleeper.Release();
  auto back = ev.Next([](auto& s) { return s.State != StateConnecting; });
  ASSERT_TRUE(back);
  EXPECT_EQ(back->State, StateConnected);
  EXPECT_EQ(back->StatusText, StatusConnected);
  ASSERT_EQ(Runs().size(), 2u);
  ASSERT_EQ(DelayTests().size(), n + 1);
  EXPECT_EQ(DelayTests().back().substr(0, 6), "run=2 ");
  Check(*m, n + 2);
  EXPECT_EQ(DelayTests().back().substr(0, 6), "run=2 ");
  EXPECT_EQ(m->Snapshot().State, StateConnected);
}

// After a failed check the next comes a re-check interval later by itself;
// after a passed one only a period later.
TEST_F(LivenessTest, ReCheckComesSoonAfterAFailureOnly) {
  Script("serve\n");
  auto o = LivenessOptions(1h, 30ms);
  o.LivenessFailureLimit = 3;
  auto m = NewManager(o);
  EventReader ev(m->Events());
  ASSERT_NO_FATAL_FAILURE(Connect(*m, Request("one.example.invalid"), ev));
  // Nothing marks a check that does not come: ten re-check intervals pass
  // without one.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(DelayTests().size(), 1u);

  DelayAnswer("fail");
  Check(*m, 2);
  // The period is an hour: the next two failures come by themselves.
  auto lost = ev.Next([](auto& s) { return s.State != StateConnected; });
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->StatusText, StatusTunnelUnreachable);
  EXPECT_EQ(DelayTests().size(), 4u);
  EXPECT_EQ(logs.Matching("[liveness] check now:").size(), 1u);
  ASSERT_TRUE(logs.WaitFor("[liveness] check 3/3 failed"));
}

// Checks come every period without being asked; a manual disconnect during
// the recovery that follows a dead tunnel ends it, whether the back-off
// waits, an attempt starts its engine, or that engine is being checked.
TEST_F(LivenessTest, DisconnectEndsTheRecovery) {
  enum class Stage { backoff, start, check };
  struct TestCase {
    const char* name;
    const char* later;  // script of the recovery's engine
    Stage at;
  };
  const TestCase cases[] = {
      {"during the back-off", "serve\n", Stage::backoff},
      {"during an attempt", "sleep 60000\nserve\n", Stage::start},
      {"during an attempt's check", "delay stall\nserve\n", Stage::check},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Script(std::string("[run 1]\ndelay fail\nserve\n[run *]\n") + tc.later);
    testing::RecordingSleep sleep;
    if (tc.at == Stage::backoff) sleep.holdFrom = 1500ms;
    auto o = LivenessOptions(50ms);
    o.Sleep = sleep.Func();
    o.PortWait = 60s;
    auto m = NewManager(o);
    EventReader ev(m->Events());
    ASSERT_FALSE(m->Connect(Token(), Request("one.example.invalid", true)));
    auto lost = ev.state(StateError);
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->StatusText, StatusTunnelUnreachable);
    EXPECT_GE(DelayTests().size(), 2u);
    switch (tc.at) {
      case Stage::backoff:
        ASSERT_TRUE(sleep.WaitHolds(1));
        break;
      case Stage::start:
        WaitForRuns(2);
        break;
      case Stage::check: {
        auto deadline = SteadyClock::now() + 30s;
        while (!Checked(2)) {
          ASSERT_LT(SteadyClock::now(), deadline) << "the attempt's engine got no check";
          std::this_thread::sleep_for(10ms);
        }
        // Up, but not yet connected: the recovery goes on.
        EXPECT_EQ(m->Snapshot().State, StateConnecting);
        EXPECT_TRUE(m->Recovering());
        break;
      }
    }

    ASSERT_FALSE(m->Disconnect(Token::WithTimeout(Token(), 30s)));
    auto final = m->Snapshot();
    EXPECT_EQ(final.State, StateDisconnected);
    EXPECT_EQ(final.StatusText, "Disconnected");
    EXPECT_FALSE(m->Recovering());
    ASSERT_FALSE(m->Close());
    ev.Ended();
    bool stopped = false;
    size_t connected = 0;  // times the state became "connected"
    for (size_t i = 0; i < ev.seen.size(); ++i) {
      const auto& s = ev.seen[i];
      connected += s.State == StateConnected && (i == 0 || ev.seen[i - 1].State != StateConnected);
      if (s.State == StateDisconnecting) stopped = true;
      if (stopped) {
        EXPECT_TRUE(s.State == StateDisconnecting || s.State == StateDisconnected) << EventReader::Describe(s);
      }
    }
    EXPECT_EQ(connected, 1u) << "only the first engine was ever connected";
    EXPECT_EQ(Runs().size(), tc.at == Stage::backoff ? 1u : 2u);
    for (const auto& r : Runs()) EXPECT_FALSE(testing::ProcessAlive(r.pid));
  }
}

// A server that is down lets the engine start but carries nothing. The
// connect's check and the quick re-check show the loss; every attempt of
// the recovery on that link then fails its check without ever showing
// "connected", counts towards failing over, and is followed by the
// back-off; the next link carries traffic. The recovery lasts until then.
TEST_F(LivenessTest, DeadServerFailsOverToTheNextLink) {
  // Runs 1 to 3 go to the dead link, run 4 to the next one.
  Script("[run 1]\ndelay fail\nserve\n[run 2]\ndelay fail\nserve\n[run 3]\ndelay fail\nserve\n[run *]\nserve\n");
  sleeper.holdFrom = 1500ms;  // every back-off waits for ReleaseOne()
  auto m = NewManager(LivenessOptions(1h, 20ms));
  EventReader ev(m->Events());
  ConnectConfig c = Request("one.example.invalid", true);
  c.FailoverVLESSURIs = {Link("two.example.invalid")};
  c.FailoverAfter = 2;
  ASSERT_FALSE(m->Connect(Token(), c));
  auto lost = ev.state(StateError);
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->StatusText, StatusTunnelUnreachable);
  EXPECT_EQ(DelayTests().size(), 2u);

  // Two failed attempts on the dead link, then the next link.
  for (size_t hold = 1; hold <= 3; ++hold) {
    SCOPED_TRACE("back-off " + std::to_string(hold));
    ASSERT_TRUE(sleeper.WaitHolds(hold));
    EXPECT_TRUE(m->Recovering());
    EXPECT_EQ(m->Snapshot().State, StateError);
    ASSERT_TRUE(sleeper.ReleaseOne());
    auto attempt = ev.Next([](auto&) { return true; });
    ASSERT_TRUE(attempt);
    EXPECT_EQ(attempt->State, StateConnecting);
    auto outcome = ev.Next([](auto&) { return true; });
    ASSERT_TRUE(outcome);
    if (hold < 3) {
      EXPECT_EQ(outcome->State, StateError);
      EXPECT_EQ(outcome->StatusText,
                "Connection failed: [unknown] no traffic passes through the tunnel: the engine's delay test failed "
                "(status 503)");
      EXPECT_FALSE(testing::ProcessAlive(Runs().back().pid));
    } else {
      EXPECT_EQ(outcome->State, StateConnected);
      EXPECT_FALSE(m->Recovering());
    }
  }
  auto started = Runs();
  ASSERT_EQ(started.size(), 4u);
  EXPECT_EQ(started[1].server, "one.example.invalid");
  EXPECT_EQ(started[2].server, "one.example.invalid");
  EXPECT_EQ(started[3].server, "two.example.invalid");
  EXPECT_TRUE(Checked(4));
  // The back-off as after any failed attempt, starting again on the switch.
  auto backoff = sleeper.DelaysFrom(1500ms);
  ASSERT_EQ(backoff.size(), 3u);
  EXPECT_TRUE(Within(backoff[0], 10s, 0.2)) << backoff[0].count();
  EXPECT_TRUE(Within(backoff[1], 20s, 0.2)) << backoff[1].count();
  EXPECT_TRUE(Within(backoff[2], 10s, 0.2)) << backoff[2].count();
  EXPECT_EQ(logs.Matching("[reconnect] attempt=1 failed using candidate=1/2: no traffic passes through the tunnel")
                .size(),
            1u);
  EXPECT_TRUE(logs.WaitFor("[reconnect] switching to failover candidate 2/2 after 2 consecutive failures"));
  std::string log = TunnelLog();
  size_t stops = 0;
  for (size_t at = 0; (at = log.find("[stop] tunnel check failed", at)) != std::string::npos; ++at) ++stops;
  EXPECT_EQ(stops, 2u);
}

// Checks turned off in the request: none runs, on request or by the period.
TEST_F(LivenessTest, ChecksTurnedOffInTheRequest) {
  Script("serve\n");
  auto m = NewManager(LivenessOptions(20ms));
  EventReader ev(m->Events());
  ConnectConfig c = Request("one.example.invalid");
  c.LivenessChecks = false;
  ASSERT_FALSE(m->Connect(Token(), c));
  m->CheckLiveness("test");
  // Traffic polls come every 50 ms: ten of them span many periods.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(ev.Next([](auto& s) { return s.Traffic.TotalUploadBytes > 0; }));
  EXPECT_TRUE(DelayTests().empty());
  EXPECT_TRUE(logs.Matching("[liveness]").empty());
  EXPECT_EQ(m->Snapshot().State, StateConnected);
}

TEST(ManagerRulesTest, ProductDefaults) {
  ManagerOptions o;
  struct Row {
    const char* name;
    Duration got, want;
  };
  const Row rows[] = {
      {"start budget", o.StartBudget, 45s},
      {"port wait", o.PortWait, 5s},
      {"warm-up check", o.WarmupCheckTimeout, 1500ms},
      {"control API ready limit", o.ClashReadyLimit, 1500ms},
      {"retry step", o.RetryDelayStep, 450ms},
      {"interface conflict retry", o.TunConflictRetryDelay, 750ms},
      {"cool-down", o.TunCooldown, 1100ms},
      {"reconnect attempt", o.ReconnectAttemptBudget, 20s},
      {"close", o.CloseBudget, 3s},
      {"poll interval", o.PollInterval, 1s},
      {"port dial", o.Readiness.PortDialTimeout, 200ms},
      {"port poll", o.Readiness.PortPollInterval, 150ms},
      {"control API poll", o.Readiness.ClashPollInterval, 180ms},
      {"control API request", o.Readiness.ClashRequestTimeout, 1200ms},
      {"terminate wait", o.Readiness.TerminateWait, 1500ms},
      {"raw probe", o.Probes.RawProbeTimeout, 1200ms},
      {"DNS connect", o.Probes.DNSConnectTimeout, 3s},
      {"DNS lookup", o.Probes.DNSLookupTimeout, 1200ms},
      {"after-disconnect check", o.Probes.AfterDisconnectTimeout, 1500ms},
      {"read request", ClashReadOptions{}.RequestTimeout, 1200ms},
      {"liveness period", o.LivenessPeriod, 30s},
      {"liveness check", o.LivenessTimeout, 5s},
      {"liveness re-check after a failure", o.LivenessRetryPeriod, 5s},
  };
  for (const auto& r : rows) EXPECT_EQ(r.got, r.want) << r.name;
  EXPECT_EQ(o.StartAttempts, 4);
  EXPECT_EQ(o.PollFailureLimit, 8);
  EXPECT_EQ(o.LivenessFailureLimit, 2);
  EXPECT_EQ(o.LivenessURL, "https://www.gstatic.com/generate_204");
  EXPECT_TRUE(ConnectConfig{}.LivenessChecks);
  EXPECT_EQ(o.Probes.RawProbe, (std::vector<std::string>{"1.1.1.1:443", "8.8.8.8:443"}));
  EXPECT_EQ(o.Probes.DNSServers, (std::vector<std::string>{"1.1.1.1:53", "8.8.8.8:53"}));
  EXPECT_EQ(o.Probes.AfterDisconnect, (std::vector<std::string>{"1.1.1.1:443", "8.8.8.8:53"}));
  EXPECT_EQ(o.Probes.DNSProbeDomain, "example.com");
  EXPECT_FALSE(o.Sleep);
  EXPECT_FALSE(o.NetworkCheck);
  EXPECT_TRUE(o.RuntimeDir.empty());
  EXPECT_FALSE(o.ProgramPath.has_value());
}

TEST(ManagerRulesTest, PollFailuresDeclareSilenceAtTheLimitInARow) {
  struct TestCase {
    const char* reads;  // f: failed read, s: good read
    int limit;
    int declaredAt;     // index of the read that declares silence, -1 for none
  };
  const TestCase cases[] = {
      {"fffffff", 8, -1},
      {"ffffffff", 8, 7},
      {"fffffffsfffffff", 8, -1},
      {"fffffffsffffffff", 8, 15},
      {"f", 1, 0},
      {"sf", 0, 1},  // a limit under 1 still declares
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.reads);
    PollFailures p(tc.limit);
    int declared = -1;
    std::string_view reads = tc.reads;
    for (size_t i = 0; i < reads.size() && declared < 0; ++i) {
      if (reads[i] == 's') {
        p.Succeeded();
      } else if (p.Failed()) {
        declared = static_cast<int>(i);
      }
    }
    EXPECT_EQ(declared, tc.declaredAt);
  }
}

TEST(ManagerRulesTest, ReadFiguresMergeIntoTheSnapshot) {
  struct TestCase {
    const char* name;
    ClashTrafficStats read;
    TrafficStats want;
    bool any;
  };
  const TrafficStats before{10, 20, 300, 400};
  const TestCase cases[] = {
      {"all reported", {1, 2, 3, 4}, {3, 4, 1, 2}, true},
      {"zeros count", {0, 0, 0, 0}, {0, 0, 0, 0}, true},
      {"nothing reported", {-1, -1, -1, -1}, before, false},
      {"rates only", {-1, -1, 5, 6}, {5, 6, 300, 400}, true},
      {"totals only", {7, 8, -1, -1}, {10, 20, 7, 8}, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TrafficStats t = before;
    EXPECT_EQ(ApplyTrafficFigures(t, tc.read), tc.any);
    EXPECT_EQ(t.UploadBytesPerSec, tc.want.UploadBytesPerSec);
    EXPECT_EQ(t.DownloadBytesPerSec, tc.want.DownloadBytesPerSec);
    EXPECT_EQ(t.TotalUploadBytes, tc.want.TotalUploadBytes);
    EXPECT_EQ(t.TotalDownloadBytes, tc.want.TotalDownloadBytes);
  }
}

TEST(ManagerRulesTest, RetryAndConflictDetection) {
  struct TestCase {
    const char* text;
    bool retry, conflict;
  };
  const TestCase cases[] = {
      {"sing-box failed to start listening: port 5 did not become available within 5s", true, false},
      {"listen tcp 127.0.0.1:5: bind: Address already in use", true, false},
      {"Only one usage of each socket address (protocol/network address/port) is normally permitted", true, false},
      {"configure tun interface: Cannot create a file when that file already exists.", true, true},
      {"open interface take too much time to finish!", true, true},
      {"A device attached to the system is not functioning.", true, true},
      {"tun mode requires elevated permissions: run QuarloTun as administrator/root", false, false},
      {"sing-box process exited prematurely: exit status 1", false, false},
      {"   ", false, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    EXPECT_EQ(shouldRetrySingboxStart(Error(tc.text)), tc.retry);
    EXPECT_EQ(isTunInterfaceConflictError(Error(tc.text)), tc.conflict);
  }
  EXPECT_FALSE(shouldRetrySingboxStart(Error()));
}

TEST(ManagerRulesTest, ReconnectCandidates) {
  EXPECT_EQ(buildReconnectCandidates(" a ", {"b", " a", "", "c ", "b"}),
            (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(buildReconnectCandidates("a", {}), std::vector<std::string>{"a"});
  EXPECT_EQ(buildReconnectCandidates(" ", {" ", ""}), std::vector<std::string>{" "});
  EXPECT_EQ(buildReconnectCandidates("", {"b"}), std::vector<std::string>{"b"});
}

TEST(ManagerRulesTest, ReconnectDelay) {
  struct TestCase {
    Duration base;
    std::vector<Duration> want;  // attempts 1 to 7
  };
  const TestCase cases[] = {
      {0s, {10s, 20s, 40s, 60s, 60s, 60s, 60s}},
      {-5s, {10s, 20s, 40s, 60s, 60s, 60s, 60s}},
      {1s, {2s, 4s, 8s, 16s, 32s, 60s, 60s}},
      {5s, {5s, 10s, 20s, 40s, 60s, 60s, 60s}},
      {Duration::max(), {60s, 60s, 60s, 60s, 60s, 60s, 60s}},
  };
  for (const auto& tc : cases) {
    for (int attempt = 1; attempt <= 7; ++attempt) {
      EXPECT_EQ(nextReconnectDelay(tc.base, attempt, nullptr), tc.want[attempt - 1])
          << tc.base.count() << " attempt " << attempt;
    }
  }
  EXPECT_EQ(nextReconnectDelay(10s, 0, nullptr), 10s);
  std::mt19937_64 rng(7);
  Duration lo = Duration::max(), hi = Duration::min();
  for (int i = 0; i < 2000; ++i) {
    Duration d = nextReconnectDelay(10s, 1, &rng);
    lo = std::min(lo, d);
    hi = std::max(hi, d);
    ASSERT_TRUE(Within(d, 10s, 0.2)) << d.count();
    ASSERT_TRUE(Within(nextReconnectDelay(0s, 9, &rng), 60s, 0.2));
  }
  // The jitter spreads over most of its range.
  EXPECT_LT(lo, 8500ms);
  EXPECT_GT(hi, 11500ms);
  // It is a fifth of the delay reached, not of the base.
  lo = Duration::max();
  hi = Duration::min();
  for (int i = 0; i < 2000; ++i) {
    Duration d = nextReconnectDelay(10s, 3, &rng);
    lo = std::min(lo, d);
    hi = std::max(hi, d);
    ASSERT_TRUE(Within(d, 40s, 0.2)) << d.count();
  }
  EXPECT_LT(lo, 34s);
  EXPECT_GT(hi, 46s);
}

}  // namespace
}  // namespace quarlo::vpn::singbox
