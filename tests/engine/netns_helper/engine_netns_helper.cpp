// Runs inside the tunnel test's network namespaces (started through
// "ip netns exec"):
//
//   serve --http ADDR[,ADDR...] --dns LABEL=IP:PORT[,...] --answer IP
//         [--doh IP:PORT] [--names NAME=IP[,...]]
//       The hosts behind the tunnel. HTTP: every request is answered with the
//       address it came from, and a line "request <path> from <ip>" goes to
//       standard output. DNS over UDP and TCP on each --dns address, and DNS
//       over plain HTTP (POST /dns-query, put behind a TLS front) on --doh:
//       A queries are answered with the --names address of the name or with
//       --answer, other types with no records; each query prints
//       "dns <label> <name> <type> from <ip>" (label "doh" for --doh).
//       Prints "ready" once listening; runs until killed.
//
//   recover --engine PATH --work DIR --link LINK --http IP:PORT --client-address IP
//           --probe-tcp IP:PORT --probe-dns IP:PORT --ca FILE --liveness-url URL
//           [--period-ms MS] --limit-s S --report FILE [--failover LINK]
//           [--guard PATH [--capture IFACE --capture-file FILE --tcpdump PATH]]
//       A tunnel that the test breaks and mends from outside; see Recover().
//
//   client --engine PATH --work DIR --link LINK --http IP:PORT
//          --probe-tcp IP:PORT --probe-dns IP:PORT --report FILE [--as-user UID]
//          [--ca FILE] [--lookups PREFIX [--sniff-dns IP:PORT]] [--http6 [IP]:PORT]
//          [--capture IFACE --capture-file FILE --tcpdump PATH] [--once 1]
//          [--tag SUFFIX] [--user NAME] [--engine-in-place 1] [--stack NAME]
//          [--reuse-port FROM>TO[,FROM>TO...]] [--liveness-url URL]
//       The desktop side: pins a copy of the engine in DIR/bin, connects with
//       the engine manager, sends an HTTP request through the tunnel, waits for
//       traffic totals, tries the control API with and without its secret,
//       disconnects and sends the same request again, then connects and
//       disconnects once more (not with --once). Writes what it saw as JSON to
//       FILE. With --as-user it prepares DIR as root, then drops to that user
//       before connecting (and stops after the connect). With --user it runs
//       the whole sequence as that account, with its groups. --engine-in-place
//       uses the engine where it lies, with the pin beside it (an installed
//       engine keeps its owner, mode and capabilities that way). --ca is the
//       engine's trusted roots. While connected: --lookups looks names up by
//       the ordinary means (getaddrinfo, and DNS queries over UDP and TCP to
//       the --probe-dns address, and to --sniff-dns, where no resolver
//       listens), --http6 sends the request over IPv6 too, and
//       --capture records the uplink with tcpdump for that time. --tag is
//       added to the path of the request through the tunnel. --reuse-port
//       sends a request to FROM (IP:PORT), closes that connection and at
//       once sends one to TO from the same source port. --stack is the TUN
//       stack the document names (QUARLO_TUN_STACK). The liveness checks run
//       only with --liveness-url: a connect is checked at once, and a lab
//       without a target for them would see its tunnel ended seconds later.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/task_group.h"
#include "base/text.h"
#include "base/token.h"
#include "net/dial.h"
#include "net/listen.h"
#include "net/udp.h"
#include "platform/files.h"
#include "platform/network_guard.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "vpn/singbox/binary.h"
#include "vpn/singbox/config.h"
#include "vpn/singbox/loopback_http.h"
#include "vpn/singbox/manager.h"
#include "vpn/singbox/network_policy.h"

