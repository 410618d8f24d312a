// The engine manager's tests run the fake engine (tests/fakes/fake_singbox)
// found and pinned beside a program folder exactly like the real one, with
// every network target on loopback and every delay recorded instead of
// slept.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "platform/paths.h"
#include "vpn/singbox/binary.h"
#include "vpn/singbox/loopback_support.h"
#include "vpn/singbox/manager.h"
#include "vpn/singbox/test_support.h"
#include "build_paths.h"
#include "support/wait.h"

namespace quarlo::vpn::singbox::testing {

// One start of the fake engine, as it recorded it.
struct FakeRun {
  int run = 0;
  int pid = 0;
  std::string iface, address, server, args, cwd;
  int port = 0;
};

// Ends a process that is not our child (the engine "killed from outside").
void KillProcess(int pid);
bool ProcessAlive(int pid);

inline std::string Link(std::string_view host) {
  return "vless://11111111-2222-3333-4444-555555555555@" + std::string(host) + ":443?security=none&type=tcp";
}

inline ConnectConfig Request(std::string_view host, bool autoReconnect = false) {
  ConnectConfig c;
  c.VLESSURI = Link(host);
  c.AutoReconnect = autoReconnect;
  return c;
}

// Reads the snapshots a manager publishes, keeping every one seen.
class EventReader {
 public:
  explicit EventReader(std::shared_ptr<SnapshotQueue> q) : q_(std::move(q)) {}

  // The next snapshot that satisfies `pred`; fails the test after `timeout`.
  std::optional<vpn::Snapshot> Next(const std::function<bool(const vpn::Snapshot&)>& pred,
                                    Duration timeout = 30s) {
    Token tok = Token::WithTimeout(Token(), timeout);
    for (;;) {
      auto s = q_->Receive(tok);
      if (!s) {
        ADD_FAILURE() << "no matching snapshot; last seen: "
                      << (seen.empty() ? std::string("none") : Describe(seen.back()));
        return std::nullopt;
      }
      seen.push_back(*s);
      if (pred(*s)) return s;
    }
  }
  std::optional<vpn::Snapshot> state(ConnectionState st, Duration timeout = 30s) {
    return Next([st](const vpn::Snapshot& s) { return s.State == st; }, timeout);
  }
  static std::string Describe(const vpn::Snapshot& s) {
    return std::string(ToString(s.State)) + " \"" + s.StatusText + "\"";
  }
  // True once the stream has ended (everything queued is read on the way).
  bool Ended(Duration timeout = 30s) {
    Token tok = Token::WithTimeout(Token(), timeout);
    while (auto s = q_->Receive(tok)) seen.push_back(*s);
    return q_->Closed() && q_->Size() == 0;
  }
  // Everything still queued, without waiting.
  std::vector<vpn::Snapshot> Drain() {
    std::vector<vpn::Snapshot> out;
    while (auto s = q_->TryReceive()) {
      seen.push_back(*s);
      out.push_back(*s);
    }
    return out;
  }

  std::vector<vpn::Snapshot> seen;

