/*
 * Serves the page and the bridge over loopback HTTP. Listen binds a port, Start runs AcceptLoop as
 * a task, and each accepted connection gets its own task that runs Serve, closes the connection
 * and releases its slot. Under mu, conns_ maps each open connection to a Slot whose state (Fresh,
 * Waiting or Trusted) decides which counter it occupies; StartWaiting and Promote move slots
 * between counters. Serve reads the head within deadlines that depend on the slot, checks Host and
 * Origin and the credentials, and reads the body. It then either streams events or answers through
 * Route and Send. Stop fires stop_, closes everything and joins every task.
 */
#include "app/bridge/loopback.h"

#include "base/log.h"
#include "base/text.h"

namespace quarlo::app {
namespace {

// Every answer, the event stream included.
HttpHeaders AnswerHeaders(std::string_view contentType) {
  return {
      {"Content-Type", std::string(contentType)},
      {"Cache-Control", "no-store"},
      {"Content-Security-Policy", std::string(kContentSecurityPolicy)},
      {"X-Frame-Options", "DENY"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"Connection", "close"},
  };
}

// Accepts one to twelve ASCII digits and nothing else, so "+5", " 5" and "-1" are refused. The
// caller checks the size limit.
std::optional<size_t> ParseLength(std::string_view v) {
  if (v.empty() || v.size() > 12) return std::nullopt;
  size_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  return n;
}

// The time left, clamped at zero, so a passed deadline gives a read a zero timeout rather than a
// negative one.
Duration UntilDeadline(SteadyClock::time_point deadline) {
  auto left = deadline - SteadyClock::now();
  return left > Duration::zero() ? std::chrono::duration_cast<Duration>(left) : Duration::zero();
}

}  // namespace

// A dispatcher and an event hub are both required. Zero-sized authenticated or waiting pools are
// refused because no request could then be promoted or wait. Port 0 lets the system pick a free
// one.
Result<std::unique_ptr<LoopbackServer>> LoopbackServer::Listen(LoopbackOptions opts) {
  if (!opts.dispatcher || !opts.events) return Fail("loopback server needs a dispatcher and an event hub");
  if (opts.maxUnauthenticated == 0 || opts.maxAuthenticated == 0) return Fail("loopback server needs slots");
  auto listener = net::ListenTCP("127.0.0.1:0");
  if (!listener) return Fail(listener.error());
  return std::unique_ptr<LoopbackServer>(new LoopbackServer(std::move(opts), std::move(*listener)));
}

// listener_ is set before host_, which reads its port, because the class declares the members in
// that order. host_ and origin_ are the exact strings that Serve compares the Host and Origin
// headers against.
LoopbackServer::LoopbackServer(LoopbackOptions opts, std::unique_ptr<net::TcpListener> listener)
    : opts_(std::move(opts)),
      listener_(std::move(listener)),
      host_("127.0.0.1:" + std::to_string(listener_->Port())),
      origin_("http://" + host_),
      auth_(opts_.auth) {}

LoopbackServer::~LoopbackServer() { Stop(); }

uint16_t LoopbackServer::Port() const { return listener_->Port(); }
std::string LoopbackServer::Origin() const { return origin_; }

// Each call mints a new start ticket from auth_.
std::string LoopbackServer::NewStartURL(Duration lifetime) {
  return origin_ + "/?" + std::string(kTicketParam) + "=" + auth_.NewStartTicket(lifetime);
}

std::string LoopbackServer::NewSessionToken() { return auth_.NewSession(); }

size_t LoopbackServer::Waiting() const {
  std::lock_guard lock(mu);
  return waiting_;
}

void LoopbackServer::LogLine(std::string_view line) const {
  if (opts_.log) {
    opts_.log(line);
  } else {
    quarlo::Log(line);
  }
}

// A second Start, or a Start after Stop, does nothing. The accept loop runs as a task so that Stop
// can join it.
void LoopbackServer::Start() {
  std::lock_guard lock(mu);
  if (started_ || stopped_) return;
  started_ = true;
  tasks_.Go([this] { AcceptLoop(); });
}

// The connections are copied out under the lock and closed outside it, because their serving tasks
// take mu in Release. Firing stop_ and closing the listener and the connections unblocks pending
// accepts, reads and writes before Wait joins every task.
void LoopbackServer::Stop() {
  std::vector<ConnPtr> conns;
  {
    std::lock_guard lock(mu);
    if (stopped_) return;
    stopped_ = true;
    for (const auto& [c, _] : conns_) conns.push_back(c);
  }
  stop_.Fire();
  listener_->Close();
  for (const auto& c : conns) c->Close();
  tasks_.Wait();
}

void LoopbackServer::AcceptLoop() {
  while (!stop_.Fired()) {
    // Each round waits up to a day and returns early when stop_ fires.
    auto accepted = listener_->Accept(24h, stop_.AsToken());
    if (!accepted) {
      // A failure after stop_ has fired is the expected wake-up, so the loop ends without pausing.
      if (stop_.Fired()) return;
      // Out of descriptors and the like: give the system a moment.
      stop_.WaitFor(50ms);
      continue;
    }
    ConnPtr conn(std::move(*accepted));
    {
      std::lock_guard lock(mu);
      // Stop may have copied conns_ before this connection could be added, so it is closed here
      // instead of being left unserved.
      if (stopped_) {
        conn->Close();
        return;
      }
      // Once maxNew connections are in their first chance, each new one is closed without an
      // answer.
      if (fresh_ >= opts_.maxNew) {
        conn->Close();
        continue;
      }
      conns_.emplace(conn, Slot{SteadyClock::now()});
      ++fresh_;
    }
    // The task holds its own copy of the shared pointer, so the connection outlives its entry in
    // conns_. Release comes after Close so that the slot's count is returned last.
    tasks_.Go([this, conn] {
      Serve(conn);
      conn->Close();
      Release(conn);
    });
  }
}

// Returns the counter that a slot in this state occupies. Callers hold mu.
size_t& LoopbackServer::CountLocked(const Slot& s) {
  switch (s.state) {
    case Slot::Fresh: return fresh_;
    case Slot::Waiting: return waiting_;
    case Slot::Trusted: break;
  }
  return trusted_;
}

// Moves a slot's count from its old counter to the new one. A dropped slot is no longer counted,
// so it is left as is, and false tells the caller that it was closed.
bool LoopbackServer::MoveLocked(Slot& s, Slot::State to) {
  if (s.dropped) return false;
  --CountLocked(s);
  s.state = to;
  ++CountLocked(s);
  return true;
}

// A dropped slot's count was taken off when it was dropped, so only slots still counted decrement
// here.
void LoopbackServer::Release(const ConnPtr& conn) {
  std::lock_guard lock(mu);
  auto it = conns_.find(conn);
  if (it == conns_.end()) return;
  if (!it->second.dropped) --CountLocked(it->second);
  conns_.erase(it);
}

// A slot that is already trusted keeps its place. Any other slot needs room under
// maxAuthenticated: with the default 64 trusted connections, the 65th request with a valid session
// gets 503.
bool LoopbackServer::Promote(const ConnPtr& conn) {
  std::lock_guard lock(mu);
  auto it = conns_.find(conn);
  if (it == conns_.end()) return false;
  if (it->second.state == Slot::Trusted) return !it->second.dropped;
  if (trusted_ >= opts_.maxAuthenticated) return false;
  return MoveLocked(it->second, Slot::Trusted);
}

bool LoopbackServer::StartWaiting(const ConnPtr& conn) {
  ConnPtr dropped;
  {
    std::lock_guard lock(mu);
    auto it = conns_.find(conn);
    if (it == conns_.end() || it->second.dropped) return false;
    // Room is made only when the pool is full. With 16 of the default 16 waiting, the one with the
    // earliest since is marked dropped and uncounted, and this connection takes its place.
    if (waiting_ >= opts_.maxUnauthenticated) {
      // The one that has waited longest makes room.
      auto oldest = conns_.end();
      for (auto o = conns_.begin(); o != conns_.end(); ++o) {
        if (o->second.state != Slot::Waiting || o->second.dropped) continue;
        if (oldest == conns_.end() || o->second.since < oldest->second.since) oldest = o;
      }
      if (oldest != conns_.end()) {
        --waiting_;
        oldest->second.dropped = true;
        dropped = oldest->first;
      }
    }
    MoveLocked(it->second, Slot::Waiting);
  }
  // The dropped connection is closed after mu is released. Its own task then finds its read
  // failed, and Release skips the count that was already removed.
  if (dropped) dropped->Close();
  return true;
}

// A Content-Type in the response overrides the plain-text default. The fixed answer headers come
// first, then Content-Length, then the response's other headers. For HEAD, withBody is false, but
// Content-Length still states the body's size.
Error LoopbackServer::Send(net::TcpConn& conn, const Response& r, bool withBody) {
  std::string type = "text/plain; charset=utf-8";
  for (const auto& [k, v] : r.headers) {
    if (k == "Content-Type") type = v;
  }
  HttpHeaders headers = AnswerHeaders(type);
  headers.emplace_back("Content-Length", std::to_string(r.body.size()));
  for (const auto& h : r.headers) {
    if (h.first != "Content-Type") headers.push_back(h);
  }
  std::string out = ResponseHead(r.status, headers);
  if (withBody) out += r.body;
  return conn.WriteAll(out, opts_.writeTimeout, stop_.AsToken());
}

namespace {

// Every plain answer ends with a newline, so "busy" goes out as 5 bytes.
LoopbackServer::Response Plain(int status, std::string text) {
  LoopbackServer::Response r;
  r.status = status;
  r.body = std::move(text) + "\n";
  return r;
}

LoopbackServer::Response JsonAnswer(const json& v) {
  LoopbackServer::Response r;
  r.body = DumpJSON(v);
  r.headers = {{"Content-Type", "application/json; charset=utf-8"}};
  return r;
}

}  // namespace

// The token header must appear exactly once; a repeated one counts as no session.
bool LoopbackServer::HasSession(const HttpRequest& req) const {
  auto token = req.Single(kTokenHeader);
  return token && auth_.ValidSession(*token);
}

void LoopbackServer::Serve(const ConnPtr& conn) {
  // Deadlines count from acceptance, as stored in the slot, not from when this task began. The
  // fallback to now applies only when the slot is already gone.
  SteadyClock::time_point since = SteadyClock::now();
  {
    std::lock_guard lock(mu);
    if (auto it = conns_.find(conn); it != conns_.end()) since = it->second.since;
  }
  auto deadline = since + opts_.headTimeout;
  bool trusted = false;
  bool waiting = false;
  // More of the request; nothing when the connection ended, its time ran out
  // or it was dropped to make room (then it gets no answer: not worth a
  // write). Without a session a connection first has a short chance of its
  // own, then has to wait in the small pool.
  auto readMore = [&](size_t max) -> std::optional<std::string> {
    for (;;) {
      // A connection still in its first chance reads until the earlier of firstChance and the head
      // deadline. With the defaults that is 1s, and once it is waiting, up to 2s from acceptance.
      auto until = trusted || waiting ? deadline : std::min(deadline, since + opts_.firstChance);
      auto chunk = conn->ReadSome(max, UntilDeadline(until), stop_.AsToken());
      // An empty chunk means the peer closed the connection.
      if (chunk) return chunk->empty() ? std::nullopt : std::optional<std::string>(std::move(*chunk));
      // Only a timeout of a fresh connection before its head deadline moves it to the waiting pool
      // for a retry. Any other error, or a timeout once waiting or trusted, ends the read.
      if (!Is(chunk.error(), net::ErrTimeout) || trusted || waiting || SteadyClock::now() >= deadline) {
        return std::nullopt;
      }
      if (!StartWaiting(conn)) return std::nullopt;
      waiting = true;
    }
  };

  std::string buf;
  size_t headEnd = std::string::npos;
  while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
    // Checked before each read, so the buffer can pass maxHead by up to one 4096-byte chunk. The
    // check after the loop catches a head whose end arrived inside that chunk.
    if (buf.size() > opts_.maxHead) {
      Send(*conn, Plain(431, "request head too large"), true);
      return;
    }
    auto chunk = readMore(4096);
    if (!chunk) return;
    buf += *chunk;
  }
  if (headEnd > opts_.maxHead) {
    Send(*conn, Plain(431, "request head too large"), true);
    return;
  }
  // Only the text before the blank line is parsed; whatever follows it in buf is the start of the
  // body.
  auto parsed = ParseRequestHead(std::string_view(buf).substr(0, headEnd));
  if (!parsed) {
    Send(*conn, Plain(400, parsed.error().Text()), true);
    return;
  }
  HttpRequest& req = *parsed;

