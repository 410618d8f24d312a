/*
 * Tests the client for the engine's control API: traffic figures read from "/traffic" and
 * "/connections", the bearer token, the time limit on each request, building and decoding
 * delay-test requests, and the JSON helpers beneath them (readInt64Field, FirstJSONValueSize,
 * ConnectionsTotalsScanner). ControlAPIServer is a loopback fake built on MiniHttpServer that
 * serves a fixed reply per path, so each case decides exactly what each endpoint returns. The
 * streaming and timeout tests use MiniHttpServer directly, with a handler that holds the response
 * open until the server's stop token fires. These tests show that a read ends at the first
 * complete object or at the request limit, not at the end of the stream.
 */
#include "vpn/singbox/clash_api.h"

#include <gtest/gtest.h>

#include <map>

#include "fakes/mini_http_server.h"
#include "vpn/singbox/config.h"
#include "vpn/singbox/loopback_http.h"
#include "vpn/singbox/loopback_support.h"

namespace quarlo::vpn::singbox {
namespace {

using fakes::HttpRequest;

// Answers "/traffic" and "/connections" with fixed bodies (status 200 unless
// given), and remembers the Authorization header it saw.
class ControlAPIServer {
 public:
  // Status and body served for one path.
  struct Reply {
    int status = 200;
    std::string body;
  };

  explicit ControlAPIServer(std::map<std::string, Reply> replies) : replies_(std::move(replies)) {
    Error err = server_.Start("127.0.0.1:0", [this](const HttpRequest& req, net::TcpConn& conn, const Token&) {
      {
        // The handler runs on the server's threads while the test calls Auth() on its own, so
        // auth_ is only touched under mu. Each request overwrites it, so Auth() reports the header
        // of the latest request.
        std::lock_guard lock(mu);
        auth_ = req.Header("authorization");
      }
      auto it = replies_.find(req.path);
      if (it == replies_.end()) {
        fakes::WriteResponse(conn, 404, "{}");
        return;
      }
      fakes::WriteResponse(conn, it->second.status, it->second.body);
    });
    // A failed start is a non-fatal failure; the test still goes on with whatever Port() returns.
    EXPECT_FALSE(err) << err.Text();
  }
  int Port() const { return server_.Port(); }
  std::string Auth() const {
    std::lock_guard lock(mu);
    return auth_;
  }

