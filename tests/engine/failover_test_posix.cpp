// Failover between two links through the real engine, between two network
// namespaces that the test creates and removes (root, iproute2, openssl,
// Node.js and Xray-core are needed):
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
// delay and limit the product has, so the test also measures how long the
// user waits for the second link.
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
using vpn::singbox::testing::readFile;
using vpn::singbox::testing::ScratchDir;
using vpn::singbox::testing::writeFile;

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

std::string lookPath(const std::string& name) {
  for (const std::string& dir : Split(platform::Getenv("PATH") + ":/usr/sbin:/sbin:/usr/bin:/bin", ":")) {
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

std::string randomHex(int n) {
  std::random_device rd;
  std::string out;
  for (int i = 0; i < n; ++i) out += "0123456789abcdef"[rd() % 16];
  return out;
}

int64_t monotonicMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now().time_since_epoch()).count();
}

// The number after `marker` in `text` ("recovered 1234"), or -1.
int64_t numberAfter(const std::string& text, const std::string& marker) {
  size_t at = text.find(marker);
  if (at == std::string::npos) return -1;
  at += marker.size();
  return std::atoll(text.c_str() + at);
}

// The two namespaces, the veth between them and the programs inside; all of
// it goes with the lab, whatever happened in between. Names are unique per
// run.
class failoverLab {
 public:
  failoverLab()
      : id(randomHex(8)),
        server("qtfo-" + id + "-srv"),
        client("qtfo-" + id + "-cli"),
        serverVeth("qf" + id + "s"),
        clientVeth("qf" + id + "c"),
        ip_(lookPath("ip")) {}
  ~failoverLab() { teardown(); }
  failoverLab(const failoverLab&) = delete;
  failoverLab& operator=(const failoverLab&) = delete;

  Error ip(const std::vector<std::string>& args) {
    commandResult r = runCommand(ip_, args, 20s);
    if (r.err) return Error("ip " + Join(args, " ") + ": " + r.err.Text() + " " + r.output);
    return Error();
  }

  Error build() {
    for (const std::string& ns : {server, client}) {
      if (Error e = ip({"netns", "add", ns})) return e;
      namespaces_.push_back(ns);
      if (Error e = ip({"-n", ns, "link", "set", "lo", "up"})) return e;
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
      if (Error e = ip(s)) return e;
    }
    return Error();
  }

  // `args` started in namespace `ns`; killing "ip netns exec" kills them.
  backgroundProgram* start(const std::string& ns, std::vector<std::string> args) {
    args.insert(args.begin(), {"netns", "exec", ns});
    auto p = startProgram(ip_, args);
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().Text());
    if (!p) return nullptr;
    programs_.push_back(std::move(*p));
    return &programs_.back();
  }

  const std::string id, server, client, serverVeth, clientVeth;

 private:
  void teardown() {
    programs_.clear();  // kills each one
    for (auto it = namespaces_.rbegin(); it != namespaces_.rend(); ++it) {
      // Whatever still runs inside (an engine whose parent was killed).
      commandResult pids = runCommand(ip_, {"netns", "pids", *it}, 20s);
      for (const std::string& pid : Split(pids.output, "\n")) {
        if (TrimSpace(pid).empty()) continue;
        int fd = static_cast<int>(syscall(SYS_pidfd_open, std::stoi(pid), 0));
        if (fd < 0) continue;
        syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, 5000);
        close(fd);
      }
      commandResult del = runCommand(ip_, {"netns", "del", *it}, 20s);
      EXPECT_FALSE(del.err) << "netns del " << *it << ": " << del.output;
    }
    namespaces_.clear();
  }

  const std::string ip_;
  std::vector<std::string> namespaces_;
  std::list<backgroundProgram> programs_;
};

class RealFailover : public realEngineTest {
 protected:
  void SetUp() override {
    realEngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string missing;
    xray = platform::Getenv("QUARLO_XRAY");
    if (xray.empty() || access(xray.c_str(), X_OK) != 0) missing = "Xray-core (QUARLO_XRAY; scripts/setup.sh builds it)";
    if (geteuid() != 0) missing = "root";
    for (const char* tool : {"ip", "openssl", "node"}) {
      if (lookPath(tool).empty()) missing = std::string("the ") + tool + " program";
    }
    if (missing.empty()) return;
    if (realEngineRequired()) FAIL() << "the failover test needs " << missing;
    GTEST_SKIP() << "the failover test needs " << missing;
  }

