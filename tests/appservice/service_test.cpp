/*
 * Exercises the application service against a scratch config directory: activation by direct key
 * or access link, stored switches, event forwarding from the current manager, key reset and
 * runtime log reading. Most tests build the service with FakeManagerOptions, so each manager it
 * creates comes from `managers`, which counts them and records their calls and configs. The last
 * test instead runs the real manager against FakeEngine. An Error converts to false on success, so
 * `ASSERT_FALSE(svc->Connect())` means it worked, while a Result converts to true when it holds a
 * value. Snapshots reach the tests through the service's Events queue, read by the Next and
 * WaitState helpers under a timeout.
 */
#include "appservice/service.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/coordinator_fakes.h"
#include "settings/activation.h"
#include "settings/settings.h"
#include "support/wait.h"

namespace quarlo::appservice {
namespace {

using testfakes::FakeEngine;
using testfakes::FakeManagers;
using testfakes::FakeService;
using testfakes::ScratchDir;

constexpr const char* kUUID = "0b9e6d4c-8f9a-4c1e-9d2b-3a4f5e6d7c8b";
const std::string kAccessToken = "AbHtXhNuAxUiIePsOzVfKzPpCy659459-_ycq";

// The key has the form of a real one: the engine's document needs that.
std::string Vless(const std::string& authority) {
  // The built URI is also the exact string the store must hand back once the service has trimmed
  // the input around it.
  return std::string("vless://") + kUUID + "@" + authority +
         "?security=reality&sni=a.com&pbk=VQSsWttkY4BUoWzuCYHAZ4X98OWq9b5VrSfh0ulx_go&type=tcp";
}

// Next snapshot on `q` within `limit`.
std::optional<vpn::Snapshot> Next(Queue<vpn::Snapshot>& q, Duration limit = 10s) {
  // The deadline hangs off an uncancelled root token, so an empty optional means the limit passed
  // or the queue ended with nothing left.
  return q.Receive(Token::WithTimeout(Token(), limit));
}

// Reads snapshots until one in `state` arrives.
bool WaitState(Queue<vpn::Snapshot>& q, vpn::ConnectionState state, Duration limit = 20s) {
  // One token covers the whole loop, so `limit` bounds the total wait rather than each receive.
  // Snapshots in other states are consumed, and later reads never see them.
  Token tok = Token::WithTimeout(Token(), limit);
  while (auto s = q.Receive(tok)) {
    if (s->State == state) return true;
  }
  return false;
}

class ServiceTest : public ::testing::Test {
 protected:
  // Base options for both kinds of service. The store writes into the scratch directory and does
  // not use the secret service. Its sleep hook returns at once, guards come from `guards`, and the
  // fallback base URL is left empty.
  ServiceOptions Options() {
    ServiceOptions o;
    o.newGuard = guards.Factory();
    o.store.configDir = config.Path();
    o.store.protection.useSecretService = false;
    o.store.sleep = [](Duration) {};
    o.fallbackBaseURL = "";
    return o;
  }
  // Adds the manager factory so every manager the service builds can be inspected through
  // `managers`. Without it, as in the last test, the service builds its real manager from
  // `o.manager`.
  ServiceOptions FakeManagerOptions() {
    ServiceOptions o = Options();
    o.newManager = managers.Factory();
    return o;
  }

  ScratchDir config;
  FakeManagers managers;
  testfakes::FakeGuards guards;
};

// A new service has no activation and shows the disconnected state. Its first event is the initial
// manager's Disconnected snapshot, and construction creates exactly one manager.
TEST_F(ServiceTest, StartsEmptyAndShowsDisconnected) {
  auto svc = NewService(FakeManagerOptions());
  EXPECT_EQ(svc->GetActivation(), ActivationDTO{});
  EXPECT_EQ(svc->GetSnapshot().State, "disconnected");
  auto first = Next(*svc->Events());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->StatusText, "Disconnected");
  EXPECT_FALSE(svc->Disconnect());  // already disconnected: success
  EXPECT_EQ(managers.Count(), 1u);
}

TEST_F(ServiceTest, ActivationIsAdoptedStoredAndReloaded) {
  {
    auto svc = NewService(FakeManagerOptions());
    // Blank input fails before any parsing, and the exact user-facing message is compared.
    auto failed = svc->ActivateAccess("   ");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Text(), "Пожалуйста, вставьте ссылку на конфиг.");
    // A URL that is neither an access link nor a key fails with the format message instead.
    failed = svc->ActivateAccess("https://elsewhere.example/nothing-here");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Text(), "Некорректная ссылка. Ожидается формат .../config/TOKEN или vless://...");
    // Nothing changed: the same coordinator, no activation.
    EXPECT_EQ(managers.Count(), 1u);
    EXPECT_FALSE(svc->GetActivation().Active);

