/*
 * Tests how Service fetches the server list from the directory API: which base URL the request is
 * built from, how each kind of failure becomes one fixed message that never contains the token,
 * and how the list is measured, sorted, cached and narrowed by subscription links. Each test gets
 * its Service from the fixture's service helper, which saves an activation into a scratch config
 * directory and wires in fake managers, guards and the FakeService API. Calls then go through
 * GetServers, refreshServers or serversForConnect. The fake records every request, so a test can
 * check its path, query and Accept header and count how many went out.
 */
#include <gtest/gtest.h>

#include "appservice/service.h"
#include "base/log.h"
#include "core/coordinator_fakes.h"
#include "settings/activation.h"
#include "support/scoped_env.h"

namespace quarlo::appservice {
namespace {

using testfakes::AcceptingListener;
using testfakes::FakeManagers;
using testfakes::FakeService;
using testfakes::ScratchDir;
using testsupport::ScopedEnv;

// UUID placed in every link that DirectoryLink builds.
constexpr const char* kDirectoryUUID = "0b9e6d4c-8f9a-4c1e-9d2b-3a4f5e6d7c8b";
const std::string kToken = "Secret-Token_0123456789abcdefghijklmn";

// Builds a VLESS link for an authority, adding "#name" only when a name is given, e.g.
// DirectoryLink("h:443", "X") ends in "pbk=KEY#X".
std::string DirectoryLink(const std::string& authority, const std::string& name = "") {
  return std::string("vless://") + kDirectoryUUID + "@" + authority + "?security=reality&sni=a.com&pbk=KEY" +
         (name.empty() ? "" : "#" + name);
}

// Keeps the list order, so comparing the result also checks how the service sorted the list.
std::vector<std::string> Ids(const std::vector<ServerDTO>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.ID);
  return out;
}

// Status defaults to 200, and the answer carries no extra headers.
FakeService::Answer JsonAnswer(const nlohmann::json& j, int status = 200) { return {status, j.dump(), {}}; }

class DirectoryTest : public ::testing::Test {
 protected:
  // A service whose stored activation holds `data`.
  std::shared_ptr<Service> service(quarlo::settings::ActivationData data, std::optional<std::string> fallback = "") {
    ServiceOptions o;
    o.store.configDir = config.Path();
    o.store.protection.useSecretService = false;
    // The store's sleep hook returns at once, so no wait the store asks for slows the test.
    o.store.sleep = [](Duration) {};
    o.newManager = managers.Factory();
    o.newGuard = guards.Factory();
    // The tests pass std::nullopt when the environment variable should be consulted, and a string
    // to give the fallback directly.
    o.fallbackBaseURL = std::move(fallback);
    // Nothing is saved for an empty activation with no base URL, so the store stays empty for that
    // case.
    if (!data.IsEmpty() || !data.BaseURL.empty()) {
      // SaveActivation returns an error value, and a false one means the save succeeded.
      EXPECT_FALSE(quarlo::settings::SaveActivation(data, o.store));
    }
    return NewService(std::move(o));
  }
  // The activation has a base URL, the fixed token and optional subscription links, but no own
  // VLESS link.
  quarlo::settings::ActivationData access(std::string baseURL, std::vector<std::string> links = {}) {
    quarlo::settings::ActivationData d;
    d.BaseURL = std::move(baseURL);
    d.Token = kToken;
    d.SubscriptionURIs = std::move(links);
    return d;
  }

  ScratchDir config;
  FakeManagers managers;
  testfakes::FakeGuards guards;
  FakeService api;
};

// Surrounding spaces and any run of trailing slashes are dropped before "/api/v1/servers" is
// appended, while a path prefix is kept, e.g. base + "/vpn//" gives "/vpn/api/v1/servers".
TEST_F(DirectoryTest, RequestURLFromBaseURLOrFallback) {
  api.OnServers([](const FakeService::Request&) { return JsonAnswer(nlohmann::json::array()); });
  struct Case {
    std::string base;
    std::string wantPath;
  } cases[] = {
      {api.BaseURL(), "/api/v1/servers"},
      {" " + api.BaseURL() + "/ ", "/api/v1/servers"},
      {api.BaseURL() + "///", "/api/v1/servers"},
      {api.BaseURL() + "/vpn//", "/vpn/api/v1/servers"},
  };
  for (const auto& c : cases) {
    // Counting first lets each case check that exactly one new request went out.
    size_t before = api.Requests().size();
    auto list = service(access(c.base))->GetServers();
    ASSERT_TRUE(list) << c.base << ": " << list.error().Text();
    EXPECT_TRUE(list->empty());
    auto reqs = api.Requests();
    ASSERT_EQ(reqs.size(), before + 1) << c.base;
    EXPECT_EQ(reqs.back().path, c.wantPath) << c.base;
    EXPECT_EQ(reqs.back().query, "token=" + kToken) << c.base;
    EXPECT_EQ(reqs.back().accept, "application/json") << c.base;
  }

  // No base URL in the activation: the option, then the environment.
  quarlo::settings::ActivationData noBase;
  // This activation has only a link, with no base URL and no token.
  noBase.VLESSURI = DirectoryLink("h:443");
  ASSERT_TRUE(service(noBase, api.BaseURL() + "/")->GetServers());
  // The request made through the fallback URL carries an empty query, because this activation
  // holds no token.
  EXPECT_EQ(api.Requests().back().query, "");
  {
    // The padding around the value shows that the environment URL is trimmed as well.
    ScopedEnv env("QUARLO_API_BASE_URL", "  " + api.BaseURL() + "  ");
    size_t before = api.Requests().size();
    ASSERT_TRUE(service(noBase, std::nullopt)->GetServers());
    EXPECT_EQ(api.Requests().size(), before + 1);
  }
  // A fallback made only of spaces counts as no URL at all.
  auto missing = service(noBase, "  ")->GetServers();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "base API URL is missing");
}

