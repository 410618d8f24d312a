// Child processes: started hidden (no console window on Windows), with
// standard output and standard error merged into one sink, killed on request,
// and their exit result delivered once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quarlo::platform {

// Cause of every error Wait() returns for a process that ran and ended
// unsuccessfully ("exit status 3", "signal: killed"): is(err, ErrExited) tells
// such an exit from other failures, and ExitCode() gives its code.
extern const Error ErrExited;

struct ProcessOptions {
  std::string executable;          // absolute path, UTF-8
  std::vector<std::string> args;   // without argv[0]
  std::string workDir;             // "" keeps the caller's
  // Receives output chunks (stdout and stderr merged) on the process's own
  // reader thread, until the pipe closes. May be empty. Must not call Wait().
  std::function<void(std::string_view)> output;
};

// One argument quoted so that the C runtime and CommandLineToArgvW give it
// back unchanged (backslashes doubled only before a quote).
std::string QuoteWindowsArg(std::string_view arg);

class Process {
 public:
  virtual ~Process() = default;
  // Starts the child with the inherited environment and standard input from
  // the null device. A child that cannot be started (missing file, not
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
};

}  // namespace quarlo::platform
