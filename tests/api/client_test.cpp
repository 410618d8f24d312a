/*
 * Exercises the API client's config check end to end against a local loopback HTTP server. Each
 * test builds a TestServer whose handler shapes the reply, calls CheckConfig or
 * CheckConfigForServer on a client from NewHTTPClient, and then inspects the returned config or
 * error together with the requests the server recorded. The cases cover how the request target is
 * built from base URL, token and server id, and which base URLs are refused before any connection.
 * They also cover status mapping, the host allow list, the redirect policy, body formats, the size
 * cap, deadlines and cancellation, and that no error text anywhere in a cause chain carries the
 * token.
 */
#include "api/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/text.h"
#include "net/listen.h"
#include "test_server.h"

namespace quarlo::api {
namespace {

using testing::Filler;
using testing::TestRequest;
using testing::TestResponse;
using testing::TestServer;

// Long and distinctive, so a substring search in error text (ExpectNoToken) matches only if the
// token really leaked; it also appears verbatim as the last path segment of expected targets.
const std::string kToken = "Tok_0123456789abcdefghijklmnopqrstuvwxyz";
// The link successful handlers return; tests compare VLESSURI with it to show the body was
// actually parsed, not merely that the call succeeded.
const std::string kLink = "vless://11111111-2222-3333-4444-555555555555@vpn.example:443?security=tls";

// A 200 reply with no extra headers; the test server adds Content-Length and Connection: close on
// its own.
TestResponse Ok(std::string body) { return TestResponse{200, {}, std::move(body)}; }

// Every error, and every error it wraps, is free of the access token.
void ExpectNoToken(const Error& err, const std::string& token) {
  // Follows Cause() until an empty Error, which tests false, so wrapped inner errors are checked
  // as well as the outermost text.
  for (Error e = err; e; e = e.Cause()) {
    EXPECT_EQ(e.Text().find(token), std::string::npos) << e.Text();
  }
}

TEST(CheckConfig, RequestPathQueryAndHeaders) {
  // The handler ignores the request and always answers with the same link, so between cases only
  // the recorded request differs.
  TestServer srv([](const TestRequest&) { return Ok(R"({"vless_uri":")" + kLink + R"("})"); });
  auto api = NewHTTPClient();
  // Each row gives base URL, server id, token and the exact target expected. Trailing and doubled
  // slashes in the base path collapse to one, and a query or fragment on the base URL is dropped.
  // A blank server id is left out and a padded one is trimmed. The server id is form-encoded ("a
  // b/c&d" to "a+b%2Fc%26d"), while the token is percent-encoded once as a single path segment
  // ("to ken/%" to "to%20ken%2F%25").
  const struct {
    std::string base;
    std::string serverID;
    std::string token;
    std::string target;
  } cases[] = {
      {srv.Origin(), "", kToken, "/api/v1/config/" + kToken},
      {srv.Origin() + "/", "   ", kToken, "/api/v1/config/" + kToken},
      {srv.Origin() + "/base//", "", kToken, "/base/api/v1/config/" + kToken},
      {srv.Origin() + "/base/?keep=no#frag", " de-1 ", kToken,
       "/base/api/v1/config/" + kToken + "?server_id=de-1"},
      {srv.Origin() + "?a=b", "a b/c&d", kToken, "/api/v1/config/" + kToken + "?server_id=a+b%2Fc%26d"},
      // Escaped exactly once, as one path segment.
      {srv.Origin() + "/p%20q", "", "to ken/%", "/p%20q/api/v1/config/to%20ken%2F%25"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.base + " | " + c.serverID);
    auto got = api->CheckConfigForServer(Token(), c.base, c.token, c.serverID);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->VLESSURI, kLink);
    auto reqs = srv.Requests();
    // Each call must make exactly one request, so case i leaves i+1 recorded; any retry or extra
    // request would fail here.
    ASSERT_EQ(reqs.size(), i + 1);
    EXPECT_EQ(reqs.back().method, "GET");
    EXPECT_EQ(reqs.back().target, c.target);
    EXPECT_EQ(reqs.back().Header("Accept"), "application/json");
    // Nothing else that names the program: no agent string either.
    EXPECT_EQ(reqs.back().Header("User-Agent"), "");
  }
}

TEST(CheckConfig, IPv6Loopback) {
  // Probing by listening first lets machines without IPv6 loopback skip rather than fail; the
  // origin then carries the bracketed host "[::1]", which the client must accept as loopback.
  if (!net::ListenTCP("[::1]:0")) GTEST_SKIP() << "no IPv6 loopback here";
  TestServer srv([](const TestRequest&) { return Ok(R"({"vless_uri":")" + kLink + R"("})"); }, "[::1]");
  auto got = NewHTTPClient()->CheckConfig(Token(), srv.Origin(), kToken);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->VLESSURI, kLink);
}

