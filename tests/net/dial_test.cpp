/*
 * Tests host:port joining and splitting, DialTCP, reads and writes on TcpConn, and TcpListener,
 * all over loopback. ConnectedPair builds a listener, a dialed client and its accepted server end,
 * which most connection tests start from. FullBacklog fills a listener's accept queue so that
 * further dials get no answer; the timeout, cancel and deadline tests need that silence and skip
 * when the system answers anyway. Timing checks pair a lower bound a little under the asked limit
 * with a loose upper one, so slow machines still pass.
 */
#include "net/dial.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "net/listen.h"

namespace quarlo::net {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

milliseconds Since(SteadyClock::time_point start) {
  return duration_cast<milliseconds>(SteadyClock::now() - start);
}

// A connected client and server end on loopback.
struct Pair {
  std::unique_ptr<TcpListener> listener;
  std::unique_ptr<TcpConn> client;
  std::unique_ptr<TcpConn> server;
};

// Stops at the first failure and leaves the later members null, so a test only needs to check
// p.server, which is set last, to know all three are there.
Pair ConnectedPair(const std::string& listenAddr = "127.0.0.1:0") {
  Pair p;
  auto l = ListenTCP(listenAddr);
  if (!l) {
    ADD_FAILURE() << l.error().Text();
    return p;
  }
  p.listener = std::move(*l);
  auto c = DialTCP(p.listener->Addr(), 5s);
  if (!c) {
    ADD_FAILURE() << c.error().Text();
    return p;
  }
  p.client = std::move(*c);
  auto s = p.listener->Accept(5s);
  if (!s) {
    ADD_FAILURE() << s.error().Text();
    return p;
  }
  p.server = std::move(*s);
  return p;
}

// Reads until `n` bytes arrived (or an error / end of stream).
std::string ReadExactly(TcpConn& c, size_t n) {
  std::string got;
  // ReadSome may return fewer bytes than asked, hence the loop; an empty chunk or an error ends it
  // early, and the short result then shows up in the caller's comparison.
  while (got.size() < n) {
    auto chunk = c.ReadSome(n - got.size(), 5s);
    if (!chunk || chunk->empty()) break;
    got += *chunk;
  }
  return got;
}

// Only whether [::1] can be bound matters; the listener closes again on return.
bool Ipv6LoopbackWorks() {
  auto l = ListenTCP("[::1]:0");
  return l.has_value();
}

// ---- addresses ----

TEST(HostPort, Join) {
  // The cases show brackets added only around hosts with a colon, an IPv6 zone included.
  EXPECT_EQ(JoinHostPort("h.example", "443"), "h.example:443");
  EXPECT_EQ(JoinHostPort("127.0.0.1", "80"), "127.0.0.1:80");
  EXPECT_EQ(JoinHostPort("2001:db8::1", "443"), "[2001:db8::1]:443");
  EXPECT_EQ(JoinHostPort("fe80::1%eth0", "53"), "[fe80::1%eth0]:53");
}

TEST(HostPort, Split) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
  };
  // An empty host or an empty port is still accepted; only the colon that separates them is
  // required.
  for (const Case& c : {Case{"h.example:443", "h.example", "443"}, Case{"[::1]:80", "::1", "80"},
                        Case{"[fe80::1%eth0]:53", "fe80::1%eth0", "53"}, Case{":8080", "", "8080"},
                        Case{"h:", "h", ""}}) {
    auto hp = SplitHostPort(c.in);
    ASSERT_TRUE(hp.has_value()) << c.in << ": " << hp.error().Text();
    EXPECT_EQ(hp->first, c.host);
    EXPECT_EQ(hp->second, c.port);
  }
  struct Bad {
    const char* in;
    const char* error;
  };
  // Each refusal quotes the whole input as "address <input>: <reason>".
  for (const Bad& b : {Bad{"h.example", "address h.example: missing port in address"},
                       Bad{"::1:80", "address ::1:80: too many colons in address"},
                       Bad{"[::1]", "address [::1]: missing port in address"},
                       Bad{"[::1]:80:1", "address [::1]:80:1: too many colons in address"},
                       Bad{"[::1:80", "address [::1:80: missing ']' in address"},
                       Bad{"h]:80", "address h]:80: unexpected ']' in address"}}) {
    auto hp = SplitHostPort(b.in);
    ASSERT_FALSE(hp.has_value()) << b.in;
    EXPECT_EQ(hp.error().Text(), b.error);
  }
}

