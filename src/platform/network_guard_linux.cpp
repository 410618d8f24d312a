#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "base/log.h"
#include "base/task_group.h"
#include "base/text.h"
#include "base/duration.h"
#include "base/token.h"
#include "platform/elevation.h"
#include "platform/network_guard.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace quarlo::platform {
namespace {

constexpr size_t kOutputKept = 1024;

// One started helper: its output (kept short), and whether it got ready or
// ended.
class HelperRun {
 public:
  void Append(std::string_view chunk) {
    std::lock_guard lock(mu);
    text_.append(chunk.substr(0, kOutputKept - std::min(kOutputKept, text_.size())));
    changed_.notify_all();
  }
  void MarkEnded() {
    std::lock_guard lock(mu);
    ended_ = true;
    changed_.notify_all();
  }
  // True once "ready" came; false when the helper ended or `limit` passed
  // first.
  bool WaitReady(Duration limit) {
    std::unique_lock lock(mu);
    changed_.wait_for(lock, limit, [&] { return ended_ || text_.find("ready\n") != std::string::npos; });
    return text_.find("ready\n") != std::string::npos && !ended_;
  }
  bool Ended() const {
    std::lock_guard lock(mu);
    return ended_;
  }
  // The helper's last line (its reason when it failed).
  std::string LastLine() const {
    std::lock_guard lock(mu);
    std::string t = TrimSpace(text_);
    if (auto nl = t.rfind('\n'); nl != std::string::npos) t = TrimSpace(t.substr(nl + 1));
    return t;
  }

  std::shared_ptr<Process> process;
  std::atomic<bool> holding{false};   // it got ready and was kept
  std::atomic<bool> released{false};
  Signal done;  // fired once the helper ended and was collected

 private:
  mutable std::mutex mu;
  std::condition_variable changed_;
  std::string text_;
  bool ended_ = false;
};

class HelperGuard final : public NetworkGuard {
 public:
  explicit HelperGuard(NetworkGuardOptions opts) : opts_(std::move(opts)) {}
  ~HelperGuard() override { Release(); }

  Error Raise() override {
    if (Holding()) return {};
    Release();  // a helper that ended on its own is collected first
    std::string path = HelperPath();
    if (path.empty()) return Error("the guard helper's location is unknown");
    if (access(path.c_str(), F_OK) != 0) return Error("the guard helper " + path + " is not installed");
    if (std::string group = GroupNeededToRun(path); !group.empty()) {
      return Error("only members of the group \"" + group + "\" may run " + path);
    }

    auto run = std::make_shared<HelperRun>();
    ProcessOptions po;
    po.executable = path;
    po.input = true;
    // Weakly: the run owns the process, and the process keeps this callback.
    po.output = [weak = std::weak_ptr<HelperRun>(run)](std::string_view chunk) {
      if (auto r = weak.lock()) r->Append(chunk);
    };
    auto proc = Process::Start(std::move(po));
    if (!proc) return Wrap("start the guard helper", proc.error());
    run->process = std::move(*proc);
    watcher_.Go([run] {
      run->process->Wait();
      run->MarkEnded();
      // A helper that ends while it should hold takes the block with it.
      if (run->holding && !run->released) Log("network guard: the helper ended by itself (" + run->LastLine() + ")");
      run->done.Fire();
    });

    Error err = run->process->WriteInput("mark " + std::to_string(opts_.mark) + "\n");
    if (!err && !run->WaitReady(opts_.raiseLimit)) {
      if (run->Ended()) {
        std::string said = run->LastLine();
        err = Error("the guard helper failed" + (said.empty() ? std::string() : ": " + said));
      } else {
        err = Error("the guard helper did not get ready within " + FormatDuration(opts_.raiseLimit));
      }
    }
    if (err) {
      run->released = true;
      run->process->Kill();
      watcher_.Wait();
      return err;
    }
    run->holding = true;
    std::lock_guard lock(mu);
    run_ = std::move(run);
    return {};
  }

  void Release() override {
    std::shared_ptr<HelperRun> run;
    {
      std::lock_guard lock(mu);
      run = std::move(run_);
    }
    if (run) {
      // The end of its input ends the helper, and the kernel drops the table
      // with its socket; a helper that does not go is killed, to the same end.
      run->released = true;
      run->process->CloseInput();
      if (!run->done.WaitFor(opts_.releaseLimit)) run->process->Kill();
    }
    watcher_.Wait();
  }

  Error TunnelUp(std::string_view) override { return {}; }

  bool Holding() const override {
    std::lock_guard lock(mu);
    return run_ && !run_->Ended();
  }

 private:
  std::string HelperPath() const {
    if (!opts_.helperPath.empty()) return opts_.helperPath;
    if (std::string env = TrimSpace(Getenv(kGuardHelperEnv)); !env.empty()) return env;
    auto exe = ExecutablePath();
    if (!exe) return {};
    return JoinPath(DirName(*exe), kGuardHelperName);
  }

  const NetworkGuardOptions opts_;
  mutable std::mutex mu;
  std::shared_ptr<HelperRun> run_;  // guarded by mu; the helper while it holds
  TaskGroup watcher_;               // waits for the helper's end
};

}  // namespace

std::unique_ptr<NetworkGuard> NewNetworkGuard(NetworkGuardOptions opts) {
  return std::make_unique<HelperGuard>(std::move(opts));
}

}  // namespace quarlo::platform
