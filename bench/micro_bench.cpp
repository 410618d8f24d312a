// Micro benchmarks over the libraries the program runs on every connect,
// every server refresh and every settings change. Run by scripts/bench.sh;
// any Google Benchmark flag works when run by hand.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "appservice/servers.h"
#include "platform/paths.h"
#include "platform/sha256.h"
#include "settings/settings.h"
#include "vpn/singbox/config.h"
#include "vpn/singbox/failure.h"
#include "vpn/singbox/share_link.h"

namespace {

using namespace quarlo;
namespace fs = std::filesystem;
namespace sb = quarlo::vpn::singbox;

// Fixed identifier placed in every link of Links().
const std::string kUUID = "11111111-2222-4333-8444-555555555555";
const std::string kKey = "VQSsWttkY4BUoWzuCYHAZ4X98OWq9b5VrSfh0ulx_go";

// The links a service hands out, one per transport and security.
const std::vector<std::string>& Links() {
  // Built once on first call and shared by every benchmark; the BENCHMARK_CAPTURE indices 0, 1 and
  // 2 below rely on this order: TCP with flow, gRPC with serviceName, WebSocket with a bracketed
  // IPv6 host and a percent-encoded path.
  static const std::vector<std::string> all = {
      "vless://" + kUUID + "@vpn.example.com:443?encryption=none&security=reality&sni=www.microsoft.com&fp=chrome&pbk=" +
          kKey + "&sid=ab12cd34&type=tcp&flow=xtls-rprx-vision#Netherlands%201",
      "vless://" + kUUID + "@vpn.example.com:443?encryption=none&security=reality&sni=www.microsoft.com&pbk=" + kKey +
          "&sid=ab12&type=grpc&serviceName=grpc-svc#gRPC",
      "vless://" + kUUID + "@[2001:db8::7]:8443?security=tls&sni=cdn.example.org&type=ws&host=cdn.example.org&path=%2Fws%3Fed%3D2048#WS",
  };
  return all;
}

void BM_ShareLinkParse(benchmark::State& state, size_t which) {
  const std::string& link = Links()[which];
  for (auto _ : state) {
    // A link that fails to parse reports its error text instead of a timing, so a broken link
    // shows up rather than timing only the failure path.
    auto parsed = sb::parseVLESS(link);
    if (!parsed) state.SkipWithError(parsed.error().Text().c_str());
    benchmark::DoNotOptimize(parsed);
  }
}
BENCHMARK_CAPTURE(BM_ShareLinkParse, reality_vision, 0);
BENCHMARK_CAPTURE(BM_ShareLinkParse, reality_grpc, 1);
BENCHMARK_CAPTURE(BM_ShareLinkParse, tls_ws_ipv6, 2);

// Parse, build and serialise: what every start attempt does before it
// compares the document with the file on disk.
void BM_EngineConfigBuild(benchmark::State& state, size_t which) {
  // The secret is made outside the loop so its allocation is not timed; every iteration builds
  // from the same link and arguments.
  const std::string& link = Links()[which];
  const std::string secret(32, 'a');
  for (auto _ : state) {
    auto doc = sb::buildRuntimeConfig(link, 41234, "full", "QuarloTun", secret, true);
    if (!doc) state.SkipWithError(doc.error().Text().c_str());
    benchmark::DoNotOptimize(doc);
  }
}
BENCHMARK_CAPTURE(BM_EngineConfigBuild, reality_vision, 0);
BENCHMARK_CAPTURE(BM_EngineConfigBuild, reality_grpc, 1);
BENCHMARK_CAPTURE(BM_EngineConfigBuild, tls_ws_ipv6, 2);

void BM_FailureClassify(benchmark::State& state) {
  static const std::vector<std::string> texts = {
      "dial tcp 203.0.113.7:443: i/o timeout",
      "remote error: tls: bad certificate",
      "FATAL start service: configure tun interface: Cannot create a file when that file already exists.",
      "lookup vpn.example.com: no such host",
      "  sing-box exited with code 1 ",
  };
  // Steps through the texts in turn: iteration 7 classifies texts[7 % 5], the tun message.
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(sb::classifyAndFormatFailure(texts[i++ % texts.size()]));
  }
}
BENCHMARK(BM_FailureClassify);

// The engine died: its whole kept output (16 KB of coloured log lines, the
// failure near the end) becomes the status line.
void BM_FailureFromEngineTail(benchmark::State& state) {
  std::string tail;
  // Appends numbered, coloured lines until the text reaches at least kEngineOutputTailBytes.
  for (int i = 0; tail.size() < static_cast<size_t>(sb::kEngineOutputTailBytes); i++) {
    tail += "\x1b[36mINFO\x1b[0m[" + std::to_string(i) +
            "] outbound/vless[proxy]: outbound connection to 198.51.100.20:443\n";
  }
  tail += "\x1b[31mFATAL\x1b[0m[9999] start service: start inbound/tun[tun-in]: open interface take too much time\n";
  // Keeps only the last kEngineOutputTailBytes bytes, so the FATAL line sits at the very end and
  // the first kept line may start mid-way. If the loop overshoots by k bytes and the FATAL line is
  // F bytes, the first k + F bytes are dropped.
  tail = tail.substr(tail.size() - static_cast<size_t>(sb::kEngineOutputTailBytes));
  // Built once; only the formatting and classifying inside the loop are timed.
  sb::ProcessExitResult exit{Error("exit status 1"), true, 1};
  for (auto _ : state) {
    benchmark::DoNotOptimize(sb::classifyAndFormatFailure(sb::formatProcessFailure(exit, tail)));
  }
  // Lets the report show throughput over the tail's bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * tail.size()));
}
BENCHMARK(BM_FailureFromEngineTail);