TEST(CheckConfig, StatusCodes) {
  // Atomic because the handler reads it on a server thread while the loop below changes it between
  // calls.
  std::atomic<int> status{200};
  TestServer srv([&](const TestRequest&) {
    TestResponse r{status.load(), {}, R"({"vless_uri":")" + kLink + R"("})"};
    return r;
  });
  auto api = NewHTTPClient();
  // Only 404 and 410 map to named errors that Is() can match. Every other status gets one generic
  // text even though the body is a valid config, including success codes other than 200 (201,
  // 204), 500, and 304, which here comes with no Location header.
  const struct {
    int status;
    const Error* identity;
    std::string text;
  } cases[] = {
      {404, &ErrConfigNotFound, "config not found"},
      {410, &ErrConfigNoLongerValid, "config is no longer valid"},
      {201, nullptr, "unexpected status code from API"},
      {204, nullptr, "unexpected status code from API"},
      {500, nullptr, "unexpected status code from API"},
      {304, nullptr, "unexpected status code from API"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    status = c.status;
    auto got = api->CheckConfig(Token(), srv.Origin(), kToken);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.text);
    if (c.identity) {
      EXPECT_TRUE(Is(got.error(), *c.identity));
    }
  }
}

TEST(CheckConfig, RefusedBeforeAnyRequest) {
  auto api = NewHTTPClient();
  const struct {
    std::string base;
    std::string token;
    std::string want;
  } cases[] = {
      {"", kToken, "empty base URL or token"},
      {"https://vpn.quarlotun.com", "  \t", "empty base URL or token"},
      {"ftp://vpn.quarlotun.com", kToken, "unsupported URL scheme"},
      {"http://vpn.quarlotun.com", kToken, "insecure HTTP is allowed only for localhost"},
      {"http://10.0.0.1", kToken, "insecure HTTP is allowed only for localhost"},
      {"http:///x", kToken, "insecure HTTP is allowed only for localhost"},
      {"https:///x", kToken, "invalid base URL host"},
      {"http://127.0.0.2:1", kToken, "base URL host is not allowed"},
      {"https://vpn.example", kToken, "base URL host is not allowed"},
      {"https://evilquarlotun.com", kToken, "base URL host is not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    auto got = api->CheckConfig(Token(), c.base, c.token);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.want);
  }

  // A non-numeric port is refused with text that only has to contain "invalid port"; anything else
  // the message holds is not fixed here.
  auto bad = api->CheckConfig(Token(), "https://h:port", kToken);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("invalid port"), std::string::npos) << bad.error().Text();

  // A client constructed from nullptr reports itself uninitialized instead of attempting the
  // request.
  HTTPClient none(nullptr);
  auto got = none.CheckConfig(Token(), "https://vpn.quarlotun.com", kToken);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "uninitialized HTTP client");
}

