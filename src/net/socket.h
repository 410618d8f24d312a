// Internal to net/: the thin OS seam under TCP and UDP (socket_linux.cpp,
// socket_windows.cpp) and the portable pieces every connection shares.
// Sockets are always non-blocking; waiting happens in WaitReady, which
// also watches the caller's deadline and token.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/token.h"
#include "net/dial.h"

namespace quarlo::net {
namespace sys {

using Handle = std::intptr_t;  // a file descriptor, or a SOCKET on Windows
inline constexpr Handle kInvalid = -1;

enum class Kind { Stream, Datagram };
enum class Dir { Read, Write };

// A socket address in the OS's own layout (sockaddr_storage sized).
struct SockAddr {
  alignas(8) unsigned char raw[128] = {};
  int len = 0;
};

// Outcome of one non-blocking call. `text` says what failed, in the same
// lower-case words on every OS ("connection refused").
struct Status {
  enum Code { Ok, WouldBlock, Failed };
  Code code = Ok;
  std::string text;
  static Status Success() { return {}; }
};

// getaddrinfo. `numericOnly` never touches a resolver; `passive` is for
// binding. Errors read "no such host" and the like.
Result<std::vector<SockAddr>> Resolve(const std::string& host, const std::string& port, Kind kind,
                                      bool numericOnly, bool passive);
std::string Format(const SockAddr& a);  // "1.2.3.4:80", "[::1]:80"
int PortOf(const SockAddr& a);
bool IsIPv4(const SockAddr& a);

// A new non-blocking, non-inheritable socket of `like`'s family.
Result<Handle> Open(const SockAddr& like, Kind kind);
// WouldBlock means the connection is under way: wait for Write, then ask
// ConnectResult.
Status Connect(Handle h, const SockAddr& a);
Status ConnectResult(Handle h);
Status Bind(Handle h, const SockAddr& a, Kind kind);
Status Listen(Handle h, int backlog);
Status Accept(Handle h, Handle* out);  // `out` is non-blocking too
Result<SockAddr> LocalAddr(Handle h);
Result<SockAddr> PeerAddr(Handle h);
Status Send(Handle h, const char* data, size_t len, size_t* n);
// *n == 0 on a stream means the peer closed it.
Status Recv(Handle h, char* data, size_t len, size_t* n);
Status SendTo(Handle h, const char* data, size_t len, const SockAddr& to, size_t* n);
Status RecvFrom(Handle h, char* data, size_t len, size_t* n, SockAddr* from);
// Waits at most `wait` for `h` to become ready (a pending error counts as
// ready), or for the waker `wake` (kInvalid: none) to be rung. WouldBlock
// means `h` is not ready: the time ran out, or *woken says the waker rang.
Status Poll(Handle h, Dir dir, Duration wait, Handle wake = kInvalid, bool* woken = nullptr);

// A waker ends a Poll from another thread without touching the socket: an
// event counter on Linux, a loopback datagram socket connected to itself on
// Windows. Ringing is cheap and never blocks; Drain takes back every ring.
Result<Handle> OpenWaker();
void RingWaker(Handle w);
void DrainWaker(Handle w);
void CloseWaker(Handle w);
void Close(Handle h);

}  // namespace sys

// An open socket shared by the calls that use it: Close() may come from any
// thread while another one waits in a read; the handle is released only
// after its last user has let go, and waiting users notice within a slice.
class Socket {
 public:
  explicit Socket(sys::Handle h) : h_(h) {}
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Marks a use of the handle; kInvalid once the socket is closed. Every
  // successful Acquire is paired with Release.
  sys::Handle Acquire();
  void Release();
  void Close();
  bool Closed() const;

  // A wait on the handle registers its waker here; Close() rings it, so the
  // wait ends at once instead of at its next look.
  void AddWaiter(sys::Handle waker);
  void RemoveWaiter(sys::Handle waker);

  // RAII use of the handle.
  class Use {
   public:
    explicit Use(Socket& s) : s_(s), h_(s.Acquire()) {}
    ~Use() {
      if (h_ != sys::kInvalid) s_.Release();
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    explicit operator bool() const { return h_ != sys::kInvalid; }
    sys::Handle get() const { return h_; }

   private:
    Socket& s_;
    sys::Handle h_;
  };

 private:
  mutable std::mutex mu;
  sys::Handle h_;
  int users_ = 0;
  bool closed_ = false;
  std::vector<sys::Handle> waiters_;
};

struct TcpConn::Impl {
  Impl(sys::Handle h, std::string localAddr, std::string remoteAddr)
      : sock(h), local(std::move(localAddr)), remote(std::move(remoteAddr)) {}
  Socket sock;
  std::string local;   // "127.0.0.1:50123"
  std::string remote;  // "127.0.0.1:8080"
};

// Local and remote address of a connected socket, "?" when unknown.
std::string LocalText(sys::Handle h);
std::string PeerText(sys::Handle h);

// Waits until `h` is ready for `dir`. Fails with ErrTimeout once `deadline`
// passes, with the token's error once `tok` ends, with ErrClosed once `s`
// is closed, or with the OS's error.
Error WaitReady(Socket& s, sys::Handle h, sys::Dir dir, SteadyClock::time_point deadline,
                const Token& tok);

// now + timeout without overflowing on huge timeouts.
SteadyClock::time_point DeadlineAfter(Duration timeout);

// Resolves "host" and "port" (digits) for dialling. IP literals are parsed
// directly; names go through getaddrinfo on a helper task so that the wait
// still ends at `deadline` or with `tok`.
Result<std::vector<sys::SockAddr>> Lookup(const std::string& host, const std::string& port,
                                          sys::Kind kind, SteadyClock::time_point deadline,
                                          const Token& tok);

// Splits and checks "host:port" for the network calls; the port must be a
// decimal number up to 65535.
Result<std::pair<std::string, std::string>> SplitAddress(std::string_view hostPort);

}  // namespace quarlo::net
