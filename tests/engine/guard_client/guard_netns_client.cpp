// The desktop side of the network guard's real-tunnel test, run inside the
// test's client namespace (through "ip netns exec"): a coordinator with the
// real engine manager, the real engine and the real guard helper, driven by
// commands on standard input, one a line:
//
//   connect | disconnect | engine-pid | guard | tables | traffic-start | traffic-stop | quit
//
// and telling on standard output, one line each: "ready" at start;
// "snapshot <state>|<status>" for every snapshot; "connect <ok|error>",
// "disconnect <ok|error>"; "engine-pid <n>"; "guard <0|1>|<problem>";
// "traffic direct=<n> tunnel=<n> failed=<n> first-tunnel-ms=<ms or -1>".
//
// The traffic is a request to --http every 100 ms, as a user's programs keep
// talking while the tunnel is down: answered through the tunnel (the far
// side saw the server's address), answered directly (it saw --client-address:
// a leak), or not answered.
//
//   guard_netns_client --engine PATH --guard PATH --work DIR --link LINK --http IP:PORT
//                      --client-address IP --probe-tcp IP:PORT --probe-dns IP:PORT
//                      [--auto-reconnect 0|1]
#include <nftables/libnftables.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <string>

#include "base/log.h"
#include "base/task_group.h"
#include "base/text.h"
#include "base/token.h"
#include "core/coordinator.h"
#include "net/dial.h"
#include "platform/network_guard.h"
#include "platform/paths.h"
#include "vpn/singbox/binary.h"
#include "vpn/singbox/engine_record.h"
#include "vpn/singbox/network_policy.h"

