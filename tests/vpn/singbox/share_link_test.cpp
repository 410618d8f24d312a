#include "vpn/singbox/share_link.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "net/url.h"

namespace quarlo::vpn::singbox {
namespace {

void ExpectLink(const vlessLink& got, const vlessLink& want, const std::string& ctx) {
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
  EXPECT_EQ(got.MaxEarlyData, want.MaxEarlyData);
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
vlessLink With(vlessLink l, F f) {
  f(l);
  return l;
}

// A REALITY public key as the engine's generator writes it.
const std::string kKey = "VQSsWttkY4BUoWzuCYHAZ4X98OWq9b5VrSfh0ulx_go";

std::string RealityWith(const std::string& query) {
  return "vless://id@vpn.example.com:443?security=reality&sni=s.example&" + query;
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
       With(base(), [](vlessLink& l) { l.Security = "tls", l.SNI = "vpn.example.com"; })},
      // A fingerprint in capitals means the same browser: the engine knows
      // names in lower case only.
      {"vless://id-1@Vpn.Example.com:443?security=tls&sni=%20cdn.example.com%20&fp=Firefox",
       With(base("Vpn.Example.com"),
            [](vlessLink& l) { l.Security = "tls", l.SNI = "cdn.example.com", l.Fingerprint = "firefox"; })},
      {"vless://id-1@vpn.example.com:443?security=reality&sni=www.example.org&pbk=" + kKey + "&sid=ab12",
       With(base(), [](vlessLink& l) {
         l.Security = "reality", l.SNI = "www.example.org", l.PublicKey = kKey, l.ShortID = "ab12",
         l.Fingerprint = "chrome";
       })},
      // Short ids: empty, or up to 8 bytes of hex in either case.
      {"vless://id-1@vpn.example.com:443?security=reality&sni=s.example&pbk=" + kKey + "&sid=&fp=QQ",
       With(base(), [](vlessLink& l) {
         l.Security = "reality", l.SNI = "s.example", l.PublicKey = kKey, l.Fingerprint = "qq";
       })},
      {"vless://id-1@vpn.example.com:443?security=reality&sni=s.example&pbk=" + kKey +
           "&sid=0123456789ABCDEF&fp=randomized&flow=xtls-rprx-vision-udp443&type=raw&headerType=none",
       With(base(), [](vlessLink& l) {
         l.Security = "reality", l.SNI = "s.example", l.PublicKey = kKey, l.ShortID = "0123456789ABCDEF",
         l.Fingerprint = "randomized", l.Flow = "xtls-rprx-vision";
       })},
      // A fingerprint is not checked where nothing uses it.
      {"vless://id-1@vpn.example.com:443?fp=unknown-browser",
       With(base(), [](vlessLink& l) { l.Fingerprint = "unknown-browser"; })},
      {"vless://id-1@vpn.example.com:443?type=WS&path=ws&host=cdn.example.com",
       With(base(), [](vlessLink& l) { l.Network = "ws", l.Path = "/ws", l.HostHeader = "cdn.example.com"; })},
      {"vless://id-1@vpn.example.com:443?type=ws",
       With(base(), [](vlessLink& l) { l.Network = "ws"; })},
      // Early data written into the path, as panels export it.
      {"vless://id-1@vpn.example.com:443?type=ws&path=%2Fvlws%3Fed%3D2048",
       With(base(), [](vlessLink& l) { l.Network = "ws", l.Path = "/vlws", l.MaxEarlyData = 2048; })},
      {"vless://id-1@vpn.example.com:443?type=ws&path=%2Fvlws%3Fa%3D1%26ed%3D0%26b%3D2%26ed%3Dx",
       With(base(), [](vlessLink& l) { l.Network = "ws", l.Path = "/vlws?a=1&b=2"; })},
      // A valid escape stays escaped: the engine sends the path as written.
      {"vless://id-1@vpn.example.com:443?type=ws&path=%2Fa%2520b",
       With(base(), [](vlessLink& l) { l.Network = "ws", l.Path = "/a%20b"; })},
      // Outside ws the path is not used, so not checked.
      {"vless://id-1@vpn.example.com:443?path=%2Fa%25&encryption=None",
       With(base(), [](vlessLink& l) { l.Path = "/a%"; })},
      {"vless://id-1@[2001:db8::1]:8443?type=grpc&authority=a.example.com",
       With(base("2001:db8::1", 8443), [](vlessLink& l) {
         l.Network = "grpc", l.ServiceName = "grpc", l.Authority = "a.example.com";
       })},
      {"vless://id-1@vpn.example.com:443?type=grpc&serviceName=Tunnel",
       With(base(), [](vlessLink& l) { l.Network = "grpc", l.ServiceName = "Tunnel"; })},
      // Escapes decoded in the user id and values, "+" is a blank in values.
      {"vless://id%2D1@vpn.example.com:443?flow=xtls-rprx-vision&path=%2Fa+b%3F",
       With(base(), [](vlessLink& l) { l.Flow = "xtls-rprx-vision", l.Path = "/a b?"; })},
      // Empty values are missing values; only the first of a repeated key counts.
      {"vless://id-1@vpn.example.com:443?type=&security=&security=tls", base()},
      {"vless://id-1@vpn.example.com:443?security=tls&security=reality",
       With(base(), [](vlessLink& l) { l.Security = "tls", l.SNI = "vpn.example.com"; })},
      // Remark, path and keys the engine needs nothing for change nothing.
      {"vless://id-1@vpn.example.com:443/some/path?spx=%2F&encryption=none&x=1&alpn=h2%2Chttp%2F1.1"
       "&pqv=abc&mode=multi&allowInsecure=1#My%20Server",
       base()},
      {"vless://id-1@vpn.example.com:65535", base("vpn.example.com", 65535)},
  };
  for (const Case& c : cases) {
    auto got = parseVLESS(c.link);
    ASSERT_TRUE(got.has_value()) << c.link << ": " << got.error().Text();
    ExpectLink(*got, c.want, c.link);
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
      // The engine's port field is 16 bits wide.
      {"vless://id@vpn.example.com:65536", "invalid VLESS port"},
      {"vless://id@vpn.example.com:2147483647", "invalid VLESS port"},
      {"vless://id@vpn.example.com:0?security=xtls", "invalid VLESS port"},
      {"vless://id@vpn.example.com:443?security=xtls", "unsupported VLESS security mode"},
      {"vless://id@vpn.example.com:443?security=xtls&type=h2", "unsupported VLESS security mode"},
      // Transports the engine cannot speak to such a server are named, never
      // turned into plain tcp.
      {"vless://id@vpn.example.com:443?type=h2", "unsupported VLESS transport type"},
      {"vless://id@vpn.example.com:443?type=xhttp&security=tls", "unsupported VLESS transport type"},
      {"vless://id@vpn.example.com:443?type=SplitHTTP", "unsupported VLESS transport type"},
      {"vless://id@vpn.example.com:443?type=http", "unsupported VLESS transport type"},
      {"vless://id@vpn.example.com:443?type=httpupgrade", "unsupported VLESS transport type"},
      {"vless://id@vpn.example.com:443?type=kcp", "unsupported VLESS transport type"},
      // A blank in disguise (an overlong form, which is not UTF-8) is part
      // of the value, not space around it: the value is an unknown one.
      {"vless://u@h.example:443?security=%C0%A0tls", "unsupported VLESS security mode"},
      {"vless://u@h.example:443?security=tls%E0%80%A0", "unsupported VLESS security mode"},
      {"vless://u@h.example:443?type=%C0%A0ws", "unsupported VLESS transport type"},
      {"vless://u@h.example:443?type=grpc%F0%80%80%A0", "unsupported VLESS transport type"},
      {"vless://id@vpn.example.com:443?type=tcp&headerType=http", "unsupported transport header type: http"},
      {"vless://id@vpn.example.com:443?security=reality&sni=x.example.com", "reality requires sni and pbk"},
      {"vless://id@vpn.example.com:443?security=reality&pbk=KEY", "reality requires sni and pbk"},
      {"vless://@vpn.example.com:443?security=reality", "reality requires sni and pbk"},
      {"vless://@vpn.example.com:443", "invalid VLESS credentials"},
      {"vless://%20@vpn.example.com:443", "invalid VLESS credentials"},
      {"vless://id@:443", "invalid VLESS credentials"},
      // Values the engine would refuse at start, or that would not connect.
      {"vless://id@vpn.example.com:443?encryption=mlkem768x25519plus.native.0rtt.abc", "unsupported VLESS encryption"},
      {"vless://id@vpn.example.com:443?flow=xtls-rprx-direct", "unsupported VLESS flow"},
      {"vless://id@vpn.example.com:443?flow=XTLS-RPRX-VISION", "unsupported VLESS flow"},
      {"vless://id@vpn.example.com:443?security=tls&fp=randomizednoalpn", "unsupported uTLS fingerprint"},
      {"vless://id@vpn.example.com:443?security=tls&fp=chrome%20106", "unsupported uTLS fingerprint"},
      {RealityWith("pbk=" + kKey.substr(1)), "invalid REALITY public key"},
      {RealityWith("pbk=" + kKey + "A"), "invalid REALITY public key"},
      {RealityWith("pbk=" + kKey + "%3D"), "invalid REALITY public key"},  // padded
      {RealityWith("pbk=%2B" + kKey.substr(1)), "invalid REALITY public key"},  // standard alphabet
      {RealityWith("pbk=" + kKey + "&sid=abc"), "invalid REALITY short id"},
      {RealityWith("pbk=" + kKey + "&sid=0123456789abcdef00"), "invalid REALITY short id"},
      {RealityWith("pbk=" + kKey + "&sid=zz"), "invalid REALITY short id"},
      {"vless://id@vpn.example.com:443?type=ws&path=%2Fa%25b", "invalid WebSocket path"},
      {"vless://id@vpn.example.com:443?type=ws&path=%2Fa%252", "invalid WebSocket path"},
      {"vless://id@vpn.example.com:443?type=ws&path=%2Fws%3Fed%3Dmany", "invalid WebSocket early data"},
      {"vless://id@vpn.example.com:443?type=ws&path=%2Fws%3Fed%3D4294967296", "invalid WebSocket early data"},
      {"vless://id@vpn.example.com:443?type=ws&path=%2Fws%3Fed", "invalid WebSocket early data"},
  };
  for (const Case& c : cases) {
    auto got = parseVLESS(c.link);
    ASSERT_FALSE(got.has_value()) << c.link;
    EXPECT_EQ(got.error().Text(), c.error) << c.link;
  }
}

// The error's text stays fixed for every transport; the log line beside it
// names the one asked for, quoted so that a hostile value cannot forge
// lines, and cut short.
TEST(ParseVLESS, NamesAnUnknownTransportInTheLogOnly) {
  std::vector<std::string> lines;
  SetLogSink([&](std::string_view line) { lines.emplace_back(line); });
  struct RestoreLog {
    ~RestoreLog() { SetLogSink(nullptr); }
  } restore;
  struct Case {
    std::string type;
    std::string logged;
  };
  const Case cases[] = {
      {"h2", R"(share link: unsupported VLESS transport type "h2")"},
      {"XHTTP", R"(share link: unsupported VLESS transport type "xhttp")"},
      {"a%0Ab%22", R"(share link: unsupported VLESS transport type "a\nb\"")"},
      {std::string(100, 'x'), "share link: unsupported VLESS transport type \"" + std::string(64, 'x') + "\"..."},
  };
  for (const Case& c : cases) {
    lines.clear();
    auto got = parseVLESS("vless://id@vpn.example.com:443?type=" + c.type);
    ASSERT_FALSE(got.has_value()) << c.type;
    EXPECT_EQ(got.error().Text(), "unsupported VLESS transport type") << c.type;
    ASSERT_EQ(lines.size(), 1u) << c.type;
    // One line: the time stamp, the text, one line end.
    EXPECT_TRUE(lines[0].ends_with(" " + c.logged + "\n")) << lines[0];
    EXPECT_EQ(lines[0].find('\n'), lines[0].size() - 1) << lines[0];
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

// A pair the query parser rejects fails the whole link: dropping it would
// turn a TLS or REALITY link into a plain one, or lose its flow.
TEST(ParseVLESS, FailsWithTheQueryParsersError) {
  std::string many = "vless://id@vpn.example.com:443?security=tls";
  for (int i = 0; i < 10000; ++i) many += "&k=v";
  const std::string cases[] = {
      "vless://id@vpn.example.com:443?security=tls&sni=a.example&flow=xtls-rprx-vision%",
      "vless://id@vpn.example.com:443?security=tl%73%",
      "vless://id@vpn.example.com:443?security=tls;&sni=a.example",
      "vless://id@vpn.example.com:443?type=ws&security=tls&path=%2Fws%zz",
      // Only "&" separates pairs, so a ";" is never a separator.
      "vless://id@vpn.example.com:443?sni=a.example;security=tls",
      "VMESS://id@vpn.example.com:443?a=%",  // the query is read before the scheme is judged
      many,
  };
  for (const std::string& link : cases) {
    auto got = parseVLESS(link);
    ASSERT_FALSE(got.has_value()) << link.substr(0, 120);
    auto u = net::ParseURL(link);
    ASSERT_TRUE(u.has_value()) << link.substr(0, 120);
    Error want;
    net::ParseQuery(u->RawQuery, &want);
    ASSERT_TRUE(want) << link.substr(0, 120);
    EXPECT_EQ(got.error().Text(), want.Text()) << link.substr(0, 120);
  }
  // Just under the cap the same link parses.
  auto under = parseVLESS(many.substr(0, many.size() - 4));
  ASSERT_TRUE(under.has_value()) << under.error().Text();
  EXPECT_EQ(under->Security, "tls");
}

}  // namespace
}  // namespace quarlo::vpn::singbox
