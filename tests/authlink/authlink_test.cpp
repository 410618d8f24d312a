/*
 * Checks the access link parser case by case: which links yield a base URL and token, the loopback
 * test that alone allows plain http, and input trimming. On every rejection ExtractLinkParts
 * returns OK false, and each rejected case expects an empty base and token.
 */
#include "authlink/authlink.h"

#include <gtest/gtest.h>

#include <string>

namespace quarlo::authlink {
namespace {

const std::string kTok = "AbCdEfGhIjKlMnOpQrStUvWxYz012345-_9";  // 35 bytes

// One case: the input, and when ok is true, the exact base URL and token expected.
struct LinkCase {
  const char* name;
  std::string input;
  bool ok;
  std::string base;   // expected when ok
  std::string token;  // expected when ok
};

TEST(ExtractLinkParts, Table) {
  // Lengths just inside and just outside the accepted range of 32 to 512 bytes.
  const std::string t31(31, 'a'), t32(32, 'b'), t512(512, 'c'), t513(513, 'd');
  // A percent escape is decoded before the token is checked: %41 adds an A, while %2F yields a
  // slash and fails. The base keeps only scheme and authority, with the scheme lowercased and the
  // host case and port kept. The last /config/ in the path is used, anything after the token's
  // segment is ignored, and plain http passes only for loopback hosts.
  const LinkCase cases[] = {
      {"surrounding white space", "  \t https://vpn.example/config/" + kTok + "\r\n", true,
       "https://vpn.example", kTok},
      {"scheme in capitals, host case and port kept", "HTTPS://Vpn.Example.COM:8443/config/" + kTok,
       true, "https://Vpn.Example.COM:8443", kTok},
      {"ipv6 host keeps brackets", "https://[2001:db8::1]:443/config/" + kTok, true,
       "https://[2001:db8::1]:443", kTok},
      {"31 bytes", "https://h.example/config/" + t31, false, "", ""},
      {"32 bytes", "https://h.example/config/" + t32, true, "https://h.example", t32},
      {"512 bytes", "https://h.example/config/" + t512, true, "https://h.example", t512},
      {"513 bytes", "https://h.example/config/" + t513, false, "", ""},
      {"dot in token", "https://h.example/config/" + kTok + ".x", false, "", ""},
      {"tilde in token", "https://h.example/config/" + kTok + "~", false, "", ""},
      {"plus in token", "https://h.example/config/" + kTok + "+", false, "", ""},
      {"non-ascii in token", "https://h.example/config/" + kTok + "\xC3\xA9", false, "", ""},
      {"escaped letter decoded", "https://h.example/config/%41" + kTok, true, "https://h.example",
       "A" + kTok},
      {"escaped slash rejected", "https://h.example/config/" + kTok + "%2Fmore", false, "", ""},
      {"malformed escape", "https://h.example/config/" + kTok + "%zz", false, "", ""},
      {"last /config/ wins", "https://h.example/config/" + t32 + "/config/" + kTok, true,
       "https://h.example", kTok},
      {"rest of path, query and fragment ignored",
       "https://h.example/a/config/" + kTok + "/tail/x?q=1#frag", true, "https://h.example", kTok},
      {"longer prefix before /config/", "https://h.example/api/v1/config/" + kTok, true,
       "https://h.example", kTok},
      {"http localhost", "http://localhost/config/" + kTok, true, "http://localhost", kTok},
      {"http LOCALHOST with port", "http://LocalHost:8080/config/" + kTok, true,
       "http://LocalHost:8080", kTok},
      {"http 127.0.0.1", "http://127.0.0.1/config/" + kTok, true, "http://127.0.0.1", kTok},
      {"http other 127/8", "http://127.8.9.10:99/config/" + kTok, true, "http://127.8.9.10:99",
       kTok},
      {"http [::1]", "http://[::1]:8080/config/" + kTok, true, "http://[::1]:8080", kTok},
      {"http public host", "http://h.example/config/" + kTok, false, "", ""},
      {"http private address", "http://192.168.1.1/config/" + kTok, false, "", ""},
      {"user info", "https://user@h.example/config/" + kTok, false, "", ""},
      {"user info with password", "https://user:pw@h.example/config/" + kTok, false, "", ""},
      {"empty host", "https:///config/" + kTok, false, "", ""},
      {"other scheme", "ftp://h.example/config/" + kTok, false, "", ""},
      {"no scheme", "h.example/config/" + kTok, false, "", ""},
      {"non-latin host", "https://\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80.example/config/" + kTok,
       false, "", ""},
      {"punycode host", "https://xn--e1afmkfd.example/config/" + kTok, true,
       "https://xn--e1afmkfd.example", kTok},
      {"ends in /config/", "https://h.example/config/", false, "", ""},
      {"ends in /config", "https://h.example/config", false, "", ""},
      {"empty segment after /config", "https://h.example/config//" + kTok, false, "", ""},
      {"bad port", "https://h.example:port/config/" + kTok, false, "", ""},
      {"control character", "https://h.example/con\x01" "fig/" + kTok, false, "", ""},
      {"blank", " \n\t ", false, "", ""},
  };
  // The trace names the failing case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinkParts got = ExtractLinkParts(c.input);
    EXPECT_EQ(got.OK, c.ok);
    EXPECT_EQ(got.BaseURL, c.base);
    EXPECT_EQ(got.Token, c.token);
  }
}

// Loopback is localhost in any case with spaces trimmed, a strict four-part 127 address, ::1 in
// short or full form, or 127 mapped into IPv6 in dotted or hex form. Short IPv4 forms, leading
// zeros, zones and malformed IPv6 fail.
TEST(IsLoopbackHost, Table) {
  const struct {
    const char* host;
    bool want;
  } cases[] = {
      {"localhost", true},         {" LocalHost ", true},    {"127.0.0.1", true},
      {"127.255.255.254", true},   {"::1", true},            {"0:0:0:0:0:0:0:1", true},
      {"::ffff:127.0.0.2", true},  {"::ffff:7f00:1", true},  {"128.0.0.1", false},
      {"::2", false},              {"::127.0.0.1", false},   {"127.0.0.01", false},
      {"127.1", false},            {"127.0.0.256", false},   {"fe80::1%eth0", false},
      {"localhost.example", false}, {"", false},             {"1::1::1", false},
      {"::1:", false},             {"1:2:3:4:5:6:7:8:9", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isLoopbackHost(c.host), c.want) << c.host;
  }
}

// Unicode spaces at both ends are trimmed along with CR and LF, while the inner space stays.
TEST(NormalizeInput, TrimsUnicodeSpaceOnly) {
  EXPECT_EQ(NormalizeInput("\xC2\xA0 a b\r\n\xE3\x80\x80"), "a b");
}

}  // namespace
}  // namespace quarlo::authlink
