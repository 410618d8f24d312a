// OS primitives under the portable code of this folder. Each is implemented
// once per OS (*_linux.cpp, *_windows.cpp); nothing outside platform/ uses
// this header except the platform tests.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/task_group.h"
#include "base/token.h"
#include "platform/network_events.h"
#include "platform/process.h"

namespace quarlo::platform::internal {

// Text of an OS error code (errno on Linux, GetLastError() on Windows).
std::string SysErrorText(unsigned long code);
// "op path: reason", the shape of every file error here.
Error PathError(std::string_view op, std::string_view path, unsigned long code);

#ifndef _WIN32
// Closes `fd` unless it is -1, and sets it to -1.
void CloseFd(int& fd);
#endif

// Creates one folder, owner-only.
Error MkdirOne(const std::string& path);
bool IsDir(const std::string& path);
// Creates `path`, which must not exist, readable and writable by the owner
// only, and writes and flushes `data`. `created` tells whether the file was
// made (and so needs removing when the call fails).
Error WriteNewFile(const std::string& path, std::string_view data, bool& created);
// Renames `from` over `to`, replacing an existing file.
Error RenameReplace(const std::string& from, const std::string& to);
// Streams a file's content to `fn` in chunks.
Error ReadChunks(std::string_view path, const std::function<void(std::string_view)>& fn);

// Incremental SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(std::string_view data);
  // The digest; an error only when the OS crypto library fails.
  Result<std::array<uint8_t, 32>> Final();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string HexLower(const uint8_t* data, size_t n);

// Strips trailing separators, keeping a root ("/", "C:\") whole.
std::string TrimTrailingSeparators(std::string_view path);
bool IsSeparator(char c);

// The command line CreateProcessW gets: the executable and each argument
// quoted so that the child's C runtime (and CommandLineToArgvW) splits it
// back into exactly these strings.
std::string BuildWindowsCommandLine(std::string_view executable,
                                    const std::vector<std::string>& args);

// "exit status N" (N == 0 gives no error), wrapping ErrExited.
Error ExitStatusError(long long code);

// What both OS implementations of Process share: the exit result computed
// once and handed to every Wait(), and the reader thread that moves the
// merged output to the sink, joined before Wait() returns.
class ProcessBase : public Process {
 public:
  Error Wait() final;
  int ExitCode() const final;
  int TermSignal() const final;

 protected:
  struct Exit {
    Error err;
    int code = -1;
    int signal = 0;  // the signal that ended the child, 0 for none
  };
  // Blocks until the child ended and collects its result; called once. The
  // implementation marks the child reaped under `mu` so that Kill() never
  // signals a recycled pid.
  virtual Exit WaitExit() = 0;
  // Makes the reader deliver what is already buffered and return, even when
  // the pipe stays open (a grandchild holding it).
  virtual void StopReader() = 0;

  explicit ProcessBase(std::function<void(std::string_view)> sink) : sink_(std::move(sink)) {}
  // Runs `loop` on the reader thread; an error when no thread could start.
  Error StartReader(std::function<void()> loop);
  // Hands one chunk to the sink (reader thread only). A sink that throws is
  // dropped; the pipe is still drained so the child never blocks on it.
  void Deliver(std::string_view chunk);
  // Kills (if still running) and waits; derived destructors call it before
  // their handles go away.
  void Shutdown();
  // Joins the reader thread without waiting for a child (one that never
  // started).
  void JoinReader() { reader_.Wait(); }

  mutable std::mutex mu;
  bool reaped = false;  // guarded by mu

 private:
  std::function<void(std::string_view)> sink_;
  std::mutex waitMu_;  // one Wait() at a time does the work
  bool waited_ = false;
  Exit exit_;         // set once under waitMu_
  int exitCode_ = -1;  // guarded by mu
  int termSignal_ = 0;  // guarded by mu
  Signal readerDone_;
  TaskGroup reader_;
};

// Whether `name` is one of the tunnel engine's interfaces as `opts` names
// them. Windows aliases compare without regard to case.
bool IsEngineInterface(std::string_view name, const NetworkWatchOptions& opts, bool ignoreCase);

// What a burst of network changes did, each note once, in arrival order.
// Not locked: its owner guards it.
class ChangeNotes {
 public:
  void Add(std::string note);
  bool Empty() const { return notes_.empty() && !overflowed_; }
  // The notes joined with "; " (at most a handful, then "..."); empties.
  std::string Take();

 private:
  std::vector<std::string> notes_;
  bool overflowed_ = false;
};

}  // namespace quarlo::platform::internal
