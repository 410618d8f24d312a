/*
 * Tests that the VPN coordinator builds each connect configuration correctly and that it drives
 * the engine manager and network guard in the right order. A configuration comes from a stored
 * link or subscription list, or from a profile fetched from the service, and it may be reshaped by
 * a server override and by the shared settings. The fixture creates coordinators through fake
 * manager and guard factories and remembers each one so TearDown can close it. The fetch tests
 * pair a real HTTP client with a fake service, and the last two tests use the system's own guard
 * or the real manager running a fake engine.
 */
#include "core/coordinator.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/text.h"
#include "core/coordinator_fakes.h"
#include "vpn/connection.h"

namespace quarlo::core {
namespace {

using testfakes::FakeEngine;
using testfakes::FakeGuard;
using testfakes::FakeGuards;
using testfakes::FakeManager;
using testfakes::FakeManagers;
using testfakes::FakeService;

// Every link shares this user id, so expected links differ only in their authority and query.
constexpr const char* kUUID = "0b9e6d4c-8f9a-4c1e-9d2b-3a4f5e6d7c8b";

// The default query lists security, sni and pbk in that order. A rewritten link comes back with
// its parameters sorted, so expected rewritten links start with pbk instead.
std::string Vless(const std::string& authority, const std::string& rest = "?security=reality&sni=a.com&pbk=KEY") {
  return std::string("vless://") + kUUID + "@" + authority + rest;
}

// A port of 0 means the override names no port, and the link's own port is then kept. The id is
// trimmed before it is sent, as the fetch test shows with " s 1 ".
ServerOverride ServerAt(std::string host, int32_t port = 0, std::string id = "") {
  ServerOverride o;
  o.ServerID = std::move(id);
  o.Host = std::move(host);
  o.Port = port;
  return o;
}

// The settings start from the defaults, so only the two reconnect fields differ between cases.
quarlo::settings::Settings MakeConnectionSettings(bool autoReconnect, int intervalSecs) {
  quarlo::settings::Settings s = quarlo::settings::Default();
  s.Connection.AutoReconnect = autoReconnect;
  s.Connection.ReconnectIntervalSecs = intervalSecs;
  return s;
}

class CoordinatorTest : public ::testing::Test {
 protected:
  // The fake factories are injected here, so managers.Last() and guards.Last() refer to this
  // coordinator's manager and guard. With no client, the build cannot fetch; with no settings, it
  // uses fixed defaults.
  std::shared_ptr<VPNCoordinator> Make(ActivateResult act, std::shared_ptr<api::APIClient> client = nullptr,
                                       std::shared_ptr<SharedSettings> s = nullptr) {
    CoordinatorOptions o;
    o.newManager = managers.Factory();
    o.newGuard = guards.Factory();
    auto c = NewVPNCoordinator(std::move(client), std::move(s), std::move(act), std::move(o));
    coords.push_back(c);
    return c;
  }
  // TearDown closes every coordinator, even one the test already closed or one left behind by a
  // failed assertion. Close must therefore accept a repeat call.
  void TearDown() override {
    for (auto& c : coords) c->Close();
  }

