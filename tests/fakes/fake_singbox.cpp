// A stand-in for the sing-box engine. Started as "<exe> run -c <config>", it
// reads the configuration it is given (control port, secret, interface name)
// and follows a script: serve the control API, print lines, exit with a
// code, sleep, stop answering, or just run until killed.
//
// The script is the file named by QUARLO_FAKE_SINGBOX_SCRIPT, else
// "fake_singbox.script" beside the executable. It may hold sections
// "[run N]" (the N-th start of this script) and "[run *]" (any other start);
// a script without sections applies to every start. Commands, one a line:
//
//   out TEXT          a line on standard output
//   err TEXT          a line on standard error
//   exit CODE         exit with CODE
//   sleep MS          pause
//   serve             open the control port and serve "/traffic" and "/connections"
//   silence           close the control port and every open API connection
//   stall             keep the port but never answer a request again (before
//                     "serve": never answer at all)
//   rate UP DOWN      rates sent on "/traffic" (default 1000 2000)
//   idle              rates of 0 0, as the engine reports an idle tunnel
//   norates           "/traffic" objects without rates ({})
//   interval MS       the "/traffic" tick (default 1000): like the real engine,
//                     nothing at all, headers included, comes before the first
//                     tick, then one object per tick
//   totals UP DOWN    growth of the "/connections" totals per request (default 4096 8192)
//   connections N     N open connections listed in "/connections" (default 0);
//                     its keys come sorted, as the engine writes them, so the
//                     list comes before the totals
//   flaky             every other "/connections" request answers 500
//   delay MODE        how "/proxies/<tag>/delay" answers: ok (the default,
//                     {"delay":N}), fail (503), timeout (504 after the
//                     request's timeout), stall (never). The file
//                     "<script>.delay", while it exists, overrides MODE: a test
//                     changes the answer of a running engine by writing it.
//   linger MS         (POSIX) a child process that holds the output pipe for MS
//                     after this process ends: the engine's exit is slow to see
//   stamp LABEL       append "run=N LABEL ms=<since this process began>
//                     mono=<steady clock, ns>" to "<script>.stamps" (the
//                     benchmarks read the engine's own time to open its port)
//   answered N        wait until "/connections" has answered N reads in all (the
//                     supervisor's readiness check is the first), at most 60 s:
//                     an engine that dies once the supervisor has seen it up
//   hold              wait until the file "<script>.release" exists (at most 60 s):
//                     the test says when this engine goes on
//   wait              run until killed (also what happens after the last line)
//
// Every start appends one line to "<script>.log":
//   run=N pid=PID iface=NAME address=CIDR server=HOST port=PORT args=ARGS cwd=DIR
// Every delay test appends one line to "<script>.delays", before it answers:
//   run=N tag=TAG url=URL timeout=MS answer=MODE
// The delay test checks its request as the engine does: an unknown outbound
// (the document's outbounds by tag) answers 404, a timeout that is not a
// 16-bit number 400.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <process.h>
#define fakeGetPid _getpid
// A child holding the output pipe would need a second program here.
bool LingerAfterExit(long long) { return false; }
#else
#include <unistd.h>
#define fakeGetPid getpid
// A child that keeps the inherited output pipe open for `ms` after this
// process ends (it is not killed with it).
bool LingerAfterExit(long long ms) {
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    usleep(static_cast<useconds_t>(ms) * 1000);
    _exit(0);
  }
  return true;
}
#endif

#include "base/text.h"
#include "fakes/mini_http_server.h"
#include "net/url.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace {

using namespace quarlo;
namespace fs = std::filesystem;

struct ApiState {
  std::string secret;
  std::atomic<long long> upRate{1000}, downRate{2000};
  std::atomic<long long> intervalMs{1000};
  std::atomic<long long> upStep{4096}, downStep{8192};
  std::atomic<long long> upTotal{0}, downTotal{0};
  std::atomic<long long> connections{0};
  std::atomic<bool> stalled{false}, noRates{false}, flaky{false};
  std::atomic<long long> connectionRequests{0};
  std::mutex answersMu;
  std::condition_variable answersChanged;
  long long answers = 0;  // "/connections" reads answered; guarded by answersMu
  // Set before "serve"; read-only afterwards.
  int run = 0;
  std::vector<std::string> outboundTags;
  fs::path delayControl, delayLog;
  std::mutex delayMu;
  std::string delayMode = "ok";  // guarded by delayMu
};

