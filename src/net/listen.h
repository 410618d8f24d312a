// A TCP listener: loopback servers in tests, and the way to find a free
// local port (listen on "127.0.0.1:0", read Port(), close).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "base/token.h"
#include "net/dial.h"

namespace quarlo::net {

class TcpListener {
 public:
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // The port actually bound (the system's choice after port 0).
  uint16_t Port() const;
  // "127.0.0.1:41234", "[::1]:41234": ready to hand to DialTCP.
  std::string Addr() const;

  // Waits at most `timeout`, and no longer than `tok` lives, for the next
  // connection. Errors read "accept tcp 127.0.0.1:41234: i/o timeout".
  Result<std::unique_ptr<TcpConn>> Accept(Duration timeout, const Token& tok = Token());
  // Safe from any thread; a waiting Accept then fails with ErrClosed.
  void Close();

  struct Impl;
  explicit TcpListener(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

inline constexpr int kDefaultBacklog = 128;

// Listens on "host:port" ("127.0.0.1:0", "[::1]:0"; an empty host means
// every local address). Only literal addresses and "localhost" are meant
// here. Errors read "listen tcp 127.0.0.1:80: bind: address already in use".
Result<std::unique_ptr<TcpListener>> ListenTCP(std::string_view hostPort, int backlog = kDefaultBacklog);

}  // namespace quarlo::net
