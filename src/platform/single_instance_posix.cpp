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

constexpr char kShowMessage[] = "show\n";
constexpr auto kNotifyPatience = 2s;

Error sysError(std::string_view op, const std::string& path) {
  return internal::PathError(op, path, static_cast<unsigned long>(errno));
}

// Only a folder of ours that nobody else may enter: another user must not be
// able to plant the socket or the lock.
bool privateDir(const std::string& dir) {
  struct stat st{};
  if (lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 077) == 0;
}

Result<std::string> defaultDir(const std::string& id) {
  std::string xdg = Getenv("XDG_RUNTIME_DIR");
  if (!xdg.empty() && xdg[0] == '/' && privateDir(xdg)) return xdg;
  std::string dir = JoinPath(TempDir(), id + "-" + std::to_string(getuid()));
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(sysError("mkdir", dir));
  if (!privateDir(dir)) return fail("runtime folder " + dir + " is not private to this user");
  return dir;
}

Result<sockaddr_un> socketAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return fail("socket path is too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// The first copy tells a later one it runs by holding the lock; the
// notification goes through the socket. The first copy may hold the lock a
// moment before it listens, so connecting is retried briefly.
void notifyRunning(const sockaddr_un& addr) {
  auto until = std::chrono::steady_clock::now() + kNotifyPatience;
  for (;;) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      ssize_t ignored = send(fd, kShowMessage, sizeof kShowMessage - 1, MSG_NOSIGNAL);
      (void)ignored;
      close(fd);
      return;
    }
    close(fd);
    if (std::chrono::steady_clock::now() >= until) return;
    std::this_thread::sleep_for(50ms);
  }
}

class PosixInstance final : public SingleInstance {
 public:
  PosixInstance(int lockFd, int listenFd, int stopRead, int stopWrite, std::string sockPath,
                std::function<void()> cb)
      : lockFd_(lockFd),
        listenFd_(listenFd),
        stopRead_(stopRead),
        stopWrite_(stopWrite),
        sockPath_(std::move(sockPath)),
        onSecondLaunch_(std::move(cb)) {
    tasks_.Go([this] { serve(); });
  }

  ~PosixInstance() override {
    ssize_t ignored = write(stopWrite_, "x", 1);
    (void)ignored;
    tasks_.Wait();
    closeFd(listenFd_);
    unlink(sockPath_.c_str());
    closeFd(stopRead_);
    closeFd(stopWrite_);
    closeFd(lockFd_);  // releases the lock; the file stays for the next copy
  }

 private:
  void serve() {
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
      bool show = readShow(conn);
      close(conn);
      if (show && onSecondLaunch_) onSecondLaunch_();
    }
  }

  // The message is one short line; a peer that sends nothing is dropped
  // after a second so it cannot hold up the next launch.
  static bool readShow(int conn) {
    char buf[16];
    size_t got = 0;
    while (got < sizeof kShowMessage - 1) {
      pollfd p{conn, POLLIN, 0};
      if (poll(&p, 1, 1000) <= 0) return false;
      ssize_t n = read(conn, buf + got, sizeof buf - got);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return std::memcmp(buf, kShowMessage, sizeof kShowMessage - 1) == 0;
  }

  int lockFd_;
  int listenFd_;
  int stopRead_;
  int stopWrite_;
  std::string sockPath_;
  std::function<void()> onSecondLaunch_;
  TaskGroup tasks_;
};

}  // namespace

Result<std::unique_ptr<SingleInstance>> SingleInstance::Claim(const SingleInstanceOptions& opts,
                                                              std::function<void()> onSecondLaunch) {
  if (opts.id.empty() || opts.id.find('/') != std::string::npos) return fail("invalid instance id");
  std::string dir = opts.dir;
  if (dir.empty()) {
    auto d = defaultDir(opts.id);
    if (!d) return fail(d.error());
    dir = *d;
  }
  std::string lockPath = JoinPath(dir, opts.id + ".lock");
  std::string sockPath = JoinPath(dir, opts.id + ".sock");
  auto addr = socketAddress(sockPath);
  if (!addr) return fail(addr.error());

  int lockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lockFd < 0) return fail(sysError("open", lockPath));
  if (flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    int code = errno;
    close(lockFd);
    if (code != EWOULDBLOCK) {
      errno = code;
      return fail(sysError("lock", lockPath));
    }
    notifyRunning(*addr);
    return std::unique_ptr<SingleInstance>();
  }

  // We hold the lock, so a socket file left here belongs to a copy that is gone.
  unlink(sockPath.c_str());
  int listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd < 0) {
    Error err = sysError("socket", sockPath);
    close(lockFd);
    return fail(err);
  }
  if (bind(listenFd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 || listen(listenFd, 8) != 0) {
    Error err = sysError("listen", sockPath);
    close(listenFd);
    close(lockFd);
    return fail(err);
  }
  int stop[2];
  if (pipe2(stop, O_CLOEXEC) != 0) {
    Error err = sysError("pipe", sockPath);
    close(listenFd);
    unlink(sockPath.c_str());
    close(lockFd);
    return fail(err);
  }
  return std::unique_ptr<SingleInstance>(
      new PosixInstance(lockFd, listenFd, stop[0], stop[1], sockPath, std::move(onSecondLaunch)));
}

}  // namespace quarlo::platform
