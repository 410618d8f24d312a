/*
 * Tests how a server is chosen for a connection. SetServerSelection normalises and validates the
 * mode and id. resolveConnectOverride looks the id up in the fetched list, ignoring case in any
 * script. Connect hands the fake manager a VLESS link rebuilt for the chosen server, or the
 * activation's own link when no list can be fetched. The fixture saves an activation with its own
 * link, optional subscription links, a base URL and a token. Configs reads what the last fake
 * manager recorded.
 */
#include <gtest/gtest.h>

#include "appservice/service.h"
#include "core/coordinator_fakes.h"
#include "settings/activation.h"

namespace quarlo::appservice {
namespace {

using testfakes::FakeManagers;
using testfakes::FakeService;
using testfakes::ScratchDir;

constexpr const char* kSelectionUUID = "0b9e6d4c-8f9a-4c1e-9d2b-3a4f5e6d7c8b";

std::string SelectionLink(const std::string& authority) {
  return std::string("vless://") + kSelectionUUID + "@" + authority + "?security=reality&sni=a.com&pbk=KEY";
}

class SelectionTest : public ::testing::Test {
 protected:
  // The fallback is empty, so the base URL comes only from the saved activation.
  std::shared_ptr<Service> service(std::string baseURL, std::vector<std::string> links = {}) {
    ServiceOptions o;
    o.store.configDir = config.Path();
    o.store.protection.useSecretService = false;
    o.newManager = managers.Factory();
    o.newGuard = guards.Factory();
    o.fallbackBaseURL = "";
    quarlo::settings::ActivationData d;
    d.VLESSURI = SelectionLink("own.example:8443");
    d.SubscriptionURIs = std::move(links);
    d.BaseURL = std::move(baseURL);
    d.Token = "tok";
    EXPECT_FALSE(quarlo::settings::SaveActivation(d, o.store));
    return NewService(std::move(o));
  }
  // s1 has load 80, s2 has load 10, and s3 is offline.
  void ServeList() {
    api.OnServers([](const FakeService::Request&) {
      nlohmann::json list = {
          {{"id", "s1"}, {"name", "Slow"}, {"host", "slow.example"}, {"port", 9443}, {"load", 80}},
          {{"id", "s2"}, {"name", "Light"}, {"host", "light.example"}, {"port", 443}, {"load", 10}},
          {{"id", "s3"}, {"name", "Off"}, {"host", "off.example"}, {"port", 443}, {"status", "offline"}},
      };
      return FakeService::Answer{200, list.dump(), {}};
    });
  }
  // Copies the recorded configs while holding the fake manager's mutex.
  std::vector<vpn::ConnectConfig> Configs() {
    auto st = managers.Last();
    std::lock_guard lock(st->mu);
    return st->configs;
  }

