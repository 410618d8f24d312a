// A real tunnel through the real engine, between two network namespaces that
// the test creates and removes (root, iproute2 and the openssl program are
// needed):
//
//   client namespace                          server namespace
//   engine manager + sing-box (TUN)  --veth-- VLESS server (sing-box, Xray-core)
//   198.18.0.2/30, 2001:db8:18::2/64          198.18.0.1/30, 2001:db8:18::1/64
//   default routes via the server side        198.18.1.1 (HTTP 80 and 8080, the network's
//                                               resolver 53, REALITY target 8443)
//                                             198.18.1.2 (HTTP 80)
//                                             2001:db8:19::1 (HTTP 80 and 8080)
//                                             1.1.1.1, 1.0.0.1 (DNS over HTTPS),
//                                             8.8.8.8 (DNS 53): the public
//                                               resolvers the document names
//
// Nothing else is reachable from either namespace, and the public addresses
// exist only on the server namespace's loopback. The manager's probe targets
// point at the server namespace's hosts; the client namespace's resolver is
// the "network's" one at 198.18.1.1.
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <list>
#include <nlohmann/json.hpp>
#include <random>

#include "base/text.h"
#include "platform/paths.h"
#include "real_engine.h"
#include "vpn/connection.h"
#include "vpn/singbox/test_support.h"
#include "build_paths.h"


namespace quarlo::engine_testing {
namespace {

using nlohmann::json;
using vpn::singbox::testing::ReadFile;
using vpn::singbox::testing::ScratchDir;
using vpn::singbox::testing::WriteFile;

constexpr char kServerVeth[] = "198.18.0.1";
constexpr char kClientVeth[] = "198.18.0.2";
constexpr char kHosts[] = "198.18.1.1";
constexpr char kOtherHost[] = "198.18.1.2";
constexpr char kServerVeth6[] = "2001:db8:18::1";
constexpr char kClientVeth6[] = "2001:db8:18::2";
constexpr char kHosts6[] = "2001:db8:19::1";
// The resolvers the engine document names, as the server side sees them.
constexpr const char* kPublicResolvers[] = {"1.1.1.1", "1.0.0.1", "8.8.8.8"};
constexpr char kDoHFront[] = "127.0.0.1:8053";
constexpr char kRealitySNI[] = "reality.test";
constexpr char kTLSName[] = "tls.test";
// The server's host name, which the engine resolves outside the tunnel.
constexpr char kServerName[] = "vless.test";
constexpr char kElevationRequired[] =
    "tun mode requires elevated permissions: run QuarloTun as administrator/root";
constexpr uid_t kNobody = 65534;
constexpr char kNetnsConfigDir[] = "/etc/netns";

// Ends a process that is not our child (one left inside a namespace) and
// waits for it to be gone.
void KillAndWait(int pid, Duration timeout) {
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return;  // already gone
  syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
  pollfd p{fd, POLLIN, 0};
  poll(&p, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()));
  close(fd);
}

// Namespaces, the veth between them, the programs inside and the resolver
// file of the client namespace; all of it goes when the lab does, whatever
// happened in between. Names are unique per run.
class NetnsLab {
 public:
  NetnsLab()
      : id(RandomHex(8)),
        server("qtun-" + id + "-srv"),
        client("qtun-" + id + "-cli"),
        serverVeth("qt" + id + "s"),
        clientVeth("qt" + id + "c"),
        ip(LookPath("ip")) {}
  ~NetnsLab() { Teardown(); }
  NetnsLab(const NetnsLab&) = delete;
  NetnsLab& operator=(const NetnsLab&) = delete;

  CommandResult Run(const std::vector<std::string>& args, Duration timeout = 20s) {
    return RunCommand(ip, args, timeout);
  }
  // `args` run in namespace `ns`, to their end.
  CommandResult Exec(const std::string& ns, std::vector<std::string> args, Duration timeout) {
    args.insert(args.begin(), {"netns", "exec", ns});
    return Run(args, timeout);
  }
  // `args` started in namespace `ns`; "ip netns exec" becomes the program, so
  // killing it kills the program.
  BackgroundProgram* Start(const std::string& ns, std::vector<std::string> args) {
    args.insert(args.begin(), {"netns", "exec", ns});
    auto p = StartProgram(ip, args);
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().Text());
    if (!p) return nullptr;
    programs_.push_back(std::move(*p));
    return &programs_.back();
  }

  // A namespace with its loopback up.
  Error AddNamespace(const std::string& ns) {
    CommandResult r = Run({"netns", "add", ns});
    if (r.err) return Error("netns add " + ns + ": " + r.err.Text() + " " + r.output);
    namespaces_.push_back(ns);
    return Step({"-n", ns, "link", "set", "lo", "up"});
  }

