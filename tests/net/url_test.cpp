#include "net/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace quarlo::net {
namespace {

// ---- parsing: the fields later code reads ----

struct ParseCase {
  const char* name;
  std::string input;
  std::string scheme;
  bool hasUserInfo;
  std::string username;
  std::optional<std::string> password;
  std::string host;
  std::string hostname;
  std::string port;
  std::string path;
  std::string rawQuery;
  std::string fragment;
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.input; }

class ParseTable : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseTable, Fields) {
  const ParseCase& c = GetParam();
  auto u = ParseURL(c.input);
  ASSERT_TRUE(u.has_value()) << u.error().Text();
  EXPECT_EQ(u->Scheme, c.scheme);
  EXPECT_EQ(u->HasUserInfo, c.hasUserInfo);
  EXPECT_EQ(u->Username, c.username);
  EXPECT_EQ(u->Password, c.password);
  EXPECT_EQ(u->Host, c.host);
  EXPECT_EQ(u->Hostname(), c.hostname);
  EXPECT_EQ(u->Port(), c.port);
  EXPECT_EQ(u->Path, c.path);
  EXPECT_EQ(u->RawQuery, c.rawQuery);
  EXPECT_EQ(u->Fragment, c.fragment);
}

INSTANTIATE_TEST_SUITE_P(
    URL, ParseTable,
    testing::Values(
        ParseCase{"VlessIPv6HostAndPort", "vless://0f5d1f7c-9a4b-4a0e-8a51-1b2c3d4e5f60@[2001:db8::1]:8443"
                  "?security=reality&sni=a.example#Home",
                  "vless", true, "0f5d1f7c-9a4b-4a0e-8a51-1b2c3d4e5f60", std::nullopt, "[2001:db8::1]:8443",
                  "2001:db8::1", "8443", "", "security=reality&sni=a.example", "Home"},
        ParseCase{"EmptyUserInfoIsStillUserInfo", "vless://@host.example:1",
                  "vless", true, "", std::nullopt, "host.example:1",
                  "host.example", "1", "", "", ""},
        ParseCase{"NoUserInfo", "vless://host.example:1",
                  "vless", false, "", std::nullopt, "host.example:1",
                  "host.example", "1", "", "", ""},
        ParseCase{"UpperCaseSchemeIsLowered", "VLESS://id@Host.Example:443/",
                  "vless", true, "id", std::nullopt, "Host.Example:443",
                  "Host.Example", "443", "/", "", ""},
        ParseCase{"EscapesInUserAndPassword", "vless://us%40er%3A1:p%3Ass@h:2",
                  "vless", true, "us@er:1", "p:ss", "h:2",
                  "h", "2", "", "", ""},
        ParseCase{"EmptyPasswordIsSet", "https://user:@h",
                  "https", true, "user", "", "h",
                  "h", "", "", "", ""},
        ParseCase{"BracketsWithoutPort", "http://[::1]/x",
                  "http", false, "", std::nullopt, "[::1]",
                  "::1", "", "/x", "", ""},
        ParseCase{"ZoneInIPv6Literal", "http://[fe80::1%25en0]:8080/",
                  "http", false, "", std::nullopt, "[fe80::1%en0]:8080",
                  "fe80::1%en0", "8080", "/", "", ""},
        ParseCase{"EmptyPortAfterColon", "vless://id@h:",
                  "vless", true, "id", std::nullopt, "h:",
                  "h", "", "", "", ""},
        ParseCase{"EscapedPathAndFragmentAreDecoded", "https://h/a%2Fb/%7Ex?q=%41#r%20s",
                  "https", false, "", std::nullopt, "h",
                  "h", "", "/a/b/~x", "q=%41", "r s"},
        ParseCase{"QueryKeepsRawForm", "vless://id@h:1?path=%2Fws%3Fed%3D2048&host=a+b",
                  "vless", true, "id", std::nullopt, "h:1",
                  "h", "1", "", "path=%2Fws%3Fed%3D2048&host=a+b", ""},
        ParseCase{"AtSignInPassword", "http://user:p@ss@h/",
                  "http", true, "user", "p@ss", "h",
                  "h", "", "/", "", ""}),
    [](const testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

// ---- rejected inputs, with the texts callers show ----

struct RejectCase {
  const char* name;
  std::string input;
  std::string error;
};

void PrintTo(const RejectCase& c, std::ostream* os) { *os << c.input; }

class RejectTable : public testing::TestWithParam<RejectCase> {};

TEST_P(RejectTable, ErrorText) {
  const RejectCase& c = GetParam();
  auto u = ParseURL(c.input);
  ASSERT_FALSE(u.has_value()) << "parsed: " << u->String();
  EXPECT_EQ(u.error().Text(), c.error);
  // The parser's own reason stays reachable beneath the "parse ..." prefix.
  EXPECT_TRUE(u.error().Cause());
}

INSTANTIATE_TEST_SUITE_P(
    URL, RejectTable,
    testing::Values(
        RejectCase{"PortWithLetters", "vless://x@h:ab",
                   R"(parse "vless://x@h:ab": invalid port ":ab" after host)"},
        RejectCase{"PortWithLettersAfterIPv6", "vless://x@[::1]:8a",
                   R"(parse "vless://x@[::1]:8a": invalid port ":8a" after host)"},
        RejectCase{"BadEscapeInPath", "vless://x@h:1/%zz",
                   R"(parse "vless://x@h:1/%zz": invalid URL escape "%zz")"},
        RejectCase{"ShortEscapeInUser", "vless://a%4@h:1",
                   R"(parse "vless://a%4@h:1": invalid URL escape "%4")"},
        RejectCase{"BadEscapeInFragment", "vless://x@h:1#%g1",
                   R"(parse "vless://x@h:1#%g1": invalid URL escape "%g1")"},
        RejectCase{"ControlCharacter", "vless://x@h:1\n",
                   R"(parse "vless://x@h:1\n": net/url: invalid control character in URL)"},
        RejectCase{"DeleteCharacter", std::string("https://h/\x7f"),
                   R"(parse "https://h/\x7f": net/url: invalid control character in URL)"},
        RejectCase{"SpaceInHost", "vless://x@ho st:1",
                   R"(parse "vless://x@ho st:1": invalid character " " in host name)"},
        RejectCase{"IPv4InBrackets", "http://[127.0.0.1]:80",
                   R"(parse "http://[127.0.0.1]:80": invalid IP-literal)"},
        RejectCase{"NotAnIPv6Literal", "http://[::g]/",
                   R"(parse "http://[::g]/": invalid host: ParseAddr("::g"): )"
                       R"(each colon-separated field must have at least one digit (at "g"))"},
        RejectCase{"MissingBracket", "http://[::1/",
                   R"(parse "http://[::1/": missing ']' in host)"},
        RejectCase{"SeveralColonsInWebHost", "https://h:1:2/",
                   R"(parse "https://h:1:2/": invalid port ":1:2" after host)"},
        RejectCase{"BadUserInfo", "vless://a b@h:1",
                   R"(parse "vless://a b@h:1": net/url: invalid userinfo)"},
        RejectCase{"MissingScheme", "://h",
                   R"(parse "://h": missing protocol scheme)"},
        RejectCase{"ColonInFirstSegment", "1a:b",
                   R"(parse "1a:b": first path segment in URL cannot contain colon)"}),
    [](const testing::TestParamInfo<RejectCase>& info) { return std::string(info.param.name); });

// ---- printing ----

TEST(URL, StringRoundTrips) {
  for (const char* raw : {
           "vless://id@[2001:db8::1]:443?security=reality&sni=a.example&fp=chrome#Home",
           "vless://@h:1",
           "vless://h:1",
           "https://user:p%40ss@h.example:8443/a%2Fb/c?x=1&y=%20#frag%20x",
           "https://h/api/v1/config/abc?server_id=a+b",
           "http://[fe80::1%25en0]:8080/",
           "vless://id@h:1?",
           "mailto:someone@example.com",
           "file:/etc/hosts",
           "/relative/path?q#f",
       }) {
    auto u = ParseURL(raw);
    ASSERT_TRUE(u.has_value()) << raw << ": " << u.error().Text();
    EXPECT_EQ(u->String(), raw);
  }
}

TEST(URL, StringEscapesWhatFieldsHold) {
  URL u;
  u.Scheme = "vless";
  u.HasUserInfo = true;
  u.Username = "a b@c";
  u.Host = "[::1]:443";
  u.Path = "/p q?";
  Values q;
  q.Set("sni", "x y");
  u.RawQuery = q.Encode();
  u.Fragment = "my server #1";
  EXPECT_EQ(u.String(), "vless://a%20b%40c@[::1]:443/p%20q%3F?sni=x+y#my%20server%20%231");
  // An empty but present user info still prints its "@".
  URL empty;
  empty.Scheme = "vless";
  empty.HasUserInfo = true;
  empty.Host = "h:1";
  EXPECT_EQ(empty.String(), "vless://@h:1");
}

TEST(URL, EscapedPathKeepsTheWrittenForm) {
  auto u = ParseURL("https://h/api/config/a%2Fb%41");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->Path, "/api/config/a/bA");
  EXPECT_EQ(u->RawPath, "/api/config/a%2Fb%41");
  EXPECT_EQ(u->EscapedPath(), "/api/config/a%2Fb%41");
  // Once Path changes, RawPath no longer matches it and is ignored.
  u->Path = "/other path";
  EXPECT_EQ(u->EscapedPath(), "/other%20path");
  auto plain = ParseURL("https://h/a/b");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->RawPath, "");
}

TEST(URL, RequestURI) {
  EXPECT_EQ(ParseURL("https://h")->RequestURI(), "/");
  EXPECT_EQ(ParseURL("https://h/p%20q?x=1#f")->RequestURI(), "/p%20q?x=1");
  EXPECT_EQ(ParseURL("https://h/?")->RequestURI(), "/?");
}

TEST(URL, ResolveReference) {
  auto base = ParseURL("https://h.example:8443/api/v1/config/tok?x=1");
  ASSERT_TRUE(base.has_value());
  struct Case {
    const char* ref;
    const char* want;
  };
  for (const Case& c : {
           Case{"/moved", "https://h.example:8443/moved"},
           Case{"other", "https://h.example:8443/api/v1/config/other"},
           Case{"../../x?y=2", "https://h.example:8443/api/x?y=2"},
           Case{"//elsewhere.example/p", "https://elsewhere.example/p"},
           Case{"http://plain.example/", "http://plain.example/"},
           Case{"?z=3", "https://h.example:8443/api/v1/config/tok?z=3"},
           Case{"", "https://h.example:8443/api/v1/config/tok?x=1"},
       }) {
    auto ref = ParseURL(c.ref);
    ASSERT_TRUE(ref.has_value()) << c.ref;
    EXPECT_EQ(base->ResolveReference(*ref).String(), c.want) << c.ref;
  }
}

// ---- query values ----

TEST(Query, FirstValueCountsAndPlusIsBlank) {
  Error err;
  Values v = ParseQuery("sni=first&sni=second&host=a+b%2Bc&path=%2Fws&empty=&bare", &err);
  EXPECT_FALSE(err);
  EXPECT_EQ(v.Get("sni"), "first");
  ASSERT_NE(v.All("sni"), nullptr);
  EXPECT_EQ(v.All("sni")->size(), 2u);
  EXPECT_EQ(v.Get("host"), "a b+c");
  EXPECT_EQ(v.Get("path"), "/ws");
  EXPECT_TRUE(v.Has("empty"));
  EXPECT_TRUE(v.Has("bare"));
  EXPECT_EQ(v.Get("bare"), "");
  EXPECT_FALSE(v.Has("missing"));
  EXPECT_EQ(v.Get("missing"), "");
  EXPECT_EQ(v.All("missing"), nullptr);
}

TEST(Query, EscapedKeysAreDecoded) {
  Values v = ParseQuery("service%4Eame=g%20rpc");
  EXPECT_EQ(v.Get("serviceName"), "g rpc");
}

TEST(Query, BadPairsAreSkippedAndTheFirstErrorKept) {
  Error err;
  Values v = ParseQuery("a=1&b=%zz&c=%4&d=4", &err);
  EXPECT_EQ(err.Text(), R"(invalid URL escape "%zz")");
  EXPECT_EQ(v.Get("a"), "1");
  EXPECT_FALSE(v.Has("b"));
  EXPECT_FALSE(v.Has("c"));
  EXPECT_EQ(v.Get("d"), "4");

  Values semi = ParseQuery("a=1;b=2&c=3", &err);
  EXPECT_EQ(err.Text(), "invalid semicolon separator in query");
  EXPECT_FALSE(semi.Has("a"));
  EXPECT_EQ(semi.Get("c"), "3");
}

TEST(Query, URLQueryIgnoresErrors) {
  auto u = ParseURL("vless://id@h:1?security=tls&x=%zz&type=ws");
  ASSERT_TRUE(u.has_value());
  Values q = u->Query();
  EXPECT_EQ(q.Get("security"), "tls");
  EXPECT_EQ(q.Get("type"), "ws");
  EXPECT_FALSE(q.Has("x"));
}

TEST(Query, EncodeSortsKeysByteWise) {
  Values v;
  for (const char* key : {"type", "spx", "sni", "sid", "serviceName", "security", "pbk", "path", "host", "fp",
                          "flow", "authority"}) {
    v.Set(key, "");
  }
  v.Set("sni", "a b");
  v.Set("path", "/ws?ed=2048");
  v.Add("fp", "second");
  EXPECT_EQ(v.Encode(),
            "authority=&flow=&fp=&fp=second&host=&path=%2Fws%3Fed%3D2048&pbk=&security=&serviceName=&sid="
            "&sni=a+b&spx=&type=");
  v.Del("fp");
  EXPECT_FALSE(v.Has("fp"));
  EXPECT_TRUE(Values().Encode().empty());
  // Upper-case letters sort before lower-case ones.
  Values mixed;
  mixed.Set("b", "1");
  mixed.Set("B", "2");
  mixed.Set("a", "3");
  EXPECT_EQ(mixed.Encode(), "B=2&a=3&b=1");
}

// ---- escaping ----

TEST(Escape, QueryEscape) {
  EXPECT_EQ(QueryEscape("AZaz09-_.~"), "AZaz09-_.~");
  EXPECT_EQ(QueryEscape("a b+c/d?e=f&g#h"), "a+b%2Bc%2Fd%3Fe%3Df%26g%23h");
  EXPECT_EQ(QueryEscape("\xc3\xa9"), "%C3%A9");
  EXPECT_EQ(QueryEscape("1.2.3.4 srv"), "1.2.3.4+srv");
}

TEST(Escape, PathEscape) {
  EXPECT_EQ(PathEscape("a b+c/d?e;f,g:h@i&j=k$"), "a%20b+c%2Fd%3Fe%3Bf%2Cg:h@i&j=k$");
  EXPECT_EQ(PathEscape("tok_EN-123"), "tok_EN-123");
}

TEST(Escape, Unescape) {
  EXPECT_EQ(QueryUnescape("a+b%41%2f").value(), "a bA/");
  EXPECT_EQ(PathUnescape("a+b%41%2f").value(), "a+bA/");
  EXPECT_EQ(QueryUnescape("%zz").error().Text(), R"(invalid URL escape "%zz")");
  EXPECT_EQ(PathUnescape("ab%4").error().Text(), R"(invalid URL escape "%4")");
  EXPECT_EQ(PathUnescape("%").error().Text(), R"(invalid URL escape "%")");
  EXPECT_EQ(QueryUnescape("").value(), "");
}

TEST(Escape, RoundTrip) {
  std::string all;
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  EXPECT_EQ(QueryUnescape(QueryEscape(all)).value(), all);
  EXPECT_EQ(PathUnescape(PathEscape(all)).value(), all);
}

}  // namespace
}  // namespace quarlo::net
