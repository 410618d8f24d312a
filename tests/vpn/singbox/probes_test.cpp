/*
 * Tests the engine start probes: waiting for the engine's local port or its clash API while
 * watching a ProcessExitSlot for an early exit, DNS and raw connection checks through the tunnel,
 * the reachability check after disconnect, and DNS answer parsing. The tests use loopback
 * addresses that refuse connections, accepting listeners, fake DNS servers and a small HTTP
 * server, and they compare exact error texts. FastTimings shortens polling so that limits of a few
 * hundred milliseconds are enough.
 */
#include "vpn/singbox/probes.h"

#include <gtest/gtest.h>

#include <thread>

#include "fakes/mini_http_server.h"
#include "platform/process.h"
#include "vpn/singbox/loopback_support.h"

namespace quarlo::vpn::singbox {
namespace {

using testing::AcceptingListener;
using testing::FakeDNSServer;
using testing::RefusedAddr;

// Takes the port part of a host:port string; addr must have that form, since the split result is
// used directly.
int PortOf(const std::string& addr) { return std::stoi(net::SplitHostPort(addr)->second); }

// Builds the result a wait would give for a process that ended with this code, with its error
// wrapping platform::ErrExited so that Is() can match it.
ProcessExitResult ExitStatus(int code) {
  return ExitResultFromWait(Error::Wrapped("exit status " + std::to_string(code), platform::ErrExited), code);
}

// Polls every 20ms and caps each clash API request at 200ms, which keeps every wait well inside
// the test's time bounds.
ReadinessTimings FastTimings() {
  ReadinessTimings t;
  t.PortPollInterval = 20ms;
  t.ClashPollInterval = 20ms;
  t.ClashRequestTimeout = 200ms;
  return t;
}

TEST(ProbesTest, PortWaitEndsAtOnceWhenTheEngineExits) {
  struct TestCase {
    const char* name;
    ProcessExitResult exit;
    std::string want;
  };
  const TestCase cases[] = {
      {"exit status 1", ExitStatus(1), "sing-box process exited prematurely: exit status 1"},
      {"exit code 0", ProcessExitResult{}, "sing-box process exited prematurely with code 0"},
  };
  // The exit is already in the slot and the port refuses, so finishing within 1s shows the wait
  // noticed the exit rather than running to its 5s limit.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ProcessExitSlot slot;
    slot.Put(tc.exit);
    auto start = SteadyClock::now();
    Error err = waitForPortOrExit(Token(), slot, PortOf(RefusedAddr()), 5s, FastTimings());
    EXPECT_EQ(err.Text(), tc.want);
    // Only an exit that carries an error wraps ErrExited; the code-0 result has no error to wrap.
    if (tc.exit.Err) {
      EXPECT_TRUE(Is(err, platform::ErrExited));
    }
    EXPECT_LT(SteadyClock::now() - start, 1s);
  }
}

TEST(ProbesTest, PortWaitPassesWhenThePortOpensLate) {
  std::string addr = RefusedAddr();
  ProcessExitSlot slot;
  std::unique_ptr<net::TcpListener> late;
  auto start = SteadyClock::now();
  // The port opens 300ms in, so the 20ms polling must keep going until then; that is why the
  // elapsed time falls between 300ms and 3s.
  std::thread opener([&] {
    std::this_thread::sleep_for(300ms);
    auto l = net::ListenTCP(addr);
    ASSERT_TRUE(l.has_value()) << l.error().Text();
    late = std::move(*l);
  });
  Error err = waitForPortOrExit(Token(), slot, PortOf(addr), 5s, FastTimings());
  auto took = SteadyClock::now() - start;
  opener.join();
  EXPECT_FALSE(err) << err.Text();
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
}

TEST(ProbesTest, PortWaitGivesUpAtItsLimitOrWithItsToken) {
  ProcessExitSlot slot;
  int port = PortOf(RefusedAddr());
  Error err = waitForPortOrExit(Token(), slot, port, 200ms, FastTimings());
  EXPECT_EQ(err.Text(), "port " + std::to_string(port) + " did not become available within 200ms");

  // A token cancelled before the call returns ErrCanceled even though the limit is 5s.
  Token tok = Token::WithCancel(Token());
  tok.Cancel();
  err = waitForPortOrExit(tok, slot, port, 5s, FastTimings());
  EXPECT_TRUE(Is(err, ErrCanceled)) << err.Text();
}

// The start goes on after this check fails, so the exit must stay for the
// supervisor.
TEST(ProbesTest, ClashAPIWaitLeavesTheExitResultInPlace) {
  ProcessExitSlot slot;
  slot.Put(ExitStatus(2));
  Error err = waitForClashAPIReady(Token(), slot, 1234, 1500ms, FastTimings());
  EXPECT_EQ(err.Text(), "sing-box process exited while waiting for clash api: exit status 2");
  // The failed check must not consume the exit: Peek still sees it, and Wait returns it with code
  // 2.
  ASSERT_TRUE(slot.Peek().has_value());
  EXPECT_EQ(slot.Wait(Token())->ExitCode, 2);

  ProcessExitSlot clean;
  clean.Put(ProcessExitResult{});
  EXPECT_EQ(waitForClashAPIReady(Token(), clean, 1234, 1500ms, FastTimings()).Text(),
            "sing-box process exited while waiting for clash api");
  // Port 0 is rejected before any waiting; this call uses the default timings.
  EXPECT_EQ(waitForClashAPIReady(Token(), clean, 0, 1500ms).Text(), "invalid api port");
}

TEST(ProbesTest, ClashAPIWaitPassesOnceTheAPIAnswers) {
  ProcessExitSlot slot;
  fakes::MiniHttpServer srv;
  // Only /connections gets a 200 reply; every other path gets 404.
  ASSERT_FALSE(srv.Start("127.0.0.1:0", [](const fakes::HttpRequest& req, net::TcpConn& conn, const Token&) {
    fakes::WriteResponse(conn, req.path == "/connections" ? 200 : 404, R"({"uploadTotal":5})");
  }));
  EXPECT_FALSE(waitForClashAPIReady(Token(), slot, srv.Port(), 1500ms, FastTimings()));

  int port = PortOf(RefusedAddr());
  Error err = waitForClashAPIReady(Token(), slot, port, 150ms, FastTimings());
  EXPECT_EQ(err.Text(), "port " + std::to_string(port) + " did not serve clash api within 150ms");
}

// Sets a 500ms lookup limit and leaves every other target field at its default.
NetworkProbeTargets TargetsFor(std::vector<std::string> raw, std::vector<std::string> dns) {
  NetworkProbeTargets t;
  t.RawProbe = std::move(raw);
  t.DNSServers = std::move(dns);
  t.DNSLookupTimeout = 500ms;
  return t;
}

TEST(ProbesTest, DNSProbeTriesUDPThenTCPPerServer) {
  // UDP refused, TCP answering: the second combination passes.
  FakeDNSServer tcpOnly(/*udp=*/false, /*tcp=*/true);
  // UDP fails against the TCP-only server, then TCP answers, so it counts exactly one query.
  EXPECT_FALSE(probeDNSViaTunnel(Token(), TargetsFor({}, {tcpOnly.Addr()})));
  EXPECT_EQ(tcpOnly.Queries(), 1);

  FakeDNSServer both;
  // The refused server fails over both transports, then the second server answers its first UDP
  // query.
  EXPECT_FALSE(probeDNSViaTunnel(Token(), TargetsFor({}, {RefusedAddr(), both.Addr()})));
  EXPECT_EQ(both.Queries(), 1);

  // Every combination fails: the last error, named by domain, server and transport.
  FakeDNSServer nx(true, true, /*nxdomain=*/true);
  Error err = probeDNSViaTunnel(Token(), TargetsFor({}, {RefusedAddr(), nx.Addr()}));
  EXPECT_EQ(err.Text(), "example.com via " + nx.Addr() + "/tcp: no such host");
  // nx replies "no such host" over both UDP and TCP, so it counts two queries, and the TCP error
  // is the one reported.
  EXPECT_EQ(nx.Queries(), 2);

  EXPECT_EQ(probeDNSViaTunnel(Token(), TargetsFor({}, {})).Text(), "dns probe failed");
}

TEST(ProbesTest, TunnelProbeNeedsARawTargetAndDNS) {
  AcceptingListener reachable;
  FakeDNSServer dns;
  EXPECT_FALSE(probeTunnelConnectivity(Token(), TargetsFor({RefusedAddr(), reachable.Addr()}, {dns.Addr()})));

  Error err = probeTunnelConnectivity(Token(), TargetsFor({RefusedAddr(), RefusedAddr()}, {dns.Addr()}));
  // Only the prefix is checked, because the port in the dial error varies.
  EXPECT_TRUE(HasPrefix(err.Text(), "raw IP probe failed: dial tcp 127.0.0.1:")) << err.Text();

  FakeDNSServer nx(true, true, true);
  err = probeTunnelConnectivity(Token(), TargetsFor({reachable.Addr()}, {nx.Addr()}));
  EXPECT_EQ(err.Text(), "dns lookup failed after tunnel up: example.com via " + nx.Addr() + "/tcp: no such host");
}

TEST(ProbesTest, PostDisconnectCheck) {
  AcceptingListener reachable;
  NetworkProbeTargets t;
  t.AfterDisconnect = {RefusedAddr(), reachable.Addr()};
  // The check passes as soon as one target accepts a connection.
  EXPECT_TRUE(postDisconnectNetworkCheck(t));
  t.AfterDisconnect = {RefusedAddr(), RefusedAddr()};
  EXPECT_FALSE(postDisconnectNetworkCheck(t));
}

TEST(ProbesTest, DNSAnswerCheck) {
  std::string q = BuildDNSQuery(0x1234, "example.com");
  // A 12-byte header, 13 bytes for example.com as length-prefixed labels, plus 4 bytes of type and
  // class.
  ASSERT_EQ(q.size(), 12u + 13u + 4u);
  FakeDNSServer dns(false, false);
  EXPECT_FALSE(CheckDNSAnswer(dns.Answer(q), 0x1234));
  EXPECT_EQ(CheckDNSAnswer(dns.Answer(q), 0x4321).Text(), "malformed DNS answer");
  // A query sent back unanswered is not an answer.
  EXPECT_EQ(CheckDNSAnswer(q, 0x1234).Text(), "malformed DNS answer");
  std::string noAnswers = dns.Answer(q).substr(0, q.size());
  // Byte 7 is the low byte of the header's answer count; zeroing it on the header-and-question
  // prefix makes a reply with no answers.
  noAnswers[7] = 0;
  EXPECT_EQ(CheckDNSAnswer(noAnswers, 0x1234).Text(), "no such host");
  std::string cut = dns.Answer(q);
  // Cutting the last two bytes leaves the answer record incomplete.
  cut.resize(cut.size() - 2);
  EXPECT_EQ(CheckDNSAnswer(cut, 0x1234).Text(), "malformed DNS answer");
}

}  // namespace
}  // namespace quarlo::vpn::singbox
