// Child processes: started hidden (no console window on Windows), with
// standard output and standard error merged into one sink, killed on request,
// and their exit result delivered once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace quarlo::platform {

// Cause of every error Wait() returns for a process that ran and ended
// unsuccessfully ("exit status 3", "signal: killed"): Is(err, ErrExited) tells
// such an exit from other failures, and ExitCode() gives its code.
extern const Error ErrExited;

struct ProcessOptions {
  std::string executable;          // absolute path, UTF-8
  std::vector<std::string> args;   // without argv[0]
  std::string workDir;             // "" keeps the caller's
  // Receives output chunks (stdout and stderr merged) on the process's own
  // reader thread, until the pipe closes. May be empty. Must not call Wait().
  std::function<void(std::string_view)> output;
  // The child ends when this process ends, however it ends (a crash or a
  // kill included). Windows: the child is created suspended, put in a job
  // object of its own that kills it when the job's last handle closes, and
  // only then resumed; a child that cannot join the job is not run. Linux:
  // the child gets the parent-death signal SIGKILL. The kernel drops that
  // signal when the executable carries file capabilities, so a caller that
  // runs such a file keeps its own record of the child (its id and
  // executable) to end it later.
  bool endWithParent = false;
  // Standard input is a pipe that the caller writes (WriteInput) and closes
  // (CloseInput); otherwise the null device. Only the child holds its read
  // end, so the child sees the end of its input once we close ours or end,
  // however we end.
  bool input = false;
};

// One argument quoted so that the C runtime and CommandLineToArgvW give it
// back unchanged (backslashes doubled only before a quote).
std::string QuoteWindowsArg(std::string_view arg);
// Each argument quoted as above, one space apart: a parameter string the
// child (or an elevated copy) splits back into exactly `args`.
std::string JoinWindowsArgs(const std::vector<std::string>& args);

class Process {
 public:
  virtual ~Process() = default;
  // Starts the child with the inherited environment and standard input from
  // the null device (or a pipe, see ProcessOptions::input). A child that cannot be started (missing file, not
  // executable, bad working folder) is an error here, never an exit result.
  // Destroying the Process kills the child if it still runs and joins its
  // reader thread.
  static Result<std::unique_ptr<Process>> Start(ProcessOptions opts);

  virtual int Pid() const = 0;
  // Ends the process at once. Killing one that already ended is not an error.
  virtual Error Kill() = 0;
  // Blocks until the process ended and its output was fully delivered.
  // Empty for exit code 0, else an error such as "exit status 1" (or
  // "signal: killed" for a process ended by a signal). Every call returns
  // the same result.
  virtual Error Wait() = 0;
  // Exit code once Wait() returned (-1 for a signal, and before that).
  virtual int ExitCode() const = 0;
  // Writes all of `data` to the child's standard input (started with
  // `input`). An error when there is no such pipe, it was closed, or the
  // child no longer reads it.
  virtual Error WriteInput(std::string_view data) = 0;
  // Closes our end of the input pipe; the child reads the end of its input.
  // Idempotent.
  virtual void CloseInput() = 0;
  // The signal that ended the process, once Wait() returned; 0 when it
  // exited by itself, before that, and always on Windows.
  virtual int TermSignal() const = 0;
};

// Path of the executable a running process was started from; an error when
// no such process runs (or it is a zombie) or it may not be inspected.
Result<std::string> ProcessExecutablePath(int pid);

// Ends a process that need not be our child, at once (SIGKILL,
// TerminateProcess). One that is already gone is not an error.
Error KillProcessByID(int pid);

// Waits until process `pid` no longer runs `executable` (it ended, or the
// id now belongs to someone else), at most `limit`; true when it is gone.
bool WaitProcessGone(int pid, std::string_view executable, Duration limit);

// Whether two paths name the same executable file (same file on disk, or
// the same text once made absolute and normalised).
bool SameExecutable(std::string_view a, std::string_view b);

}  // namespace quarlo::platform