namespace {

using namespace quarlo;
using nlohmann::json;
namespace fs = std::filesystem;

std::mutex outMu;

void Say(const std::string& line) {
  std::lock_guard lock(outMu);
  std::cout << line << std::endl;
}

[[noreturn]] void Die(const std::string& why) {
  {
    std::lock_guard lock(outMu);
    std::cerr << "engine_netns_helper: " << why << std::endl;
  }
  std::exit(2);
}

std::map<std::string, std::string> ParseFlags(int argc, char** argv, int from) {
  std::map<std::string, std::string> flags;
  for (int i = from; i < argc; ++i) {
    std::string key = argv[i];
    if (!HasPrefix(key, "--") || i + 1 >= argc) Die("bad argument " + key);
    flags[key.substr(2)] = argv[++i];
  }
  return flags;
}

std::string Need(const std::map<std::string, std::string>& flags, const std::string& key) {
  auto it = flags.find(key);
  if (it == flags.end() || it->second.empty()) Die("missing --" + key);
  return it->second;
}

std::string HostOf(const std::string& hostPort) {
  auto split = net::SplitHostPort(hostPort);
  return split ? split->first : hostPort;
}

// ---------------------------------------------------------------------------
// serve

std::array<unsigned char, 4> ParseIPv4(const std::string& s) {
  std::array<unsigned char, 4> out{};
  std::istringstream in(s);
  for (int k = 0; k < 4; ++k) {
    int v = -1;
    char dot = 0;
    in >> v;
    if (v < 0 || v > 255) Die("bad IPv4 address " + s);
    out[static_cast<size_t>(k)] = static_cast<unsigned char>(v);
    if (k < 3) in >> dot;
  }
  return out;
}

struct DnsQuestion {
  std::string name;  // dotted, lower case, without the final dot
  int type = 0;
  size_t end = 0;  // offset just past the question
};

std::optional<DnsQuestion> ReadQuestion(std::string_view q) {
  if (q.size() < 12) return std::nullopt;
  DnsQuestion out;
  size_t i = 12;
  while (i < q.size() && q[i] != 0) {
    const size_t len = static_cast<unsigned char>(q[i]);
    if (len > 63 || i + 1 + len > q.size()) return std::nullopt;
    if (!out.name.empty()) out.name += '.';
    out.name += ToLowerASCII(q.substr(i + 1, len));
    i += 1 + len;
  }
  if (i + 5 > q.size()) return std::nullopt;
  out.type = (static_cast<unsigned char>(q[i + 1]) << 8) | static_cast<unsigned char>(q[i + 2]);
  out.end = i + 5;
  return out;
}

const char* TypeName(int t) {
  switch (t) {
    case 1: return "A";
    case 28: return "AAAA";
    case 65: return "HTTPS";
    default: return "other";
  }
}

struct DnsZone {
  std::array<unsigned char, 4> answer{};
  std::map<std::string, std::array<unsigned char, 4>> names;
};

// The answer to one DNS query: the header and the question, then one A record
// for A queries. Anything after the question (an EDNS record) is dropped.
std::string DnsAnswer(std::string_view q, const DnsZone& zone, const std::string& label, const std::string& peer) {
  auto question = ReadQuestion(q);
  if (!question) return "";
  Say("dns " + label + " " + question->name + " " + TypeName(question->type) + " from " + peer);
  const size_t i = question->end;
  std::string a(q.substr(0, i));
  a[2] = static_cast<char>(0x80 | (q[2] & 0x01));  // a response; recursion desired as asked
  a[3] = static_cast<char>(0x80);                  // recursion available, no error
  a[4] = 0, a[5] = 1;                              // one question
  a[6] = 0, a[7] = question->type == 1 ? 1 : 0;
  a[8] = a[9] = a[10] = a[11] = 0;
  if (question->type == 1) {
    auto it = zone.names.find(question->name);
    const auto& ip = it == zone.names.end() ? zone.answer : it->second;
    a += std::string("\xC0\x0C\x00\x01\x00\x01\x00\x00\x00\x3C\x00\x04", 12);
    for (unsigned char b : ip) a += static_cast<char>(b);
  }
  return a;
}

void ServeHTTPConn(net::TcpConn& conn) {
  std::string req;
  while (req.find("\r\n\r\n") == std::string::npos && req.size() < 16384) {
    auto more = conn.ReadSome(4096, 10s);
    if (!more || more->empty()) return;  // a bare connect (the manager's probe)
    req += *more;
  }
  std::string path = "?";
  auto parts = Split(req.substr(0, req.find("\r\n")), " ");
  if (parts.size() >= 2) path = parts[1];
  const std::string peer = HostOf(conn.RemoteAddr());
  Say("request " + path + " from " + peer);
  conn.WriteAll("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(peer.size()) +
                    "\r\nConnection: close\r\n\r\n" + peer,
                10s);
}

void ServeDNSConn(net::TcpConn& conn, const DnsZone& zone, const std::string& label) {
  const std::string peer = HostOf(conn.RemoteAddr());
  std::string in;
  for (;;) {
    while (in.size() < 2 ||
           in.size() < 2u + ((static_cast<unsigned char>(in[0]) << 8) | static_cast<unsigned char>(in[1]))) {
      auto more = conn.ReadSome(4096, 10s);
      if (!more || more->empty()) return;
      in += *more;
    }
    const size_t n = (static_cast<unsigned char>(in[0]) << 8) | static_cast<unsigned char>(in[1]);
    std::string a = DnsAnswer(std::string_view(in).substr(2, n), zone, label, peer);
    in.erase(0, 2 + n);
    if (a.empty()) return;
    std::string framed;
    framed += static_cast<char>(a.size() >> 8);
    framed += static_cast<char>(a.size() & 0xFF);
    if (conn.WriteAll(framed + a, 10s)) return;
  }
}

// DNS over HTTP/1.1 as RFC 8484 sends it by POST, on a kept-alive
// connection; TLS is done in front of it.
void ServeDoHConn(net::TcpConn& conn, const DnsZone& zone) {
  std::string in;
  for (;;) {
    size_t headEnd;
    while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
      if (in.size() > 16384) return;
      auto more = conn.ReadSome(4096, 30s);
      if (!more || more->empty()) return;
      in += *more;
    }
    size_t length = 0;
    for (const std::string& line : Split(in.substr(0, headEnd), "\r\n")) {
      if (HasPrefix(ToLowerASCII(line), "content-length:")) length = std::stoul(TrimSpace(line.substr(15)));
    }
    while (in.size() < headEnd + 4 + length) {
      auto more = conn.ReadSome(4096, 30s);
      if (!more || more->empty()) return;
      in += *more;
    }
    std::string a = DnsAnswer(std::string_view(in).substr(headEnd + 4, length), zone, "doh", "tls-front");
    in.erase(0, headEnd + 4 + length);
    if (a.empty()) return;
    if (conn.WriteAll("HTTP/1.1 200 OK\r\nContent-Type: application/dns-message\r\nContent-Length: " +
                          std::to_string(a.size()) + "\r\n\r\n" + a,
                      10s)) {
      return;
    }
  }
}

// Accepts forever, one task per connection.
void AcceptLoop(TaskGroup& tasks, std::shared_ptr<net::TcpListener> l,
                std::function<void(net::TcpConn&)> handle) {
  for (;;) {
    auto c = l->Accept(std::chrono::hours(24));
    if (!c) continue;
    std::shared_ptr<net::TcpConn> conn = std::move(*c);
    tasks.Go([conn, handle] {
      handle(*conn);
      conn->Close();
    });
  }
}