TEST(DialTCP, RejectsBadAddresses) {
  auto noPort = DialTCP("127.0.0.1", 1s);
  ASSERT_FALSE(noPort.has_value());
  // Port errors quote only the port, not the whole address, and a service name such as "http" is
  // refused rather than looked up.
  EXPECT_EQ(noPort.error().Text(), "dial tcp: address 127.0.0.1: missing port in address");
  auto bigPort = DialTCP("127.0.0.1:99999", 1s);
  ASSERT_FALSE(bigPort.has_value());
  EXPECT_EQ(bigPort.error().Text(), "dial tcp: address 99999: invalid port");
  auto namedPort = DialTCP("127.0.0.1:http", 1s);
  ASSERT_FALSE(namedPort.has_value());
  EXPECT_EQ(namedPort.error().Text(), "dial tcp: address http: invalid port");
}

// ---- connecting ----

TEST(DialTCP, LoopbackIPv4) {
  Pair p = ConnectedPair();
  ASSERT_TRUE(p.server);
  EXPECT_EQ(p.client->RemoteAddr(), p.listener->Addr());
  EXPECT_EQ(p.server->RemoteAddr(), p.client->LocalAddr());
  EXPECT_EQ(p.listener->Addr(), "127.0.0.1:" + std::to_string(p.listener->Port()));

  ASSERT_FALSE(p.client->WriteAll("ping", 2s));
  EXPECT_EQ(ReadExactly(*p.server, 4), "ping");
  ASSERT_FALSE(p.server->WriteAll("pong", 2s));
  EXPECT_EQ(ReadExactly(*p.client, 4), "pong");
}

TEST(DialTCP, LoopbackIPv6) {
  if (!Ipv6LoopbackWorks()) GTEST_SKIP() << "no IPv6 loopback here";
  Pair p = ConnectedPair("[::1]:0");
  ASSERT_TRUE(p.server);
  EXPECT_EQ(p.listener->Addr(), "[::1]:" + std::to_string(p.listener->Port()));
  EXPECT_EQ(p.client->RemoteAddr(), p.listener->Addr());
  ASSERT_FALSE(p.client->WriteAll("six", 2s));
  EXPECT_EQ(ReadExactly(*p.server, 3), "six");
}

TEST(DialTCP, ResolvesLocalhost) {
  auto l = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.has_value()) << l.error().Text();
  // "localhost" may resolve to ::1 first; that try is refused and the next
  // address is used.
  auto c = DialTCP("localhost:" + std::to_string((*l)->Port()), 5s);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ((*c)->RemoteAddr(), (*l)->Addr());
}

TEST(DialTCP, RefusedPort) {
  uint16_t port;
  {
    auto l = ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(l.has_value()) << l.error().Text();
    port = (*l)->Port();
  }  // closed: nothing listens there now
  std::string addr = "127.0.0.1:" + std::to_string(port);
  auto start = SteadyClock::now();
  auto c = DialTCP(addr, 5s);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Text(), "dial tcp " + addr + ": connect: connection refused");
  // A refusal comes back at once, well before the 5s limit runs out.
  EXPECT_LT(Since(start), 4s);
}

// A listener whose accept queue is full: further connects get no answer,
// which stands in for a server that never responds (all on loopback).
struct Unanswered {
  std::unique_ptr<TcpListener> listener;
  std::vector<std::unique_ptr<TcpConn>> fillers;
  bool ok = false;
};

// Backlog 1, then dials with 300ms each until one times out; ok is set only when that last failure
// is ErrTimeout, and stays false if all 32 dials connect. The fillers are kept so the queue stays
// full while the test dials.
Unanswered FullBacklog() {
  Unanswered u;
  auto l = ListenTCP("127.0.0.1:0", 1);
  if (!l) return u;
  u.listener = std::move(*l);
  for (int i = 0; i < 32; ++i) {
    auto c = DialTCP(u.listener->Addr(), 300ms);
    if (!c) {
      u.ok = Is(c.error(), ErrTimeout);
      return u;
    }
    u.fillers.push_back(std::move(*c));
  }
  return u;
}

TEST(DialTCP, TimesOutWhenNobodyAnswers) {
  Unanswered u = FullBacklog();
  if (!u.ok) GTEST_SKIP() << "this system answers connects beyond the backlog";
  auto start = SteadyClock::now();
  auto c = DialTCP(u.listener->Addr(), 300ms);
  auto took = Since(start);
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(Is(c.error(), ErrTimeout)) << c.error().Text();
  EXPECT_EQ(c.error().Text(), "dial tcp " + u.listener->Addr() + ": i/o timeout");
  // 250ms rather than 300ms leaves room for clock granularity; 3s bounds the wait from above.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);
}