  // Checked before anything else: a page from elsewhere (or one that reached
  // us through a rebound name) gets nothing.
  auto host = req.Single("host");
  if (!host || *host != host_) {
    Send(*conn, Plain(403, "forbidden"), true);
    return;
  }
  if (req.Has("origin")) {
    auto origin = req.Single("origin");
    if (!origin || *origin != origin_) {
      Send(*conn, Plain(403, "forbidden"), true);
      return;
    }
  }

  bool stream = false;
  // Call and events-ticket requests are trusted on a valid session token. The event stream instead
  // spends a ticket from its query, and only a successful spend marks the request as both trusted
  // and a stream.
  if (req.path == kCallPath || req.path == kEventsTicketPath) {
    trusted = HasSession(req);
  } else if (req.path == kEventsPath && req.method == "GET") {
    if (auto ticket = QueryParam(req.query, kTicketParam)) {
      Error err = auth_.UseEventsTicket(*ticket);
      if (Is(err, ErrTicketReused)) LogLine("bridge: an event stream ticket was presented twice; refused");
      stream = trusted = !err;
    }
  }
  // Promotion happens before the body is read, so the larger body limit and the longer timeout
  // apply only once the connection holds a trusted slot.
  if (trusted && !Promote(conn)) {
    Send(*conn, Plain(503, "busy"), true);
    return;
  }
  // readTimeout also counts from acceptance: with the defaults, a trusted request has 10s from
  // connect for its head and body.
  if (trusted) deadline = since + opts_.readTimeout;

