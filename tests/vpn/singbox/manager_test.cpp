#include "vpn/singbox/manager.h"

#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <thread>

#include "platform/files.h"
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
void killProcess(int pid) {
  HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  ASSERT_NE(h, nullptr);
  TerminateProcess(h, 1);
  CloseHandle(h);
}
bool processAlive(int pid) {
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return false;
  DWORD code = 0;
  bool alive = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
  CloseHandle(h);
  return alive;
}
#else
void killProcess(int pid) { ASSERT_EQ(::kill(pid, SIGKILL), 0); }
bool processAlive(int pid) { return ::kill(pid, 0) == 0; }
#endif

}  // namespace testing

namespace {

using testing::eventReader;
using testing::link;
using testing::request;

bool within(Duration d, Duration want, double fraction) {
  auto slack = std::chrono::duration_cast<Duration>(want * fraction);
  return d >= want - slack && d <= want + slack;
}

class ManagerTest : public testing::engineTest {};

TEST_F(ManagerTest, FreshManagerAndCallsItRefuses) {
  auto m = NewManager(options());
  auto events = m->Events();
  auto first = events->TryReceive();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->State, StateDisconnected);
  EXPECT_EQ(first->StatusText, "Disconnected");
  EXPECT_EQ(m->Snapshot().StatusText, "Disconnected");

  Error err = m->Disconnect(Token());
  EXPECT_TRUE(is(err, ErrNotConnected));
  EXPECT_EQ(err.Text(), "vpn is not connected");
  ConnectConfig blank;
  blank.VLESSURI = " \t";
  EXPECT_EQ(m->Connect(Token(), blank).Text(), "empty vless URI");

  EXPECT_FALSE(m->Close());
  EXPECT_FALSE(m->Close());
  EXPECT_EQ(m->Connect(Token(), request("one.example.invalid")).Text(), "vpn manager is closed");
  EXPECT_EQ(m->Connect(Token(), blank).Text(), "empty vless URI");
  // Nothing more was published, and the stream has ended.
  EXPECT_FALSE(events->Receive(Token::WithTimeout(Token(), 5s)).has_value());
  EXPECT_TRUE(events->Closed());
  EXPECT_TRUE(runs().empty());
}

// The main path: start, figures from the control API, a requested stop, the
// next start on the next interface name after the cool-down, and Close.
TEST_F(ManagerTest, ConnectsPublishesTrafficDisconnectsAndReconnectsOnTheNextName) {
  script("interval 50\nserve\n");
  auto m = NewManager(options());
  eventReader ev(m->Events());
  ASSERT_FALSE(m->Connect(Token(), request("one.example.invalid")));

  ASSERT_TRUE(ev.next([](auto& s) { return s.State == StateConnecting; }));
  EXPECT_EQ(ev.seen.back().StatusText, "Выстраиваем туннель...");
  ASSERT_TRUE(ev.state(StateConnected));
  EXPECT_EQ(ev.seen.back().StatusText, "Подключено");

  auto started = runs();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].iface, "QuarloTun");
  EXPECT_EQ(started[0].address, "172.19.0.1/30");
  EXPECT_EQ(started[0].args, "run,-c," + platform::JoinPath(runtimeDir(), "active-config.json"));
  EXPECT_EQ(std::filesystem::path(platform::PathFromUTF8(started[0].cwd)).lexically_normal(),
            std::filesystem::path(platform::PathFromUTF8(runtimeDir())).lexically_normal());

  // The fake answers only with the run's secret, so figures prove the Bearer token too.
  auto traffic = ev.next([](auto& s) { return s.Traffic.TotalUploadBytes > 0 && s.Traffic.UploadBytesPerSec > 0; });
  ASSERT_TRUE(traffic);
  EXPECT_EQ(traffic->State, StateConnected);
  EXPECT_EQ(traffic->StatusText, "Подключено");
  EXPECT_EQ(traffic->Traffic.UploadBytesPerSec, 1000);
  EXPECT_EQ(traffic->Traffic.DownloadBytesPerSec, 2000);
  auto later = ev.next([&](auto& s) { return s.Traffic.TotalUploadBytes > traffic->Traffic.TotalUploadBytes; });
  ASSERT_TRUE(later);
  EXPECT_GT(later->Traffic.TotalDownloadBytes, traffic->Traffic.TotalDownloadBytes);

  EXPECT_TRUE(is(m->Connect(Token(), request("one.example.invalid")), ErrAlreadyConnected));

  ASSERT_FALSE(m->Disconnect(Token()));
  auto stopping = ev.state(StateDisconnecting);
  ASSERT_TRUE(stopping);
  EXPECT_EQ(stopping->StatusText, "Disconnecting...");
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
  EXPECT_FALSE(testing::processAlive(started[0].pid));

  std::string log = tunnelLog();
  EXPECT_NE(log.find("[start] interface=QuarloTun api_port=" + std::to_string(started[0].port) + " ==="),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[stop] manual=true closed=false ==="), std::string::npos) << log;

  // Right after a stop the next start waits out the cool-down, and takes
  // the next name: the old adapter may linger.
  ASSERT_FALSE(m->Connect(Token(), request("one.example.invalid")));
  auto waits = logs.matching("[singbox] waiting ");
  ASSERT_EQ(waits.size(), 1u);
  std::smatch ms;
  ASSERT_TRUE(std::regex_search(waits[0], ms, std::regex(R"(waiting (\d+)ms before next TUN startup on Windows)")))
      << waits[0];
  auto delays = sleeper.delays();
  ASSERT_EQ(delays.size(), 1u);
  EXPECT_GT(delays[0], Duration::zero());
  EXPECT_LE(delays[0], 1100ms);
  EXPECT_EQ(std::stoll(ms[1]), std::llround(std::chrono::duration<double, std::milli>(delays[0]).count()));
  started = runs();
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[1].iface, "QuarloTun2");
  EXPECT_EQ(started[1].address, "172.19.2.1/30");

  // Close stops the engine and then ends the stream.
  ASSERT_FALSE(m->Close());
  ASSERT_TRUE(ev.state(StateDisconnected));
  EXPECT_TRUE(ev.ended());
  EXPECT_NE(tunnelLog().find("[stop] manual=true closed=true ==="), std::string::npos);
  EXPECT_FALSE(testing::processAlive(started[1].pid));
}

