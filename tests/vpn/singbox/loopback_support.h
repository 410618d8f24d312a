// Loopback stand-ins for the outside world of the engine tests: TCP
// targets that answer or refuse, a DNS server, a log capture and a sleep
// that records what it was asked for.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/task_group.h"
#include "base/text.h"
#include "base/token.h"
#include "net/dial.h"
#include "net/listen.h"
#include "net/udp.h"
#include "vpn/singbox/manager.h"

namespace quarlo::vpn::singbox::testing {

// A loopback TCP port that accepts (and at once closes) every connection.
class AcceptingListener {
 public:
  AcceptingListener() {
    auto l = net::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(l.has_value()) << l.error().Text();
    listener_ = std::move(*l);
    stop_ = Token::WithCancel(Token());
    tasks_.Go([this] {
      for (;;) {
        auto c = listener_->Accept(std::chrono::hours(1), stop_);
        if (!c) return;
        (*c)->Close();
      }
    });
  }
  ~AcceptingListener() {
    stop_.Cancel();
    listener_->Close();
    tasks_.Wait();
  }
  std::string Addr() const { return listener_->Addr(); }
  uint16_t Port() const { return listener_->Port(); }

 private:
  std::unique_ptr<net::TcpListener> listener_;
  Token stop_;
  TaskGroup tasks_;
};

// "127.0.0.1:<port>" of a port that was free a moment ago: connections to it
// are refused.
inline std::string RefusedAddr() {
  auto l = net::ListenTCP("127.0.0.1:0");
  EXPECT_TRUE(l.has_value());
  std::string addr = (*l)->Addr();
  (*l)->Close();
  return addr;
}

// A DNS server on one loopback port over UDP and TCP. It answers every query
// with 127.0.0.1, or with NXDOMAIN when asked to.
class FakeDNSServer {
 public:
  explicit FakeDNSServer(bool udp = true, bool tcp = true, bool nxdomain = false) : nxdomain_(nxdomain) {
    stop_ = Token::WithCancel(Token());
    // The TCP listener picks the port and UDP takes the same one. Another
    // program may hold that UDP port already: then the next free TCP port.
    std::string lastError;
    for (int attempt = 0; attempt < 20 && !tcp_; ++attempt) {
      auto l = net::ListenTCP("127.0.0.1:0");
      if (!l) {
        lastError = l.error().Text();
        continue;
      }
      if (udp) {
        auto u = net::ListenUDP((*l)->Addr());
        if (!u) {
          lastError = u.error().Text();
          continue;
        }
        udp_ = std::move(*u);
      }
      tcp_ = std::move(*l);
    }
    if (!tcp_) {
      ADD_FAILURE() << "no loopback port free for TCP and UDP: " << lastError;
      return;
    }
    addr_ = tcp_->Addr();
    if (!tcp) tcp_->Close();
    if (udp_) tasks_.Go([this] { ServeUDP(); });
    if (tcp) tasks_.Go([this] { ServeTCP(); });
  }
  ~FakeDNSServer() {
    stop_.Cancel();
    if (tcp_) tcp_->Close();
    if (udp_) udp_->Close();
    tasks_.Wait();
  }
  std::string Addr() const { return addr_; }
  int Queries() const { return queries_.load(); }

  std::string Answer(std::string_view q) {
    queries_.fetch_add(1);
    std::string a(q);
    if (a.size() < 12) return a;
    a[2] = static_cast<char>(0x81);                     // a response, recursion desired
    a[3] = static_cast<char>(nxdomain_ ? 0x83 : 0x80);  // recursion available, rcode
    if (nxdomain_) return a;
    a[7] = 1;  // one answer: the name by pointer, A, IN, TTL 60, 127.0.0.1
    a += std::string("\xC0\x0C\x00\x01\x00\x01\x00\x00\x00\x3C\x00\x04\x7F\x00\x00\x01", 16);
    return a;
  }

