// Stand-ins for what the coordinator and the service talk to: the fake engine
// pinned in a scratch folder, the service's HTTP API on a loopback port, a
// scriptable connection manager and loopback TCP targets. Shared by the core
// and appservice tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/queue.h"
#include "fakes/mini_http_server.h"
#include "base/task_group.h"
#include "base/token.h"
#include "net/listen.h"
#include "platform/network_guard.h"
#include "platform/paths.h"
#include "platform/sha256.h"
#include "vpn/connection.h"
#include "vpn/singbox/manager.h"
#include "vpn/singbox/test_support.h"
#include "build_paths.h"

namespace quarlo::testfakes {

using namespace std::chrono_literals;

using vpn::singbox::testing::ScratchDir;

inline void WriteFile(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(platform::PathFromUTF8(path).parent_path());
  std::ofstream out(platform::PathFromUTF8(path), std::ios::binary | std::ios::trunc);
  out << data;
  ASSERT_TRUE(out.good()) << path;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(platform::PathFromUTF8(path), std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A loopback port that accepts and at once closes every connection.
class AcceptingListener {
 public:
  explicit AcceptingListener(const std::string& hostPort = "127.0.0.1:0") {
    auto l = net::ListenTCP(hostPort);
    EXPECT_TRUE(l.has_value()) << (l ? "" : l.error().Text());
    if (!l) return;
    listener_ = std::move(*l);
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
    if (listener_) listener_->Close();
    tasks_.Wait();
  }
  bool Ok() const { return listener_ != nullptr; }
  std::string Addr() const { return listener_ ? listener_->Addr() : ""; }
  int Port() const { return listener_ ? listener_->Port() : 0; }

 private:
  std::unique_ptr<net::TcpListener> listener_;
  Token stop_ = Token::WithCancel(Token());
  TaskGroup tasks_;
};

// A loopback port that was free a moment ago: connections are refused.
inline int RefusedPort() {
  auto l = net::ListenTCP("127.0.0.1:0");
  EXPECT_TRUE(l.has_value());
  int port = (*l)->Port();
  (*l)->Close();
  return port;
}

// The fake engine, copied as "sing-box" beside a pretend program with a real
// pin file, and manager options that keep every probe on loopback.
class FakeEngine {
 public:
  FakeEngine() {
    std::filesystem::path src = platform::PathFromUTF8(buildpaths::kFakeSingbox);
    std::filesystem::path exe = dir_.File("sing-box" + platform::PathToUTF8(src.extension()));
    std::filesystem::copy_file(src, exe, std::filesystem::copy_options::overwrite_existing);
    auto sum = platform::FileSHA256(platform::PathToUTF8(exe));
    EXPECT_TRUE(sum.has_value());
    WriteFile(dir_.File("sing-box.sha256"), (sum ? *sum : std::string()) + "  sing-box\n");
    Script("serve\ninterval 50\n");
  }

  // What every start of the engine does (see the fake's own description).
  void Script(const std::string& text) { WriteFile(dir_.File("fake_singbox.script"), text); }
  // One line per engine start.
  std::string StartLog() const { return ReadFile(dir_.File("fake_singbox.script.log")); }
  std::string RuntimeDir() const { return dir_.File("runtime"); }
  std::string ConfigDir() const { return dir_.File("config"); }

  vpn::singbox::ManagerOptions Options() const {
    vpn::singbox::ManagerOptions o;
    o.ProgramPath = dir_.File("quarlotun");
    o.RuntimeDir = RuntimeDir();
    o.TunCooldown = Duration::zero();
    o.RetryDelayStep = 10ms;
    o.PortWait = 5s;
    o.WarmupCheckTimeout = 300ms;
    o.ClashReadyLimit = 1s;
    o.PollInterval = 50ms;
    o.CloseBudget = 3s;
    std::string probe = probe_.Addr();
    o.Probes.RawProbe = {probe};
    o.Probes.RawProbeTimeout = 300ms;
    o.Probes.DNSServers = {"127.0.0.1:" + std::to_string(dnsPort_)};
    o.Probes.DNSConnectTimeout = 200ms;
    o.Probes.DNSLookupTimeout = 200ms;
    o.Probes.AfterDisconnect = {probe};
    o.Probes.AfterDisconnectTimeout = 300ms;
    return o;
  }

 private:
  ScratchDir dir_;
  AcceptingListener probe_;
  int dnsPort_ = RefusedPort();
};

// The service's configuration and servers APIs on 127.0.0.1. Handlers are
// swapped by tests; every request is recorded.
class FakeService {
 public:
  struct Request {
    std::string path;
    std::string query;  // as sent, without '?'
    std::string accept;
  };
  struct Answer {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  using Handler = std::function<Answer(const Request&)>;

  FakeService() {
    Error err = server_.Start("127.0.0.1:0", [this](const fakes::HttpRequest& req, net::TcpConn& conn, const Token&) {
      Request r;
      size_t q = req.path.find('?');
      r.path = req.path.substr(0, q);
      r.query = q == std::string::npos ? "" : req.path.substr(q + 1);
      r.accept = req.Header("accept");
      Handler h;
      {
        std::lock_guard lock(mu);
        requests_.push_back(r);
        h = r.path.find("/api/v1/servers") != std::string::npos ? servers_ : config_;
      }
      Answer a = h ? h(r) : Answer{404, "", {}};
      std::string out = "HTTP/1.1 " + std::to_string(a.status) + " X\r\nContent-Type: application/json\r\n";
      for (const auto& [k, v] : a.headers) out += k + ": " + v + "\r\n";
      out += "Content-Length: " + std::to_string(a.body.size()) + "\r\nConnection: close\r\n\r\n" + a.body;
      conn.WriteAll(out, 5s);
    });
    EXPECT_FALSE(err) << err.Text();
    port_ = server_.Port();
  }
  ~FakeService() { server_.Stop(); }

  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void OnConfig(Handler h) {
    std::lock_guard lock(mu);
    config_ = std::move(h);
  }
  void OnServers(Handler h) {
    std::lock_guard lock(mu);
    servers_ = std::move(h);
  }
  std::vector<Request> Requests() const {
    std::lock_guard lock(mu);
    return requests_;
  }
  size_t Count(const std::string& pathPrefix) const {
    std::lock_guard lock(mu);
    size_t n = 0;
    for (const auto& r : requests_) n += r.path.rfind(pathPrefix, 0) == 0 ? 1 : 0;
    return n;
  }

 private:
  mutable std::mutex mu;
  Handler config_, servers_;
  std::vector<Request> requests_;
  int port_ = 0;
  // Last: stopped first, while the handler's state still exists.
  fakes::MiniHttpServer server_;
};

// A connection manager whose answers the test sets and whose calls it reads.
class FakeManager final : public vpn::Manager {
 public:
  struct State {
    std::mutex mu;
    vpn::Snapshot snapshot;
    Error connectErr, disconnectErr;
    std::vector<std::string> calls;  // "connect", "disconnect", "close"
    std::vector<vpn::ConnectConfig> configs;
    std::vector<std::string> checks;  // the reasons CheckLiveness was given
    bool recovering = false;
    // Told of each call as it comes (without the lock): what else held then.
    std::function<void(const std::string& call)> observe;
    std::shared_ptr<vpn::SnapshotQueue> events =
        std::make_shared<vpn::SnapshotQueue>(1024, Overflow::DropOldest);

    void SetState(vpn::ConnectionState s) {
      std::lock_guard lock(mu);
      snapshot.State = s;
    }
    std::vector<std::string> CallList() {
      std::lock_guard lock(mu);
      return calls;
    }
    std::vector<std::string> CheckList() {
      std::lock_guard lock(mu);
      return checks;
    }
  };

  explicit FakeManager(std::shared_ptr<State> st) : st_(std::move(st)) {
    std::lock_guard lock(st_->mu);
    st_->snapshot.StatusText = "Disconnected";
    st_->snapshot.UpdatedAt = std::chrono::system_clock::now();
    st_->events->Offer(st_->snapshot);
  }

  Error Close() override {
    if (st_->observe) st_->observe("close");
    std::lock_guard lock(st_->mu);
    st_->calls.push_back("close");
    st_->events->Close();
    return Error();
  }
  Error Connect(const Token&, const vpn::ConnectConfig& cfg) override {
    if (st_->observe) st_->observe("connect");
    std::lock_guard lock(st_->mu);
    st_->calls.push_back("connect");
    st_->configs.push_back(cfg);
    return st_->connectErr;
  }
  Error Disconnect(const Token&) override {
    if (st_->observe) st_->observe("disconnect");
    std::lock_guard lock(st_->mu);
    st_->calls.push_back("disconnect");
    return st_->disconnectErr;
  }
  std::shared_ptr<vpn::SnapshotQueue> Events() override { return st_->events; }
  vpn::Snapshot Snapshot() const override {
    std::lock_guard lock(st_->mu);
    return st_->snapshot;
  }
  void CheckLiveness(std::string_view why) override {
    std::lock_guard lock(st_->mu);
    st_->checks.emplace_back(why);
  }
  bool Recovering() const override {
    std::lock_guard lock(st_->mu);
    return st_->recovering;
  }

 private:
  std::shared_ptr<State> st_;
};

// A network guard that records what it is asked; a raise can be made to fail
// or to wait for a gate.
class FakeGuard final : public platform::NetworkGuard {
 public:
  struct State {
    mutable std::mutex mu;
    std::vector<std::string> calls;  // "raise", "release", "tunnel <name>"
    bool holding = false;
    Error raiseErr;
    std::optional<Signal> gate;  // a raise waits for it

    std::vector<std::string> CallList() const {
      std::lock_guard lock(mu);
      return calls;
    }
    bool IsHolding() const {
      std::lock_guard lock(mu);
      return holding;
    }
    void FailRaise(Error err) {
      std::lock_guard lock(mu);
      raiseErr = std::move(err);
    }
  };

  explicit FakeGuard(std::shared_ptr<State> st) : st_(std::move(st)) {}
  ~FakeGuard() override { Release(); }

  Error Raise() override {
    std::optional<Signal> gate;
    {
      std::lock_guard lock(st_->mu);
      st_->calls.push_back("raise");
      gate = st_->gate;
    }
    if (gate) gate->Wait(Token());
    std::lock_guard lock(st_->mu);
    if (st_->raiseErr) return st_->raiseErr;
    st_->holding = true;
    return {};
  }
  void Release() override {
    std::lock_guard lock(st_->mu);
    if (!st_->holding) return;
    st_->calls.push_back("release");
    st_->holding = false;
  }
  Error TunnelUp(std::string_view name) override {
    std::lock_guard lock(st_->mu);
    st_->calls.push_back("tunnel " + std::string(name));
    return {};
  }
  bool Holding() const override { return st_->IsHolding(); }

 private:
  std::shared_ptr<State> st_;
};

// Hands out fake guards and keeps their states, newest last.
class FakeGuards {
 public:
  std::function<std::unique_ptr<platform::NetworkGuard>()> Factory() {
    return [this] {
      std::lock_guard lock(mu);
      states_.push_back(next_ ? next_ : std::make_shared<FakeGuard::State>());
      next_.reset();
      return std::make_unique<FakeGuard>(states_.back());
    };
  }
  // The state the next guard gets (to set it up before it exists).
  std::shared_ptr<FakeGuard::State> Next() {
    std::lock_guard lock(mu);
    if (!next_) next_ = std::make_shared<FakeGuard::State>();
    return next_;
  }
  std::shared_ptr<FakeGuard::State> Last() {
    std::lock_guard lock(mu);
    return states_.empty() ? nullptr : states_.back();
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return states_.size();
  }

 private:
  std::mutex mu;
  std::shared_ptr<FakeGuard::State> next_;
  std::vector<std::shared_ptr<FakeGuard::State>> states_;
};

// A factory that hands out fake managers and keeps their states, newest last.
class FakeManagers {
 public:
  std::function<std::unique_ptr<vpn::Manager>()> Factory() {
    return [this] {
      auto st = std::make_shared<FakeManager::State>();
      std::lock_guard lock(mu);
      states_.push_back(st);
      return std::make_unique<FakeManager>(st);
    };
  }
  std::shared_ptr<FakeManager::State> At(size_t i) {
    std::lock_guard lock(mu);
    return i < states_.size() ? states_[i] : nullptr;
  }
  std::shared_ptr<FakeManager::State> Last() {
    std::lock_guard lock(mu);
    return states_.empty() ? nullptr : states_.back();
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return states_.size();
  }

 private:
  std::mutex mu;
  std::vector<std::shared_ptr<FakeManager::State>> states_;
};

}  // namespace quarlo::testfakes
