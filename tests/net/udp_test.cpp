#include "net/udp.h"

#include <gtest/gtest.h>

#include <thread>

namespace quarlo::net {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

milliseconds ElapsedSince(SteadyClock::time_point start) {
  return duration_cast<milliseconds>(SteadyClock::now() - start);
}

void EchoOnce(const std::string& listenAddr, const std::string& dialHost) {
  auto server = ListenUDP(listenAddr);
  ASSERT_TRUE(server.has_value()) << server.error().Text();
  uint16_t port = (*server)->Port();
  ASSERT_GT(port, 0);
  auto client = DialUDP(dialHost + ":" + std::to_string(port), 2s);
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  EXPECT_EQ((*client)->RemoteAddr(), (*server)->LocalAddr());

  ASSERT_FALSE((*client)->Send("query", 2s));
  auto d = (*server)->ReceiveFrom(1500, 5s);
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  EXPECT_EQ(d->data, "query");
  EXPECT_EQ(d->from, (*client)->LocalAddr());

  ASSERT_FALSE((*server)->SendTo("answer", d->from, 2s));
  auto r = (*client)->Receive(1500, 5s);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(*r, "answer");
}

TEST(UDP, EchoOnLoopbackIPv4) { EchoOnce("127.0.0.1:0", "127.0.0.1"); }

TEST(UDP, EchoOnLoopbackIPv6) {
  if (!ListenUDP("[::1]:0")) GTEST_SKIP() << "no IPv6 loopback here";
  EchoOnce("[::1]:0", "[::1]");
}

TEST(UDP, ReceiveTimesOut) {
  auto server = ListenUDP("127.0.0.1:0");
  ASSERT_TRUE(server.has_value());
  auto client = DialUDP((*server)->LocalAddr(), 2s);
  ASSERT_TRUE(client.has_value());
  auto start = SteadyClock::now();
  auto r = (*client)->Receive(512, 150ms);
  auto took = ElapsedSince(start);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrTimeout));
  EXPECT_EQ(r.error().Text(),
            "read udp " + (*client)->LocalAddr() + "->" + (*client)->RemoteAddr() + ": i/o timeout");
  EXPECT_GE(took, 140ms);
  EXPECT_LT(took, 2s);
  auto s = (*server)->ReceiveFrom(512, 100ms);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(Is(s.error(), ErrTimeout));
}

TEST(UDP, ReceiveWakesOnCancel) {
  auto server = ListenUDP("127.0.0.1:0");
  ASSERT_TRUE(server.has_value());
  Token tok = Token::WithCancel(Token());
  std::thread canceller([&] {
    std::this_thread::sleep_for(80ms);
    tok.Cancel();
  });
  auto start = SteadyClock::now();
  auto d = (*server)->ReceiveFrom(512, 30s, tok);
  auto took = ElapsedSince(start);
  canceller.join();
  ASSERT_FALSE(d.has_value());
  EXPECT_TRUE(Is(d.error(), ErrCanceled)) << d.error().Text();
  EXPECT_LT(took, 2s);
}

TEST(UDP, CloseFromAnotherThreadEndsAReceive) {
  auto server = ListenUDP("127.0.0.1:0");
  ASSERT_TRUE(server.has_value());
  std::thread closer([&] {
    std::this_thread::sleep_for(80ms);
    (*server)->Close();
  });
  auto start = SteadyClock::now();
  auto d = (*server)->ReceiveFrom(512, 30s);
  auto took = SteadyClock::now() - start;
  closer.join();
  ASSERT_FALSE(d.has_value());
  EXPECT_TRUE(Is(d.error(), ErrClosed)) << d.error().Text();
  EXPECT_LT(took, 2s);
}

TEST(UDP, LongDatagramIsCut) {
  auto server = ListenUDP("127.0.0.1:0");
  ASSERT_TRUE(server.has_value());
  auto client = DialUDP((*server)->LocalAddr(), 2s);
  ASSERT_TRUE(client.has_value());
  ASSERT_FALSE((*client)->Send(std::string(100, 'a') + std::string(100, 'b'), 2s));
  auto d = (*server)->ReceiveFrom(100, 5s);
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  EXPECT_EQ(d->data, std::string(100, 'a'));
}

TEST(UDP, DatagramsKeepTheirBoundaries) {
  auto server = ListenUDP("127.0.0.1:0");
  ASSERT_TRUE(server.has_value());
  auto client = DialUDP((*server)->LocalAddr(), 2s);
  ASSERT_TRUE(client.has_value());
  for (const char* m : {"one", "two", ""}) ASSERT_FALSE((*client)->Send(m, 2s));
  for (const char* m : {"one", "two", ""}) {
    auto d = (*server)->ReceiveFrom(512, 5s);
    ASSERT_TRUE(d.has_value()) << d.error().Text();
    EXPECT_EQ(d->data, m);
  }
}

TEST(UDP, BadAddresses) {
  auto noPort = DialUDP("127.0.0.1", 1s);
  ASSERT_FALSE(noPort.has_value());
  EXPECT_EQ(noPort.error().Text(), "dial udp: address 127.0.0.1: missing port in address");
  auto server = ListenUDP("127.0.0.1:0");
  ASSERT_TRUE(server.has_value());
  Error err = (*server)->SendTo("x", "not-an-ip:53", 1s);
  EXPECT_TRUE(err) << "a name is not a literal address";
}

}  // namespace
}  // namespace quarlo::net