int Serve(const std::map<std::string, std::string>& flags) {
  // Runs until killed, so nothing here is ever joined.
  static TaskGroup tasks;
  static DnsZone zone;
  zone.answer = ParseIPv4(Need(flags, "answer"));
  if (flags.count("names")) {
    for (const std::string& entry : Split(flags.at("names"), ",")) {
      const size_t eq = entry.find('=');
      if (eq == std::string::npos) Die("bad --names entry " + entry);
      zone.names[ToLowerASCII(entry.substr(0, eq))] = ParseIPv4(entry.substr(eq + 1));
    }
  }
  for (const std::string& addr : Split(Need(flags, "http"), ",")) {
    auto http = net::ListenTCP(addr);
    if (!http) Die(http.error().Text());
    std::shared_ptr<net::TcpListener> l = std::move(*http);
    tasks.Go([l] { AcceptLoop(tasks, l, ServeHTTPConn); });
  }
  for (const std::string& entry : Split(Need(flags, "dns"), ",")) {
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) Die("bad --dns entry " + entry);
    const std::string label = entry.substr(0, eq), addr = entry.substr(eq + 1);
    auto dnsTCP = net::ListenTCP(addr);
    if (!dnsTCP) Die(dnsTCP.error().Text());
    auto dnsUDP = net::ListenUDP(addr);
    if (!dnsUDP) Die(dnsUDP.error().Text());
    std::shared_ptr<net::TcpListener> l = std::move(*dnsTCP);
    tasks.Go([l, label] { AcceptLoop(tasks, l, [label](net::TcpConn& c) { ServeDNSConn(c, zone, label); }); });
    std::shared_ptr<net::UdpConn> udp = std::move(*dnsUDP);
    tasks.Go([udp, label] {
      for (;;) {
        auto d = udp->ReceiveFrom(4096, std::chrono::hours(24));
        if (!d) continue;
        std::string a = DnsAnswer(d->data, zone, label, HostOf(d->from));
        if (!a.empty()) udp->SendTo(a, d->from, 5s);
      }
    });
  }
  if (flags.count("doh")) {
    auto doh = net::ListenTCP(flags.at("doh"));
    if (!doh) Die(doh.error().Text());
    std::shared_ptr<net::TcpListener> l = std::move(*doh);
    tasks.Go([l] { AcceptLoop(tasks, l, [](net::TcpConn& c) { ServeDoHConn(c, zone); }); });
  }
  Say("ready");
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

// ---------------------------------------------------------------------------
// client

json HttpGet(const std::string& hostPort, const std::string& path, Duration timeout = 10s) {
  json r = {{"error", ""}, {"status", 0}, {"body", ""}};
  auto c = net::DialTCP(hostPort, timeout);
  if (!c) {
    r["error"] = c.error().Text();
    return r;
  }
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + HostOf(hostPort) + "\r\nConnection: close\r\n\r\n";
  if (Error err = (*c)->WriteAll(req, timeout)) {
    r["error"] = err.Text();
    return r;
  }
  std::string resp;
  for (;;) {
    auto more = (*c)->ReadSome(65536, timeout);
    if (!more) {
      r["error"] = more.error().Text();
      break;
    }
    if (more->empty()) break;
    resp += *more;
  }
  auto statusLine = Split(resp.substr(0, resp.find("\r\n")), " ");
  if (statusLine.size() >= 2) r["status"] = std::atoi(statusLine[1].c_str());
  size_t body = resp.find("\r\n\r\n");
  if (body != std::string::npos) r["body"] = resp.substr(body + 4);
  return r;
}

std::string ReadText(const std::string& path) {
  auto r = platform::ReadFile(path);
  return r ? *r : "";
}

// Processes running the executable at `path` (its pinned copy is ours alone).
std::vector<int> ProcessesRunning(const std::string& path) {
  std::error_code ec;
  fs::path want = fs::canonical(path, ec);
  std::vector<int> pids;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code linkErr;
    fs::path exe = fs::read_symlink(entry.path() / "exe", linkErr);
    if (!linkErr && exe == want) pids.push_back(std::stoi(name));
    // A capable engine hides its exe link from its unprivileged user; the
    // path it was started by, and its user, are still readable. Ours runs
    // as this user (the lab's server engine, started by root, may run the
    // same file).
    if (linkErr) {
      std::string cmd = ReadText((entry.path() / "cmdline").string());
      std::string status = ReadText((entry.path() / "status").string());
      size_t uidAt = status.find("\nUid:\t");
      bool mine = uidAt != std::string::npos && std::atol(status.c_str() + uidAt + 6) == static_cast<long>(getuid());
      if (mine && !cmd.empty() && fs::path(cmd.c_str()) == want) pids.push_back(std::stoi(name));
    }
  }
  return pids;
}

// Every snapshot the manager publishes, read as it comes.
class SnapshotLog {
 public:
  explicit SnapshotLog(std::shared_ptr<vpn::SnapshotQueue> q) : q_(std::move(q)) {
    reader_ = std::thread([this] {
      while (auto s = q_->Receive()) {
        std::lock_guard lock(mu);
        seen_.push_back(*s);
        cv_.notify_all();
      }
    });
  }
  ~SnapshotLog() { Finish(); }

  // Reads what is left; the queue must have ended (the manager closed).
  void Finish() {
    if (reader_.joinable()) reader_.join();
  }

