// The real sing-box for the engine tests: where it is, whether its absence
// fails or skips a test, and running short programs with a time limit.
//
// The engine comes from QUARLO_REAL_SINGBOX (QUARLO_REAL_SINGBOX_EXE in the
// Windows build, which runs under Wine). Under the test script
// QUARLO_REQUIRE_REAL_ENGINE=1 turns a missing engine into a failure; run by
// hand without it, the tests skip.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/token.h"
#include "platform/process.h"

namespace quarlo::engine_testing {

// "QUARLO_REAL_SINGBOX" or, in the Windows build, "QUARLO_REAL_SINGBOX_EXE".
const char* RealEngineEnv();
// The engine's path, ready for this OS; "" when the variable is unset or
// names no file.
std::string RealEnginePath();
bool RealEngineRequired();

// A path as this OS's programs take it. Under Wine the Linux paths baked in
// at build time live on drive Z:.
std::string NativePath(std::string_view path);

// Output of a program, collected as it comes; waiters are woken on every
// chunk.
class OutputLog {
 public:
  void Append(std::string_view chunk);
  std::string Text() const;
  // True once `needle` appeared, false after `timeout`.
  bool WaitFor(std::string_view needle, Duration timeout) const;

 private:
  mutable std::mutex mu;
  mutable std::condition_variable changed_;
  std::string text_;
};

struct CommandResult {
  Error err;  // start error, exit error ("exit status 1"), or "timed out"
  int exitCode = -1;
  std::string output;  // standard output and standard error together
};

// Runs the program to its end, killing it after `timeout`.
CommandResult RunCommand(const std::string& executable, const std::vector<std::string>& args,
                         Duration timeout, const std::string& workDir = "");

// Linux only: the executable `name` on PATH (or in the system's sbin and
// bin folders), "" when there is none.
std::string LookPath(const std::string& name);
// `n` random lowercase hex digits: names unique to one run (namespaces, links).
std::string RandomHex(int n);

// A program left running; destroying it kills it.
struct BackgroundProgram {
  std::unique_ptr<platform::Process> process;
  std::shared_ptr<OutputLog> output;
};
Result<BackgroundProgram> StartProgram(const std::string& executable, const std::vector<std::string>& args,
                                       const std::string& workDir = "");

// Skips the test, or fails it when the engine is required, unless the real
// engine is there; stores its path in `engine`.
class RealEngineTest : public ::testing::Test {
 protected:
  void SetUp() override;
  std::string engine;
};

}  // namespace quarlo::engine_testing