    // The leading spaces and the trailing newline are trimmed, so the stored URI below equals the
    // bare key. Success replaces the manager: the count goes to 2, and the first manager's last
    // call is close.
    auto dto = svc->ActivateAccess("  " + Vless("198.51.100.4:443") + "\n");
    ASSERT_TRUE(dto) << dto.error().Text();
    EXPECT_TRUE(dto->Active);
    EXPECT_EQ(managers.Count(), 2u);
    EXPECT_EQ(managers.At(0)->CallList().back(), "close");
    EXPECT_TRUE(svc->GetActivation().Active);
  }
  // The service's scope has ended, so the activation file is read straight from the store. A fresh
  // service then adopts that activation when it starts.
  auto stored = quarlo::settings::LoadActivation(Options().store);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->VLESSURI, Vless("198.51.100.4:443"));

  auto again = NewService(FakeManagerOptions());
  EXPECT_TRUE(again->GetActivation().Active);
}

TEST_F(ServiceTest, AccessLinkActivationThroughTheService) {
  FakeService api;
  // Every config request is answered with a key and a device id. The DTO carries the device id
  // together with the base URL and token parsed from the link.
  api.OnConfig([](const FakeService::Request&) {
    nlohmann::json j = {{"vless_uri", Vless("198.51.100.4:443")}, {"device_id", "dev-9"}};
    return FakeService::Answer{200, j.dump(), {}};
  });
  auto svc = NewService(FakeManagerOptions());
  auto dto = svc->ActivateAccess(api.BaseURL() + "/config/" + kAccessToken);
  ASSERT_TRUE(dto) << dto.error().Text();
  EXPECT_EQ(*dto, (ActivationDTO{true, "dev-9", api.BaseURL(), kAccessToken}));
  EXPECT_EQ(svc->GetActivation(), *dto);

  // A 404 becomes the not-found message, and the earlier activation stays in place.
  api.OnConfig([](const FakeService::Request&) { return FakeService::Answer{404, "", {}}; });
  auto failed = svc->ActivateAccess(api.BaseURL() + "/config/" + kAccessToken + "x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "Конфигурация не найдена. Проверьте ссылку.");
  EXPECT_EQ(svc->GetActivation(), *dto);
}

// The service's queue is never read, so it keeps only its first kEventQueueCapacity snapshots.
// Those are Disconnected plus 1 to 63, 64 in all, and the other 36 of the 100 are refused.
TEST_F(ServiceTest, UnreadSnapshotsBeyondSixtyFourAreDropped) {
  auto svc = NewService(FakeManagerOptions());
  auto st = managers.Last();
  // The manager's initial snapshot plus 99 more.
  for (int i = 1; i < 100; ++i) {
    vpn::Snapshot s;
    s.StatusText = std::to_string(i);
    st->events->Offer(s);
  }
  // Once the manager's queue is empty, the forwarder has taken every offer.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return st->events->Size() == 0; }));
  // Close joins the forwarding task, so every snapshot it took is accounted for.
  EXPECT_FALSE(svc->Close());
  auto events = svc->Events();
  EXPECT_EQ(events->Size(), kEventQueueCapacity);
  EXPECT_EQ(events->TryReceive()->StatusText, "Disconnected");
  for (int i = 1; i < 64; ++i) EXPECT_EQ(events->TryReceive()->StatusText, std::to_string(i));
  EXPECT_FALSE(events->TryReceive());
  // Closing the service leaves its event queue open for reading.
  EXPECT_FALSE(events->Closed());
}

TEST_F(ServiceTest, ReplacementStopsTheRetiredForwarder) {
  auto svc = NewService(FakeManagerOptions());
  auto events = svc->Events();
  ASSERT_TRUE(Next(*events));
  auto old = managers.Last();
  // Even an unrecognised traffic mode succeeds and replaces the manager. The retired manager
  // receives nothing but close.
  EXPECT_FALSE(svc->SetTrafficMode("split-tunnel please"));
  ASSERT_EQ(managers.Count(), 2u);
  EXPECT_EQ(old->CallList(), std::vector<std::string>{"close"});
  // The new manager's first snapshot arrives; nothing from the old one does.
  auto s = Next(*events);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->State, vpn::StateDisconnected);
  old->events->Offer(vpn::Snapshot{});  // closed queue: refused
  vpn::Snapshot late;
  late.StatusText = "from new";
  // Only the new manager's queue is forwarded from now on.
  managers.Last()->events->Offer(late);
  s = Next(*events);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->StatusText, "from new");
}

