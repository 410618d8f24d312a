/*
 * Implements UdpConn on the sys socket calls. Each I/O method fixes a deadline, takes a
 * Socket::Use on the connection's socket (a false guard gives ErrClosed), and runs its sys call
 * through RetryUntilReady. That helper alternates the call with WaitReady until it succeeds,
 * fails, or the token or WaitReady ends it. DialUDP and ListenUDP build the Impl: they resolve,
 * open a datagram socket, connect or bind it, and store the address texts and the local port that
 * the accessors return. Errors are wrapped with "read", "write", "dial udp" or "listen udp" and
 * the addresses.
 */
#include "net/udp.h"

#include <algorithm>

#include "net/socket.h"

namespace quarlo::net {
namespace {

// The largest datagram UDP can carry.
constexpr size_t kMaxDatagram = 65535;

}  // namespace

// Owned by UdpConn through impl_; holds the socket and the address texts fixed when it is made.
struct UdpConn::Impl {
  explicit Impl(sys::Handle h) : sock(h) {}
  Socket sock;
  std::string local;
  std::string remote;  // empty when unconnected
  uint16_t port = 0;

  // Prefix of every I/O error: "udp <local>-><remote>" for a dialled socket, just "udp <local>"
  // for a listening one.
  std::string Describe() const { return remote.empty() ? "udp " + local : "udp " + local + "->" + remote; }
};

UdpConn::UdpConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

UdpConn::~UdpConn() = default;

// Only the socket is closed; impl_ stays, so the address accessors still work afterwards.
void UdpConn::Close() { impl_->sock.Close(); }

std::string UdpConn::LocalAddr() const { return impl_->local; }

std::string UdpConn::RemoteAddr() const { return impl_->remote; }

uint16_t UdpConn::Port() const { return impl_->port; }

namespace {

// Runs `op` until it stops asking to wait; `op` returns the call's status.
template <class Op>
Error RetryUntilReady(Socket& sock, sys::Handle h, sys::Dir dir, SteadyClock::time_point deadline,
                      const Token& tok, Op op) {
  // The token is checked before every attempt, so a cancelled token stops the loop even when data
  // is ready. WouldBlock falls through to WaitReady, whose error ends the loop; otherwise the call
  // is tried again.
  for (;;) {
    if (Error err = tok.Err()) return err;
    sys::Status st = op();
    if (st.code == sys::Status::Ok) return Error();
    if (st.code == sys::Status::Failed) return Error(st.text);
    if (Error err = WaitReady(sock, h, dir, deadline, tok)) return err;
  }
}

}  // namespace

Error UdpConn::Send(std::string_view datagram, Duration timeout, const Token& tok) {
  // The deadline is computed once, so every retry shares one time budget.
  auto deadline = DeadlineAfter(timeout);
  Socket::Use use(impl_->sock);
  if (!use) return Wrap("write " + impl_->Describe(), ErrClosed);
  Error err = RetryUntilReady(impl_->sock, use.get(), sys::Dir::Write, deadline, tok, [&] {
    size_t n = 0;
    return sys::Send(use.get(), datagram.data(), datagram.size(), &n);
  });
  return Wrap("write " + impl_->Describe(), err);
}

Result<std::string> UdpConn::Receive(size_t max, Duration timeout, const Token& tok) {
  auto deadline = DeadlineAfter(timeout);
  Socket::Use use(impl_->sock);
  if (!use) return Fail(Wrap("read " + impl_->Describe(), ErrClosed));
  // The buffer is clamped to 1..65535 bytes: max 0 still reads one byte, cutting a longer
  // datagram, and max 100000 gives 65535. After success it is shrunk to the n bytes received.
  std::string buf(std::clamp<size_t>(max, 1, kMaxDatagram), '\0');
  size_t n = 0;
  Error err = RetryUntilReady(impl_->sock, use.get(), sys::Dir::Read, deadline, tok,
                              [&] { return sys::Recv(use.get(), buf.data(), buf.size(), &n); });
  if (err) return Fail(Wrap("read " + impl_->Describe(), err));
  buf.resize(n);
  return buf;
}

Error UdpConn::SendTo(std::string_view datagram, std::string_view to, Duration timeout, const Token& tok) {
  auto deadline = DeadlineAfter(timeout);
  auto opError = [&](const Error& cause) {
    return Wrap("write " + impl_->Describe() + "->" + std::string(to), cause);
  };
  // numericOnly makes `to` a literal IP and port with no name lookup; the first resolved address
  // is the target.
  auto hp = SplitAddress(to);
  if (!hp) return opError(hp.error());
  auto addrs = sys::Resolve(hp->first, hp->second, sys::Kind::Datagram, /*numericOnly=*/true, false);
  if (!addrs) return opError(addrs.error());
  Socket::Use use(impl_->sock);
  if (!use) return opError(ErrClosed);
  Error err = RetryUntilReady(impl_->sock, use.get(), sys::Dir::Write, deadline, tok, [&] {
    size_t n = 0;
    return sys::SendTo(use.get(), datagram.data(), datagram.size(), addrs->front(), &n);
  });
  return opError(err);
}

Result<Datagram> UdpConn::ReceiveFrom(size_t max, Duration timeout, const Token& tok) {
  auto deadline = DeadlineAfter(timeout);
  Socket::Use use(impl_->sock);
  if (!use) return Fail(Wrap("read " + impl_->Describe(), ErrClosed));
  std::string buf(std::clamp<size_t>(max, 1, kMaxDatagram), '\0');
  size_t n = 0;
  sys::SockAddr from;
  Error err = RetryUntilReady(impl_->sock, use.get(), sys::Dir::Read, deadline, tok,
                              [&] { return sys::RecvFrom(use.get(), buf.data(), buf.size(), &n, &from); });
  if (err) return Fail(Wrap("read " + impl_->Describe(), err));
  buf.resize(n);
  // The sender address is formatted with sys::Format for Datagram::from.
  return Datagram{std::move(buf), sys::Format(from)};
}

Result<std::unique_ptr<UdpConn>> DialUDP(std::string_view hostPort, Duration timeout, const Token& tok) {
  auto deadline = DeadlineAfter(timeout);
  auto hp = SplitAddress(hostPort);
  if (!hp) return Fail(Wrap("dial udp", hp.error()));
  // An empty host, as in ":53", dials 127.0.0.1.
  if (hp->first.empty()) hp->first = "127.0.0.1";
  // Lookup gets the deadline and token, so they bound the name resolution.
  auto addrs = Lookup(hp->first, hp->second, sys::Kind::Datagram, deadline, tok);
  if (!addrs) return Fail(Wrap("dial udp", addrs.error()));
  const sys::SockAddr& addr = addrs->front();
  auto opError = [&](const Error& cause) { return Fail(Wrap("dial udp " + sys::Format(addr), cause)); };
  auto h = sys::Open(addr, sys::Kind::Datagram);
  if (!h) return opError(h.error());
  auto impl = std::make_unique<UdpConn::Impl>(*h);
  // Connecting a datagram socket only records the peer; it never waits.
  if (sys::Status st = sys::Connect(*h, addr); st.code != sys::Status::Ok) {
    // A non-Ok status without text is reported as "would block".
    return opError(Error("connect: " + (st.text.empty() ? std::string("would block") : st.text)));
  }
  impl->remote = sys::Format(addr);
  impl->local = LocalText(*h);
  // If the local address cannot be read, the port stays 0.
  if (auto local = sys::LocalAddr(*h)) impl->port = static_cast<uint16_t>(sys::PortOf(*local));
  return std::make_unique<UdpConn>(std::move(impl));
}

Result<std::unique_ptr<UdpConn>> ListenUDP(std::string_view hostPort) {
  auto opError = [&](const Error& cause) { return Fail(Wrap("listen udp " + std::string(hostPort), cause)); };
  auto hp = SplitAddress(hostPort);
  if (!hp) return opError(hp.error());
  // With no host, as in ":0", the socket binds 0.0.0.0.
  bool wildcard = hp->first.empty();
  auto addrs = sys::Resolve(wildcard ? "0.0.0.0" : hp->first, hp->second, sys::Kind::Datagram,
                            /*numericOnly=*/false, /*passive=*/true);
  if (!addrs) return opError(Wrap("lookup " + hp->first, addrs.error()));
  // An IPv4 result is preferred; the first address is used only when there is none.
  auto pick = std::find_if(addrs->begin(), addrs->end(), sys::IsIPv4);
  const sys::SockAddr& addr = pick != addrs->end() ? *pick : addrs->front();
  auto h = sys::Open(addr, sys::Kind::Datagram);
  if (!h) return opError(h.error());
  auto impl = std::make_unique<UdpConn::Impl>(*h);
  // For a datagram socket sys::Bind also turns off the report of bounced datagrams before binding.
  if (sys::Status st = sys::Bind(*h, addr, sys::Kind::Datagram); st.code != sys::Status::Ok) {
    return opError(Error("bind: " + st.text));
  }
  // Read back after bind, so a requested port 0 reports the port the system chose.
  auto local = sys::LocalAddr(*h);
  if (!local) return opError(local.error());
  impl->local = sys::Format(*local);
  impl->port = static_cast<uint16_t>(sys::PortOf(*local));
  return std::make_unique<UdpConn>(std::move(impl));
}

}  // namespace quarlo::net
