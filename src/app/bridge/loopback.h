// The loopback transport: the compiled-in front end and the bridge over
// HTTP on 127.0.0.1 at a port the system picks.
//
//   GET  /?t=<ticket>          the page; its script trades the start ticket
//   POST /bridge/session       start ticket (X-Quarlo-Ticket) -> {"token"}
//   POST /bridge/call          a call, with the session token (X-Quarlo-Token)
//   POST /bridge/events/ticket session token -> {"ticket"} for one stream
//   GET  /bridge/events?t=...  Server-Sent Events
//
// Only the page we open may use it: every request must name exactly
// 127.0.0.1:<port> as its Host (a DNS-rebinding page cannot) and must not
// come from any other Origin; everything but the page's public files needs
// the session token or a ticket (see bridge_auth.h). No cookie is set or
// read: cookies are not bound to a port, so every web app on 127.0.0.1
// would see one.
//
// A connection counts as unauthenticated until its head has been read and
// its credentials checked. A page's request arrives whole at once, so each
// new connection first gets a short chance of its own; one that has not
// sent a whole request by then waits in a small pool until the head
// deadline, and when that pool is full the one waiting longest is dropped.
// Slow or idle connections therefore cannot take the place of the page's
// calls, and calls with a session have a pool of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "app/bridge/assets.h"
#include "app/bridge/bridge.h"
#include "app/bridge/bridge_auth.h"
#include "app/bridge/http.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/task_group.h"
#include "base/token.h"
#include "net/dial.h"
#include "net/listen.h"

namespace quarlo::app {

inline constexpr std::string_view kCallPath = "/bridge/call";
inline constexpr std::string_view kEventsPath = "/bridge/events";
inline constexpr std::string_view kSessionPath = "/bridge/session";
inline constexpr std::string_view kEventsTicketPath = "/bridge/events/ticket";
inline constexpr std::string_view kTokenHeader = "x-quarlo-token";
inline constexpr std::string_view kTicketHeader = "x-quarlo-ticket";
inline constexpr std::string_view kTicketParam = "t";

// What every answer carries: the page may not be framed, cached or name us
// as a referrer, and loads nothing from anywhere but here.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src 'self' data:; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

struct LoopbackOptions {
  std::span<const Asset> assets;
  const Dispatcher* dispatcher = nullptr;
  EventHub* events = nullptr;
  BridgeAuth::Options auth;
  Duration firstChance = 1s;         // a new connection's time to send a whole request
  Duration headTimeout = 2s;         // an unauthenticated connection: head and body
  Duration readTimeout = 10s;        // an authenticated one: head and body
  Duration writeTimeout = 5s;        // one write; a reader that stalls longer loses its stream
  Duration keepAliveInterval = 15s;  // a comment on an idle event stream
  size_t maxNew = 512;             // connections in their first chance
  size_t maxUnauthenticated = 16;  // connections past it, still without a whole request
  size_t maxAuthenticated = 64;
  size_t maxBody = 1 << 20;
  size_t maxUnauthenticatedBody = 4 << 10;
  size_t maxHead = 16 << 10;
  // Where refusals worth a look go (a replayed ticket). Empty: the process log.
  std::function<void(std::string_view)> log;
};

class LoopbackServer {
 public:
  struct Response {
    int status = 200;
    HttpHeaders headers;
    std::string body;
  };

  // Binds 127.0.0.1 on a free port; serving begins with Start().
  static Result<std::unique_ptr<LoopbackServer>> Listen(LoopbackOptions opts);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  uint16_t Port() const;
  std::string Origin() const;  // "http://127.0.0.1:41234"
  // Origin() + "/?t=<ticket>" with a fresh start ticket (never log it).
  // Lifetime zero: the default.
  std::string NewStartURL(Duration lifetime = Duration::zero());
  // A session token for a host that hands it to the page itself.
  std::string NewSessionToken();

  void Start();
  // Ends every connection (event streams included) and joins them. Idempotent.
  void Stop();

  // Connections now waiting past their first chance, for tests.
  size_t Waiting() const;

 private:
  LoopbackServer(LoopbackOptions opts, std::unique_ptr<net::TcpListener> listener);

  struct Slot {
    enum State { Fresh, Waiting, Trusted };
    SteadyClock::time_point since;
    State state = Fresh;
    bool dropped = false;  // closed to make room; no longer counted
  };
  using ConnPtr = std::shared_ptr<net::TcpConn>;

  void AcceptLoop();
  void Serve(const ConnPtr& conn);
  void Release(const ConnPtr& conn);
  // Moves the connection to the authenticated pool; false when that is full.
  bool Promote(const ConnPtr& conn);
  // Moves it to the pool of slow ones, making room there; false when it
  // was dropped meanwhile.
  bool StartWaiting(const ConnPtr& conn);
  size_t& CountLocked(const Slot& s);
  bool MoveLocked(Slot& s, Slot::State to);
  Response Route(const HttpRequest& req, bool trusted);
  void StreamEvents(net::TcpConn& conn);
  Error Send(net::TcpConn& conn, const Response& r, bool withBody);
  bool HasSession(const HttpRequest& req) const;
  void LogLine(std::string_view line) const;

  const LoopbackOptions opts_;
  std::unique_ptr<net::TcpListener> listener_;
  const std::string host_;    // "127.0.0.1:41234"
  const std::string origin_;  // "http://127.0.0.1:41234"
  BridgeAuth auth_;
  Signal stop_;

  mutable std::mutex mu;
  bool started_ = false;
  bool stopped_ = false;
  std::map<ConnPtr, Slot> conns_;
  // Slots by state; dropped ones are no longer counted.
  size_t fresh_ = 0;
  size_t waiting_ = 0;
  size_t trusted_ = 0;
  TaskGroup tasks_;
};

}  // namespace quarlo::app
