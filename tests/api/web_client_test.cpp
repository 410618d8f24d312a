#include "api/web_client.h"

#include <gtest/gtest.h>

#include <atomic>

#include "fakes/mini_http_server.h"
#include "test_server.h"

namespace quarlo::api {
namespace {

using testing::Filler;
using testing::TestRequest;
using testing::TestResponse;
using testing::TestServer;

WebRequest Get(std::string url, size_t maxBody = 0, std::function<bool(int)> wantBody = nullptr) {
  WebRequest r;
  r.url = std::move(url);
  r.maxBody = maxBody;
  r.wantBody = std::move(wantBody);
  return r;
}

std::shared_ptr<WebClient> NewClient(WebClientOptions opts = {}) {
  auto c = NewWebClient(std::move(opts));
  EXPECT_TRUE(c) << c.error().Text();
  return c ? *c : nullptr;
}

TEST(WebClient, DefaultPolicyStopsAfterTenRequests) {
  TestServer loop([](const TestRequest& r) {
    int n = std::stoi(r.path.substr(1));
    return TestResponse{302, {{"Location", "/" + std::to_string(n + 1)}}, "ignored"};
  });
  auto got = NewClient()->Do(Token(), Get(loop.Origin() + "/0"));
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Text().find("stopped after 10 redirects"), std::string::npos) << got.error().Text();
  EXPECT_EQ(loop.Requests().size(), 10u);

  // Without a policy of its own the client follows any host.
  TestServer end([](const TestRequest&) { return TestResponse{200, {}, "done"}; });
  TestServer hop([&](const TestRequest&) {
    return TestResponse{301, {{"Location", "http://localhost:" + std::to_string(end.Port()) + "/z"}}, ""};
  });
  got = NewClient()->Do(Token(), Get(hop.Origin() + "/a"));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "done");
}

TEST(WebClient, RedirectWithoutLocationIsTheAnswer) {
  TestServer srv([](const TestRequest&) { return TestResponse{302, {}, ""}; });
  auto got = NewClient()->Do(Token(), Get(srv.Origin() + "/"));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->status, 302);
}

TEST(WebClient, BodyCapStopsReadingEarly) {
  const size_t cap = 1 << 20;
  TestServer srv([](const TestRequest& r) {
    return TestResponse{r.path == "/missing" ? 404 : 200, {}, Filler(16 * cap)};
  });
  auto c = NewClient();

  auto got = c->Do(Token(), Get(srv.Origin() + "/big", cap));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body.size(), cap);
  EXPECT_TRUE(got->bodyTruncated);

  // A body the caller does not want is not read at all.
  got = c->Do(Token(), Get(srv.Origin() + "/missing", 0, [](int status) { return status == 200; }));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->status, 404);
  EXPECT_TRUE(got->body.empty());
}

// The answer's status is known once its headers are: a body that is slow or
// never comes changes neither what the caller is asked nor what it gets.
TEST(WebClient, StatusIsDecidedAtTheEndOfTheHeaders) {
  fakes::MiniHttpServer srv;
  ASSERT_FALSE(srv.Start("127.0.0.1:0", [](const fakes::HttpRequest& req, net::TcpConn& conn, const Token& stop) {
    bool missing = req.path == "/missing";
    // A length promised and never delivered.
    std::string head = std::string("HTTP/1.1 ") + (missing ? "404" : "200") + " X\r\nContent-Length: 100\r\n\r\n";
    if (conn.WriteAll(head, std::chrono::seconds(5))) return;
    // The unwanted 404 body stalls until the server stops; the 200 one is cut off.
    if (missing) WaitAny({&stop}, SteadyClock::now() + std::chrono::seconds(30));
  }));
  const std::string origin = "http://127.0.0.1:" + std::to_string(srv.Port());
  WebClientOptions opts;
  opts.timeout = std::chrono::seconds(5);
  auto c = NewClient(opts);

  std::atomic<int> asked{0};
  auto onlyOK = [&](int status) {
    asked = status;
    return status == 200;
  };
  // An error answer whose body is not wanted returns at once, body or not.
  auto got = c->Do(Token(), Get(origin + "/missing", 0, onlyOK));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->status, 404);
  EXPECT_EQ(asked.load(), 404);

  // A 200 whose body breaks off: the caller was asked about the 200 before
  // the read failed, so it can tell a failed read from a failed request.
  asked = 0;
  got = c->Do(Token(), Get(origin + "/cut", 0, onlyOK));
  ASSERT_FALSE(got);
  EXPECT_EQ(asked.load(), 200);
}

TEST(WebClient, RefusesOtherSchemes) {
  auto got = NewClient()->Do(Token(), Get("file:///etc/passwd"));
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Text().find("unsupported protocol scheme"), std::string::npos);
}

}  // namespace
}  // namespace quarlo::api
