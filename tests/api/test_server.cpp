/*
 * Runs the loopback HTTP server behind the client tests. The constructor listens on a
 * system-chosen port and starts an accept loop in a task group, and each accepted connection is
 * served on its own task. That task reads up to the end of the request head, records the parsed
 * request under the mutex, asks the handler for a reply and writes it with Connection: close. The
 * destructor cancels the stop token, closes the listener and waits for every task, which is also
 * when handlers blocked on Stopping() are released.
 */
#include "test_server.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace quarlo::testing {
namespace {

// Bounds each read and write, so a silent client cannot keep a connection task alive.
constexpr Duration kIOTimeout = std::chrono::seconds(10);

std::string Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 404: return "Not Found";
    case 410: return "Gone";
    case 500: return "Internal Server Error";
    // Any code not listed, such as 304, goes out with a generic reason phrase.
    default: return "Status";
  }
}

// The request line must split into exactly three parts on spaces; header lines without a colon are
// skipped and values trimmed. Example: "GET /a?b=c HTTP/1.1" gives path "/a" and query "b=c".
bool ParseHead(const std::string& head, TestRequest& req) {
  auto lines = Split(head, "\r\n");
  if (lines.empty()) return false;
  auto parts = Split(lines[0], " ");
  if (parts.size() != 3) return false;
  req.method = parts[0];
  req.target = parts[1];
  size_t q = req.target.find('?');
  req.path = req.target.substr(0, q);
  req.query = q == std::string::npos ? "" : req.target.substr(q + 1);
  for (size_t i = 1; i < lines.size(); ++i) {
    size_t colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    req.headers.emplace_back(lines[i].substr(0, colon), TrimSpace(lines[i].substr(colon + 1)));
  }
  return true;
}

}  // namespace

std::string Filler(size_t size) { return std::string(size, 'x'); }

TestServer::TestServer(Handler handler, std::string host) : handler_(std::move(handler)) {
  auto l = net::ListenTCP(host + ":0");
  if (!l) {
    ADD_FAILURE() << "listen: " << l.error().Text();
    return;
  }
  listener_ = std::move(*l);
  port_ = listener_->Port();
  origin_ = "http://" + host + ":" + std::to_string(port_);
  tasks_.Go([this] { AcceptLoop(); });
}

TestServer::~TestServer() {
  stop_.Cancel();
  if (listener_) listener_->Close();
  tasks_.Wait();
}

std::vector<TestRequest> TestServer::Requests() const {
  std::lock_guard lock(mu);
  return requests_;
}

void TestServer::AcceptLoop() {
  while (!stop_.Done()) {
    auto conn = listener_->Accept(std::chrono::hours(1), stop_);
    if (!conn) return;
    // Connection tasks are joined with the rest by the destructor.
    auto shared = std::make_shared<std::unique_ptr<net::TcpConn>>(std::move(*conn));
    tasks_.Go([this, shared] { Serve(std::move(*shared)); });
  }
}

void TestServer::Serve(std::unique_ptr<net::TcpConn> conn) {
  std::string data;
  size_t end;
  // Reads until the blank line that ends the head; any request body is left unread.
  while ((end = data.find("\r\n\r\n")) == std::string::npos) {
    auto chunk = conn->ReadSome(64 * 1024, kIOTimeout, stop_);
    if (!chunk || chunk->empty()) return;
    data += *chunk;
  }
  TestRequest req;
  if (!ParseHead(data.substr(0, end), req)) return;
  {
    std::lock_guard lock(mu);
    requests_.push_back(req);
  }
  TestResponse resp = handler_(req);
  // Once the server is stopping, whatever a stalled handler returns is not sent.
  if (stop_.Done()) return;

  std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " + Reason(resp.status) + "\r\n";
  bool hasLength = false;
  for (const auto& [name, value] : resp.headers) {
    out += name + ": " + value + "\r\n";
    hasLength = hasLength || EqualFoldASCII(name, "Content-Length");
  }
  // Content-Length is added only when the handler did not set its own.
  if (!hasLength) out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += resp.body;
  // A client that stops reading early (body caps) makes this fail; fine.
  (void)conn->WriteAll(out, kIOTimeout, stop_);
  conn->Close();
}

}  // namespace quarlo::testing