  FakeManagers managers;
  FakeGuards guards;
  std::vector<std::shared_ptr<VPNCoordinator>> coords;
};

TEST_F(CoordinatorTest, StoredProfileWithAndWithoutOverride) {
  const std::string a = Vless("a.example:8443"), b = Vless("b.example:443"), c = Vless("c.example:2053");
  struct Case {
    const char* name;
    std::string link;
    std::vector<std::string> list;
    std::optional<ServerOverride> o;
    std::string wantLink;
    std::vector<std::string> wantFailover;
  } cases[] = {
      {"no override: list de-duplicated against the link", a, {a, b, "  ", " " + b, c}, std::nullopt, a, {b, c}},
      {"override keeps the link's port", a, {}, ServerAt("n.example"),
       Vless("n.example:8443", "?pbk=KEY&security=reality&sni=a.com"), {}},
      {"override matching a subscription entry", a, {b, " " + Vless("NODE.example:8443", "#Node") + " "},
       ServerAt("node.example", 8443), Vless("NODE.example:8443", "#Node"), {}},
      {"override with a blank host changes nothing but failover", a, {a, b}, ServerAt("  "), a, {}},
      {"unparsable link stays as it is", "vless://x@h:port", {b}, ServerAt("n.example"), "vless://x@h:port", {}},
      {"no link: first list entry", "  ", {" " + b + " ", c}, std::nullopt, b, {c}},
      {"no link, override not in list: first entry", "", {b, c}, ServerAt("z.example"), b, {}},
  };
  // Traced cases: the link a with list {a, b, "  ", " b", c} gives failover {b, c}, because a
  // matches the link, the blank entry is skipped and the trimmed " b" is a duplicate. An override
  // for node.example:8443 matches " …NODE.example:8443#Node " regardless of case and spaces, and
  // that entry is used trimmed but otherwise as written. Any override, even one with a blank host,
  // empties the failover list. With no link, the first trimmed entry becomes the primary.
  for (const auto& tc : cases) {
    ActivateResult act;
    act.VLESSURI = tc.link;
    act.SubscriptionURIs = tc.list;
    auto coord = Make(act);
    coord->SetServerOverride(tc.o);
    // FailoverAfter and TrafficMode are fixed values here, whatever the case.
    auto cfg = coord->buildConnectConfig(Token());
    ASSERT_TRUE(cfg.has_value()) << tc.name << ": " << cfg.error().Text();
    EXPECT_EQ(cfg->VLESSURI, tc.wantLink) << tc.name;
    EXPECT_EQ(cfg->FailoverVLESSURIs, tc.wantFailover) << tc.name;
    EXPECT_EQ(cfg->FailoverAfter, 3) << tc.name;
    EXPECT_EQ(cfg->TrafficMode, "full") << tc.name;
    // A stored profile is never rewritten.
    EXPECT_EQ(coord->Activation().VLESSURI, tc.link) << tc.name;
  }
}

TEST_F(CoordinatorTest, ReconnectSettingsAreReadAtEachConnect) {
  ActivateResult act;
  act.VLESSURI = Vless("a.example:443");

  // Without shared settings, reconnect is off and the interval falls back to 10 seconds.
  auto none = Make(act)->buildConnectConfig(Token());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->AutoReconnect);
  EXPECT_EQ(none->ReconnectInterval, 10s);

  auto shared = std::make_shared<SharedSettings>(MakeConnectionSettings(true, 30));
  auto coord = Make(act, nullptr, shared);
  struct Case {
    bool autoReconnect;
    int secs;
    Duration want;
  } cases[] = {{true, 30, 30s}, {false, 0, 10s}, {true, -4, 10s}, {true, 5, 5s}};
  for (const auto& c : cases) {
    // The same coordinator sees each Set, which shows the settings are read at build time and not
    // copied when the coordinator is created.
    shared->Set(MakeConnectionSettings(c.autoReconnect, c.secs));
    auto cfg = coord->buildConnectConfig(Token());
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->AutoReconnect, c.autoReconnect) << c.secs;
    EXPECT_EQ(cfg->ReconnectInterval, c.want) << c.secs;
  }
  // Liveness checks follow the settings' switch, on without settings.
  EXPECT_TRUE(none->LivenessChecks);
  EXPECT_TRUE(coord->buildConnectConfig(Token())->LivenessChecks);
  shared->Update([](quarlo::settings::Settings& s) { s.Connection.DisableLivenessChecks = true; });
  EXPECT_FALSE(coord->buildConnectConfig(Token())->LivenessChecks);
  // The settings' own traffic mode is not consulted.
  shared->Update([](quarlo::settings::Settings& s) { s.Connection.TrafficMode = quarlo::settings::TrafficMode("split"); });
  EXPECT_EQ(coord->buildConnectConfig(Token())->TrafficMode, "full");
}