[[noreturn]] void Quit(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void HandleDelay(ApiState& api, std::string_view path, std::string_view query, net::TcpConn& conn,
                 const Token& stop) {
  // "/proxies/<tag>/delay"
  std::string_view rest = path.substr(std::string_view("/proxies/").size());
  auto tag = net::PathUnescape(rest.substr(0, rest.size() - std::string_view("/delay").size()));
  net::Values q = net::ParseQuery(query);
  std::string mode;
  {
    std::lock_guard lock(api.delayMu);
    mode = api.delayMode;
  }
  if (std::string control = TrimSpace(ReadAll(api.delayControl)); !control.empty()) mode = control;
  {
    std::lock_guard lock(api.delayMu);
    std::ofstream(api.delayLog, std::ios::app | std::ios::binary)
        << "run=" << api.run << " tag=" << (tag ? *tag : "?") << " url=" << q.Get("url")
        << " timeout=" << q.Get("timeout") << " answer=" << mode << "\n";
  }
  if (!tag || std::find(api.outboundTags.begin(), api.outboundTags.end(), *tag) == api.outboundTags.end()) {
    fakes::WriteResponse(conn, 404, R"({"message":"Resource not found"})");
    return;
  }
  const std::string timeoutText = q.Get("timeout");
  char* end = nullptr;
  long long timeoutMs = std::strtoll(timeoutText.c_str(), &end, 10);
  if (timeoutText.empty() || *end != '\0' || timeoutMs < -32768 || timeoutMs > 32767) {
    fakes::WriteResponse(conn, 400, R"({"message":"Body invalid"})");
    return;
  }
  if (mode == "stall") {
    stop.Wait();
  } else if (mode == "fail") {
    fakes::WriteResponse(conn, 503, R"({"message":"An error occurred in the delay test"})");
  } else if (mode == "timeout") {
    if (stop.Sleep(std::chrono::milliseconds(std::max(0LL, timeoutMs)))) return;
    fakes::WriteResponse(conn, 504, R"({"message":"Timeout"})");
  } else {
    fakes::WriteResponse(conn, 200, R"({"delay":42})");
  }
}

void HandleRequest(ApiState& api, const fakes::HttpRequest& req, net::TcpConn& conn, const Token& stop) {
  if (api.stalled.load()) {
    stop.Wait();
    return;
  }
  if (!api.secret.empty() && req.Header("authorization") != "Bearer " + api.secret) {
    fakes::WriteResponse(conn, 401, R"({"message":"Unauthorized"})");
    return;
  }
  if (req.path == "/traffic") {
    // The engine writes on its ticker only: the first tick brings the
    // headers and the first object.
    if (stop.Sleep(std::chrono::milliseconds(api.intervalMs.load()))) return;
    if (api.stalled.load()) return;
    if (fakes::WriteChunkedHead(conn, 200)) return;
    for (;;) {
      std::string obj = api.noRates.load() ? std::string("{}\n")
                                           : "{\"up\":" + std::to_string(api.upRate.load()) +
                                                 ",\"down\":" + std::to_string(api.downRate.load()) + "}\n";
      if (fakes::WriteChunk(conn, obj)) return;
      if (stop.Sleep(std::chrono::milliseconds(api.intervalMs.load()))) return;
      if (api.stalled.load()) return;
    }
  }
  {
    std::string_view target = req.path;
    size_t mark = target.find('?');
    std::string_view path = target.substr(0, mark);
    std::string_view query = mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
    if (HasPrefix(path, "/proxies/") && HasSuffix(path, "/delay") && path.size() > 15) {
      HandleDelay(api, path, query, conn, stop);
      return;
    }
  }
  if (req.path == "/connections") {
    if (api.flaky.load() && api.connectionRequests.fetch_add(1) % 2 == 1) {
      fakes::WriteResponse(conn, 500, R"({"message":"flaky"})");
      return;
    }
    long long up = api.upTotal.fetch_add(api.upStep.load()) + api.upStep.load();
    long long down = api.downTotal.fetch_add(api.downStep.load()) + api.downStep.load();
    // Sorted keys, and entries the size of the engine's own.
    std::string body = "{\"connections\":[";
    for (long long i = 0, n = api.connections.load(); i < n; ++i) {
      if (i > 0) body += ',';
      body += "{\"chains\":[\"vless-out\"],\"download\":1234,\"id\":\"00000000-0000-4000-8000-" +
              std::to_string(100000000000 + i) +
              "\",\"metadata\":{\"destinationIP\":\"\",\"destinationPort\":\"443\",\"dnsMode\":\"normal\","
              "\"host\":\"example.com\",\"network\":\"tcp\",\"processPath\":\"\",\"sourceIP\":\"172.19.0.1\","
              "\"sourcePort\":\"50000\",\"type\":\"tun/tun-in\"},\"rule\":\"final\",\"rulePayload\":\"\","
              "\"start\":\"2026-12-16T12:00:00Z\",\"upload\":567}";
    }
    body += "],\"downloadTotal\":" + std::to_string(down) + ",\"memory\":1024,\"uploadTotal\":" +
            std::to_string(up) + "}";
    fakes::WriteResponse(conn, 200, body);
    {
      std::lock_guard lock(api.answersMu);
      ++api.answers;
    }
    api.answersChanged.notify_all();
    return;
  }
  fakes::WriteResponse(conn, 404, R"({"message":"not found"})");
}

// The lines of the section for this run.
std::vector<std::string> SectionFor(const std::string& script, int run) {
  std::vector<std::string> all, mine, any;
  bool sections = false;
  std::vector<std::string>* into = &all;
  for (const auto& raw : Split(script, "\n")) {
    std::string line = TrimSpace(raw);
    if (line.empty() || line[0] == '#') continue;
    if (HasPrefix(line, "[run ") && HasSuffix(line, "]")) {
      sections = true;
      std::string which = TrimSpace(line.substr(5, line.size() - 6));
      into = which == "*" ? &any : which == std::to_string(run) ? &mine : nullptr;
      continue;
    }
    if (into) into->push_back(line);
  }
  if (!sections) return all;
  return !mine.empty() ? mine : any;
}

}  // namespace

