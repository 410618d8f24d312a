#include <windows.h>

#include "base/task_group.h"
#include "platform/internal.h"
#include "platform/single_instance.h"
#include "platform/windows_util.h"

namespace quarlo::platform {
namespace {

using internal::OwnedHandle;

Error sysError(std::string_view op) { return wrap(op, Error(internal::SysErrorText(GetLastError()))); }

class WindowsInstance final : public SingleInstance {
 public:
  WindowsInstance(OwnedHandle mutex, OwnedHandle show, OwnedHandle stop, std::function<void()> cb)
      : mutex_(std::move(mutex)), show_(std::move(show)), stop_(std::move(stop)), onSecondLaunch_(std::move(cb)) {
    tasks_.Go([this] { serve(); });
  }

  ~WindowsInstance() override {
    SetEvent(stop_.Get());
    tasks_.Wait();
  }

 private:
  void serve() {
    HANDLE handles[2] = {show_.Get(), stop_.Get()};
    for (;;) {
      DWORD r = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
      if (r != WAIT_OBJECT_0) return;
      if (onSecondLaunch_) onSecondLaunch_();
    }
  }

  OwnedHandle mutex_;  // its existence is the claim
  OwnedHandle show_;
  OwnedHandle stop_;
  std::function<void()> onSecondLaunch_;
  TaskGroup tasks_;
};

}  // namespace

Result<std::unique_ptr<SingleInstance>> SingleInstance::Claim(const SingleInstanceOptions& opts,
                                                              std::function<void()> onSecondLaunch) {
  if (opts.id.empty() || opts.id.find('\\') != std::string::npos) return fail("invalid instance id");
  // The session's namespace: another user signed in at the same time runs a
  // copy of their own.
  std::wstring name = L"Local\\" + internal::Widen(opts.id);
  std::wstring showName = name + L".show";

  // Every copy opens the event before it looks at the mutex, so the event
  // exists (and keeps a signal) whenever the mutex does.
  OwnedHandle show(CreateEventW(nullptr, FALSE, FALSE, showName.c_str()));
  if (!show.Valid()) return fail(sysError("create event"));
  OwnedHandle mutex(CreateMutexW(nullptr, FALSE, name.c_str()));
  DWORD lastError = GetLastError();
  if (!mutex.Valid()) return fail(sysError("create mutex"));
  if (lastError == ERROR_ALREADY_EXISTS) {
    SetEvent(show.Get());
    return std::unique_ptr<SingleInstance>();
  }
  OwnedHandle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!stop.Valid()) return fail(sysError("create event"));
  return std::unique_ptr<SingleInstance>(
      new WindowsInstance(std::move(mutex), std::move(show), std::move(stop), std::move(onSecondLaunch)));
}

}  // namespace quarlo::platform