TEST(DialTCP, CancelledTokenEndsTheWait) {
  Unanswered u = FullBacklog();
  if (!u.ok) GTEST_SKIP() << "this system answers connects beyond the backlog";
  Token tok = Token::WithCancel(Token());
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    tok.Cancel();
  });
  auto start = SteadyClock::now();
  // The 30s limit cannot expire within the test, so only the cancel after 100ms can end this dial
  // within 2s.
  auto c = DialTCP(u.listener->Addr(), 30s, tok);
  auto took = Since(start);
  canceller.join();
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(Is(c.error(), ErrCanceled)) << c.error().Text();
  EXPECT_EQ(c.error().Text(), "dial tcp " + u.listener->Addr() + ": context canceled");
  EXPECT_LT(took, 2s);
}

TEST(DialTCP, TokenDeadlineEndsTheWait) {
  Unanswered u = FullBacklog();
  if (!u.ok) GTEST_SKIP() << "this system answers connects beyond the backlog";
  // The token's 200ms deadline comes long before the 30s dial limit, so the failure is
  // ErrDeadlineExceeded, not ErrTimeout.
  Token tok = Token::WithTimeout(Token(), 200ms);
  auto start = SteadyClock::now();
  auto c = DialTCP(u.listener->Addr(), 30s, tok);
  auto took = Since(start);
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(Is(c.error(), ErrDeadlineExceeded)) << c.error().Text();
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 2s);
}

TEST(DialTCP, EndedTokenFailsAtOnce) {
  auto l = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  Token tok = Token::WithCancel(Token());
  // Cancelled before the call, so the dial must fail even though a listener is ready to accept.
  tok.Cancel();
  auto c = DialTCP((*l)->Addr(), 5s, tok);
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(Is(c.error(), ErrCanceled));
}

// ---- reading and writing ----

TEST(TcpConn, ReadTimesOut) {
  Pair p = ConnectedPair();
  ASSERT_TRUE(p.server);
  auto start = SteadyClock::now();
  // Nobody writes to the client, so the read can only end by its 150ms limit.
  auto r = p.client->ReadSome(100, 150ms);
  auto took = Since(start);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrTimeout));
  // Read errors name the connection as local->remote.
  EXPECT_EQ(r.error().Text(),
            "read tcp " + p.client->LocalAddr() + "->" + p.client->RemoteAddr() + ": i/o timeout");
  EXPECT_GE(took, 140ms);
  EXPECT_LT(took, 2s);
  // The connection is still usable after a timeout.
  ASSERT_FALSE(p.server->WriteAll("late", 2s));
  // A timed-out read must not spoil the connection: data written afterwards still arrives in full.
  EXPECT_EQ(ReadExactly(*p.client, 4), "late");
}

TEST(TcpConn, ReadWakesOnCancel) {
  Pair p = ConnectedPair();
  ASSERT_TRUE(p.server);
  Token tok = Token::WithCancel(Token());
  std::thread canceller([&] {
    std::this_thread::sleep_for(80ms);
    tok.Cancel();
  });
  auto start = SteadyClock::now();
  auto r = p.client->ReadSome(100, 30s, tok);
  auto took = Since(start);
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrCanceled)) << r.error().Text();
  EXPECT_LT(took, 2s);
}

TEST(TcpConn, ReadSeesPeerClose) {
  Pair p = ConnectedPair();
  ASSERT_TRUE(p.server);
  ASSERT_FALSE(p.server->WriteAll("bye", 2s));
  // Close after the write, so "bye" is still delivered before the end of stream.
  p.server->Close();
  EXPECT_EQ(ReadExactly(*p.client, 3), "bye");
  auto r = p.client->ReadSome(10, 2s);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // End of stream is a successful empty read, not an error; ReadExactly and the transfer loop
  // below rely on that to stop.
  EXPECT_EQ(*r, "");
}

TEST(TcpConn, CloseFromAnotherThreadEndsARead) {
  Pair p = ConnectedPair();
  ASSERT_TRUE(p.server);
  std::thread closer([&] {
    std::this_thread::sleep_for(80ms);
    // Close from another thread while the main thread waits in ReadSome; the read must wake with
    // ErrClosed rather than wait out its 30s.
    p.client->Close();
  });
  auto start = SteadyClock::now();
  auto r = p.client->ReadSome(10, 30s);
  auto took = Since(start);
  closer.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrClosed)) << r.error().Text();
  EXPECT_LT(took, 2s);
  // Further use fails the same way; a second Close is harmless.
  EXPECT_TRUE(Is(p.client->WriteAll("x", 1s), ErrClosed));
  p.client->Close();
}

TEST(TcpConn, WriteTimesOutWhenThePeerDoesNotRead) {
  Pair p = ConnectedPair();
  ASSERT_TRUE(p.server);
  // Far more than the loopback buffers of either end hold.
  std::string big(64 << 20, 'x');
  auto start = SteadyClock::now();
  // WriteAll returns an Error that is false on success; here the peer never reads, so the buffers
  // fill and the 300ms limit ends it.
  Error err = p.client->WriteAll(big, 300ms);
  auto took = Since(start);
  EXPECT_TRUE(Is(err, ErrTimeout)) << err.Text();
  // Only the prefix is compared; the full text also holds the remote address and the reason.
  EXPECT_TRUE(err.Text().starts_with("write tcp " + p.client->LocalAddr() + "->")) << err.Text();
  EXPECT_LT(took, 5s);
}