  // Both namespaces, wired as drawn at the top of this file.
  Error Build() {
    if (Error e = AddNamespace(server)) return e;
    if (Error e = AddNamespace(client)) return e;
    const std::vector<std::vector<std::string>> steps = {
        {"link", "add", serverVeth, "netns", server, "type", "veth", "peer", "name", clientVeth, "netns", client},
        {"-n", server, "link", "set", serverVeth, "up"},
        {"-n", server, "addr", "add", std::string(kServerVeth) + "/30", "dev", serverVeth},
        {"-n", server, "addr", "add", std::string(kHosts) + "/32", "dev", "lo"},
        {"-n", server, "addr", "add", std::string(kOtherHost) + "/32", "dev", "lo"},
        {"-n", server, "addr", "add", std::string(kServerVeth6) + "/64", "dev", serverVeth, "nodad"},
        {"-n", server, "addr", "add", std::string(kHosts6) + "/128", "dev", "lo"},
        {"-n", client, "link", "set", clientVeth, "up"},
        {"-n", client, "addr", "add", std::string(kClientVeth) + "/30", "dev", clientVeth},
        {"-n", client, "addr", "add", std::string(kClientVeth6) + "/64", "dev", clientVeth, "nodad"},
        {"-n", client, "route", "add", "default", "via", kServerVeth},
        {"-n", client, "-6", "route", "add", "default", "via", kServerVeth6},
    };
    for (const char* resolver : kPublicResolvers) {
      if (Error e = Step({"-n", server, "addr", "add", std::string(resolver) + "/32", "dev", "lo"})) return e;
    }
    for (const auto& s : steps) {
      if (Error e = Step(s)) return e;
    }
    // "ip netns exec" lays this over /etc/resolv.conf inside the namespace.
    std::error_code ec;
    madeNetnsConfigDir_ = !std::filesystem::exists(kNetnsConfigDir, ec);
    resolvDir_ = std::string(kNetnsConfigDir) + "/" + client;
    std::filesystem::create_directories(resolvDir_);
    WriteFile(resolvDir_ + "/resolv.conf", "nameserver " + std::string(kHosts) + "\n");
    return Error();
  }

  void Teardown() {
    programs_.clear();  // kills each one
    for (auto it = namespaces_.rbegin(); it != namespaces_.rend(); ++it) {
      // Whatever still runs inside (an engine whose parent was killed).
      CommandResult pids = Run({"netns", "pids", *it});
      for (const std::string& pid : Split(pids.output, "\n")) {
        if (!TrimSpace(pid).empty()) KillAndWait(std::stoi(pid), 5s);
      }
      CommandResult del = Run({"netns", "del", *it});
      EXPECT_FALSE(del.err) << "netns del " << *it << ": " << del.output;
    }
    namespaces_.clear();
    if (!resolvDir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(resolvDir_, ec);
      resolvDir_.clear();
      // Only when empty: another lab may be using it.
      if (madeNetnsConfigDir_) std::filesystem::remove(kNetnsConfigDir, ec);
    }
  }

  const std::string id, server, client, serverVeth, clientVeth, ip;

 private:
  Error Step(const std::vector<std::string>& args) {
    CommandResult r = Run(args);
    if (r.err) return Error("ip " + Join(args, " ") + ": " + r.err.Text() + " " + r.output);
    return Error();
  }

  std::vector<std::string> namespaces_;
  std::string resolvDir_;
  bool madeNetnsConfigDir_ = false;
  std::list<BackgroundProgram> programs_;
};

class RealTunnel : public RealEngineTest {
 protected:
  void SetUp() override {
    RealEngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string missing;
    if (geteuid() != 0) missing = "root";
    if (LookPath("ip").empty()) missing = "the ip program (iproute2)";
    if (LookPath("openssl").empty()) missing = "the openssl program";
    if (LookPath("socat").empty()) missing = "the socat program";
    if (LookPath("tcpdump").empty()) missing = "the tcpdump program";
    if (missing.empty()) return;
    if (RealEngineRequired()) FAIL() << "the tunnel test needs " << missing;
    GTEST_SKIP() << "the tunnel test needs " << missing;
  }

  // Output of the engine's "generate" subcommands, trimmed.
  std::string Generate(const std::vector<std::string>& what) {
    std::vector<std::string> args = {"generate"};
    args.insert(args.end(), what.begin(), what.end());
    CommandResult r = RunCommand(engine, args, 30s);
    EXPECT_FALSE(r.err) << r.err.Text() << " " << r.output;
    return TrimSpace(r.output);
  }

  // Server identity from the engine itself: a REALITY key pair, a user and
  // a short id.
  struct RealityIdentity {
    std::string privateKey, publicKey, uuid, shortID;
  };
  RealityIdentity GenerateIdentity() {
    RealityIdentity id;
    for (const std::string& line : Split(Generate({"reality-keypair"}), "\n")) {
      if (HasPrefix(line, "PrivateKey:")) id.privateKey = TrimSpace(line.substr(11));
      if (HasPrefix(line, "PublicKey:")) id.publicKey = TrimSpace(line.substr(10));
    }
    id.uuid = Generate({"uuid"});
    id.shortID = Generate({"rand", "--hex", "8"});
    EXPECT_FALSE(id.privateKey.empty() || id.publicKey.empty() || id.uuid.empty() || id.shortID.size() != 16);
    return id;
  }

  // A self-signed RSA certificate for `subject` with the given
  // subjectAltName entries; it is its own trust root.
  void MakeCertificate(const std::string& dir, const std::string& name, const std::string& subject,
                       const std::string& altNames) {
    CommandResult cert = RunCommand(
        LookPath("openssl"),
        {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=" + subject, "-addext",
         "subjectAltName=" + altNames, "-keyout", dir + "/" + name + ".key", "-out", dir + "/" + name + ".pem"},
        60s);
    ASSERT_FALSE(cert.err) << cert.output;
  }

