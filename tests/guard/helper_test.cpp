// The helper as a program: what it refuses, and, as root between two network
// namespaces this test makes, what its table lets through while it runs and
// that the table goes with it:
//
//   client namespace                          server namespace
//   198.18.0.2/30, 2001:db8:18::2/64 --veth-- 198.18.0.1/30, 2001:db8:18::1/64
//   default routes via the server side        198.18.1.1, 2001:db8:19::1 ("public")
//                                             192.168.77.1, fd00:77::1 (local ranges)
//   QuarloTun9 198.18.3.2/30         --veth-- 198.18.3.1/30, 198.18.2.1 (only
//   route 198.18.2.0/24 via QuarloTun9          reached through "the tunnel")
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nftables/libnftables.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include "base/text.h"
#include "base/token.h"
#include "guard/policy.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "build_paths.h"

namespace quarlo::guard {
namespace {

const char* const kHelper = buildpaths::kGuardHelper;
constexpr uint32_t kMark = 20820;

// A program's output as it comes, with a wait for a piece of it.
class Output {
 public:
  std::function<void(std::string_view)> Sink() {
    return [this](std::string_view chunk) {
      std::lock_guard lock(mu);
      text_.append(chunk);
      changed_.notify_all();
    };
  }
  std::string Text() const {
    std::lock_guard lock(mu);
    return text_;
  }
  bool WaitFor(std::string_view needle, Duration limit) const {
    std::unique_lock lock(mu);
    return changed_.wait_for(lock, limit, [&] { return text_.find(needle) != std::string::npos; });
  }