  // The first snapshot from the `from`-th on that satisfies `pred`.
  std::optional<vpn::Snapshot> WaitFor(const std::function<bool(const vpn::Snapshot&)>& pred, Duration timeout,
                                       size_t from = 0) {
    std::unique_lock lock(mu);
    std::optional<vpn::Snapshot> found;
    cv_.wait_for(lock, timeout, [&] {
      for (size_t i = from; i < seen_.size(); ++i) {
        const auto& s = seen_[i];
        if (pred(s)) {
          found = s;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  size_t Size() {
    std::lock_guard lock(mu);
    return seen_.size();
  }

  // States and status texts in order, repeats left out.
  json Summary() {
    std::lock_guard lock(mu);
    json out = json::array();
    std::string last;
    for (const auto& s : seen_) {
      std::string line = std::string(vpn::ToString(s.State)) + ": " + s.StatusText;
      if (line != last) out.push_back(line);
      last = line;
    }
    return out;
  }

 private:
  std::shared_ptr<vpn::SnapshotQueue> q_;
  std::mutex mu;
  std::condition_variable cv_;
  std::vector<vpn::Snapshot> seen_;
  std::thread reader_;
};

void ChownTree(const fs::path& root, uid_t uid, gid_t gid) {
  if (::chown(root.c_str(), uid, gid) != 0) Die("chown " + root.string());
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (::chown(entry.path().c_str(), uid, gid) != 0) Die("chown " + entry.path().string());
  }
}

void DropPrivileges(uid_t uid) {
  const gid_t gid = static_cast<gid_t>(uid);
  if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) Die("cannot drop to user");
  if (getuid() != uid || geteuid() != uid) Die("still privileged");
}

// Debian's udev rules make /dev/net/tun 0666; a machine without udev keeps
// it root-only, where a capable engine run by a user cannot open it. Inside
// a mount namespace of our own (ip netns exec makes one) the node is made
// as Debian has it; the host's stays as it is.
void TunNodeAsOnDebian() {
  struct stat st {};
  if (stat("/dev/net/tun", &st) == 0 && (st.st_mode & 0666) == 0666) return;
  std::error_code ec;
  if (fs::read_symlink("/proc/self/ns/mnt", ec) == fs::read_symlink("/proc/1/ns/mnt", ec)) return;
  if (mount("tmpfs", "/dev/net", "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755") != 0 ||
      mknod("/dev/net/tun", S_IFCHR | 0666, makedev(10, 200)) != 0 || chmod("/dev/net/tun", 0666) != 0) {
    Die("cannot make /dev/net/tun in the client's mount namespace");
  }
}

// The named account with its own groups, as a login would give them; DIR
// becomes its own.
void BecomeAccount(const std::string& work, const std::string& name) {
  struct passwd* pw = getpwnam(name.c_str());
  if (!pw) Die("no account " + name);
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  ChownTree(work, uid, gid);
  if (initgroups(name.c_str(), gid) != 0 || setgid(gid) != 0 || setuid(uid) != 0) Die("cannot become " + name);
  if (getuid() != uid || geteuid() != uid) Die("still privileged");
}


// The control port and TUN interface name of the configuration in use.
// The TUN devices of this namespace (the kernel marks them in uevent).
std::vector<std::string> TunDevices() {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& dev : fs::directory_iterator("/sys/class/net", ec)) {
    if (fs::exists(dev.path() / "tun_flags")) out.push_back(dev.path().filename().string());
  }
  return out;
}

std::pair<int, std::string> ControlPortAndInterface(const std::string& runtime) {
  json doc = json::parse(ReadText(platform::JoinPath(runtime, "active-config.json")), nullptr, false);
  if (doc.is_discarded()) return {0, ""};
  const std::string controller = doc["experimental"]["clash_api"].value("external_controller", "");
  return {std::atoi(controller.substr(controller.rfind(':') + 1).c_str()),
          doc["inbounds"][0].value("interface_name", "")};
}


// One DNS query for `name` of `type` to `server` ("ip:port") over UDP or
// TCP: whether an answer came within the wait, its code and record count.
json RawQuery(const std::string& server, const std::string& name, int type, bool tcp) {
  json r = {{"name", name}, {"type", TypeName(type)}, {"transport", tcp ? "tcp" : "udp"},
            {"answered", false}, {"rcode", -1}, {"answers", 0}, {"error", ""}};
  std::random_device rd;
  std::string q;
  q += static_cast<char>(rd() & 0xFF), q += static_cast<char>(rd() & 0xFF);
  q += std::string("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
  for (const std::string& label : Split(name, ".")) {
    q += static_cast<char>(label.size());
    q += label;
  }
  q += '\0';
  q += static_cast<char>(type >> 8), q += static_cast<char>(type & 0xFF);
  q += std::string("\x00\x01", 2);
  std::string a;
  // Waits up to 3 s: an answer either comes at once or never (a stalled
  // AAAA lookup is the case this looks for).
  if (tcp) {
    auto c = net::DialTCP(server, 3s);
    if (!c) return r["error"] = c.error().Text(), r;
    std::string framed;
    framed += static_cast<char>(q.size() >> 8), framed += static_cast<char>(q.size() & 0xFF);
    if (Error e = (*c)->WriteAll(framed + q, 3s)) return r["error"] = e.Text(), r;
    std::string in;
    while (in.size() < 2 || in.size() < 2u + ((static_cast<unsigned char>(in[0]) << 8) |
                                              static_cast<unsigned char>(in[1]))) {
      auto more = (*c)->ReadSome(4096, 3s);
      if (!more) return r["error"] = more.error().Text(), r;
      if (more->empty()) return r["error"] = "closed", r;
      in += *more;
    }
    a = in.substr(2);
  } else {
    auto c = net::DialUDP(server, 3s);
    if (!c) return r["error"] = c.error().Text(), r;
    if (Error e = (*c)->Send(q, 3s)) return r["error"] = e.Text(), r;
    auto got = (*c)->Receive(4096, 3s);
    if (!got) return r["error"] = got.error().Text(), r;
    a = *got;
  }
  if (a.size() < 12 || a[0] != q[0] || a[1] != q[1]) return r["error"] = "not an answer to the query", r;
  r["answered"] = true;
  r["rcode"] = a[3] & 0x0F;
  r["answers"] = (static_cast<unsigned char>(a[6]) << 8) | static_cast<unsigned char>(a[7]);
  return r;
}

// A socket of `family` bound to `port` (0: the system picks one), with
// SO_REUSEADDR so that a port just closed can be taken again.
int BoundSocket(int family, uint16_t port) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    len = sizeof(sockaddr_in);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    const int bindErr = errno;
    ::close(fd);
    errno = bindErr;
    return -1;
  }
  return fd;
}

// One HTTP GET over a connection from local port `port` (0: any); the
// report has the local port used, and "error" is "" when an answer came.
json HttpGetFromPort(const std::string& hostPort, const std::string& path, uint16_t port, Duration timeout) {
  json r = {{"error", ""}, {"status", 0}, {"body", ""}, {"local_port", 0}};
  auto split = net::SplitHostPort(hostPort);
  if (!split) return r["error"] = split.error().Text(), r;
  sockaddr_storage ss{};
  socklen_t len;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  const uint16_t remotePort = static_cast<uint16_t>(std::stoi(split->second));
  if (::inet_pton(AF_INET, split->first.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(remotePort);
    len = sizeof(sockaddr_in);
  } else if (::inet_pton(AF_INET6, split->first.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(remotePort);
    len = sizeof(sockaddr_in6);
  } else {
    return r["error"] = "not an address: " + split->first, r;
  }
  int fd = BoundSocket(ss.ss_family, port);
  if (fd < 0) return r["error"] = std::string("bind: ") + std::strerror(errno), r;
  const auto deadline = SteadyClock::now() + timeout;
  // Waits for `events` on the socket until the deadline.
  auto wait = [&](short events) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    pollfd p{fd, events, 0};
    return left > 0 && ::poll(&p, 1, static_cast<int>(left)) == 1;
  };
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string err;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int soErr = errno;
    if (soErr == EINPROGRESS) {
      soErr = wait(POLLOUT) ? 0 : ETIMEDOUT;
      socklen_t l = sizeof soErr;
      if (soErr == 0) ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &l);
    }
    if (soErr != 0) err = std::string("connect: ") + std::strerror(soErr);
  }
  sockaddr_storage local{};
  socklen_t localLen = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) == 0) {
    r["local_port"] = ntohs(local.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&local)->sin_port
                                                       : reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
  }
  std::string resp;
  if (err.empty()) {
    const std::string req =
        "GET " + path + " HTTP/1.1\r\nHost: " + split->first + "\r\nConnection: close\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
      err = std::string("send: ") + std::strerror(errno);
    }
  }
  while (err.empty()) {
    if (!wait(POLLIN)) {
      err = "read: timed out";
      break;
    }
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EAGAIN) continue;
    if (n < 0) err = std::string("read: ") + std::strerror(errno);
    if (n <= 0) break;
    resp.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  r["error"] = err;
  auto statusLine = Split(resp.substr(0, resp.find("\r\n")), " ");
  if (statusLine.size() >= 2) r["status"] = std::atoi(statusLine[1].c_str());
  if (size_t body = resp.find("\r\n\r\n"); body != std::string::npos) r["body"] = resp.substr(body + 4);
  return r;
}

