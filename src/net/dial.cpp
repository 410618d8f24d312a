/*
 * Opens TCP connections under one overall deadline and a cancellation token. DialTCP splits the
 * address, resolves it, and tries each resolved address in turn through ConnectOne. Each try gets
 * a share of the time that is left. TcpConn wraps the connected socket: writes and reads retry
 * after WaitReady whenever the socket reports WouldBlock, and their errors are wrapped with
 * "write" or "read" and the connection's local and remote addresses. JoinHostPort and
 * SplitHostPort convert between a host and port pair and the "host:port" form, bracketing IPv6
 * literals.
 */
#include "net/dial.h"

#include <algorithm>
#include <vector>

#include "net/socket.h"

namespace quarlo::net {
namespace {

// Reads never ask the OS for more than this at once.
constexpr size_t kMaxRead = 256 * 1024;

// With several addresses each try gets an equal share of what is left, but
// not less than 2 s unless less than that is left.
SteadyClock::time_point PartialDeadline(SteadyClock::time_point now, SteadyClock::time_point deadline,
                                        size_t addrsRemaining) {
  // For example, 9 s left and 3 addresses gives 3 s each. 3 s left and 3 addresses gives a 1 s
  // share, which is raised to 2 s. 1 s left gives 1 s.
  Duration remaining = deadline - now;
  // addrsRemaining counts the current address too, so DialTCP never passes zero here.
  Duration share = remaining / static_cast<int64_t>(addrsRemaining);
  constexpr Duration kSaneMinimum = 2s;
  if (share < kSaneMinimum) share = std::min(remaining, kSaneMinimum);
  return now + share;
}

// One connect attempt; the error is the bare reason ("connect: ...",
// ErrTimeout, the token's error).
Result<std::unique_ptr<TcpConn>> ConnectOne(const sys::SockAddr& addr, SteadyClock::time_point deadline,
                                            const Token& tok) {
  // A connect to a free local port from that same port number connects the
  // socket to itself; that counts as refused and is tried again.
  for (int attempt = 0;; ++attempt) {
    auto h = sys::Open(addr, sys::Kind::Stream);
    if (!h) return Fail(h.error());
    // The remote text is formatted once from addr; the local text is filled in only after the
    // connect completes.
    auto impl = std::make_unique<TcpConn::Impl>(*h, std::string(), sys::Format(addr));
    sys::Status st = sys::Connect(*h, addr);
    // WouldBlock means the connect is still in progress. The code waits until the socket is
    // writable, then reads the final outcome. A timeout or a cancelled token ends all attempts.
    if (st.code == sys::Status::WouldBlock) {
      if (Error err = WaitReady(impl->sock, *h, sys::Dir::Write, deadline, tok)) return Fail(err);
      st = sys::ConnectResult(*h);
    }
    if (st.code == sys::Status::Failed) return Fail("connect: " + st.text);
    impl->local = LocalText(*h);
    // A connection to itself shows as equal local and remote text. Attempts 0, 1 and 2 are made
    // before giving up as refused.
    if (impl->local != impl->remote) return std::make_unique<TcpConn>(std::move(impl));
    if (attempt == 2) return Fail("connect: connection refused");
  }
}

std::string ConnText(const TcpConn::Impl& impl) { return "tcp " + impl.local + "->" + impl.remote; }

}  // namespace

std::string LocalText(sys::Handle h) {
  auto a = sys::LocalAddr(h);
  // "?" stands in when the address cannot be read, so log text is never empty.
  return a ? sys::Format(*a) : "?";
}

std::string PeerText(sys::Handle h) {
  auto a = sys::PeerAddr(h);
  return a ? sys::Format(*a) : "?";
}

TcpConn::TcpConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TcpConn::~TcpConn() = default;

void TcpConn::Close() { impl_->sock.Close(); }

std::string TcpConn::LocalAddr() const { return impl_->local; }

std::string TcpConn::RemoteAddr() const { return impl_->remote; }

Error TcpConn::WriteAll(std::string_view data, Duration timeout, const Token& tok) {
  auto deadline = DeadlineAfter(timeout);
  auto opError = [&](const Error& cause) { return Wrap("write " + ConnText(*impl_), cause); };
  Socket::Use use(impl_->sock);
  // A Use that tests false is reported as ErrClosed, before anything is sent.
  if (!use) return opError(ErrClosed);
  // Partial sends advance data until all of it is written. The deadline covers the whole write,
  // not each wait, and the token is checked on every round.
  while (!data.empty()) {
    if (Error err = tok.Err()) return opError(err);
    size_t n = 0;
    sys::Status st = sys::Send(use.get(), data.data(), data.size(), &n);
    if (st.code == sys::Status::Ok) {
      data.remove_prefix(n);
      continue;
    }
    if (st.code == sys::Status::Failed) return opError(Error(st.text));
    if (Error err = WaitReady(impl_->sock, use.get(), sys::Dir::Write, deadline, tok)) return opError(err);
  }
  return Error();
}

Result<std::string> TcpConn::ReadSome(size_t max, Duration timeout, const Token& tok) {
  auto deadline = DeadlineAfter(timeout);
  auto opError = [&](const Error& cause) { return Fail(Wrap("read " + ConnText(*impl_), cause)); };
  Socket::Use use(impl_->sock);
  if (!use) return opError(ErrClosed);
  // The buffer size is clamped: max 0 reads up to 1 byte, and max 1 MiB reads up to 256 KiB. An Ok
  // with zero bytes returns an empty string.
  std::string buf(std::clamp<size_t>(max, 1, kMaxRead), '\0');
  for (;;) {
    if (Error err = tok.Err()) return opError(err);
    size_t n = 0;
    sys::Status st = sys::Recv(use.get(), buf.data(), buf.size(), &n);
    if (st.code == sys::Status::Ok) {
      buf.resize(n);
      return buf;
    }
    if (st.code == sys::Status::Failed) return opError(Error(st.text));
    if (Error err = WaitReady(impl_->sock, use.get(), sys::Dir::Read, deadline, tok)) return opError(err);
  }
}

Result<std::unique_ptr<TcpConn>> DialTCP(std::string_view hostPort, Duration timeout, const Token& tok) {
  auto deadline = DeadlineAfter(timeout);
  auto hp = SplitAddress(hostPort);
  if (!hp) return Fail(Wrap("dial tcp", hp.error()));
  auto& [host, port] = *hp;
  // An empty host means this machine.
  if (host.empty()) host = "127.0.0.1";
  if (Error err = tok.Err()) return Fail(Wrap("dial tcp " + std::string(hostPort), err));
  auto addrs = Lookup(host, port, sys::Kind::Stream, deadline, tok);
  if (!addrs) return Fail(Wrap("dial tcp", addrs.error()));
  Error first;
  for (size_t i = 0; i < addrs->size(); ++i) {
    auto now = SteadyClock::now();
    // The remaining count includes the current address, so the last one may use everything that is
    // left.
    auto conn = ConnectOne((*addrs)[i], PartialDeadline(now, deadline, addrs->size() - i), tok);
    if (conn) return conn;
    // Only the first address's error is reported; the failures of later addresses are dropped.
    if (!first) first = Wrap("dial tcp " + sys::Format((*addrs)[i]), conn.error());
    // A cancelled token or a passed deadline stops the loop, leaving the remaining addresses
    // untried.
    if (tok.Done() || SteadyClock::now() >= deadline) break;
  }
  return Fail(first);
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // Any colon marks an IPv6 literal: ("::1", "80") gives "[::1]:80", and ("a", "80") gives "a:80".
  // The reserve adds 3 for the brackets and the colon.
  bool v6 = host.find(':') != std::string_view::npos;
  std::string out;
  out.reserve(host.size() + port.size() + 3);
  if (v6) out += '[';
  out += host;
  if (v6) out += ']';
  out += ':';
  out += port;
  return out;
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostPort) {
  auto addrError = [&](std::string_view why) {
    return Fail("address " + std::string(hostPort) + ": " + std::string(why));
  };
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  // The last colon separates the port, so "host:" yields an empty port, which is accepted.
  size_t i = hostPort.rfind(':');
  if (i == std::string_view::npos) return addrError(kMissingPort);
  std::string_view host;
  size_t j = 0, k = 0;
  // In the bracket form, "[::1]:80" gives host "::1". "[::1]80" fails with a missing port.
  // "[::1]:80:90" fails with too many colons, because the character after ']' is a colon that is
  // not the last one.
  if (hostPort[0] == '[') {
    size_t end = hostPort.find(']');
    if (end == std::string_view::npos) return addrError("missing ']' in address");
    if (end + 1 == hostPort.size()) return addrError(kMissingPort);
    if (end + 1 != i) {
      if (hostPort[end + 1] == ':') return addrError(kTooManyColons);
      return addrError(kMissingPort);
    }
    host = hostPort.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostPort.substr(0, i);
    // An unbracketed host containing a colon, such as "::1:80", is refused.
    if (host.find(':') != std::string_view::npos) return addrError(kTooManyColons);
  }
  // j and k start these checks after the opening bracket and after the closing bracket, so a stray
  // bracket elsewhere is refused: "a]:80" fails the ']' check.
  if (hostPort.substr(j).find('[') != std::string_view::npos) return addrError("unexpected '[' in address");
  if (hostPort.substr(k).find(']') != std::string_view::npos) return addrError("unexpected ']' in address");
  return std::pair{std::string(host), std::string(hostPort.substr(i + 1))};
}

}  // namespace quarlo::net