 private:
  mutable std::mutex mu;
  mutable std::condition_variable changed_;
  std::string text_;
};

struct Started {
  std::unique_ptr<platform::Process> process;
  std::shared_ptr<Output> output;
};

Result<Started> StartHelper(const std::vector<std::string>& prefix, std::vector<std::string> args = {}) {
  Started s;
  s.output = std::make_shared<Output>();
  platform::ProcessOptions o;
  if (prefix.empty()) {
    o.executable = kHelper;
  } else {
    o.executable = prefix[0];
    o.args.assign(prefix.begin() + 1, prefix.end());
    o.args.push_back(kHelper);
  }
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.output = s.output->Sink();
  o.input = true;
  auto p = platform::Process::Start(std::move(o));
  if (!p) return Fail(p.error());
  s.process = std::move(*p);
  return s;
}

// Waits for the process to end, at most `limit`; false when it did not.
bool EndsWithin(platform::Process& p, Duration limit) {
  Signal done;
  std::thread t([&] {
    p.Wait();
    done.Fire();
  });
  bool ended = done.WaitFor(limit);
  if (!ended) p.Kill();
  t.join();
  return ended;
}

// Input that never reaches the table: each is refused with exit status 2 and
// a sentence on standard error.
TEST(GuardHelper, RefusesMalformedInputAndArguments) {
  struct Case {
    std::string name, input;
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {"no input", "", {}, "no parameters on standard input"},
      {"a bad mark", "mark 0x10\n", {}, "the mark must be a decimal number"},
      {"another parameter", "interface eth0\n", {}, "expected the parameter line"},
      {"no line feed", "mark 5", {}, "input ends inside a line"},
      {"a long line", "mark " + std::string(100, '1') + "\n", {}, "input line too long"},
      {"an argument", "mark 5\n", {"--mark=5"}, "takes no arguments"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = StartHelper({}, c.args);
    ASSERT_TRUE(h.has_value()) << h.error().Text();
    // A helper that refuses its arguments may be gone before the input is
    // written; one without arguments reads its input first.
    Error written = h->process->WriteInput(c.input);
    if (c.args.empty()) {
      EXPECT_FALSE(written) << written.Text();
    }
    h->process->CloseInput();
    ASSERT_TRUE(EndsWithin(*h->process, 30s));
    EXPECT_EQ(h->process->ExitCode(), 2);
    EXPECT_NE(h->output->Text().find("quarlotun-guard: " + c.error), std::string::npos) << h->output->Text();
    EXPECT_EQ(h->output->Text().find(kReadyLine), std::string::npos);
  }
}

std::string RandomHex(int n) {
  std::random_device rd;
  std::string out;
  for (int i = 0; i < n; ++i) out += "0123456789abcdef"[rd() % 16];
  return out;
}

std::string LookPath(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
    std::string p = std::string(dir) + "/" + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// Runs `fn` on a thread of its own inside the named network namespace.
template <class F>
auto InNamespace(const std::string& ns, F fn) -> decltype(fn()) {
  decltype(fn()) out{};
  std::thread t([&] {
    int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    bool entered = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) close(fd);
    if (!entered) {
      ADD_FAILURE() << "cannot enter namespace " << ns;
      return;
    }
    out = fn();
  });
  t.join();
  return out;
}

sockaddr_storage Address(const std::string& ip, int port, socklen_t& len) {
  sockaddr_storage ss{};
  if (ip.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  return ss;
}

// Closes the connections a listener holds for accepting.
void Drain(int listener) {
  int fd;
  while ((fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0) close(fd);
}

// A socket bound to [::]:0 (IPv4 too) of the given type, not blocking;
// returns the fd.
int BoundSocket(int type, int& port) {
  int fd = socket(AF_INET6, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int off = 0, on = 1;
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || (type == SOCK_STREAM && listen(fd, 64) != 0) ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return -1;
  }
  port = ntohs(a.sin6_port);
  return fd;
}

int SocketFor(const std::string& ip, int type, uint32_t mark) {
  int fd = socket(ip.find(':') != std::string::npos ? AF_INET6 : AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd >= 0 && mark != 0) setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
  return fd;
}

// A TCP connection from the calling thread's namespace, within `limit`.
// Returns the connected socket, or -1.
int TcpConnect(const std::string& ip, int port, uint32_t mark, Duration limit) {
  int fd = SocketFor(ip, SOCK_STREAM, mark);
  if (fd < 0) return -1;
  socklen_t len;
  sockaddr_storage a = Address(ip, port, len);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  pollfd p{fd, POLLOUT, 0};
  int err = 0;
  socklen_t elen = sizeof err;
  if (poll(&p, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count())) != 1 ||
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0 || err != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool Readable(int fd, Duration limit) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count())) == 1;
}

// Two namespaces wired as drawn at the top, and the listeners of the server
// side; all of it goes with the object.
class GuardNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string missing;
    if (geteuid() != 0) missing = "root";
    if (ip.empty()) missing = "the ip program (iproute2)";
    if (!missing.empty()) {
      if (!platform::Getenv("QUARLO_REQUIRE_REAL_ENGINE").empty()) FAIL() << "the guard test needs " << missing;
      GTEST_SKIP() << "the guard test needs " << missing;
    }
    for (const std::string& ns : {client, server}) {
      ASSERT_TRUE(Run({"netns", "add", ns}));
      made.push_back(ns);
      ASSERT_TRUE(Run({"-n", ns, "link", "set", "lo", "up"}));
    }
    const std::vector<std::vector<std::string>> steps = {
        {"-n", client, "link", "add", "qg" + id + "c", "type", "veth", "peer", "name", "qg" + id + "s", "netns",
         server},
        {"-n", client, "link", "add", "QuarloTun9", "type", "veth", "peer", "name", "qg" + id + "t", "netns", server},
        {"-n", server, "link", "set", "qg" + id + "s", "up"},
        {"-n", server, "link", "set", "qg" + id + "t", "up"},
        {"-n", server, "addr", "add", "198.18.0.1/30", "dev", "qg" + id + "s"},
        {"-n", server, "addr", "add", "2001:db8:18::1/64", "dev", "qg" + id + "s", "nodad"},
        {"-n", server, "addr", "add", "198.18.3.1/30", "dev", "qg" + id + "t"},
        {"-n", server, "route", "add", "default", "via", "198.18.0.2"},
        {"-n", server, "-6", "route", "add", "default", "via", "2001:db8:18::2"},
        {"-n", client, "link", "set", "qg" + id + "c", "up"},
        {"-n", client, "link", "set", "QuarloTun9", "up"},
        {"-n", client, "addr", "add", "198.18.0.2/30", "dev", "qg" + id + "c"},
        {"-n", client, "addr", "add", "2001:db8:18::2/64", "dev", "qg" + id + "c", "nodad"},
        {"-n", client, "addr", "add", "198.18.3.2/30", "dev", "QuarloTun9"},
        {"-n", client, "route", "add", "default", "via", "198.18.0.1"},
        {"-n", client, "-6", "route", "add", "default", "via", "2001:db8:18::1"},
        {"-n", client, "route", "add", "198.18.2.0/24", "via", "198.18.3.1", "dev", "QuarloTun9"},
    };
    for (const auto& s : steps) ASSERT_TRUE(Run(s));
    for (const char* host : {"198.18.1.1/32", "192.168.77.1/32", "198.18.2.1/32", "2001:db8:19::1/128",
                             "fd00:77::1/128"}) {
      ASSERT_TRUE(Run({"-n", server, "addr", "add", host, "dev", "lo"}));
    }
    InNamespace(server, [&] {
      tcpListener = BoundSocket(SOCK_STREAM, tcpPort);
      udpSocket = BoundSocket(SOCK_DGRAM, udpPort);
      return 0;
    });
    InNamespace(client, [&] {
      loopListener = BoundSocket(SOCK_STREAM, loopPort);
      return 0;
    });
    ASSERT_GE(tcpListener, 0);
    ASSERT_GE(udpSocket, 0);
    ASSERT_GE(loopListener, 0);
  }

