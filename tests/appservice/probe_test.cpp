/*
 * Tests the TCP probes against loopback listeners. tcpPing returns whole milliseconds for an
 * accepting port, an error for a refused one, and a deadline error when the token has already
 * expired. pingServers skips entries with no port, no host or no availability, and leaves an
 * earlier "ok" result alone. It probes at most ten eligible entries in list order, and with an
 * expired token those ten fail at once rather than each waiting.
 */
#include <gtest/gtest.h>

#include "appservice/servers.h"
#include "core/coordinator_fakes.h"

namespace quarlo::appservice {
namespace {

using testfakes::AcceptingListener;

// Builds an enabled server whose name equals its id; it is available unless told otherwise.
ServerDTO Target(std::string id, std::string host, int32_t port, bool available = true) {
  ServerDTO s;
  s.ID = std::move(id);
  s.Name = s.ID;
  s.Host = std::move(host);
  s.Port = port;
  s.Enabled = true;
  s.Available = available;
  return s;
}

TEST(TcpPing, LoopbackTargets) {
  AcceptingListener v4;
  ASSERT_TRUE(v4.Ok());
  // The host is passed with surrounding spaces, so tcpPing must trim it.
  auto ms = tcpPing(Token(), " 127.0.0.1 ", v4.Port());
  ASSERT_TRUE(ms.has_value()) << ms.error().Text();
  EXPECT_GE(*ms, 0);
  EXPECT_LT(*ms, 450);
  // Checks that the value has no fractional part.
  EXPECT_EQ(*ms, static_cast<double>(static_cast<int64_t>(*ms)));  // whole milliseconds

  auto refused = tcpPing(Token(), "127.0.0.1", testfakes::RefusedPort());
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().Text().empty());

  // A zero timeout gives a token that has already expired.
  Token expired = Token::WithTimeout(Token(), Duration::zero());
  auto late = tcpPing(expired, "127.0.0.1", v4.Port());
  ASSERT_FALSE(late);
  EXPECT_TRUE(Is(late.error(), ErrDeadlineExceeded));

  AcceptingListener v6("[::1]:0");
  // The IPv6 part runs only where the [::1] listener could be opened.
  if (!v6.Ok()) GTEST_SKIP() << "no IPv6 loopback here";
  auto ms6 = tcpPing(Token(), "::1", v6.Port());
  EXPECT_TRUE(ms6.has_value()) << ms6.error().Text();
}

// "no-port", "no-host" and "down" are skipped, and "kept" keeps its earlier ok/12 even though its
// port is 0. "refused" is eligible and counts toward the ten. With s0 through s10 added, refused
// plus s0..s8 make ten, so s9 and s10 stay skipped.
TEST(PingServers, MeasuresTheFirstTenEligibleAtOnce) {
  AcceptingListener up;
  ASSERT_TRUE(up.Ok());
  int refused = testfakes::RefusedPort();
  std::vector<ServerDTO> list;
  list.push_back(Target("no-port", "127.0.0.1", 0));
  list.push_back(Target("no-host", "", up.Port()));
  list.push_back(Target("down", "127.0.0.1", up.Port(), false));
  list.back().PingStatus = "skipped";
  ServerDTO measuredBefore = Target("kept", "127.0.0.1", 0);
  measuredBefore.PingStatus = "ok";
  measuredBefore.PingMs = 12;
  list.push_back(measuredBefore);
  list.push_back(Target("refused", "127.0.0.1", refused));
  for (int i = 0; i < 11; ++i) list.push_back(Target("s" + std::to_string(i), "127.0.0.1", up.Port()));

  pingServers(Token::WithTimeout(Token(), 12s), list);

  // Throws when an id is missing, so a dropped entry fails the test instead of reading garbage.
  auto byID = [&](const std::string& id) -> const ServerDTO& {
    for (const auto& s : list) {
      if (s.ID == id) return s;
    }
    throw std::runtime_error("no " + id);
  };
  for (const char* id : {"no-port", "no-host", "down"}) {
    EXPECT_EQ(byID(id).PingStatus, "skipped") << id;
    EXPECT_FALSE(byID(id).PingMs) << id;
  }
  EXPECT_EQ(byID("kept").PingStatus, "ok");
  EXPECT_EQ(byID("kept").PingMs, 12);
  EXPECT_EQ(byID("refused").PingStatus, "error");
  EXPECT_FALSE(byID("refused").PingError.empty());
  EXPECT_FALSE(byID("refused").PingMs);
  for (int i = 0; i < 9; ++i) {
    const auto& s = byID("s" + std::to_string(i));
    EXPECT_EQ(s.PingStatus, "ok") << s.ID << " " << s.PingError;
    EXPECT_TRUE(s.PingMs) << s.ID;
  }
  for (const char* id : {"s9", "s10"}) {
    EXPECT_EQ(byID(id).PingStatus, "skipped") << id;
    EXPECT_FALSE(byID(id).PingMs) << id;
  }
}

// Twelve eligible entries: the first ten get "error" with the deadline text, and the last two
// remain "skipped". Finishing in under 400 ms shows that no probe waited.
TEST(PingServers, ExpiredTokenFailsEveryProbeAtOnce) {
  AcceptingListener up;
  ASSERT_TRUE(up.Ok());
  std::vector<ServerDTO> list;
  for (int i = 0; i < 12; ++i) list.push_back(Target("s" + std::to_string(i), "127.0.0.1", up.Port()));
  auto start = SteadyClock::now();
  pingServers(Token::WithTimeout(Token(), Duration::zero()), list);
  EXPECT_LT(SteadyClock::now() - start, 400ms);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(list[i].PingStatus, "error");
    EXPECT_EQ(list[i].PingError, "context deadline exceeded");
  }
  EXPECT_EQ(list[10].PingStatus, "skipped");
  EXPECT_EQ(list[11].PingStatus, "skipped");
}

}  // namespace
}  // namespace quarlo::appservice