int main(int argc, char** argv) {
  const auto began = std::chrono::steady_clock::now();
  // Two modes that play the client rather than the engine: "hold" runs until
  // killed; "supervise PIDFILE" starts "hold" bound to its own life (as the
  // manager starts the engine), writes the child's id to PIDFILE and runs
  // until killed.
  if (argc == 2 && std::string(argv[1]) == "hold") {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  if (argc == 3 && std::string(argv[1]) == "supervise") {
    auto self = platform::ExecutablePath();
    if (!self) Quit(3);
    platform::ProcessOptions opts;
    opts.executable = *self;
    opts.args = {"hold"};
    opts.endWithParent = true;
    auto child = platform::Process::Start(std::move(opts));
    if (!child) {
      std::fprintf(stderr, "fake sing-box: %s\n", child.error().Text().c_str());
      Quit(3);
    }
    fs::path pidFile = platform::PathFromUTF8(argv[2]);
    fs::path tmp = pidFile;
    tmp += ".tmp";
    std::ofstream(tmp, std::ios::trunc) << (*child)->Pid();
    fs::rename(tmp, pidFile);
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  if (argc != 4 || std::string(argv[1]) != "run" || std::string(argv[2]) != "-c") {
    std::fprintf(stderr, "usage: sing-box run -c <config>\n");
    return 2;
  }
  const fs::path configPath = platform::PathFromUTF8(argv[3]);
  nlohmann::json config = nlohmann::json::parse(ReadAll(configPath), nullptr, false);
  if (config.is_discarded()) {
    std::fprintf(stderr, "FATAL[0000] decode config at %s: invalid JSON\n", argv[3]);
    Quit(1);
  }

  ApiState api;
  std::string controller, iface, address, server;
  try {
    const auto& clash = config.at("experimental").at("clash_api");
    controller = clash.at("external_controller").get<std::string>();
    if (clash.contains("secret")) api.secret = clash.at("secret").get<std::string>();
    const auto& tun = config.at("inbounds").at(0);
    iface = tun.at("interface_name").get<std::string>();
    address = tun.at("address").at(0).get<std::string>();
    server = config.at("outbounds").at(0).at("server").get<std::string>();
    for (const auto& out : config.at("outbounds")) api.outboundTags.push_back(out.at("tag").get<std::string>());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "FATAL[0000] unexpected configuration: %s\n", e.what());
    Quit(1);
  }

  fs::path scriptPath;
  if (const char* env = std::getenv("QUARLO_FAKE_SINGBOX_SCRIPT"); env && *env) {
    scriptPath = platform::PathFromUTF8(env);
  } else {
    auto self = platform::ExecutablePath();
    if (!self) {
      std::fprintf(stderr, "fake sing-box: %s\n", self.error().Text().c_str());
      Quit(3);
    }
    scriptPath = platform::PathFromUTF8(*self).parent_path() / "fake_singbox.script";
  }
  std::string script = ReadAll(scriptPath);

  // Which start of this script this is.
  fs::path countPath = scriptPath;
  countPath += ".count";
  int run = std::atoi(ReadAll(countPath).c_str()) + 1;
  std::ofstream(countPath, std::ios::trunc) << run;
  api.run = run;
  api.delayControl = scriptPath;
  api.delayControl += ".delay";
  api.delayLog = scriptPath;
  api.delayLog += ".delays";
  {
    fs::path logPath = scriptPath;
    logPath += ".log";
    std::error_code ec;
    std::ofstream(logPath, std::ios::app | std::ios::binary) << "run=" << run << " pid=" << fakeGetPid() << " iface=" << iface
                                          << " address=" << address << " server=" << server
                                          << " port=" << controller.substr(controller.rfind(':') + 1)
                                          << " args=" << argv[1] << "," << argv[2] << "," << argv[3]
                                          << " cwd=" << platform::PathToUTF8(fs::current_path(ec)) << "\n";
  }

  fakes::MiniHttpServer apiServer;
  for (const std::string& line : SectionFor(script, run)) {
    size_t sp = line.find(' ');
    std::string cmd = line.substr(0, sp);
    std::string arg = sp == std::string::npos ? "" : TrimSpace(line.substr(sp + 1));
    auto num = [&](size_t i) {
      auto parts = Split(arg, " ");
      return i < parts.size() ? std::atoll(parts[i].c_str()) : 0LL;
    };
    if (cmd == "out") {
      std::printf("%s\n", arg.c_str());
      std::fflush(stdout);
    } else if (cmd == "err") {
      std::fprintf(stderr, "%s\n", arg.c_str());
      std::fflush(stderr);
    } else if (cmd == "exit") {
      Quit(static_cast<int>(num(0)));
    } else if (cmd == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(num(0)));
    } else if (cmd == "serve") {
      if (Error err = apiServer.Start(controller, [&api](const fakes::HttpRequest& req, net::TcpConn& conn,
                                                       const Token& stop) { HandleRequest(api, req, conn, stop); })) {
        std::fprintf(stderr, "FATAL[0000] start service: start clash api server: %s\n", err.Text().c_str());
        Quit(1);
      }
    } else if (cmd == "silence") {
      apiServer.Stop();
    } else if (cmd == "stall") {
      api.stalled = true;
    } else if (cmd == "rate") {
      api.upRate = num(0);
      api.downRate = num(1);
      api.noRates = false;
    } else if (cmd == "idle") {
      api.upRate = 0;
      api.downRate = 0;
      api.noRates = false;
    } else if (cmd == "norates") {
      api.noRates = true;
    } else if (cmd == "delay") {
      std::lock_guard lock(api.delayMu);
      api.delayMode = arg;
    } else if (cmd == "flaky") {
      api.flaky = true;
    } else if (cmd == "connections") {
      api.connections = num(0);
    } else if (cmd == "linger") {
      if (!LingerAfterExit(num(0))) {
        std::fprintf(stderr, "fake sing-box: linger is not supported here\n");
        Quit(3);
      }
    } else if (cmd == "interval") {
      api.intervalMs = num(0);
    } else if (cmd == "totals") {
      api.upStep = num(0);
      api.downStep = num(1);
    } else if (cmd == "stamp") {
      const auto now = std::chrono::steady_clock::now();
      fs::path stampPath = scriptPath;
      stampPath += ".stamps";
      std::ofstream(stampPath, std::ios::app | std::ios::binary)
          << "run=" << run << " " << arg << " ms="
          << std::chrono::duration<double, std::milli>(now - began).count() << " mono="
          << std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() << "\n";
    } else if (cmd == "answered") {
      std::unique_lock lock(api.answersMu);
      if (!api.answersChanged.wait_for(lock, std::chrono::seconds(60), [&] { return api.answers >= num(0); })) {
        std::fprintf(stderr, "fake sing-box: the control API was not read %lld times\n", num(0));
        Quit(3);
      }
    } else if (cmd == "hold") {
      fs::path release = scriptPath;
      release += ".release";
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      std::error_code ec;
      // Another process's file: looked at every few milliseconds.
      while (!fs::exists(release, ec)) {
        if (std::chrono::steady_clock::now() >= limit) {
          std::fprintf(stderr, "fake sing-box: never released\n");
          Quit(3);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    } else if (cmd == "wait") {
      break;
    } else {
      std::fprintf(stderr, "fake sing-box: unknown script command %s\n", cmd.c_str());
      Quit(3);
    }
  }
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