  // Any Transfer-Encoding is refused, since bodies are framed only by Content-Length.
  if (req.Has("transfer-encoding")) {
    Send(*conn, Plain(501, "chunked request bodies are not supported"), true);
    return;
  }
  size_t length = 0;
  // A repeated Content-Length makes Single return nothing, so it is refused as invalid, just as a
  // non-numeric one is.
  if (req.Has("content-length")) {
    auto v = req.Single("content-length");
    auto n = v ? ParseLength(*v) : std::nullopt;
    if (!n) {
      Send(*conn, Plain(400, "invalid content length"), true);
      return;
    }
    length = *n;
  }
  // With the defaults, a body is capped at 4 KiB without a session and at 1 MiB with one.
  if (length > (trusted ? opts_.maxBody : opts_.maxUnauthenticatedBody)) {
    Send(*conn, Plain(413, "request body too large"), true);
    return;
  }
  // Bytes read past the head count toward the body. Anything beyond Content-Length is cut off by
  // the resize below.
  req.body = buf.substr(headEnd + 4);
  while (req.body.size() < length) {
    auto chunk = readMore(length - req.body.size());
    if (!chunk) return;
    req.body += *chunk;
  }
  req.body.resize(length);

  if (stream) {
    StreamEvents(*conn);
    return;
  }
  Response r = Route(req, trusted);
  // HEAD gets the same headers as GET, without the body.
  Send(*conn, r, req.method != "HEAD");
}

