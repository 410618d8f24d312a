/*
 * Tests the pure helpers behind the server list: decoding the API body, mapping raw entries to
 * ServerDTO, ordering and picking the best server, parsing subscription links, filtering or
 * building servers from those links, the JSON form and the conversion to a connect override. None
 * of the tests touch the network; each feeds literal input and checks the result field by field.
 */
#include "appservice/servers.h"

#include <gtest/gtest.h>

namespace quarlo::appservice {
namespace {

// A body that fails to decode records a test failure and yields an empty vector.
std::vector<ServerDTO> DecodeAndMap(std::string_view body) {
  auto entries = DecodeServersBody(body);
  EXPECT_TRUE(entries.has_value()) << body;
  std::vector<ServerDTO> out;
  if (entries) {
    for (const auto& e : *entries) out.push_back(MapAdminServer(e));
  }
  return out;
}

// A bare array and an object with a "servers" array are both accepted. null, "servers": null and
// an object without "servers" all give zero entries. Null elements still count as entries, unknown
// keys are ignored, and null fields are allowed.
TEST(DecodeServersBody, AcceptedForms) {
  struct Case {
    const char* body;
    size_t count;
  } cases[] = {
      {R"([{"id":"a","host":"h","port":443}])", 1},
      {R"({"servers":[{"id":"a"},{"id":"b"}],"total":2})", 2},
      {R"({"servers":[]})", 0},
      {R"([])", 0},
      {"null", 0},
      {R"({"servers":null})", 0},
      {R"({"other":"x"})", 0},
      {R"([null,{"id":"x","unknown":{"deep":[1,2]}}])", 2},
      {R"([{"port":null,"name":null,"enabled":null,"load":null}])", 1},
  };
  for (const auto& c : cases) {
    auto got = DecodeServersBody(c.body);
    ASSERT_TRUE(got.has_value()) << c.body;
    EXPECT_EQ(got->size(), c.count) << c.body;
  }
}

// One wrong-typed value rejects the whole body: a string port, a fractional port, 4294967296
// (which does not fit the port type), a string flag or load, a numeric id, or a non-object
// element. A non-JSON body, an empty body or trailing text after the JSON fail the same way.
TEST(DecodeServersBody, WrongTypesFailTheWholeBody) {
  const char* bodies[] = {
      R"([{"id":"a","port":"443"}])",
      R"({"servers":[{"id":"a","port":"443"}]})",
      R"([{"port":443.5}])",
      R"([{"port":4294967296}])",
      R"([{"enabled":"true"}])",
      R"([{"load":"10"}])",
      R"([{"id":7}])",
      R"([1,2])",
      R"({"servers":{"id":"a"}})",
      R"("servers")",
      "",
      "{not json",
      R"([{"id":"a"}] trailing)",
  };
  for (const char* body : bodies) {
    auto got = DecodeServersBody(body);
    ASSERT_FALSE(got.has_value()) << body;
    EXPECT_EQ(got.error().Text(), "servers response has unsupported format") << body;
  }
}

// Load is worked out in turn: a zero load with user counts gives 30/120 = 25, a zero load with
// load_percent gives 40, and a nonzero load wins over both (12.5 despite 90). A negative load is
// kept as -5. A missing status becomes "online", and a status of offline in any case makes the
// server unavailable; other statuses are trimmed. Entries without a host are unavailable, and
// unavailable entries get a ping status of "skipped" rather than "loading".
TEST(MapAdminServer, LoadEnabledAndAvailability) {
  auto list = DecodeAndMap(R"([
    {"id":" a ","name":" A ","host":" h1 ","port":443,"load":0,"current_users":30,"capacity_users":120},
    {"id":"b","host":"h2","port":443,"load":0,"load_percent":40},
    {"id":"c","host":"h3","port":443,"load":12.5,"current_users":1,"capacity_users":2,"load_percent":90},
    {"id":"d","host":"h4","port":443,"enabled":false},
    {"id":"e","port":443},
    {"id":"f","enabled":true},
    {"id":"g","host":"h7","port":443,"status":"OFFLINE"},
    {"id":"h","host":"h8","port":443,"status":" maintenance "},
    {"id":"i","host":"h9","load":-5,"load_percent":-1}
  ])");
  ASSERT_EQ(list.size(), 9u);
  struct Want {
    const char* id;
    double load;
    bool enabled;
    bool available;
    const char* status;
    const char* ping;
  } want[] = {
      {"a", 25, true, true, "online", "loading"},  {"b", 40, true, true, "online", "loading"},
      {"c", 12.5, true, true, "online", "loading"}, {"d", 0, true, true, "online", "loading"},
      {"e", 0, false, false, "online", "skipped"}, {"f", 0, true, true, "online", "loading"},
      {"g", 0, true, false, "OFFLINE", "skipped"}, {"h", 0, true, true, "maintenance", "loading"},
      {"i", -5, true, true, "online", "loading"},
  };
  for (size_t i = 0; i < list.size(); ++i) {
    const auto& s = list[i];
    EXPECT_EQ(s.ID, want[i].id);
    EXPECT_DOUBLE_EQ(s.Load, want[i].load) << s.ID;
    EXPECT_EQ(s.Enabled, want[i].enabled) << s.ID;
    EXPECT_EQ(s.Available, want[i].available) << s.ID;
    EXPECT_EQ(s.Status, want[i].status) << s.ID;
    EXPECT_EQ(s.PingStatus, want[i].ping) << s.ID;
    EXPECT_FALSE(s.PingMs) << s.ID;
  }
  EXPECT_EQ(list[0].Name, "A");
  EXPECT_EQ(list[0].Host, "h1");
  EXPECT_EQ(list[0].CurrentUsers, 30);
  EXPECT_EQ(list[0].CapacityUsers, 120);
}

// Without a ping the status is forced to "loading", whatever status was passed.
ServerDTO server(std::string name, bool available, std::optional<double> ping, double load,
                 std::string status = "ok") {
  ServerDTO s;
  s.ID = name;
  s.Name = std::move(name);
  s.Available = available;
  s.PingMs = ping;
  s.PingStatus = ping ? status : "loading";
  s.Load = load;
  return s;
}

// Every server built here ties on ping 5 and load 1, so only its name and id can decide the order.
ServerDTO Named(std::string id, std::string name) {
  ServerDTO s = server(std::move(name), true, 5, 1);
  s.ID = std::move(id);
  return s;
}

std::vector<std::string> ServerIDs(const std::vector<ServerDTO>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.ID);
  return out;
}