class CoordinatorFetchTest : public CoordinatorTest {
 protected:
  // The activation holds only a base URL and a token, so the build must fetch the profile. The
  // trailing slash must not double up in the request path.
  ActivateResult AccessOnly() {
    ActivateResult act;
    act.BaseURL = service.BaseURL() + "/";
    act.Token = "tok-123";
    return act;
  }
  std::shared_ptr<api::APIClient> client = api::NewHTTPClient();
  FakeService service;
};

TEST_F(CoordinatorFetchTest, FetchForChosenServerIsKeptForLaterConnects) {
  const std::string fetched = Vless("10.1.2.3:8443", "?type=tcp&security=reality&sni=x.com&pbk=K");
  const std::string other = Vless("node.example:443");
  // Every returned field is padded with spaces to check that the coordinator trims them before
  // storing.
  service.OnConfig([&](const FakeService::Request&) {
    nlohmann::json j = {{"vless_uri", " " + fetched + " "},
                        {"subscription_uris", {fetched, other}},
                        {"server_name", " Main "},
                        {"region", " EU "},
                        {"device_id", " dev-1 "}};
    return FakeService::Answer{200, j.dump(), {}};
  });
  auto coord = Make(AccessOnly(), client);
  coord->SetServerOverride(ServerAt("n.example", 0, " s 1 "));

  auto cfg = coord->buildConnectConfig(Token());
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  const std::string want = Vless("n.example:8443", "?pbk=K&security=reality&sni=x.com&type=tcp");
  EXPECT_EQ(cfg->VLESSURI, want);
  EXPECT_TRUE(cfg->FailoverVLESSURIs.empty());

  auto reqs = service.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/api/v1/config/tok-123");
  EXPECT_EQ(reqs[0].query, "server_id=s+1");

  // The rewritten link replaces the stored one. The list and the token are kept as fetched, and
  // the text fields are stored trimmed.
  ActivateResult act = coord->Activation();
  EXPECT_EQ(act.VLESSURI, want);
  EXPECT_EQ(act.SubscriptionURIs, (std::vector<std::string>{fetched, other}));
  EXPECT_EQ(act.ServerName, "Main");
  EXPECT_EQ(act.Region, "EU");
  EXPECT_EQ(act.DeviceID, "dev-1");
  EXPECT_EQ(act.Token, "tok-123");

  // Later connects use what was fetched; without an override they fail over
  // to the rest of the list.
  coord->SetServerOverride(std::nullopt);
  auto again = coord->buildConnectConfig(Token());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->VLESSURI, want);
  // Neither list entry equals the rewritten primary, so both become failover entries. The request
  // count stays at one because the stored link is used without a new fetch.
  EXPECT_EQ(again->FailoverVLESSURIs, (std::vector<std::string>{fetched, other}));
  EXPECT_EQ(service.Requests().size(), 1u);
}

