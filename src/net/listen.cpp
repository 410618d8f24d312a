/*
 * Opens a listening TCP socket and accepts connections on it. ListenTCP splits and resolves the
 * address, then opens, binds and listens, and stores the bound address and port in an Impl owned
 * by TcpListener. Accept holds the socket through Socket::Use, so a Close from another thread
 * cannot release the handle during the call. It alternates non-blocking accepts with WaitReady
 * under one deadline.
 */
#include "net/listen.h"

#include <algorithm>

#include "net/socket.h"

namespace quarlo::net {

struct TcpListener::Impl {
  Impl(sys::Handle h, std::string a, uint16_t p) : sock(h), addr(std::move(a)), port(p) {}
  Socket sock;
  std::string addr;
  uint16_t port;
};

TcpListener::TcpListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TcpListener::~TcpListener() = default;

uint16_t TcpListener::Port() const { return impl_->port; }

std::string TcpListener::Addr() const { return impl_->addr; }

void TcpListener::Close() { impl_->sock.Close(); }

Result<std::unique_ptr<TcpConn>> TcpListener::Accept(Duration timeout, const Token& tok) {
  // One deadline covers the whole call, so repeated wake-ups share the budget. With a timeout of
  // zero the first accept still runs, and only the wait after it fails with ErrTimeout.
  auto deadline = DeadlineAfter(timeout);
  auto opError = [&](const Error& cause) { return Fail(Wrap("accept tcp " + impl_->addr, cause)); };
  Socket::Use use(impl_->sock);
  if (!use) return opError(ErrClosed);
  for (;;) {
    if (Error err = tok.Err()) return opError(err);
    sys::Handle h = sys::kInvalid;
    sys::Status st = sys::Accept(use.get(), &h);
    if (st.code == sys::Status::Ok) {
      // The new connection's Socket takes ownership of the accepted handle.
      return std::make_unique<TcpConn>(std::make_unique<TcpConn::Impl>(h, LocalText(h), PeerText(h)));
    }
    if (st.code == sys::Status::Failed) return opError(Error(st.text));
    if (Error err = WaitReady(impl_->sock, use.get(), sys::Dir::Read, deadline, tok)) return opError(err);
  }
}

Result<std::unique_ptr<TcpListener>> ListenTCP(std::string_view hostPort, int backlog) {
  auto opError = [&](const Error& cause) {
    return Fail(Wrap("listen tcp " + std::string(hostPort), cause));
  };
  auto hp = SplitAddress(hostPort);
  if (!hp) return opError(hp.error());
  // An empty host binds the IPv4 wildcard; a missing port has already become "0" in SplitAddress.
  bool wildcard = hp->first.empty();
  auto addrs = sys::Resolve(wildcard ? "0.0.0.0" : hp->first, hp->second, sys::Kind::Stream,
                            /*numericOnly=*/false, /*passive=*/true);
  if (!addrs) return opError(Wrap("lookup " + hp->first, addrs.error()));
  // "localhost" gives both families: take IPv4, which every stack has.
  auto pick = std::find_if(addrs->begin(), addrs->end(), sys::IsIPv4);
  const sys::SockAddr& addr = pick != addrs->end() ? *pick : addrs->front();
  auto h = sys::Open(addr, sys::Kind::Stream);
  if (!h) return opError(h.error());
  // The listener owns the socket from here on, so every failure closes it.
  auto impl = std::make_unique<TcpListener::Impl>(*h, std::string(), 0);
  if (sys::Status st = sys::Bind(*h, addr, sys::Kind::Stream); st.code != sys::Status::Ok) {
    return opError(Error("bind: " + st.text));
  }
  if (sys::Status st = sys::Listen(*h, backlog); st.code != sys::Status::Ok) {
    return opError(Error("listen: " + st.text));
  }
  // Read back after Listen, so that port 0 reports the port the system chose.
  auto local = sys::LocalAddr(*h);
  if (!local) return opError(local.error());
  impl->addr = sys::Format(*local);
  impl->port = static_cast<uint16_t>(sys::PortOf(*local));
  return std::make_unique<TcpListener>(std::move(impl));
}

}  // namespace quarlo::net
