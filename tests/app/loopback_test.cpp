#include "app/loopback.h"

#include <gtest/gtest.h>

#include "app/shell.h"
#include "app_test_util.h"

namespace quarlo::app {
namespace {

using testing::buildRequest;
using testing::RawResponse;
using testing::rawExchange;
using testing::RequestSpec;

const unsigned char kIndex[] = "<!doctype html><title>QuarloTun</title>";
const unsigned char kScript[] = "console.log('hi')";
const Asset kAssets[] = {
    {"/index.html", kIndex, sizeof kIndex - 1},
    {"/assets/index-abc.js", kScript, sizeof kScript - 1},
};

class LoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dispatcher.Bind("Echo", [](const json& args) -> Result<json> { return args; });
    LoopbackOptions o;
    o.assets = kAssets;
    o.dispatcher = &dispatcher;
    o.events = &hub;
    o.keepAliveInterval = 200ms;
    auto s = LoopbackServer::Listen(o);
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    server = std::move(*s);
    server->Start();
    port = server->Port();
    std::string url = server->StartURL();
    secret = url.substr(url.find("?k=") + 3);
    cookie = server->CookieName() + "=" + secret;
  }

  std::optional<RawResponse> send(RequestSpec s) { return rawExchange(port, buildRequest(port, s)); }
  std::optional<RawResponse> authed(RequestSpec s) {
    s.headers.emplace_back("Cookie", cookie);
    return send(std::move(s));
  }
  RequestSpec callSpec(const std::string& body) {
    return RequestSpec{"POST", "/bridge/call", "", {{"Content-Type", "application/json"}}, body};
  }

  Dispatcher dispatcher;
  EventHub hub;
  std::unique_ptr<LoopbackServer> server;
  uint16_t port = 0;
  std::string secret;
  std::string cookie;
};

TEST_F(LoopbackTest, StartAddressTradesTheSecretForACookie) {
  EXPECT_EQ(server->StartURL(), "http://127.0.0.1:" + std::to_string(port) + "/?k=" + secret);
  EXPECT_EQ(secret.size(), 64u);
  EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);

  auto r = send({.target = "/?k=" + secret});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 303);
  EXPECT_EQ(r->header("location"), "/");
  EXPECT_EQ(r->header("set-cookie"), cookie + "; Path=/; HttpOnly; SameSite=Strict");

  auto wrong = send({.target = "/?k=" + std::string(64, 'a')});
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 403);
  EXPECT_TRUE(wrong->header("set-cookie").empty());

  // Every launch has a secret of its own.
  LoopbackOptions o;
  o.dispatcher = &dispatcher;
  o.events = &hub;
  auto other = LoopbackServer::Listen(o);
  ASSERT_TRUE(other.has_value());
  EXPECT_NE((*other)->StartURL().substr((*other)->StartURL().find("?k=")), "?k=" + secret);
}