 private:
  void ServeUDP() {
    for (;;) {
      auto d = udp_->ReceiveFrom(4096, std::chrono::hours(1), stop_);
      if (!d) return;
      udp_->SendTo(Answer(d->data), d->from, 1s, stop_);
    }
  }
  void ServeTCP() {
    for (;;) {
      auto c = tcp_->Accept(std::chrono::hours(1), stop_);
      if (!c) return;
      std::string in;
      while (in.size() < 2 || in.size() < 2u + ((static_cast<unsigned char>(in[0]) << 8) |
                                                static_cast<unsigned char>(in[1]))) {
        auto more = (*c)->ReadSome(4096, 2s, stop_);
        if (!more || more->empty()) break;
        in += *more;
      }
      if (in.size() < 2) continue;
      std::string a = Answer(in.substr(2));
      std::string framed;
      framed += static_cast<char>(a.size() >> 8);
      framed += static_cast<char>(a.size() & 0xFF);
      (*c)->WriteAll(framed + a, 2s, stop_);
    }
  }

  bool nxdomain_;
  std::string addr_;
  std::unique_ptr<net::TcpListener> tcp_;
  std::unique_ptr<net::UdpConn> udp_;
  std::atomic<int> queries_{0};
  Token stop_;
  TaskGroup tasks_;
};

// Collects the process log's lines for one test.
class LogCapture {
 public:
  LogCapture() {
    SetLogSink([this](std::string_view line) {
      {
        std::lock_guard lock(mu);
        lines_.emplace_back(line);
      }
      changed_.notify_all();
    });
  }
  ~LogCapture() { SetLogSink(nullptr); }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu);
    return lines_;
  }
  std::vector<std::string> Matching(std::string_view needle) const {
    std::vector<std::string> out;
    for (auto& l : Lines()) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  // Waits (at most `timeout`) for `count` lines holding `needle`.
  bool WaitFor(std::string_view needle, Duration timeout = 30s, size_t count = 1) const {
    std::unique_lock lock(mu);
    return changed_.wait_for(lock, timeout, [&] {
      size_t n = 0;
      for (auto& l : lines_) {
        if (l.find(needle) != std::string::npos) ++n;
      }
      return n >= count;
    });
  }

 private:
  mutable std::mutex mu;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// Stands in for the manager's sleeps: records every delay and returns at
// once, except that delays of at least `holdFrom` wait until the token ends
// or Release() is called.
class RecordingSleep {
 public:
  SleepFunc Func() {
    return [this](const Token& tok, Duration d) {
      {
        std::lock_guard lock(mu);
        delays_.push_back(d);
      }
      if (d >= holdFrom.load()) {
        Token gate = Token::WithCancel(Token());
        {
          std::lock_guard lock(mu);
          ++holds_;
          gates_.push_back(gate);
        }
        holdsChanged_.notify_all();
        WaitAny({&tok, &released_.AsToken(), &gate});
      }
      return tok.Err();
    };
  }
  std::vector<Duration> Delays() const {
    std::lock_guard lock(mu);
    return delays_;
  }
  // The recorded delays of at least `min`, in order.
  std::vector<Duration> DelaysFrom(Duration min) const {
    std::vector<Duration> out;
    for (auto d : Delays()) {
      if (d >= min) out.push_back(d);
    }
    return out;
  }
  // Ends every hold, now and later.
  void Release() { released_.Fire(); }
  // Ends the oldest hold not yet ended this way; false when none waits.
  bool ReleaseOne() {
    std::lock_guard lock(mu);
    if (gates_.empty()) return false;
    gates_.front().Cancel();
    gates_.erase(gates_.begin());
    return true;
  }
  // Waits (at most `timeout`) until `n` sleeps have been held.
  bool WaitHolds(size_t n, Duration timeout = 30s) const {
    std::unique_lock lock(mu);
    return holdsChanged_.wait_for(lock, timeout, [&] { return holds_ >= n; });
  }

  std::atomic<Duration> holdFrom{Duration::max()};

 private:
  mutable std::mutex mu;
  std::vector<Duration> delays_;
  size_t holds_ = 0;
  std::vector<Token> gates_;  // holds not yet ended by ReleaseOne
  mutable std::condition_variable holdsChanged_;
  Signal released_;
};

}  // namespace quarlo::vpn::singbox::testing