// Every bridge path is matched before the asset lookup, so no asset can stand in for one.
LoopbackServer::Response LoopbackServer::Route(const HttpRequest& req, bool trusted) {
  auto postOnly = [] {
    Response r = Plain(405, "method not allowed");
    r.headers = {{"Allow", "POST"}};
    return r;
  };

  if (req.path == kSessionPath) {
    if (req.method != "POST") return postOnly();
    // A browser always names the page's origin on a POST; checked above to
    // be ours when present, it must be present here.
    auto ticket = req.Single(kTicketHeader);
    if (!req.Has("origin") || !ticket) return Plain(403, "forbidden");
    // Redeem spends the ticket. Among failures only reuse and expiry are logged, and every failure
    // gets the same 403.
    auto token = auth_.Redeem(*ticket);
    if (!token) {
      if (Is(token.error(), ErrTicketReused)) {
        LogLine("bridge: a start ticket was presented twice; refused, and the session it opened is ended");
      } else if (Is(token.error(), ErrTicketExpired)) {
        LogLine("bridge: an expired start ticket was refused");
      }
      return Plain(403, "forbidden");
    }
    return JsonAnswer(json{{"token", *token}});
  }
  if (req.path == kCallPath) {
    // The session is checked before the method, so a request without a session learns nothing
    // about which methods are allowed.
    if (!trusted) return Plain(403, "forbidden");
    if (req.method != "POST") return postOnly();
    Response r;
    r.body = opts_.dispatcher->HandleCall(req.body);
    r.headers = {{"Content-Type", "application/json; charset=utf-8"}};
    return r;
  }
  if (req.path == kEventsTicketPath) {
    if (!trusted) return Plain(403, "forbidden");
    if (req.method != "POST") return postOnly();
    // The ticket is minted for the request's own session token.
    auto ticket = auth_.NewEventsTicket(req.Single(kTokenHeader).value_or(""));
    if (!ticket) return Plain(403, "forbidden");
    return JsonAnswer(json{{"ticket", *ticket}});
  }
  if (req.path == kEventsPath) {
    // A GET reaching here had no usable ticket, since a request with a valid one was streamed in
    // Serve.
    if (req.method == "GET") return Plain(403, "forbidden");
    Response r = Plain(405, "method not allowed");
    r.headers = {{"Allow", "GET"}};
    return r;
  }

  // The page's own files are public: they hold no secret, and the page
  // can do nothing without a session.
  bool get = req.method == "GET" || req.method == "HEAD";
  // "/" serves index.html. Other paths are looked up exactly as sent, without percent-decoding.
  std::string path = req.path == "/" ? "/index.html" : req.path;
  const Asset* asset = FindAsset(opts_.assets, path);
  // An unknown path gets 404 before the method is checked, so a POST to a missing file gets 404,
  // not 405.
  if (!asset) return Plain(404, "not found");
  if (!get) {
    Response r = Plain(405, "method not allowed");
    r.headers = {{"Allow", "GET, HEAD"}};
    return r;
  }
  Response r;
  r.body = std::string(asset->Bytes());
  r.headers = {{"Content-Type", std::string(ContentTypeFor(path))}};
  return r;
}