TEST(AllowList, Hosts) {
  const struct {
    const char* host;
    bool want;
  } cases[] = {
      {"localhost", true},       {" LOCALHOST ", true},       {"127.0.0.1", true},
      {"::1", true},             {"127.0.0.2", false},        {"[::1]", false},
      {"quarlotun.com", true},   {"API.QuarloTun.com", true}, {"a.b.quarlotun.net", true},
      {"evilquarlotun.com", false}, {"quarlotun.com.evil", false}, {".quarlotun.com", true},
      {"", false},               {"example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isAllowedHost(c.host), c.want) << c.host;
}

TEST(RedirectPolicy, SameHostAndSchemeAtMostTwice) {
  // Dereferences the parse result unchecked, so every literal given to it must parse.
  auto u = [](const char* s) { return *net::ParseURL(s); };
  const net::URL first = u("https://api.quarlotun.com/a");
  // `made` is how many entries the via list already holds, each equal to the first URL. A port
  // change is allowed, and scheme and host compare case-insensitively. With three entries the call
  // is refused, matching the two followed redirects in the Redirects test. Switching to http from
  // https, or to another subdomain, counts as an unexpected host.
  const struct {
    const char* next;
    size_t made;
    std::string want;
  } cases[] = {
      {"https://api.quarlotun.com:8443/b", 1, ""},
      {"HTTPS://API.QUARLOTUN.COM/b", 2, ""},
      {"https://api.quarlotun.com/b", 3, "too many redirects"},
      {"http://api.quarlotun.com/b", 1, "redirect to unexpected host"},
      {"https://other.quarlotun.com/b", 1, "redirect to unexpected host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.next);
    std::vector<net::URL> via(c.made, first);
    EXPECT_EQ(CheckConfigRedirect(u(c.next), via).Text(), c.want);
  }
  // An empty via yields an empty Error, the same result an allowed redirect gets.
  EXPECT_FALSE(CheckConfigRedirect(first, {}));
  // With either side null, sameHost is false.
  EXPECT_FALSE(sameHost(nullptr, &first));
  const net::URL v6a = u("http://[::1]:1/"), v6b = u("http://[::1]:2/");
  // Bracketed IPv6 hosts compare equal when only the port differs.
  EXPECT_TRUE(sameHost(&v6a, &v6b));
}

TEST(CheckConfig, Redirects) {
  const std::string body = R"({"vless_uri":")" + kLink + R"("})";
  TestServer target([&](const TestRequest&) { return Ok(body); });
  // /hop/N redirects N more times on the same host, then to the target.
  TestServer srv([&](const TestRequest& r) {
    // Redirects to "localhost", another name for this same machine, so only the host-name
    // comparison can stop it.
    if (HasPrefix(r.path, "/other-host")) {
      return TestResponse{302, {{"Location", "http://localhost:" + std::to_string(target.Port()) + "/x"}}, ""};
    }
    if (HasPrefix(r.path, "/hops/")) {
      // The digit after "/hops/" counts the same-host hops still to make, and the rest of the path
      // from index 7 is carried along. That rest is where the client appended the config path:
      // "/hops/1/api/v1/config/T" goes to "/hops/0/api/v1/config/T", then to the target origin
      // plus "/api/v1/config/T".
      int n = std::stoi(r.path.substr(6, 1));
      std::string next = n > 0 ? "/hops/" + std::to_string(n - 1) + r.path.substr(7)
                               : target.Origin() + r.path.substr(7);
      // Odd counts answer 307 and even counts 301, so following both kinds of redirect is
      // exercised.
      return TestResponse{n % 2 ? 307 : 301, {{"Location", next}}, ""};
    }
    return TestResponse{500, {}, ""};
  });
  auto api = NewHTTPClient();

  // One or two redirects on the same host, the last to another port: followed.
  for (const char* hops : {"/hops/0", "/hops/1"}) {
    auto got = api->CheckConfig(Token(), srv.Origin() + hops, kToken);
    ASSERT_TRUE(got) << hops << ": " << got.error().Text();
    EXPECT_EQ(got->VLESSURI, kLink);
  }
  // Only the final hop reaches the target, once per call, with the token path and Accept header
  // intact after the redirects.
  ASSERT_EQ(target.Requests().size(), 2u);
  EXPECT_EQ(target.Requests()[0].target, "/api/v1/config/" + kToken);
  EXPECT_EQ(target.Requests()[0].Header("Accept"), "application/json");

  // A third redirect is refused even on the same host.
  auto third = api->CheckConfig(Token(), srv.Origin() + "/hops/2", kToken);
  ASSERT_FALSE(third);
  EXPECT_NE(third.error().Text().find("too many redirects"), std::string::npos) << third.error().Text();
  // The refused Location holds the token in its path, so the whole cause chain is searched for it.
  ExpectNoToken(third.error(), kToken);

  // Another host name, even on this machine: refused before it is asked.
  auto other = api->CheckConfig(Token(), srv.Origin() + "/other-host", kToken);
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().Text().find("redirect to unexpected host"), std::string::npos)
      << other.error().Text();
  ExpectNoToken(other.error(), kToken);
  // Still two: the refused redirect never reached the target server.
  EXPECT_EQ(target.Requests().size(), 2u);
}

// A redirect the policy cannot match to the first host, because the target
// has another scheme or no host at all, is refused in the policy's words.
TEST(CheckConfig, RedirectsToOtherSchemesOrNoHost) {
  // Changed between calls; the handler redirects every request to whatever it holds at that
  // moment.
  std::string location;
  TestServer srv([&](const TestRequest&) { return TestResponse{302, {{"Location", location}}, ""}; });
  auto api = NewHTTPClient();
  const std::string here = "127.0.0.1:" + std::to_string(srv.Port());
  // Foreign schemes, empty hosts and a non-HTTP scheme aimed at this very server all have to be
  // refused without being fetched.
  const std::string targets[] = {"ftp://" + here + "/x", "http:///x", "https:///x", "file:///etc/passwd",
                                 "vless://u@" + here + "/"};
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    location = target;
    auto got = api->CheckConfig(Token(), srv.Origin(), kToken);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().Text().find("redirect to unexpected host"), std::string::npos) << got.error().Text();
    ExpectNoToken(got.error(), kToken);
  }
}

