/*
 * Finds the real engine through an environment variable and decides whether its absence skips or
 * fails a test. It also runs programs whose standard output and standard error are gathered into a
 * shared OutputLog. StartProgram hands that log to the process's output callback, so chunks can
 * arrive from another thread while tests read the log or wait on it. RunCommand builds on
 * StartProgram: it waits for the exit on a helper thread, so it can kill the process once the
 * timeout passes.
 */
#include "real_engine.h"

#include <filesystem>
#include <thread>

#include "platform/paths.h"

namespace quarlo::engine_testing {

std::string RealEnginePath() {
  std::string path = platform::Getenv(RealEngineEnv());
  if (path.empty()) return "";
  path = NativePath(path);
  std::error_code ec;
  // An unset variable, a folder and a missing file all give "", so SetUp treats them alike. The
  // error_code keeps filesystem errors from throwing.
  if (!std::filesystem::is_regular_file(platform::PathFromUTF8(path), ec)) return "";
  return path;
}

bool RealEngineRequired() { return platform::Getenv("QUARLO_REQUIRE_REAL_ENGINE") == "1"; }

void OutputLog::Append(std::string_view chunk) {
  {
    std::lock_guard lock(mu);
    text_.append(chunk);
  }
  // Notifying after the lock is released lets woken waiters take the mutex at once. Each chunk
  // wakes every WaitFor, which then searches the whole text again.
  changed_.notify_all();
}

std::string OutputLog::Text() const {
  std::lock_guard lock(mu);
  return text_;
}

bool OutputLog::WaitFor(std::string_view needle, Duration timeout) const {
  std::unique_lock lock(mu);
  return changed_.wait_for(lock, timeout, [&] { return text_.find(needle) != std::string::npos; });
}

Result<BackgroundProgram> StartProgram(const std::string& executable, const std::vector<std::string>& args,
                                       const std::string& workDir) {
  BackgroundProgram p;
  p.output = std::make_shared<OutputLog>();
  platform::ProcessOptions opts;
  opts.executable = executable;
  opts.args = args;
  opts.workDir = workDir;
  // The callback holds its own share of the log, so the log outlives the BackgroundProgram value
  // if the process is still writing.
  opts.output = [out = p.output](std::string_view chunk) { out->Append(chunk); };
  auto started = platform::Process::Start(std::move(opts));
  if (!started) return Fail(started.error());
  p.process = std::move(*started);
  return p;
}

CommandResult RunCommand(const std::string& executable, const std::vector<std::string>& args,
                         Duration timeout, const std::string& workDir) {
  CommandResult r;
  auto started = StartProgram(executable, args, workDir);
  if (!started) {
    r.err = started.error();
    return r;
  }
  platform::Process& proc = *started->process;
  Signal exited;
  Error waitErr;
  std::thread waiter([&] {
    waitErr = proc.Wait();
    exited.Fire();
  });
  bool inTime = exited.WaitFor(timeout);
  // Killing ends the process, so the waiter's Wait returns and the join below does not block
  // forever.
  if (!inTime) proc.Kill();
  waiter.join();
  // On timeout, the error returned by Wait is replaced with the timeout message.
  r.err = inTime ? waitErr : Error("timed out after " + FormatDuration(timeout));
  r.exitCode = proc.ExitCode();
  r.output = started->output->Text();
  return r;
}

void RealEngineTest::SetUp() {
  engine = RealEnginePath();
  if (!engine.empty()) return;
  std::string why = std::string(RealEngineEnv()) + " does not name the sing-box executable";
  if (RealEngineRequired()) FAIL() << why << " (scripts/setup.sh installs it)";
  GTEST_SKIP() << why;
}

}  // namespace quarlo::engine_testing
