#include "app/loopback.h"

#include <random>

#include "base/text.h"

namespace quarlo::app {
namespace {

// Query parameter name of the start address, as in "/?k=<secret>".
constexpr std::string_view kSecretParam = "k";

// Every response carries these; each connection serves one request, hence Connection: close.
HttpHeaders commonHeaders(std::string_view contentType, size_t length) {
  return {
      {"Content-Type", std::string(contentType)},
      {"Content-Length", std::to_string(length)},
      {"Cache-Control", "no-store"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"Connection", "close"},
  };
}

// Digits only, at most 12: "12" gives 12, while "", "+1" or " 1" give nothing.
std::optional<size_t> parseLength(std::string_view v) {
  if (v.empty() || v.size() > 12) return std::nullopt;
  size_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  return n;
}

// Time left until the deadline, clamped at zero, so a passed deadline gives a zero wait rather
// than a negative one.
Duration untilDeadline(SteadyClock::time_point deadline) {
  auto left = deadline - SteadyClock::now();
  return left > Duration::zero() ? std::chrono::duration_cast<Duration>(left) : Duration::zero();
}

}  // namespace

// 64 lowercase hex characters from eight random_device words, taking the low nibble first.
std::string NewSecret() {
  std::random_device rd;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (int i = 0; i < 8; ++i) {
    uint32_t word = rd();
    for (int j = 0; j < 8; ++j) {
      out += kHex[word & 0xf];
      word >>= 4;
    }
  }
  return out;
}

// Needs a dispatcher and an event hub; an empty secret is replaced by a fresh one. Port 0 lets the
// system pick a free port, which the constructor reads back.
Result<std::unique_ptr<LoopbackServer>> LoopbackServer::Listen(LoopbackOptions opts) {
  if (!opts.dispatcher || !opts.events) return fail("loopback server needs a dispatcher and an event hub");
  if (opts.secret.empty()) opts.secret = NewSecret();
  auto listener = net::ListenTCP("127.0.0.1:0");
  if (!listener) return fail(listener.error());
  return std::unique_ptr<LoopbackServer>(new LoopbackServer(std::move(opts), std::move(*listener)));
}

// host_ and origin_ are fixed from the bound port here; serve compares the Host and Origin headers
// against them exactly.
LoopbackServer::LoopbackServer(LoopbackOptions opts, std::unique_ptr<net::TcpListener> listener)
    : opts_(std::move(opts)),
      listener_(std::move(listener)),
      host_("127.0.0.1:" + std::to_string(listener_->Port())),
      origin_("http://" + host_) {}

// Stop returns at once if it has already run, so destruction after an explicit Stop does nothing
// more.
LoopbackServer::~LoopbackServer() { Stop(); }

uint16_t LoopbackServer::Port() const { return listener_->Port(); }
std::string LoopbackServer::Origin() const { return origin_; }
std::string LoopbackServer::StartURL() const { return origin_ + "/?" + std::string(kSecretParam) + "=" + opts_.secret; }
std::string LoopbackServer::CookieName() const { return "quarlo_" + std::to_string(Port()); }

// Runs at most once, and does nothing after Stop, so a stopped server cannot be restarted.
void LoopbackServer::Start() {
  std::lock_guard lock(mu);
  if (started_ || stopped_) return;
  started_ = true;
  tasks_.Go([this] { acceptLoop(); });
}

// The connection set is copied under the lock and closed outside it, because each serving task
// takes the same lock to erase itself.
void LoopbackServer::Stop() {
  std::set<std::shared_ptr<net::TcpConn>> conns;
  {
    std::lock_guard lock(mu);
    if (stopped_) return;
    stopped_ = true;
    conns = conns_;
  }
  // Order: the signal and the listener's close end Accept, the connection closes end blocked
  // reads, and only then does Wait return.
  stop_.Fire();
  listener_->Close();
  for (const auto& c : conns) c->Close();
  tasks_.Wait();
}

void LoopbackServer::acceptLoop() {
  while (!stop_.Fired()) {
    auto accepted = listener_->Accept(24h, stop_.AsToken());
    if (!accepted) {
      // A failure caused by Stop ends the loop.
      if (stop_.Fired()) return;
      // Out of descriptors and the like: give the system a moment.
      stop_.WaitFor(50ms);
      continue;
    }
    std::shared_ptr<net::TcpConn> conn(std::move(*accepted));
    bool busy = false;
    {
      std::lock_guard lock(mu);
      // Stop ran while Accept was returning, so this connection is not in the set Stop closes; it
      // is closed here instead.
      if (stopped_) {
        conn->Close();
        return;
      }
      // Example: with maxConnections 8 and 8 tracked, the ninth gets a 503 "busy" under a
      // one-second write limit and is never served.
      busy = conns_.size() >= opts_.maxConnections;
      if (!busy) conns_.insert(conn);
    }
    if (busy) {
      std::string body = "busy\n";
      conn->WriteAll(ResponseHead(503, commonHeaders("text/plain; charset=utf-8", body.size())) + body, 1s,
                     stop_.AsToken());
      conn->Close();
      continue;
    }
    // The task closes and untracks its own connection, freeing the slot once the answer is
    // written.
    tasks_.Go([this, conn] {
      serve(conn);
      conn->Close();
      std::lock_guard lock(mu);
      conns_.erase(conn);
    });
  }
}

// Content-Type comes from the response if it sets one, else plain text. Content-Length always
// counts the body, even for HEAD, where withBody is false.
Error LoopbackServer::send(net::TcpConn& conn, const Response& r, bool withBody) {
  HttpHeaders headers = commonHeaders(
      [&]() -> std::string {
        for (const auto& [k, v] : r.headers) {
          if (k == "Content-Type") return v;
        }
        return "text/plain; charset=utf-8";
      }(),
      r.body.size());
  // The other headers follow the common ones; Content-Type is skipped so it appears only once.
  for (const auto& h : r.headers) {
    if (h.first != "Content-Type") headers.push_back(h);
  }
  std::string out = ResponseHead(r.status, headers);
  if (withBody) out += r.body;
  return conn.WriteAll(out, opts_.writeTimeout, stop_.AsToken());
}

void LoopbackServer::serve(const std::shared_ptr<net::TcpConn>& conn) {
  // One deadline covers reading both head and body, so a slow client cannot extend it chunk by
  // chunk.
  auto deadline = SteadyClock::now() + opts_.readTimeout;
  auto plain = [](int status, std::string text) {
    Response r;
    r.status = status;
    r.body = std::move(text) + "\n";
    return r;
  };

  std::string buf;
  size_t headEnd = std::string::npos;
  // Reads 4096-byte chunks until the blank line ending the head. The size check before each read
  // keeps the buffer under maxHead plus one chunk.
  while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > opts_.maxHead) {
      send(*conn, plain(431, "request head too large"), true);
      return;
    }
    auto chunk = conn->ReadSome(4096, untilDeadline(deadline), stop_.AsToken());
    // A read error, a timeout or a closed peer ends the connection without a reply.
    if (!chunk || chunk->empty()) return;
    buf += *chunk;
  }
  // The terminator may arrive inside the last chunk, past the limit.
  if (headEnd > opts_.maxHead) {
    send(*conn, plain(431, "request head too large"), true);
    return;
  }
  auto parsed = ParseRequestHead(std::string_view(buf).substr(0, headEnd));
  if (!parsed) {
    send(*conn, plain(400, parsed.error().Text()), true);
    return;
  }
  HttpRequest& req = *parsed;

  // Checked before the body is even read: a page from elsewhere (or one that
  // reached us through a rebound name) gets nothing.
  auto host = req.Single("host");
  if (!host || *host != host_) {
    send(*conn, plain(403, "forbidden"), true);
    return;
  }
  if (req.Has("origin")) {
    auto origin = req.Single("origin");
    if (!origin || *origin != origin_) {
      send(*conn, plain(403, "forbidden"), true);
      return;
    }
  }

  // Bodies are delimited only by Content-Length.
  if (req.Has("transfer-encoding")) {
    send(*conn, plain(501, "chunked request bodies are not supported"), true);
    return;
  }
  size_t length = 0;
  if (req.Has("content-length")) {
    auto v = req.Single("content-length");
    // If Single yields nothing or parseLength rejects the value, the answer is 400.
    auto n = v ? parseLength(*v) : std::nullopt;
    if (!n) {
      send(*conn, plain(400, "invalid content length"), true);
      return;
    }
    length = *n;
  }
  if (length > opts_.maxBody) {
    send(*conn, plain(413, "request body too large"), true);
    return;
  }
  // Bytes already read past the head start the body; the loop reads only what remains.
  req.body = buf.substr(headEnd + 4);
  while (req.body.size() < length) {
    auto chunk = conn->ReadSome(length - req.body.size(), untilDeadline(deadline), stop_.AsToken());
    if (!chunk || chunk->empty()) return;
    req.body += *chunk;
  }
  // Drops any bytes beyond the declared length.
  req.body.resize(length);

  // An authorised GET of the events path takes over the connection until the stream ends. Any
  // other request there goes to route, which answers 403 or 405.
  if (req.path == kEventsPath && req.method == "GET" && authorised(req)) {
    streamEvents(*conn);
    return;
  }
  Response r = route(req);
  send(*conn, r, req.method != "HEAD");
}