  void TearDown() override {
    for (int fd : {tcpListener, udpSocket, loopListener}) {
      if (fd >= 0) close(fd);
    }
    for (const std::string& ns : made) EXPECT_TRUE(Run({"netns", "del", ns}));
  }

  ::testing::AssertionResult Run(const std::vector<std::string>& args) {
    std::string out;
    platform::ProcessOptions o;
    o.executable = ip;
    o.args = args;
    o.output = [&out](std::string_view chunk) { out.append(chunk); };
    auto p = platform::Process::Start(std::move(o));
    if (!p) return ::testing::AssertionFailure() << p.error().Text();
    if (!EndsWithin(**p, 30s) || (*p)->ExitCode() != 0) {
      return ::testing::AssertionFailure() << "ip " << Join(args, " ") << ": " << out;
    }
    return ::testing::AssertionSuccess();
  }

  // The helper, started inside the client namespace and loaded.
  Started Raise() {
    auto h = StartHelper({ip, "netns", "exec", client});
    EXPECT_TRUE(h.has_value()) << (h ? "" : h.error().Text());
    if (!h) return {};
    EXPECT_FALSE(h->process->WriteInput("mark " + std::to_string(kMark) + "\n"));
    EXPECT_TRUE(h->output->WaitFor(std::string(kReadyLine) + "\n", 30s)) << h->output->Text();
    return std::move(*h);
  }

  // The client namespace's tables, as nftables lists them.
  std::string Tables() {
    return InNamespace(client, [] {
      nft_ctx* nft = nft_ctx_new(NFT_CTX_DEFAULT);
      nft_ctx_buffer_output(nft);
      nft_ctx_buffer_error(nft);
      nft_run_cmd_from_buffer(nft, "list tables");
      std::string out = nft_ctx_get_output_buffer(nft);
      nft_ctx_free(nft);
      return out;
    });
  }

  // Whether a TCP connection from the client to `ip` is made.
  bool TcpPasses(const std::string& ip, int port, uint32_t mark, Duration limit) {
    return InNamespace(client, [&] {
      int fd = TcpConnect(ip, port, mark, limit);
      if (fd >= 0) close(fd);
      return fd >= 0;
    });
  }

  // Whether a datagram from the client to the server side arrives.
  bool UdpPasses(const std::string& ip, uint32_t mark, Duration limit) {
    const std::string payload = "probe-" + RandomHex(8);
    InNamespace(client, [&] {
      int fd = SocketFor(ip, SOCK_DGRAM, mark);
      socklen_t len;
      sockaddr_storage a = Address(ip, udpPort, len);
      (void)!sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&a), len);
      close(fd);
      return 0;
    });
    auto until = SteadyClock::now() + limit;
    while (Readable(udpSocket, std::max<Duration>(0ms, until - SteadyClock::now()))) {
      char buf[64];
      ssize_t n = recv(udpSocket, buf, sizeof buf, 0);
      if (n > 0 && std::string_view(buf, static_cast<size_t>(n)) == payload) return true;
      if (SteadyClock::now() >= until) break;
    }
    return false;
  }

  // What must pass and what must not while the guard holds. A blocked probe
  // waits kBlocked for an answer that never comes; one that passes has
  // kPasses, however slow the machine.
  void ExpectGuarded() {
    constexpr Duration kBlocked = 1500ms, kPasses = 20s;
    EXPECT_FALSE(TcpPasses("198.18.1.1", tcpPort, 0, kBlocked)) << "unmarked, public, IPv4";
    EXPECT_FALSE(TcpPasses("2001:db8:19::1", tcpPort, 0, kBlocked)) << "unmarked, public, IPv6";
    EXPECT_FALSE(UdpPasses("198.18.1.1", 0, kBlocked)) << "unmarked datagram";
    EXPECT_TRUE(TcpPasses("198.18.1.1", tcpPort, kMark, kPasses)) << "marked, IPv4";
    EXPECT_TRUE(TcpPasses("2001:db8:19::1", tcpPort, kMark, kPasses)) << "marked, IPv6";
    EXPECT_TRUE(UdpPasses("198.18.1.1", kMark, kPasses)) << "marked datagram";
    EXPECT_FALSE(TcpPasses("198.18.1.1", tcpPort, kMark + 1, kBlocked)) << "another mark";
    EXPECT_TRUE(TcpPasses("198.18.2.1", tcpPort, 0, kPasses)) << "through the tunnel's interface";
    EXPECT_TRUE(TcpPasses("192.168.77.1", tcpPort, 0, kPasses)) << "local range, IPv4";
    EXPECT_TRUE(TcpPasses("fd00:77::1", tcpPort, 0, kPasses)) << "local range, IPv6";
    EXPECT_TRUE(TcpPasses("127.0.0.1", loopPort, 0, kPasses)) << "loopback";
  }

  void ExpectOpen() {
    EXPECT_TRUE(TcpPasses("198.18.1.1", tcpPort, 0, 20s)) << "unmarked, public, IPv4";
    EXPECT_TRUE(TcpPasses("2001:db8:19::1", tcpPort, 0, 20s)) << "unmarked, public, IPv6";
    EXPECT_EQ(Tables(), "");
  }

  const std::string id = RandomHex(6);
  const std::string client = "qg-" + id + "-cli", server = "qg-" + id + "-srv";
  const std::string ip = LookPath("ip");
  std::vector<std::string> made;
  int tcpListener = -1, udpSocket = -1, loopListener = -1;
  int tcpPort = 0, udpPort = 0, loopPort = 0;
};

