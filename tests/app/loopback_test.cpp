/*
 * Tests the loopback HTTP server that serves the embedded page files and the bridge that page
 * talks through. A start address carries a one-time ticket, which POST /bridge/session trades for
 * a session token. Calls go to /bridge/call with that token in the X-Quarlo-Token header. The
 * event stream opens at /bridge/events with a second single-use ticket, which comes from
 * /bridge/events/ticket. The fixture starts a server for each test and trades one ticket in SetUp,
 * so each test begins holding a session token and an empty log. It can also shift the server's
 * clock to age tickets without sleeping.
 */
#include "app/bridge/loopback.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "app/launch/shell.h"
#include "app_test_util.h"
#include "support/wait.h"

namespace quarlo::app {
namespace {

using testing::BuildRequest;
using testing::RawResponse;
using testing::RawExchange;
using testing::RequestSpec;
using testing::TicketOf;
using testing::TradeTicket;

// True when the server ended the connection (without an answer) within the
// wait; a read that merely timed out is not that.
bool ClosedWithoutAnswer(net::TcpConn& c) {
  // ReadSome either yields bytes or an error; an empty chunk is the peer's orderly close.
  auto chunk = c.ReadSome(4096, 10s);
  if (chunk) return chunk->empty();
  // Any error other than a timeout, such as a reset, also counts as the server ending the
  // connection.
  return !Is(chunk.error(), net::ErrTimeout);
}

// These are string literals, so sizeof counts the terminating NUL; the asset sizes and the HEAD
// check below subtract 1 for it.
const unsigned char kIndex[] = "<!doctype html><title>QuarloTun</title>";
const unsigned char kScript[] = "console.log('hi')";
const Asset kAssets[] = {
    {"/index.html", kIndex, sizeof kIndex - 1},
    {"/assets/index-abc.js", kScript, sizeof kScript - 1},
};

class LoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Echo hands back its args unchanged, so a test can compare the result with exactly what it
    // sent.
    dispatcher.Bind("Echo", [](const json& args) -> Result<json> { return args; });
    opts.assets = kAssets;
    opts.dispatcher = &dispatcher;
    opts.events = &hub;
    // A short keep-alive lets the idle-stream test see a vanished reader within its bounded poll.
    opts.keepAliveInterval = 200ms;
    // The server's auth clock is the steady clock plus clockSkew, so setting clockSkew ages every
    // ticket at once. It is atomic because server threads read it while the test writes it.
    opts.auth.now = [this] { return SteadyClock::now() + clockSkew.load(); };
    // Server threads write log lines while the test reads them through Logged, hence the mutex.
    opts.log = [this](std::string_view line) {
      std::lock_guard lock(logMu);
      logged.emplace_back(line);
    };
    Start();
  }

  // Start may run again after server->Stop with changed opts, as the crowding test does; it takes
  // a new port and a new session token.
  void Start() {
    auto s = LoopbackServer::Listen(opts);
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    server = std::move(*s);
    server->Start();
    port = server->Port();
    // Trades a fresh start ticket at once, so every test holds a session token. A first trade logs
    // nothing, so each test's log count starts at zero.
    token = TradeTicket(port, TicketOf(server->NewStartURL()));
    ASSERT_FALSE(token.empty());
  }

  // Returns a copy, so callers can inspect it without holding logMu.
  std::vector<std::string> Logged() {
    std::lock_guard lock(logMu);
    return logged;
  }

  // Returns nullopt when the exchange itself fails, so callers ASSERT on it before reading the
  // status.
  std::optional<RawResponse> Send(RequestSpec s) { return RawExchange(port, BuildRequest(port, s)); }
  std::optional<RawResponse> Authed(RequestSpec s) {
    s.headers.emplace_back("X-Quarlo-Token", token);
    return Send(std::move(s));
  }
  // Carries no token; callers add one through Authed or by hand when a case needs a wrong one.
  RequestSpec CallSpec(const std::string& body) {
    return RequestSpec{"POST", "/bridge/call", "", {{"Content-Type", "application/json"}}, body};
  }
  // Returns "" on any failure, so callers catch it with a single emptiness check.
  std::string EventsTicket() {
    auto r = Authed({.method = "POST", .target = "/bridge/events/ticket"});
    if (!r || r->status != 200) return "";
    return json::parse(r->body).value("ticket", "");
  }