TEST(TcpConn, LargeTransferArrivesIntact) {
  Pair p = ConnectedPair();
  ASSERT_TRUE(p.server);
  std::string data(4 << 20, '\0');
  // Bytes vary with position, and the i >> 12 term changes the pattern every 4096 bytes, so lost,
  // repeated or reordered chunks make the comparison fail.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + (i >> 12));
  Error writeErr;
  std::thread writer([&] {
    writeErr = p.client->WriteAll(data, 20s);
    // Closing after the write gives the server end of stream, which is what ends the read loop.
    p.client->Close();
  });
  std::string got;
  for (;;) {
    auto chunk = p.server->ReadSome(1 << 16, 20s);
    if (!chunk) {
      ADD_FAILURE() << chunk.error().Text();
      break;
    }
    if (chunk->empty()) break;
    got += *chunk;
  }
  writer.join();
  EXPECT_FALSE(writeErr) << writeErr.Text();
  EXPECT_EQ(got.size(), data.size());
  // EXPECT_TRUE keeps a mismatch from printing both 4 MiB strings.
  EXPECT_TRUE(got == data);
}

// ---- listening ----

TEST(TcpListener, PicksAFreePort) {
  auto l = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.has_value()) << l.error().Text();
  uint16_t port = (*l)->Port();
  EXPECT_GT(port, 0);
  // While it is held, the port is taken.
  auto again = ListenTCP("127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(again.has_value());
  // Binding a port still held fails with the bind error quoted in this form.
  EXPECT_EQ(again.error().Text(),
            "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use");
  // Once closed, it is free again.
  (*l)->Close();
  auto reuse = ListenTCP("127.0.0.1:" + std::to_string(port));
  EXPECT_TRUE(reuse.has_value()) << reuse.error().Text();
}

TEST(TcpListener, AcceptTimesOut) {
  auto l = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  auto start = SteadyClock::now();
  auto c = (*l)->Accept(120ms);
  auto took = Since(start);
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(Is(c.error(), ErrTimeout));
  EXPECT_EQ(c.error().Text(), "accept tcp " + (*l)->Addr() + ": i/o timeout");
  // The lower bound of 100ms for a 120ms limit leaves room for timer slack.
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, 2s);
}

TEST(TcpListener, CloseEndsAWaitingAccept) {
  auto l = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  std::thread closer([&] {
    std::this_thread::sleep_for(80ms);
    (*l)->Close();
  });
  auto start = SteadyClock::now();
  // The 30s limit never runs out here; only the Close from the other thread after 80ms can end
  // this Accept early.
  auto c = (*l)->Accept(30s);
  auto took = Since(start);
  closer.join();
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(Is(c.error(), ErrClosed)) << c.error().Text();
  EXPECT_LT(took, 2s);
  // The port is released once the waiting Accept has returned.
  auto d = DialTCP((*l)->Addr(), 2s);
  EXPECT_FALSE(d.has_value());
}

TEST(TcpListener, AcceptWakesOnCancel) {
  auto l = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  Token tok = Token::WithCancel(Token());
  std::thread canceller([&] {
    std::this_thread::sleep_for(80ms);
    tok.Cancel();
  });
  auto c = (*l)->Accept(30s, tok);
  canceller.join();
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(Is(c.error(), ErrCanceled));
}

TEST(TcpListener, ServesSeveralClients) {
  auto l = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  TcpListener& listener = **l;
  std::thread server([&] {
    for (int i = 0; i < 5; ++i) {
      auto c = listener.Accept(5s);
      // A failed accept ends the server thread early; the client loop below then fails its dial or
      // read instead of hanging.
      if (!c) return;
      auto msg = (*c)->ReadSome(64, 5s);
      // The echo adds the 5-byte prefix "echo:", which is why the client reads 5 + msg.size()
      // bytes.
      if (msg) (*c)->WriteAll("echo:" + *msg, 5s);
    }
  });
  for (int i = 0; i < 5; ++i) {
    auto c = DialTCP(listener.Addr(), 5s);
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    std::string msg = "message " + std::to_string(i);
    ASSERT_FALSE((*c)->WriteAll(msg, 2s));
    EXPECT_EQ(ReadExactly(**c, 5 + msg.size()), "echo:" + msg);
  }
  server.join();
}

}  // namespace
}  // namespace quarlo::net
