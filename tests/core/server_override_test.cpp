/*
 * Tests the pure link helpers: rewriting a VLESS link's authority and query for an override,
 * picking a subscription entry that matches the override's host and port, and building a failover
 * list without duplicates.
 */
#include "core/server_override.h"

#include <gtest/gtest.h>

namespace quarlo::core {
namespace {

constexpr const char* kUser = "11111111-2222-3333-4444-555555555555";

std::string Link(const std::string& authority, const std::string& rest) {
  return std::string("vless://") + kUser + "@" + authority + rest;
}

// The id "s1" plays no part in the rewriting; only the host, the port and the reality fields
// change the result.
ServerOverride HostOnly(std::string host, int32_t port = 0) {
  ServerOverride o;
  o.ServerID = "s1";
  o.Host = std::move(host);
  o.Port = port;
  return o;
}

TEST(ApplyServerOverride, RewritesAuthorityAndSortsParameters) {
  ServerOverride sniOnly = HostOnly("new.example.net");
  sniOnly.RealitySNI = "  cdn.example.org ";
  ServerOverride all = HostOnly("new.example.net", 2053);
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
      {"own port kept", Link("old.example.com:8443", "?type=tcp&security=reality&sni=x.com#Main"),
       HostOnly("new.example.net"), Link("new.example.net:8443", "?security=reality&sni=x.com&type=tcp#Main")},
      {"no port gives 443", Link("old.example.com", "?security=reality"), HostOnly("new.example.net"),
       Link("new.example.net:443", "?security=reality")},
      {"override port wins", Link("old.example.com:8443", ""), HostOnly("new.example.net", 9443),
       Link("new.example.net:9443", "")},
      {"ipv6 host in brackets", Link("old.example.com:8443", "?type=tcp"), HostOnly(" 2001:db8::1 "),
       Link("[2001:db8::1]:8443", "?type=tcp")},
      {"ipv6 link port kept", Link("[2001:db8::2]:7443", ""), HostOnly("h.example"), Link("h.example:7443", "")},
      {"only sni replaced", Link("old.example.com:443", "?pbk=KEY&sid=01&sni=x.com&fp=chrome&flow=f"), sniOnly,
       Link("new.example.net:443", "?flow=f&fp=chrome&pbk=KEY&sid=01&sni=cdn.example.org")},
      {"every replacement, repeated keys collapse", Link("old:1", "?sni=x&sni=y&type=grpc"), all,
       Link("new.example.net:2053", "?flow=xtls-rprx-vision&fp=firefox&pbk=PBK&sid=ab12&sni=a.org&type=grpc")},
      {"undecodable pair dropped, blanks re-escaped", Link("old:1", "?bad=%zz&path=%2Fws+x"), HostOnly("n"),
       Link("n:1", "?path=%2Fws+x")},
      {"capital scheme accepted", "VLESS://" + std::string(kUser) + "@old:5", HostOnly("n"), Link("n:5", "")},
  };
  // Port rules: the link's own port is kept, 443 is used when the link has none, and a nonzero
  // override port wins. An IPv6 host gets brackets. Override fields are trimmed and replace the
  // matching query keys, so repeated sni keys collapse to the one override value. A pair that
  // cannot be decoded is dropped, and the remaining parameters are sorted and re-escaped.
  for (const auto& c : cases) {
    auto got = applyServerOverrideToVLESS(c.in, c.o);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(ApplyServerOverride, Refusals) {
  auto notVless = applyServerOverrideToVLESS("trojan://pw@h:443", HostOnly("n"));
  ASSERT_FALSE(notVless);
  EXPECT_EQ(notVless.error().Text(), "only vless scheme is supported");

  auto blankHost = applyServerOverrideToVLESS(Link("h:443", ""), HostOnly("   "));
  ASSERT_FALSE(blankHost);
  EXPECT_EQ(blankHost.error().Text(), "override host is empty");

  // A port that is not numeric is refused.
  EXPECT_FALSE(applyServerOverrideToVLESS("vless://u@h:abc", HostOnly("n")));
}

TEST(PickSubscriptionURIForOverride, MatchesHostAndPort) {
  std::vector<std::string> list = {
      "   ",
      "not a url %zz://",
      "trojan://pw@Node.Example:8443",
      Link("node.example:9000", "#other port"),
      "  " + Link("NODE.example:8443", "?sni=a#first") + "  ",
      Link("node.example:8443", "#second"),
  };
  // Blank, unparsable and non-VLESS entries are skipped. Hosts are compared trimmed and regardless
  // of case, and the first match is returned trimmed but otherwise as written.
  auto exact = pickSubscriptionURIForOverride(list, HostOnly(" node.EXAMPLE ", 8443));
  ASSERT_TRUE(exact);
  EXPECT_EQ(*exact, Link("NODE.example:8443", "?sni=a#first"));

  // Port 0 matches any port, so the first host match, on port 9000, is returned.
  auto anyPort = pickSubscriptionURIForOverride(list, HostOnly("node.example", 0));
  ASSERT_TRUE(anyPort);
  EXPECT_EQ(*anyPort, Link("node.example:9000", "#other port"));

  EXPECT_FALSE(pickSubscriptionURIForOverride(list, HostOnly("node.example", 443)));
  EXPECT_FALSE(pickSubscriptionURIForOverride(list, HostOnly("other.example")));
  EXPECT_FALSE(pickSubscriptionURIForOverride(list, HostOnly(" ")));
  EXPECT_FALSE(pickSubscriptionURIForOverride({}, HostOnly("node.example")));

  // IPv6 hosts are also compared regardless of case, with the brackets removed.
  auto v6 = pickSubscriptionURIForOverride({Link("[2001:DB8::1]:443", "")}, HostOnly("2001:db8::1", 443));
  ASSERT_TRUE(v6);
}

TEST(BuildFailoverURIs, DeduplicatesAgainstPrimaryAndItself) {
  std::vector<std::string> list = {"A", " B ", "", "  ", "B", "C", "A"};
  // Traced: entries are trimmed, blanks are skipped, the first "A" matches the trimmed primary,
  // and the repeated "B" and "A" are dropped, leaving {B, C}.
  EXPECT_EQ(buildFailoverURIs(" A ", list, true), (std::vector<std::string>{"B", "C"}));
  EXPECT_EQ(buildFailoverURIs("", list, true), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_TRUE(buildFailoverURIs("A", list, false).empty());
  EXPECT_TRUE(buildFailoverURIs("A", {}, true).empty());
  EXPECT_TRUE(buildFailoverURIs("A", {"A", " A"}, true).empty());
}

}  // namespace
}  // namespace quarlo::core