// For each "FROM>TO" pair: a request to FROM, that connection closed, then
// at once a request to TO from the same source port. Operating systems hand
// out a port again for another destination as soon as it is free.
json ReuseSourcePorts(const std::string& pairs, const std::string& tag) {
  json out = json::array();
  int n = 0;
  for (const std::string& pair : Split(pairs, ",")) {
    const size_t gt = pair.find('>');
    if (gt == std::string::npos) Die("bad --reuse-port pair " + pair);
    const std::string id = tag + "-" + std::to_string(++n);
    json first = HttpGetFromPort(pair.substr(0, gt), "/reuse-first" + id, 0, 5s);
    json second = HttpGetFromPort(pair.substr(gt + 1), "/reuse-second" + id, first.value("local_port", 0), 5s);
    out.push_back({{"pair", pair}, {"path", "/reuse-second" + id}, {"first", first}, {"second", second}});
  }
  return out;
}

// getaddrinfo as applications call it.
json SystemLookup(const std::string& name, int family) {
  json r = {{"name", name}, {"family", family == AF_INET ? "inet" : "any"}, {"addresses", json::array()},
            {"error", ""}};
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const auto start = std::chrono::steady_clock::now();
  int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &res);
  r["elapsed_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                        .count();
  if (rc != 0) {
    r["error"] = gai_strerror(rc);
    return r;
  }
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    char host[NI_MAXHOST];
    if (getnameinfo(ai->ai_addr, ai->ai_addrlen, host, sizeof host, nullptr, 0, NI_NUMERICHOST) == 0) {
      r["addresses"].push_back(host);
    }
  }
  freeaddrinfo(res);
  return r;
}

// Names looked up the ways applications do, while connected; and, with a
// `sniffed` resolver (one on a port other than 53), queries that only the
// engine's sniffing can tell to be DNS.
json LookupsWhileConnected(const std::string& prefix, const std::string& resolver, const std::string& sniffed) {
  json out = json::array();
  out.push_back(SystemLookup(prefix + "-any.test", AF_UNSPEC));
  out.push_back(SystemLookup(prefix + "-inet.test", AF_INET));
  for (bool tcp : {false, true}) {
    const std::string name = prefix + (tcp ? "-tcp.test" : "-udp.test");
    out.push_back(RawQuery(resolver, name, 1, tcp));
    out.push_back(RawQuery(resolver, name, 28, tcp));
    if (!sniffed.empty()) {
      out.push_back(RawQuery(sniffed, prefix + (tcp ? "-sniffed-tcp.test" : "-sniffed-udp.test"), 1, tcp));
    }
  }
  return out;
}

