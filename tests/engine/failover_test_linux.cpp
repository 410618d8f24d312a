// Failover between two links through the real engine, between two network
// namespaces that the test creates and removes (root, iproute2, openssl,
// tcpdump, Node.js and Xray-core are needed):
//
//   client namespace                          server namespace
//   engine manager + sing-box (TUN)  --veth-- 198.18.0.1/30
//   198.18.0.2/30                             198.18.2.1 Xray-core "A" (VLESS + REALITY, 443)
//   default route via the server side         198.18.3.1 Xray-core "B" (VLESS + REALITY, 443)
//                                             198.18.1.1 HTTP 80 (the hosts), HTTPS 9443
//                                               (the liveness target), TLS 8443 (the
//                                               REALITY target), DNS 53
//
// The two TLS services take many handshakes at once, as real sites do: a
// serial one (openssl s_server) stalls the first connections of an engine's
// start now and then, and a check that stalls counts as a dead tunnel.
// socat cannot stand in: its server offers no X25519 key share, which
// REALITY needs from its target.
//
// Server A is cut by taking its address away: its packets are then dropped
// without an answer, as when a server goes dark. The manager runs with every
// delay and limit the product has and with the network guard held, so the
// test also measures how long the user waits for the tunnel to come back
// and proves, with a capture of the client's uplink (tcpdump), that nothing
// left outside it meanwhile.
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <list>
#include <nlohmann/json.hpp>
#include <random>

#include "base/text.h"
#include "build_paths.h"
#include "platform/paths.h"
#include "real_engine.h"
#include "vpn/connection.h"
#include "vpn/singbox/test_support.h"

namespace quarlo::engine_testing::failover {
namespace {

using nlohmann::json;
using vpn::singbox::testing::ReadFile;
using vpn::singbox::testing::ScratchDir;
using vpn::singbox::testing::WriteFile;

constexpr char kServerSide[] = "198.18.0.1";
constexpr char kClientSide[] = "198.18.0.2";
constexpr char kHosts[] = "198.18.1.1";
constexpr char kServerA[] = "198.18.2.1";
constexpr char kServerB[] = "198.18.3.1";
constexpr char kRealitySNI[] = "reality.test";

// TLS 1.3 in front of a TCP service, many handshakes at once. Arguments:
// address, port, key file, certificate file, service host, service port.
constexpr char kTLSFront[] = R"(
const [address, port, key, cert, toHost, toPort] = process.argv.slice(1);
const fs = require('node:fs'), net = require('node:net'), tls = require('node:tls');
const server = tls.createServer({ key: fs.readFileSync(key), cert: fs.readFileSync(cert), minVersion: 'TLSv1.3' },
  (s) => {
    const back = net.connect(Number(toPort), toHost);
    for (const end of [s, back]) end.on('error', () => (s.destroy(), back.destroy()));
    s.pipe(back).pipe(s);
  });
server.on('tlsClientError', () => {});
server.listen(Number(port), address, () => console.log('listening'));
)";

int64_t MonotonicMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now().time_since_epoch()).count();
}

// The number after `marker` in `text` ("recovered 1234"), or -1.
int64_t NumberAfter(const std::string& text, const std::string& marker) {
  size_t at = text.find(marker);
  if (at == std::string::npos) return -1;
  at += marker.size();
  return std::atoll(text.c_str() + at);
}

// The two namespaces, the veth between them and the programs inside; all of
// it goes with the lab, whatever happened in between. Names are unique per
// run.
class FailoverLab {
 public:
  FailoverLab()
      : id(RandomHex(8)),
        server("qtfo-" + id + "-srv"),
        client("qtfo-" + id + "-cli"),
        serverVeth("qf" + id + "s"),
        clientVeth("qf" + id + "c"),
        ip_(LookPath("ip")) {}
  ~FailoverLab() { Teardown(); }
  FailoverLab(const FailoverLab&) = delete;
  FailoverLab& operator=(const FailoverLab&) = delete;

