#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/task_group.h"
#include "platform/internal.h"
#include "platform/paths.h"
#include "platform/single_instance.h"

namespace quarlo::platform {
namespace {

// Every message is one line of this length.
constexpr std::string_view kShowMessage = "show\n";
constexpr std::string_view kQuitMessage = "quit\n";
constexpr auto kNotifyPatience = 2s;
constexpr auto kQuitPoll = 100ms;

Error SysError(std::string_view op, const std::string& path) {
  return internal::PathError(op, path, static_cast<unsigned long>(errno));
}

// Only a folder of ours that nobody else may enter: another user must not be
// able to plant the socket or the lock.
bool PrivateDir(const std::string& dir) {
  struct stat st{};
  if (lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 077) == 0;
}

Result<std::string> DefaultDir(const std::string& id) {
  std::string xdg = Getenv("XDG_RUNTIME_DIR");
  if (!xdg.empty() && xdg[0] == '/' && PrivateDir(xdg)) return xdg;
  std::string dir = JoinPath(TempDir(), id + "-" + std::to_string(getuid()));
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(SysError("mkdir", dir));
  if (!PrivateDir(dir)) return Fail("runtime folder " + dir + " is not private to this user");
  return dir;
}

Result<sockaddr_un> SocketAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return Fail("socket path is too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// The first copy tells a later one it runs by holding the lock; messages go
// through the socket. The first copy may hold the lock a moment before it
// listens, so connecting is retried briefly.
bool SendToRunning(const sockaddr_un& addr, std::string_view message) {
  auto until = std::chrono::steady_clock::now() + kNotifyPatience;
  for (;;) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      bool sent = send(fd, message.data(), message.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(message.size());
      close(fd);
      return sent;
    }
    close(fd);
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(50ms);
  }
}

struct Paths {
  std::string lock, sock;
  sockaddr_un addr;
};

Result<Paths> PathsFor(const SingleInstanceOptions& opts) {
  if (opts.id.empty() || opts.id.find('/') != std::string::npos) return Fail("invalid instance id");
  std::string dir = opts.dir;
  if (dir.empty()) {
    auto d = DefaultDir(opts.id);
    if (!d) return Fail(d.error());
    dir = *d;
  }
  Paths p;
  p.lock = JoinPath(dir, opts.id + ".lock");
  p.sock = JoinPath(dir, opts.id + ".sock");
  auto addr = SocketAddress(p.sock);
  if (!addr) return Fail(addr.error());
  p.addr = *addr;
  return p;
}

// Opens the lock file and tries to take it: the descriptor holding the lock,
// or -1 when another copy holds it.
Result<int> TryLock(const std::string& lockPath) {
  int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(SysError("open", lockPath));
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
  int code = errno;
  close(fd);
  if (code != EWOULDBLOCK) {
    errno = code;
    return Fail(SysError("lock", lockPath));
  }
  return -1;
}

class PosixInstance final : public SingleInstance {
 public:
  PosixInstance(int lockFd, int listenFd, int stopRead, int stopWrite, std::string sockPath,
                std::function<void()> onSecondLaunch, std::function<void()> onQuit)
      : lockFd_(lockFd),
        listenFd_(listenFd),
        stopRead_(stopRead),
        stopWrite_(stopWrite),
        sockPath_(std::move(sockPath)),
        onSecondLaunch_(std::move(onSecondLaunch)),
        onQuit_(std::move(onQuit)) {
    tasks_.Go([this] { Serve(); });
  }

  ~PosixInstance() override {
    ssize_t ignored = write(stopWrite_, "x", 1);
    (void)ignored;
    tasks_.Wait();
    internal::CloseFd(listenFd_);
    unlink(sockPath_.c_str());
    internal::CloseFd(stopRead_);
    internal::CloseFd(stopWrite_);
    internal::CloseFd(lockFd_);  // releases the lock; the file stays for the next copy
  }

 private:
  void Serve() {
    for (;;) {
      pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopRead_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      int conn = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      std::string message = ReadMessage(conn);
      close(conn);
      if (message == kShowMessage) {
        if (onSecondLaunch_) onSecondLaunch_();
      } else if (message == kQuitMessage) {
        if (onQuit_) onQuit_();
      }
    }
  }

  // The message is one short line; a peer that sends nothing is dropped
  // after a second so it cannot hold up the next launch.
  static std::string ReadMessage(int conn) {
    char buf[16];
    size_t got = 0;
    while (got < kShowMessage.size()) {
      pollfd p{conn, POLLIN, 0};
      if (poll(&p, 1, 1000) <= 0) return "";
      ssize_t n = read(conn, buf + got, sizeof buf - got);
      if (n <= 0) return "";
      got += static_cast<size_t>(n);
    }
    return std::string(buf, got);
  }

  int lockFd_;
  int listenFd_;
  int stopRead_;
  int stopWrite_;
  std::string sockPath_;
  std::function<void()> onSecondLaunch_;
  std::function<void()> onQuit_;
  TaskGroup tasks_;
};

}  // namespace

Result<std::unique_ptr<SingleInstance>> SingleInstance::Claim(const SingleInstanceOptions& opts,
                                                              std::function<void()> onSecondLaunch) {
  auto paths = PathsFor(opts);
  if (!paths) return Fail(paths.error());
  const std::string& sockPath = paths->sock;
  const sockaddr_un* addr = &paths->addr;

  auto locked = TryLock(paths->lock);
  if (!locked) return Fail(locked.error());
  int lockFd = *locked;
  if (lockFd < 0) {
    SendToRunning(*addr, kShowMessage);
    return std::unique_ptr<SingleInstance>();
  }

  // We hold the lock, so a socket file left here belongs to a copy that is gone.
  unlink(sockPath.c_str());
  int listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd < 0) {
    Error err = SysError("socket", sockPath);
    close(lockFd);
    return Fail(err);
  }
  if (bind(listenFd, reinterpret_cast<const sockaddr*>(addr), sizeof *addr) != 0 || listen(listenFd, 8) != 0) {
    Error err = SysError("listen", sockPath);
    close(listenFd);
    close(lockFd);
    return Fail(err);
  }
  int stop[2];
  if (pipe2(stop, O_CLOEXEC) != 0) {
    Error err = SysError("pipe", sockPath);
    close(listenFd);
    unlink(sockPath.c_str());
    close(lockFd);
    return Fail(err);
  }
  return std::unique_ptr<SingleInstance>(
      new PosixInstance(lockFd, listenFd, stop[0], stop[1], sockPath, std::move(onSecondLaunch), opts.onQuit));
}

Result<bool> SingleInstance::RequestQuit(const SingleInstanceOptions& opts, Duration patience) {
  auto paths = PathsFor(opts);
  if (!paths) return Fail(paths.error());
  auto locked = TryLock(paths->lock);
  if (!locked) return Fail(locked.error());
  if (*locked >= 0) {
    close(*locked);
    return false;
  }
  if (!SendToRunning(paths->addr, kQuitMessage)) return Fail("could not reach the running copy at " + paths->sock);

  // The running copy lets go of the lock when it has quit (or ended).
  auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    auto again = TryLock(paths->lock);
    if (!again) return Fail(again.error());
    if (*again >= 0) {
      close(*again);
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return Fail("the running copy did not quit within " + FormatDuration(patience));
    }
    std::this_thread::sleep_for(kQuitPoll);
  }
}

}  // namespace quarlo::platform