  // The REALITY handshake target, the hosts and resolvers, and TLS in front
  // of the DNS-over-HTTPS resolver on the public resolvers' addresses.
  // Certificates "target" and "tls" must exist in `dir`.
  BackgroundProgram* StartServices(NetnsLab& lab, const std::string& dir) {
    BackgroundProgram* target = lab.Start(
        lab.server, {LookPath("openssl"), "s_server", "-accept", std::string(kHosts) + ":8443", "-cert",
                     dir + "/target.pem", "-key", dir + "/target.key", "-tls1_3", "-www"});
    std::string dns = std::string("network=") + kHosts + ":53";
    dns += std::string(",google=") + kPublicResolvers[2] + ":53";
    BackgroundProgram* hosts = lab.Start(
        lab.server, {buildpaths::kEngineNetnsHelper, "serve", "--http",
                     std::string(kHosts) + ":80,[" + kHosts6 + "]:80," + kHosts + ":8080,[" + kHosts6 + "]:8080," +
                         kOtherHost + ":80",
                     "--dns", dns, "--doh", kDoHFront, "--answer", kHosts, "--names",
                     std::string(kServerName) + "=" + kServerVeth});
    if (!target || !hosts) return nullptr;
    std::vector<BackgroundProgram*> fronts;
    for (const char* resolver : {kPublicResolvers[0], kPublicResolvers[1]}) {
      // "-d -d" makes socat say when it listens.
      fronts.push_back(lab.Start(
          lab.server, {LookPath("socat"), "-d", "-d",
                       "OPENSSL-LISTEN:443,bind=" + std::string(resolver) + ",reuseaddr,fork,verify=0,cert=" + dir +
                           "/tls.pem,key=" + dir + "/tls.key",
                       std::string("TCP:") + kDoHFront}));
      if (!fronts.back()) return nullptr;
    }
    EXPECT_TRUE(target->output->WaitFor("ACCEPT", 15s)) << target->output->Text();
    EXPECT_TRUE(hosts->output->WaitFor("ready", 15s)) << hosts->output->Text();
    for (BackgroundProgram* front : fronts) {
      EXPECT_TRUE(front->output->WaitFor("listening on", 15s)) << front->output->Text();
    }
    return hosts;
  }

