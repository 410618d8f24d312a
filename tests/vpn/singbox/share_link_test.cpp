#include "vpn/singbox/share_link.h"

#include <gtest/gtest.h>

#include "net/url.h"

namespace quarlo::vpn::singbox {
namespace {

void expectLink(const vlessLink& got, const vlessLink& want, const std::string& ctx) {
  SCOPED_TRACE(ctx);
  EXPECT_EQ(got.UUID, want.UUID);
  EXPECT_EQ(got.Server, want.Server);
  EXPECT_EQ(got.Port, want.Port);
  EXPECT_EQ(got.Network, want.Network);
  EXPECT_EQ(got.Security, want.Security);
  EXPECT_EQ(got.SNI, want.SNI);
  EXPECT_EQ(got.Fingerprint, want.Fingerprint);
  EXPECT_EQ(got.PublicKey, want.PublicKey);
  EXPECT_EQ(got.ShortID, want.ShortID);
  EXPECT_EQ(got.Flow, want.Flow);
  EXPECT_EQ(got.Path, want.Path);
  EXPECT_EQ(got.HostHeader, want.HostHeader);
  EXPECT_EQ(got.ServiceName, want.ServiceName);
  EXPECT_EQ(got.Authority, want.Authority);
}

// A record with the defaults of a bare link, to adjust per case.
vlessLink base(std::string server = "vpn.example.com", int32_t port = 443) {
  // Assigned from strings, not literals: GCC 12 warns falsely about the latter at -O3.
  vlessLink l;
  l.UUID = std::string("id-1");
  l.Server = std::move(server);
  l.Port = port;
  l.Network = std::string("tcp");
  l.Security = std::string("none");
  l.Path = std::string("/");
  return l;
}

template <class F>
vlessLink with(vlessLink l, F f) {
  f(l);
  return l;
}

TEST(ParseVLESS, AcceptsAndNormalises) {
  struct Case {
    std::string link;
    vlessLink want;
  };
  const Case cases[] = {
      {"vless://id-1@vpn.example.com:443", base()},
      {"  vless://id-1@vpn.example.com:443/  \n", base()},
      {"VLESS://id-1@vpn.example.com:443?security=TLS",
       with(base(), [](vlessLink& l) { l.Security = "tls", l.SNI = "vpn.example.com"; })},
      {"vless://id-1@Vpn.Example.com:443?security=tls&sni=%20cdn.example.com%20&fp=Firefox",
       with(base("Vpn.Example.com"),
            [](vlessLink& l) { l.Security = "tls", l.SNI = "cdn.example.com", l.Fingerprint = "Firefox"; })},
      {"vless://id-1@vpn.example.com:443?security=reality&sni=www.example.org&pbk=KEY&sid=ab12",
       with(base(), [](vlessLink& l) {
         l.Security = "reality", l.SNI = "www.example.org", l.PublicKey = "KEY", l.ShortID = "ab12",
         l.Fingerprint = "chrome";
       })},
      {"vless://id-1@vpn.example.com:443?type=WS&path=ws&host=cdn.example.com",
       with(base(), [](vlessLink& l) { l.Network = "ws", l.Path = "/ws", l.HostHeader = "cdn.example.com"; })},
      {"vless://id-1@vpn.example.com:443?type=ws",
       with(base(), [](vlessLink& l) { l.Network = "ws"; })},
      {"vless://id-1@[2001:db8::1]:8443?type=grpc&authority=a.example.com",
       with(base("2001:db8::1", 8443), [](vlessLink& l) {
         l.Network = "grpc", l.ServiceName = "grpc", l.Authority = "a.example.com";
       })},
      {"vless://id-1@vpn.example.com:443?type=grpc&serviceName=Tunnel",
       with(base(), [](vlessLink& l) { l.Network = "grpc", l.ServiceName = "Tunnel"; })},
      // Escapes decoded in the user id and values, "+" is a blank in values.
      {"vless://id%2D1@vpn.example.com:443?flow=xtls-rprx-vision&path=%2Fa+b%3F",
       with(base(), [](vlessLink& l) { l.Flow = "xtls-rprx-vision", l.Path = "/a b?"; })},
      // Empty values are missing values; only the first of a repeated key counts.
      {"vless://id-1@vpn.example.com:443?type=&security=&security=tls", base()},
      {"vless://id-1@vpn.example.com:443?security=tls&security=reality",
       with(base(), [](vlessLink& l) { l.Security = "tls", l.SNI = "vpn.example.com"; })},
      // Remark, path and unknown keys change nothing.
      {"vless://id-1@vpn.example.com:443/some/path?spx=%2F&encryption=none&x=1#My%20Server", base()},
      // No upper limit on the port here.
      {"vless://id-1@vpn.example.com:70000", base("vpn.example.com", 70000)},
  };
  for (const Case& c : cases) {
    auto got = parseVLESS(c.link);
    ASSERT_TRUE(got.has_value()) << c.link << ": " << got.error().Text();
    expectLink(*got, c.want, c.link);
  }
}

TEST(ParseVLESS, RejectsWithTheFirstFailingRule) {
  struct Case {
    std::string link;
    std::string error;
  };
  const Case cases[] = {
      {"http://id@vpn.example.com:443", "unsupported URI scheme"},
      {"VMESS://id@vpn.example.com:443", "unsupported URI scheme"},
      {"vless://vpn.example.com:443", "missing VLESS uuid"},
      // A missing user id is reported before a missing port and a bad mode.
      {"vless://vpn.example.com?security=xtls", "missing VLESS uuid"},
      {"vless://id@vpn.example.com", "invalid VLESS port"},
      {"vless://id@vpn.example.com:", "invalid VLESS port"},
      {"vless://id@vpn.example.com:0", "invalid VLESS port"},
      {"vless://id@vpn.example.com:99999999999", "invalid VLESS port"},
      {"vless://id@vpn.example.com:0?security=xtls", "invalid VLESS port"},
      {"vless://id@vpn.example.com:443?security=xtls", "unsupported VLESS security mode"},
      {"vless://id@vpn.example.com:443?security=xtls&type=h2", "unsupported VLESS security mode"},
      {"vless://id@vpn.example.com:443?type=h2", "unsupported VLESS transport type"},
      {"vless://id@vpn.example.com:443?security=reality&sni=x.example.com", "reality requires sni and pbk"},
      {"vless://id@vpn.example.com:443?security=reality&pbk=KEY", "reality requires sni and pbk"},
      {"vless://@vpn.example.com:443?security=reality", "reality requires sni and pbk"},
      {"vless://@vpn.example.com:443", "invalid VLESS credentials"},
      {"vless://%20@vpn.example.com:443", "invalid VLESS credentials"},
      {"vless://id@:443", "invalid VLESS credentials"},
  };
  for (const Case& c : cases) {
    auto got = parseVLESS(c.link);
    ASSERT_FALSE(got.has_value()) << c.link;
    EXPECT_EQ(got.error().Text(), c.error) << c.link;
  }
}

TEST(ParseVLESS, PassesTheURLParsersOwnError) {
  for (const char* link : {"vless://id@vpn.example.com:ab", "vless://i%zzd@vpn.example.com:443",
                           "vless://id@vpn.example.com:443/\x01"}) {
    auto got = parseVLESS(link);
    ASSERT_FALSE(got.has_value()) << link;
    auto direct = net::ParseURL(link);
    ASSERT_FALSE(direct.has_value()) << link;
    EXPECT_EQ(got.error().Text(), direct.error().Text());
  }
}

}  // namespace
}  // namespace quarlo::vpn::singbox