// Parity alternates region and flag, and (i * 7) % 100 spreads load: i = 15 gives 5. This gives
// the sort varied keys.
std::string ServersBody(int count) {
  nlohmann::json list = nlohmann::json::array();
  for (int i = 0; i < count; i++) {
    list.push_back({{"id", "srv-" + std::to_string(i)},
                    {"name", "Server " + std::to_string(i)},
                    {"region", i % 2 ? "Germany" : "Netherlands"},
                    {"host", "vpn" + std::to_string(i) + ".example.com"},
                    {"port", 443},
                    {"status", "online"},
                    {"enabled", true},
                    {"current_users", i % 100},
                    {"capacity_users", 100},
                    {"load_percent", (i * 7) % 100},
                    {"flag", i % 2 ? "de" : "nl"}});
  }
  return nlohmann::json{{"servers", list}}.dump();
}

// The servers API's answer for 1,000 servers: decode, map and sort, as a
// refresh does before it probes.
void BM_ServersDecode(benchmark::State& state) {
  // The body for state.range(0) servers (1,000 from Arg) is built once, outside the timed loop.
  const std::string body = ServersBody(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto entries = appservice::DecodeServersBody(body);
    if (!entries) {
      state.SkipWithError(entries.error().Text().c_str());
      // Stops at the first decode failure instead of timing the failing path.
      break;
    }
    std::vector<appservice::ServerDTO> list;
    list.reserve(entries->size());
    for (const auto& e : *entries) list.push_back(appservice::MapAdminServer(e));
    appservice::SortServers(list);
    benchmark::DoNotOptimize(list);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ServersDecode)->ArgName("servers")->Arg(1000)->Unit(benchmark::kMicrosecond);

// A folder of its own under the temporary folder, removed at the end.
class ScratchDir {
 public:
  // The random suffix keeps runs that start together from sharing a folder; create_directories
  // throws if the folder cannot be made.
  explicit ScratchDir(const char* name) {
    std::random_device rd;
    path_ = fs::path(platform::TempDir()) / (std::string(name) + "-" + std::to_string(rd()));
    fs::create_directories(path_);
  }
  // The error_code overload keeps removal failures from throwing out of the destructor.
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string str() const { return path_.string(); }

 private:
  fs::path path_;
};

void BM_SettingsSave(benchmark::State& state) {
  ScratchDir dir("quarlo-bench-settings");
  settings::StoreOptions opts;
  opts.configDir = dir.str();
  settings::Settings s = settings::Default();
  for (auto _ : state) {
    // Flips a field each iteration so every save writes a changed value.
    s.Connection.AutoReconnect = !s.Connection.AutoReconnect;
    // A set Error is true, so any save failure ends the run with its text.
    if (Error err = settings::Save(s, opts)) {
      state.SkipWithError(err.Text().c_str());
      break;
    }
  }
}
BENCHMARK(BM_SettingsSave)->Unit(benchmark::kMicrosecond);

void BM_SettingsLoad(benchmark::State& state) {
  ScratchDir dir("quarlo-bench-settings");
  settings::StoreOptions opts;
  opts.configDir = dir.str();
  // Writes the defaults once before timing, so each Load reads an existing file.
  if (Error err = settings::Save(settings::Default(), opts)) {
    state.SkipWithError(err.Text().c_str());
    return;
  }
  for (auto _ : state) {
    auto [s, err] = settings::Load(opts);
    if (err) {
      state.SkipWithError(err.Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_SettingsLoad)->Unit(benchmark::kMicrosecond);

// The engine (about 45 MB) is hashed before every start attempt. The file is
// fresh, so the first pass reads it from the page cache like a start does.
void BM_EngineSHA256(benchmark::State& state) {
  ScratchDir dir("quarlo-bench-sha");
  const std::string file = dir.str() + "/sing-box";
  // state.range(0) megabytes shifted by 20: 45 gives 47,185,920 bytes.
  const size_t size = static_cast<size_t>(state.range(0)) << 20;
  {
    // A fixed seed writes the same contents on every run.
    std::mt19937_64 rng(42);
    // The scope closes the stream before hashing, so all bytes are on disk first.
    std::string block(1 << 20, '\0');
    std::ofstream out(file, std::ios::binary);
    // Writes whole 1 MiB blocks; size is a whole number of MiB, so exactly size bytes are written.
    for (size_t done = 0; done < size; done += block.size()) {
      // 1 << 20 is a multiple of 8, so every byte of the block is overwritten with generator
      // output.
      for (size_t i = 0; i + 8 <= block.size(); i += 8) {
        uint64_t v = rng();
        std::memcpy(&block[i], &v, 8);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  for (auto _ : state) {
    auto digest = platform::FileSHA256(file);
    if (!digest) {
      state.SkipWithError(digest.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(digest);
  }
  // Reports throughput in bytes hashed across all iterations.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_EngineSHA256)->ArgName("MB")->Arg(45)->Unit(benchmark::kMillisecond);

}  // namespace

// Supplies main, which parses Google Benchmark flags and runs every registered benchmark.
BENCHMARK_MAIN();