TEST(CheckConfig, DeviceIDHeaderFallback) {
  std::string body;
  TestServer srv([&](const TestRequest&) {
    // The header name is in mixed case and its value padded, so the client must match header names
    // case-insensitively and trim the value.
    return TestResponse{200, {{"x-quarlo-DEVICE-id", "  from-header \t"}}, body};
  });
  auto api = NewHTTPClient();

  // A blank device_id in the body falls back to the response header.
  body = R"({"vless_uri":")" + kLink + R"(","device_id":"  "})";
  auto got = api->CheckConfig(Token(), srv.Origin(), kToken);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->DeviceID, "from-header");

  // A non-blank device_id in the body wins over the header.
  body = R"({"vless_uri":")" + kLink + R"(","device_id":"from-body"})";
  got = api->CheckConfig(Token(), srv.Origin(), kToken);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->DeviceID, "from-body");
}

// Standard-alphabet base64 encoder for building bodies; with pad false the trailing '=' are left
// off. Example: the two bytes "ab" give three symbols, plus one '=' when padded.
std::string B64(std::string_view in, bool pad) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Each full group of three bytes becomes four 6-bit symbols, taken most significant first.
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t)in[i] << 16 | (uint8_t)in[i + 1] << 8 | (uint8_t)in[i + 2];
    for (int k = 18; k >= 0; k -= 6) out += abc[(v >> k) & 63];
  }
  // One leftover byte gives two symbols and "==" when padded; two leftover bytes give three
  // symbols and "=".
  if (i < in.size()) {
    uint32_t v = (uint8_t)in[i] << 16 | (i + 1 < in.size() ? (uint8_t)in[i + 1] << 8 : 0);
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    if (i + 1 < in.size()) out += abc[(v >> 6) & 63];
    if (pad) out += i + 1 < in.size() ? "=" : "==";
  }
  return out;
}