  std::string generate(const std::vector<std::string>& what) {
    std::vector<std::string> args = {"generate"};
    args.insert(args.end(), what.begin(), what.end());
    commandResult r = runCommand(engine, args, 30s);
    EXPECT_FALSE(r.err) << r.err.Text() << " " << r.output;
    return TrimSpace(r.output);
  }

  // A self-signed RSA certificate (Xray pads its REALITY certificate to the
  // target's, which works with the engine's client only for RSA).
  void makeCertificate(const std::string& dir, const std::string& name, const std::string& subject,
                       const std::string& altNames) {
    commandResult cert = runCommand(
        lookPath("openssl"),
        {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=" + subject, "-addext",
         "subjectAltName=" + altNames, "-keyout", dir + "/" + name + ".key", "-out", dir + "/" + name + ".pem"},
        60s);
    ASSERT_FALSE(cert.err) << cert.output;
  }

  std::string xray;
};

// With link A's server cut, the reconnect loop of a connection made with the
// product's timings finds A dead on every attempt (its engine starts, but its
// check finds no way through), fails over to B after three such attempts,
// and traffic passes through B without a step by the user. Until then the
// window never hears "connected".
TEST_F(RealFailover, TrafficMovesToTheSecondLinkWhenTheFirstServerIsCut) {
  ScratchDir scratch;
  const std::string dir = scratch.str();
  std::string privateKey, publicKey;
  for (const std::string& line : Split(generate({"reality-keypair"}), "\n")) {
    if (HasPrefix(line, "PrivateKey:")) privateKey = TrimSpace(line.substr(11));
    if (HasPrefix(line, "PublicKey:")) publicKey = TrimSpace(line.substr(10));
  }
  const std::string uuid = generate({"uuid"});
  const std::string shortID = generate({"rand", "--hex", "8"});
  ASSERT_FALSE(privateKey.empty() || publicKey.empty() || uuid.empty() || shortID.size() != 16);
  makeCertificate(dir, "target", kRealitySNI, std::string("DNS:") + kRealitySNI);
  makeCertificate(dir, "tls", "liveness.test", std::string("IP:") + kHosts);
  ASSERT_FALSE(HasFatalFailure());

  auto xrayServer = [&](const std::string& tag, const std::string& address) {
    json inbound = {
        {"tag", tag},
        {"listen", address},
        {"port", 443},
        {"protocol", "vless"},
        {"settings", {{"clients", json::array({{{"id", uuid}, {"flow", "xtls-rprx-vision"}}})}, {"decryption", "none"}}},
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
    writeFile(dir + "/xray-" + tag + ".json", doc.dump());
    return "vless://" + uuid + "@" + address + ":443?type=tcp&encryption=none&security=reality&pbk=" + publicKey +
           "&sni=" + kRealitySNI + "&sid=" + shortID + "&fp=chrome&flow=xtls-rprx-vision#" + tag;
  };
  const std::string linkA = xrayServer("A", kServerA);
  const std::string linkB = xrayServer("B", kServerB);

  failoverLab lab;
  ASSERT_FALSE(lab.build()) << "building the namespaces";
  // TLS in front of the hosts' HTTP.
  auto tlsFront = [&](int port, const std::string& cert) {
    return lab.start(lab.server, {lookPath("node"), "-e", kTLSFront, kHosts, std::to_string(port),
                                  dir + "/" + cert + ".key", dir + "/" + cert + ".pem", kHosts, "80"});
  };
  backgroundProgram* target = tlsFront(8443, "target");
  backgroundProgram* liveness = tlsFront(9443, "tls");
  backgroundProgram* hosts =
      lab.start(lab.server, {buildpaths::kEngineNetnsHelper, "serve", "--http", std::string(kHosts) + ":80", "--dns",
                             std::string("network=") + kHosts + ":53", "--answer", kHosts});
  backgroundProgram* serverA = lab.start(lab.server, {xray, "run", "-c", dir + "/xray-A.json"});
  backgroundProgram* serverB = lab.start(lab.server, {xray, "run", "-c", dir + "/xray-B.json"});
  ASSERT_TRUE(target && hosts && liveness && serverA && serverB);
  ASSERT_TRUE(target->output->waitFor("listening", 15s)) << target->output->text();
  ASSERT_TRUE(hosts->output->waitFor("ready", 15s)) << hosts->output->text();
  ASSERT_TRUE(liveness->output->waitFor("listening", 15s)) << liveness->output->text();
  ASSERT_TRUE(serverA->output->waitFor("started", 15s)) << serverA->output->text();
  ASSERT_TRUE(serverB->output->waitFor("started", 15s)) << serverB->output->text();

  const std::string work = dir + "/client";
  backgroundProgram* client = lab.start(
      lab.client, {buildpaths::kEngineNetnsHelper, "recover", "--engine", engine, "--work", work, "--link", linkA,
                   "--failover", linkB, "--http", std::string(kHosts) + ":80", "--client-address", kClientSide,
                   "--probe-tcp", std::string(kHosts) + ":80", "--probe-dns", std::string(kHosts) + ":53", "--ca",
                   dir + "/tls.pem", "--liveness-url", std::string("https://") + kHosts + ":9443/generate_204",
                   "--limit-s", "480", "--report", work + "/report.json"});
  ASSERT_TRUE(client);
  auto context = [&] {
    return "client:\n" + client->output->text() + "\n" + readFile(work + "/report.json") + "\nXray A:\n" +
           serverA->output->text() + "\nXray B:\n" + serverB->output->text();
  };
  ASSERT_TRUE(client->output->waitFor("connected", 90s)) << context();
  ASSERT_TRUE(hosts->output->waitFor("request /before-outage from", 15s)) << context();
  // Link A carries the tunnel; B has seen nothing yet.
  ASSERT_TRUE(serverA->output->waitFor("accepted", 15s)) << context();
  EXPECT_EQ(serverB->output->text().find("accepted"), std::string::npos) << context();

  ASSERT_FALSE(lab.ip({"-n", lab.server, "addr", "del", std::string(kServerA) + "/32", "dev", "lo"}));
  const int64_t cutMs = monotonicMs();
  ASSERT_TRUE(client->output->waitFor("left-connected ", 120s)) << context();
  // Three failed attempts on A with their back-off (10, 20 and 40 s, each
  // +-20 %), then B: well within this limit.
  ASSERT_TRUE(client->output->waitFor("recovered ", 360s)) << context();
  const std::string out = client->output->text();
  const int64_t noticedAfter = numberAfter(out, "left-connected ") - cutMs;
  const int64_t recoveredAfter = numberAfter(out, "recovered ") - cutMs;
  RecordProperty("loss_noticed_ms_after_cut", std::to_string(noticedAfter));
  RecordProperty("traffic_through_second_link_ms_after_cut", std::to_string(recoveredAfter));
  std::cout << "[ failover ] loss noticed " << noticedAfter << " ms after the cut; traffic through link B "
            << recoveredAfter << " ms after the cut" << std::endl;

  ASSERT_TRUE(client->output->waitFor("done", 60s)) << context();
  json rep = json::parse(readFile(work + "/report.json"), nullptr, false);
  ASSERT_FALSE(rep.is_discarded()) << context();
  SCOPED_TRACE(context());
  EXPECT_EQ(rep.value("connect_error", "?"), "");
  EXPECT_TRUE(rep.value("before", false));
  EXPECT_EQ(rep.value("left", ""), std::string("error: ") + std::string(vpn::StatusTunnelUnreachable));
  EXPECT_TRUE(rep.value("recovering_after_loss", false));
  EXPECT_TRUE(rep.value("recovered", false));
  EXPECT_FALSE(rep.value("recovering_when_back", true));
  // The request after the outage went through B.
  EXPECT_TRUE(hosts->output->waitFor("request /after-outage from", 15s));
  EXPECT_TRUE(serverB->output->waitFor(std::string("accepted tcp:") + kHosts + ":80", 15s));

  // From the loss to the end of the recovery: failed attempts only, each
  // "connecting" then "error", and "connected" once, when B carries traffic.
  std::vector<std::string> states;
  for (const auto& line : rep["snapshots"]) states.push_back(line.get<std::string>());
  auto lost = std::find(states.begin(), states.end(), std::string("error: ") + std::string(vpn::StatusTunnelUnreachable));
  ASSERT_NE(lost, states.end());
  auto back = std::find(lost, states.end(), std::string("connected: ") + std::string(vpn::StatusConnected));
  ASSERT_NE(back, states.end());
  size_t failedAttempts = 0;
  for (auto it = lost + 1; it != back; ++it) {
    EXPECT_TRUE(HasPrefix(*it, "connecting: ") || HasPrefix(*it, "error: Connection failed: ")) << *it;
    failedAttempts += HasPrefix(*it, "error: Connection failed: ") ? 1 : 0;
  }
  EXPECT_EQ(failedAttempts, 3u);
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
  EXPECT_EQ(rep.value("disconnect_error", "?"), "");
}

}  // namespace
}  // namespace quarlo::engine_testing::failover