// A recovery is the current manager's: one retired by a replacement
// says nothing any more.
TEST_F(ServiceTest, RecoveringIsTheCurrentManagers) {
  auto svc = NewService(FakeManagerOptions());
  EXPECT_FALSE(svc->GetRecovering());
  auto old = managers.Last();
  {
    // The flag is written under the fake's mutex.
    std::lock_guard lock(old->mu);
    old->recovering = true;
  }
  EXPECT_TRUE(svc->GetRecovering());
  ASSERT_FALSE(svc->SetTrafficMode("full"));
  ASSERT_EQ(managers.Count(), 2u);
  // After the replacement, only the new manager's flag counts, and the old one's true no longer
  // shows.
  EXPECT_FALSE(svc->GetRecovering());
}

// The switch is stored with the other settings, survives a restart and
// travels to the manager with the next connect.
TEST_F(ServiceTest, LivenessSwitchIsStoredAndReachesTheNextConnect) {
  // An activation is stored first so that each Connect below has a key to use.
  quarlo::settings::ActivationData d;
  d.VLESSURI = Vless("198.51.100.4:443");
  ASSERT_FALSE(quarlo::settings::SaveActivation(d, Options().store));
  // Returns the config passed by the latest Connect to the current manager, read under its mutex.
  auto lastConfig = [&] {
    auto st = managers.Last();
    std::lock_guard lock(st->mu);
    return st->configs.back();
  };
  {
    auto svc = NewService(FakeManagerOptions());
    // Liveness checks are on by default.
    EXPECT_TRUE(svc->GetLivenessChecks());
    ASSERT_FALSE(svc->Connect());
    EXPECT_TRUE(lastConfig().LivenessChecks);

    ASSERT_FALSE(svc->SetLivenessChecks(false));
    EXPECT_FALSE(svc->GetLivenessChecks());
    // The switch is stored inverted as DisableLivenessChecks, so turning it off writes true.
    EXPECT_TRUE(quarlo::settings::LoadOrDefault(Options().store).Connection.DisableLivenessChecks);
    ASSERT_FALSE(svc->Connect());
    // The new value reaches the manager through the config of the next Connect.
    EXPECT_FALSE(lastConfig().LivenessChecks);
  }
  auto again = NewService(FakeManagerOptions());
  // A restarted service reads the stored off value back.
  EXPECT_FALSE(again->GetLivenessChecks());
  ASSERT_FALSE(again->SetLivenessChecks(true));
  ASSERT_FALSE(again->Connect());
  EXPECT_TRUE(lastConfig().LivenessChecks);
  EXPECT_FALSE(quarlo::settings::LoadOrDefault(Options().store).Connection.DisableLivenessChecks);
}