TEST_F(LoopbackTest, ServesTheEmbeddedFilesWithTheirTypes) {
  auto index = authed({.target = "/"});
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  EXPECT_EQ(index->header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(index->body, reinterpret_cast<const char*>(kIndex));

  auto js = authed({.target = "/assets/index-abc.js"});
  ASSERT_TRUE(js);
  EXPECT_EQ(js->status, 200);
  EXPECT_EQ(js->header("content-type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(js->body, "console.log('hi')");

  auto head = authed({.method = "HEAD", .target = "/index.html"});
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("content-length"), std::to_string(sizeof kIndex - 1));
  EXPECT_TRUE(head->body.empty());

  auto missing = authed({.target = "/assets/../../etc/passwd"});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  auto post = authed({.method = "POST", .target = "/index.html"});
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
}

TEST_F(LoopbackTest, RequestsWithoutTheSecretOrFromElsewhereAreRefused) {
  std::string self = "127.0.0.1:" + std::to_string(port);
  std::string body = R"({"method":"Echo","args":[1]})";
  struct Case {
    const char* name;
    RequestSpec spec;
  };
  const Case cases[] = {
      {"no cookie: page", {.target = "/"}},
      {"no cookie: call", callSpec(body)},
      {"no cookie: events", {.target = "/bridge/events"}},
      {"wrong cookie", {.target = "/", .headers = {{"Cookie", server->CookieName() + "=" + std::string(64, '0')}}}},
      {"cookie of another port", {.target = "/", .headers = {{"Cookie", "quarlo_1=" + secret}}}},
      {"secret in the query of a call", {.method = "POST", .target = "/bridge/call?k=" + secret, .body = body}},
      {"host by name", {.target = "/", .host = "localhost:" + std::to_string(port), .headers = {{"Cookie", cookie}}}},
      {"rebound host", {.target = "/", .host = "evil.example:" + std::to_string(port), .headers = {{"Cookie", cookie}}}},
      {"other port", {.target = "/", .host = "127.0.0.1:1", .headers = {{"Cookie", cookie}}}},
      {"host without port", {.target = "/", .host = "127.0.0.1", .headers = {{"Cookie", cookie}}}},
      {"no host", {.target = "/", .host = "-", .headers = {{"Cookie", cookie}}}},
      {"two hosts", {.target = "/", .headers = {{"Host", self}, {"Cookie", cookie}}}},
      {"foreign origin on a call",
       {.method = "POST", .target = "/bridge/call", .headers = {{"Origin", "http://evil.example"}, {"Cookie", cookie}}, .body = body}},
      {"origin by name", {.target = "/bridge/events", .headers = {{"Origin", "http://localhost:" + std::to_string(port)}, {"Cookie", cookie}}}},
      {"null origin", {.target = "/", .headers = {{"Origin", "null"}, {"Cookie", cookie}}}},
      {"foreign origin trading the secret", {.target = "/?k=" + secret, .headers = {{"Origin", "http://evil.example"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = send(c.spec);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    EXPECT_EQ(r->body.find("\"ok\""), std::string::npos);
  }
}

TEST_F(LoopbackTest, CallsRoundTripAndAlwaysAnswer) {
  auto spec = callSpec(R"({"method":"Echo","args":["Привет",2]})");
  spec.headers.emplace_back("Origin", server->Origin());
  auto r = authed(spec);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(json::parse(r->body), (json{{"ok", true}, {"result", {"Привет", 2}}}));

  auto unknown = authed(callSpec(R"({"method":"Nope","args":[]})"));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 200);
  EXPECT_EQ(json::parse(unknown->body), (json{{"ok", false}, {"error", "unknown method: Nope"}}));

  auto get = authed({.target = "/bridge/call"});
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);
}

TEST_F(LoopbackTest, MalformedAndOversizedRequests) {
  struct Case {
    const char* name;
    std::string raw;
    int status;
  };
  std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const Case cases[] = {
      {"garbage", "hello\r\n\r\n", 400},
      {"absolute target", "GET http://127.0.0.1/ HTTP/1.1\r\n" + host + "\r\n", 400},
      {"huge body", "POST /bridge/call HTTP/1.1\r\n" + host + "Cookie: " + cookie + "\r\nContent-Length: 99999999\r\n\r\n", 413},
      {"chunked body", "POST /bridge/call HTTP/1.1\r\n" + host + "Cookie: " + cookie + "\r\nTransfer-Encoding: chunked\r\n\r\n", 501},
      {"huge head", "GET / HTTP/1.1\r\n" + host + "X-Pad: " + std::string(40000, 'a') + "\r\n\r\n", 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = rawExchange(port, c.raw);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
  }
}

// Reads SSE events from an open stream until `n` arrived.
std::vector<std::pair<std::string, std::string>> readEvents(net::TcpConn& conn, size_t n, std::string& buf) {
  std::vector<std::pair<std::string, std::string>> out;
  auto deadline = SteadyClock::now() + 10s;
  while (out.size() < n) {
    size_t end;
    while ((end = buf.find("\n\n")) != std::string::npos) {
      std::string block = buf.substr(0, end);
      buf.erase(0, end + 2);
      std::string name, data;
      for (const auto& line : Split(block, "\n")) {
        if (HasPrefix(line, "event: ")) name = line.substr(7);
        if (HasPrefix(line, "data: ")) data = line.substr(6);
      }
      if (!name.empty()) out.emplace_back(name, data);
    }
    if (out.size() >= n) break;
    auto left = std::chrono::duration_cast<Duration>(deadline - SteadyClock::now());
    if (left <= Duration::zero()) break;
    auto chunk = conn.ReadSome(65536, left);
    if (!chunk || chunk->empty()) break;
    buf += *chunk;
  }
  return out;
}

TEST_F(LoopbackTest, EventStreamDeliversEveryEventInOrder) {
  auto conn = net::DialTCP("127.0.0.1:" + std::to_string(port), 10s);
  ASSERT_TRUE(conn.has_value());
  RequestSpec s{.target = "/bridge/events", .headers = {{"Cookie", cookie}, {"Accept", "text/event-stream"}}};
  ASSERT_FALSE((*conn)->WriteAll(buildRequest(port, s), 10s));

  std::string buf;
  auto deadline = SteadyClock::now() + 10s;
  while (buf.find("\r\n\r\n") == std::string::npos && SteadyClock::now() < deadline) {
    auto chunk = (*conn)->ReadSome(65536, 10s);
    ASSERT_TRUE(chunk.has_value() && !chunk->empty());
    buf += *chunk;
  }
  auto head = testing::parseResponse(buf.substr(0, buf.find("\r\n\r\n") + 4));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("content-type"), "text/event-stream; charset=utf-8");
  buf.erase(0, buf.find("\r\n\r\n") + 4);

  // The stream subscribes before its head goes out.
  ASSERT_EQ(hub.Subscribers(), 1u);
  for (int i = 0; i < 50; ++i) hub.Publish("vpn:snapshot", json{{"i", i}});
  hub.Publish("vpn:error", "Ссылка недействительна");
  hub.Publish("vpn:reset", nullptr);

  auto events = readEvents(**conn, 52, buf);
  ASSERT_EQ(events.size(), 52u);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(events[i].first, "vpn:snapshot");
    EXPECT_EQ(json::parse(events[i].second)["i"], i);
  }
  EXPECT_EQ(events[50], (std::pair<std::string, std::string>{"vpn:error", "\"Ссылка недействительна\""}));
  EXPECT_EQ(events[51], (std::pair<std::string, std::string>{"vpn:reset", "null"}));

  // Stopping the server ends an open stream.
  server->Stop();
  auto rest = (*conn)->ReadSome(65536, 10s);
  while (rest && !rest->empty()) rest = (*conn)->ReadSome(65536, 10s);
  EXPECT_TRUE(!rest || rest->empty());
  EXPECT_EQ(hub.Subscribers(), 0u);
}

TEST_F(LoopbackTest, AVanishedStreamReaderIsNoticedWhileIdle) {
  {
    auto conn = net::DialTCP("127.0.0.1:" + std::to_string(port), 10s);
    ASSERT_TRUE(conn.has_value());
    RequestSpec s{.target = "/bridge/events", .headers = {{"Cookie", cookie}}};
    ASSERT_FALSE((*conn)->WriteAll(buildRequest(port, s), 10s));
    auto head = (*conn)->ReadSome(65536, 10s);
    ASSERT_TRUE(head.has_value() && !head->empty());
    ASSERT_EQ(hub.Subscribers(), 1u);
  }  // the reader goes away without a word
  // Nothing announces the unsubscription; poll, bounded, past a few keep-alives.
  for (int i = 0; i < 2000 && hub.Subscribers() != 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(hub.Subscribers(), 0u);
}

}  // namespace
}  // namespace quarlo::app