// A subscription entry, trimmed, wins over the structured fields. A structured profile becomes a
// link with fp=chrome and type=tcp added. Reality security without sni and pbk fails the build.
// Status 404 and status 410 each map to their own message, and a failed build leaves the stored
// link empty.
TEST_F(CoordinatorFetchTest, AnswerForms) {
  const std::string first = Vless("first.example:443");
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string wantLink;  // "" when the build fails
    std::string wantError;
  } cases[] = {
      {"list entry before structured fields", 200,
       nlohmann::json{{"protocol", "vless"}, {"server", "s.example"}, {"port", 443}, {"uuid", kUUID},
                      {"subscription_uris", {" " + first, "x"}}}.dump(),
       first, ""},
      {"structured profile", 200,
       R"({"protocol":"vless","server":"s.example","port":443,"uuid":")" + std::string(kUUID) +
           R"(","security":"reality","sni":"a.com","pbk":"KEY"})",
       std::string("vless://") + kUUID + "@s.example:443?fp=chrome&pbk=KEY&security=reality&sni=a.com&type=tcp", ""},
      {"structured profile without reality keys", 200,
       R"({"protocol":"vless","server":"s.example","port":443,"uuid":")" + std::string(kUUID) +
           R"(","security":"reality"})",
       "", "empty vless URI in API response"},
      {"not found", 404, "", "", "config not found"},
      {"no longer valid", 410, "", "", "config is no longer valid"},
  };
  for (const auto& c : cases) {
    // The handler is replaced on every loop turn, so each new coordinator sees only its own case's
    // answer.
    service.OnConfig([&](const FakeService::Request&) { return FakeService::Answer{c.status, c.body, {}}; });
    auto coord = Make(AccessOnly(), client);
    auto cfg = coord->buildConnectConfig(Token());
    if (c.wantLink.empty()) {
      ASSERT_FALSE(cfg.has_value()) << c.name;
      EXPECT_EQ(cfg.error().Text(), c.wantError) << c.name;
      EXPECT_EQ(coord->Activation().VLESSURI, "") << c.name;
    } else {
      ASSERT_TRUE(cfg.has_value()) << c.name << ": " << cfg.error().Text();
      EXPECT_EQ(cfg->VLESSURI, c.wantLink) << c.name;
      EXPECT_EQ(coord->Activation().VLESSURI, c.wantLink) << c.name;
    }
  }
  auto reqs = service.Requests();
  ASSERT_FALSE(reqs.empty());
  // No override was set, so the request carries no server_id and asks for JSON.
  EXPECT_EQ(reqs[0].query, "");
  EXPECT_EQ(reqs[0].accept, "application/json");

  service.OnConfig([](const FakeService::Request&) { return FakeService::Answer{404, "", {}}; });
  auto err = Make(AccessOnly(), client)->Connect(Token());
  // Connect reports the 404 as an error that Is still recognises as ErrConfigNotFound.
  EXPECT_TRUE(Is(err, api::ErrConfigNotFound)) << err.Text();
}

TEST_F(CoordinatorFetchTest, MissingAccessFailsBeforeTheManager) {
  ActivateResult noToken = AccessOnly();
  // A token that is only spaces counts as missing, the same as no token.
  noToken.Token = "  ";
  struct Case {
    const char* name;
    ActivateResult act;
    std::shared_ptr<api::APIClient> client;
    std::string want;
  } cases[] = {
      {"no api client", AccessOnly(), nullptr, "api client is not configured"},
      {"empty activation", ActivateResult{}, client, "access link is missing, login again"},
      {"blank token", noToken, client, "access link is missing, login again"},
  };
  for (const auto& c : cases) {
    auto coord = Make(c.act, c.client);
    EXPECT_EQ(coord->Connect(Token()).Text(), c.want) << c.name;
    // Each failure happens before the manager receives any call, and no request reaches the
    // service.
    EXPECT_EQ(managers.Last()->CallList(), std::vector<std::string>{}) << c.name;
  }
  EXPECT_TRUE(service.Requests().empty());
}

TEST_F(CoordinatorTest, ConnectDisconnectAndTogglePassThrough) {
  ActivateResult act;
  act.VLESSURI = Vless("a.example:443");
  auto coord = Make(act);
  auto st = managers.Last();

  // An empty Error converts to false, so false means success.
  EXPECT_FALSE(coord->Connect(Token()));
  ASSERT_EQ(st->configs.size(), 1u);
  EXPECT_EQ(st->configs[0].VLESSURI, act.VLESSURI);

  st->connectErr = vpn::ErrAlreadyConnected;
  EXPECT_TRUE(Is(coord->Connect(Token()), vpn::ErrAlreadyConnected));
  st->connectErr = Error();

  // A disconnect that fails only because nothing was connected counts as success. Any other error
  // is passed up as it is.
  st->disconnectErr = Wrap("stop", vpn::ErrNotConnected);
  EXPECT_FALSE(coord->Disconnect(Token()));
  st->disconnectErr = Error("kill failed");
  EXPECT_EQ(coord->Disconnect(Token()).Text(), "kill failed");
  st->disconnectErr = Error();

  // Toggle disconnects while connected, connecting or disconnecting, and connects otherwise,
  // making exactly one manager call each time.
  struct Case {
    vpn::ConnectionState state;
    const char* want;
  } cases[] = {
      {vpn::StateConnected, "disconnect"},  {vpn::StateConnecting, "disconnect"},
      {vpn::StateDisconnecting, "disconnect"}, {vpn::StateDisconnected, "connect"},
      {vpn::StateError, "connect"},
  };
  for (const auto& c : cases) {
    st->SetState(c.state);
    size_t before = st->CallList().size();
    EXPECT_FALSE(coord->Toggle(Token()));
    auto calls = st->CallList();
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back(), c.want) << vpn::ToString(c.state);
  }

  EXPECT_EQ(coord->Events(), st->events);
  EXPECT_FALSE(coord->Close());
  EXPECT_EQ(st->CallList().back(), "close");
}

