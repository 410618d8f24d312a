#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/internal.h"
#include "platform/paths.h"
#include "platform/process.h"

extern char** environ;

namespace quarlo::platform {

namespace {

using internal::SysErrorText;

// The names Go gives, so exit texts read the same everywhere.
std::string signalName(int sig) {
  switch (sig) {
    case SIGKILL: return "killed";
    case SIGTERM: return "terminated";
    case SIGINT: return "interrupt";
    case SIGHUP: return "hangup";
    case SIGQUIT: return "quit";
    case SIGABRT: return "aborted";
    case SIGSEGV: return "segmentation fault";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGILL: return "illegal instruction";
    case SIGPIPE: return "broken pipe";
    default: return "signal " + std::to_string(sig);
  }
}

void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

class PosixProcess final : public internal::ProcessBase {
 public:
  PosixProcess(pid_t pid, int out, int wakeRead, int wakeWrite,
               std::function<void(std::string_view)> sink)
      : ProcessBase(std::move(sink)),
        pid_(pid),
        out_(out),
        wakeRead_(wakeRead),
        wakeWrite_(wakeWrite) {}

  ~PosixProcess() override {
    shutdown();
    closeFd(out_);
    closeFd(wakeRead_);
    closeFd(wakeWrite_);
  }

  Error begin() {
    return startReader([this] { readLoop(); });
  }

  int Pid() const override { return static_cast<int>(pid_); }

  Error Kill() override {
    std::lock_guard lock(mu);
    // Once reaped, the pid may belong to someone else.
    if (reaped_) return {};
    if (kill(pid_, SIGKILL) != 0 && errno != ESRCH) return wrap("kill", Error(SysErrorText(errno)));
    return {};
  }

 protected:
  Exit waitExit() override {
    // Wait without reaping: the pid stays ours (a zombie) until it is reaped
    // under mu below, so a concurrent Kill() cannot hit a recycled pid.
    siginfo_t info{};
    while (waitid(P_PID, pid_, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    std::lock_guard lock(mu);
    int status = 0;
    pid_t r;
    while ((r = waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    if (r < 0) return {wrap("wait", Error(SysErrorText(errno))), -1};
    if (WIFEXITED(status)) {
      return {internal::ExitStatusError(WEXITSTATUS(status)), WEXITSTATUS(status)};
    }
    if (WIFSIGNALED(status)) {
      std::string text = "signal: " + signalName(WTERMSIG(status));
      if (WCOREDUMP(status)) text += " (core dumped)";
      return {Error::Wrapped(text, ErrExited), -1};
    }
    return {Error("wait: unexpected status " + std::to_string(status)), -1};
  }

  void stopReader() override {
    char b = 1;
    while (write(wakeWrite_, &b, 1) < 0 && errno == EINTR) {
    }
  }

 private:
  void readLoop() {
    std::vector<char> buf(65536);
    bool stopping = false;
    pollfd fds[2] = {{out_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    for (;;) {
      if (!stopping) {
        if (poll(fds, 2, -1) < 0) {
          if (errno == EINTR) continue;
          return;
        }
        // Told to stop: take what the pipe holds now, then return.
        if (fds[1].revents != 0) stopping = true;
      }
      ssize_t n = read(out_, buf.data(), buf.size());
      if (n > 0) {
        deliver(std::string_view(buf.data(), static_cast<size_t>(n)));
      } else if (n == 0) {
        return;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (stopping) return;
      } else if (errno != EINTR) {
        return;
      }
    }
  }

  const pid_t pid_;
  int out_;        // read end of the child's stdout+stderr, non-blocking
  int wakeRead_;   // stopReader() writes here to end the reader
  int wakeWrite_;
};

// posix_spawn's C structures, released on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

Result<std::unique_ptr<Process>> Process::Start(ProcessOptions opts) {
  if (opts.executable.empty()) return fail("start: no executable");
  std::error_code ec;
  std::string exe = PathToUTF8(std::filesystem::absolute(PathFromUTF8(opts.executable), ec));
  if (ec) exe = opts.executable;
  if (!opts.workDir.empty() && !internal::IsDir(opts.workDir)) {
    return fail("start " + exe + ": working folder " + opts.workDir + " does not exist");
  }

  // Every descriptor of ours is close-on-exec; the child gets only the write
  // end of this pipe, as its stdout and stderr.
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    return fail(wrap("start " + exe + ": pipe", Error(SysErrorText(errno))));
  }
  int wake[2];
  if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    int e = errno;
    close(out[0]);
    close(out[1]);
    return fail(wrap("start " + exe + ": pipe", Error(SysErrorText(e))));
  }
  fcntl(out[0], F_SETFL, fcntl(out[0], F_GETFL) | O_NONBLOCK);

  pid_t pid = 0;
  int rc = 0;
  {
    SpawnSetup s;
    posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&s.actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&s.actions, out[1], 2);
    // Descriptors other code opened without close-on-exec stay with us too.
    posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
    if (!opts.workDir.empty()) {
      posix_spawn_file_actions_addchdir_np(&s.actions, opts.workDir.c_str());
    }

    // The child starts with no blocked signals and default dispositions,
    // whatever this process ignores (SIGPIPE, for one).
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&s.attr, &none);
    sigset_t all;
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigdefault(&s.attr, &all);
    posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    argv.push_back(exe.data());
    for (auto& a : opts.args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // glibc reports a failed exec (missing file, no execute right) here.
    rc = posix_spawn(&pid, exe.c_str(), &s.actions, &s.attr, argv.data(), environ);
  }
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    close(wake[0]);
    close(wake[1]);
    return fail(internal::PathError("start", exe, static_cast<unsigned long>(rc)));
  }

  auto p = std::make_unique<PosixProcess>(pid, out[0], wake[0], wake[1], std::move(opts.output));
  if (Error err = p->begin()) return fail(wrap("start " + exe, err));  // the destructor kills it
  return std::unique_ptr<Process>(std::move(p));
}

}  // namespace quarlo::platform