// `depth` arrays, each holding the next.
std::string Nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Bodies go through the real client so that caps and parsing meet as they do
// in production.
TEST(CheckConfig, Bodies) {
  const std::string l1 = "vless://aaaaaaaa-0000-0000-0000-000000000001@h1.example:443?security=reality&pbk=k+/";
  // Upper-case scheme: still taken as a link when the decoded list is split.
  const std::string l3 = "VLESS://aaaaaaaa-0000-0000-0000-000000000003@h3.example:443";
  // Five 0xFF bytes hold an aligned triple whatever comes before them, which
  // encodes as "////": the URL-safe variant below really differs.
  std::string list = "  " + l1 + "\r\n# comment \xff\xff\xff\xff\xff\n\t" + l3 + " \n";
  if (list.size() % 3 == 0) list += "\n";  // make the padded form carry '='
  std::string padded = B64(list, true);
  // Guards what the url-safe row relies on: the padded text must contain '/', so swapping
  // alphabets really changes it.
  ASSERT_NE(padded.find("////"), std::string::npos);
  ASSERT_EQ(padded.back(), '=');
  std::string urlSafe = padded;
  for (char& c : urlSafe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  // Puts a CRLF inside the base64 text, which the decoder has to skip.
  std::string wrapped = padded.substr(0, 20) + "\r\n" + padded.substr(20);

  // Mixed-case keys, an unknown nested value and nulls where a string or list is expected; the row
  // using it shows all of these are accepted and a null server_name is filled from server.
  const std::string structured =
      R"({"Protocol":"vless","SERVER":"srv.example","uuid":"u-1","port":8443,"region":"DE",)"
      R"("unknown":{"x":[1,2]},"server_name":null,"subscription_uris":null})";

  // `err` is the exact error text expected; when it is empty the call must succeed and `check`
  // inspects the result. The failing rows pin strict typing: port must be a whole JSON number
  // above zero that fits a signed 32-bit value (2147483648 fails), and any mistyped known field
  // spoils an otherwise good link. They also show that 63 arrays nested inside the top-level
  // object pass while 64 fail.
  struct Case {
    const char* name;
    std::string body;
    std::string err;  // empty: success
    std::function<void(const ConfigResponse&)> check;
  };
  const Case cases[] = {
      {"only vless_uri", R"({"vless_uri":")" + kLink + R"("})", "",
       [&](const ConfigResponse& r) {
         // Everything but VLESSURI must stay at its default, so no field is invented from nothing.
         ConfigResponse want;
         want.VLESSURI = kLink;
         EXPECT_EQ(r, want);
       }},
      {"vless_uri kept untrimmed", R"({"VLESS_URI":"  )" + kLink + R"( ","subscription_uris":["a",null," b "]})",
       "",
       [&](const ConfigResponse& r) {
         // vless_uri is kept byte for byte, unlike device_id.
         EXPECT_EQ(r.VLESSURI, "  " + kLink + " ");
         // A null list entry becomes an empty string, and the other entries keep their spaces.
         EXPECT_EQ(r.SubscriptionURIs, (std::vector<std::string>{"a", "", " b "}));
       }},
      {"structured, server name from server", structured, "",
       [](const ConfigResponse& r) {
         EXPECT_EQ(r.Protocol, "vless");
         EXPECT_EQ(r.Server, "srv.example");
         EXPECT_EQ(r.ServerName, "srv.example");
         EXPECT_EQ(r.Port, 8443);
         EXPECT_EQ(r.Region, "DE");
       }},
      {"base64 padded", padded, "",
       [&](const ConfigResponse& r) {
         // From a decoded list, the first link becomes VLESSURI; the comment line is dropped and
         // the surrounding whitespace trimmed.
         EXPECT_EQ(r.VLESSURI, l1);
         EXPECT_EQ(r.SubscriptionURIs, (std::vector<std::string>{l1, l3}));
       }},
      {"base64 unpadded", B64(list, false), "",
       [&](const ConfigResponse& r) { EXPECT_EQ(r.SubscriptionURIs.size(), 2u); }},
      {"base64 with line breaks", wrapped, "",
       [&](const ConfigResponse& r) { EXPECT_EQ(r.VLESSURI, l1); }},
      {"base64 url-safe alphabet", urlSafe, "invalid response payload", nullptr},
      {"base64 without links", B64("hello\nworld\n", true), "invalid response payload", nullptr},
      {"plain list is not base64", l1 + "\n" + l3, "invalid response payload", nullptr},
      {"blank", " \r\n\t", "empty response payload", nullptr},
      {"port as string", R"({"protocol":"vless","server":"s","uuid":"u","port":"443"})",
       "invalid response payload", nullptr},
      {"port fraction", R"({"protocol":"vless","server":"s","uuid":"u","port":443.5})",
       "invalid response payload", nullptr},
      {"port over 32 bits", R"({"protocol":"vless","server":"s","uuid":"u","port":2147483648})",
       "invalid response payload", nullptr},
      {"port 0", R"({"protocol":"vless","server":"s","uuid":"u","port":0})",
       "invalid response payload", nullptr},
      {"wrong type elsewhere spoils a link", R"({"vless_uri":")" + kLink + R"(","region":5})",
       "invalid response payload", nullptr},
      {"subscription_uris as string", R"({"vless_uri":")" + kLink + R"(","subscription_uris":"x"})",
       "invalid response payload", nullptr},
      {"object without known keys", R"({"hello":"world"})", "invalid response payload", nullptr},
      {"json array", R"(["vless://x@y:1"])", "invalid response payload", nullptr},
      // JSON never holds a raw NUL: what follows one is not ignored.
      {"NUL after a complete object", R"({"vless_uri":")" + kLink + "\"}" + std::string(1, '\0') + "garbage",
       "invalid response payload", nullptr},
      {"NUL inside a string", R"({"vless_uri":")" + kLink + std::string(1, '\0') + R"("})",
       "invalid response payload", nullptr},
      {"nesting at the limit", R"({"vless_uri":")" + kLink + R"(","x":)" + Nested(63) + "}", "",
       [&](const ConfigResponse& r) { EXPECT_EQ(r.VLESSURI, kLink); }},
      {"nesting past the limit", R"({"vless_uri":")" + kLink + R"(","x":)" + Nested(64) + "}",
       "invalid response payload", nullptr},
      // Far under the size cap, but deep enough to exhaust the stack of a
      // reader that copies nested values recursively.
      {"very deep nesting", R"({"x":)" + Nested(100000) + R"(,"a":1,"b":2,"c":3,"vless_uri":")" + kLink + R"("})",
       "invalid response payload", nullptr},
  };

  std::string current;
  TestServer srv([&](const TestRequest&) { return Ok(current); });
  auto api = NewHTTPClient();
  // One server and one client for all rows; the handler returns whatever `current` holds when each
  // call arrives.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    current = c.body;
    auto got = api->CheckConfig(Token(), srv.Origin(), kToken);
    if (!c.err.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    // check runs only for successful rows, which is why failing rows may leave it null.
    c.check(*got);
  }
}

TEST(CheckConfig, OnlyTheFirstMebibyteIsParsed) {
  const std::string small = R"({"vless_uri":")" + kLink + R"(","pad":")";
  const size_t cap = 1 << 20;
  std::string body;
  TestServer srv([&](const TestRequest&) { return Ok(body); });
  auto api = NewHTTPClient();

  // `small` opens the pad string, so filler plus the closing quote and brace make exactly 1048576
  // bytes of valid JSON.
  body = small + Filler(cap - small.size() - 2) + "\"}";  // exactly 1 MiB
  ASSERT_EQ(body.size(), cap);
  auto got = api->CheckConfig(Token(), srv.Origin(), kToken);
  ASSERT_TRUE(got) << got.error().Text();

  // With a full extra MiB of filler, the first MiB ends inside the pad string, so the JSON is
  // incomplete and parsing fails rather than the read.
  body = small + Filler(cap) + "\"}";
  got = api->CheckConfig(Token(), srv.Origin(), kToken);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "invalid response payload");
}