// The guard is up before the engine starts and stays through every state the
// manager passes (a loss, a failed attempt, a connect by hand again) until
// the user disconnects; the network is back before the engine is stopped.
TEST_F(CoordinatorTest, HoldsTheGuardFromConnectUntilDisconnectOrClose) {
  ActivateResult act;
  act.VLESSURI = Vless("a.example:443");
  auto coord = Make(act, nullptr, std::make_shared<SharedSettings>(quarlo::settings::Default()));
  auto st = managers.Last();
  std::vector<std::string> journal;
  // Each manager call records whether the guard held at that moment. This shows the guard rises
  // before connect and is lifted before disconnect and close.
  st->observe = [&](const std::string& call) {
    auto g = guards.Last();
    journal.push_back(call + (g && g->IsHolding() ? " held" : " open"));
  };
  // No guard exists until the first raise creates it.
  EXPECT_EQ(guards.Count(), 0u);  // made at the first raise
  EXPECT_FALSE(coord->Guard().Holding);

  ASSERT_FALSE(coord->Connect(Token()));
  EXPECT_TRUE(coord->Guard().Holding);
  // Lost connections and retries inside the manager never release the guard.
  for (auto state : {vpn::StateError, vpn::StateConnecting, vpn::StateError}) {
    st->SetState(state);
    EXPECT_TRUE(coord->Guard().Holding) << vpn::ToString(state);
  }
  // A failed connect by hand keeps it too: the user still wants the tunnel.
  st->connectErr = Error("sing-box failed to start");
  // The failed connect still raises once more, which is why the guard's list has two raises before
  // the first release.
  EXPECT_TRUE(coord->Connect(Token()));
  EXPECT_TRUE(coord->Guard().Holding);
  st->connectErr = Error();

  ASSERT_FALSE(coord->Disconnect(Token()));
  EXPECT_FALSE(coord->Guard().Holding);
  ASSERT_FALSE(coord->Connect(Token()));
  EXPECT_TRUE(coord->Guard().Holding);
  ASSERT_FALSE(coord->Close());
  EXPECT_FALSE(coord->Guard().Holding);

  st->observe = nullptr;  // the journal goes with this test; the fixture closes again
  EXPECT_EQ(journal, (std::vector<std::string>{"connect held", "connect held", "disconnect open", "connect held",
                                                "close open"}));
  EXPECT_EQ(guards.Count(), 1u);
  EXPECT_EQ(guards.Last()->CallList(),
            (std::vector<std::string>{"raise", "raise", "release", "raise", "release"}));
}

// A connect the manager did not take, or one a disconnect cut short, leaves
// no wish to be connected: the guard goes with it.
TEST_F(CoordinatorTest, AConnectThatDidNotHappenLiftsTheGuard) {
  ActivateResult act;
  act.VLESSURI = Vless("a.example:443");
  auto coord = Make(act);
  auto st = managers.Last();
  // When the connect fails while the manager is disconnecting or disconnected, no connection is
  // wanted any more, so the guard is released.
  st->connectErr = Error("disconnect in progress");
  st->SetState(vpn::StateDisconnecting);
  EXPECT_TRUE(coord->Connect(Token()));
  EXPECT_FALSE(coord->Guard().Holding);
  st->SetState(vpn::StateDisconnected);
  EXPECT_TRUE(coord->Connect(Token()));
  EXPECT_FALSE(coord->Guard().Holding);
  // One that failed in "error" is the user's connection still: it holds.
  st->SetState(vpn::StateError);
  EXPECT_TRUE(coord->Connect(Token()));
  EXPECT_TRUE(coord->Guard().Holding);
}

