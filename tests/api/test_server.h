// A small HTTP/1.1 server on a loopback port for the client tests: one
// request per connection, answered by a handler the test gives. Handlers that
// must stall wait on Stopping() (with a timeout of their own), which ends
// when the server is destroyed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/task_group.h"
#include "base/token.h"
#include "net/listen.h"
#include "platform/http_transport.h"

namespace quarlo::testing {

struct TestRequest {
  std::string method;
  std::string target;  // as on the request line: "/path?query"
  std::string path;    // target before '?'
  std::string query;   // target after '?'
  platform::HTTPHeaders headers;
  std::string Header(std::string_view name) const { return platform::HeaderValue(headers, name); }
};

struct TestResponse {
  int status = 200;
  platform::HTTPHeaders headers;
  std::string body;
};

class TestServer {
 public:
  using Handler = std::function<TestResponse(const TestRequest&)>;

  // Listens on `host` ("127.0.0.1", "[::1]") at a port of the system's choice.
  explicit TestServer(Handler handler, std::string host = "127.0.0.1");
  ~TestServer();

  uint16_t Port() const { return port_; }
  // "http://127.0.0.1:41234"
  std::string Origin() const { return origin_; }
  std::vector<TestRequest> Requests() const;
  const Token& Stopping() const { return stop_; }

 private:
  void AcceptLoop();
  void Serve(std::unique_ptr<net::TcpConn> conn);

  Handler handler_;
  Token stop_ = Token::WithCancel(Token());
  std::unique_ptr<net::TcpListener> listener_;
  uint16_t port_ = 0;
  std::string origin_;
  mutable std::mutex mu;
  std::vector<TestRequest> requests_;
  TaskGroup tasks_;
};

// A body made of `size` bytes of filler.
std::string Filler(size_t size);

}  // namespace quarlo::testing
