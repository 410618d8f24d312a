// Shared pieces of the platform tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "base/task_group.h"
#include "base/token.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "support/temp_folder.h"

namespace quarlo::platform::testing {

using testsupport::TempFolder;

// Collects a process's output from its reader thread.
class Collector {
 public:
  std::function<void(std::string_view)> Sink() {
    return [this](std::string_view chunk) {
      std::lock_guard lock(mu);
      text_.append(chunk);
    };
  }
  std::string Text() const {
    std::lock_guard lock(mu);
    return text_;
  }

 private:
  mutable std::mutex mu;
  std::string text_;
};

// The test child program beside this test binary.
inline std::string ChildPath() {
  auto exe = ExecutablePath();
  EXPECT_TRUE(exe.has_value());
  return JoinPath(DirName(exe.value_or("")), QUARLO_TEST_CHILD_NAME);
}

inline Result<std::unique_ptr<Process>> StartChild(std::vector<std::string> args,
                                                   Collector* out = nullptr,
                                                   std::string workDir = "") {
  ProcessOptions o;
  o.executable = ChildPath();
  o.args = std::move(args);
  o.workDir = std::move(workDir);
  if (out) o.output = out->Sink();
  return Process::Start(std::move(o));
}

// Wait() bounded by `limit`: nothing when it did not return in time (the
// child is then killed so that the test can go on).
inline std::optional<Error> WaitWithin(Process& p, Duration limit = 30s) {
  Signal done;
  Error result;
  TaskGroup g;
  g.Go([&] {
    result = p.Wait();
    done.Fire();
  });
  if (!done.WaitFor(limit)) {
    p.Kill();
    g.Wait();
    return std::nullopt;
  }
  g.Wait();
  return result;
}

}  // namespace quarlo::platform::testing