 private:
  std::map<std::string, Reply> replies_;
  mutable std::mutex mu;
  std::string auth_;
  // Declared last, so C++ destroys it before the replies, mutex and string that its handler uses.
  fakes::MiniHttpServer server_;
};

TEST(ClashAPITest, ReadsFiguresFromBothEndpoints) {
  // The stats in want are in the order {total upload, total download, upload per second, download
  // per second}, as the "plain" case shows: uploadTotal 3000, downloadTotal 4000, up 100, down 200
  // give {3000, 4000, 100, 200}. A value of -1 means the figure was not reported.
  struct TestCase {
    const char* name;
    ControlAPIServer::Reply traffic, connections;
    ClashTrafficStats want;
  };
  // Traced examples: "up":0 beats "upload":5, so the rate is 0, not -1. On /connections a zero
  // under "upload" becomes -1, while "uploadTotal":0 stays 0. A rate of -3 becomes -1. The string
  // "3" under "up" discards the whole /traffic object, so down=4 is lost as well, whereas the
  // string "12345" is accepted as a total.
  const TestCase cases[] = {
      {"plain", {200, R"({"up":100,"down":200})"}, {200, R"({"uploadTotal":3000,"downloadTotal":4000})"},
       {3000, 4000, 100, 200}},
      // An idle engine reports zeros: they count, and "up"/"down" win.
      {"reported zeros count", {200, R"({"up":0,"upload":5,"down":0,"download":7})"},
       {200, R"({"uploadTotal":0,"downloadTotal":1})"}, {0, 1, 0, 0}},
      {"missing and negative rates are not reported", {200, R"({"down":-3})"},
       {200, R"({"uploadTotal":0})"}, {0, -1, -1, -1}},
      {"alternative names", {200, R"({"upload":5,"download":6})"}, {200, R"({"upload":0,"download":9})"},
       {-1, 9, 5, 6}},
      {"totals as strings and floats", {200, R"({"up":1})"},
       {200, R"({"uploadTotal":"12345","downloadTotal":1.5e3})"}, {12345, 1500, 1, -1}},
      {"traffic fails, connections answer", {500, "oops"}, {200, R"({"uploadTotal":1,"downloadTotal":2})"},
       {1, 2, -1, -1}},
      {"connections fails, traffic answers", {200, R"({"up":3,"down":4})"}, {503, ""}, {-1, -1, 3, 4}},
      // A wrongly typed member spoils that endpoint's object only.
      {"traffic with a string rate", {200, R"({"up":"3","down":4})"}, {200, R"({"uploadTotal":8})"},
       {8, -1, -1, -1}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new server for each case, so no reply or Authorization header carries over between cases.
    ControlAPIServer srv({{"/traffic", tc.traffic}, {"/connections", tc.connections}});
    auto got = readTrafficStatsViaClashAPI(srv.Port());
    // Every case here expects success, because at least one endpoint yields a figure.
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->TotalUploadBytes, tc.want.TotalUploadBytes);
    EXPECT_EQ(got->TotalDownloadBytes, tc.want.TotalDownloadBytes);
    EXPECT_EQ(got->UploadBytesPerSec, tc.want.UploadBytesPerSec);
    EXPECT_EQ(got->DownloadBytesPerSec, tc.want.DownloadBytesPerSec);
  }
}

TEST(ClashAPITest, FailsWhenNeitherEndpointYieldsAFigure) {
  {
    // The first failure: /traffic gives 404 and /connections gives an object holding neither
    // total. The second: nothing listens on the port, so both requests fail. Both end with the
    // same error text.
    ControlAPIServer srv({{"/traffic", {404, ""}}, {"/connections", {200, R"({"connections":[]})"}}});
    auto got = safeReadTrafficStatsViaClashAPI(srv.Port());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), "clash api stats unavailable");
  }
  // RefusedAddr gives "host:port"; only the port string is kept and turned into an int.
  auto port = net::SplitHostPort(testing::RefusedAddr())->second;
  auto got = safeReadTrafficStatsViaClashAPI(std::stoi(port));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "clash api stats unavailable");
}

TEST(ClashAPITest, SendsTheRunSecretAsBearerToken) {
  // Only /connections is served. /traffic gets 404, yet the total from /connections is enough for
  // success.
  ControlAPIServer srv({{"/connections", {200, R"({"uploadTotal":1})"}}});
  ASSERT_TRUE(readTrafficStatsViaClashAPI(srv.Port()).has_value());
  // With default options the token is this run's ClashAPISecret(). Setting opts.Secret replaces
  // it, as the second read shows.
  EXPECT_EQ(srv.Auth(), "Bearer " + ClashAPISecret());
  ClashReadOptions opts;
  opts.Secret = "s3cret";
  ASSERT_TRUE(readTrafficStatsViaClashAPI(srv.Port(), opts).has_value());
  EXPECT_EQ(srv.Auth(), "Bearer s3cret");
}

// "/traffic" never ends: the read takes the first object and returns long
// before the next one would come.
TEST(ClashAPITest, ReadsOnlyTheFirstObjectOfTheTrafficStream) {
  // The server is built directly here because the test needs a chunked response that stays open.
  fakes::MiniHttpServer srv;
  ASSERT_FALSE(srv.Start("127.0.0.1:0", [](const HttpRequest& req, net::TcpConn& conn, const Token& stop) {
    if (req.path != "/traffic") {
      fakes::WriteResponse(conn, 404, "");
      return;
    }
    fakes::WriteChunkedHead(conn, 200);
    // The first object arrives in two pieces; the rest never comes.
    fakes::WriteChunk(conn, R"({"up":11,)");
    // The first object is split across two chunks, and the second chunk already holds the start of
    // the next object. The reader must therefore stop at the end of the first value, not at a
    // chunk boundary.
    fakes::WriteChunk(conn, "\"down\":22}\n{\"up\":");
    // Blocks until the server shuts down, so the response never ends on its own.
    stop.Wait();
  }));
  auto start = SteadyClock::now();
  auto got = readTrafficStatsViaClashAPI(srv.Port());
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->UploadBytesPerSec, 11);
  EXPECT_EQ(got->DownloadBytesPerSec, 22);
  // The read finishes well under a second, so it did not wait for a stream that never closes.
  EXPECT_LT(SteadyClock::now() - start, 1s);
}

