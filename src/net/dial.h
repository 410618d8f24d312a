// TCP connections with time limits that also wake on a cancellation token.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "base/token.h"

namespace quarlo::net {

class TcpConn {
 public:
  ~TcpConn();
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  // Each call waits at most `timeout` and no longer than `tok` lives.
  Error WriteAll(std::string_view data, Duration timeout, const Token& tok = Token());
  // Reads what is available (at least one byte); an empty result means the
  // peer closed the connection.
  Result<std::string> ReadSome(size_t max, Duration timeout, const Token& tok = Token());
  void Close();

  struct Impl;
  explicit TcpConn(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// Dials "host:port" ("[v6]:port" for IPv6 literals; names are resolved).
// Fails when `timeout` passes or `tok` ends first.
Result<std::unique_ptr<TcpConn>> DialTCP(std::string_view hostPort, Duration timeout,
                                         const Token& tok = Token());

// "host:port", bracketing IPv6 literals.
std::string JoinHostPort(std::string_view host, std::string_view port);
// Splits "host:port" / "[v6]:port"; the host comes back without brackets.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostPort);

}  // namespace quarlo::net