bool LoopbackServer::authorised(const HttpRequest& req) const {
  // Cookie headers are joined, so the cookie is found even when several Cookie headers are sent.
  auto cookie = CookieValue(req.Joined("cookie", "; "), CookieName());
  return cookie && ConstantTimeEqual(*cookie, opts_.secret);
}

LoopbackServer::Response LoopbackServer::route(const HttpRequest& req) {
  auto plain = [](int status, std::string text) {
    Response r;
    r.status = status;
    r.body = std::move(text) + "\n";
    return r;
  };
  // HEAD is routed like GET; send leaves out the body for it.
  bool get = req.method == "GET" || req.method == "HEAD";

  // The start address: trade the secret for the cookie, then load the page
  // without the secret in its address.
  if (auto k = QueryParam(req.query, kSecretParam); k && req.path == "/") {
    if (!get) return plain(405, "method not allowed");
    if (!ConstantTimeEqual(*k, opts_.secret)) return plain(403, "forbidden");
    Response r = plain(303, "see /");
    // The 303 makes the browser follow with a GET to / that carries the new cookie but no secret
    // in its address.
    r.headers = {{"Location", "/"},
                 {"Set-Cookie", CookieName() + "=" + opts_.secret + "; Path=/; HttpOnly; SameSite=Strict"}};
    return r;
  }
  // Everything below needs the cookie, the static assets included.
  if (!authorised(req)) return plain(403, "forbidden");

  if (req.path == kCallPath) {
    if (req.method != "POST") {
      Response r = plain(405, "method not allowed");
      r.headers = {{"Allow", "POST"}};
      return r;
    }
    Response r;
    // The dispatcher's reply becomes the JSON body unchanged.
    r.body = opts_.dispatcher->HandleCall(req.body);
    r.headers = {{"Content-Type", "application/json; charset=utf-8"}};
    return r;
  }
  if (req.path == kEventsPath) {
    Response r = plain(405, "method not allowed");
    r.headers = {{"Allow", "GET"}};
    return r;
  }

  // The root serves /index.html. A missing asset answers 404 before the method is checked.
  std::string path = req.path == "/" ? "/index.html" : req.path;
  const Asset* asset = FindAsset(opts_.assets, path);
  if (!asset) return plain(404, "not found");
  if (!get) {
    Response r = plain(405, "method not allowed");
    r.headers = {{"Allow", "GET, HEAD"}};
    return r;
  }
  Response r;
  r.body = std::string(asset->bytes());
  r.headers = {{"Content-Type", std::string(ContentTypeFor(path))}};
  return r;
}