  ScratchDir config;
  FakeManagers managers;
  testfakes::FakeGuards guards;
  FakeService api;
};

// Starts as auto with no id. Mode is trimmed and lowercased, and the id is trimmed. Auto keeps any
// id it is given. Manual with a blank id, an empty mode or an unknown mode is rejected, and a
// rejected call leaves the earlier selection unchanged.
TEST_F(SelectionTest, SetServerSelectionValidates) {
  auto svc = service(api.BaseURL());
  EXPECT_EQ(svc->GetServerSelection(), (ServerSelectionDTO{"auto", ""}));
  struct Case {
    std::string mode, id;
    std::optional<ServerSelectionDTO> want;
    std::string err;
  } cases[] = {
      {" Manual ", " s1 ", ServerSelectionDTO{"manual", "s1"}, ""},
      {"auto", "s1", ServerSelectionDTO{"auto", "s1"}, ""},
      {"AUTO", "", ServerSelectionDTO{"auto", ""}, ""},
      {"fastest", "s1", std::nullopt, "invalid server mode"},
      {"", "s1", std::nullopt, "invalid server mode"},
      {"manual", "   ", std::nullopt, "server id is required for manual mode"},
  };
  for (const auto& c : cases) {
    ServerSelectionDTO before = svc->GetServerSelection();
    auto got = svc->SetServerSelection(c.mode, c.id);
    if (c.want) {
      ASSERT_TRUE(got) << c.mode;
      EXPECT_EQ(*got, *c.want);
      EXPECT_EQ(svc->GetServerSelection(), *c.want);
    } else {
      ASSERT_FALSE(got) << c.mode;
      EXPECT_EQ(got.error().Text(), c.err);
      EXPECT_EQ(svc->GetServerSelection(), before);
    }
  }
  nlohmann::json j = svc->GetServerSelection();
  EXPECT_EQ(j, (nlohmann::json{{"mode", "auto"}, {"serverId", ""}}));
}

// The mode " MANUAL " is accepted as manual. Ids are trimmed and matched ignoring case ("S1" finds
// s1). Offline s3 is found but unavailable, an unknown id is not found, and a blank id has its own
// error.
TEST_F(SelectionTest, ManualSelectionResolves) {
  ServeList();
  auto svc = service(api.BaseURL());
  struct Case {
    std::string id;
    std::string wantHost;
    std::string err;
  } cases[] = {
      {"S1", "slow.example", ""},
      {" s2 ", "light.example", ""},
      {"s3", "", "selected server is unavailable"},
      {"s9", "", "selected server not found"},
      {"  ", "", "manual mode requires selected server"},
  };
  for (const auto& c : cases) {
    auto got = svc->resolveConnectOverride(Token(), " MANUAL ", c.id);
    if (c.err.empty()) {
      ASSERT_TRUE(got && *got) << c.id;
      EXPECT_EQ((*got)->Host, c.wantHost);
      EXPECT_TRUE((*got)->Available);
    } else {
      ASSERT_FALSE(got) << c.id;
      EXPECT_EQ(got.error().Text(), c.err);
    }
  }
  // One fetch served every lookup.
  EXPECT_EQ(api.Count("/api/v1/servers"), 1u);
  // A mode other than manual succeeds with no override.
  EXPECT_FALSE(*svc->resolveConnectOverride(Token(), "other", "s1"));

  // A manual connect to a server that cannot be used never reaches the manager.
  ASSERT_TRUE(svc->SetServerSelection("manual", "s3"));
  // Connect returns the error before any config is recorded.
  EXPECT_EQ(svc->Connect().Text(), "selected server is unavailable");
  EXPECT_TRUE(Configs().empty());

  ASSERT_TRUE(svc->SetServerSelection("manual", "s1"));
  ASSERT_FALSE(svc->Connect());
  ASSERT_EQ(Configs().size(), 1u);
  // The link keeps its UUID and key but takes the server's host and port, and its query comes out
  // in key order (pbk, security, sni). No failover links are added for a manual choice.
  EXPECT_EQ(Configs()[0].VLESSURI, std::string("vless://") + kSelectionUUID + "@slow.example:9443?pbk=KEY&security=reality&sni=a.com");
  EXPECT_TRUE(Configs()[0].FailoverVLESSURIs.empty());
}

// Ids match without regard to case in any script, as names sort.
TEST_F(SelectionTest, ManualIDsMatchIgnoringCaseInEveryScript) {
  // Cases cover Cyrillic upper and lower case, Greek final sigma ς against capital Σ, and Ö
  // against ö.
  api.OnServers([](const FakeService::Request&) {
    nlohmann::json list = {
        {{"id", "Юг-1"}, {"host", "south.example"}, {"port", 443}},
        {{"id", "Σ-Ölberg"}, {"host", "sigma.example"}, {"port", 443}},
    };
    return FakeService::Answer{200, list.dump(), {}};
  });
  auto svc = service(api.BaseURL());
  struct Case {
    std::string id, wantHost;
  } cases[] = {
      {"юг-1", "south.example"},
      {"ЮГ-1", "south.example"},
      {"ς-ölberg", "sigma.example"},
      {"σ-ÖLBERG", "sigma.example"},
  };
  for (const auto& c : cases) {
    auto got = svc->resolveConnectOverride(Token(), "manual", c.id);
    ASSERT_TRUE(got && *got) << c.id << ": " << (got ? "none" : got.error().Text());
    EXPECT_EQ((*got)->Host, c.wantHost);
  }
  // A different id still fails, even when it shares a prefix with a real one.
  auto other = svc->resolveConnectOverride(Token(), "manual", "юг-2");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "selected server not found");
}

// With an empty base URL and an empty fallback, manual mode cannot fetch a list and reports the
// missing URL.
TEST_F(SelectionTest, ManualWithoutAListFails) {
  auto svc = service("");
  auto got = svc->resolveConnectOverride(Token(), "manual", "s1");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "base API URL is missing");
}

// Of s1 at load 80, s2 at load 10 and offline s3, the link Connect builds points at s2's host and
// port, with no failover.
TEST_F(SelectionTest, AutoPicksTheBestServer) {
  ServeList();
  auto svc = service(api.BaseURL());
  ASSERT_FALSE(svc->Connect());
  auto cfgs = Configs();
  ASSERT_EQ(cfgs.size(), 1u);
  EXPECT_NE(cfgs[0].VLESSURI.find("@light.example:443?"), std::string::npos) << cfgs[0].VLESSURI;
  EXPECT_TRUE(cfgs[0].FailoverVLESSURIs.empty());
}

// The list request is refused, so Connect uses the activation's own link. The remaining
// subscription link becomes the only failover, and the own link is not repeated there.
TEST_F(SelectionTest, AutoWithoutServersAPIConnectsWithOwnLink) {
  auto svc = service("http://127.0.0.1:" + std::to_string(testfakes::RefusedPort()),
                     {SelectionLink("own.example:8443"), SelectionLink("spare.example:443")});
  ASSERT_FALSE(svc->Connect());
  auto cfgs = Configs();
  ASSERT_EQ(cfgs.size(), 1u);
  EXPECT_EQ(cfgs[0].VLESSURI, SelectionLink("own.example:8443"));
  EXPECT_EQ(cfgs[0].FailoverVLESSURIs, std::vector<std::string>{SelectionLink("spare.example:443")});
}

}  // namespace
}  // namespace quarlo::appservice