  // The VLESS + REALITY server on the server side's veth address.
  static json RealityServer(const std::string& privateKey, const std::string& uuid, const std::string& shortID) {
    return {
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
  }
  // The server by name, as most links give it: the engine resolves it
  // through the network's resolver, outside the tunnel.
  static std::string RealityLink(const std::string& publicKey, const std::string& uuid, const std::string& shortID) {
    return "vless://" + uuid + "@" + kServerName + ":443?type=tcp&security=reality&sni=" + kRealitySNI +
           "&pbk=" + publicKey + "&sid=" + shortID + "&fp=chrome&flow=xtls-rprx-vision#lab";
  }

  // Packets of a capture that match a filter, one line each.
  std::vector<std::string> Packets(const std::string& file, const std::string& filter) {
    CommandResult r = RunCommand(LookPath("tcpdump"), {"-r", file, "-n", filter}, 30s);
    EXPECT_FALSE(r.err) << r.output;
    std::vector<std::string> out;
    for (const std::string& line : Split(r.output, "\n")) {
      if (!TrimSpace(line).empty() && !HasPrefix(line, "reading from file")) out.push_back(line);
    }
    return out;
  }

  // Runs the helper's client inside the lab's client namespace and returns
  // its report.
  json RunClient(NetnsLab& lab, const std::string& work, const std::string& link,
                 const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {
        buildpaths::kEngineNetnsHelper, "client",
        "--engine", engine,
        "--work", work,
        "--link", link,
        "--http", std::string(kHosts) + ":80",
        "--probe-tcp", std::string(kHosts) + ":80",
        "--probe-dns", std::string(kHosts) + ":53",
        "--report", work + "/report.json",
    };
    args.insert(args.end(), extra.begin(), extra.end());
    // The package check runs the client as a member of the engine's group,
    // with the installed engine and its pin where they lie.
    if (std::string user = platform::Getenv("QUARLO_TUNNEL_CLIENT_USER"); !user.empty()) {
      args.insert(args.end(), {"--user", user, "--engine-in-place", "1"});
    }
    CommandResult r = lab.Exec(lab.client, args, 150s);
    EXPECT_FALSE(r.err) << "client: " << r.err.Text() << "\n" << r.output;
    json report = json::parse(ReadFile(work + "/report.json"), nullptr, false);
    EXPECT_FALSE(report.is_discarded()) << "no report from the client\n" << r.output;
    return report.is_discarded() ? json::object() : report;
  }
};

TEST_F(RealTunnel, CarriesTrafficThroughTheManagerAndStopsCleanly) {
  ScratchDir scratch;
  const std::string dir = scratch.Path();

  // Server identity, and a throwaway certificate for the handshake target.
  const auto [privateKey, publicKey, uuid, shortID] = GenerateIdentity();
  ASSERT_FALSE(HasFailure());
  MakeCertificate(dir, "target", kRealitySNI, std::string("DNS:") + kRealitySNI);
  MakeCertificate(dir, "tls", kTLSName, std::string("DNS:") + kTLSName + ",IP:1.1.1.1,IP:1.0.0.1");
  ASSERT_FALSE(HasFatalFailure());

  WriteFile(dir + "/server.json", RealityServer(privateKey, uuid, shortID).dump());
  const std::string link = RealityLink(publicKey, uuid, shortID);

  std::vector<std::string> labNames;
  {
    NetnsLab lab;
    labNames = {lab.server, lab.client, lab.serverVeth, lab.clientVeth};
    ASSERT_FALSE(lab.Build()) << "building the namespaces";

    BackgroundProgram* hosts = StartServices(lab, dir);
    BackgroundProgram* engineServer = lab.Start(lab.server, {engine, "run", "-c", dir + "/server.json"});
    ASSERT_TRUE(hosts && engineServer);
    ASSERT_TRUE(engineServer->output->WaitFor("sing-box started", 15s)) << engineServer->output->Text();

    const std::string capture = dir + "/uplink.pcap";
    const std::string names = "leak-" + lab.id;
    std::vector<std::string> clientArgs = {"--ca",        dir + "/tls.pem",
                                           "--lookups",   names,
                                           "--sniff-dns", std::string(kHosts) + ":5353",
                                           "--http6",     std::string("[") + kHosts6 + "]:80"};
    // The uplink is captured when the client runs as root; the package check
    // runs it as an ordinary member of the engine's group, who may not capture.
    const bool captured = platform::Getenv("QUARLO_TUNNEL_CLIENT_USER").empty();
    if (captured) {
      clientArgs.insert(clientArgs.end(), {"--capture", lab.clientVeth, "--capture-file", capture, "--tcpdump",
                                           LookPath("tcpdump")});
    }
    json report = RunClient(lab, dir + "/client", link, clientArgs);
    SCOPED_TRACE("client report:\n" + report.dump(2) + "\nserver engine:\n" + engineServer->output->Text() +
                 "\nhosts:\n" + hosts->output->Text());

    // Names looked up while connected, by getaddrinfo and by plain DNS
    // queries over UDP and TCP to the network's resolver: every one was
    // answered, empty AAAA answers included (they once stalled for seconds),
    // and only by the resolver behind the tunnel. So were queries to a port
    // where nothing listens, which only sniffing can tell to be DNS.
    ASSERT_EQ(report["lookups"].size(), 8u);
    for (const json& l : report["lookups"]) {
      SCOPED_TRACE(l.dump());
      if (l.contains("family")) {
        EXPECT_EQ(l.value("error", "?"), "");
        EXPECT_NE(std::find(l["addresses"].begin(), l["addresses"].end(), kHosts), l["addresses"].end());
      } else {
        EXPECT_TRUE(l.value("answered", false));
        EXPECT_EQ(l.value("rcode", -1), 0);
        EXPECT_EQ(l.value("answers", -1), l["type"] == "A" ? 1 : 0);
      }
      const std::string name = l.value("name", "");
      EXPECT_TRUE(hosts->output->WaitFor("dns doh " + name + " ", 5s));
      const std::string seen = hosts->output->Text();
      EXPECT_EQ(seen.find("dns network " + name + " "), std::string::npos) << "asked outside the tunnel";
      EXPECT_EQ(seen.find("dns google " + name + " "), std::string::npos);
    }
    // The server's own name went to the network's resolver, from the
    // client's own address.
    EXPECT_NE(hosts->output->Text().find(std::string("dns network ") + kServerName + " A from " + kClientVeth),
              std::string::npos);

    // While connected the uplink carried the VLESS connection and nothing
    // else: no DNS but the server's own name, no IPv6, no other traffic.
    if (captured) {
      // The kernel's own multicast listener reports (MLDv2, to ff02::16, behind
      // a hop-by-hop header that "icmp6" does not see) never leave the link
      // and come whenever an address is configured: they are not traffic.
      const std::string mld = "dst host ff02::16";
      EXPECT_EQ(report.value("capture_error", "?"), "");
      EXPECT_EQ(Packets(capture, std::string("not arp and not icmp6 and not ") + mld + " and not (host " +
                                     kServerVeth + " and tcp port 443) and not port 53"),
                std::vector<std::string>{});
      for (const std::string& query :
           Packets(capture, std::string("src host ") + kClientVeth + " and dst port 53")) {
        EXPECT_NE(query.find(std::string("? ") + kServerName + "."), std::string::npos) << query;
      }
      EXPECT_EQ(Packets(capture, "ip6 and not icmp6 and not " + mld), std::vector<std::string>{});
    }

    // IPv6 is tunnelled too: the host saw the request come from the server
    // side, not from the client's IPv6 address.
    const json& through6 = report["tunnel_request6"];
    EXPECT_EQ(through6.value("error", "?"), "");
    EXPECT_EQ(through6.value("status", 0), 200);
    EXPECT_NE(through6.value("body", kClientVeth6), kClientVeth6);
    EXPECT_TRUE(hosts->output->WaitFor("request /through-tunnel6 from", 5s));

    // Connected through the real engine, which made its TUN device in the
    // client namespace.
    ASSERT_EQ(report.value("connect_error", "?"), "");
    EXPECT_EQ(report.value("status_after_connect", ""), "Подключено");
    EXPECT_EQ(report.value("interface", ""), "QuarloTun");
    EXPECT_TRUE(report.value("tun_while_connected", false));
    EXPECT_EQ(report["engine_pids_while_connected"].size(), 1u);
    EXPECT_NE(report.value("tunnel_log", "").find("sing-box started"), std::string::npos);
    // Both warm-up checks passed through the engine: the raw probe, the DNS
    // probe (answered by the engine's DNS, which asked our host) and the
    // control API.
    for (const auto& line : report["log"]) {
      EXPECT_EQ(line.get<std::string>().find("non-blocking"), std::string::npos) << line;
    }

    // The request went through the tunnel: the server saw it come from its
    // own side, never from the client's veth address.
    const json& through = report["tunnel_request"];
    EXPECT_EQ(through.value("error", "?"), "");
    EXPECT_EQ(through.value("status", 0), 200);
    const std::string tunnelPeer = through.value("body", "");
    EXPECT_TRUE(tunnelPeer == kHosts || tunnelPeer == kServerVeth) << tunnelPeer;
    EXPECT_TRUE(hosts->output->WaitFor("request /through-tunnel from " + tunnelPeer, 5s)) << hosts->output->Text();

    // Totals read from the control API reached a snapshot; the API wants its
    // secret.
    ASSERT_TRUE(report["totals"].is_object());
    EXPECT_GT(report["totals"].value("upload", 0), 0);
    EXPECT_GT(report["totals"].value("download", 0), 0);
    EXPECT_EQ(report["api_without_secret"], 401);
    EXPECT_EQ(report["api_with_secret"], 200);

    // After the disconnect the engine and its device are gone, and the same
    // request goes straight from the client's own address.
    EXPECT_EQ(report.value("disconnect_error", "?"), "");
    EXPECT_EQ(report.value("state_after_disconnect", ""), "disconnected");
    EXPECT_EQ(report.value("status_after_disconnect", ""), "Disconnected");
    EXPECT_TRUE(report["engine_pids_after_disconnect"].empty());
    EXPECT_FALSE(report.value("tun_after_disconnect", true));
    const json& direct = report["direct_request"];
    EXPECT_EQ(direct.value("error", "?"), "");
    EXPECT_EQ(direct.value("body", ""), kClientVeth);
    EXPECT_TRUE(hosts->output->WaitFor(std::string("request /after-disconnect from ") + kClientVeth, 5s))
        << hosts->output->Text();

    // The next connect uses the next interface name and works over the
    // routing rules the killed engine left behind.
    const json& again = report["second_connect"];
    EXPECT_EQ(again.value("connect_error", "?"), "");
    EXPECT_EQ(again.value("interface", ""), "QuarloTun2");
    const std::string againPeer = again["tunnel_request"].value("body", "");
    EXPECT_TRUE(againPeer == kHosts || againPeer == kServerVeth) << againPeer;
    EXPECT_TRUE(hosts->output->WaitFor("request /second-connect from " + againPeer, 5s)) << hosts->output->Text();
    EXPECT_EQ(again.value("disconnect_error", "?"), "");

    json expectedStates = json::array({"disconnected: Disconnected"});
    for (int round = 0; round < 2; ++round) {
      for (const char* s : {"connecting: Выстраиваем туннель...", "connected: Подключено",
                            "disconnecting: Disconnecting...", "disconnected: Disconnected"}) {
        expectedStates.push_back(s);
      }
    }
    EXPECT_EQ(report["snapshots"], expectedStates);
  }

  // Nothing of the lab is left behind.
  std::string ip = LookPath("ip");
  std::string namespaces = RunCommand(ip, {"netns", "list"}, 20s).output;
  std::string links = RunCommand(ip, {"link", "show"}, 20s).output;
  for (const std::string& name : labNames) {
    EXPECT_EQ(namespaces.find(name), std::string::npos) << name;
    EXPECT_EQ(links.find(name), std::string::npos) << name;
  }
}

// A source port that a closed connection used, taken again at once towards
// another destination (as the system does when it hands out ports), opens a
// new connection through the tunnel: the engine's translation table must not
// match it to the old one. Every stack the document can name is tried.
TEST_F(RealTunnel, ReusedSourcePortReachesTheSecondDestination) {
  ScratchDir scratch;
  const std::string dir = scratch.Path();
  const auto [privateKey, publicKey, uuid, shortID] = GenerateIdentity();
  ASSERT_FALSE(HasFailure());
  MakeCertificate(dir, "target", kRealitySNI, std::string("DNS:") + kRealitySNI);
  MakeCertificate(dir, "tls", kTLSName, std::string("DNS:") + kTLSName + ",IP:1.1.1.1,IP:1.0.0.1");
  ASSERT_FALSE(HasFatalFailure());
  WriteFile(dir + "/server.json", RealityServer(privateKey, uuid, shortID).dump());

  NetnsLab lab;
  ASSERT_FALSE(lab.Build()) << "building the namespaces";
  BackgroundProgram* hosts = StartServices(lab, dir);
  BackgroundProgram* engineServer = lab.Start(lab.server, {engine, "run", "-c", dir + "/server.json"});
  ASSERT_TRUE(hosts && engineServer);
  ASSERT_TRUE(engineServer->output->WaitFor("sing-box started", 15s)) << engineServer->output->Text();

  // Another port of the same host, and another host.
  const std::string pairs = std::string(kHosts) + ":80>" + kHosts + ":8080," + kHosts + ":8080>" + kOtherHost +
                            ":80,[" + kHosts6 + "]:80>[" + kHosts6 + "]:8080";
  for (const char* stack : {"mixed", "system", "gvisor"}) {
    SCOPED_TRACE(stack);
    json report = RunClient(lab, dir + "/client-" + stack, RealityLink(publicKey, uuid, shortID),
                            {"--once", "1", "--ca", dir + "/tls.pem", "--stack", stack, "--tag",
                             std::string("-") + stack, "--reuse-port", pairs});
    SCOPED_TRACE("client report:\n" + report.dump(2));
    ASSERT_EQ(report.value("connect_error", "?"), "");
    ASSERT_EQ(report["reuse_port"].size(), 3u);
    for (const json& r : report["reuse_port"]) {
      SCOPED_TRACE(r.value("pair", ""));
      const json& first = r["first"];
      const json& second = r["second"];
      EXPECT_EQ(first.value("error", "?"), "");
      EXPECT_EQ(first.value("status", 0), 200);
      EXPECT_NE(first.value("local_port", 0), 0);
      EXPECT_EQ(second.value("local_port", -1), first.value("local_port", 0)) << "the port was not reused";
      EXPECT_EQ(second.value("error", "?"), "");
      EXPECT_EQ(second.value("status", 0), 200);
      // Both through the tunnel: the hosts saw the server side, not the client.
      for (const json* answer : {&first, &second}) {
        const std::string peer = answer->value("body", kClientVeth);
        EXPECT_TRUE(peer != kClientVeth && peer != kClientVeth6) << peer;
      }
      EXPECT_TRUE(hosts->output->WaitFor("request " + r.value("path", "") + " from", 5s));
    }
  }
}

// A tunnel whose server side is cut off for longer than two liveness
// periods leaves "connected" and, once the link is back, comes back by
// itself: "connected" again and traffic through the tunnel. The liveness
// checks fetch an HTTPS page on the server side's host through the tunnel.
TEST_F(RealTunnel, ComesBackByItselfAfterTheServerSideWasCutOff) {
  ScratchDir scratch;
  const std::string dir = scratch.Path();
  const auto [privateKey, publicKey, uuid, shortID] = GenerateIdentity();
  ASSERT_FALSE(HasFailure());
  MakeCertificate(dir, "target", kRealitySNI, std::string("DNS:") + kRealitySNI);
  MakeCertificate(dir, "tls", kTLSName,
                  std::string("DNS:") + kTLSName + ",IP:1.1.1.1,IP:1.0.0.1,IP:" + kHosts);
  ASSERT_FALSE(HasFatalFailure());
  WriteFile(dir + "/server.json", RealityServer(privateKey, uuid, shortID).dump());

  NetnsLab lab;
  ASSERT_FALSE(lab.Build()) << "building the namespaces";
  BackgroundProgram* hosts = StartServices(lab, dir);
  BackgroundProgram* engineServer = lab.Start(lab.server, {engine, "run", "-c", dir + "/server.json"});
  // The liveness target: HTTPS in front of the hosts' HTTP.
  BackgroundProgram* target = lab.Start(
      lab.server, {LookPath("socat"), "-d", "-d",
                   "OPENSSL-LISTEN:9443,bind=" + std::string(kHosts) + ",reuseaddr,fork,verify=0,cert=" + dir +
                       "/tls.pem,key=" + dir + "/tls.key",
                   std::string("TCP:") + kHosts + ":80"});
  ASSERT_TRUE(hosts && engineServer && target);
  ASSERT_TRUE(engineServer->output->WaitFor("sing-box started", 15s)) << engineServer->output->Text();
  ASSERT_TRUE(target->output->WaitFor("listening on", 15s)) << target->output->Text();

  const std::string work = dir + "/client";
  BackgroundProgram* client = lab.Start(
      lab.client, {buildpaths::kEngineNetnsHelper, "recover", "--engine", engine, "--work", work, "--link",
                   RealityLink(publicKey, uuid, shortID), "--http", std::string(kHosts) + ":80", "--client-address",
                   kClientVeth, "--probe-tcp", std::string(kHosts) + ":80", "--probe-dns",
                   std::string(kHosts) + ":53", "--ca", dir + "/tls.pem", "--liveness-url",
                   std::string("https://") + kHosts + ":9443/generate_204", "--period-ms", "1000", "--limit-s", "90",
                   "--report", work + "/report.json"});
  ASSERT_TRUE(client);
  auto report = [&] {
    client->output->WaitFor("done", 30s);
    return "client:\n" + client->output->Text() + "\n" + ReadFile(work + "/report.json") + "\nserver engine:\n" +
           engineServer->output->Text();
  };
  ASSERT_TRUE(client->output->WaitFor("connected", 90s)) << report();
  // The checks pass through the tunnel to the target.
  ASSERT_TRUE(hosts->output->WaitFor("request /generate_204 from", 15s)) << report();

  CommandResult down = lab.Run({"-n", lab.server, "link", "set", lab.serverVeth, "down"});
  ASSERT_FALSE(down.err) << down.output;
  ASSERT_TRUE(client->output->WaitFor("left-connected", 30s)) << report();
  CommandResult up = lab.Run({"-n", lab.server, "link", "set", lab.serverVeth, "up"});
  ASSERT_FALSE(up.err) << up.output;
  const auto upAt = SteadyClock::now();
  ASSERT_TRUE(client->output->WaitFor("recovered ", 60s)) << report();

  const std::string out = client->output->Text();
  const size_t at = out.find("recovered ") + 10;
  const int64_t recoveredMs = std::stoll(out.substr(at, out.find('\n', at) - at));
  const int64_t upMs = std::chrono::duration_cast<std::chrono::milliseconds>(upAt.time_since_epoch()).count();
  const int64_t took = std::max<int64_t>(0, recoveredMs - upMs);
  RecordProperty("recovery_ms_after_link_up", std::to_string(took));
  std::cout << "[ recovery ] traffic through the tunnel " << took << " ms after the link came back" << std::endl;

  ASSERT_TRUE(client->output->WaitFor("done", 30s)) << report();
  json rep = json::parse(ReadFile(work + "/report.json"), nullptr, false);
  ASSERT_FALSE(rep.is_discarded()) << report();
  SCOPED_TRACE(report());
  EXPECT_EQ(rep.value("connect_error", "?"), "");
  EXPECT_TRUE(rep.value("before", false));
  EXPECT_TRUE(rep.value("recovered", false));
  EXPECT_EQ(rep.value("left", ""), std::string("error: ") + std::string(vpn::StatusTunnelUnreachable));
  EXPECT_TRUE(rep.value("recovering_after_loss", false));
  EXPECT_FALSE(rep.value("recovering_when_back", true));
  // Dead tunnel, then a reconnect attempt, then connected again; the
  // disconnect last.
  std::vector<std::string> states;
  for (const auto& line : rep["snapshots"]) states.push_back(line.get<std::string>());
  auto find = [&](const std::string& line, size_t from) {
    auto it = std::find(states.begin() + static_cast<std::ptrdiff_t>(std::min(from, states.size())), states.end(), line);
    return static_cast<size_t>(it - states.begin());
  };
  size_t lost = find(std::string("error: ") + std::string(vpn::StatusTunnelUnreachable), 0);
  size_t attempt = find(std::string("connecting: ") + std::string(vpn::StatusConnecting), lost);
  size_t back = find("connected: Подключено", attempt);
  EXPECT_LT(back, states.size());
  EXPECT_EQ(rep.value("disconnect_error", "?"), "");
}

// The documents our code writes from links as common panels export them,
// against the VLESS server most providers run: Xray-core, one inbound per
// case. Each case carries a request that the host behind the server sees,
// through the inbound the link names.
TEST_F(RealTunnel, CarriesTrafficToAnXrayServerFromPanelLinks) {
  const std::string xray = platform::Getenv("QUARLO_XRAY");
  if (xray.empty() || access(xray.c_str(), X_OK) != 0) {
    if (RealEngineRequired()) FAIL() << "QUARLO_XRAY does not name the Xray-core server (scripts/setup.sh builds it)";
    GTEST_SKIP() << "QUARLO_XRAY does not name the Xray-core server";
  }
  ScratchDir scratch;
  const std::string dir = scratch.Path();
  const auto [privateKey, publicKey, uuid, shortID] = GenerateIdentity();
  ASSERT_FALSE(HasFailure());
  // Xray pads its certificate record to the size of the target's, which
  // only an RSA certificate makes work with the engine's client.
  MakeCertificate(dir, "target", kRealitySNI, std::string("DNS:") + kRealitySNI);
  MakeCertificate(dir, "tls", kTLSName, std::string("DNS:") + kTLSName + ",IP:1.1.1.1,IP:1.0.0.1");
  ASSERT_FALSE(HasFatalFailure());

  const json reality = {{"target", std::string(kHosts) + ":8443"},
                        {"serverNames", json::array({kRealitySNI})},
                        {"privateKey", privateKey},
                        {"shortIds", json::array({shortID})}};
  const json tls = {{"certificates", json::array({{{"certificateFile", dir + "/tls.pem"}, {"keyFile", dir + "/tls.key"}}})}};
  struct Case {
    std::string tag, listen;
    int port;
    json stream;
    std::string link;  // after "vless://<uuid>@"
  };
  const std::string realityQuery =
      "&security=reality&pbk=" + publicKey + "&sni=" + kRealitySNI + "&sid=" + shortID + "&spx=%2F";
  const Case cases[] = {
      {"reality-vision", kServerVeth, 443, {{"network", "raw"}, {"security", "reality"}, {"realitySettings", reality}},
       std::string(kServerVeth) + ":443?type=tcp&encryption=none&headerType=none&fp=chrome&flow=xtls-rprx-vision" +
           realityQuery},
      {"reality-grpc", kServerVeth, 2443,
       {{"network", "grpc"}, {"grpcSettings", {{"serviceName", "tun-grpc"}}}, {"security", "reality"},
        {"realitySettings", reality}},
       std::string(kServerVeth) + ":2443?type=grpc&encryption=none&serviceName=tun-grpc&authority=&mode=gun" +
           "&fp=firefox" + realityQuery},
      {"tls-ws", kServerVeth, 3443,
       {{"network", "ws"}, {"wsSettings", {{"path", "/vlws"}}}, {"security", "tls"}, {"tlsSettings", tls}},
       std::string(kServerVeth) + ":3443?type=ws&encryption=none&path=%2Fvlws%3Fed%3D2048&host=" + kTLSName +
           "&security=tls&fp=chrome&alpn=http%2F1.1&sni=" + kTLSName},
      {"tls-grpc", kServerVeth, 4443,
       {{"network", "grpc"}, {"grpcSettings", {{"serviceName", "tun-grpc"}}}, {"security", "tls"}, {"tlsSettings", tls}},
       std::string(kServerVeth) + ":4443?type=grpc&encryption=none&serviceName=tun-grpc&mode=multi&security=tls" +
           "&fp=Chrome&alpn=h2&sni=" + kTLSName},
      {"reality-vision-ipv6", kServerVeth6, 443,
       {{"network", "raw"}, {"security", "reality"}, {"realitySettings", reality}},
       std::string("[") + kServerVeth6 + "]:443?type=tcp&encryption=none&fp=chrome&flow=xtls-rprx-vision" +
           realityQuery},
  };
  json inbounds = json::array();
  for (const Case& c : cases) {
    json client = {{"id", uuid}};
    if (c.link.find("flow=xtls-rprx-vision") != std::string::npos) client["flow"] = "xtls-rprx-vision";
    inbounds.push_back({{"tag", c.tag},
                        {"listen", c.listen},
                        {"port", c.port},
                        {"protocol", "vless"},
                        {"settings", {{"clients", json::array({client})}, {"decryption", "none"}}},
                        {"streamSettings", c.stream}});
  }
  json server = {{"log", {{"loglevel", "info"}}},
                 {"inbounds", inbounds},
                 {"outbounds", json::array({{{"protocol", "freedom"}, {"tag", "direct"}}})}};
  WriteFile(dir + "/xray.json", server.dump());

  std::vector<std::string> labNames;
  {
    NetnsLab lab;
    labNames = {lab.server, lab.client, lab.serverVeth, lab.clientVeth};
    ASSERT_FALSE(lab.Build()) << "building the namespaces";
    BackgroundProgram* hosts = StartServices(lab, dir);
    BackgroundProgram* xrayServer = lab.Start(lab.server, {xray, "run", "-c", dir + "/xray.json"});
    ASSERT_TRUE(hosts && xrayServer);
    ASSERT_TRUE(xrayServer->output->WaitFor("started", 15s)) << xrayServer->output->Text();

    for (const Case& c : cases) {
      SCOPED_TRACE(c.tag);
      const std::string link = "vless://" + uuid + "@" + c.link + "#" + c.tag;
      json report = RunClient(lab, dir + "/client-" + c.tag, link, {"--once", "1", "--ca", dir + "/tls.pem", "--tag",
                                                                    "-" + c.tag});
      SCOPED_TRACE("client report:\n" + report.dump(2) + "\nXray:\n" + xrayServer->output->Text());
      EXPECT_EQ(report.value("connect_error", "?"), "");
      const json& through = report["tunnel_request"];
      EXPECT_EQ(through.value("error", "?"), "");
      EXPECT_EQ(through.value("status", 0), 200);
      EXPECT_NE(through.value("body", kClientVeth), kClientVeth);
      EXPECT_TRUE(hosts->output->WaitFor("request /through-tunnel-" + c.tag + " from", 5s));
      // Xray logs each connection with the inbound that took it.
      EXPECT_TRUE(xrayServer->output->WaitFor(std::string("accepted tcp:") + kHosts + ":80 [" + c.tag + " ", 5s));
      EXPECT_EQ(report.value("disconnect_error", "?"), "");
    }

    // A host with IPv6 switched off still connects: the engine would refuse
    // to bring up a TUN with an IPv6 address there.
    CommandResult off = lab.Exec(lab.client, {"sh", "-c", "echo 1 > /proc/sys/net/ipv6/conf/all/disable_ipv6"}, 10s);
    ASSERT_FALSE(off.err) << off.output;
    json report = RunClient(lab, dir + "/client-no-ipv6", "vless://" + uuid + "@" + cases[0].link + "#no-ipv6",
                            {"--once", "1", "--ca", dir + "/tls.pem", "--tag", "-no-ipv6"});
    SCOPED_TRACE("client report:\n" + report.dump(2));
    EXPECT_EQ(report.value("connect_error", "?"), "");
    EXPECT_EQ(report["tunnel_request"].value("status", 0), 200);
    EXPECT_TRUE(hosts->output->WaitFor("request /through-tunnel-no-ipv6 from", 5s));
  }
  std::string ip = LookPath("ip");
  std::string namespaces = RunCommand(ip, {"netns", "list"}, 20s).output;
  for (const std::string& name : labNames) EXPECT_EQ(namespaces.find(name), std::string::npos) << name;
}

// Without the rights to make a TUN device the real engine stops at once; the
// start reports the elevation error and does not try again, even though the
// engine's line also names "configure tun interface".
TEST_F(RealTunnel, UnprivilegedEngineFailsWithTheElevationError) {
  ScratchDir scratch;
  NetnsLab lab;
  ASSERT_FALSE(lab.AddNamespace(lab.client));
  const std::string link = "vless://b831381d-6324-4d53-ad4f-8cda48b30811@" + std::string(kServerVeth) +
                           ":443?type=tcp&security=reality&sni=" + kRealitySNI +
                           "&pbk=VQSsWttkY4BUoWzuCYHAZ4X98OWq9b5VrSfh0ulx_go&sid=6ba85179e30d4fc2";
  json report = RunClient(lab, scratch.Path() + "/client", link, {"--as-user", std::to_string(kNobody)});
  SCOPED_TRACE("client report:\n" + report.dump(2));

  EXPECT_EQ(report.value("connect_error", ""), kElevationRequired);
  const std::string status = report.value("status_after_connect", "");
  EXPECT_TRUE(HasPrefix(status, "Connection failed: ")) << status;
  EXPECT_NE(status.find("elevated permissions"), std::string::npos) << status;
  EXPECT_NE(status.find("[insufficient_privileges]"), std::string::npos) << status;
  EXPECT_EQ(report.value("state_after_connect", ""), "error");
  EXPECT_TRUE(report["engine_pids_after_connect"].empty());
  EXPECT_TRUE(report["tun_devices_after_connect"].empty());
  // The engine's own line names the refusal in whatever words this kernel uses.
  const std::string log = report.value("tunnel_log", "");
  std::string lower = log;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_TRUE(lower.find("operation not permitted") != std::string::npos ||
              lower.find("permission denied") != std::string::npos ||
              lower.find("access is denied") != std::string::npos)
      << log;
  size_t starts = 0;
  for (size_t at = 0; (at = log.find("[start] interface=", at)) != std::string::npos; ++at) ++starts;
  EXPECT_EQ(starts, 1u) << "the engine was started again";
}

}  // namespace
}  // namespace quarlo::engine_testing
