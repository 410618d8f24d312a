#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "platform/internal.h"
#include "platform/paths.h"
#include "platform/process.h"

extern char** environ;

namespace quarlo::platform {

namespace {

using internal::SysErrorText;

// The names Go gives, so exit texts read the same everywhere.
std::string SignalName(int sig) {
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

// How the child is made; runs on the reader thread (see Process::Start).
using SpawnFunc = std::function<Result<pid_t>()>;

class PosixProcess final : public internal::ProcessBase {
 public:
  PosixProcess(int out, int wakeRead, int wakeWrite, int in, std::function<void(std::string_view)> sink)
      : ProcessBase(std::move(sink)), out_(out), wakeRead_(wakeRead), wakeWrite_(wakeWrite), in_(in) {}

  ~PosixProcess() override {
    if (started_) {
      Shutdown();
    } else {
      StopReader();
      JoinReader();
    }
    internal::CloseFd(out_);
    internal::CloseFd(wakeRead_);
    internal::CloseFd(wakeWrite_);
    CloseInput();
  }

  // Starts the reader thread, which makes the child and then reads its
  // output. The child is made there, not on the caller's thread, because
  // the parent-death signal fires when the thread that made the child ends:
  // the reader lives until the child has ended.
  Error Begin(const std::string& exe, SpawnFunc spawn) {
    if (Error err = StartReader([this, spawn = std::move(spawn)] {
          auto pid = spawn();
          {
            std::lock_guard lock(mu);
            if (pid) {
              pid_ = *pid;
            } else {
              spawnErr_ = pid.error();
            }
          }
          spawned_.Fire();
          if (!pid) return;
          ReadLoop();
          // The pipe may close before the child ends (it can close its own
          // output); the thread stays until the child's end was seen.
          exitSeen_.Wait(Token());
        })) {
      return Wrap("start " + exe, err);
    }
    spawned_.Wait(Token());
    std::lock_guard lock(mu);
    if (spawnErr_) return spawnErr_;
    started_ = true;
    return {};
  }

  int Pid() const override {
    std::lock_guard lock(mu);
    return static_cast<int>(pid_);
  }

  Error Kill() override {
    std::lock_guard lock(mu);
    // Once reaped, the pid may belong to someone else.
    if (reaped || pid_ <= 0) return {};
    if (kill(pid_, SIGKILL) != 0 && errno != ESRCH) return Wrap("kill", Error(SysErrorText(errno)));
    return {};
  }

  Error WriteInput(std::string_view data) override {
    std::lock_guard lock(inputMu_);
    if (in_ < 0) return Error("write input: no input pipe");
    // A reader that went away must give an error here, not SIGPIPE for the
    // whole process: the signal is held back on this thread and a pending
    // one taken away again.
    sigset_t pipeOnly, old;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &old);
    Error err;
    while (!data.empty()) {
      ssize_t n = write(in_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        int e = errno;
        if (e == EPIPE) {
          timespec zero{};
          while (sigtimedwait(&pipeOnly, nullptr, &zero) < 0 && errno == EINTR) {
          }
        }
        err = Wrap("write input", Error(SysErrorText(static_cast<unsigned long>(e))));
        break;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return err;
  }

  void CloseInput() override {
    std::lock_guard lock(inputMu_);
    internal::CloseFd(in_);
  }

 protected:
  Exit WaitExit() override {
    pid_t pid;
    {
      std::lock_guard lock(mu);
      pid = pid_;
    }
    // Wait without reaping: the pid stays ours (a zombie) until it is reaped
    // under mu below, so a concurrent Kill() cannot hit a recycled pid.
    siginfo_t info{};
    while (waitid(P_PID, pid, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    exitSeen_.Fire();
    std::lock_guard lock(mu);
    int status = 0;
    pid_t r;
    while ((r = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    reaped = true;
    if (r < 0) return {Wrap("wait", Error(SysErrorText(errno))), -1};
    if (WIFEXITED(status)) {
      return {internal::ExitStatusError(WEXITSTATUS(status)), WEXITSTATUS(status)};
    }
    if (WIFSIGNALED(status)) {
      std::string text = "signal: " + SignalName(WTERMSIG(status));
      if (WCOREDUMP(status)) text += " (core dumped)";
      return {Error::Wrapped(text, ErrExited), -1, WTERMSIG(status)};
    }
    return {Error("wait: unexpected status " + std::to_string(status)), -1};
  }

  void StopReader() override {
    char b = 1;
    while (write(wakeWrite_, &b, 1) < 0 && errno == EINTR) {
    }
  }

 private:
  void ReadLoop() {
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
        Deliver(std::string_view(buf.data(), static_cast<size_t>(n)));
      } else if (n == 0) {
        return;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (stopping) return;
      } else if (errno != EINTR) {
        return;
      }
    }
  }

  pid_t pid_ = 0;      // guarded by mu; set once the child exists
  Error spawnErr_;     // guarded by mu
  bool started_ = false;
  Signal spawned_;     // the spawn finished, either way
  Signal exitSeen_;    // the child has ended (not yet reaped)
  int out_;        // read end of the child's stdout+stderr, non-blocking
  int wakeRead_;   // StopReader() writes here to end the reader
  int wakeWrite_;
  std::mutex inputMu_;  // one write or close of the input pipe at a time
  int in_;              // write end of the child's stdin; -1 without one (guarded by inputMu_)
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

namespace {

// fork and exec, for a child that must get the parent-death signal (which
// posix_spawn cannot set). Between fork and exec the child calls only
// async-signal-safe functions; a failure before exec reaches the parent
// through a close-on-exec pipe as an errno value.
Result<pid_t> ForkExec(const std::string& exe, const std::vector<char*>& argv, const std::string& workDir,
                       int inRead, int outWrite) {
  int errPipe[2];
  if (pipe2(errPipe, O_CLOEXEC) != 0) return Fail(Wrap("start " + exe + ": pipe", Error(SysErrorText(errno))));
  const pid_t parent = getpid();
  const char* dir = workDir.empty() ? nullptr : workDir.c_str();
  char** env = environ;

  // No handler of ours may run in the child before exec.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = fork();
  if (pid == 0) {
    auto die = [&](int e) {
      while (write(errPipe[1], &e, sizeof e) < 0 && errno == EINTR) {
      }
      _exit(127);
    };
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) die(errno);
    // The parent may have died before the signal was armed.
    if (getppid() != parent) _exit(127);
    int in = inRead >= 0 ? inRead : open("/dev/null", O_RDONLY);
    if (in < 0) die(errno);
    if (dup2(in, 0) < 0 || dup2(outWrite, 1) < 0 || dup2(outWrite, 2) < 0) die(errno);
    // Descriptors other code opened without close-on-exec stay with us.
    if (errPipe[1] > 3) close_range(3, static_cast<unsigned>(errPipe[1]) - 1, 0);
    close_range(static_cast<unsigned>(errPipe[1]) + 1, ~0U, 0);
    if (dir && chdir(dir) != 0) die(errno);
    // Default dispositions and no blocked signals, whatever the parent had.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(exe.c_str(), argv.data(), env);
    die(errno);
  }
  int forkErr = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  close(errPipe[1]);
  if (pid < 0) {
    close(errPipe[0]);
    return Fail(Wrap("start " + exe + ": fork", Error(SysErrorText(static_cast<unsigned long>(forkErr)))));
  }
  int childErr = 0;
  ssize_t n;
  while ((n = read(errPipe[0], &childErr, sizeof childErr)) < 0 && errno == EINTR) {
  }
  close(errPipe[0]);
  if (n == static_cast<ssize_t>(sizeof childErr)) {
    // The child never ran the program; collect it.
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Fail(internal::PathError("start", exe, static_cast<unsigned long>(childErr)));
  }
  return pid;
}

Result<pid_t> PosixSpawn(const std::string& exe, const std::vector<char*>& argv, const std::string& workDir,
                         int inRead, int outWrite) {
  SpawnSetup s;
  if (inRead >= 0) {
    posix_spawn_file_actions_adddup2(&s.actions, inRead, 0);
  } else {
    posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&s.actions, outWrite, 1);
  posix_spawn_file_actions_adddup2(&s.actions, outWrite, 2);
  // Descriptors other code opened without close-on-exec stay with us too.
  posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
  if (!workDir.empty()) posix_spawn_file_actions_addchdir_np(&s.actions, workDir.c_str());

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

  pid_t pid = 0;
  // glibc reports a failed exec (missing file, no execute right) here.
  int rc = posix_spawn(&pid, exe.c_str(), &s.actions, &s.attr, argv.data(), environ);
  if (rc != 0) return Fail(internal::PathError("start", exe, static_cast<unsigned long>(rc)));
  return pid;
}

}  // namespace

Result<std::unique_ptr<Process>> Process::Start(ProcessOptions opts) {
  if (opts.executable.empty()) return Fail("start: no executable");
  std::error_code ec;
  std::string exe = PathToUTF8(std::filesystem::absolute(PathFromUTF8(opts.executable), ec));
  if (ec) exe = opts.executable;
  if (!opts.workDir.empty() && !internal::IsDir(opts.workDir)) {
    return Fail("start " + exe + ": working folder " + opts.workDir + " does not exist");
  }

  // Every descriptor of ours is close-on-exec; the child gets only the write
  // end of this pipe, as its stdout and stderr.
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    return Fail(Wrap("start " + exe + ": pipe", Error(SysErrorText(errno))));
  }
  int wake[2];
  if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    int e = errno;
    close(out[0]);
    close(out[1]);
    return Fail(Wrap("start " + exe + ": pipe", Error(SysErrorText(e))));
  }
  fcntl(out[0], F_SETFL, fcntl(out[0], F_GETFL) | O_NONBLOCK);
  int in[2] = {-1, -1};
  if (opts.input && pipe2(in, O_CLOEXEC) != 0) {
    int e = errno;
    for (int fd : {out[0], out[1], wake[0], wake[1]}) close(fd);
    return Fail(Wrap("start " + exe + ": pipe", Error(SysErrorText(e))));
  }

  auto p = std::make_unique<PosixProcess>(out[0], wake[0], wake[1], in[1], std::move(opts.output));
  Error err = p->Begin(exe, [&]() -> Result<pid_t> {
    std::vector<char*> argv;
    argv.push_back(exe.data());
    for (auto& a : opts.args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return opts.endWithParent ? ForkExec(exe, argv, opts.workDir, in[0], out[1])
                              : PosixSpawn(exe, argv, opts.workDir, in[0], out[1]);
  });
  close(out[1]);
  if (in[0] >= 0) close(in[0]);
  if (err) return Fail(err);
  return std::unique_ptr<Process>(std::move(p));
}

Result<std::string> ProcessExecutablePath(int pid) {
  if (pid <= 0) return Fail("no process " + std::to_string(pid));
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec) return Fail("executable of process " + std::to_string(pid) + ": " + ec.message());
  std::string path = PathToUTF8(target);
  // A file replaced or removed while the process runs reads "<path> (deleted)".
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() && path.ends_with(kDeleted) && !std::filesystem::exists(target, ec)) {
    path.resize(path.size() - kDeleted.size());
  }
  return path;
}

Error KillProcessByID(int pid) {
  if (pid <= 0) return Error("kill: no process " + std::to_string(pid));
  if (kill(pid, SIGKILL) != 0 && errno != ESRCH) return Wrap("kill", Error(SysErrorText(errno)));
  return {};
}

}  // namespace quarlo::platform