// A server that never answers costs at most the request limit per endpoint.
TEST(ClashAPITest, EachRequestIsTimeLimited) {
  fakes::MiniHttpServer srv;
  // The handler never answers and never closes, so each request can only end at its own limit.
  ASSERT_FALSE(srv.Start("127.0.0.1:0", [](const HttpRequest&, net::TcpConn&, const Token& stop) { stop.Wait(); }));
  ClashReadOptions opts;
  opts.RequestTimeout = 150ms;
  auto start = SteadyClock::now();
  auto got = readTrafficStatsViaClashAPI(srv.Port(), opts);
  EXPECT_FALSE(got.has_value());
  auto took = SteadyClock::now() - start;
  // The read takes at least 300 ms, which is both endpoints each waiting their full 150 ms, so the
  // two requests do not overlap. The 2 s ceiling shows the limit is enforced.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 2s);
}

// The delay test's request: the tag is a path segment and the URL a query
// value, both escaped; the timeout in whole milliseconds within the 16-bit
// range the engine reads.
TEST(ClashAPITest, DelayTestPath) {
  struct TestCase {
    std::string_view tag, url;
    Duration timeout;
    std::string want;
  };
  // Traced: 1500ms becomes timeout=1500. Both 0s and 400us (zero whole milliseconds) are raised to
  // 1. 40s, which would be 40000, is capped at 32767. In the tag "a b/c", the space becomes %20
  // and the slash %2F, so the tag stays a single path segment.
  const TestCase cases[] = {
      {"proxy", "https://www.gstatic.com/generate_204", 5s,
       "/proxies/proxy/delay?url=https%3A%2F%2Fwww.gstatic.com%2Fgenerate_204&timeout=5000"},
      {"a b/c", "https://h/p?x=1&y=2#f", 1500ms, "/proxies/a%20b%2Fc/delay?url=https%3A%2F%2Fh%2Fp%3Fx%3D1%26y%3D2%23f&timeout=1500"},
      {"proxy", "https://h/", 0s, "/proxies/proxy/delay?url=https%3A%2F%2Fh%2F&timeout=1"},
      {"proxy", "https://h/", 400us, "/proxies/proxy/delay?url=https%3A%2F%2Fh%2F&timeout=1"},
      {"proxy", "https://h/", 40s, "/proxies/proxy/delay?url=https%3A%2F%2Fh%2F&timeout=32767"},
  };
  for (const auto& tc : cases) EXPECT_EQ(DelayTestPath(tc.tag, tc.url, tc.timeout), tc.want) << tc.url;
}

// Only status 200 with a JSON object whose "delay" is a positive integer gives a value. Zero,
// negative, string, fractional or missing delays fail, as do non-objects, empty or NUL-terminated
// bodies, and over-deep nesting. Any other status fails, even 401 with a well-formed delay.
TEST(ClashAPITest, DelayAnswers) {
  struct TestCase {
    int status;
    std::string body;
    int64_t want;  // -1: a failed check
  };
  const TestCase cases[] = {
      {200, R"({"delay":42})", 42},
      {200, R"({"delay":1,"extra":[1,2]})", 1},
      {200, R"({"delay":0})", -1},
      {200, R"({"delay":-5})", -1},
      {200, R"({"delay":"42"})", -1},
      {200, R"({"delay":4.5})", -1},
      {200, R"({})", -1},
      {200, R"([42])", -1},
      {200, "", -1},
      {200, std::string(R"({"delay":42})") + '\0', -1},
      {200, std::string(100, '[') + std::string(100, ']'), -1},
      {503, R"({"message":"An error occurred in the delay test"})", -1},
      {504, R"({"message":"Timeout"})", -1},
      {404, R"({"message":"Resource not found"})", -1},
      {401, R"({"delay":42})", -1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::to_string(tc.status) + " " + tc.body);
    auto got = DecodeDelayAnswer(tc.status, tc.body);
    if (tc.want < 0) {
      EXPECT_FALSE(got.has_value());
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, tc.want);
    }
  }
}

