#include "platform/process.h"

#include <exception>
#include <filesystem>
#include <thread>

#include "platform/internal.h"
#include "platform/paths.h"

namespace quarlo::platform {

std::string QuoteWindowsArg(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(arg);
  }
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless they precede a quote: then each is
    // doubled, and the quote itself escaped.
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');  // they precede the closing quote
  out += '"';
  return out;
}

std::string JoinWindowsArgs(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    out += QuoteWindowsArg(args[i]);
  }
  return out;
}

const Error ErrExited("process exited");

bool WaitProcessGone(int pid, std::string_view executable, Duration limit) {
  auto deadline = SteadyClock::now() + limit;
  for (;;) {
    // A zombie has no executable any more: it no longer runs.
    auto exe = ProcessExecutablePath(pid);
    if (!exe || !SameExecutable(*exe, executable)) return true;
    if (SteadyClock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool SameExecutable(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return false;
  std::error_code ec;
  if (std::filesystem::equivalent(PathFromUTF8(a), PathFromUTF8(b), ec) && !ec) return true;
  auto norm = [](std::string_view p) {
    std::error_code e;
    return std::filesystem::absolute(PathFromUTF8(p), e).lexically_normal();
  };
  return norm(a) == norm(b);
}


namespace internal {
namespace {

// How long Wait() lets the reader reach the end of the pipe after the child
// ended. The child's own end closes as it exits, so only a grandchild that
// inherited the pipe makes this run out.
constexpr Duration kOutputGrace = 1s;

}  // namespace

std::string BuildWindowsCommandLine(std::string_view executable,
                                    const std::vector<std::string>& args) {
  // The program name is split at the next quote, without escapes; a path
  // cannot hold a quote, so plain quoting is exact.
  std::string line = "\"";
  line += executable;
  line += '"';
  if (!args.empty()) line += ' ' + JoinWindowsArgs(args);
  return line;
}

Error ExitStatusError(long long code) {
  if (code == 0) return {};
  return Error::Wrapped("exit status " + std::to_string(code), ErrExited);
}

Error ProcessBase::StartReader(std::function<void()> loop) {
  try {
    reader_.Go([this, loop = std::move(loop)] {
      loop();
      readerDone_.Fire();
    });
  } catch (const std::exception& e) {
    return Error(std::string("start output reader: ") + e.what());
  }
  return {};
}

void ProcessBase::Deliver(std::string_view chunk) {
  if (!sink_) return;
  try {
    sink_(chunk);
  } catch (...) {
    sink_ = nullptr;
  }
}

Error ProcessBase::Wait() {
  std::lock_guard lock(waitMu_);
  if (!waited_) {
    Exit e = WaitExit();
    if (!readerDone_.WaitFor(kOutputGrace)) StopReader();
    reader_.Wait();
    exit_ = e;
    {
      std::lock_guard l(mu);
      exitCode_ = e.code;
      termSignal_ = e.signal;
    }
    waited_ = true;
  }
  return exit_.err;
}

int ProcessBase::ExitCode() const {
  std::lock_guard lock(mu);
  return exitCode_;
}

int ProcessBase::TermSignal() const {
  std::lock_guard lock(mu);
  return termSignal_;
}

void ProcessBase::Shutdown() {
  Kill();
  Wait();
}

}  // namespace internal

}  // namespace quarlo::platform
