/*
 * Turns SIGINT and SIGTERM into onQuit calls on a watcher thread. The signal handler only writes a
 * byte to a non-blocking pipe. The watcher polls that pipe and a stop pipe, drains the signal pipe
 * and calls onQuit. The destructor restores the previous handlers, wakes the watcher through the
 * stop pipe, joins it and then closes all four descriptors.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "app/desktop/quit_signals.h"
#include "base/task_group.h"

namespace quarlo::app {
namespace {

// The handler may only write to a pipe; the watcher thread does the rest.
std::atomic<int> gSignalPipe{-1};

// Only a write is done here because the handler may interrupt any code. errno is saved and
// restored so the interrupted code never sees the write's errno.
void OnSignal(int) {
  int saved = errno;
  int fd = gSignalPipe.load();
  if (fd >= 0) {
    ssize_t ignored = write(fd, "q", 1);
    (void)ignored;
  }
  errno = saved;
}

}  // namespace

struct QuitSignals::Impl {
  int signalPipe[2] = {-1, -1};
  int stopPipe[2] = {-1, -1};
  struct sigaction oldInt {};
  struct sigaction oldTerm {};
  bool installed = false;
  TaskGroup tasks;
};

QuitSignals::QuitSignals(std::function<void()> onQuit) : impl_(std::make_unique<Impl>()) {
  if (pipe2(impl_->signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  if (pipe2(impl_->stopPipe, O_CLOEXEC) != 0) return;
  gSignalPipe.store(impl_->signalPipe[1]);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, &impl_->oldInt);
  sigaction(SIGTERM, &sa, &impl_->oldTerm);
  impl_->installed = true;
  impl_->tasks.Go([impl = impl_.get(), onQuit = std::move(onQuit)] {
    for (;;) {
      pollfd fds[2] = {{impl->signalPipe[0], POLLIN, 0}, {impl->stopPipe[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      char buf[16];
      // Reads until the non-blocking pipe is empty, so a burst of signals before the watcher wakes
      // gives one onQuit call, not one per signal.
      while (read(impl->signalPipe[0], buf, sizeof buf) > 0) {
      }
      if (onQuit) onQuit();
    }
  });
}

QuitSignals::~QuitSignals() {
  if (impl_->installed) {
    sigaction(SIGINT, &impl_->oldInt, nullptr);
    sigaction(SIGTERM, &impl_->oldTerm, nullptr);
    gSignalPipe.store(-1);
    // This byte ends the watcher's poll, so the Wait below can join the thread before its
    // descriptors are closed.
    ssize_t ignored = write(impl_->stopPipe[1], "x", 1);
    (void)ignored;
  }
  impl_->tasks.Wait();
  for (int fd : {impl_->signalPipe[0], impl_->signalPipe[1], impl_->stopPipe[0], impl_->stopPipe[1]}) {
    if (fd >= 0) close(fd);
  }
}

}  // namespace quarlo::app