TEST_F(ManagerTest, FailedNetworkCheckShowsInTheFinalStatus) {
  script("serve\n");
  auto o = options();
  o.Probes.AfterDisconnect = {testing::refusedAddr(), testing::refusedAddr()};
  auto m = NewManager(o);
  eventReader ev(m->Events());
  ASSERT_FALSE(m->Connect(Token(), request("one.example.invalid")));
  ASSERT_TRUE(ev.next([](auto& s) { return s.Traffic.TotalUploadBytes > 0; }));
  ASSERT_FALSE(m->Disconnect(Token()));
  auto final = ev.next([](auto& s) { return s.StatusText == "Disconnected (network check failed)"; });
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
  struct testCase {
    const char* name;
    std::string script;
    Duration portWait;
    std::string wantErr;  // "" for a start that succeeds in the end
    std::vector<std::string> wantNames;
    std::vector<Duration> wantDelays;
  };
  const testCase cases[] = {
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
    script(tc.script);
    testing::recordingSleep sleep;
    auto o = options();
    o.PortWait = tc.portWait;
    o.Sleep = sleep.func();
    auto m = NewManager(o);
    eventReader ev(m->Events());
    Error err = m->Connect(Token(), request("one.example.invalid"));

    auto attempts = startMarkers();
    std::vector<std::string> names;
    for (auto& [name, port] : attempts) names.push_back(name);
    EXPECT_EQ(names, tc.wantNames);
    EXPECT_EQ(sleep.delays(), tc.wantDelays);
    for (size_t i = 1; i < attempts.size(); ++i) EXPECT_NE(attempts[i].second, attempts[i - 1].second);
    if (tc.wantErr.empty()) {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(m->Snapshot().State, StateConnected);
      auto retried = logs.matching("[singbox] startup attempt 1/4 failed (interface=QuarloTun), retrying in 750ms "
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
    for (auto& r : runs()) EXPECT_FALSE(testing::processAlive(r.pid)) << r.pid;
  }
}

TEST_F(ManagerTest, EngineMissingItsPinIsNotStarted) {
  script("serve\n");
  testing::writeFile(platform::JoinPath(binDir(), "sing-box.sha256"), std::string(64, 'a') + "\n");
  auto m = NewManager(options());
  Error err = m->Connect(Token(), request("one.example.invalid"));
  EXPECT_TRUE(HasPrefix(err.Text(), "sing-box binary is missing or failed trust checks: ")) << err.Text();
  EXPECT_EQ(m->Snapshot().StatusText,
            "Connection failed: [singbox_not_found] sing-box.exe not found or failed integrity checks. Place "
            "sing-box.exe and sing-box.sha256 next to quarlovpn.exe.");
  EXPECT_TRUE(runs().empty());
  // No configuration is left for an engine that failed its pin.
  EXPECT_FALSE(platform::FileExists(platform::JoinPath(runtimeDir(), "active-config.json")));
}

// An engine killed from outside is reported with the best line of its
// output and, with auto-reconnect, started again after the back-off.
TEST_F(ManagerTest, EngineKilledFromOutsideIsReportedAndReconnected) {
  script(
      "[run 1]\nserve\nerr ERROR[0003] connection: open outbound connection: dial tcp: i/o timeout\nwait\n"
      "[run *]\nserve\n");
  auto m = NewManager(options());
  eventReader ev(m->Events());
  ASSERT_FALSE(m->Connect(Token(), request("one.example.invalid", /*autoReconnect=*/true)));
  auto traffic = ev.next([](auto& s) { return s.Traffic.TotalUploadBytes > 0 && s.Traffic.UploadBytesPerSec > 0; });
  ASSERT_TRUE(traffic);

  testing::killProcess(runs()[0].pid);
  auto lost = ev.state(StateError);
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->StatusText, "Connection lost: [timeout] Network timeout while establishing the tunnel.");
  EXPECT_EQ(lost->Traffic.UploadBytesPerSec, 0);
  EXPECT_EQ(lost->Traffic.DownloadBytesPerSec, 0);
  EXPECT_GE(lost->Traffic.TotalUploadBytes, traffic->Traffic.TotalUploadBytes);

  ASSERT_TRUE(ev.state(StateConnecting));
  ASSERT_TRUE(ev.state(StateConnected));
  auto backoff = sleeper.delaysFrom(1500ms);
  ASSERT_EQ(backoff.size(), 1u);
  EXPECT_TRUE(within(backoff[0], 10s, 0.2)) << backoff[0].count();
  ASSERT_EQ(runs().size(), 2u);
  EXPECT_EQ(runs()[1].iface, "QuarloTun2");
  EXPECT_NE(tunnelLog().find("[exit] err="), std::string::npos);
}

// The reconnect loop walks the candidates: FailoverAfter failures on each,
// the back-off starting again on every switch; a single link never switches.
TEST_F(ManagerTest, ReconnectFailover) {
  struct testCase {
    const char* name;
    std::vector<std::string> failovers;
    int failoverAfter;
    std::vector<std::string> wantServers;  // of the reconnect attempts
    std::vector<Duration> wantBackoff;
    std::vector<std::string> wantSwitches;
  };
  const testCase cases[] = {
      {"three links",
       {link("two.example.invalid"), " " + link("three.example.invalid"), link("one.example.invalid"), ""},
       2,
       {"one", "one", "two", "two", "three", "three", "one"},
       {2s, 4s, 2s, 4s, 2s, 4s, 2s},
       {"[reconnect] switching to failover candidate 2/3 after 2 consecutive failures",
        "[reconnect] switching to failover candidate 3/3 after 2 consecutive failures",
        "[reconnect] switching to failover candidate 1/3 after 2 consecutive failures"}},
      {"single link", {}, 1, {"one", "one", "one", "one"}, {2s, 4s, 8s, 16s}, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The first engine dies after a while; every later one at once.
    script("[run 1]\nserve\nsleep 500\nexit 1\n[run *]\nexit 1\n");
    testing::recordingSleep sleep;
    testing::logCapture log;
    auto o = options();
    o.Sleep = sleep.func();
    auto m = NewManager(o);
    eventReader ev(m->Events());
    ConnectConfig c = request("one.example.invalid", true);
    c.FailoverVLESSURIs = tc.failovers;
    c.FailoverAfter = tc.failoverAfter;
    c.ReconnectInterval = 1s;  // raised to the 2 s floor
    ASSERT_FALSE(m->Connect(Token(), c));
    auto lost = ev.state(StateError);
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->StatusText, "Connection lost: [unknown] sing-box exited with code 1");
    for (size_t i = 0; i < tc.wantServers.size(); ++i) {
      ASSERT_TRUE(ev.next([](auto& s) { return HasPrefix(s.StatusText, "Connection failed: "); }));
    }
    ASSERT_FALSE(m->Disconnect(Token()));
    ASSERT_FALSE(m->Close());

    auto started = runs();
    ASSERT_GT(started.size(), tc.wantServers.size());
    for (size_t i = 0; i < tc.wantServers.size(); ++i) {
      EXPECT_EQ(started[i + 1].server, tc.wantServers[i] + ".example.invalid") << "attempt " << i + 1;
    }
    auto backoff = sleep.delaysFrom(1500ms);
    ASSERT_GE(backoff.size(), tc.wantBackoff.size());
    for (size_t i = 0; i < tc.wantBackoff.size(); ++i) {
      EXPECT_TRUE(within(backoff[i], tc.wantBackoff[i], 0.2)) << "delay " << i << ": " << backoff[i].count();
    }
    auto switches = log.matching("[reconnect] switching");
    ASSERT_GE(switches.size(), tc.wantSwitches.size());
    for (size_t i = 0; i < tc.wantSwitches.size(); ++i) {
      EXPECT_NE(switches[i].find(tc.wantSwitches[i]), std::string::npos) << switches[i];
    }
    if (tc.wantSwitches.empty()) {
      EXPECT_TRUE(switches.empty());
    }
    auto failures = log.matching("[reconnect] attempt=1 failed using candidate=1/");
    ASSERT_FALSE(failures.empty());
    // The link's user id never reaches the log.
    for (auto& line : log.lines()) EXPECT_EQ(line.find("11111111-2222"), std::string::npos) << line;
  }
}

TEST_F(ManagerTest, DisconnectWhileTheReconnectLoopSleeps) {
  script("[run 1]\nserve\nsleep 500\nexit 1\n[run *]\nserve\n");
  sleeper.holdFrom = 1500ms;  // reconnect delays wait; cool-downs do not
  auto m = NewManager(options());
  eventReader ev(m->Events());
  ASSERT_FALSE(m->Connect(Token(), request("one.example.invalid", true)));
  ASSERT_TRUE(ev.state(StateError));
  ASSERT_TRUE(sleeper.held().Wait(Token::WithTimeout(Token(), 30s)));

  ASSERT_FALSE(m->Disconnect(Token()));
  ASSERT_TRUE(ev.state(StateDisconnecting));
  auto final = ev.state(StateDisconnected);
  ASSERT_TRUE(final);
  EXPECT_EQ(final->StatusText, "Disconnected");
  // Close joins the loop: it ended without starting anything.
  ASSERT_FALSE(m->Close());
  for (auto& s : ev.drain()) EXPECT_NE(s.State, StateConnecting) << eventReader::describe(s);
  EXPECT_EQ(runs().size(), 1u);
}

TEST_F(ManagerTest, ReconnectLoopEndsWhenConnectedByHand) {
  script("[run 1]\nserve\nsleep 500\nexit 1\n[run *]\nserve\n");
  sleeper.holdFrom = 1500ms;
  auto m = NewManager(options());
  eventReader ev(m->Events());
  ASSERT_FALSE(m->Connect(Token(), request("one.example.invalid", true)));
  ASSERT_TRUE(ev.state(StateError));
  ASSERT_TRUE(sleeper.held().Wait(Token::WithTimeout(Token(), 30s)));

  ASSERT_FALSE(m->Connect(Token(), request("one.example.invalid", true)));
  sleeper.release();
  // The loop's own connect meets "already connected" and ends; the manual
  // connection stays up.
  ASSERT_FALSE(m->Close());
  EXPECT_EQ(runs().size(), 2u);
  EXPECT_TRUE(logs.matching("[reconnect] attempt=").empty());
}

TEST_F(ManagerTest, DisconnectWhileConnectingAbandonsTheStart) {
  script("wait\n");
  auto o = options();
  o.PortWait = 30s;
  auto m = NewManager(o);
  eventReader ev(m->Events());
  Error connectErr;
  std::thread connecting([&] { connectErr = m->Connect(Token(), request("one.example.invalid")); });
  ASSERT_TRUE(ev.state(StateConnecting));
  waitForRuns(1);

  auto start = SteadyClock::now();
  ASSERT_FALSE(m->Disconnect(Token()));
  connecting.join();
  EXPECT_LT(SteadyClock::now() - start, 10s);
  EXPECT_TRUE(is(connectErr, ErrCanceled)) << connectErr.Text();
  EXPECT_FALSE(testing::processAlive(runs()[0].pid));
  ASSERT_TRUE(ev.state(StateDisconnected));
  EXPECT_EQ(m->Snapshot().State, StateDisconnected);
  for (auto& s : ev.drain()) EXPECT_EQ(s.State, StateDisconnected) << eventReader::describe(s);
  for (auto& s : ev.seen) {
    EXPECT_NE(s.State, StateConnected);
    EXPECT_NE(s.State, StateError);
  }
}

// An engine whose port opened counts as started even when it dies during
// the control API check; the check must leave the exit to the supervisor.
TEST_F(ManagerTest, ExitSeenByTheReadinessCheckStillReachesTheSupervisor) {
  // Stalled before serving: the port opens, the API never answers.
  script("stall\nserve\nsleep 1000\nexit 1\n");
  auto o = options();
  o.Readiness.ClashRequestTimeout = 100ms;
  o.WarmupCheckTimeout = 10s;
  o.ClashReadyLimit = 10s;
  auto m = NewManager(o);
  eventReader ev(m->Events());
  ASSERT_FALSE(m->Connect(Token(), request("one.example.invalid")));
  EXPECT_EQ(logs.matching("[singbox] local control API is not ready yet (non-blocking): sing-box process exited "
                          "while waiting for clash api: exit status 1")
                .size(),
            1u);
  ASSERT_TRUE(ev.state(StateConnected));
  auto lost = ev.state(StateError);
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->StatusText, "Connection lost: [unknown] sing-box exited with code 1");
}