  Error Ip(const std::vector<std::string>& args) {
    CommandResult r = RunCommand(ip_, args, 20s);
    if (r.err) return Error("ip " + Join(args, " ") + ": " + r.err.Text() + " " + r.output);
    return Error();
  }

  Error Build() {
    for (const std::string& ns : {server, client}) {
      if (Error e = Ip({"netns", "add", ns})) return e;
      namespaces_.push_back(ns);
      if (Error e = Ip({"-n", ns, "link", "set", "lo", "up"})) return e;
    }
    const std::vector<std::vector<std::string>> steps = {
        {"link", "add", serverVeth, "netns", server, "type", "veth", "peer", "name", clientVeth, "netns", client},
        {"-n", server, "link", "set", serverVeth, "up"},
        {"-n", server, "addr", "add", std::string(kServerSide) + "/30", "dev", serverVeth},
        {"-n", server, "addr", "add", std::string(kHosts) + "/32", "dev", "lo"},
        {"-n", server, "addr", "add", std::string(kServerA) + "/32", "dev", "lo"},
        {"-n", server, "addr", "add", std::string(kServerB) + "/32", "dev", "lo"},
        {"-n", client, "link", "set", clientVeth, "up"},
        {"-n", client, "addr", "add", std::string(kClientSide) + "/30", "dev", clientVeth},
        {"-n", client, "route", "add", "default", "via", kServerSide},
    };
    for (const auto& s : steps) {
      if (Error e = Ip(s)) return e;
    }
    return Error();
  }

  // `args` started in namespace `ns`; killing "ip netns exec" kills them.
  BackgroundProgram* Start(const std::string& ns, std::vector<std::string> args) {
    args.insert(args.begin(), {"netns", "exec", ns});
    auto p = StartProgram(ip_, args);
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().Text());
    if (!p) return nullptr;
    programs_.push_back(std::move(*p));
    return &programs_.back();
  }

  const std::string id, server, client, serverVeth, clientVeth;

 private:
  void Teardown() {
    programs_.clear();  // kills each one
    for (auto it = namespaces_.rbegin(); it != namespaces_.rend(); ++it) {
      // Whatever still runs inside (an engine whose parent was killed).
      CommandResult pids = RunCommand(ip_, {"netns", "pids", *it}, 20s);
      for (const std::string& pid : Split(pids.output, "\n")) {
        if (TrimSpace(pid).empty()) continue;
        int fd = static_cast<int>(syscall(SYS_pidfd_open, std::stoi(pid), 0));
        if (fd < 0) continue;
        syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, 5000);
        close(fd);
      }
      CommandResult del = RunCommand(ip_, {"netns", "del", *it}, 20s);
      EXPECT_FALSE(del.err) << "netns del " << *it << ": " << del.output;
    }
    namespaces_.clear();
  }

  const std::string ip_;
  std::vector<std::string> namespaces_;
  std::list<BackgroundProgram> programs_;
};

class RealFailover : public RealEngineTest {
 protected:
  void SetUp() override {
    RealEngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string missing;
    xray = platform::Getenv("QUARLO_XRAY");
    if (xray.empty() || access(xray.c_str(), X_OK) != 0) missing = "Xray-core (QUARLO_XRAY; scripts/setup.sh builds it)";
    if (geteuid() != 0) missing = "root";
    for (const char* tool : {"ip", "openssl", "node", "tcpdump"}) {
      if (LookPath(tool).empty()) missing = std::string("the ") + tool + " program";
    }
    if (missing.empty()) {
      ASSERT_NO_FATAL_FAILURE(StartServers());
      return;
    }
    if (RealEngineRequired()) FAIL() << "the failover test needs " << missing;
    GTEST_SKIP() << "the failover test needs " << missing;
  }

