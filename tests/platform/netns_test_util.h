// Linux tests that change links and routes do it in a network namespace of
// their own, made for one thread (and what it starts) with unshare: nothing
// is named outside it, and it vanishes when the thread and its sockets end.
#pragma once

#include <gtest/gtest.h>
#include <sched.h>

#include <functional>
#include <string>
#include <thread>

#include "platform/process.h"

namespace quarlo::platform::testing {

// Whether this process may make network namespaces (root, or CAP_SYS_ADMIN).
inline bool CanMakeNetworkNamespace() {
  bool ok = false;
  std::thread t([&] { ok = ::unshare(CLONE_NEWNET) == 0; });
  t.join();
  return ok;
}

// Runs `body` on a thread that has a fresh network namespace with only a
// loopback link (down). Threads and processes started from there share it.
inline void InFreshNetwork(const std::function<void()>& body) {
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "unshare(CLONE_NEWNET) failed";
      return;
    }
    body();
  });
  t.join();
}

// Runs a shell command in the caller's namespace; its output on failure.
inline ::testing::AssertionResult Sh(const std::string& cmd) {
  std::string out;
  ProcessOptions o;
  o.executable = "/bin/sh";
  o.args = {"-c", cmd};
  o.output = [&out](std::string_view chunk) { out.append(chunk); };
  auto p = Process::Start(std::move(o));
  if (!p) return ::testing::AssertionFailure() << cmd << ": " << p.error().Text();
  if (Error err = (*p)->Wait()) return ::testing::AssertionFailure() << cmd << ": " << err.Text() << "\n" << out;
  return ::testing::AssertionSuccess();
}

}  // namespace quarlo::platform::testing