// The block of traffic on a loss is on for a new user and for a settings file
// from before it; the switch is stored, survives a restart and applies at
// once; the guard's state reaches the window.
TEST_F(ServiceTest, TrafficBlockingSwitchIsStoredAndAppliesAtOnce) {
  quarlo::settings::ActivationData d;
  d.VLESSURI = Vless("198.51.100.4:443");
  ASSERT_FALSE(quarlo::settings::SaveActivation(d, Options().store));
  {
    auto svc = NewService(FakeManagerOptions());
    EXPECT_TRUE(svc->GetTrafficBlocking());
    // Before any connect the guard does not hold, and Connect engages it.
    EXPECT_EQ(svc->GetNetworkGuard(), (NetworkGuardDTO{false, ""}));
    ASSERT_FALSE(svc->Connect());
    EXPECT_EQ(svc->GetNetworkGuard(), (NetworkGuardDTO{true, ""}));

    ASSERT_FALSE(svc->SetTrafficBlocking(false));
    EXPECT_FALSE(svc->GetTrafficBlocking());
    EXPECT_TRUE(quarlo::settings::LoadOrDefault(Options().store).Connection.DisableTrafficBlocking);
    // Turning the switch off releases the guard at once. Turning it on while connected engages it
    // again without a new Connect.
    EXPECT_FALSE(svc->GetNetworkGuard().Holding);
    ASSERT_FALSE(svc->SetTrafficBlocking(true));
    EXPECT_TRUE(svc->GetNetworkGuard().Holding);
    ASSERT_FALSE(svc->SetTrafficBlocking(false));
    ASSERT_FALSE(svc->Disconnect());
  }
  auto again = NewService(FakeManagerOptions());
  EXPECT_FALSE(again->GetTrafficBlocking());
  ASSERT_FALSE(again->Connect());
  // With the stored off value, a connect leaves the network open.
  EXPECT_FALSE(again->GetNetworkGuard().Holding);
  ASSERT_FALSE(again->SetTrafficBlocking(true));
  EXPECT_TRUE(again->GetNetworkGuard().Holding);
  // A key reset disconnects, and the network comes back with it.
  ASSERT_FALSE(again->ResetKey());
  EXPECT_FALSE(again->GetNetworkGuard().Holding);
  EXPECT_FALSE(guards.Last()->IsHolding());
}

// Reconnecting by itself is off for a file written before the switch, is
// stored with the other settings (the interval as it was), survives a
// restart and travels to the manager with the next connect.
TEST_F(ServiceTest, AutoReconnectSwitchIsStoredAndReachesTheNextConnect) {
  quarlo::settings::ActivationData d;
  d.VLESSURI = Vless("198.51.100.4:443");
  ASSERT_FALSE(quarlo::settings::SaveActivation(d, Options().store));
  // Settings built from the defaults with only a 30 second interval set, so auto-reconnect is read
  // as off.
  quarlo::settings::Settings stored = quarlo::settings::Default();
  stored.Connection.ReconnectIntervalSecs = 30;
  ASSERT_FALSE(quarlo::settings::Save(stored, Options().store));
  auto lastConfig = [&] {
    auto st = managers.Last();
    std::lock_guard lock(st->mu);
    return st->configs.back();
  };
  {
    auto svc = NewService(FakeManagerOptions());
    EXPECT_FALSE(svc->GetAutoReconnect());
    ASSERT_FALSE(svc->Connect());
    EXPECT_FALSE(lastConfig().AutoReconnect);

    ASSERT_FALSE(svc->SetAutoReconnect(true));
    EXPECT_TRUE(svc->GetAutoReconnect());
    auto onDisk = quarlo::settings::LoadOrDefault(Options().store);
    // Turning it on keeps the stored interval of 30, which the next Connect hands over as 30s.
    EXPECT_TRUE(onDisk.Connection.AutoReconnect);
    EXPECT_EQ(onDisk.Connection.ReconnectIntervalSecs, 30);
    ASSERT_FALSE(svc->Connect());
    EXPECT_TRUE(lastConfig().AutoReconnect);
    EXPECT_EQ(lastConfig().ReconnectInterval, 30s);
  }
  auto again = NewService(FakeManagerOptions());
  EXPECT_TRUE(again->GetAutoReconnect());
  ASSERT_FALSE(again->SetAutoReconnect(false));
  ASSERT_FALSE(again->Connect());
  EXPECT_FALSE(lastConfig().AutoReconnect);
  EXPECT_FALSE(quarlo::settings::LoadOrDefault(Options().store).Connection.AutoReconnect);
}