  std::string Generate(const std::vector<std::string>& what) {
    std::vector<std::string> args = {"generate"};
    args.insert(args.end(), what.begin(), what.end());
    CommandResult r = RunCommand(engine, args, 30s);
    EXPECT_FALSE(r.err) << r.err.Text() << " " << r.output;
    return TrimSpace(r.output);
  }

  // A self-signed RSA certificate (Xray pads its REALITY certificate to the
  // target's, which works with the engine's client only for RSA).
  void MakeCertificate(const std::string& name, const std::string& subject, const std::string& altNames) {
    CommandResult cert = RunCommand(
        LookPath("openssl"),
        {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=" + subject, "-addext",
         "subjectAltName=" + altNames, "-keyout", dir + "/" + name + ".key", "-out", dir + "/" + name + ".pem"},
        60s);
    ASSERT_FALSE(cert.err) << cert.output;
  }

  // The namespaces, the hosts with their TLS fronts, and the two servers.
  void StartServers() {
    std::string privateKey, publicKey;
    for (const std::string& line : Split(Generate({"reality-keypair"}), "\n")) {
      if (HasPrefix(line, "PrivateKey:")) privateKey = TrimSpace(line.substr(11));
      if (HasPrefix(line, "PublicKey:")) publicKey = TrimSpace(line.substr(10));
    }
    const std::string uuid = Generate({"uuid"});
    const std::string shortID = Generate({"rand", "--hex", "8"});
    ASSERT_FALSE(privateKey.empty() || publicKey.empty() || uuid.empty() || shortID.size() != 16);
    ASSERT_NO_FATAL_FAILURE(MakeCertificate("target", kRealitySNI, std::string("DNS:") + kRealitySNI));
    ASSERT_NO_FATAL_FAILURE(MakeCertificate("tls", "liveness.test", std::string("IP:") + kHosts));

    auto xrayServer = [&](const std::string& tag, const std::string& address) {
      json inbound = {
          {"tag", tag},
          {"listen", address},
          {"port", 443},
          {"protocol", "vless"},
          {"settings",
           {{"clients", json::array({{{"id", uuid}, {"flow", "xtls-rprx-vision"}}})}, {"decryption", "none"}}},
          {"streamSettings",
           {{"network", "raw"},
            {"security", "reality"},
            {"realitySettings",
             {{"target", std::string(kHosts) + ":8443"},
              {"serverNames", json::array({kRealitySNI})},
              {"privateKey", privateKey},
              {"shortIds", json::array({shortID})}}}}}};
      json doc = {{"log", {{"loglevel", "info"}}},
                  {"inbounds", json::array({inbound})},
                  {"outbounds", json::array({{{"protocol", "freedom"}, {"tag", "direct"}}})}};
      WriteFile(dir + "/xray-" + tag + ".json", doc.dump());
      return "vless://" + uuid + "@" + address + ":443?type=tcp&encryption=none&security=reality&pbk=" + publicKey +
             "&sni=" + kRealitySNI + "&sid=" + shortID + "&fp=chrome&flow=xtls-rprx-vision#" + tag;
    };
    linkA = xrayServer("A", kServerA);
    linkB = xrayServer("B", kServerB);

    ASSERT_FALSE(lab.Build()) << "building the namespaces";
    // TLS in front of the hosts' HTTP.
    auto tlsFront = [&](int port, const std::string& cert) {
      return lab.Start(lab.server, {LookPath("node"), "-e", kTLSFront, kHosts, std::to_string(port),
                                    dir + "/" + cert + ".key", dir + "/" + cert + ".pem", kHosts, "80"});
    };
    BackgroundProgram* target = tlsFront(8443, "target");
    BackgroundProgram* liveness = tlsFront(9443, "tls");
    hosts = lab.Start(lab.server, {buildpaths::kEngineNetnsHelper, "serve", "--http", std::string(kHosts) + ":80",
                                   "--dns", std::string("network=") + kHosts + ":53", "--answer", kHosts});
    serverA = lab.Start(lab.server, {xray, "run", "-c", dir + "/xray-A.json"});
    serverB = lab.Start(lab.server, {xray, "run", "-c", dir + "/xray-B.json"});
    ASSERT_TRUE(target && hosts && liveness && serverA && serverB);
    ASSERT_TRUE(target->output->WaitFor("listening", 15s)) << target->output->Text();
    ASSERT_TRUE(hosts->output->WaitFor("ready", 15s)) << hosts->output->Text();
    ASSERT_TRUE(liveness->output->WaitFor("listening", 15s)) << liveness->output->Text();
    ASSERT_TRUE(serverA->output->WaitFor("started", 15s)) << serverA->output->Text();
    ASSERT_TRUE(serverB->output->WaitFor("started", 15s)) << serverB->output->Text();
  }