void LoopbackServer::streamEvents(net::TcpConn& conn) {
  // Subscribes before writing the head, so events published once the stream is open reach this
  // reader.
  auto sub = opts_.events->Subscribe();
  HttpHeaders headers = {
      {"Content-Type", "text/event-stream; charset=utf-8"},
      {"Cache-Control", "no-store"},
      {"X-Content-Type-Options", "nosniff"},
      {"Connection", "close"},
  };
  // The comment makes the browser see the stream open at once.
  Error err = conn.WriteAll(ResponseHead(200, headers) + ": open\n\n", opts_.writeTimeout, stop_.AsToken());
  while (!err) {
    // Each wait ends on stop or after keepAliveInterval, whichever comes first.
    Token wait = Token::WithTimeout(stop_.AsToken(), opts_.keepAliveInterval);
    auto ev = sub->queue.Receive(wait);
    if (stop_.Fired()) break;
    if (ev) {
      err = conn.WriteAll("event: " + ev->name + "\ndata: " + ev->data + "\n\n", opts_.writeTimeout,
                          stop_.AsToken());
      continue;
    }
    // A closed and drained queue ends the stream; otherwise a timeout sends a keep-alive comment.
    if (sub->queue.Closed() && sub->queue.Size() == 0) break;
    // Also how a reader that went away is noticed while nothing happens.
    err = conn.WriteAll(": keep-alive\n\n", opts_.writeTimeout, stop_.AsToken());
  }
  // Reached on every exit from the loop: stop, write error or closed queue.
  opts_.events->Unsubscribe(sub);
}

}  // namespace quarlo::app
