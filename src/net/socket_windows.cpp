/*
 * Implements the sys socket calls on Winsock. Address resolution and formatting are shared with
 * the bsd helpers, and each Winsock error becomes either WouldBlock or a Failed status whose text
 * comes from WsaText. Open and Accept switch every socket they make to non-blocking and
 * non-inheritable, so callers drive I/O as try, then Poll, then retry. A connect started by
 * Connect shows in Poll as writable or exceptional, and ConnectResult then reads its outcome. The
 * waker is a loopback datagram socket connected to itself: RingWaker writes a byte, Poll watches
 * it beside the socket and reports woken, and DrainWaker empties it.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <windows.h>

#include <climits>
#include <cstring>
#include <string_view>
#include <mutex>

#include "net/socket.h"
#include "net/socket_bsd.h"

namespace quarlo::net::sys {
namespace {

// The raw buffer must hold any address family, because LocalAddr, PeerAddr and RecvFrom pass its
// full size to Winsock as the room available.
static_assert(sizeof(SockAddr::raw) >= sizeof(sockaddr_storage));

// Winsock is started once per process and never stopped: sockets may live
// until the very end.
void Startup() {
  static std::once_flag once;
  // call_once makes concurrent first callers wait for a single WSAStartup that asks for version
  // 2.2.
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

// The same words as on Linux for the errors callers look at, so that the
// failure texts and their classification do not depend on the OS.
std::string WsaText(int err) {
  switch (err) {
    case WSAECONNREFUSED: return "connection refused";
    case WSAECONNRESET: return "connection reset by peer";
    case WSAECONNABORTED: return "software caused connection abort";
    case WSAENETUNREACH: return "network is unreachable";
    case WSAEHOSTUNREACH: return "no route to host";
    case WSAENETDOWN: return "network is down";
    case WSAEHOSTDOWN: return "host is down";
    case WSAETIMEDOUT: return "connection timed out";
    case WSAEADDRINUSE: return "address already in use";
    case WSAEADDRNOTAVAIL: return "cannot assign requested address";
    case WSAEACCES: return "permission denied";
    case WSAENOTCONN: return "transport endpoint is not connected";
    case WSAESHUTDOWN: return "cannot send after transport endpoint shutdown";
    case WSAEAFNOSUPPORT: return "address family not supported by protocol";
    case WSAEMFILE: return "too many open files";
    case WSAENOBUFS: return "no buffer space available";
    case WSAEINVAL: return "invalid argument";
    case WSAENOTSOCK: return "socket operation on non-socket";
    case WSAEMSGSIZE: return "message too long";
    case WSANOTINITIALISED: return "winsock is not initialised";
    default: break;
  }
  // The buffer is zeroed so that when FormatMessageA writes nothing, n is 0 and the fallback below
  // applies.
  char buf[256] = {};
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           static_cast<DWORD>(err), 0, buf, sizeof buf, nullptr);
  std::string text(buf, n);
  // System messages end in a period and a line break, so "text.\r\n" is trimmed to "text",
  // matching the style of the fixed texts above.
  while (!text.empty() && std::string_view("\r\n .").find(text.back()) != std::string_view::npos) {
    text.pop_back();
  }
  // When the system has no text for the code, the text is "winsock error " followed by the number.
  if (text.empty()) return "winsock error " + std::to_string(err);
  return text;
}

// Every non-retryable failure below goes through this, so its text is the same as WsaText gives.
Status Failed(int err) { return Status{Status::Failed, WsaText(err)}; }

SOCKET Sock(Handle h) { return static_cast<SOCKET>(h); }

using bsd::Sa;
using bsd::SockType;

// Name lookup errors: both the not-found code and the no-data code read as "no such host", and all
// others fall back to WsaText.
std::string GaiText(int rc) {
  switch (rc) {
    case WSAHOST_NOT_FOUND:
    case WSANO_DATA:
      return "no such host";
    case WSATRY_AGAIN:
      return "temporary failure in name resolution";
    default:
      return WsaText(rc);
  }
}

// Scope ids are printed as their number.
std::string ZoneText(unsigned long index) { return std::to_string(index); }

// Winsock lengths are int, so a buffer larger than INT_MAX is cut to INT_MAX; a single call then
// handles at most that many bytes and reports the count through *n.
int ClampLen(size_t len) { return len > INT_MAX ? INT_MAX : static_cast<int>(len); }

// Non-blocking and not inherited by child processes (the engine must not
// hold our sockets open).
bool Prepare(SOCKET s) {
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  u_long on = 1;
  // Only the switch to non-blocking decides the result.
  return ioctlsocket(s, FIONBIO, &on) == 0;
}

}  // namespace

// Starts Winsock before the lookup and turns the two flags into getaddrinfo's AI_NUMERICHOST and
// AI_PASSIVE for the shared bsd::Resolve, which gets GaiText for its error texts.
Result<std::vector<SockAddr>> Resolve(const std::string& host, const std::string& port, Kind kind,
                                      bool numericOnly, bool passive) {
  Startup();
  int flags = (numericOnly ? AI_NUMERICHOST : 0) | (passive ? AI_PASSIVE : 0);
  return bsd::Resolve(host, port, kind, flags, GaiText);
}

std::string Format(const SockAddr& a) { return bsd::Format(a, ZoneText); }
int PortOf(const SockAddr& a) { return bsd::PortOf(a); }
bool IsIPv4(const SockAddr& a) { return bsd::IsIPv4(a); }

// The family comes from `like`, so an IPv6 address gives an IPv6 socket. When Prepare fails the
// socket is closed before returning, so no handle is left open.
Result<Handle> Open(const SockAddr& like, Kind kind) {
  Startup();
  SOCKET s = ::socket(Sa(like)->sa_family, SockType(kind), 0);
  if (s == INVALID_SOCKET) return Fail("socket: " + WsaText(WSAGetLastError()));
  if (!Prepare(s)) {
    int err = WSAGetLastError();
    closesocket(s);
    return Fail("socket: " + WsaText(err));
  }
  return static_cast<Handle>(s);
}

Status Connect(Handle h, const SockAddr& a) {
  if (::connect(Sock(h), Sa(a), a.len) == 0) return Status::Success();
  int err = WSAGetLastError();
  // On a non-blocking socket connect normally stops with WSAEWOULDBLOCK; that is WouldBlock, after
  // which the caller polls for write and asks ConnectResult.
  if (err == WSAEWOULDBLOCK || err == WSAEINPROGRESS) return Status{Status::WouldBlock, {}};
  return Failed(err);
}

Status ConnectResult(Handle h) {
  int err = 0;
  int len = sizeof err;
  // SO_ERROR holds the pending connect error, and 0 once the connect has succeeded.
  if (getsockopt(Sock(h), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) {
    return Failed(WSAGetLastError());
  }
  return err == 0 ? Status::Success() : Failed(err);
}

Status Bind(Handle h, const SockAddr& a, Kind kind) {
  if (kind == Kind::Stream) {
    // No other program may bind the same port beside us.
    BOOL on = TRUE;
    setsockopt(Sock(h), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
  } else {
    // Without this a datagram that bounced (ICMP port unreachable) makes the
    // next receive on an unconnected socket fail instead of waiting.
    BOOL off = FALSE;
    DWORD bytes = 0;
    WSAIoctl(Sock(h), SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &bytes, nullptr, nullptr);
  }
  if (::bind(Sock(h), Sa(a), a.len) != 0) return Failed(WSAGetLastError());
  return Status::Success();
}

Status Listen(Handle h, int backlog) {
  if (::listen(Sock(h), backlog) != 0) return Failed(WSAGetLastError());
  return Status::Success();
}

Status Accept(Handle h, Handle* out) {
  // No address buffer is passed; the peer can be read later with PeerAddr.
  SOCKET s = ::accept(Sock(h), nullptr, nullptr);
  if (s == INVALID_SOCKET) {
    int err = WSAGetLastError();
    // A connection reset before we took it: wait for the next one.
    if (err == WSAEWOULDBLOCK || err == WSAECONNRESET || err == WSAEINTR) {
      return Status{Status::WouldBlock, {}};
    }
    return Failed(err);
  }
  if (!Prepare(s)) {
    int err = WSAGetLastError();
    closesocket(s);
    return Failed(err);
  }
  *out = static_cast<Handle>(s);
  return Status::Success();
}

Result<SockAddr> LocalAddr(Handle h) {
  SockAddr a;
  // len goes in as the room in raw and comes back as the real address length, stored in a.len.
  int len = sizeof a.raw;
  if (getsockname(Sock(h), Sa(a), &len) != 0) return Fail(WsaText(WSAGetLastError()));
  a.len = len;
  return a;
}

Result<SockAddr> PeerAddr(Handle h) {
  SockAddr a;
  int len = sizeof a.raw;
  if (getpeername(Sock(h), Sa(a), &len) != 0) return Fail(WsaText(WSAGetLastError()));
  a.len = len;
  return a;
}

Status Send(Handle h, const char* data, size_t len, size_t* n) {
  // Success means at least part was sent: *n may be below len, notably when len exceeds INT_MAX.
  // *n is written only on success.
  int rc = ::send(Sock(h), data, ClampLen(len), 0);
  if (rc != SOCKET_ERROR) {
    *n = static_cast<size_t>(rc);
    return Status::Success();
  }
  int err = WSAGetLastError();
  if (err == WSAEWOULDBLOCK || err == WSAEINTR) return Status{Status::WouldBlock, {}};
  return Failed(err);
}

Status Recv(Handle h, char* data, size_t len, size_t* n) {
  int rc = ::recv(Sock(h), data, ClampLen(len), 0);
  if (rc != SOCKET_ERROR) {
    *n = static_cast<size_t>(rc);
    return Status::Success();
  }
  int err = WSAGetLastError();
  if (err == WSAEWOULDBLOCK || err == WSAEINTR) return Status{Status::WouldBlock, {}};
  if (err == WSAEMSGSIZE) {  // a datagram cut to the buffer, as on Linux
    *n = static_cast<size_t>(ClampLen(len));
    return Status::Success();
  }
  return Failed(err);
}

Status SendTo(Handle h, const char* data, size_t len, const SockAddr& to, size_t* n) {
  int rc = ::sendto(Sock(h), data, ClampLen(len), 0, Sa(to), to.len);
  if (rc != SOCKET_ERROR) {
    *n = static_cast<size_t>(rc);
    return Status::Success();
  }
  int err = WSAGetLastError();
  if (err == WSAEWOULDBLOCK || err == WSAEINTR) return Status{Status::WouldBlock, {}};
  return Failed(err);
}

Status RecvFrom(Handle h, char* data, size_t len, size_t* n, SockAddr* from) {
  // alen starts as the full room; Winsock writes back the sender's address length, which becomes
  // from->len.
  int alen = sizeof from->raw;
  int rc = ::recvfrom(Sock(h), data, ClampLen(len), 0, Sa(*from), &alen);
  if (rc != SOCKET_ERROR) {
    *n = static_cast<size_t>(rc);
    from->len = alen;
    return Status::Success();
  }
  int err = WSAGetLastError();
  if (err == WSAEWOULDBLOCK || err == WSAEINTR) return Status{Status::WouldBlock, {}};
  if (err == WSAEMSGSIZE) {
    *n = static_cast<size_t>(ClampLen(len));
    from->len = alen;
    return Status::Success();
  }
  return Failed(err);
}

Status Poll(Handle h, Dir dir, Duration wait, Handle wake, bool* woken) {
  // select rather than WSAPoll: WSAPoll misses failed connects on many
  // Windows versions; a failed connect shows up in the exception set.
  fd_set rd, wr, ex;
  // For Read the socket joins the read set; for Write it joins both the write and exception sets,
  // so a failed connect also ends the wait. The wake handle, when given, is always watched for
  // reading.
  FD_ZERO(&rd);
  FD_ZERO(&wr);
  FD_ZERO(&ex);
  if (dir == Dir::Read) {
    FD_SET(Sock(h), &rd);
  } else {
    FD_SET(Sock(h), &wr);
    FD_SET(Sock(h), &ex);
  }
  if (wake != kInvalid) FD_SET(Sock(wake), &rd);
  // timeval's seconds are a 32-bit long here: a day at most per call.
  constexpr int64_t kMaxUs = int64_t{86400} * 1000000;
  // Rounded up, so a positive wait under a microsecond still waits 1 µs instead of returning at
  // once. Negatives become 0 and anything longer is cut to a day. Example: 1.5 s gives 1500000 µs,
  // so tv_sec 1 and tv_usec 500000.
  auto us = std::chrono::ceil<std::chrono::microseconds>(wait).count();
  if (us < 0) us = 0;
  if (us > kMaxUs) us = kMaxUs;
  timeval tv;
  tv.tv_sec = static_cast<long>(us / 1000000);
  tv.tv_usec = static_cast<long>(us % 1000000);
  // Winsock ignores select's first argument, so 0 is passed.
  int rc = ::select(0, &rd, &wr, &ex, &tv);
  // woken is set even when the socket is also ready, so a caller can handle both in one pass.
  if (woken) *woken = rc > 0 && wake != kInvalid && FD_ISSET(Sock(wake), &rd);
  if (rc > 0 && (FD_ISSET(Sock(h), &rd) || FD_ISSET(Sock(h), &wr) || FD_ISSET(Sock(h), &ex))) {
    return Status::Success();
  }
  // rc 0 is a timeout, and rc above 0 with only the waker set means the socket is not ready; both
  // are WouldBlock.
  if (rc >= 0) return Status{Status::WouldBlock, {}};
  int err = WSAGetLastError();
  if (err == WSAEINTR) return Status{Status::WouldBlock, {}};
  return Failed(err);
}

Result<Handle> OpenWaker() {
  // A datagram socket on the loopback address that sends to itself: select
  // can wait on it beside the socket, which an event object cannot.
  Startup();
  SOCKET s = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (s == INVALID_SOCKET) return Fail("waker socket: " + WsaText(WSAGetLastError()));
  // The zeroed port lets the system choose a free one. getsockname reads it back so that connect
  // can target the socket itself.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  u_long nonBlocking = 1;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::connect(s, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
    int err = WSAGetLastError();
    closesocket(s);
    return Fail("waker socket: " + WsaText(err));
  }
  return static_cast<Handle>(s);
}

void RingWaker(Handle w) {
  // A full buffer still holds a ring that has not been taken back.
  const char one = 1;
  ::send(Sock(w), &one, 1, 0);
}

void DrainWaker(Handle w) {
  char buf[64];
  // The socket is non-blocking, so recv fails once the queue is empty instead of waiting, and one
  // call takes every pending ring.
  while (::recv(Sock(w), buf, sizeof buf, 0) > 0) {
  }
}

void CloseWaker(Handle w) { ::closesocket(Sock(w)); }

void Close(Handle h) { ::closesocket(Sock(h)); }

}  // namespace quarlo::net::sys
