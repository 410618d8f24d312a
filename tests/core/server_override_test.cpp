#include "core/server_override.h"

#include <gtest/gtest.h>

namespace quarlo::core {
namespace {

constexpr const char* kUser = "11111111-2222-3333-4444-555555555555";

std::string link(const std::string& authority, const std::string& rest) {
  return std::string("vless://") + kUser + "@" + authority + rest;
}

ServerOverride hostOnly(std::string host, int32_t port = 0) {
  ServerOverride o;
  o.ServerID = "s1";
  o.Host = std::move(host);
  o.Port = port;
  return o;
}

TEST(ApplyServerOverride, RewritesAuthorityAndSortsParameters) {
  ServerOverride sniOnly = hostOnly("new.example.net");
  sniOnly.RealitySNI = "  cdn.example.org ";
  ServerOverride all = hostOnly("new.example.net", 2053);
  all.RealitySNI = "a.org";
  all.RealityPublicKey = "PBK";
  all.RealityShortID = "ab12";
  all.RealityFP = "firefox";
  all.Flow = "xtls-rprx-vision";

  struct Case {
    const char* name;
    std::string in;
    ServerOverride o;
    std::string want;
  } cases[] = {
      {"own port kept", link("old.example.com:8443", "?type=tcp&security=reality&sni=x.com#Main"),
       hostOnly("new.example.net"), link("new.example.net:8443", "?security=reality&sni=x.com&type=tcp#Main")},
      {"no port gives 443", link("old.example.com", "?security=reality"), hostOnly("new.example.net"),
       link("new.example.net:443", "?security=reality")},
      {"override port wins", link("old.example.com:8443", ""), hostOnly("new.example.net", 9443),
       link("new.example.net:9443", "")},
      {"ipv6 host in brackets", link("old.example.com:8443", "?type=tcp"), hostOnly(" 2001:db8::1 "),
       link("[2001:db8::1]:8443", "?type=tcp")},
      {"ipv6 link port kept", link("[2001:db8::2]:7443", ""), hostOnly("h.example"), link("h.example:7443", "")},
      {"only sni replaced", link("old.example.com:443", "?pbk=KEY&sid=01&sni=x.com&fp=chrome&flow=f"), sniOnly,
       link("new.example.net:443", "?flow=f&fp=chrome&pbk=KEY&sid=01&sni=cdn.example.org")},
      {"every replacement, repeated keys collapse", link("old:1", "?sni=x&sni=y&type=grpc"), all,
       link("new.example.net:2053", "?flow=xtls-rprx-vision&fp=firefox&pbk=PBK&sid=ab12&sni=a.org&type=grpc")},
      {"undecodable pair dropped, blanks re-escaped", link("old:1", "?bad=%zz&path=%2Fws+x"), hostOnly("n"),
       link("n:1", "?path=%2Fws+x")},
      {"capital scheme accepted", "VLESS://" + std::string(kUser) + "@old:5", hostOnly("n"), link("n:5", "")},
  };
  for (const auto& c : cases) {
    auto got = applyServerOverrideToVLESS(c.in, c.o);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(ApplyServerOverride, Refusals) {
  auto notVless = applyServerOverrideToVLESS("trojan://pw@h:443", hostOnly("n"));
  ASSERT_FALSE(notVless);
  EXPECT_EQ(notVless.error().Text(), "only vless scheme is supported");

  auto blankHost = applyServerOverrideToVLESS(link("h:443", ""), hostOnly("   "));
  ASSERT_FALSE(blankHost);
  EXPECT_EQ(blankHost.error().Text(), "override host is empty");

  EXPECT_FALSE(applyServerOverrideToVLESS("vless://u@h:abc", hostOnly("n")));
}

TEST(PickSubscriptionURIForOverride, MatchesHostAndPort) {
  std::vector<std::string> list = {
      "   ",
      "not a url %zz://",
      "trojan://pw@Node.Example:8443",
      link("node.example:9000", "#other port"),
      "  " + link("NODE.example:8443", "?sni=a#first") + "  ",
      link("node.example:8443", "#second"),
  };
  auto exact = pickSubscriptionURIForOverride(list, hostOnly(" node.EXAMPLE ", 8443));
  ASSERT_TRUE(exact);
  EXPECT_EQ(*exact, link("NODE.example:8443", "?sni=a#first"));

  auto anyPort = pickSubscriptionURIForOverride(list, hostOnly("node.example", 0));
  ASSERT_TRUE(anyPort);
  EXPECT_EQ(*anyPort, link("node.example:9000", "#other port"));

  EXPECT_FALSE(pickSubscriptionURIForOverride(list, hostOnly("node.example", 443)));
  EXPECT_FALSE(pickSubscriptionURIForOverride(list, hostOnly("other.example")));
  EXPECT_FALSE(pickSubscriptionURIForOverride(list, hostOnly(" ")));
  EXPECT_FALSE(pickSubscriptionURIForOverride({}, hostOnly("node.example")));

  auto v6 = pickSubscriptionURIForOverride({link("[2001:DB8::1]:443", "")}, hostOnly("2001:db8::1", 443));
  ASSERT_TRUE(v6);
}

TEST(BuildFailoverURIs, DeduplicatesAgainstPrimaryAndItself) {
  std::vector<std::string> list = {"A", " B ", "", "  ", "B", "C", "A"};
  EXPECT_EQ(buildFailoverURIs(" A ", list, true), (std::vector<std::string>{"B", "C"}));
  EXPECT_EQ(buildFailoverURIs("", list, true), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_TRUE(buildFailoverURIs("A", list, false).empty());
  EXPECT_TRUE(buildFailoverURIs("A", {}, true).empty());
  EXPECT_TRUE(buildFailoverURIs("A", {"A", " A"}, true).empty());
}

}  // namespace
}  // namespace quarlo::core