  // The desktop side in the client namespace, connected through link A with
  // the product's timings, the network guard held, and the uplink recorded
  // from "connected" until the recovery ends.
  void StartClient(const std::vector<std::string>& more) {
    std::vector<std::string> args = {
        buildpaths::kEngineNetnsHelper, "recover", "--engine", engine, "--work", work, "--link", linkA, "--http",
        std::string(kHosts) + ":80", "--client-address", kClientSide, "--probe-tcp", std::string(kHosts) + ":80",
        "--probe-dns", std::string(kHosts) + ":53", "--ca", dir + "/tls.pem", "--liveness-url",
        std::string("https://") + kHosts + ":9443/generate_204", "--limit-s", "480", "--report", work + "/report.json",
        "--guard", buildpaths::kGuardHelper, "--capture", lab.clientVeth, "--capture-file", dir + "/uplink.pcap",
        "--tcpdump", LookPath("tcpdump")};
    args.insert(args.end(), more.begin(), more.end());
    client = lab.Start(lab.client, args);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->output->WaitFor("connected", 90s)) << Context();
    ASSERT_TRUE(hosts->output->WaitFor("request /before-outage from", 15s)) << Context();
    // Link A carries the tunnel; B has seen nothing yet.
    ASSERT_TRUE(serverA->output->WaitFor("accepted", 15s)) << Context();
    EXPECT_EQ(serverB->output->Text().find("accepted"), std::string::npos) << Context();
  }

  // Server A goes dark: its packets are dropped without an answer.
  void CutServerA() {
    ASSERT_FALSE(lab.Ip({"-n", lab.server, "addr", "del", std::string(kServerA) + "/32", "dev", "lo"}));
    cutMs = MonotonicMs();
  }

  // Waits for the loss and the recovery; returns the client's report.
  json Recovery(const std::string& what) {
    EXPECT_TRUE(client->output->WaitFor("left-connected ", 120s)) << Context();
    EXPECT_TRUE(client->output->WaitFor("recovered ", 360s)) << Context();
    const std::string out = client->output->Text();
    const int64_t noticedAfter = NumberAfter(out, "left-connected ") - cutMs;
    const int64_t recoveredAfter = NumberAfter(out, "recovered ") - cutMs;
    RecordProperty("loss_noticed_ms_after_cut", std::to_string(noticedAfter));
    RecordProperty("traffic_through_the_tunnel_ms_after_cut", std::to_string(recoveredAfter));
    std::cout << "[ recovery ] " << what << ": loss noticed " << noticedAfter << " ms after the cut; traffic "
              << "through the tunnel again " << recoveredAfter << " ms after the cut (with the guard held)"
              << std::endl;
    EXPECT_TRUE(client->output->WaitFor("done", 60s)) << Context();
    json rep = json::parse(ReadFile(work + "/report.json"), nullptr, false);
    EXPECT_FALSE(rep.is_discarded()) << Context();
    return rep.is_discarded() ? json::object() : rep;
  }

  // While the guard held, nothing was answered outside the tunnel, and the
  // uplink carried the VLESS connections and link configuration only.
  void ExpectNothingLeftOutsideTheTunnel(const json& rep) {
    EXPECT_TRUE(rep.value("guard_holding", false));
    const json traffic = rep.value("outage_traffic", json::object());
    EXPECT_EQ(traffic.value("direct", -1), 0) << "requests answered outside the tunnel";
    EXPECT_GT(traffic.value("failed", 0), 0) << "the outage was not seen by the requests";
    EXPECT_GT(traffic.value("tunnel", 0), 0) << "no request through the tunnel";
    // Besides those: when an engine ends, the kernel sends the closing
    // segments of its stack's own connections (between the tunnel's
    // addresses, 172.19.N.1 and .2) out of the default route, as the tunnel's
    // interface is gone; they carry no data and never leave the local link.
    const std::string closingOfTheEnginesStack =
        "(src net 172.19.0.0/16 and dst net 172.19.0.0/16 and (tcp[tcpflags] & (tcp-fin|tcp-rst) != 0) and "
        "ip[2:2] - ((ip[0] & 0xf) << 2) - ((tcp[12] & 0xf0) >> 2) == 0)";
    // The kernel's multicast listener reports (MLDv2 to ff02::16, behind a
    // hop-by-hop header that "icmp6" does not see) never leave the link.
    const std::string filter = std::string("not arp and not icmp6 and not dst host ff02::16 and ") +
                               "not (port 67 or port 68) and " +
                               "not (tcp port 443 and (host " + kServerA + " or host " + kServerB + ")) and not " +
                               closingOfTheEnginesStack;
    CommandResult r = RunCommand(LookPath("tcpdump"), {"-r", dir + "/uplink.pcap", "-n", filter}, 30s);
    ASSERT_FALSE(r.err) << r.output;
    std::vector<std::string> leaks;
    for (const std::string& line : Split(r.output, "\n")) {
      if (!TrimSpace(line).empty() && !HasPrefix(line, "reading from file")) leaks.push_back(line);
    }
    EXPECT_EQ(leaks, std::vector<std::string>{});
    std::vector<std::string> direct;
    for (const std::string& l : Split(hosts->output->Text(), "\n")) {
      if (HasPrefix(l, "request /outage-") && l.find(std::string("from ") + kClientSide) != std::string::npos) {
        direct.push_back(l);
      }
    }
    EXPECT_EQ(direct, std::vector<std::string>{}) << "requests the far side saw from the client's own address";
  }

  std::string Context() {
    return "client:\n" + (client ? client->output->Text() : "") + "\n" + ReadFile(work + "/report.json") +
           "\nXray A:\n" + serverA->output->Text() + "\nXray B:\n" + serverB->output->Text();
  }

  std::string xray;
  ScratchDir scratch;
  const std::string dir = scratch.Path();
  const std::string work = dir + "/client";
  FailoverLab lab;
  std::string linkA, linkB;
  BackgroundProgram *hosts = nullptr, *serverA = nullptr, *serverB = nullptr, *client = nullptr;
  int64_t cutMs = 0;
};

