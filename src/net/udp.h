// UDP sockets with time limits and tokens: a connected one for talking to a
// single server (a DNS query), an unconnected one for serving (loopback
// test servers).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "base/token.h"
#include "net/dial.h"

namespace quarlo::net {

struct Datagram {
  std::string data;
  std::string from;  // "127.0.0.1:5353", "[::1]:5353"
};

class UdpConn {
 public:
  ~UdpConn();
  UdpConn(const UdpConn&) = delete;
  UdpConn& operator=(const UdpConn&) = delete;

  // Connected sockets (DialUDP): one datagram to / from the dialled peer.
  // Receive cuts a longer datagram to `max` bytes. A peer port with nothing
  // behind it may show up as "connection refused" on a later call.
  Error Send(std::string_view datagram, Duration timeout, const Token& tok = Token());
  Result<std::string> Receive(size_t max, Duration timeout, const Token& tok = Token());

  // Unconnected sockets (ListenUDP). `to` is a literal "ip:port".
  Error SendTo(std::string_view datagram, std::string_view to, Duration timeout,
               const Token& tok = Token());
  Result<Datagram> ReceiveFrom(size_t max, Duration timeout, const Token& tok = Token());

  // Safe from any thread; a waiting call then fails with ErrClosed.
  void Close();

  std::string LocalAddr() const;
  std::string RemoteAddr() const;  // "" for an unconnected socket
  uint16_t Port() const;           // the local port

  struct Impl;
  explicit UdpConn(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// A UDP socket connected to "host:port" (names are resolved; the first
// address is used). `timeout` and `tok` bound the name lookup.
Result<std::unique_ptr<UdpConn>> DialUDP(std::string_view hostPort, Duration timeout,
                                         const Token& tok = Token());

// A UDP socket bound to "host:port" ("127.0.0.1:0" for a free port).
Result<std::unique_ptr<UdpConn>> ListenUDP(std::string_view hostPort);

}  // namespace quarlo::net
