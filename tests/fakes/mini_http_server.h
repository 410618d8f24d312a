// A tiny HTTP/1.1 server on loopback for the fake engine and the tests: one
// request per connection, a handler that writes the whole answer itself (so
// it can stream), and a stop that ends every connection.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/task_group.h"
#include "base/text.h"
#include "base/token.h"
#include "net/dial.h"
#include "net/listen.h"

namespace quarlo::fakes {

struct HttpRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names lower-cased

  // Returns an empty string when the header is absent, so a missing header and an empty one look
  // the same to callers.
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// Bounds each WriteAll call separately, so a streamed response gets this much time per chunk, not
// for the whole stream.
inline constexpr Duration kWriteTimeout = 2s;

inline Error WriteResponse(net::TcpConn& conn, int status, std::string_view body,
                           std::string_view contentType = "application/json") {
  // Every response closes the connection and carries a Content-Length, matching one request per
  // connection; the reason phrase is always "X".
  std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + std::string(contentType) +
                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  out += body;
  return conn.WriteAll(out, kWriteTimeout);
}

inline Error WriteChunkedHead(net::TcpConn& conn, int status) {
  return conn.WriteAll("HTTP/1.1 " + std::to_string(status) +
                           " X\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n",
                       kWriteTimeout);
}

inline Error WriteChunk(net::TcpConn& conn, std::string_view data) {
  char size[32];
  // The chunk size is in hex: a 13-byte object gives "d\r\n". Empty data writes "0\r\n\r\n", which
  // ends the chunked body.
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return conn.WriteAll(std::string(size) + std::string(data) + "\r\n", kWriteTimeout);
}

class MiniHttpServer {
 public:
  // `stop` ends with Stop(): streaming handlers wait on it between writes.
  using Handler = std::function<void(const HttpRequest&, net::TcpConn&, const Token& stop)>;

  MiniHttpServer() = default;
  MiniHttpServer(const MiniHttpServer&) = delete;
  MiniHttpServer& operator=(const MiniHttpServer&) = delete;
  ~MiniHttpServer() { Stop(); }

  // Listens on `hostPort` ("127.0.0.1:0" for any free port).
  Error Start(std::string_view hostPort, Handler handler) {
    auto l = net::ListenTCP(hostPort);
    if (!l) return l.error();
    listener_ = std::move(*l);
    handler_ = std::move(handler);
    stop_ = Token::WithCancel(Token());
    tasks_ = std::make_unique<TaskGroup>();
    tasks_->Go([this] { AcceptLoop(); });
    return Error();
  }

  uint16_t Port() const { return listener_ ? listener_->Port() : 0; }
  int Requests() const { return requests_.load(); }

  // Refuses new connections, ends the open ones and joins every task.
  void Stop() {
    // Stop does nothing before Start or after an earlier Stop, because listener_ is reset at the
    // end; this lets the destructor run after an explicit Stop.
    if (!listener_) return;
    // Cancelling first wakes the accept loop, blocked reads and streaming handlers that sleep on
    // the token; closing open connections ends any handler blocked in a write.
    stop_.Cancel();
    listener_->Close();
    {
      std::lock_guard lock(mu);
      for (auto& c : open_) c->Close();
    }
    // Joins before listener_ is reset, because AcceptLoop still reads listener_.
    tasks_->Wait();
    listener_.reset();
  }

 private:
  void AcceptLoop() {
    for (;;) {
      auto conn = listener_->Accept(std::chrono::hours(24), stop_);
      if (!conn) return;
      std::shared_ptr<net::TcpConn> c = std::move(*conn);
      {
        std::lock_guard lock(mu);
        // Checked under mu so that a connection accepted while Stop is closing open_ is not added
        // after that loop and left open.
        if (stop_.Done()) return;
        open_.push_back(c);
      }
      tasks_->Go([this, c] {
        Serve(*c);
        c->Close();
        std::lock_guard lock(mu);
        std::erase(open_, c);
      });
    }
  }

  void Serve(net::TcpConn& conn) {
    std::string buf;
    size_t end;
    // Reads until the blank line that ends the head; any body is never read. A head over 64 KiB, a
    // read error, EOF, or 5 s without data drops the connection without an answer.
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (buf.size() > 64 * 1024) return;
      auto more = conn.ReadSome(4096, 5s, stop_);
      if (!more || more->empty()) return;
      buf += *more;
    }
    HttpRequest req;
    auto lines = Split(std::string_view(buf).substr(0, end), "\r\n");
    if (lines.empty()) return;
    auto parts = Split(lines[0], " ");
    if (parts.size() < 2) return;
    req.method = parts[0];
    req.path = parts[1];
    for (size_t i = 1; i < lines.size(); ++i) {
      size_t colon = lines[i].find(':');
      if (colon == std::string::npos) continue;
      req.headers[ToLowerASCII(TrimSpace(lines[i].substr(0, colon)))] = TrimSpace(lines[i].substr(colon + 1));
    }
    // Counts only requests whose head parsed, before the handler runs.
    requests_.fetch_add(1);
    handler_(req, conn, stop_);
  }

  std::mutex mu;
  std::unique_ptr<net::TcpListener> listener_;
  Handler handler_;
  Token stop_;
  std::vector<std::shared_ptr<net::TcpConn>> open_;
  std::atomic<int> requests_{0};
  // Declared last: joined before the members the tasks use go away.
  std::unique_ptr<TaskGroup> tasks_;
};

}  // namespace quarlo::fakes