// Numbers are truncated toward zero (2.9 gives 2, -2.9 gives -2). Numeric strings are parsed, with
// surrounding spaces allowed. Values beyond int64 clamp to INT64_MAX, as 18446744073709551615
// does. Non-numeric strings, "", "NaN", booleans, null, objects and a missing key give nullopt.
TEST(ClashAPITest, ReadInt64Field) {
  struct TestCase {
    const char* json;
    std::optional<int64_t> want;
  };
  const TestCase cases[] = {
      {R"({"v":42})", 42},
      {R"({"v":-7})", -7},
      {R"({"v":0})", 0},
      {R"({"v":1.5e3})", 1500},
      {R"({"v":2.9})", 2},
      {R"({"v":-2.9})", -2},
      {R"({"v":"12345"})", 12345},
      {R"({"v":"1.5e3"})", 1500},
      {R"({"v":" 42 "})", 42},
      {R"({"v":"9223372036854775807"})", INT64_MAX},
      {R"({"v":18446744073709551615})", INT64_MAX},
      {R"({"v":"abc"})", std::nullopt},
      {R"({"v":""})", std::nullopt},
      {R"({"v":"NaN"})", std::nullopt},
      {R"({"v":true})", std::nullopt},
      {R"({"v":null})", std::nullopt},
      {R"({"v":{}})", std::nullopt},
      {R"({"other":1})", std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.json);
    EXPECT_EQ(readInt64Field(nlohmann::json::parse(tc.json), "v"), tc.want);
  }
}

TEST(ClashAPITest, FirstJSONValueSize) {
  // The result counts bytes through the end of the first complete value, including leading spaces,
  // and is 0 while that value is incomplete. Here the "}" inside the string does not close the
  // object, so the length is 9. In the next line, 2 spaces plus 21 bytes give 23, because the
  // escaped quote does not end the string.
  EXPECT_EQ(FirstJSONValueSize(R"({"a":"}"} {"b":1})", false), 9u);
  EXPECT_EQ(FirstJSONValueSize(R"(  {"a":[1,{"b":"\"}"}]})", false), 23u);
  EXPECT_EQ(FirstJSONValueSize(R"({"a":1)", false), 0u);
  // A bare number may still continue, so "12" counts only when the second argument is true or a
  // space follows it.
  EXPECT_EQ(FirstJSONValueSize("12", false), 0u);
  EXPECT_EQ(FirstJSONValueSize("12", true), 2u);
  EXPECT_EQ(FirstJSONValueSize("12 ", false), 2u);
  EXPECT_EQ(FirstJSONValueSize("", true), 0u);
}