TEST_F(ManagerTest, SilentControlAPIDeclaresTheConnectionLost) {
  script("[run 1]\nserve\nsleep 1000\nsilence\nwait\n");
  auto o = options();
  o.PollInterval = 30ms;
  o.Readiness.ClashRequestTimeout = 200ms;
  auto m = NewManager(o);
  eventReader ev(m->Events());
  ASSERT_FALSE(m->Connect(Token(), request("one.example.invalid")));
  ASSERT_TRUE(ev.next([](auto& s) { return s.Traffic.TotalUploadBytes > 0; }));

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
  EXPECT_TRUE(HasPrefix(exited->StatusText, "Connection lost: [unknown] sing-box exited with code "))
      << exited->StatusText;
  EXPECT_EQ(exited->Traffic.TotalUploadBytes, before.Traffic.TotalUploadBytes);
  EXPECT_FALSE(testing::processAlive(runs()[0].pid));
}

TEST_F(ManagerTest, SlowConsumerKeepsTheNewest32) {
  script("serve\n");
  auto o = options();
  o.PollInterval = 5ms;
  auto m = NewManager(o);
  ASSERT_FALSE(m->Connect(Token(), request("one.example.invalid")));
  // Wait (without reading the queue) until far more than 32 changes happened.
  auto deadline = SteadyClock::now() + 30s;
  while (m->Snapshot().Traffic.TotalUploadBytes < 50 * 4096) {
    ASSERT_LT(SteadyClock::now(), deadline);
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_FALSE(m->Disconnect(Token()));

  eventReader ev(m->Events());
  auto queued = ev.drain();
  ASSERT_EQ(queued.size(), EventQueueCapacity);
  EXPECT_EQ(queued.front().State, StateConnected);  // the oldest ones went
  EXPECT_EQ(queued.back().StatusText, m->Snapshot().StatusText);
  EXPECT_EQ(queued.back().UpdatedAt, m->Snapshot().UpdatedAt);
  for (size_t i = 1; i < queued.size(); ++i) EXPECT_LE(queued[i - 1].UpdatedAt, queued[i].UpdatedAt);
}

TEST(ManagerRulesTest, RetryAndConflictDetection) {
  struct testCase {
    const char* text;
    bool retry, conflict;
  };
  const testCase cases[] = {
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
  struct testCase {
    Duration base;
    std::vector<Duration> want;  // attempts 1 to 7
  };
  const testCase cases[] = {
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
    ASSERT_TRUE(within(d, 10s, 0.2)) << d.count();
    ASSERT_TRUE(within(nextReconnectDelay(0s, 9, &rng), 60s, 0.2));
  }
  // The jitter spreads over most of its range.
  EXPECT_LT(lo, 8500ms);
  EXPECT_GT(hi, 11500ms);
}

}  // namespace
}  // namespace quarlo::vpn::singbox
