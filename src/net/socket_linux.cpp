/*
 * Implements the sys socket seam on Linux with POSIX sockets, poll and eventfd. Sockets are
 * created non-blocking and close-on-exec, and calls interrupted by a signal are retried. EAGAIN
 * becomes Status::WouldBlock, and other errno values become Failed with lower-cased C library
 * text. Poll watches the socket and, optionally, an eventfd waker, so another thread can end a
 * wait by ringing it.
 */
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>

#include "net/socket.h"
#include "net/socket_bsd.h"

namespace quarlo::net::sys {
namespace {

static_assert(sizeof(SockAddr::raw) >= sizeof(sockaddr_storage));

// The C library's texts with a lower-case first letter, the way network
// errors read everywhere in the program ("connection refused").
std::string LowerFirst(std::string text) {
  // A capital second letter marks an acronym, so the text stays as it is. "Connection refused"
  // becomes "connection refused", and empty text comes back unchanged.
  bool acronym = text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z';
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !acronym) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

std::string ErrnoText(int err) {
  char buf[256];
  // The GNU strerror_r returns the text to use, which may be a static string rather than buf.
  return LowerFirst(strerror_r(err, buf, sizeof buf));
}

Status Failed(int err) { return Status{Status::Failed, ErrnoText(err)}; }

bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

using bsd::Sa;
using bsd::SockType;

std::string GaiText(int rc) {
  switch (rc) {
    case EAI_NONAME:
    case EAI_NODATA:
      return "no such host";
    case EAI_AGAIN:
      return "temporary failure in name resolution";
    case EAI_SYSTEM:
      // EAI_SYSTEM means the cause is in errno rather than in the code.
      return ErrnoText(errno);
    default:
      return LowerFirst(gai_strerror(rc));
  }
}

// Interface names where the system knows them ("fe80::1%eth0").
std::string ZoneText(uint32_t index) {
  char name[IF_NAMESIZE] = {};
  // An unknown index falls back to its decimal number, as in "fe80::1%3".
  return if_indextoname(index, name) ? name : std::to_string(index);
}

}  // namespace

Result<std::vector<SockAddr>> Resolve(const std::string& host, const std::string& port, Kind kind,
                                      bool numericOnly, bool passive) {
  // AI_NUMERICSERV is always set, so the port must be digits, never a service name. numericOnly
  // adds AI_NUMERICHOST, so a name fails at once instead of reaching the resolver.
  int flags = AI_NUMERICSERV | (numericOnly ? AI_NUMERICHOST : 0) | (passive ? AI_PASSIVE : 0);
  return bsd::Resolve(host, port, kind, flags, GaiText);
}

std::string Format(const SockAddr& a) { return bsd::Format(a, ZoneText); }
int PortOf(const SockAddr& a) { return bsd::PortOf(a); }
bool IsIPv4(const SockAddr& a) { return bsd::IsIPv4(a); }

Result<Handle> Open(const SockAddr& like, Kind kind) {
  // Setting both flags in socket() itself leaves no moment where the descriptor blocks or could
  // pass into an exec'd child.
  int fd = ::socket(Sa(like)->sa_family, SockType(kind) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail("socket: " + ErrnoText(errno));
  return static_cast<Handle>(fd);
}

Status Connect(Handle h, const SockAddr& a) {
  if (::connect(static_cast<int>(h), Sa(a), static_cast<socklen_t>(a.len)) == 0) return Status::Success();
  // An interrupted connect goes on in the background, like one in progress.
  if (errno == EINPROGRESS || errno == EINTR) return Status{Status::WouldBlock, {}};
  return Failed(errno);
}

Status ConnectResult(Handle h) {
  int err = 0;
  socklen_t len = sizeof err;
  // SO_ERROR holds the finished connect's outcome: zero means connected, otherwise it is the
  // connect's errno.
  if (getsockopt(static_cast<int>(h), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return Failed(errno);
  return err == 0 ? Status::Success() : Failed(err);
}

Status Bind(Handle h, const SockAddr& a, Kind kind) {
  if (kind == Kind::Stream) {
    // Lets a restarted server take its port back from TIME_WAIT leftovers.
    int on = 1;
    // The result is ignored; a failure only leaves the default reuse behaviour.
    setsockopt(static_cast<int>(h), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  if (::bind(static_cast<int>(h), Sa(a), static_cast<socklen_t>(a.len)) != 0) return Failed(errno);
  return Status::Success();
}

Status Listen(Handle h, int backlog) {
  if (::listen(static_cast<int>(h), backlog) != 0) return Failed(errno);
  return Status::Success();
}

Status Accept(Handle h, Handle* out) {
  for (;;) {
    int fd = ::accept4(static_cast<int>(h), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      *out = fd;
      return Status::Success();
    }
    if (errno == EINTR) continue;
    // A connection that was reset before we took it: wait for the next.
    if (WouldBlock(errno) || errno == ECONNABORTED) return Status{Status::WouldBlock, {}};
    return Failed(errno);
  }
}

Result<SockAddr> LocalAddr(Handle h) {
  SockAddr a;
  socklen_t len = sizeof a.raw;
  if (getsockname(static_cast<int>(h), Sa(a), &len) != 0) return Fail(ErrnoText(errno));
  a.len = static_cast<int>(len);
  return a;
}

Result<SockAddr> PeerAddr(Handle h) {
  SockAddr a;
  socklen_t len = sizeof a.raw;
  if (getpeername(static_cast<int>(h), Sa(a), &len) != 0) return Fail(ErrnoText(errno));
  a.len = static_cast<int>(len);
  return a;
}

Status Send(Handle h, const char* data, size_t len, size_t* n) {
  for (;;) {
    // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE. A
    // partial send shows as *n below len.
    ssize_t rc = ::send(static_cast<int>(h), data, len, MSG_NOSIGNAL);
    if (rc >= 0) {
      *n = static_cast<size_t>(rc);
      return Status::Success();
    }
    if (errno == EINTR) continue;
    if (WouldBlock(errno)) return Status{Status::WouldBlock, {}};
    return Failed(errno);
  }
}

Status Recv(Handle h, char* data, size_t len, size_t* n) {
  for (;;) {
    ssize_t rc = ::recv(static_cast<int>(h), data, len, 0);
    if (rc >= 0) {
      *n = static_cast<size_t>(rc);
      return Status::Success();
    }
    if (errno == EINTR) continue;
    if (WouldBlock(errno)) return Status{Status::WouldBlock, {}};
    return Failed(errno);
  }
}

Status SendTo(Handle h, const char* data, size_t len, const SockAddr& to, size_t* n) {
  for (;;) {
    ssize_t rc =
        ::sendto(static_cast<int>(h), data, len, MSG_NOSIGNAL, Sa(to), static_cast<socklen_t>(to.len));
    if (rc >= 0) {
      *n = static_cast<size_t>(rc);
      return Status::Success();
    }
    if (errno == EINTR) continue;
    if (WouldBlock(errno)) return Status{Status::WouldBlock, {}};
    return Failed(errno);
  }
}

Status RecvFrom(Handle h, char* data, size_t len, size_t* n, SockAddr* from) {
  for (;;) {
    // Reset on each pass because recvfrom overwrites alen with the address's size.
    socklen_t alen = sizeof from->raw;
    ssize_t rc = ::recvfrom(static_cast<int>(h), data, len, 0, Sa(*from), &alen);
    if (rc >= 0) {
      *n = static_cast<size_t>(rc);
      from->len = static_cast<int>(alen);
      return Status::Success();
    }
    if (errno == EINTR) continue;
    if (WouldBlock(errno)) return Status{Status::WouldBlock, {}};
    return Failed(errno);
  }
}

Status Poll(Handle h, Dir dir, Duration wait, Handle wake, bool* woken) {
  pollfd p[2]{};
  p[0].fd = static_cast<int>(h);
  p[0].events = dir == Dir::Read ? POLLIN : POLLOUT;
  nfds_t n = 1;
  if (wake != kInvalid) {
    p[1].fd = static_cast<int>(wake);
    p[1].events = POLLIN;
    n = 2;
  }
  // Round up so that a sub-millisecond rest does not turn into a busy loop.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
  // A non-positive wait polls without blocking, and a huge wait is capped at INT_MAX ms because
  // poll takes an int. For example, 0.3 ms rounds up to 1 ms.
  int timeout = ms <= 0 ? 0 : ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
  int rc = ::poll(p, n, timeout);
  // The waker may fire together with the socket, so *woken is set even when the socket is ready.
  if (woken) *woken = rc > 0 && n == 2 && p[1].revents != 0;
  // Any revents counts, so POLLERR and POLLHUP end the wait and the next call reports the error.
  if (rc > 0 && p[0].revents != 0) return Status::Success();
  // A timeout (rc == 0), a ring of the waker alone, or a signal all return WouldBlock, and the
  // caller's loop works out its wait again.
  if (rc >= 0 || errno == EINTR) return Status{Status::WouldBlock, {}};
  return Failed(errno);
}

Result<Handle> OpenWaker() {
  // The counter starts at zero. The descriptor is non-blocking, so draining an unrung waker
  // returns at once instead of hanging.
  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return Fail("eventfd: " + ErrnoText(errno));
  return static_cast<Handle>(fd);
}

// Adds one to the counter; poll sees the eventfd readable while the counter is non-zero.
void RingWaker(Handle w) {
  uint64_t one = 1;
  // A full counter is still a ring that has not been taken back.
  [[maybe_unused]] ssize_t n = ::write(static_cast<int>(w), &one, sizeof one);
}

void DrainWaker(Handle w) {
  uint64_t count = 0;
  // One read returns the whole count and resets it to zero, taking back every ring. On an unrung
  // waker the read fails with EAGAIN, which is ignored.
  [[maybe_unused]] ssize_t n = ::read(static_cast<int>(w), &count, sizeof count);
}

void CloseWaker(Handle w) { ::close(static_cast<int>(w)); }

void Close(Handle h) { ::close(static_cast<int>(h)); }

}  // namespace quarlo::net::sys