// The states from the loss to the end of the recovery: failed attempts
// only, each "connecting" then "error", and "connected" once, when traffic
// passes again. Returns the number of failed attempts.
size_t FailedAttemptsBeforeRecovery(const json& rep) {
  std::vector<std::string> states;
  for (const auto& line : rep.value("snapshots", json::array())) states.push_back(line.get<std::string>());
  auto lost = std::find(states.begin(), states.end(), std::string("error: ") + std::string(vpn::StatusTunnelUnreachable));
  EXPECT_NE(lost, states.end());
  if (lost == states.end()) return 0;
  auto back = std::find(lost, states.end(), std::string("connected: ") + std::string(vpn::StatusConnected));
  EXPECT_NE(back, states.end());
  size_t failedAttempts = 0;
  for (auto it = lost + 1; it < back; ++it) {
    EXPECT_TRUE(HasPrefix(*it, "connecting: ") || HasPrefix(*it, "error: Connection failed: ")) << *it;
    failedAttempts += HasPrefix(*it, "error: Connection failed: ") ? 1 : 0;
  }
  return failedAttempts;
}

// With link A's server cut, the reconnect loop of a connection made with the
// product's timings finds A dead on every attempt (its engine starts, but its
// check finds no way through), fails over to B after three such attempts,
// and traffic passes through B without a step by the user. Until then the
// window never hears "connected", and the guard lets nothing out but the
// engine's connections to the servers.
TEST_F(RealFailover, TrafficMovesToTheSecondLinkWhenTheFirstServerIsCut) {
  ASSERT_NO_FATAL_FAILURE(StartClient({"--failover", linkB}));
  ASSERT_NO_FATAL_FAILURE(CutServerA());
  // Three failed attempts on A with their back-off (10, 20 and 40 s, each
  // +-20 %), then B: well within the limits.
  json rep = Recovery("failover from a cut server");
  SCOPED_TRACE(Context());
  EXPECT_EQ(rep.value("connect_error", "?"), "");
  EXPECT_TRUE(rep.value("before", false));
  EXPECT_EQ(rep.value("left", ""), std::string("error: ") + std::string(vpn::StatusTunnelUnreachable));
  EXPECT_TRUE(rep.value("recovering_after_loss", false));
  EXPECT_TRUE(rep.value("recovered", false));
  EXPECT_FALSE(rep.value("recovering_when_back", true));
  // The request after the outage went through B.
  EXPECT_TRUE(hosts->output->WaitFor("request /after-outage from", 15s));
  EXPECT_TRUE(serverB->output->WaitFor(std::string("accepted tcp:") + kHosts + ":80", 15s));
  EXPECT_EQ(FailedAttemptsBeforeRecovery(rep), 3u);
  std::string log;
  for (const auto& line : rep["log"]) log += line.get<std::string>() + "\n";
  for (int attempt = 1; attempt <= 3; ++attempt) {
    EXPECT_NE(log.find("[reconnect] attempt=" + std::to_string(attempt) + " failed using candidate=1/2: no traffic "
                       "passes through the tunnel"),
              std::string::npos)
        << attempt;
  }
  EXPECT_NE(log.find("[reconnect] switching to failover candidate 2/2 after 3 consecutive failures"),
            std::string::npos);
  ExpectNothingLeftOutsideTheTunnel(rep);
  EXPECT_EQ(rep.value("disconnect_error", "?"), "");
}