  Dispatcher dispatcher;
  EventHub hub;
  LoopbackOptions opts;
  std::atomic<Duration> clockSkew{Duration::zero()};
  std::mutex logMu;
  std::vector<std::string> logged;
  std::unique_ptr<LoopbackServer> server;
  uint16_t port = 0;
  std::string token;
};

TEST_F(LoopbackTest, AStartTicketIsGoodOnceForOneSession) {
  std::string url = server->NewStartURL();
  std::string ticket = TicketOf(url);
  EXPECT_EQ(url, "http://127.0.0.1:" + std::to_string(port) + "/?t=" + ticket);
  EXPECT_EQ(ticket.size(), 64u);
  EXPECT_EQ(ticket.find_first_not_of("0123456789abcdef"), std::string::npos);

  std::string origin = server->Origin();
  auto trade = [&](std::vector<std::pair<std::string, std::string>> headers) {
    return Send({.method = "POST", .target = "/bridge/session", .headers = std::move(headers)});
  };
  // Neither a missing nor a foreign Origin uses the ticket up.
  auto noOrigin = trade({{"X-Quarlo-Ticket", ticket}});
  ASSERT_TRUE(noOrigin);
  EXPECT_EQ(noOrigin->status, 403);
  auto foreign = trade({{"Origin", "http://127.0.0.1:1"}, {"X-Quarlo-Ticket", ticket}});
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);

  // Only the right Origin plus a live ticket succeeds, and only the first time.
  auto first = trade({{"Origin", origin}, {"X-Quarlo-Ticket", ticket}});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  // The session token travels in the JSON body, never as a cookie, and the answer must not be
  // cached.
  EXPECT_TRUE(first->Header("set-cookie").empty());
  EXPECT_EQ(first->Header("cache-control"), "no-store");
  std::string session = json::parse(first->body).value("token", "");
  ASSERT_EQ(session.size(), 64u);
  // The session token is new: it is neither the ticket that bought it nor the fixture's own token.
  EXPECT_NE(session, ticket);
  EXPECT_NE(session, token);
  auto call = [&](const std::string& t) {
    RequestSpec spec = CallSpec(R"({"method":"Echo","args":[1]})");
    spec.headers.emplace_back("X-Quarlo-Token", t);
    auto r = Send(spec);
    return r ? r->status : 0;
  };
  EXPECT_EQ(call(session), 200);
  // A normal trade and call write nothing to the log.
  EXPECT_TRUE(Logged().empty());

  // A replay is refused and logged, and the session it made ends: whoever
  // got there first loses it. Other sessions stay.
  auto replay = trade({{"Origin", origin}, {"X-Quarlo-Ticket", ticket}});
  ASSERT_TRUE(replay);
  EXPECT_EQ(replay->status, 403);
  // The refusal must not hand the replayer the session that the first trade made.
  EXPECT_EQ(replay->body.find(session), std::string::npos);
  EXPECT_EQ(call(session), 403);
  EXPECT_EQ(call(token), 200);
  auto lines = Logged();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("presented twice"), std::string::npos);
  // Exactly one line, naming the replay without echoing the ticket itself.
  EXPECT_EQ(lines[0].find(ticket), std::string::npos);

  // A ticket left lying past its lifetime is refused, and said so.
  std::string late = TicketOf(server->NewStartURL());
  // With the clock 21 s ahead, a ticket of the default lifetime has expired, so that lifetime is
  // shorter than 21 s.
  clockSkew = 21s;
  EXPECT_EQ(TradeTicket(port, late), "");
  EXPECT_EQ(Logged().size(), 2u);
  // A longer life when asked for one (the address printed for a person).
  std::string slow = TicketOf(server->NewStartURL(2min));
  // A 2-minute ticket is still good at that skew, so the longer life given to NewStartURL is
  // honoured.
  EXPECT_NE(TradeTicket(port, slow), "");
  clockSkew = Duration::zero();

  // A well-formed ticket of 64 hex digits that was never issued is refused like any other.
  EXPECT_EQ(TradeTicket(port, std::string(64, 'a')), "");
  // A spec without a method is not a POST, so the session route answers 405 even with a live
  // ticket.
  auto get = Send({.target = "/bridge/session", .headers = {{"X-Quarlo-Ticket", TicketOf(server->NewStartURL())}}});
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);
}

