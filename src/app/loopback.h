// The loopback transport: the compiled-in front end and the bridge over
// HTTP on 127.0.0.1 at a port the system picks. Calls are POST /bridge/call,
// events a Server-Sent Events stream on /bridge/events.
//
// Only the page we open may use it. Every request must name exactly
// 127.0.0.1:<port> as its Host (a DNS-rebinding page cannot), must not come
// from a foreign Origin, and must carry the secret made for this launch: the
// start address holds it once (/?k=<secret>), and that first load trades it
// for an HttpOnly, SameSite=Strict cookie that every later request carries.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>

#include "app/assets.h"
#include "app/bridge.h"
#include "app/http.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/task_group.h"
#include "base/token.h"
#include "net/dial.h"
#include "net/listen.h"

namespace quarlo::app {

inline constexpr std::string_view kCallPath = "/bridge/call";
inline constexpr std::string_view kEventsPath = "/bridge/events";

struct LoopbackOptions {
  std::span<const Asset> assets;
  const Dispatcher* dispatcher = nullptr;
  EventHub* events = nullptr;
  std::string secret;                // empty: a fresh one
  Duration readTimeout = 10s;        // the whole head and body of one request
  Duration writeTimeout = 5s;        // one write; a reader that stalls longer loses its stream
  Duration keepAliveInterval = 15s;  // a comment on an idle event stream
  size_t maxConnections = 64;
  size_t maxBody = 1 << 20;
  size_t maxHead = 16 << 10;
};

// 64 lower-case hex characters from the system's random source.
std::string NewSecret();

class LoopbackServer {
 public:
  // Binds 127.0.0.1 on a free port; serving begins with Start().
  static Result<std::unique_ptr<LoopbackServer>> Listen(LoopbackOptions opts);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  uint16_t Port() const;
  std::string Origin() const;      // "http://127.0.0.1:41234"
  std::string StartURL() const;    // Origin() + "/?k=<secret>"
  std::string CookieName() const;  // one per port, so launches never share one

  void Start();
  // Ends every connection (event streams included) and joins them. Idempotent.
  void Stop();

 private:
  LoopbackServer(LoopbackOptions opts, std::unique_ptr<net::TcpListener> listener);

  struct Response {
    int status = 200;
    HttpHeaders headers;
    std::string body;
  };

  void acceptLoop();
  void serve(const std::shared_ptr<net::TcpConn>& conn);
  Response route(const HttpRequest& req);
  void streamEvents(net::TcpConn& conn);
  Error send(net::TcpConn& conn, const Response& r, bool withBody);
  bool authorised(const HttpRequest& req) const;

  const LoopbackOptions opts_;
  std::unique_ptr<net::TcpListener> listener_;
  const std::string host_;    // "127.0.0.1:41234"
  const std::string origin_;  // "http://127.0.0.1:41234"
  Signal stop_;

  mutable std::mutex mu;
  bool started_ = false;
  bool stopped_ = false;
  std::set<std::shared_ptr<net::TcpConn>> conns_;
  TaskGroup tasks_;
};

}  // namespace quarlo::app