namespace quarlo {
namespace {

namespace fs = std::filesystem;

std::mutex outMu;
void Say(const std::string& line) {
  std::lock_guard lock(outMu);
  std::cout << line << std::endl;
}

[[noreturn]] void Die(const std::string& why) {
  std::cerr << "guard_netns_client: " << why << std::endl;
  std::exit(2);
}

std::string Need(const std::map<std::string, std::string>& flags, const std::string& key) {
  auto it = flags.find(key);
  if (it == flags.end() || it->second.empty()) Die("missing --" + key);
  return it->second;
}

// "direct", "tunnel" or "failed": what became of one request.
std::string Request(const std::string& hostPort, const std::string& path, const std::string& clientAddr) {
  auto c = net::DialTCP(hostPort, 1s);
  if (!c) return "failed";
  std::string host = hostPort.substr(0, hostPort.rfind(':'));
  if ((*c)->WriteAll("GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n", 1s)) {
    return "failed";
  }
  std::string resp;
  for (;;) {
    auto more = (*c)->ReadSome(65536, 1s);
    if (!more || more->empty()) break;
    resp += *more;
  }
  size_t body = resp.find("\r\n\r\n");
  if (resp.rfind("HTTP/1.1 200", 0) != 0 || body == std::string::npos) return "failed";
  return TrimSpace(resp.substr(body + 4)) == clientAddr ? "direct" : "tunnel";
}

int Run(const std::map<std::string, std::string>& flags) {
  const std::string work = Need(flags, "work");
  const std::string http = Need(flags, "http");
  const std::string clientAddr = Need(flags, "client-address");
  const std::string bin = (fs::path(work) / "bin").string();
  fs::create_directories(bin);
  const std::string engine = (fs::path(bin) / "sing-box").string();
  fs::copy_file(Need(flags, "engine"), engine, fs::copy_options::overwrite_existing);
  fs::permissions(engine, fs::perms(0755));
  auto sum = vpn::singbox::computeFileSHA256(engine);
  if (!sum) Die(sum.error().Text());
  std::ofstream(fs::path(bin) / "sing-box.sha256") << *sum << "  sing-box\n";
  const std::string runtime = (fs::path(work) / "runtime").string();

  SetLogSink([](std::string_view line) { Say("log " + std::string(TrimSpace(line))); });

  core::CoordinatorOptions o;
  o.manager.RuntimeDir = runtime;
  o.manager.ProgramPath = (fs::path(bin) / "quarlotun").string();
  o.manager.Probes.RawProbe = {Need(flags, "probe-tcp")};
  o.manager.Probes.DNSServers = {Need(flags, "probe-dns")};
  o.manager.Probes.DNSProbeDomain = "tunnel-probe.test";
  o.manager.Probes.AfterDisconnect = {Need(flags, "probe-tcp")};
  const std::string guardPath = Need(flags, "guard");
  o.newGuard = [guardPath] {
    platform::NetworkGuardOptions g;
    g.helperPath = guardPath;
    g.mark = vpn::singbox::kEngineMark;
    return platform::NewNetworkGuard(g);
  };
  settings::Settings s = settings::Default();
  auto ar = flags.find("auto-reconnect");
  s.Connection.AutoReconnect = ar != flags.end() && ar->second == "1";
  s.Connection.ReconnectIntervalSecs = 5;
  // The faults here are the engine's end; the liveness checks would only
  // slow the start (they need an HTTPS page behind the tunnel).
  s.Connection.DisableLivenessChecks = true;
  core::ActivateResult act;
  act.VLESSURI = Need(flags, "link");
  auto coord = core::NewVPNCoordinator(nullptr, std::make_shared<core::SharedSettings>(s), act, std::move(o));

  TaskGroup tasks;
  auto events = coord->Events();
  tasks.Go([events] {
    while (auto snap = events->Receive(Token())) {
      Say("snapshot " + std::string(vpn::ToString(snap->State)) + "|" + snap->StatusText);
    }
  });

  // The background traffic.
  Token trafficStop;
  std::atomic<int> direct{0}, tunnel{0}, failed{0};
  std::atomic<int64_t> firstTunnelMs{-1};
  TaskGroup traffic;

  Say("ready");
  std::string line;
  while (std::getline(std::cin, line)) {
    line = TrimSpace(line);
    if (line == "connect") {
      Error err = coord->Connect(Token::WithTimeout(Token(), 60s));
      Say("connect " + (err ? err.Text() : std::string("ok")));
    } else if (line == "disconnect") {
      Error err = coord->Disconnect(Token::WithTimeout(Token(), 20s));
      Say("disconnect " + (err ? err.Text() : std::string("ok")));
    } else if (line == "engine-pid") {
      std::ifstream in(fs::path(runtime) / vpn::singbox::kEngineRecordFileName);
      std::string pid;
      std::getline(in, pid);
      Say("engine-pid " + TrimSpace(pid));
    } else if (line == "guard") {
      core::GuardStatus g = coord->Guard();
      Say(std::string("guard ") + (g.Holding ? "1" : "0") + "|" + g.Problem);
    } else if (line == "tables") {
      nft_ctx* nft = nft_ctx_new(NFT_CTX_DEFAULT);
      nft_ctx_buffer_output(nft);
      nft_ctx_buffer_error(nft);
      nft_run_cmd_from_buffer(nft, "list tables");
      std::string names;
      for (const std::string& t : Split(nft_ctx_get_output_buffer(nft), "\n")) {
        if (!TrimSpace(t).empty()) names += (names.empty() ? "" : ",") + TrimSpace(t);
      }
      nft_ctx_free(nft);
      Say("tables " + names);
    } else if (line == "traffic-start") {
      trafficStop = Token::WithCancel(Token());
      direct = tunnel = failed = 0;
      firstTunnelMs = -1;
      traffic.Go([&, stop = trafficStop, start = SteadyClock::now()] {
        for (int n = 0; !stop.Done(); ++n) {
          std::string r = Request(http, "/traffic-" + std::to_string(n), clientAddr);
          if (r == "direct") ++direct;
          if (r == "failed") ++failed;
          if (r == "tunnel") {
            ++tunnel;
            int64_t none = -1;
            firstTunnelMs.compare_exchange_strong(
                none, std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count());
          }
          stop.Sleep(100ms);
        }
      });
      Say("traffic started");
    } else if (line == "traffic-stop") {
      trafficStop.Cancel();
      traffic.Wait();
      Say("traffic direct=" + std::to_string(direct) + " tunnel=" + std::to_string(tunnel) +
          " failed=" + std::to_string(failed) + " first-tunnel-ms=" + std::to_string(firstTunnelMs));
    } else if (line == "quit") {
      break;
    }
  }
  trafficStop.Cancel();
  traffic.Wait();
  coord->Close();
  tasks.Wait();
  SetLogSink(nullptr);
  Say("bye");
  return 0;
}

}  // namespace
}  // namespace quarlo

int main(int argc, char** argv) {
  std::map<std::string, std::string> flags;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    if (key.rfind("--", 0) != 0) quarlo::Die("bad argument " + key);
    flags[key.substr(2)] = argv[i + 1];
  }
  return quarlo::Run(flags);
}
