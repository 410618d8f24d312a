#include "api/web_client.h"

#include <gtest/gtest.h>

#include "test_server.h"

namespace quarlo::api {
namespace {

using testing::Filler;
using testing::TestRequest;
using testing::TestResponse;
using testing::TestServer;

WebRequest get(std::string url, size_t maxBody = 0, std::function<bool(int)> wantBody = nullptr) {
  WebRequest r;
  r.url = std::move(url);
  r.maxBody = maxBody;
  r.wantBody = std::move(wantBody);
  return r;
}

std::shared_ptr<WebClient> newClient(WebClientOptions opts = {}) {
  auto c = NewWebClient(std::move(opts));
  EXPECT_TRUE(c) << c.error().Text();
  return c ? *c : nullptr;
}

TEST(WebClient, DefaultPolicyStopsAfterTenRequests) {
  TestServer loop([](const TestRequest& r) {
    int n = std::stoi(r.path.substr(1));
    return TestResponse{302, {{"Location", "/" + std::to_string(n + 1)}}, "ignored"};
  });
  auto got = newClient()->Do(Token(), get(loop.Origin() + "/0"));
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Text().find("stopped after 10 redirects"), std::string::npos) << got.error().Text();
  EXPECT_EQ(loop.Requests().size(), 10u);

  // Without a policy of its own the client follows any host.
  TestServer end([](const TestRequest&) { return TestResponse{200, {}, "done"}; });
  TestServer hop([&](const TestRequest&) {
    return TestResponse{301, {{"Location", "http://localhost:" + std::to_string(end.Port()) + "/z"}}, ""};
  });
  got = newClient()->Do(Token(), get(hop.Origin() + "/a"));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "done");
}

TEST(WebClient, RedirectWithoutLocationIsTheAnswer) {
  TestServer srv([](const TestRequest&) { return TestResponse{302, {}, ""}; });
  auto got = newClient()->Do(Token(), get(srv.Origin() + "/"));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->status, 302);
}

TEST(WebClient, BodyCapStopsReadingEarly) {
  const size_t cap = 1 << 20;
  TestServer srv([](const TestRequest& r) {
    return TestResponse{r.path == "/missing" ? 404 : 200, {}, Filler(16 * cap)};
  });
  auto c = newClient();

  auto got = c->Do(Token(), get(srv.Origin() + "/big", cap));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body.size(), cap);
  EXPECT_TRUE(got->bodyTruncated);

  // A body the caller does not want is not read at all.
  got = c->Do(Token(), get(srv.Origin() + "/missing", 0, [](int status) { return status == 200; }));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->status, 404);
  EXPECT_TRUE(got->body.empty());
}

TEST(WebClient, RefusesOtherSchemes) {
  auto got = newClient()->Do(Token(), get("file:///etc/passwd"));
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Text().find("unsupported protocol scheme"), std::string::npos);
}

}  // namespace
}  // namespace quarlo::api
