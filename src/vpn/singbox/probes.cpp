/*
 * Checks that run around an engine's start and stop. The readiness waits poll until their
 * deadline: each round first peeks at the shared ProcessExitSlot, so the exit result stays there
 * for the supervisor, then checks the caller's token, then tries the port or the control API, then
 * pauses. The exit waiter fills the slot with Put, and the readiness checks and terminateProcess
 * read it. The connectivity probe dials a raw TCP target and then resolves the probe domain. That
 * lookup builds a query with a fresh random id and tries UDP and then TCP at each server, and
 * CheckDNSAnswer reads the reply.
 */
#include "vpn/singbox/probes.h"

#include <random>

#include "base/text.h"
#include "net/dial.h"
#include "net/udp.h"
#include "vpn/singbox/clash_api.h"

namespace quarlo::vpn::singbox {
namespace {

// Sleeps `d`, waking early when the token ends or the engine exits.
void Pause(const Token& tok, const ProcessExitSlot& exit, Duration d) {
  // WaitAny's result is ignored: every caller's loop checks the exit slot and the token itself on
  // its next round.
  WaitAny({&tok, &exit.Delivered().AsToken()}, SteadyClock::now() + d);
}

uint16_t RandomQueryID() {
  // One generator is shared by all probes and seeded once; the mutex serializes callers because
  // std::mt19937 is not thread-safe, and the cast keeps the low 16 bits.
  static std::mutex mu;
  static std::mt19937 rng{std::random_device{}()};
  std::lock_guard lock(mu);
  return static_cast<uint16_t>(rng());
}

uint16_t Read16(std::string_view m, size_t at) {
  // Big-endian field; the caller must make sure that at + 1 is inside `m`. Example: bytes 0x12
  // 0x34 give 0x1234.
  return static_cast<uint16_t>((static_cast<unsigned char>(m[at]) << 8) | static_cast<unsigned char>(m[at + 1]));
}

// Offset just past the (possibly compressed) name at `at`, or 0 when the
// message ends inside it.
size_t SkipName(std::string_view m, size_t at) {
  // Example: "\x07example\x03com\x00" at 12 skips to 20, then to 24, then finds the zero byte and
  // returns 25.
  while (at < m.size()) {
    auto len = static_cast<unsigned char>(m[at]);
    if (len == 0) return at + 1;
    // Top bits 11 mark a two-byte pointer that ends the name here; the patterns 01 and 10 are
    // rejected.
    if ((len & 0xC0) == 0xC0) return at + 2 <= m.size() ? at + 2 : 0;
    if ((len & 0xC0) != 0) return 0;
    at += 1 + len;
  }
  // Running off the end gives 0, which no real name can end at, because callers start at 12.
  return 0;
}

Error LookupUDP(const std::string& server, const std::string& query, uint16_t id,
                const NetworkProbeTargets& t, const Token& tok) {
  auto conn = net::DialUDP(server, t.DNSConnectTimeout, tok);
  if (!conn) return conn.error();
  // Called again before each send and receive, so each wait gets only what is left of the token's
  // time.
  auto left = [&] { return tok.RemainingOr(t.DNSLookupTimeout); };
  if (Error err = (*conn)->Send(query, left(), tok)) return err;
  for (;;) {
    auto msg = (*conn)->Receive(4096, left(), tok);
    if (!msg) return msg.error();
    // A stray datagram (an old answer, another id) is not ours: keep waiting.
    if (msg->size() >= 2 && Read16(*msg, 0) == id) return CheckDNSAnswer(*msg, id);
  }
}

Error LookupTCP(const std::string& server, const std::string& query, uint16_t id,
                const NetworkProbeTargets& t, const Token& tok) {
  // The connect timeout never exceeds what the token has left.
  auto conn = net::DialTCP(server, std::min(t.DNSConnectTimeout, tok.RemainingOr(t.DNSConnectTimeout)), tok);
  if (!conn) return conn.error();
  auto left = [&] { return tok.RemainingOr(t.DNSLookupTimeout); };
  // DNS over TCP puts a two-byte big-endian length before the message: a 29-byte query starts with
  // 0x00 0x1D.
  std::string framed;
  framed += static_cast<char>(query.size() >> 8);
  framed += static_cast<char>(query.size() & 0xFF);
  framed += query;
  if (Error err = (*conn)->WriteAll(framed, left(), tok)) return err;
  std::string in;
  for (;;) {
    // The answer is complete once the prefix and that many bytes are in; any bytes after it are
    // ignored.
    if (in.size() >= 2 && in.size() >= 2u + Read16(in, 0)) {
      return CheckDNSAnswer(std::string_view(in).substr(2, Read16(in, 0)), id);
    }
    auto more = (*conn)->ReadSome(4096, left(), tok);
    if (!more) return more.error();
    // An empty read means the server closed the connection before a full answer arrived.
    if (more->empty()) return Error("unexpected EOF");
    in += *more;
  }
}

}  // namespace

void ProcessExitSlot::Put(ProcessExitResult r) {
  {
    std::lock_guard lock(mu);
    if (result_) return;
    result_ = std::move(r);
  }
  // Fired after the lock is released, so a woken waiter's Peek does not block on it.
  delivered_.Fire();
}

std::optional<ProcessExitResult> ProcessExitSlot::Peek() const {
  std::lock_guard lock(mu);
  return result_;
}

std::optional<ProcessExitResult> ProcessExitSlot::Wait(const Token& tok) const {
  // Peek runs even when the token ended first, so a result that arrived just then is still
  // returned.
  delivered_.Wait(tok);
  return Peek();
}

Error waitForPortOrExit(const Token& tok, const ProcessExitSlot& exit, int port, Duration limit,
                        const ReadinessTimings& timings) {
  std::string addr = "127.0.0.1:" + std::to_string(port);
  auto deadline = SteadyClock::now() + limit;
  for (;;) {
    // The deadline is checked first, so the loop ends even when every dial fails at once.
    if (SteadyClock::now() >= deadline) {
      return Error("port " + std::to_string(port) + " did not become available within " +
                   FormatDuration(limit));
    }
    if (auto r = exit.Peek()) {
      // The exit error is wrapped, so callers can still match the original.
      if (r->Err) return Error::Wrapped("sing-box process exited prematurely: " + r->Err.Text(), r->Err);
      return Error("sing-box process exited prematurely with code 0");
    }
    if (Error err = tok.Err()) return err;
    // A dial token that ends at the overall deadline keeps a slow dial from running past `limit`.
    Token dialTok = Token::WithDeadline(tok, deadline);
    if (auto conn = net::DialTCP(addr, timings.PortDialTimeout, dialTok)) {
      (*conn)->Close();
      return Error();
    }
    Pause(tok, exit, timings.PortPollInterval);
  }
}

Error waitForClashAPIReady(const Token& tok, const ProcessExitSlot& exit, int port, Duration limit,
                           const ReadinessTimings& timings) {
  // A port of zero or below fails before any waiting.
  if (port <= 0) return Error("invalid api port");
  auto deadline = SteadyClock::now() + limit;
  for (;;) {
    if (SteadyClock::now() >= deadline) {
      return Error("port " + std::to_string(port) + " did not serve clash api within " +
                   FormatDuration(limit));
    }
    // Only a look: the supervisor still needs the result if the start goes on.
    if (auto r = exit.Peek()) {
      if (r->Err) {
        return Error::Wrapped("sing-box process exited while waiting for clash api: " + r->Err.Text(),
                              r->Err);
      }
      return Error("sing-box process exited while waiting for clash api");
    }
    if (Error err = tok.Err()) return err;
    ClashReadOptions read;
    read.RequestTimeout = timings.ClashRequestTimeout;
    // The read is cancelled at the overall deadline as well as by `tok`.
    read.Cancel = Token::WithDeadline(tok, deadline);
    // The totals answer at once; "/traffic" only on the engine's first tick.
    if (ReadConnectionTotals(port, read)) return Error();
    Pause(tok, exit, timings.ClashPollInterval);
  }
}

Error probeTunnelConnectivity(const Token& tok, const NetworkProbeTargets& targets) {
  // With no RawProbe targets, the result is "raw IP probe failed: no probe targets".
  Error last = Error("no probe targets");
  bool reached = false;
  for (const auto& target : targets.RawProbe) {
    auto conn = net::DialTCP(target, targets.RawProbeTimeout, tok);
    if (conn) {
      (*conn)->Close();
      reached = true;
      break;
    }
    last = conn.error();
    // After a failed dial, a cancelled token is reported as itself rather than as a probe failure.
    if (Error err = tok.Err()) return err;
  }
  if (!reached) return Error::Wrapped("raw IP probe failed: " + last.Text(), last);
  // DNS is tried only after a raw target was reached.
  if (Error err = probeDNSViaTunnel(tok, targets)) {
    return Error::Wrapped("dns lookup failed after tunnel up: " + err.Text(), err);
  }
  return Error();
}

Error probeDNSViaTunnel(const Token& tok, const NetworkProbeTargets& targets) {
  Error last;
  for (const auto& server : targets.DNSServers) {
    for (const char* transport : {"udp", "tcp"}) {
      // Each lookup has its own timeout under `tok`, so one silent server does not use up the
      // others' time.
      Token lookupTok = Token::WithTimeout(tok, targets.DNSLookupTimeout);
      // A fresh id for each try keeps a late answer to an earlier try from matching this one.
      uint16_t id = RandomQueryID();
      std::string query = BuildDNSQuery(id, targets.DNSProbeDomain);
      Error err = std::string_view(transport) == "udp" ? LookupUDP(server, query, id, targets, lookupTok)
                                                       : LookupTCP(server, query, id, targets, lookupTok);
      if (!err) return Error();
      // When the outer token has ended, its error is returned instead of the lookup's.
      if (Error ended = tok.Err()) return ended;
      last = Error::Wrapped(targets.DNSProbeDomain + " via " + server + "/" + transport + ": " + err.Text(),
                            err);
    }
  }
  // An empty DNSServers list gives the generic error.
  return last ? last : Error("dns probe failed");
}

void terminateProcess(platform::Process* process, const ProcessExitSlot& exit, Duration wait) {
  // Killing an engine that already ended is not an error worth reporting.
  if (process) process->Kill();
  // A fresh token bounded only by `wait` waits even when the caller's own token has ended; the
  // result is not used.
  exit.Wait(Token::WithTimeout(Token(), wait));
}

bool postDisconnectNetworkCheck(const NetworkProbeTargets& targets) {
  // No token: each target is tried in turn with its own timeout. With the defaults the worst case
  // is 2 x 1500ms, and an empty list gives false.
  for (const auto& target : targets.AfterDisconnect) {
    if (auto conn = net::DialTCP(target, targets.AfterDisconnectTimeout)) {
      (*conn)->Close();
      return true;
    }
  }
  return false;
}

std::string BuildDNSQuery(uint16_t id, std::string_view domain) {
  std::string m;
  auto put16 = [&](uint16_t v) {
    m += static_cast<char>(v >> 8);
    m += static_cast<char>(v & 0xFF);
  };
  // The 12-byte header is id, flags, the question count and three zero record counts.
  put16(id);
  put16(0x0100);  // a standard query, recursion desired
  put16(1);       // one question
  // Zero answer, authority and additional records.
  put16(0);
  put16(0);
  put16(0);
  for (const auto& label : Split(TrimSpace(domain), ".")) {
    // Empty labels are skipped, so "example.com." and "example.com" give the same name.
    if (label.empty()) continue;
    // Labels are cut to 63 bytes because larger length bytes have their top bits set and would
    // read as pointers.
    std::string_view l = std::string_view(label).substr(0, 63);
    m += static_cast<char>(l.size());
    m += l;
  }
  // The zero-length root label ends the name.
  m += '\0';
  put16(1);  // A
  put16(1);  // IN
  return m;
}

Error CheckDNSAnswer(std::string_view m, uint16_t id) {
  // A message shorter than the 12-byte header, or with another id, is rejected.
  if (m.size() < 12 || Read16(m, 0) != id) return Error("malformed DNS answer");
  uint16_t flags = Read16(m, 2);
  // The response bit must be set: a query echoed back is not an answer.
  if ((flags & 0x8000) == 0) return Error("malformed DNS answer");
  // The low four bits are the response code: 0 means no error and 3 means the name does not exist.
  switch (flags & 0x000F) {
    case 0:
      break;
    case 3:
      return Error("no such host");
    default:
      return Error("server misbehaving");
  }
  uint16_t questions = Read16(m, 4);
  uint16_t answers = Read16(m, 6);
  size_t at = 12;
  for (uint16_t i = 0; i < questions; ++i) {
    at = SkipName(m, at);
    // Each question is a name followed by a 4-byte type and class.
    if (at == 0 || at + 4 > m.size()) return Error("malformed DNS answer");
    at += 4;
  }
  for (uint16_t i = 0; i < answers; ++i) {
    at = SkipName(m, at);
    // Each record is a name followed by 10 bytes: type, class, TTL and data length.
    if (at == 0 || at + 10 > m.size()) return Error("malformed DNS answer");
    uint16_t type = Read16(m, at);
    uint16_t cls = Read16(m, at + 2);
    uint16_t len = Read16(m, at + 8);
    at += 10;
    if (at + len > m.size()) return Error("malformed DNS answer");
    // Only an IN-class A record with 4 bytes or AAAA record (type 28) with 16 bytes counts as an
    // address; other records are skipped.
    if (cls == 1 && ((type == 1 && len == 4) || (type == 28 && len == 16))) return Error();
    at += len;
  }
  // When no address was found, a set truncation bit is reported in preference to "no such host".
  if (flags & 0x0200) return Error("truncated DNS answer");
  return Error("no such host");
}

}  // namespace quarlo::vpn::singbox