// Each failure class has one fixed text: 401, 403 and 404 mean unavailable, while 500 and 204 mean
// a failed load. A 200 with a wrong-typed field, an empty body, a NUL followed by more data, or
// 100000 nested brackets is an unsupported format.
TEST_F(DirectoryTest, FailuresNeverShowTheToken) {
  std::vector<std::string> logLines;
  std::mutex logMu;
  // Lines are gathered under a mutex, so a log line written on another thread cannot race with the
  // vector.
  SetLogSink([&](std::string_view line) {
    std::lock_guard lock(logMu);
    logLines.emplace_back(line);
  });
  struct Case {
    int status;
    std::string body;
    std::string want;
  } cases[] = {
      {401, "", "servers list is unavailable for this environment"},
      {403, "", "servers list is unavailable for this environment"},
      {404, "", "servers list is unavailable for this environment"},
      {500, "", "failed to load servers right now"},
      {204, "", "failed to load servers right now"},
      {200, R"([{"id":"a","port":"443"}])", "servers response has unsupported format"},
      {200, "", "servers response has unsupported format"},
      {200, std::string("[]\0[{\"id\":\"a\"}]", 15), "servers response has unsupported format"},
      {200, std::string(100000, '[') + std::string(100000, ']'), "servers response has unsupported format"},
  };
  auto svc = service(access(api.BaseURL()));
  for (const auto& c : cases) {
    // The handler is replaced for each case and captures that case by reference.
    api.OnServers([&](const FakeService::Request&) { return FakeService::Answer{c.status, c.body, {}}; });
    auto got = svc->GetServers();
    ASSERT_FALSE(got) << c.status;
    EXPECT_EQ(got.error().Text(), c.want) << c.status;
  }
  // A connection refused on the port gives the network-error text.
  auto refused = service(access("http://127.0.0.1:" + std::to_string(testfakes::RefusedPort())))->GetServers();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "network error while loading servers");
  // A port of "bad" makes the URL unparsable; only the absence of the token is checked here.
  auto unparsable = service(access("http://127.0.0.1:bad"))->GetServers();
  ASSERT_FALSE(unparsable);
  EXPECT_EQ(unparsable.error().Text().find(kToken), std::string::npos);

  // The sink is cleared before the lines are checked, so nothing more is written into the locals.
  SetLogSink(nullptr);
  for (const auto& line : logLines) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
}

// A 200 whose body breaks off is a failed read of the list, not a failed
// request; an error status is known without its body.
TEST_F(DirectoryTest, AnswerKnownByItsHeaders) {
  // The server sends headers announcing 100 body bytes but never sends the body. Under "/cut/" it
  // answers 200 and returns at once; elsewhere it answers 404 and holds the connection until stop
  // or for 30s.
  fakes::MiniHttpServer srv;
  ASSERT_FALSE(srv.Start("127.0.0.1:0", [](const fakes::HttpRequest& req, net::TcpConn& conn, const Token& stop) {
    bool cut = req.path.find("/cut/") == 0;
    std::string head = std::string("HTTP/1.1 ") + (cut ? "200" : "404") + " X\r\nContent-Length: 100\r\n\r\n";
    // A truthy WriteAll result is a write error, and then there is nothing more to do.
    if (conn.WriteAll(head, 5s)) return;
    if (!cut) WaitAny({&stop}, SteadyClock::now() + 30s);
  }));
  const std::string origin = "http://127.0.0.1:" + std::to_string(srv.Port());
  // The base URL's path prefix makes the request path start with "/cut/".
  auto cut = service(access(origin + "/cut"))->GetServers();
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Text(), "failed to read servers response");
  auto missing = service(access(origin + "/missing"))->GetServers();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "servers list is unavailable for this environment");
}