// Available servers come before unavailable ones, so "down-fast" is last despite its ping of 1.
// Measured "ok" servers sort by ping, so fast-loaded (40) comes before slow (80) whatever their
// loads. "failed-probe" comes after them despite its ping of 10. Unmeasured servers follow by load
// (light at 1 first), then by name ignoring case. The sort is stable, so Alpha stays ahead of
// alpha as in the input.
TEST(ServerOrder, KeysInTurnAndStable) {
  std::vector<ServerDTO> list = {
      server("down-fast", false, 1, 0),
      server("beta", true, std::nullopt, 5),
      server("Alpha", true, std::nullopt, 5),
      server("slow", true, 80, 50),
      server("fast-loaded", true, 40, 90),
      server("failed-probe", true, 10, 0, "error"),
      server("alpha", true, std::nullopt, 5),
      server("light", true, std::nullopt, 1),
  };
  SortServers(list);
  EXPECT_EQ(ServerIDs(list), (std::vector<std::string>{"fast-loaded", "slow", "failed-probe", "light", "Alpha",
                                                       "alpha", "beta", "down-fast"}));
}

// Names are compared without regard to case in every script, not only in
// ASCII: a capital Cyrillic, Greek or accented letter sorts with its small one.
TEST(ServerOrder, NamesIgnoreCaseInEveryScript) {
  struct Case {
    std::vector<std::string> names;  // in the expected order
  } cases[] = {
      {{"амстердам", "Берлин", "вена"}},
      {{"Αθήνα", "βόρειος", "ΓΑΜΜΑ"}},
      {{"øre", "Østfold"}},
      {{"éclair", "Étoile"}},
  };
  for (const auto& c : cases) {
    std::vector<ServerDTO> list;
    // The names are inserted in reverse, so the sort has to reorder them.
    for (auto it = c.names.rbegin(); it != c.names.rend(); ++it) list.push_back(Named(*it, *it));
    SortServers(list);
    EXPECT_EQ(ServerIDs(list), c.names);
  }
  // Of two tied servers the one whose name comes first wins.
  auto best = pickBestServer({Named("b", "Бета"), Named("a", "альфа")});
  ASSERT_TRUE(best);
  EXPECT_EQ(best->ID, "a");
}