 private:
  std::shared_ptr<SnapshotQueue> q_;
};

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(scratch.FsPath() / "bin");
    std::string fake = buildpaths::kFakeSingbox;
    std::string name = HasSuffix(fake, ".exe") ? "sing-box.exe" : "sing-box";
    enginePath = platform::JoinPath(BinDir(), name);
    std::filesystem::copy_file(platform::PathFromUTF8(fake), platform::PathFromUTF8(enginePath));
    auto sum = computeFileSHA256(enginePath);
    ASSERT_TRUE(sum.has_value()) << sum.error().Text();
    WriteFile(platform::JoinPath(BinDir(), "sing-box.sha256"), *sum + "  " + name + "\n");
  }

  std::string BinDir() const { return scratch.File("bin"); }
  std::string RuntimeDir() const { return scratch.File("runtime"); }
  std::string ScriptPath() const { return platform::JoinPath(BinDir(), "fake_singbox.script"); }
  std::string TunnelLog() const { return ReadFile(platform::JoinPath(RuntimeDir(), "tunnel.log")); }

  // The fake's script for its next starts; the start count and the logs
  // begin again.
  void Script(const std::string& text) {
    WriteFile(ScriptPath(), text);
    std::error_code ec;
    std::filesystem::remove(platform::PathFromUTF8(platform::JoinPath(RuntimeDir(), "tunnel.log")), ec);
    std::filesystem::remove(platform::PathFromUTF8(ScriptPath() + ".count"), ec);
    std::filesystem::remove(platform::PathFromUTF8(ScriptPath() + ".log"), ec);
    std::filesystem::remove(platform::PathFromUTF8(ScriptPath() + ".delay"), ec);
    std::filesystem::remove(platform::PathFromUTF8(ScriptPath() + ".delays"), ec);
    std::filesystem::remove(platform::PathFromUTF8(ScriptPath() + ".release"), ec);
  }

  // Lets every fake waiting at "hold" go on.
  void ReleaseHeldEngines() { WriteFile(ScriptPath() + ".release", ""); }

  // How every running fake answers delay tests from now on: "ok", "fail",
  // "timeout" or "stall"; written whole, so no request reads half of it.
  void DelayAnswer(const std::string& mode) {
    WriteFile(ScriptPath() + ".delay.tmp", mode);
    std::filesystem::rename(platform::PathFromUTF8(ScriptPath() + ".delay.tmp"),
                            platform::PathFromUTF8(ScriptPath() + ".delay"));
  }
  // The delay tests the fakes received, one line each:
  // "run=N tag=TAG url=URL timeout=MS answer=MODE".
  std::vector<std::string> DelayTests() const {
    std::vector<std::string> out;
    for (const auto& raw : Split(ReadFile(ScriptPath() + ".delays"), "\n")) {
      if (!TrimSpace(raw).empty()) out.push_back(TrimSpace(raw));
    }
    return out;
  }
  // Waits (with a limit) until the fakes have received `n` delay tests.
  bool WaitForDelayTests(size_t n, Duration timeout = 30s) const {
    return testsupport::WaitUntil([&] { return DelayTests().size() >= n; }, timeout);
  }


  std::vector<FakeRun> Runs() const {
    std::vector<FakeRun> out;
    // A line is whole once its newline is there; a start may be writing the last one.
    std::string text = ReadFile(ScriptPath() + ".log");
    text.erase(text.find_last_of('\n') + 1);
    for (const auto& raw : Split(text, "\n")) {
      std::string line = TrimSpace(raw);
      if (line.empty()) continue;
      // Keys in a fixed order; the last two values may hold blanks.
      auto field = [&](const std::string& key, const std::string& nextKey) {
        size_t at = line.find(key + "=");
        if (at == std::string::npos) return std::string();
        at += key.size() + 1;
        size_t end = nextKey.empty() ? line.size() : line.find(" " + nextKey + "=", at);
        return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
      };
      FakeRun r;
      r.run = std::stoi(field("run", "pid"));
      r.pid = std::stoi(field("pid", "iface"));
      r.iface = field("iface", "address");
      r.address = field("address", "server");
      r.server = field("server", "port");
      r.port = std::stoi(field("port", "args"));
      r.args = field("args", "cwd");
      r.cwd = field("cwd", "");
      out.push_back(r);
    }
    return out;
  }

  // The interface name and control port of every start attempt, from the
  // manager's "[start]" lines in "tunnel.log".
  std::vector<std::pair<std::string, int>> StartMarkers() const {
    std::vector<std::pair<std::string, int>> out;
    std::string log = TunnelLog();
    std::regex start(R"(\[start\] interface=(\S+) api_port=(\d+) ===)");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), start); it != std::sregex_iterator(); ++it) {
      out.emplace_back((*it)[1].str(), std::stoi((*it)[2].str()));
    }
    return out;
  }

  // Waits (with a limit) until the fake has been started `n` times.
  void WaitForRuns(size_t n, Duration timeout = 30s) {
    ASSERT_TRUE(testsupport::WaitUntil([&] { return Runs().size() >= n; }, timeout))
        << "the engine was started " << Runs().size() << " times";
  }


  ManagerOptions Options() {
    ManagerOptions o;
    o.RuntimeDir = RuntimeDir();
    o.ProgramPath = platform::JoinPath(BinDir(), "quarlotun");
    o.Readiness.PortPollInterval = 20ms;
    o.Readiness.ClashPollInterval = 20ms;
    o.Readiness.ClashRequestTimeout = 500ms;
    o.PollInterval = 50ms;
    o.Probes.RawProbe = {online.Addr()};
    o.Probes.DNSServers = {dns.Addr()};
    o.Probes.DNSLookupTimeout = 500ms;
    o.Probes.AfterDisconnect = {online.Addr()};
    o.Sleep = sleeper.Func();
    // The fake never fetches it; the escaping of its query is checked.
    o.LivenessURL = "https://127.0.0.1:9/generate_204?via=tunnel&n=1";
    return o;
  }

  ScratchDir scratch;
  ScopedEnv noBinaryEnv{"QUARLO_SINGBOX_BINARY", std::nullopt};
  ScopedEnv noPinEnv{"QUARLO_SINGBOX_SHA256", std::nullopt};
  ScopedEnv noScriptEnv{"QUARLO_FAKE_SINGBOX_SCRIPT", std::nullopt};
  std::string enginePath;
  AcceptingListener online;
  FakeDNSServer dns;
  RecordingSleep sleeper;
  LogCapture logs;
};

}  // namespace quarlo::vpn::singbox::testing
