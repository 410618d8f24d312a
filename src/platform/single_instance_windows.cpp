#include <windows.h>

#include <chrono>

#include "base/task_group.h"
#include "platform/internal.h"
#include "platform/single_instance.h"
#include "platform/windows_util.h"

namespace quarlo::platform {
namespace {

using internal::OwnedHandle;

constexpr DWORD kQuitPollMillis = 100;

Error SysError(std::string_view op) { return Wrap(op, Error(internal::SysErrorText(GetLastError()))); }

struct Names {
  std::wstring mutex, show, quit;
};

Result<Names> NamesFor(const std::string& id) {
  if (id.empty() || id.find('\\') != std::string::npos) return Fail("invalid instance id");
  // The session's namespace: another user signed in at the same time runs a
  // copy of their own.
  std::wstring name = L"Local\\" + internal::Widen(id);
  return Names{name, name + L".show", name + L".quit"};
}

class WindowsInstance final : public SingleInstance {
 public:
  WindowsInstance(OwnedHandle mutex, OwnedHandle show, OwnedHandle quit, OwnedHandle stop,
                  std::function<void()> onSecondLaunch, std::function<void()> onQuit)
      : mutex_(std::move(mutex)),
        show_(std::move(show)),
        quit_(std::move(quit)),
        stop_(std::move(stop)),
        onSecondLaunch_(std::move(onSecondLaunch)),
        onQuit_(std::move(onQuit)) {
    tasks_.Go([this] { Serve(); });
  }

  ~WindowsInstance() override {
    SetEvent(stop_.Get());
    tasks_.Wait();
  }

 private:
  void Serve() {
    HANDLE handles[3] = {show_.Get(), quit_.Get(), stop_.Get()};
    for (;;) {
      DWORD r = WaitForMultipleObjects(3, handles, FALSE, INFINITE);
      if (r == WAIT_OBJECT_0) {
        if (onSecondLaunch_) onSecondLaunch_();
      } else if (r == WAIT_OBJECT_0 + 1) {
        if (onQuit_) onQuit_();
      } else {
        return;
      }
    }
  }

  OwnedHandle mutex_;  // its existence is the claim
  OwnedHandle show_;
  OwnedHandle quit_;
  OwnedHandle stop_;
  std::function<void()> onSecondLaunch_;
  std::function<void()> onQuit_;
  TaskGroup tasks_;
};

}  // namespace

Result<std::unique_ptr<SingleInstance>> SingleInstance::Claim(const SingleInstanceOptions& opts,
                                                              std::function<void()> onSecondLaunch) {
  auto names = NamesFor(opts.id);
  if (!names) return Fail(names.error());

  // Every copy opens the events before it looks at the mutex, so they exist
  // (and keep a signal) whenever the mutex does.
  OwnedHandle show(CreateEventW(nullptr, FALSE, FALSE, names->show.c_str()));
  if (!show.Valid()) return Fail(SysError("create event"));
  OwnedHandle quit(CreateEventW(nullptr, FALSE, FALSE, names->quit.c_str()));
  if (!quit.Valid()) return Fail(SysError("create event"));
  OwnedHandle mutex(CreateMutexW(nullptr, FALSE, names->mutex.c_str()));
  DWORD lastError = GetLastError();
  if (!mutex.Valid()) return Fail(SysError("create mutex"));
  if (lastError == ERROR_ALREADY_EXISTS) {
    SetEvent(show.Get());
    return std::unique_ptr<SingleInstance>();
  }
  OwnedHandle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!stop.Valid()) return Fail(SysError("create event"));
  return std::unique_ptr<SingleInstance>(new WindowsInstance(std::move(mutex), std::move(show), std::move(quit),
                                                             std::move(stop), std::move(onSecondLaunch),
                                                             opts.onQuit));
}

Result<bool> SingleInstance::RequestQuit(const SingleInstanceOptions& opts, Duration patience) {
  auto names = NamesFor(opts.id);
  if (!names) return Fail(names.error());

  auto running = [&]() -> Result<bool> {
    OwnedHandle m(OpenMutexW(SYNCHRONIZE, FALSE, names->mutex.c_str()));
    if (m.Valid()) return true;
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return false;
    return Fail(SysError("open mutex"));
  };
  auto first = running();
  if (!first || !*first) return first;

  // The claiming copy holds the quit event for as long as the mutex exists.
  OwnedHandle quit(OpenEventW(EVENT_MODIFY_STATE, FALSE, names->quit.c_str()));
  if (!quit.Valid()) return Fail(SysError("open quit event"));
  if (!SetEvent(quit.Get())) return Fail(SysError("signal quit event"));

  // The mutex goes away with the last handle to it: the running copy has
  // given up its claim (or ended) by then.
  auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    auto r = running();
    if (!r) return Fail(r.error());
    if (!*r) return true;
    if (std::chrono::steady_clock::now() >= deadline) {
      return Fail("the running copy did not quit within " + FormatDuration(patience));
    }
    Sleep(kQuitPollMillis);
  }
}

}  // namespace quarlo::platform