// Each case name states the rule it checks. An empty list, or one with nothing available, picks
// nothing.
TEST(PickBestServer, RanksAvailableServersOnly) {
  struct Case {
    const char* name;
    std::vector<ServerDTO> list;
    std::optional<std::string> want;
  } cases[] = {
      {"measured beats unmeasured lighter", {server("u", true, std::nullopt, 10), server("m", true, 80, 50)}, "m"},
      {"time beats load", {server("b", true, 80, 50), server("a", true, 40, 90)}, "a"},
      {"lower load among unmeasured", {server("x", true, std::nullopt, 30), server("y", true, std::nullopt, 20)},
       "y"},
      {"unavailable ignored", {server("off", false, 1, 0), server("on", true, std::nullopt, 99)}, "on"},
      {"equal keeps list order", {Named("s2", "Same"), Named("s1", "same")}, "s2"},
      {"nothing available", {server("off", false, 1, 0)}, std::nullopt},
      {"empty list", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto best = pickBestServer(c.list);
    ASSERT_EQ(best.has_value(), c.want.has_value()) << c.name;
    if (best) {
      EXPECT_EQ(best->ID, *c.want) << c.name;
    }
  }
}

// The link is trimmed, the host lowercased and IPv6 brackets removed. A port that is missing, 0 or
// too large becomes 443. The remark is percent-decoded: "%252B" ends up as "+" and "+" as a space,
// while "bad%25zz" ends up as "bad%zz". An empty link, an empty host or a non-numeric port is
// dropped, leaving 6 of 9, and a trojan link is accepted.
TEST(SubscriptionEntries, HostPortAndRemark) {
  auto entries = parseSubscriptionEntries({
      "  vless://u@Node.Example.COM:8443?x=1#Main%252BSite+One  ",
      "vless://u@[2001:DB8::1]#%E2%9C%93",
      "vless://u@h2:0",
      "vless://u@h3:99999999999#big",
      "vless://u@h4#bad%25zz",
      "",
      "vless://u@:443",
      "vless://u@h:abc",
      "trojan://pw@t.example:2053",
  });
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(entries[0].Host, "node.example.com");
  EXPECT_EQ(entries[0].Port, 8443);
  EXPECT_EQ(entries[0].Remark, "Main+Site One");
  EXPECT_EQ(entries[1].Host, "2001:db8::1");
  EXPECT_EQ(entries[1].Port, 443);
  EXPECT_EQ(entries[1].Remark, "\xE2\x9C\x93");
  EXPECT_EQ(entries[2].Port, 443);
  EXPECT_EQ(entries[3].Port, 443);
  EXPECT_EQ(entries[4].Remark, "bad%zz");
  EXPECT_EQ(entries[5].Host, "t.example");
  EXPECT_EQ(entries[5].Port, 2053);

  // The result is an error when no link parses; otherwise it maps each lowercased host to its set
  // of ports, with 443 as the default.
  EXPECT_FALSE(parseSubscriptionEndpoints({"", "::bad"}));
  auto endpoints = parseSubscriptionEndpoints({"vless://u@a:1", "vless://u@A:2", "vless://u@b"});
  ASSERT_TRUE(endpoints);
  EXPECT_EQ((*endpoints)["a"], (std::set<int32_t>{1, 2}));
  EXPECT_EQ((*endpoints)["b"], (std::set<int32_t>{443}));
}

ServerDTO ApiServer(std::string id, std::string host, int32_t port) {
  ServerDTO s;
  s.ID = std::move(id);
  s.Host = std::move(host);
  s.Port = port;
  return s;
}

// A link with no port matches port 443 and port 0. Hosts are compared trimmed and ignoring case,
// and the result keeps the list's order. Empty links or an empty list give nothing.
TEST(SubscriptionServers, FilterByLinks) {
  std::vector<ServerDTO> list = {
      ApiServer("p443", "node.example", 443), ApiServer("p0", " NODE.example ", 0),
      ApiServer("p8443", "node.example", 8443), ApiServer("other", "other.example", 443),
      ApiServer("v6", "2001:db8::1", 9000),
  };
  EXPECT_EQ(ServerIDs(filterServersBySubscriptionURIs(list, {"vless://u@node.example?sni=x"})),
            (std::vector<std::string>{"p443", "p0"}));
  EXPECT_EQ(ServerIDs(filterServersBySubscriptionURIs(list, {"vless://u@node.example:8443", "vless://u@[2001:db8::1]:9000"})),
            (std::vector<std::string>{"p0", "p8443", "v6"}));
  EXPECT_TRUE(filterServersBySubscriptionURIs(list, {"vless://u@none.example"}).empty());
  EXPECT_TRUE(filterServersBySubscriptionURIs(list, {}).empty());
  EXPECT_TRUE(filterServersBySubscriptionURIs({}, {"vless://u@node.example"}).empty());
}

// Links with the same host and port collapse into the first one, "Main". Ids are "sub-" followed
// by the host with dots turned into dashes, then "-" and the port. Here the output follows id
// order, not input order. An empty remark falls back to the host as the name.
TEST(SubscriptionServers, BuiltFromLinks) {
  auto built = buildServersFromSubscriptionURIs({
      "vless://u@10.0.0.5:8443?sni=a#Main",
      "vless://u@10.0.0.5:8443?sni=b#Copy",
      "vless://u@b.example#",
      "vless://u@a.example:2053#A%20node",
  });
  ASSERT_EQ(built.size(), 3u);
  EXPECT_EQ(ServerIDs(built), (std::vector<std::string>{"sub-10-0-0-5-8443", "sub-a-example-2053", "sub-b-example-443"}));
  const ServerDTO& main = built[0];
  EXPECT_EQ(main.Name, "Main");
  EXPECT_EQ(main.Host, "10.0.0.5");
  EXPECT_EQ(main.Port, 8443);
  EXPECT_EQ(main.Status, "online");
  EXPECT_TRUE(main.Enabled);
  EXPECT_TRUE(main.Available);
  EXPECT_EQ(main.PingStatus, "loading");
  EXPECT_FALSE(main.PingMs);
  EXPECT_EQ(main.Region, "");
  EXPECT_EQ(main.Load, 0);
  EXPECT_EQ(built[1].Name, "A node");
  EXPECT_EQ(built[2].Name, "b.example");
  EXPECT_TRUE(buildServersFromSubscriptionURIs({" ", "nonsense"}).empty());
}

// All 15 keys are always written, and pingMs is null until a ping is set.
TEST(ServerDTOJson, EveryKeyPresentAndPingNullWhenAbsent) {
  ServerDTO s = ApiServer("a", "h", 443);
  nlohmann::json j = s;
  for (const char* key : {"id", "name", "region", "host", "port", "status", "enabled", "currentUsers",
                          "capacityUsers", "load", "flag", "pingMs", "pingStatus", "pingError", "available"}) {
    EXPECT_TRUE(j.contains(key)) << key;
  }
  EXPECT_EQ(j.size(), 15u);
  EXPECT_TRUE(j["pingMs"].is_null());
  s.PingMs = 37;
  j = s;
  EXPECT_EQ(j["pingMs"], 37.0);
}

// Identity, address and the availability flags are copied, while the Reality fields and Flow stay
// empty.
TEST(ToServerOverride, CarriesIdentityAndAddressOnly) {
  ServerDTO s = ApiServer("s1", "h.example", 8443);
  s.Name = "N";
  s.Region = "R";
  s.Enabled = true;
  s.Available = true;
  auto o = toServerOverride(s);
  EXPECT_EQ(o.ServerID, "s1");
  EXPECT_EQ(o.Name, "N");
  EXPECT_EQ(o.Region, "R");
  EXPECT_EQ(o.Host, "h.example");
  EXPECT_EQ(o.Port, 8443);
  EXPECT_TRUE(o.Enabled && o.Available);
  EXPECT_TRUE(o.RealitySNI.empty() && o.RealityPublicKey.empty() && o.RealityShortID.empty() &&
              o.RealityFP.empty() && o.Flow.empty());
}

}  // namespace
}  // namespace quarlo::appservice