TEST_F(LoopbackTest, ServesTheEmbeddedFilesWithTheirTypesToAnyone) {
  // The files hold no secret: the page needs no session to load.
  auto index = Send({.target = "/?t=whatever"});
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  EXPECT_EQ(index->Header("content-type"), "text/html; charset=utf-8");
  // kIndex is compared as a C string, that is, up to its NUL.
  EXPECT_EQ(index->body, reinterpret_cast<const char*>(kIndex));

  auto js = Send({.target = "/assets/index-abc.js"});
  ASSERT_TRUE(js);
  EXPECT_EQ(js->status, 200);
  EXPECT_EQ(js->Header("content-type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(js->body, "console.log('hi')");

  auto head = Send({.method = "HEAD", .target = "/index.html"});
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // HEAD reports the asset's real length, without the NUL, and sends no body.
  EXPECT_EQ(head->Header("content-length"), std::to_string(sizeof kIndex - 1));
  EXPECT_TRUE(head->body.empty());

  // Only exact asset names are served, so a path that climbs with ".." is just an unknown name.
  auto missing = Send({.target = "/assets/../../etc/passwd"});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  auto post = Send({.method = "POST", .target = "/index.html"});
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
}

TEST_F(LoopbackTest, EveryAnswerForbidsFramingCachingAndForeignContent) {
  // Taken first because it needs the fixture's session; the stream case below spends it.
  std::string ticket = EventsTicket();
  ASSERT_FALSE(ticket.empty());
  const std::pair<const char*, RequestSpec> requests[] = {
      {"page", {.target = "/"}},
      {"script", {.target = "/assets/index-abc.js"}},
      {"missing file", {.target = "/nope"}},
      {"call", CallSpec(R"({"method":"Echo","args":[]})")},
      {"refused call", {.method = "POST", .target = "/bridge/call", .headers = {{"X-Quarlo-Token", "x"}}}},
      {"event stream", {.target = "/bridge/events?t=" + ticket}},
  };
  for (const auto& [name, spec] : requests) {
    SCOPED_TRACE(name);
    RequestSpec s = spec;
    // Only "call" gets the real token; "refused call" keeps its bad one, so refusals are checked
    // too.
    if (std::string_view(name) == "call") s.headers.emplace_back("X-Quarlo-Token", token);
    std::optional<RawResponse> r;
    // An event stream never ends, so Send would wait on it; this reads over a raw connection only
    // up to the blank line closing the head.
    if (std::string_view(name) == "event stream") {
      auto conn = net::DialTCP("127.0.0.1:" + std::to_string(port), 10s);
      ASSERT_TRUE(conn.has_value());
      ASSERT_FALSE((*conn)->WriteAll(BuildRequest(port, s), 10s));
      std::string buf;
      while (buf.find("\r\n\r\n") == std::string::npos) {
        auto chunk = (*conn)->ReadSome(65536, 10s);
        ASSERT_TRUE(chunk.has_value() && !chunk->empty());
        buf += *chunk;
      }
      r = testing::ParseResponse(buf.substr(0, buf.find("\r\n\r\n") + 4));
    } else {
      r = Send(s);
    }
    ASSERT_TRUE(r);
    // The same header set must appear on pages, misses, calls, refusals and the stream alike.
    EXPECT_EQ(r->Header("content-security-policy"), kContentSecurityPolicy);
    EXPECT_NE(r->Header("content-security-policy").find("frame-ancestors 'none'"), std::string::npos);
    EXPECT_EQ(r->Header("x-frame-options"), "DENY");
    EXPECT_EQ(r->Header("cache-control"), "no-store");
    EXPECT_EQ(r->Header("referrer-policy"), "no-referrer");
    EXPECT_TRUE(r->Header("set-cookie").empty());
  }
}

TEST_F(LoopbackTest, CallsWithoutTheTokenOrFromElsewhereAreRefused) {
  std::string self = "127.0.0.1:" + std::to_string(port);
  std::string body = R"({"method":"Echo","args":[1]})";
  // A session of another launch.
  LoopbackOptions o;
  o.dispatcher = &dispatcher;
  o.events = &hub;
  auto other = LoopbackServer::Listen(o);
  ASSERT_TRUE(other.has_value());
  std::string foreignToken = (*other)->NewSessionToken();
  std::string startTicket = TicketOf(server->NewStartURL());
  auto withToken = [&](RequestSpec s) {
    s.headers.emplace_back("X-Quarlo-Token", token);
    return s;
  };
  struct Case {
    const char* name;
    RequestSpec spec;
  };
  // Several cases carry the valid token, so a 403 there comes from the Host, Origin or placement
  // check alone.
  const Case cases[] = {
      {"no token", CallSpec(body)},
      {"cookie only", {.method = "POST", .target = "/bridge/call", .headers = {{"Cookie", "quarlo_" + std::to_string(port) + "=" + token}}, .body = body}},
      {"token of another launch", {.method = "POST", .target = "/bridge/call", .headers = {{"X-Quarlo-Token", foreignToken}}, .body = body}},
      {"token in the query", {.method = "POST", .target = "/bridge/call?token=" + token, .body = body}},
      {"start ticket as a token", {.method = "POST", .target = "/bridge/call", .headers = {{"X-Quarlo-Token", startTicket}}, .body = body}},
      {"token twice", {.method = "POST", .target = "/bridge/call", .headers = {{"X-Quarlo-Token", token}, {"X-Quarlo-Token", token}}, .body = body}},
      {"empty token", {.method = "POST", .target = "/bridge/call", .headers = {{"X-Quarlo-Token", ""}}, .body = body}},
      {"host by name", withToken({.method = "POST", .target = "/bridge/call", .host = "localhost:" + std::to_string(port), .body = body})},
      {"rebound host", withToken({.method = "POST", .target = "/bridge/call", .host = "evil.example:" + std::to_string(port), .body = body})},
      {"other port", withToken({.method = "POST", .target = "/bridge/call", .host = "127.0.0.1:1", .body = body})},
      {"host without port", withToken({.method = "POST", .target = "/bridge/call", .host = "127.0.0.1", .body = body})},
      {"no host", withToken({.method = "POST", .target = "/bridge/call", .host = "-", .body = body})},
      {"two hosts", withToken({.method = "POST", .target = "/bridge/call", .headers = {{"Host", self}}, .body = body})},
      {"foreign origin", withToken({.method = "POST", .target = "/bridge/call", .headers = {{"Origin", "http://evil.example"}}, .body = body})},
      {"origin by name", withToken({.method = "POST", .target = "/bridge/call", .headers = {{"Origin", "http://localhost:" + std::to_string(port)}}, .body = body})},
      {"null origin", withToken({.method = "POST", .target = "/bridge/call", .headers = {{"Origin", "null"}}, .body = body})},
      {"foreign origin on the page", {.target = "/", .headers = {{"Origin", "http://evil.example"}}}},
      {"events without a ticket", withToken({.target = "/bridge/events"})},
      {"events with the start ticket", {.target = "/bridge/events?t=" + startTicket}},
      {"events ticket without a session", {.method = "POST", .target = "/bridge/events/ticket"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Send(c.spec);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    // No "ok" field in the body means the refusal came before any dispatch.
    EXPECT_EQ(r->body.find("\"ok\""), std::string::npos);
  }
  // The same call with the token and our own origin goes through.
  auto good = Send(withToken({.method = "POST", .target = "/bridge/call", .headers = {{"Origin", server->Origin()}}, .body = body}));
  ASSERT_TRUE(good);
  EXPECT_EQ(good->status, 200);
}

TEST_F(LoopbackTest, CallsRoundTripAndAlwaysAnswer) {
  auto spec = CallSpec(R"({"method":"Echo","args":["Привет",2]})");
  spec.headers.emplace_back("Origin", server->Origin());
  auto r = Authed(spec);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("content-type"), "application/json; charset=utf-8");
  // Non-ASCII text survives the round trip, and results come wrapped as {"ok":true,"result":...}.
  EXPECT_EQ(json::parse(r->body), (json{{"ok", true}, {"result", {"Привет", 2}}}));

  auto unknown = Authed(CallSpec(R"({"method":"Nope","args":[]})"));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 200);
  // Dispatch errors still answer 200; failure travels as ok:false with a message in the body.
  EXPECT_EQ(json::parse(unknown->body), (json{{"ok", false}, {"error", "unknown method: Nope"}}));

  auto get = Authed({.target = "/bridge/call"});
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);

  // Nested far past the limit: a clear error in the answer, and the server
  // goes on serving.
  auto deep = Authed(CallSpec(R"({"method":"Echo","args":)" + std::string(100000, '[') + std::string(100000, ']') + "}"));
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->status, 200);
  json answer = json::parse(deep->body);
  EXPECT_EQ(answer["ok"], false);
  EXPECT_NE(answer["error"].get<std::string>().find("nested deeper than 64"), std::string::npos);
  // The next call still works, so the deep request left the server serving.
  auto after = Authed(CallSpec(R"({"method":"Echo","args":[2]})"));
  ASSERT_TRUE(after);
  EXPECT_EQ(json::parse(after->body)["result"], json::array({2}));
}