// Three entries: "off" is OFFLINE and is skipped, "bad" points at a refused port and gets an
// error, and "good" reaches the listener and is measured. The expected order is measured, then
// errored, then unavailable.
TEST_F(DirectoryTest, MeasuredSortedAndCachedList) {
  AcceptingListener up;
  ASSERT_TRUE(up.Ok());
  int refused = testfakes::RefusedPort();
  std::atomic<bool> broken{false};
  api.OnServers([&](const FakeService::Request&) {
    if (broken) return FakeService::Answer{503, "", {}};
    return JsonAnswer(
        {{"servers",
          {{{"id", "off"}, {"name", "Off"}, {"host", "127.0.0.1"}, {"port", up.Port()}, {"status", "OFFLINE"}},
           {{"id", "bad"}, {"name", "Bad"}, {"host", "127.0.0.1"}, {"port", refused}},
           {{"id", "good"}, {"name", "Good"}, {"host", "127.0.0.1"}, {"port", up.Port()}, {"load", 70}}}}});
  });
  auto svc = service(access(api.BaseURL()));
  auto list = svc->GetServers();
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_EQ(Ids(*list), (std::vector<std::string>{"good", "bad", "off"}));
  EXPECT_EQ((*list)[0].PingStatus, "ok");
  EXPECT_TRUE((*list)[0].PingMs);
  EXPECT_EQ((*list)[1].PingStatus, "error");
  EXPECT_FALSE((*list)[1].PingError.empty());
  // A missing ping serialises as JSON null, not as a missing key.
  EXPECT_TRUE(nlohmann::json((*list)[1])["pingMs"].is_null());
  EXPECT_EQ((*list)[2].PingStatus, "skipped");

  // Fresh enough for a connect: no new request.
  size_t before = api.Count("/api/v1/servers");
  // This refresh is answered from the cache inside the freshness window, so the request count
  // stays the same.
  auto cached = svc->refreshServers(Token(), false, false);
  ASSERT_TRUE(cached);
  EXPECT_EQ(*cached, *list);
  EXPECT_EQ(api.Count("/api/v1/servers"), before);

  // A failing fetch after a good one serves the earlier list.
  broken = true;
  // GetServers always goes out (the count rises by one), and when it fails it falls back to the
  // last good list.
  auto stale = svc->GetServers();
  ASSERT_TRUE(stale) << stale.error().Text();
  EXPECT_EQ(*stale, *list);
  EXPECT_EQ(api.Count("/api/v1/servers"), before + 1);

  // A reset forgets the list: the next request goes out and its error shows.
  ASSERT_FALSE(svc->ResetKey());
  auto after = svc->serversForConnect(Token(), true);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Text(), "base API URL is missing");
}

// A zero freshness window makes every refresh fetch again, so two calls send two requests. Here no
// activation is saved, and the URL comes only from the fallback option.
TEST_F(DirectoryTest, FreshnessWindowIsAnOption) {
  api.OnServers([](const FakeService::Request&) { return JsonAnswer({{{"id", "a"}, {"host", "h"}, {"port", 443}}}); });
  ServiceOptions o;
  o.store.configDir = config.Path();
  o.store.protection.useSecretService = false;
  o.newManager = managers.Factory();
  o.newGuard = guards.Factory();
  o.fallbackBaseURL = api.BaseURL();
  o.serversFreshFor = Duration::zero();
  auto svc = NewService(o);
  ASSERT_TRUE(svc->refreshServers(Token(), false, false));
  ASSERT_TRUE(svc->refreshServers(Token(), false, false));
  EXPECT_EQ(api.Count("/api/v1/servers"), 2u);
}

// A link with no port matches entries on port 443 or 0, with the host compared ignoring case.
// Sorting by name puts "A" (p0) before "B" (p443). When no entry matches any link, the list is
// built from the links instead. A duplicate host:port keeps its first remark, "Main", and name
// order puts "A" first.
TEST_F(DirectoryTest, SubscriptionLinksNarrowOrReplaceTheList) {
  api.OnServers([](const FakeService::Request&) {
    return JsonAnswer({{{"id", "p443"}, {"name", "B"}, {"host", "node.example"}, {"port", 443}},
                       {{"id", "p0"}, {"name", "A"}, {"host", "NODE.example"}, {"port", 0}},
                       {{"id", "other"}, {"host", "other.example"}, {"port", 443}}});
  });
  auto narrowed = service(access(api.BaseURL(), {DirectoryLink("node.example")}))->refreshServers(Token(), true, false);
  ASSERT_TRUE(narrowed) << narrowed.error().Text();
  EXPECT_EQ(Ids(*narrowed), (std::vector<std::string>{"p0", "p443"}));

  auto built = service(access(api.BaseURL(), {DirectoryLink("10.0.0.5:8443", "Main"), DirectoryLink("10.0.0.5:8443", "Copy"),
                                              DirectoryLink("a.example:2053", "A")}))
                   ->refreshServers(Token(), true, false);
  ASSERT_TRUE(built);
  EXPECT_EQ(Ids(*built), (std::vector<std::string>{"sub-a-example-2053", "sub-10-0-0-5-8443"}));
  EXPECT_EQ((*built)[1].Name, "Main");
}

}  // namespace
}  // namespace quarlo::appservice