// tcpdump on one interface, from start until stop.
class Capture {
 public:
  Error Start(const std::string& tcpdump, const std::string& iface, const std::string& file) {
    platform::ProcessOptions o;
    o.executable = tcpdump;
    o.args = {"-i", iface, "-n", "-U", "-w", file};
    o.output = [this](std::string_view chunk) {
      std::lock_guard lock(mu);
      out_.append(chunk);
      cv_.notify_all();
    };
    auto p = platform::Process::Start(std::move(o));
    if (!p) return p.error();
    proc_ = std::move(*p);
    std::unique_lock lock(mu);
    if (!cv_.wait_for(lock, 15s, [&] { return out_.find("listening on") != std::string::npos; })) {
      return Error("tcpdump did not start: " + out_);
    }
    return Error();
  }
  // Interrupted, so it writes out what it holds.
  void Stop() {
    if (!proc_) return;
    ::kill(proc_->Pid(), SIGINT);
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread waiter([&] {
      proc_->Wait();
      std::lock_guard lock(m);
      done = true;
      cv.notify_all();
    });
    {
      std::unique_lock lock(m);
      if (!cv.wait_for(lock, 10s, [&] { return done; })) proc_->Kill();
    }
    waiter.join();
    proc_.reset();
  }
  ~Capture() { Stop(); }

 private:
  std::mutex mu;
  std::condition_variable cv_;
  std::string out_;
  std::unique_ptr<platform::Process> proc_;
};

std::string Flag(const std::map<std::string, std::string>& flags, const std::string& key) {
  auto it = flags.find(key);
  return it == flags.end() ? "" : it->second;
}

// The engine pinned beside a stand-in program path, the way the product
// finds it beside itself; returns that folder. In place: the engine where it
// lies, with its pin beside it.
std::string PinEngine(const std::map<std::string, std::string>& flags, const std::string& work, bool inPlace) {
  const std::string bin = inPlace ? platform::DirName(Need(flags, "engine")) : platform::JoinPath(work, "bin");
  const std::string engine = platform::JoinPath(bin, "sing-box");
  fs::create_directories(inPlace ? work : bin);
  if (!inPlace) {
    fs::copy_file(Need(flags, "engine"), engine, fs::copy_options::overwrite_existing);
    fs::permissions(engine, fs::perms(0755));
    auto sum = vpn::singbox::computeFileSHA256(engine);
    if (!sum) Die(sum.error().Text());
    std::ofstream pin(platform::JoinPath(bin, "sing-box.sha256"));
    pin << *sum << "  sing-box\n";
  }
  return bin;
}

// Collects the program's log lines from construction until take().
class LogCollector {
 public:
  LogCollector() {
    SetLogSink([this](std::string_view line) {
      std::lock_guard lock(mu);
      lines_.push_back(std::string(line));
    });
  }
  ~LogCollector() { SetLogSink(nullptr); }
  LogCollector(const LogCollector&) = delete;
  LogCollector& operator=(const LogCollector&) = delete;

  // Stops collecting and hands over what was collected.
  json Take() {
    SetLogSink(nullptr);
    std::lock_guard lock(mu);
    return std::exchange(lines_, json::array());
  }

 private:
  std::mutex mu;
  json lines_ = json::array();
};

// The manager's options common to every mode: the runtime folder, the
// program beside the pinned engine, and probes aimed at the test's hosts.
vpn::singbox::ManagerOptions MakeManagerOptions(const std::map<std::string, std::string>& flags,
                                                const std::string& runtime, const std::string& bin) {
  vpn::singbox::ManagerOptions o;
  o.RuntimeDir = runtime;
  o.ProgramPath = platform::JoinPath(bin, "quarlotun");
  o.Probes.RawProbe = {Need(flags, "probe-tcp")};
  o.Probes.DNSServers = {Need(flags, "probe-dns")};
  o.Probes.DNSProbeDomain = "tunnel-probe.test";
  o.Probes.AfterDisconnect = {Need(flags, "probe-tcp")};
  return o;
}

int64_t MonotonicMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now().time_since_epoch()).count();
}