TEST_F(ServiceTest, ResetKeyForgetsEverything) {
  auto svc = NewService(FakeManagerOptions());
  ASSERT_TRUE(svc->ActivateAccess(Vless("198.51.100.4:443")));
  // A manual selection of s1 gives the reset a non-default selection to clear.
  ASSERT_TRUE(svc->SetServerSelection("manual", "s1"));
  auto s = quarlo::settings::Default();
  s.Connection.AutoReconnect = true;
  // Saving the settings creates the config file, so both files exist before the reset.
  ASSERT_FALSE(quarlo::settings::Save(s, Options().store));
  auto path = quarlo::settings::ConfigFilePath(Options().store);
  ASSERT_TRUE(path);
  ASSERT_TRUE(std::filesystem::exists(platform::PathFromUTF8(*path)));
  auto actPath = quarlo::settings::activationFilePath(Options().store);
  ASSERT_TRUE(actPath);
  ASSERT_TRUE(std::filesystem::exists(platform::PathFromUTF8(*actPath)));

  // ResetKey deletes both files, clears the activation, sets the selection back to auto with no
  // server, and builds a third manager. The second manager, created by the activation, was
  // disconnected and then closed.
  EXPECT_FALSE(svc->ResetKey());
  EXPECT_EQ(svc->GetActivation(), ActivationDTO{});
  EXPECT_EQ(svc->GetServerSelection(), (ServerSelectionDTO{"auto", ""}));
  EXPECT_FALSE(std::filesystem::exists(platform::PathFromUTF8(*path)));
  EXPECT_FALSE(std::filesystem::exists(platform::PathFromUTF8(*actPath)));
  auto calls = managers.At(1)->CallList();
  EXPECT_EQ(calls, (std::vector<std::string>{"disconnect", "close"}));
  EXPECT_EQ(managers.Count(), 3u);
}

TEST(RuntimeLogTail, Windows) {
  ScratchDir dir;
  std::string path = dir.File("tunnel.log");
  // Builds `count` lines of `width` bytes each, newline included, with letters cycling from a to
  // z.
  auto lines = [](size_t count, size_t width) {
    std::string out;
    for (size_t i = 0; i < count; ++i) out += std::string(width - 1, static_cast<char>('a' + i % 26)) + "\n";
    return out;
  };
  std::string big = lines(20000, 50);  // 1,000,000 bytes
  // For big, 1000000 minus 65536 is 934464, which falls 14 bytes into a 50-byte line, so the first
  // whole line starts 36 bytes into the window. With the 512 KiB cap, 1000000 minus 524288 is
  // 475712, 12 bytes in, which gives 38. A window is cut after its first feed, even at a line
  // start, unless that feed is its last byte or there is none.
  struct Case {
    const char* name;
    std::string content;
    int64_t limit;
    std::string want;
  } cases[] = {
      {"0 means 64 KiB, cut to a line", big, 0, big.substr(big.size() - 65536 + 36)},
      {"large limits capped at 512 KiB", big, 10000000, big.substr(big.size() - 524288 + 38)},
      {"small log returned whole", std::string(99, 'x') + "\n", 0, std::string(99, 'x') + "\n"},
      {"window inside a line starts after its feed", "first line\nsecond\nthird\n", 12, "third\n"},
      {"only feed is the last byte: window whole", "0123456789abc\n", 6, "89abc\n"},
      {"no feed in the window: window whole", "0123456789", 4, "6789"},
      {"window starting at a line start still drops that line", "abc\ndef\nghi\n", 8, "ghi\n"},
      {"empty log", "", 100, ""},
  };
  // The same file is rewritten for each case.
  for (const auto& c : cases) {
    testfakes::WriteFile(path, c.content);
    EXPECT_EQ(ReadLogTail(path, c.limit), c.want) << c.name;
  }
  // A missing file or a blank path yields an empty string.
  EXPECT_EQ(ReadLogTail(dir.File("missing.log"), 10), "");
  EXPECT_EQ(ReadLogTail("  ", 10), "");
}

