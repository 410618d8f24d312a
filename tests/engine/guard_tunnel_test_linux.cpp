// The network guard with the real engine, the real helper and a real VLESS +
// REALITY tunnel, between two network namespaces this test makes (root,
// iproute2, openssl and tcpdump needed):
//
//   client namespace                          server namespace
//   guard_netns_client: coordinator, manager, VLESS + REALITY server (sing-box)
//     sing-box (TUN), quarlotun-guard           on 198.18.0.1:443
//   198.18.0.2/30, default route    --veth--  198.18.0.1/30
//                                             198.18.1.1: HTTP 80 (answers with the
//                                               address it saw), the network's
//                                               resolver 53 (vless.test is
//                                               198.18.0.1), REALITY target 8443
//
// The link names the server by name, so every engine start looks it up, with
// the guard up. While a fault lasts, a request goes to 198.18.1.1 every 100
// ms, and the client's uplink is captured: nothing may leave but the VLESS
// connections, the engine's look-ups of the server's name, and link
// configuration.
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "base/text.h"
#include "platform/paths.h"
#include "real_engine.h"
#include "vpn/singbox/test_support.h"
#include "build_paths.h"


// A namespace of its own: the other tunnel tests may be compiled together
// with this file, with helpers of the same names.
namespace quarlo::engine_testing::guard_lab {
namespace {

using nlohmann::json;
using vpn::singbox::testing::ScratchDir;
using vpn::singbox::testing::WriteFile;

constexpr char kServerVeth[] = "198.18.0.1";
constexpr char kClientVeth[] = "198.18.0.2";
constexpr char kHosts[] = "198.18.1.1";
constexpr char kServerName[] = "vless.test";
constexpr char kRealitySNI[] = "reality.test";
constexpr char kNetnsConfigDir[] = "/etc/netns";

// Ends a process that is not our child and waits for it to be gone.
void KillAndWait(int pid, Duration timeout) {
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return;
  syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
  pollfd p{fd, POLLIN, 0};
  poll(&p, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()));
  close(fd);
}

// A program's output, line by line, with waits for a line that starts with a
// given text (counting from a given line).
class Lines {
 public:
  void Append(std::string_view chunk) {
    std::lock_guard lock(mu);
    partial_.append(chunk);
    size_t nl;
    while ((nl = partial_.find('\n')) != std::string::npos) {
      lines_.push_back(partial_.substr(0, nl));
      partial_.erase(0, nl + 1);
    }
    changed_.notify_all();
  }
  size_t Count() const {
    std::lock_guard lock(mu);
    return lines_.size();
  }
  // The first line from `from` on that starts with `prefix`; "" after `limit`.
  std::string WaitFor(const std::string& prefix, size_t from, Duration limit) const {
    std::unique_lock lock(mu);
    std::string found;
    changed_.wait_for(lock, limit, [&] {
      for (size_t i = from; i < lines_.size(); ++i) {
        if (HasPrefix(lines_[i], prefix)) {
          found = lines_[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::string Text() const {
    std::lock_guard lock(mu);
    return Join(lines_, "\n") + "\n" + partial_;
  }

 private:
  mutable std::mutex mu;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::string partial_;
};

// The client, started in the client namespace, taking commands.
struct Client {
  std::unique_ptr<platform::Process> process;
  std::shared_ptr<Lines> out = std::make_shared<Lines>();

  // Sends a command and returns its answer: the next line starting with
  // `answer` ("" when none came within `limit`).
  std::string Ask(const std::string& command, const std::string& answer, Duration limit = 90s) {
    size_t from = out->Count();
    if (Error err = process->WriteInput(command + "\n")) return "<" + err.Text() + ">";
    return out->WaitFor(answer, from, limit);
  }
};

class GuardTunnel : public RealEngineTest {
 protected:
  void SetUp() override {
    RealEngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string missing;
    if (geteuid() != 0) missing = "root";
    for (const char* tool : {"ip", "openssl", "tcpdump"}) {
      if (LookPath(tool).empty()) missing = std::string("the ") + tool + " program";
    }
    if (!missing.empty()) {
      if (RealEngineRequired()) FAIL() << "the guard's tunnel test needs " << missing;
      GTEST_SKIP() << "the guard's tunnel test needs " << missing;
    }
    ASSERT_NO_FATAL_FAILURE(BuildLab());
  }

  void TearDown() override {
    clients_.clear();
    programs_.clear();
    for (auto it = namespaces_.rbegin(); it != namespaces_.rend(); ++it) {
      CommandResult pids = Ip({"netns", "pids", *it});
      for (const std::string& pid : Split(pids.output, "\n")) {
        if (!TrimSpace(pid).empty()) KillAndWait(std::stoi(pid), 5s);
      }
      EXPECT_FALSE(Ip({"netns", "del", *it}).err) << *it;
    }
    std::error_code ec;
    if (!resolvDir_.empty()) std::filesystem::remove_all(resolvDir_, ec);
    if (madeNetnsConfigDir_) std::filesystem::remove(kNetnsConfigDir, ec);
  }

  CommandResult Ip(const std::vector<std::string>& args, Duration limit = 30s) {
    return RunCommand(LookPath("ip"), args, limit);
  }
  void Step(const std::vector<std::string>& args) {
    CommandResult r = Ip(args);
    ASSERT_FALSE(r.err) << "ip " << Join(args, " ") << ": " << r.output;
  }
  BackgroundProgram* InNamespace(const std::string& ns, std::vector<std::string> args) {
    args.insert(args.begin(), {"netns", "exec", ns});
    auto p = StartProgram(LookPath("ip"), args);
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().Text());
    if (!p) return nullptr;
    programs_.push_back(std::move(*p));
    return &programs_.back();
  }
  std::string Generate(const std::vector<std::string>& what) {
    std::vector<std::string> args = {"generate"};
    args.insert(args.end(), what.begin(), what.end());
    CommandResult r = RunCommand(engine, args, 30s);
    EXPECT_FALSE(r.err) << r.output;
    return TrimSpace(r.output);
  }

  void BuildLab() {
    for (const std::string& ns : {server, clientNs}) {
      Step({"netns", "add", ns});
      namespaces_.push_back(ns);
      Step({"-n", ns, "link", "set", "lo", "up"});
    }
    for (const auto& s : std::vector<std::vector<std::string>>{
             {"link", "add", serverVeth, "netns", server, "type", "veth", "peer", "name", clientVeth, "netns", clientNs},
             {"-n", server, "link", "set", serverVeth, "up"},
             {"-n", server, "addr", "add", std::string(kServerVeth) + "/30", "dev", serverVeth},
             {"-n", server, "addr", "add", std::string(kHosts) + "/32", "dev", "lo"},
             {"-n", clientNs, "link", "set", clientVeth, "up"},
             {"-n", clientNs, "addr", "add", std::string(kClientVeth) + "/30", "dev", clientVeth},
             {"-n", clientNs, "route", "add", "default", "via", kServerVeth},
         }) {
      ASSERT_NO_FATAL_FAILURE(Step(s));
    }
    std::error_code ec;
    madeNetnsConfigDir_ = !std::filesystem::exists(kNetnsConfigDir, ec);
    resolvDir_ = std::string(kNetnsConfigDir) + "/" + clientNs;
    std::filesystem::create_directories(resolvDir_);
    WriteFile(resolvDir_ + "/resolv.conf", "nameserver " + std::string(kHosts) + "\n");

    // Identity, certificate, and the server side's programs.
    std::string privateKey, publicKey;
    for (const std::string& line : Split(Generate({"reality-keypair"}), "\n")) {
      if (HasPrefix(line, "PrivateKey:")) privateKey = TrimSpace(line.substr(11));
      if (HasPrefix(line, "PublicKey:")) publicKey = TrimSpace(line.substr(10));
    }
    const std::string uuid = Generate({"uuid"}), shortID = Generate({"rand", "--hex", "8"});
    const std::string dir = scratch.Path();
    CommandResult cert = RunCommand(
        LookPath("openssl"),
        {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", std::string("/CN=") + kRealitySNI,
         "-addext", std::string("subjectAltName=DNS:") + kRealitySNI, "-keyout", dir + "/target.key", "-out",
         dir + "/target.pem"},
        60s);
    ASSERT_FALSE(cert.err) << cert.output;
    json serverDoc = {
        {"log", {{"level", "info"}}},
        {"inbounds",
         json::array({{{"type", "vless"},
                       {"tag", "vless-in"},
                       {"listen", kServerVeth},
                       {"listen_port", 443},
                       {"users", json::array({{{"uuid", uuid}, {"flow", "xtls-rprx-vision"}}})},
                       {"tls",
                        {{"enabled", true},
                         {"server_name", kRealitySNI},
                         {"reality",
                          {{"enabled", true},
                           {"handshake", {{"server", kHosts}, {"server_port", 8443}}},
                           {"private_key", privateKey},
                           {"short_id", json::array({shortID})}}}}}}})},
        {"outbounds", json::array({{{"type", "direct"}, {"tag", "direct"}}})},
    };
    WriteFile(dir + "/server.json", serverDoc.dump());
    link = "vless://" + uuid + "@" + kServerName + ":443?type=tcp&security=reality&sni=" + kRealitySNI +
           "&pbk=" + publicKey + "&sid=" + shortID + "&fp=chrome&flow=xtls-rprx-vision#lab";

    BackgroundProgram* target =
        InNamespace(server, {LookPath("openssl"), "s_server", "-accept", std::string(kHosts) + ":8443", "-cert",
                             dir + "/target.pem", "-key", dir + "/target.key", "-tls1_3", "-www"});
    hosts = InNamespace(server, {buildpaths::kEngineNetnsHelper, "serve", "--http", std::string(kHosts) + ":80", "--dns",
                                 std::string("network=") + kHosts + ":53", "--answer", kHosts, "--names",
                                 std::string(kServerName) + "=" + kServerVeth});
    BackgroundProgram* vless = InNamespace(server, {engine, "run", "-c", dir + "/server.json"});
    ASSERT_TRUE(target && hosts && vless);
    ASSERT_TRUE(target->output->WaitFor("ACCEPT", 15s)) << target->output->Text();
    ASSERT_TRUE(hosts->output->WaitFor("ready", 15s)) << hosts->output->Text();
    ASSERT_TRUE(vless->output->WaitFor("sing-box started", 15s)) << vless->output->Text();
  }

  // A client in the client namespace with a work folder of its own.
  Client& StartClient(bool autoReconnect) {
    Client& c = clients_.emplace_back();
    const std::string work = scratch.Path() + "/client-" + std::to_string(clients_.size());
    platform::ProcessOptions o;
    o.executable = LookPath("ip");
    o.args = {"netns", "exec", clientNs, buildpaths::kGuardClient, "--engine", engine, "--guard", buildpaths::kGuardHelper,
              "--work", work, "--link", link, "--http", std::string(kHosts) + ":80", "--client-address", kClientVeth,
              "--probe-tcp", std::string(kHosts) + ":80", "--probe-dns", std::string(kHosts) + ":53",
              "--auto-reconnect", autoReconnect ? "1" : "0"};
    o.input = true;
    o.output = [out = c.out](std::string_view chunk) { out->Append(chunk); };
    auto p = platform::Process::Start(std::move(o));
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().Text());
    if (p) c.process = std::move(*p);
    EXPECT_NE(c.out->WaitFor("ready", 0, 30s), "") << c.out->Text();
    return c;
  }

  // Records the client's uplink until stopped (by the returned program's end).
  BackgroundProgram* Capture(const std::string& file) {
    BackgroundProgram* p = InNamespace(clientNs, {LookPath("tcpdump"), "-i", clientVeth, "-n", "-U", "-w", file});
    EXPECT_TRUE(p && p->output->WaitFor("listening on", 15s)) << (p ? p->output->Text() : "");
    return p;
  }
  void StopCapture(BackgroundProgram* p) {
    if (!p) return;
    p->process->Kill();
    p->process->Wait();
  }

  // What left the uplink besides the VLESS connections, the engine's look-ups
  // of the server's name, and link configuration.
  std::vector<std::string> Leaks(const std::string& file) {
    const std::string filter = std::string("not arp and not icmp6 and not dst host ff02::16 and ") +
                               "not (host " + kServerVeth + " and tcp port 443) and not (port 67 or port 68) and " +
                               "not (host " + kHosts + " and udp port 53)";
    std::vector<std::string> out = Packets(file, filter);
    for (const std::string& q : Packets(file, std::string("dst host ") + kHosts + " and udp dst port 53")) {
      if (q.find(std::string("? ") + kServerName + ".") == std::string::npos) out.push_back("dns: " + q);
    }
    return out;
  }
  std::vector<std::string> Packets(const std::string& file, const std::string& filter) {
    CommandResult r = RunCommand(LookPath("tcpdump"), {"-r", file, "-n", filter}, 30s);
    EXPECT_FALSE(r.err) << r.output;
    std::vector<std::string> out;
    for (const std::string& line : Split(r.output, "\n")) {
      if (!TrimSpace(line).empty() && !HasPrefix(line, "reading from file")) out.push_back(line);
    }
    return out;
  }

  // "traffic direct=D tunnel=T failed=F first-tunnel-ms=M" into numbers.
  static std::map<std::string, int64_t> Counts(const std::string& line) {
    std::map<std::string, int64_t> m;
    for (const std::string& field : Split(line, " ")) {
      size_t eq = field.find('=');
      if (eq != std::string::npos) m[field.substr(0, eq)] = std::stoll(field.substr(eq + 1));
    }
    return m;
  }

  // Runs the client's requests until one got the answer `want` (or `limit`
  // passed); returns the counts of the last round.
  std::map<std::string, int64_t> TrafficUntil(Client& c, const std::string& want, Duration limit) {
    auto until = SteadyClock::now() + limit;
    std::map<std::string, int64_t> t;
    do {
      c.Ask("traffic-start", "traffic started");
      std::this_thread::sleep_for(300ms);  // a few requests, 100 ms apart
      t = Counts(c.Ask("traffic-stop", "traffic direct="));
    } while (t[want] == 0 && SteadyClock::now() < until);
    return t;
  }

  // The direct path works, and no table of the guard is left.
  void ExpectOpenNetwork(Client& c) {
    EXPECT_GT(TrafficUntil(c, "direct", 20s)["direct"], 0) << c.out->Text();
    EXPECT_EQ(c.Ask("tables", "tables "), "tables ");
  }

  // Requests the far side saw from the client's own address.
  std::vector<std::string> DirectRequests() {
    std::vector<std::string> out;
    for (const std::string& l : Split(hosts->output->Text(), "\n")) {
      if (HasPrefix(l, "request ") && l.find(std::string("from ") + kClientVeth) != std::string::npos) out.push_back(l);
    }
    return out;
  }

  ScratchDir scratch;
  const std::string id = RandomHex(8);
  const std::string server = "qgt-" + id + "-srv", clientNs = "qgt-" + id + "-cli";
  const std::string serverVeth = "qg" + id + "s", clientVeth = "qg" + id + "c";
  std::string link;
  BackgroundProgram* hosts = nullptr;

 private:
  std::vector<std::string> namespaces_;
  std::list<BackgroundProgram> programs_;
  std::list<Client> clients_;
  std::string resolvDir_;
  bool madeNetnsConfigDir_ = false;
};

std::string SnapshotLines(const Client& c) {
  std::string out;
  for (const std::string& l : Split(c.out->Text(), "\n")) {
    if (HasPrefix(l, "snapshot ")) out += l + "\n";
  }
  return out;
}

// The engine is killed; the supervisor brings the tunnel back. From the kill
// until traffic passes through the tunnel again nothing leaves outside it,
// and the engine looked the server's name up with the guard up.
TEST_F(GuardTunnel, HoldsWhileTheSupervisorRestartsAKilledEngine) {
  Client& c = StartClient(true);
  ASSERT_EQ(c.Ask("connect", "connect "), "connect ok") << c.out->Text();
  ASSERT_EQ(c.Ask("guard", "guard "), "guard 1|");

  const std::string file = scratch.Path() + "/killed.pcap";
  BackgroundProgram* cap = Capture(file);
  std::string pid = c.Ask("engine-pid", "engine-pid ").substr(11);
  ASSERT_FALSE(pid.empty());
  size_t from = c.out->Count();
  KillAndWait(std::stoi(pid), 10s);
  const auto killedAt = SteadyClock::now();
  ASSERT_EQ(c.Ask("traffic-start", "traffic started"), "traffic started");
  ASSERT_NE(c.out->WaitFor("snapshot error", from, 30s), "") << c.out->Text();
  ASSERT_NE(c.out->WaitFor("snapshot connected", from, 90s), "") << c.out->Text();
  auto during = Counts(c.Ask("traffic-stop", "traffic direct="));
  // Traffic through the tunnel again.
  auto after = TrafficUntil(c, "tunnel", 30s);
  const int64_t recoveredMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - killedAt).count();
  StopCapture(cap);
  SCOPED_TRACE("client:\n" + c.out->Text());
  EXPECT_GT(during["failed"], 0) << "the outage was not seen";
  EXPECT_EQ(during["direct"] + after["direct"], 0) << "requests answered outside the tunnel";
  EXPECT_GT(after["tunnel"], 0) << "no traffic through the tunnel again";
  EXPECT_EQ(Leaks(file), std::vector<std::string>{});
  EXPECT_EQ(DirectRequests(), std::vector<std::string>{});
  // Both engines looked the server's name up themselves, the second with the
  // guard up: it let the look-up through, under the engine's mark.
  size_t lookups = 0;
  for (const std::string& l : Split(hosts->output->Text(), "\n")) {
    lookups += HasPrefix(l, std::string("dns network ") + kServerName + " A from " + kClientVeth);
  }
  EXPECT_GE(lookups, 2u) << hosts->output->Text();
  EXPECT_EQ(c.Ask("guard", "guard "), "guard 1|");
  RecordProperty("recovery_ms_with_guard", std::to_string(recoveredMs));
  std::cout << "[ recovery ] engine killed, traffic through the tunnel again after about " << recoveredMs
            << " ms (the first reconnect waits 5 s +- 20 %)" << std::endl;

  ASSERT_EQ(c.Ask("disconnect", "disconnect "), "disconnect ok");
  EXPECT_EQ(c.Ask("guard", "guard "), "guard 0|");
  ExpectOpenNetwork(c);
}

// A loss with automatic reconnection off: nothing brings the tunnel back,
// and nothing leaves outside it until the user disconnects. Then the program
// is killed while the guard holds: the block goes with it.
TEST_F(GuardTunnel, HoldsAfterALossUntilDisconnectAndDiesWithTheProgram) {
  Client& c = StartClient(false);
  ASSERT_EQ(c.Ask("connect", "connect "), "connect ok") << c.out->Text();
  const std::string file = scratch.Path() + "/lost.pcap";
  BackgroundProgram* cap = Capture(file);
  std::string pid = c.Ask("engine-pid", "engine-pid ").substr(11);
  ASSERT_FALSE(pid.empty());
  size_t from = c.out->Count();
  KillAndWait(std::stoi(pid), 10s);
  ASSERT_NE(c.out->WaitFor("snapshot error", from, 30s), "") << c.out->Text();
  ASSERT_EQ(c.Ask("traffic-start", "traffic started"), "traffic started");
  std::this_thread::sleep_for(7s);  // longer than a reconnect would wait
  auto t = Counts(c.Ask("traffic-stop", "traffic direct="));
  EXPECT_EQ(c.Ask("guard", "guard "), "guard 1|");
  StopCapture(cap);
  SCOPED_TRACE("client:\n" + c.out->Text());
  EXPECT_EQ(t["direct"], 0);
  EXPECT_EQ(t["tunnel"], 0);
  EXPECT_GT(t["failed"], 0);
  EXPECT_EQ(SnapshotLines(c).find("snapshot connecting", SnapshotLines(c).find("snapshot error")),
            std::string::npos)
      << "something reconnected";
  EXPECT_EQ(Leaks(file), std::vector<std::string>{});
  EXPECT_EQ(DirectRequests(), std::vector<std::string>{});
  ASSERT_EQ(c.Ask("disconnect", "disconnect "), "disconnect ok");
  ExpectOpenNetwork(c);

  // Connected and guarded again, then the program is killed.
  ASSERT_EQ(c.Ask("connect", "connect "), "connect ok") << c.out->Text();
  ASSERT_EQ(c.Ask("guard", "guard "), "guard 1|");
  ASSERT_FALSE(c.process->Kill());
  c.process->Wait();
  Client& next = StartClient(false);
  // The helper saw the end of its input and went, the engine with its
  // parent: the network is the machine's own again.
  auto until = SteadyClock::now() + 20s;
  while (next.Ask("tables", "tables ") != "tables " && SteadyClock::now() < until) {
    std::this_thread::sleep_for(100ms);
  }
  ExpectOpenNetwork(next);
}

}  // namespace
}  // namespace quarlo::engine_testing::guard_lab