TEST_F(LoopbackTest, MalformedAndOversizedRequests) {
  struct Case {
    const char* name;
    std::string raw;
    int status;
  };
  // The correct Host line, reused so that each case fails only on the flaw it names.
  std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const Case cases[] = {
      {"garbage", "hello\r\n\r\n", 400},
      {"absolute target", "GET http://127.0.0.1/ HTTP/1.1\r\n" + host + "\r\n", 400},
      {"huge body", "POST /bridge/call HTTP/1.1\r\n" + host + "X-Quarlo-Token: " + token + "\r\nContent-Length: 99999999\r\n\r\n", 413},
      {"chunked body", "POST /bridge/call HTTP/1.1\r\n" + host + "X-Quarlo-Token: " + token + "\r\nTransfer-Encoding: chunked\r\n\r\n", 501},
      // Without a session only a small body is read.
      {"body without a session", "POST /bridge/session HTTP/1.1\r\n" + host + "Content-Length: 5000\r\n\r\n", 413},
      {"huge head", "GET / HTTP/1.1\r\n" + host + "X-Pad: " + std::string(40000, 'a') + "\r\n\r\n", 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Raw bytes are sent as given, bypassing BuildRequest, so malformed heads reach the server
    // intact.
    auto r = RawExchange(port, c.raw);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
  }
}

// Reads SSE events from an open stream until `n` arrived.
std::vector<std::pair<std::string, std::string>> ReadEvents(net::TcpConn& conn, size_t n, std::string& buf) {
  std::vector<std::pair<std::string, std::string>> out;
  auto deadline = SteadyClock::now() + 10s;
  while (out.size() < n) {
    size_t end;
    // Each SSE block ends at a blank line; a block split across reads stays in buf until its end
    // arrives.
    while ((end = buf.find("\n\n")) != std::string::npos) {
      std::string block = buf.substr(0, end);
      buf.erase(0, end + 2);
      std::string name, data;
      for (const auto& line : Split(block, "\n")) {
        if (HasPrefix(line, "event: ")) name = line.substr(7);
        if (HasPrefix(line, "data: ")) data = line.substr(6);
      }
      // Blocks without an event name, such as ": open" or keep-alive comments, are skipped.
      if (!name.empty()) out.emplace_back(name, data);
    }
    if (out.size() >= n) break;
    auto left = std::chrono::duration_cast<Duration>(deadline - SteadyClock::now());
    if (left <= Duration::zero()) break;
    auto chunk = conn.ReadSome(65536, left);
    // On error, close or deadline it returns fewer than n, and callers assert the count.
    if (!chunk || chunk->empty()) break;
    buf += *chunk;
  }
  return out;
}

TEST_F(LoopbackTest, EventStreamDeliversEveryEventInOrder) {
  auto conn = net::DialTCP("127.0.0.1:" + std::to_string(port), 10s);
  ASSERT_TRUE(conn.has_value());
  std::string ticket = EventsTicket();
  RequestSpec s{.target = "/bridge/events?t=" + ticket, .headers = {{"Accept", "text/event-stream"}}};
  ASSERT_FALSE((*conn)->WriteAll(BuildRequest(port, s), 10s));

  std::string buf;
  auto deadline = SteadyClock::now() + 10s;
  // Reads until the response head is complete; event bytes may already follow it in buf.
  while (buf.find("\r\n\r\n") == std::string::npos && SteadyClock::now() < deadline) {
    auto chunk = (*conn)->ReadSome(65536, 10s);
    ASSERT_TRUE(chunk.has_value() && !chunk->empty());
    buf += *chunk;
  }
  auto head = testing::ParseResponse(buf.substr(0, buf.find("\r\n\r\n") + 4));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("content-type"), "text/event-stream; charset=utf-8");
  // Drops the head, leaving any event bytes in buf for ReadEvents.
  buf.erase(0, buf.find("\r\n\r\n") + 4);

  // The stream subscribes before its head goes out.
  ASSERT_EQ(hub.Subscribers(), 1u);
  // Its ticket opened it; a second opening with it is refused and logged.
  auto again = Send({.target = "/bridge/events?t=" + ticket});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 403);
  // The fixture's trade logged nothing, so the replay's line is the only one.
  ASSERT_EQ(Logged().size(), 1u);
  EXPECT_NE(Logged()[0].find("presented twice"), std::string::npos);
  // The refused second opening must not add a subscriber.
  EXPECT_EQ(hub.Subscribers(), 1u);
  // 52 events in all: 50 snapshots, then an error and a reset, which must arrive in this order.
  for (int i = 0; i < 50; ++i) hub.Publish("vpn:snapshot", json{{"i", i}});
  hub.Publish("vpn:error", "Ссылка недействительна");
  hub.Publish("vpn:reset", nullptr);

  auto events = ReadEvents(**conn, 52, buf);
  ASSERT_EQ(events.size(), 52u);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(events[i].first, "vpn:snapshot");
    EXPECT_EQ(json::parse(events[i].second)["i"], i);
  }
  // Data is JSON-encoded, so a string keeps its quotes and nullptr arrives as null.
  EXPECT_EQ(events[50], (std::pair<std::string, std::string>{"vpn:error", "\"Ссылка недействительна\""}));
  EXPECT_EQ(events[51], (std::pair<std::string, std::string>{"vpn:reset", "null"}));

  // Stopping the server ends an open stream.
  server->Stop();
  // Drains until the server closes or the read fails; a stream that stayed open would keep
  // yielding keep-alives.
  auto rest = (*conn)->ReadSome(65536, 10s);
  while (rest && !rest->empty()) rest = (*conn)->ReadSome(65536, 10s);
  EXPECT_TRUE(!rest || rest->empty());
  // Stopping the server also removed its subscriber from the hub.
  EXPECT_EQ(hub.Subscribers(), 0u);
}