// The only server goes dark until the liveness checks end the tunnel, then
// comes back: the reconnect loop brings the tunnel back through it, and
// meanwhile the guard lets nothing out but the engine's connections to it.
TEST_F(RealFailover, TheGuardHoldsUntilACutServerComesBack) {
  ASSERT_NO_FATAL_FAILURE(StartClient({}));
  ASSERT_NO_FATAL_FAILURE(CutServerA());
  ASSERT_TRUE(client->output->WaitFor("left-connected ", 120s)) << Context();
  ASSERT_FALSE(lab.Ip({"-n", lab.server, "addr", "add", std::string(kServerA) + "/32", "dev", "lo"}));
  json rep = Recovery("the server cut and back");
  SCOPED_TRACE(Context());
  EXPECT_EQ(rep.value("left", ""), std::string("error: ") + std::string(vpn::StatusTunnelUnreachable));
  EXPECT_TRUE(rep.value("recovered", false));
  EXPECT_TRUE(hosts->output->WaitFor("request /after-outage from", 15s));
  EXPECT_EQ(serverB->output->Text().find("accepted"), std::string::npos);
  FailedAttemptsBeforeRecovery(rep);
  ExpectNothingLeftOutsideTheTunnel(rep);
  EXPECT_EQ(rep.value("disconnect_error", "?"), "");
}

}  // namespace
}  // namespace quarlo::engine_testing::failover