TEST_F(ServiceTest, RuntimeLogPathCreatesTheFile) {
  ServiceOptions o = FakeManagerOptions();
  // RuntimeDir inside the scratch directory puts tunnel.log there.
  o.manager.RuntimeDir = config.File("rt");
  auto svc = NewService(o);
  EXPECT_EQ(svc->GetRuntimeLogTail(100), "");
  // The path is RuntimeDir joined with tunnel.log, and the file exists after this call.
  std::string path = svc->GetRuntimeLogPath();
  EXPECT_EQ(path, platform::JoinPath(config.File("rt"), "tunnel.log"));
  EXPECT_TRUE(std::filesystem::exists(platform::PathFromUTF8(path)));
  testfakes::WriteFile(path, "one\ntwo\n");
  // With limit 5 on the 8-byte log, the window starts at the feed after "one", which is cut,
  // leaving "two" and its newline.
  EXPECT_EQ(svc->GetRuntimeLogTail(5), "two\n");
}

// The whole flow with the real engine manager and the fake engine.
TEST_F(ServiceTest, ActivateConnectTrafficDisconnect) {
  FakeEngine engine;
  engine.Script("serve\nrate 1500 3000\ninterval 50\n");
  ServiceOptions o = Options();
  o.manager = engine.Options();
  auto svc = NewService(o);
  auto events = svc->Events();
  // The first manager starts disconnected. The activation below replaces it, and its successor
  // starts disconnected too.
  ASSERT_TRUE(WaitState(*events, vpn::StateDisconnected));

  ASSERT_TRUE(svc->ActivateAccess(Vless("127.0.0.1:8443")));
  ASSERT_TRUE(WaitState(*events, vpn::StateDisconnected));

  Error err = svc->Connect();
  ASSERT_FALSE(err) << err.Text();
  // Connect returns once the state is connected, so GetSnapshot already shows connected while the
  // queue still holds the Connecting and Connected snapshots.
  EXPECT_EQ(svc->GetSnapshot().State, "connected");
  ASSERT_TRUE(WaitState(*events, vpn::StateConnecting));
  ASSERT_TRUE(WaitState(*events, vpn::StateConnected));

  // Traffic figures arrive with the periodic snapshots.
  Token tok = Token::WithTimeout(Token(), 15s);
  std::optional<vpn::Snapshot> withTraffic;
  while (auto s = events->Receive(tok)) {
    if (s->Traffic.DownloadBytesPerSec > 0 && s->Traffic.TotalDownloadBytes > 0) {
      withTraffic = s;
      break;
    }
  }
  ASSERT_TRUE(withTraffic);
  EXPECT_EQ(withTraffic->State, vpn::StateConnected);
  SnapshotDTO dto = svc->GetSnapshot();
  EXPECT_EQ(dto.State, "connected");
  EXPECT_GT(dto.UpdatedAtUnixMs, 0);

  EXPECT_FALSE(svc->Disconnect());
  EXPECT_EQ(svc->GetSnapshot().State, "disconnected");
  // A second Disconnect on a tunnel already down still succeeds.
  EXPECT_FALSE(svc->Disconnect());
  // The engine's run left output in the runtime log, and limit 0 reads up to 64 KiB of it.
  EXPECT_NE(svc->GetRuntimeLogTail(0), "");

  // A second connect, then an activation that brings the tunnel down.
  ASSERT_FALSE(svc->Connect());
  ASSERT_TRUE(WaitState(*events, vpn::StateConnected));
  ASSERT_FALSE(svc->ActivateAccess("bad link"));
  EXPECT_EQ(svc->GetSnapshot().State, "connected");  // a failed activation changes nothing
  // A successful activation replaces the connected manager. The reads below skip ahead to the
  // first Disconnected snapshot.
  ASSERT_TRUE(svc->ActivateAccess(Vless("127.0.0.1:9443")));
  auto s = Next(*events);
  ASSERT_TRUE(s);
  while (s && s->State != vpn::StateDisconnected) s = Next(*events);
  ASSERT_TRUE(s);
  EXPECT_EQ(svc->GetSnapshot().State, "disconnected");

  ASSERT_FALSE(svc->Connect());
  // A traffic mode change replaces the manager, so the connection made just above does not carry
  // over.
  EXPECT_FALSE(svc->SetTrafficMode("whatever"));
  EXPECT_EQ(svc->GetSnapshot().State, "disconnected");

  // Close succeeds, and from then on Connect returns an error.
  EXPECT_FALSE(svc->Close());
  EXPECT_TRUE(svc->Connect());  // the closed manager refuses
}

}  // namespace
}  // namespace quarlo::appservice
