// TCP connections with time limits that also wake on a cancellation token.
//
// Errors read like "dial tcp 127.0.0.1:9: connect: connection refused",
// "dial tcp 127.0.0.1:9: i/o timeout" or
// "read tcp 127.0.0.1:50123->127.0.0.1:8080: i/o timeout", with the same
// words on every OS. An ended token gives its own error wrapped
// (Is(err, ErrCanceled)); a time limit that ran out gives ErrTimeout. A
// time limit of zero or less still takes what is ready at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/duration.h"
#include "base/error.h"
#include "base/token.h"

namespace quarlo::net {

extern const Error ErrTimeout;  // "i/o timeout": a call's own time limit ran out
extern const Error ErrClosed;   // "use of closed network connection"

class TcpConn {
 public:
  ~TcpConn();
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  // Each call waits at most `timeout` and no longer than `tok` lives.
  Error WriteAll(std::string_view data, Duration timeout, const Token& tok = Token());
  // Reads what is available (at least one byte, at most `max`); an empty
  // result means the peer closed the connection.
  Result<std::string> ReadSome(size_t max, Duration timeout, const Token& tok = Token());
  // Safe from any thread, also while another thread waits in a read or a
  // write; that call then fails with ErrClosed.
  void Close();

  std::string LocalAddr() const;   // "127.0.0.1:50123"
  std::string RemoteAddr() const;  // "127.0.0.1:8080", "[::1]:8080"

  struct Impl;
  explicit TcpConn(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// Dials "host:port" ("[v6]:port" for IPv6 literals; names are resolved, and
// each address is tried in turn). Fails when `timeout` passes or `tok` ends
// first; the lookup of a name counts towards both.
Result<std::unique_ptr<TcpConn>> DialTCP(std::string_view hostPort, Duration timeout,
                                         const Token& tok = Token());

// "host:port", bracketing IPv6 literals.
std::string JoinHostPort(std::string_view host, std::string_view port);
// Splits "host:port" / "[v6]:port"; the host comes back without brackets.
// Errors read "address x: missing port in address".
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostPort);

}  // namespace quarlo::net