TEST_F(GuardNetwork, BlocksAllButTheTunnelTheEngineAndLocalTrafficUntilItEnds) {
  ExpectOpen();

  // A connection open before the guard carries nothing once it holds.
  Drain(tcpListener);
  int early = InNamespace(client, [&] { return TcpConnect("198.18.1.1", tcpPort, 0, 20s); });
  ASSERT_GE(early, 0);
  ASSERT_TRUE(Readable(tcpListener, 20s));
  int accepted = accept4(tcpListener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);

  Started h = Raise();
  ASSERT_TRUE(h.process);
  EXPECT_NE(Tables().find(std::string("table inet ") + std::string(kTableName)), std::string::npos);
  ExpectGuarded();
  (void)!send(early, "x", 1, MSG_NOSIGNAL);
  EXPECT_FALSE(Readable(accepted, 1500ms)) << "an open connection still carried data";
  close(early);
  close(accepted);

  // Extra input ends it, and the table with it.
  EXPECT_FALSE(h.process->WriteInput("mark 1\n"));
  ASSERT_TRUE(EndsWithin(*h.process, 30s));
  EXPECT_EQ(h.process->ExitCode(), 2);
  EXPECT_NE(h.output->Text().find("unexpected input after the parameters"), std::string::npos);
  ExpectOpen();

  // The end of the input ends it.
  h = Raise();
  ASSERT_TRUE(h.process);
  EXPECT_FALSE(TcpPasses("198.18.1.1", tcpPort, 0, 1500ms));
  h.process->CloseInput();
  ASSERT_TRUE(EndsWithin(*h.process, 30s));
  EXPECT_EQ(h.process->ExitCode(), 0) << h.output->Text();
  ExpectOpen();

  // So does a stop line.
  h = Raise();
  ASSERT_TRUE(h.process);
  EXPECT_FALSE(h.process->WriteInput(std::string(kStopLine) + "\n"));
  ASSERT_TRUE(EndsWithin(*h.process, 30s));
  EXPECT_EQ(h.process->ExitCode(), 0) << h.output->Text();
  ExpectOpen();

  // And a kill leaves nothing behind either.
  h = Raise();
  ASSERT_TRUE(h.process);
  EXPECT_FALSE(TcpPasses("198.18.1.1", tcpPort, 0, 1500ms));
  ASSERT_FALSE(h.process->Kill());
  ASSERT_TRUE(EndsWithin(*h.process, 30s));
  ExpectOpen();
}

// One table per machine: a second helper cannot take over the table of one
// that runs, and leaves it holding.
TEST_F(GuardNetwork, ASecondHelperCannotTakeOverTheTable) {
  Started first = Raise();
  ASSERT_TRUE(first.process);
  auto second = StartHelper({ip, "netns", "exec", client});
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  EXPECT_FALSE(second->process->WriteInput("mark 7\n"));
  ASSERT_TRUE(EndsWithin(*second->process, 30s));
  EXPECT_EQ(second->process->ExitCode(), 1);
  EXPECT_NE(second->output->Text().find("cannot load the firewall table"), std::string::npos)
      << second->output->Text();
  EXPECT_FALSE(TcpPasses("198.18.1.1", tcpPort, 0, 1500ms));
  EXPECT_TRUE(TcpPasses("198.18.1.1", tcpPort, kMark, 20s));
  first.process->CloseInput();
  ASSERT_TRUE(EndsWithin(*first.process, 30s));
  ExpectOpen();
}

}  // namespace
}  // namespace quarlo::guard