// Streams until a write fails, stop_ fires, or the hub's queue is closed and empty. Each receive
// waits at most keepAliveInterval, and Unsubscribe runs on every way out of the loop.
void LoopbackServer::StreamEvents(net::TcpConn& conn) {
  auto sub = opts_.events->Subscribe();
  // The comment makes the browser see the stream open at once.
  Error err = conn.WriteAll(ResponseHead(200, AnswerHeaders("text/event-stream; charset=utf-8")) + ": open\n\n", opts_.writeTimeout, stop_.AsToken());
  while (!err) {
    Token wait = Token::WithTimeout(stop_.AsToken(), opts_.keepAliveInterval);
    auto ev = sub->queue.Receive(wait);
    // Checked after Receive, so a Stop during the wait ends the stream even when an event has
    // arrived.
    if (stop_.Fired()) break;
    if (ev) {
      err = conn.WriteAll("event: " + ev->name + "\ndata: " + ev->data + "\n\n", opts_.writeTimeout,
                          stop_.AsToken());
      continue;
    }
    // With no event, a closed and drained queue ends the stream; otherwise the wait timed out and
    // a keep-alive comment follows.
    if (sub->queue.Closed() && sub->queue.Size() == 0) break;
    // Also how a reader that went away is noticed while nothing happens.
    err = conn.WriteAll(": keep-alive\n\n", opts_.writeTimeout, stop_.AsToken());
  }
  opts_.events->Unsubscribe(sub);
}

}  // namespace quarlo::app
