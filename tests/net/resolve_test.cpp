// The socket seam's own address handling, apart from any socket: the
// loopback tests skip where the machine has no IPv6, so a fault that drops
// IPv6 answers would hide there as a skip.
#include <gtest/gtest.h>

#include "base/text.h"
#include "net/socket.h"

namespace quarlo::net {
namespace {

TEST(SocketSeam, ResolvesLiteralsWithoutAResolver) {
  struct Case {
    std::string host, port;
    sys::Kind kind;
    std::string formatted;
    bool ipv4;
  } cases[] = {
      {"127.0.0.1", "80", sys::Kind::Stream, "127.0.0.1:80", true},
      {"::1", "53", sys::Kind::Datagram, "[::1]:53", false},
      {"::ffff:10.0.0.1", "65535", sys::Kind::Stream, "[::ffff:10.0.0.1]:65535", false},
  };
  for (const auto& c : cases) {
    auto addrs = sys::Resolve(c.host, c.port, c.kind, /*numericOnly=*/true, /*passive=*/false);
    ASSERT_TRUE(addrs.has_value()) << c.host << ": " << addrs.error().Text();
    ASSERT_EQ(addrs->size(), 1u) << c.host;
    const sys::SockAddr& a = addrs->front();
    EXPECT_EQ(sys::Format(a), c.formatted);
    EXPECT_EQ(sys::PortOf(a), std::stoi(c.port)) << c.host;
    EXPECT_EQ(sys::IsIPv4(a), c.ipv4) << c.host;
  }
}

TEST(SocketSeam, ZoneOfALinkLocalAddressIsKept) {
  auto addrs = sys::Resolve("fe80::1%1", "8080", sys::Kind::Stream, /*numericOnly=*/true, /*passive=*/false);
  ASSERT_TRUE(addrs.has_value()) << addrs.error().Text();
  // The zone reads as the interface's name where the OS knows it, else its number.
  std::string text = sys::Format(addrs->front());
  EXPECT_TRUE(HasPrefix(text, "[fe80::1%") && HasSuffix(text, "]:8080") && text.size() > 15) << text;
}

TEST(SocketSeam, ANameIsNoLiteral) {
  auto addrs = sys::Resolve("h.example", "443", sys::Kind::Stream, /*numericOnly=*/true, /*passive=*/false);
  ASSERT_FALSE(addrs.has_value());
  EXPECT_EQ(addrs.error().Text(), "no such host");
}

}  // namespace
}  // namespace quarlo::net