TEST(CheckConfig, DeadlineAndCancelEndAStalledRequest) {
  Signal arrived;
  // Signals arrival, then blocks until the server stops or 30 s pass, so no reply comes and only
  // the client's own limits can end the call.
  TestServer srv([&](const TestRequest&) {
    arrived.Fire();
    WaitAny({&srv.Stopping()}, SteadyClock::now() + std::chrono::seconds(30));
    return TestResponse{};
  });

  // The caller's deadline.
  auto api = NewHTTPClient();
  auto start = SteadyClock::now();
  auto got = api->CheckConfig(Token::WithTimeout(Token(), std::chrono::milliseconds(300)), srv.Origin(), kToken);
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrDeadlineExceeded)) << got.error().Text();
  // Far under the handler's 30 s wait, so the deadline ended the call, not the server.
  EXPECT_LT(SteadyClock::now() - start, std::chrono::seconds(5));
  ExpectNoToken(got.error(), kToken);

  // The client's own total limit.
  HTTPClientOptions opts;
  // No deadline from the caller here: the client's timeout option alone must cut the call and
  // report the same deadline error.
  opts.timeout = std::chrono::milliseconds(300);
  auto quick = NewHTTPClient(opts);
  got = quick->CheckConfig(Token(), srv.Origin(), kToken);
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrDeadlineExceeded)) << got.error().Text();

  // Cancellation once the request is in flight.
  Token tok = Token::WithCancel(Token());
  std::thread canceller([&] {
    // Cancels only once the server holds the request, so the cancel hits an in-flight call; the 10
    // s bound keeps this thread from hanging if it never arrives.
    if (arrived.WaitFor(std::chrono::seconds(10))) tok.Cancel();
  });
  start = SteadyClock::now();
  got = api->CheckConfig(tok, srv.Origin(), kToken);
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrCanceled)) << got.error().Text();
  EXPECT_LT(SteadyClock::now() - start, std::chrono::seconds(5));
}