// Connects with auto-reconnect and liveness checks against --liveness-url,
// sends a request through the tunnel and prints "connected". Then prints
// "left-connected AT" once the state leaves "connected" (the test has taken
// the link down), and "recovered AT" once the state is "connected" again
// and a request through the tunnel came back from the far side (AT:
// monotonic milliseconds). Writes what it saw to --report and disconnects;
// gives up after --limit-s seconds. The liveness period and check limit are
// --period-ms with a 2-second reconnect base; without it, every delay is the
// product's own. --failover is the link the reconnect loop switches to.
// --guard is the guard helper: the block is raised before the connect and
// held until the disconnect, as the desktop holds it, and from "connected"
// on a request goes to --http every 100 ms, as a user's programs keep
// talking through an outage; the report counts how each was answered
// ("outage_traffic": through the tunnel, directly, or not at all).
// --capture records the uplink from "connected" until the recovery ends.
int Recover(const std::map<std::string, std::string>& flags) {
  const std::string work = Need(flags, "work");
  const std::string httpAddr = Need(flags, "http");
  const std::string clientAddr = Need(flags, "client-address");
  const std::string periodMs = Flag(flags, "period-ms");
  const auto deadline = SteadyClock::now() + std::chrono::seconds(std::stoll(Need(flags, "limit-s")));
  const std::string bin = PinEngine(flags, work, false);
  const std::string runtime = platform::JoinPath(work, "runtime");
  setenv("SSL_CERT_FILE", Need(flags, "ca").c_str(), 1);

  LogCollector logs;

  vpn::singbox::ManagerOptions o = MakeManagerOptions(flags, runtime, bin);
  o.LivenessURL = Need(flags, "liveness-url");
  if (!periodMs.empty()) {
    o.LivenessPeriod = std::chrono::milliseconds(std::stoll(periodMs));
    o.LivenessTimeout = o.LivenessPeriod;
  }

  // Through the tunnel when the far side answered, not our own address.
  auto throughTunnel = [&](const std::string& path, Duration timeout) {
    json r = HttpGet(httpAddr, path, timeout);
    return r.value("status", 0) == 200 && r.value("body", clientAddr) != clientAddr;
  };
  auto isConnected = [](const vpn::Snapshot& s) { return s.State == vpn::StateConnected; };
  auto remaining = [&] {
    return std::max<Duration>(std::chrono::duration_cast<Duration>(deadline - SteadyClock::now()), 0s);
  };

  json rep = json::object();
  std::unique_ptr<platform::NetworkGuard> guard;
  if (!Flag(flags, "guard").empty()) {
    platform::NetworkGuardOptions g;
    g.helperPath = Flag(flags, "guard");
    g.mark = vpn::singbox::kEngineMark;
    guard = platform::NewNetworkGuard(g);
    if (Error err = guard->Raise()) Die("raising the guard: " + err.Text());
  }
  // The user's programs during the outage, with the guard only.
  Token trafficStop = Token::WithCancel(Token());
  std::atomic<int> direct{0}, tunnel{0}, failed{0};
  TaskGroup traffic;
  auto stopTraffic = [&] {
    trafficStop.Cancel();
    traffic.Wait();
    rep["outage_traffic"] = {{"direct", direct.load()}, {"tunnel", tunnel.load()}, {"failed", failed.load()}};
  };
  Capture cap;
  {
    auto m = vpn::singbox::NewManager(o);
    SnapshotLog snapshots(m->Events());
    vpn::ConnectConfig cfg;
    cfg.VLESSURI = Need(flags, "link");
    cfg.TrafficMode = "full";
    cfg.AutoReconnect = true;
    if (!periodMs.empty()) cfg.ReconnectInterval = 2s;
    if (!Flag(flags, "failover").empty()) cfg.FailoverVLESSURIs = {Flag(flags, "failover")};
    Error err = m->Connect(Token::WithTimeout(Token(), 60s), cfg);
    rep["connect_error"] = err ? err.Text() : "";
    if (!err) {
      rep["before"] = throughTunnel("/before-outage", 10s);
      // "connected" is the newest snapshot now; what matters comes after it.
      if (!snapshots.WaitFor(isConnected, 10s)) {
        Die("no connected snapshot");
      }
      const size_t connectedAt = snapshots.Size();
      if (!Flag(flags, "capture").empty()) {
        if (Error e = cap.Start(Need(flags, "tcpdump"), Flag(flags, "capture"), Need(flags, "capture-file"))) {
          Die("capture: " + e.Text());
        }
      }
      if (guard) {
        traffic.Go([&, stop = trafficStop] {
          for (int n = 0; !stop.Done(); ++n) {
            json r = HttpGet(httpAddr, "/outage-" + std::to_string(n), 1s);
            if (r.value("status", 0) != 200) {
              ++failed;
            } else if (r.value("body", "") == clientAddr) {
              ++direct;
            } else {
              ++tunnel;
            }
            stop.Sleep(100ms);
          }
        });
      }
      Say("connected");
      auto left = snapshots.WaitFor([](const vpn::Snapshot& s) { return s.State != vpn::StateConnected; },
                                    remaining(), connectedAt);
      rep["left"] = left ? std::string(vpn::ToString(left->State)) + ": " + left->StatusText : "";
      // The recovery is under way from the loss on (set with its "error").
      rep["recovering_after_loss"] = m->Recovering();
      if (left) {
        Say("left-connected " + std::to_string(MonotonicMs()));
        // Until the state is back and a request gets through.
        bool back = false;
        while (!back && SteadyClock::now() < deadline) {
          // Counted first: a "connected" published after the look below lands at or past it.
          const size_t seen = snapshots.Size();
          if (m->Snapshot().State == vpn::StateConnected) {
            back = throughTunnel("/after-outage", 1s);
          } else {
            snapshots.WaitFor(isConnected, std::min<Duration>(remaining(), 1s), seen);
          }
        }
        rep["recovered"] = back;
        rep["recovering_when_back"] = m->Recovering();
        if (back) Say("recovered " + std::to_string(MonotonicMs()));
      }
    }
    // The capture ends before the disconnect: the network is the user's
    // again from there on.
    cap.Stop();
    stopTraffic();
    if (guard) {
      rep["guard_holding"] = guard->Holding();
      guard->Release();
    }
    Error derr = m->Disconnect(Token::WithTimeout(Token(), 12s));
    rep["disconnect_error"] = derr ? derr.Text() : "";
    m->Close();
    snapshots.Finish();
    rep["snapshots"] = snapshots.Summary();
  }
  rep["log"] = logs.Take();
  if (Error err = platform::WriteFileAtomic(Need(flags, "report"), rep.dump(2))) Die(err.Text());
  Say("done");
  return 0;
}