// The totals are found wherever they stand, with the list of connections
// before them skipped (fed in pieces of every size, as a stream arrives).
TEST(ClashAPITest, ConnectionTotalsScanner) {
  // The entry carries its own "download" and "upload" members, plus braces, brackets and an
  // escaped quote inside a string. The scanner must not take these as totals or as structure.
  std::string entry =
      R"({"chains":["vless-out"],"download":1,"id":"x","metadata":{"host":"a{b}[c]\"d","port":"443"},"upload":2})";
  std::string many;
  // 3000 entries make a body far longer than the 4096-byte pieces.
  for (int i = 0; i < 3000; ++i) many += (i ? "," : "") + entry;
  struct TestCase {
    const char* name;
    std::string body;
    bool ok;
    ClashTotals want;
  };
  // Traced: "download":0 under the alternative name gives -1, while "upload":5 gives 5. A trailing
  // "2" after a value, a raw NUL, a non-object and 100 nested arrays are all errors. 63 nested
  // arrays inside the object are still accepted.
  const TestCase cases[] = {
      {"sorted, as the engine writes", R"({"connections":[)" + many + R"(],"downloadTotal":20,"memory":1,"uploadTotal":10})",
       true, {10, 20}},
      {"totals first", R"({"uploadTotal":"12345","downloadTotal":1.5e3,"connections":[)" + entry + "]}", true,
       {12345, 1500}},
      {"alternative names", R"( { "upload" : 5 , "download":0 , "connections" : null } )", true, {5, -1}},
      {"members that look like totals inside the list", R"({"connections":[)" + entry + "]}", true, {-1, -1}},
      {"wrong types", R"({"uploadTotal":{"a":1},"downloadTotal":[1],"x":true})", true, {-1, -1}},
      {"empty object", "{}", true, {-1, -1}},
      {"not an object", "[1,2]", false, {}},
      {"a raw NUL", std::string(R"({"connections":["a)") + '\0' + R"("],"uploadTotal":1,"downloadTotal":2})", false,
       {}},
      {"nested too deeply", R"({"connections":)" + std::string(100, '[') + std::string(100, ']') + "}", false, {}},
      {"nested just enough", R"({"connections":)" + std::string(63, '[') + std::string(63, ']') +
                                 R"(,"uploadTotal":1,"downloadTotal":2})",
       true, {1, 2}},
      {"garbage after a value", R"({"uploadTotal":1 2})", false, {}},
  };
  for (const auto& tc : cases) {
    // Each body is fed 1 byte at a time, then 7, then 4096, then whole. This places split points
    // inside strings, escapes and numbers.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, tc.body.size()}) {
      SCOPED_TRACE(std::string(tc.name) + ", pieces of " + std::to_string(piece));
      ConnectionsTotalsScanner scan;
      Result<bool> done = false;
      // Feed returns an error for malformed input and true once finished. done starts as a
      // successful false, so the loop ends at the end of the body, on the first error, or when the
      // scanner reports it is finished.
      for (size_t at = 0; at < tc.body.size() && done && !*done; at += piece) {
        done = scan.Feed(std::string_view(tc.body).substr(at, piece));
      }
      if (!tc.ok) {
        EXPECT_FALSE(done.has_value());
        continue;
      }
      ASSERT_TRUE(done.has_value()) << done.error().Text();
      // A valid body must leave the scanner finished, not still waiting for more input.
      EXPECT_TRUE(*done);
      EXPECT_EQ(scan.Totals().Upload, tc.want.Upload);
      EXPECT_EQ(scan.Totals().Download, tc.want.Download);
    }
  }
}

// More open connections than the old 1 MiB read could hold: the totals
// after the list still arrive.
TEST(ClashAPITest, TotalsBehindALongListOfConnections) {
  std::string entry(350, 'x');
  std::string body = R"({"connections":[)";
  // 5000 quoted strings of 350 bytes, each with a separating comma, come to about 1.76 MB before
  // the totals.
  for (int i = 0; i < 5000; ++i) body += std::string(i ? "," : "") + "\"" + entry + "\"";
  body += R"(],"downloadTotal":222,"memory":1,"uploadTotal":111})";
  ASSERT_GT(body.size(), 1048576u);
  ControlAPIServer srv({{"/connections", {200, body}}});
  ClashReadOptions opts;
  opts.Secret = "";
  // What is asserted is the totals behind the list, not how fast a loaded
  // machine (or a sanitizer build) reads 1.75 MB.
  opts.RequestTimeout = 60s;
  // Reads only /connections, with the totals placed after the whole list.
  auto got = ReadConnectionTotals(srv.Port(), opts);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->Upload, 111);
  EXPECT_EQ(got->Download, 222);
}

}  // namespace
}  // namespace quarlo::vpn::singbox