TEST_F(LoopbackTest, AVanishedStreamReaderIsNoticedWhileIdle) {
  {
    auto conn = net::DialTCP("127.0.0.1:" + std::to_string(port), 10s);
    ASSERT_TRUE(conn.has_value());
    RequestSpec s{.target = "/bridge/events?t=" + EventsTicket()};
    ASSERT_FALSE((*conn)->WriteAll(BuildRequest(port, s), 10s));
    // The head's arrival shows the stream is open and subscribed.
    auto head = (*conn)->ReadSome(65536, 10s);
    ASSERT_TRUE(head.has_value() && !head->empty());
    ASSERT_EQ(hub.Subscribers(), 1u);
  }  // the reader goes away without a word
  // Nothing announces the unsubscription; poll, bounded, past a few keep-alives.
  testsupport::WaitUntil([&] { return hub.Subscribers() == 0; });
  EXPECT_EQ(hub.Subscribers(), 0u);
}

TEST_F(LoopbackTest, SlowConnectionsWithoutASessionCannotCrowdOutThePage) {
  // Stops the fixture's server so it can restart with a pool of 4 and a 100 ms first chance.
  server->Stop();
  opts.maxUnauthenticated = 4;
  opts.firstChance = 100ms;
  // Long enough that only making room can end a slow connection here.
  opts.headTimeout = 120s;
  Start();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  // The page's event stream, open before the flood.
  auto stream = net::DialTCP(addr, 10s);
  ASSERT_TRUE(stream.has_value());
  ASSERT_FALSE((*stream)->WriteAll(BuildRequest(port, {.target = "/bridge/events?t=" + EventsTicket()}), 10s));
  std::string buf;
  // The ": open" comment marks the stream as fully set up before the flood begins.
  while (buf.find(": open") == std::string::npos) {
    auto chunk = (*stream)->ReadSome(65536, 10s);
    ASSERT_TRUE(chunk.has_value() && !chunk->empty());
    buf += *chunk;
  }

  // Far more connections than their pool holds, each stalled inside its head.
  // Once the pool is full, each newcomer that outstays its first chance
  // pushes out the one that has waited longest, without an answer.
  constexpr size_t kSlow = 24;
  std::vector<std::unique_ptr<net::TcpConn>> slow;
  for (size_t i = 0; i < kSlow; ++i) {
    auto c = net::DialTCP(addr, 10s);
    ASSERT_TRUE(c.has_value());
    // A head cut off mid-header keeps each connection stalled inside its head.
    ASSERT_FALSE((*c)->WriteAll("GET / HTTP/1.1\r\nHo", 10s));
    slow.push_back(std::move(*c));
    // The first four fill the pool. From the fifth on, each newcomer evicts the oldest: i = 4
    // closes slow[0], i = 5 closes slow[1], and so on.
    if (i < 4) {
      // Nothing announces the move into the pool; poll, bounded.
      testsupport::WaitUntil([&] { return server->Waiting() == i + 1; });
      ASSERT_EQ(server->Waiting(), i + 1);
    } else {
      EXPECT_TRUE(ClosedWithoutAnswer(*slow[i - 4])) << i;
      EXPECT_EQ(server->Waiting(), 4u);
    }
  }
  // The page's calls and its stream still get through.
  for (int i = 0; i < 8; ++i) {
    auto r = Authed(CallSpec(R"({"method":"Echo","args":[)" + std::to_string(i) + "]}"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(json::parse(r->body)["result"], json::array({i}));
  }
  hub.Publish("vpn:reset", nullptr);
  auto events = ReadEvents(**stream, 1, buf);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "vpn:reset");
  // The pool is still full of stalled connections, yet the page was served throughout.
  EXPECT_EQ(server->Waiting(), 4u);
}

TEST_F(LoopbackTest, AConnectionThatNeverFinishesItsHeadIsClosed) {
  // Nothing else arrives to push it out: the head deadline ends it.
  auto c = net::DialTCP("127.0.0.1:" + std::to_string(port), 10s);
  ASSERT_TRUE(c.has_value());
  // A head with no end; only the server's default head deadline can close it, and it must do so
  // within ClosedWithoutAnswer's 10 s read.
  ASSERT_FALSE((*c)->WriteAll("POST /bridge/call HTTP/1.1\r\n", 10s));
  EXPECT_TRUE(ClosedWithoutAnswer(**c));
}

}  // namespace
}  // namespace quarlo::app