int client(const std::map<std::string, std::string>& flags) {
  const std::string work = Need(flags, "work");
  const std::string link = Need(flags, "link");
  const std::string httpAddr = Need(flags, "http");
  const std::string reportPath = Need(flags, "report");
  std::optional<uid_t> asUser;
  if (flags.count("as-user")) asUser = static_cast<uid_t>(std::stoul(flags.at("as-user")));
  const std::string account = flags.count("user") ? flags.at("user") : "";
  const bool inPlace = flags.count("engine-in-place") > 0;

  const std::string bin = PinEngine(flags, work, inPlace);
  const std::string runtime = platform::JoinPath(work, "runtime");
  const std::string engine = platform::JoinPath(bin, "sing-box");
  // The engine inherits the environment, and with it the roots it trusts.
  if (!Flag(flags, "ca").empty()) setenv("SSL_CERT_FILE", Flag(flags, "ca").c_str(), 1);
  if (!Flag(flags, "stack").empty()) setenv("QUARLO_TUN_STACK", Flag(flags, "stack").c_str(), 1);
  const bool once = !Flag(flags, "once").empty();
  if (asUser) {
    ChownTree(work, *asUser, static_cast<gid_t>(*asUser));
    DropPrivileges(*asUser);
  }
  if (!account.empty()) {
    TunNodeAsOnDebian();
    BecomeAccount(work, account);
  }

  LogCollector logs;

  vpn::singbox::ManagerOptions o = MakeManagerOptions(flags, runtime, bin);
  o.PollInterval = 250ms;
  if (!Flag(flags, "liveness-url").empty()) o.LivenessURL = Flag(flags, "liveness-url");

  json rep = json::object();
  {
    auto m = vpn::singbox::NewManager(o);
    SnapshotLog snapshots(m->Events());

    vpn::ConnectConfig cfg;
    cfg.VLESSURI = link;
    cfg.TrafficMode = "full";
    cfg.LivenessChecks = !Flag(flags, "liveness-url").empty();
    Error err = m->Connect(Token::WithTimeout(Token(), 60s), cfg);
    rep["connect_error"] = err ? err.Text() : "";
    rep["status_after_connect"] = m->Snapshot().StatusText;
    rep["state_after_connect"] = std::string(vpn::ToString(m->Snapshot().State));
    if (err) {
      rep["engine_pids_after_connect"] = ProcessesRunning(engine);
      rep["tun_devices_after_connect"] = TunDevices();
    }

    if (!err && !asUser) {  // --user runs it all
      auto [port, iface] = ControlPortAndInterface(runtime);
      rep["interface"] = iface;
      rep["tun_while_connected"] = !iface.empty() && fs::exists("/sys/class/net/" + iface);
      rep["engine_pids_while_connected"] = ProcessesRunning(engine);

      Capture cap;
      if (!Flag(flags, "capture").empty()) {
        Error e = cap.Start(Need(flags, "tcpdump"), Flag(flags, "capture"), Need(flags, "capture-file"));
        rep["capture_error"] = e ? e.Text() : "";
      }
      rep["tunnel_request"] = HttpGet(httpAddr, "/through-tunnel" + Flag(flags, "tag"));
      if (!Flag(flags, "http6").empty()) rep["tunnel_request6"] = HttpGet(Flag(flags, "http6"), "/through-tunnel6");
      if (!Flag(flags, "lookups").empty()) {
        rep["lookups"] =
            LookupsWhileConnected(Flag(flags, "lookups"), Need(flags, "probe-dns"), Flag(flags, "sniff-dns"));
      }
      if (!Flag(flags, "reuse-port").empty()) {
        rep["reuse_port"] = ReuseSourcePorts(Flag(flags, "reuse-port"), Flag(flags, "tag"));
      }
      cap.Stop();

      auto totals = snapshots.WaitFor(
          [](const vpn::Snapshot& s) {
            return s.State == vpn::StateConnected && s.Traffic.TotalUploadBytes > 0 &&
                   s.Traffic.TotalDownloadBytes > 0;
          },
          20s);
      rep["totals"] = totals ? json{{"upload", totals->Traffic.TotalUploadBytes},
                                    {"download", totals->Traffic.TotalDownloadBytes}}
                             : json(nullptr);

      for (const auto& [key, secret] : {std::pair<std::string, std::string>{"api_without_secret", ""},
                                        {"api_with_secret", vpn::singbox::ClashAPISecret()}}) {
        auto resp = vpn::singbox::LoopbackGet(port, "/connections", secret, Token::WithTimeout(Token(), 5s), 1 << 20);
        rep[key] = resp ? json(resp->Status) : json(resp.error().Text());
      }

      Error derr = m->Disconnect(Token::WithTimeout(Token(), 12s));
      rep["disconnect_error"] = derr ? derr.Text() : "";
      vpn::Snapshot after = m->Snapshot();
      rep["state_after_disconnect"] = std::string(vpn::ToString(after.State));
      rep["status_after_disconnect"] = after.StatusText;
      rep["engine_pids_after_disconnect"] = ProcessesRunning(engine);
      rep["tun_after_disconnect"] = !iface.empty() && fs::exists("/sys/class/net/" + iface);

      rep["direct_request"] = HttpGet(httpAddr, "/after-disconnect");
    }
    if (!err && !asUser && !once) {
      // Once more: the next start takes the next interface name, over the
      // routing rules that the killed engine left behind.
      json again = json::object();
      Error err2 = m->Connect(Token::WithTimeout(Token(), 60s), cfg);
      again["connect_error"] = err2 ? err2.Text() : "";
      if (!err2) {
        auto [ignored, iface2] = ControlPortAndInterface(runtime);
        again["interface"] = iface2;
        again["tunnel_request"] = HttpGet(httpAddr, "/second-connect");
        Error derr2 = m->Disconnect(Token::WithTimeout(Token(), 12s));
        again["disconnect_error"] = derr2 ? derr2.Text() : "";
      }
      rep["second_connect"] = again;
    }
    m->Close();
    snapshots.Finish();
    rep["snapshots"] = snapshots.Summary();
  }
  rep["log"] = logs.Take();
  rep["tunnel_log"] = ReadText(platform::JoinPath(runtime, "tunnel.log"));

  if (Error err = platform::WriteFileAtomic(reportPath, rep.dump(2))) Die(err.Text());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) Die("usage: engine_netns_helper serve|client --flag value ...");
  std::string mode = argv[1];
  auto flags = ParseFlags(argc, argv, 2);
  if (mode == "serve") return Serve(flags);
  if (mode == "client") return client(flags);
  if (mode == "recover") return Recover(flags);
  Die("unknown mode " + mode);
}
