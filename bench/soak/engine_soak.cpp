// Soak of the engine manager: many connect/disconnect cycles against the
// fake engine with faults drawn at random, a crash of a client process
// every 100 cycles followed by a fresh manager (a restarted client), and at
// the end the checks that nothing was left behind.
//
//   engine_soak --fake PATH --dir DIR [--cycles N] [--seed S] [--no-rss]
//   engine_soak crash-client DIR    (internal: connects, says so, waits)
//
// Linux only: it reads /proc for processes, threads, descriptors and RSS.
// Prints one line of figures and exits 0 when every check passed.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "net/listen.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "vpn/singbox/binary.h"
#include "vpn/singbox/manager.h"

namespace {

using namespace quarlo;
using namespace quarlo::vpn;
using namespace quarlo::vpn::singbox;
namespace fs = std::filesystem;

const char* kLink = "vless://11111111-2222-3333-4444-555555555555@soak.example.invalid:443?security=none&type=tcp";

struct Fault {
  const char* name;
  const char* script;
};
// What the engine does in a cycle; "none" is drawn as often as the others.
const Fault kFaults[] = {
    {"none", "interval 50\nserve\n"},
    {"exit during start", "sleep 50\nerr FATAL[0000] soak: exit during start\nexit 1\n"},
    {"exit while connected", "interval 50\nserve\nsleep 100\nexit 1\n"},
    {"port never opens", "wait\n"},
    {"API stalls", "stall\nserve\n"},
    {"slow exit", "interval 50\nserve\nlinger 1500\n"},
};

std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

long StatusField(const std::string& name) {
  std::istringstream in(ReadText("/proc/self/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (HasPrefix(line, name + ":")) return std::atol(line.c_str() + name.size() + 1);
  }
  return -1;
}
long RssKiB() { return StatusField("VmRSS"); }
long Threads() { return StatusField("Threads"); }
long Descriptors() {
  long n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Processes (other than zombies) running `exe`.
std::vector<int> ProcessesRunning(const std::string& exe) {
  std::vector<int> out;
  for (auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    int pid = std::atoi(name.c_str());
    auto path = platform::ProcessExecutablePath(pid);
    if (path && platform::SameExecutable(*path, exe)) out.push_back(pid);
  }
  return out;
}

bool WaitNoEngine(const std::string& exe, Duration limit) {
  auto deadline = SteadyClock::now() + limit;
  while (!ProcessesRunning(exe).empty()) {
    if (SteadyClock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

ManagerOptions SoakOptions(const std::string& dir) {
  ManagerOptions o;
  o.RuntimeDir = platform::JoinPath(dir, "runtime");
  o.ProgramPath = platform::JoinPath(platform::JoinPath(dir, "bin"), "quarlotun");
  o.StartAttempts = 2;
  o.PortWait = 400ms;
  o.WarmupCheckTimeout = 300ms;
  o.ClashReadyLimit = 300ms;
  o.TunCooldown = 20ms;
  o.Readiness.PortPollInterval = 20ms;
  o.Readiness.ClashPollInterval = 20ms;
  o.Readiness.ClashRequestTimeout = 150ms;
  o.Readiness.TerminateWait = 2s;
  o.PollInterval = 30ms;
  o.TrafficStreamIdle = 500ms;
  o.TrafficStreamReopen = 50ms;
  // Nothing leaves loopback: the probes hit a closed local port and the
  // after-disconnect check is not run against the outside world.
  o.Probes.RawProbe = {"127.0.0.1:9"};
  o.Probes.DNSServers = {"127.0.0.1:9"};
  o.Probes.RawProbeTimeout = 100ms;
  o.Probes.DNSLookupTimeout = 100ms;
  o.NetworkCheck = [] { return true; };
  // Retry delays and back-off, shortened.
  o.Sleep = [](const Token& tok, Duration d) { return tok.Sleep(std::min<Duration>(d, 20ms)); };
  return o;
}

int CrashClient(const std::string& dir) {
  SetLogSink([](std::string_view) {});
  auto m = NewManager(SoakOptions(dir));
  ConnectConfig c;
  c.VLESSURI = kLink;
  if (Error err = m->Connect(Token(), c)) {
    std::fprintf(stderr, "crash-client: connect: %s\n", err.Text().c_str());
    return 1;
  }
  std::printf("connected\n");
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

struct Args {
  std::string fake, dir;
  int cycles = 1000;
  uint64_t seed = 1;
  bool rss = true;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "crash-client") return CrashClient(argv[2]);
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string k = argv[i];
    auto val = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (k == "--fake") a.fake = val();
    else if (k == "--dir") a.dir = val();
    else if (k == "--cycles") a.cycles = std::atoi(val().c_str());
    else if (k == "--seed") a.seed = std::strtoull(val().c_str(), nullptr, 10);
    else if (k == "--no-rss") a.rss = false;
    else {
      std::fprintf(stderr, "unknown argument %s\n", k.c_str());
      return 2;
    }
  }
  if (a.fake.empty() || a.dir.empty() || a.cycles <= 0) {
    std::fprintf(stderr, "usage: engine_soak --fake PATH --dir DIR [--cycles N] [--seed S] [--no-rss]\n");
    return 2;
  }
  auto self = platform::ExecutablePath();
  if (!self) return 2;

  // The engine and its pin, where the manager looks for them.
  fs::path bin = fs::path(a.dir) / "bin";
  fs::create_directories(bin);
  std::string engine = (bin / "sing-box").string();
  fs::copy_file(a.fake, engine, fs::copy_options::overwrite_existing);
  auto sum = computeFileSHA256(engine);
  if (!sum) return 2;
  std::ofstream(bin / "sing-box.sha256") << *sum << "  sing-box\n";
  std::string scriptPath = (fs::path(a.dir) / "soak.script").string();
  platform::Setenv("QUARLO_FAKE_SINGBOX_SCRIPT", scriptPath);
  platform::Unsetenv("QUARLO_SINGBOX_BINARY");
  platform::Unsetenv("QUARLO_SINGBOX_SHA256");
  SetLogSink([](std::string_view) {});

  // A thread that waits on a socket keeps one waker for the rest of its
  // life; this one (which drives the manager) gets its own before counting.
  if (auto l = net::ListenTCP("127.0.0.1:0")) (void)(*l)->Accept(1ms);
  const long fdsBefore = Descriptors();
  const long threadsBefore = Threads();
  std::mt19937_64 rng(a.seed);
  std::map<std::string, int> drawn;
  int connected = 0, failedStarts = 0, crashes = 0, recordsCleared = 0;
  long rssAt50 = -1;
  std::vector<std::string> problems;

  auto m = NewManager(SoakOptions(a.dir));
  for (int cycle = 1; cycle <= a.cycles; ++cycle) {
    const Fault& f = kFaults[rng() % std::size(kFaults)];
    ++drawn[f.name];
    std::ofstream(scriptPath, std::ios::trunc) << f.script;
    ConnectConfig c;
    c.VLESSURI = kLink;
    c.AutoReconnect = rng() % 2 == 0;
    c.ReconnectInterval = 2s;
    Error err = m->Connect(Token::WithTimeout(Token(), 20s), c);
    if (err) {
      ++failedStarts;
    } else {
      ++connected;
      std::this_thread::sleep_for(std::chrono::milliseconds(50 + rng() % 150));
    }
    Error stop = m->Disconnect(Token::WithTimeout(Token(), 10s));
    if (stop && !Is(stop, ErrNotConnected)) problems.push_back("cycle " + std::to_string(cycle) + ": disconnect: " + stop.Text());
    if (m->Snapshot().State != StateDisconnected) {
      problems.push_back("cycle " + std::to_string(cycle) + ": state " + std::string(ToString(m->Snapshot().State)));
    }

    if (cycle % 100 == 0) {
      // A client connects and crashes; the next start (a new manager) must
      // find nothing of it running.
      m.reset();
      std::ofstream(scriptPath, std::ios::trunc) << "interval 50\nserve\n";
      platform::ProcessOptions po;
      po.executable = *self;
      po.args = {"crash-client", a.dir};
      Signal up;
      po.output = [&up](std::string_view chunk) {
        if (chunk.find("connected") != std::string_view::npos) up.Fire();
      };
      auto client = platform::Process::Start(std::move(po));
      if (!client) {
        problems.push_back("crash client: " + client.error().Text());
      } else if (!up.Wait(Token::WithTimeout(Token(), 30s))) {
        problems.push_back("crash client never connected");
      } else {
        (*client)->Kill();
        (*client)->Wait();
        ++crashes;
      }
      std::ofstream(scriptPath, std::ios::trunc) << "interval 50\nserve\n";
      bool recorded = fs::exists(fs::path(a.dir) / "runtime" / "engine.pid");
      m = NewManager(SoakOptions(a.dir));
      if (recorded && !fs::exists(fs::path(a.dir) / "runtime" / "engine.pid")) ++recordsCleared;
      // Lingering output holders of "slow exit" take up to 1.5 s to go.
      if (!WaitNoEngine(engine, 5s)) {
        problems.push_back("cycle " + std::to_string(cycle) + ": an engine outlived its crashed client");
      }
    }
    if (cycle == std::min(50, a.cycles)) rssAt50 = RssKiB();
  }
  m->Close();
  ConnectionState final = m->Snapshot().State;
  m.reset();

  if (final != StateDisconnected) problems.push_back("final state " + std::string(ToString(final)));
  if (!WaitNoEngine(engine, 5s)) problems.push_back("engine processes left over");
  // The manager's threads end with it; the process's own may take a moment.
  auto deadline = SteadyClock::now() + 5s;
  while ((Threads() > threadsBefore || Descriptors() > fdsBefore) && SteadyClock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  long threadsAfter = Threads(), fdsAfter = Descriptors();
  if (threadsAfter > threadsBefore) {
    problems.push_back("threads " + std::to_string(threadsBefore) + " -> " + std::to_string(threadsAfter));
  }
  if (fdsAfter > fdsBefore) {
    problems.push_back("descriptors " + std::to_string(fdsBefore) + " -> " + std::to_string(fdsAfter));
  }
  for (auto& e : fs::directory_iterator(fs::path(a.dir) / "runtime")) {
    std::string name = e.path().filename().string();
    if (name != "active-config.json" && name != "tunnel.log") problems.push_back("left in the runtime folder: " + name);
  }
  long rssEnd = RssKiB();
  double growth = rssAt50 > 0 ? 100.0 * (rssEnd - rssAt50) / rssAt50 : 0;
  if (a.rss && rssAt50 > 0 && rssEnd > rssAt50 * 11 / 10) {
    problems.push_back("RSS grew from " + std::to_string(rssAt50) + " KiB to " + std::to_string(rssEnd) + " KiB");
  }

  std::printf("soak: cycles=%d connected=%d failed_starts=%d client_crashes=%d engine_records_cleared=%d "
              "rss_after_50=%ldKiB rss_end=%ldKiB rss_growth=%.1f%% threads=%ld->%ld fds=%ld->%ld\n",
              a.cycles, connected, failedStarts, crashes, recordsCleared, rssAt50, rssEnd, growth, threadsBefore,
              threadsAfter, fdsBefore, fdsAfter);
  std::printf("soak: faults");
  for (auto& [name, n] : drawn) std::printf(" [%s]=%d", name.c_str(), n);
  std::printf("\n");
  for (auto& p : problems) std::printf("soak: PROBLEM %s\n", p.c_str());
  return problems.empty() ? 0 : 1;
}