TEST(CheckConfig, TransportFailureNamesNoToken) {
  // A port that was just free: the connection is refused.
  auto l = net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().Text();
  // The port is read before the listener is closed; afterwards nothing listens there, so the
  // connect fails with a transport error.
  std::string origin = "http://127.0.0.1:" + std::to_string((*l)->Port());
  (*l)->Close();
  l->reset();

  auto got = NewHTTPClient()->CheckConfig(Token(), origin, kToken);
  ASSERT_FALSE(got);
  // The error must still say something even though the token is kept out of it.
  EXPECT_FALSE(got.error().Text().empty());
  ExpectNoToken(got.error(), kToken);
}

TEST(CheckConfig, ConcurrentCalls) {
  TestServer srv([](const TestRequest& r) {
    // Echoes the query back as the region, so each thread can tell its own reply from another
    // thread's.
    return Ok(R"({"vless_uri":")" + kLink + R"(","region":")" + r.query + R"("})");
  });
  auto api = NewHTTPClient();
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto got = api->CheckConfigForServer(Token(), srv.Origin(), kToken, "s" + std::to_string(i));
      // Server id "sN" becomes the query "server_id=sN", so only this thread's own reply can
      // match.
      if (got && got->Region == "server_id=s" + std::to_string(i)) ++good;
    });
  }
  for (auto& t : threads) t.join();
  // All eight calls, sharing one client, must have succeeded with their own reply.
  EXPECT_EQ(good.load(), 8);
}

}  // namespace
}  // namespace quarlo::api