// Without a guard the connection works as ever; the status says why, in
// words for the user, until a raise succeeds.
TEST_F(CoordinatorTest, AGuardThatCannotBeRaisedLeavesTheConnectToGoOn) {
  ActivateResult act;
  act.VLESSURI = Vless("a.example:443");
  // Next() sets up the guard the factory will hand out next, so this must run before Make.
  guards.Next()->FailRaise(Error("the guard helper /usr/lib/quarlotun/quarlotun-guard is not installed"));
  auto coord = Make(act);
  auto st = managers.Last();
  ASSERT_FALSE(coord->Connect(Token()));
  EXPECT_EQ(st->CallList(), std::vector<std::string>{"connect"});
  GuardStatus g = coord->Guard();
  EXPECT_FALSE(g.Holding);
  // The problem text is kGuardProblemText followed by the raise error's own text.
  EXPECT_EQ(g.Problem, std::string(kGuardProblemText) +
                           "the guard helper /usr/lib/quarlotun/quarlotun-guard is not installed");

  // Clearing the failure lets the next connect raise the guard and empty the problem text.
  guards.Last()->FailRaise(Error());
  ASSERT_FALSE(coord->Connect(Token()));
  g = coord->Guard();
  EXPECT_TRUE(g.Holding);
  EXPECT_EQ(g.Problem, "");
}

// The setting: off, nothing is raised (a guard still up from before goes at
// the next connect); changed, it applies at once.
TEST_F(CoordinatorTest, TheBlockSettingTurnsTheGuardOnAndOffAtOnce) {
  ActivateResult act;
  act.VLESSURI = Vless("a.example:443");
  quarlo::settings::Settings off = quarlo::settings::Default();
  // With blocking off in the settings, connect creates no guard at all.
  off.Connection.DisableTrafficBlocking = true;
  auto shared = std::make_shared<SharedSettings>(off);
  auto coord = Make(act, nullptr, shared);
  ASSERT_FALSE(coord->Connect(Token()));
  EXPECT_FALSE(coord->Guard().Holding);
  EXPECT_EQ(guards.Count(), 0u);

  // While connected, each call raises or releases the guard at once.
  coord->SetTrafficBlocking(true);
  EXPECT_TRUE(coord->Guard().Holding);
  coord->SetTrafficBlocking(false);
  EXPECT_FALSE(coord->Guard().Holding);
  coord->SetTrafficBlocking(true);
  EXPECT_TRUE(coord->Guard().Holding);
  // Off in the settings: the next connect lifts it.
  ASSERT_FALSE(coord->Connect(Token()));
  EXPECT_FALSE(coord->Guard().Holding);

  // Not connected: turning it on raises nothing.
  ASSERT_FALSE(coord->Disconnect(Token()));
  // Once disconnected, turning blocking on raises nothing.
  coord->SetTrafficBlocking(true);
  EXPECT_FALSE(coord->Guard().Holding);
}

// This system's own guard where it cannot hold: no helper beside these tests
// on Linux, no filtering platform under Wine. The connect goes on, the status
// says why, and the log says it once.
TEST(CoordinatorSystemGuard, UnavailableGuardLeavesTheConnectToGoOn) {
  FakeManagers managers;
  std::vector<std::string> logged;
  std::mutex logMu;
  // Lines are appended under the mutex, and the check later reads them under the same mutex.
  SetLogSink([&](std::string_view line) {
    std::lock_guard lock(logMu);
    logged.emplace_back(line);
  });
  ActivateResult act;
  act.VLESSURI = Vless("a.example:443");
  CoordinatorOptions o;
  o.newManager = managers.Factory();
  // No newGuard is given, so the system's own guard is used. Whether it holds depends on the
  // platform, so both outcomes are accepted below.
  auto coord = NewVPNCoordinator(nullptr, std::make_shared<SharedSettings>(quarlo::settings::Default()), act,
                                 std::move(o));
  ASSERT_FALSE(coord->Connect(Token()));
  EXPECT_EQ(managers.Last()->CallList(), std::vector<std::string>{"connect"});
  GuardStatus g = coord->Guard();
  if (g.Holding) {
    // A system where the guard works (Windows, elevated): it held, and goes.
    EXPECT_EQ(g.Problem, "");
  } else {
    EXPECT_TRUE(HasPrefix(g.Problem, std::string(kGuardProblemText))) << g.Problem;
    std::lock_guard lock(logMu);
    size_t lines = 0;
    // The missing guard is logged exactly once, not once per raise attempt.
    for (const auto& l : logged) lines += l.find("network guard unavailable") != std::string::npos;
    EXPECT_EQ(lines, 1u);
  }
  EXPECT_FALSE(coord->Close());
  EXPECT_FALSE(coord->Guard().Holding);
  // The sink is cleared so later logging does not write into this test's destroyed vector.
  SetLogSink(nullptr);
}

// The real engine manager running the fake engine, with the profile fetched
// from the fake service.
TEST(CoordinatorEngine, ConnectsWithFetchedProfileAndDisconnects) {
  FakeEngine engine;
  FakeService service;
  service.OnConfig([](const FakeService::Request&) {
    // A key of the real form: the engine's document needs one.
    return FakeService::Answer{
        200,
        nlohmann::json{{"vless_uri", Vless("203.0.113.7:8443",
                                           "?security=reality&sni=a.com&pbk=VQSsWttkY4BUoWzuCYHAZ4X98OWq9b5VrSfh0ulx_go")}}
            .dump(),
        {}};
  });
  ActivateResult act;
  act.BaseURL = service.BaseURL();
  act.Token = "tok";
  FakeGuards guards;
  CoordinatorOptions o;
  // The fake engine's manager options replace newManager, so the real engine manager runs the
  // connect.
  o.manager = engine.Options();
  o.newGuard = guards.Factory();
  auto coord = NewVPNCoordinator(api::NewHTTPClient(), std::make_shared<SharedSettings>(quarlo::settings::Default()),
                                 act, std::move(o));
  EXPECT_EQ(coord->Snapshot().State, vpn::StateDisconnected);
  EXPECT_FALSE(coord->Disconnect(Token()));  // not connected: success

  coord->SetServerOverride(ServerAt("127.0.0.1", 0, "s1"));
  Error err = coord->Connect(Token::WithTimeout(Token(), 30s));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(coord->Snapshot().State, vpn::StateConnected);
  // The guard was up first, and let the engine's interface through once it
  // ran.
  EXPECT_EQ(guards.Last()->CallList(), (std::vector<std::string>{"raise", "tunnel QuarloTun"}));
  std::string config = testfakes::ReadFile(engine.RuntimeDir() + "/active-config.json");
  EXPECT_NE(config.find("\"127.0.0.1\""), std::string::npos);
  EXPECT_EQ(config.find("203.0.113.7"), std::string::npos);
  EXPECT_EQ(service.Requests().at(0).query, "server_id=s1");

  EXPECT_TRUE(Is(coord->Connect(Token()), vpn::ErrAlreadyConnected));
  // Toggle while connected disconnects.
  EXPECT_FALSE(coord->Toggle(Token::WithTimeout(Token(), 10s)));
  EXPECT_EQ(coord->Snapshot().State, vpn::StateDisconnected);

  // The fetched link is kept: the next connect asks the service nothing.
  ASSERT_FALSE(coord->Toggle(Token::WithTimeout(Token(), 30s)));
  EXPECT_EQ(coord->Snapshot().State, vpn::StateConnected);
  EXPECT_EQ(service.Requests().size(), 1u);
  EXPECT_FALSE(coord->Close());
  EXPECT_EQ(coord->Snapshot().State, vpn::StateDisconnected);
}

}  // namespace
}  // namespace quarlo::core
