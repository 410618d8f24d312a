#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "platform/internal.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/windows_util.h"

namespace quarlo::platform {

namespace {

using internal::OwnedHandle;
using internal::SysErrorText;
using internal::Widen;

Error LastError(std::string_view what) { return Wrap(what, Error(SysErrorText(GetLastError()))); }

std::atomic<unsigned> pipeSerial{0};

// A pipe for the child's stdout and stderr: our end overlapped (so that the
// reader can be told to stop even while the pipe stays open), the child's
// end synchronous and inheritable. Anonymous pipes cannot be overlapped,
// hence the uniquely named one.
Error MakeOutputPipe(OwnedHandle& ours, OwnedHandle& theirs) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::wstring name = L"\\\\.\\pipe\\quarlotun-out-" + std::to_wstring(GetCurrentProcessId()) +
                        L"-" + std::to_wstring(pipeSerial++) + L"-" +
                        std::to_wstring(GetTickCount64());
    // First instance only: a name someone else holds is skipped, never shared.
    HANDLE h = CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 65536,
        65536, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      DWORD e = GetLastError();
      if (e == ERROR_ACCESS_DENIED || e == ERROR_PIPE_BUSY) continue;
      return Wrap("pipe", Error(SysErrorText(e)));
    }
    ours.Reset(h);
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE c = CreateFileW(name.c_str(), GENERIC_WRITE, 0, &sa, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (c == INVALID_HANDLE_VALUE) return LastError("pipe");
    theirs.Reset(c);
    return {};
  }
  return Error("pipe: no free name");
}

class WindowsProcess final : public internal::ProcessBase {
 public:
  WindowsProcess(OwnedHandle process, DWORD pid, OwnedHandle job, OwnedHandle out, OwnedHandle stopEvent,
                 OwnedHandle readEvent, OwnedHandle in, std::function<void(std::string_view)> sink)
      : ProcessBase(std::move(sink)),
        process_(std::move(process)),
        job_(std::move(job)),
        pid_(pid),
        out_(std::move(out)),
        stopEvent_(std::move(stopEvent)),
        readEvent_(std::move(readEvent)),
        in_(std::move(in)) {}

  ~WindowsProcess() override {
    Shutdown();
    CloseInput();
  }

  Error Begin() {
    return StartReader([this] { ReadLoop(); });
  }

  int Pid() const override { return static_cast<int>(pid_); }

  Error Kill() override {
    std::lock_guard lock(mu);
    if (reaped) return {};
    if (!TerminateProcess(process_.Get(), 1)) {
      DWORD e = GetLastError();
      // Terminating a process that already ended fails (access denied).
      DWORD code = 0;
      if (GetExitCodeProcess(process_.Get(), &code) && code != STILL_ACTIVE) return {};
      return Wrap("kill", Error(SysErrorText(e)));
    }
    return {};
  }

  Error WriteInput(std::string_view data) override {
    std::lock_guard lock(inputMu_);
    if (!in_.Valid()) return Error("write input: no input pipe");
    while (!data.empty()) {
      DWORD n = 0;
      DWORD want = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 20));
      if (!::WriteFile(in_.Get(), data.data(), want, &n, nullptr)) return LastError("write input");
      data.remove_prefix(n);
    }
    return {};
  }

  void CloseInput() override {
    std::lock_guard lock(inputMu_);
    in_.Reset();
  }

 protected:
  Exit WaitExit() override {
    WaitForSingleObject(process_.Get(), INFINITE);
    std::lock_guard lock(mu);
    reaped = true;
    DWORD code = 0;
    if (!GetExitCodeProcess(process_.Get(), &code)) return {LastError("wait"), -1};
    return {internal::ExitStatusError(code), static_cast<int>(code)};
  }

  void StopReader() override { SetEvent(stopEvent_.Get()); }

 private:
  void ReadLoop() {
    std::vector<char> buf(65536);
    bool stopping = false;
    for (;;) {
      OVERLAPPED ov{};
      ov.hEvent = readEvent_.Get();
      DWORD got = 0;
      if (!::ReadFile(out_.Get(), buf.data(), static_cast<DWORD>(buf.size()), nullptr, &ov)) {
        // ERROR_BROKEN_PIPE: every writer closed its end.
        if (GetLastError() != ERROR_IO_PENDING) return;
        if (!stopping) {
          HANDLE waits[2] = {ov.hEvent, stopEvent_.Get()};
          // Told to stop: take what the pipe holds now, then return.
          if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) stopping = true;
        }
        if (stopping) CancelIoEx(out_.Get(), &ov);
      }
      // After a cancel this still returns data that arrived first.
      if (!GetOverlappedResult(out_.Get(), &ov, &got, TRUE)) return;
      if (got > 0) Deliver(std::string_view(buf.data(), got));
    }
  }

  OwnedHandle process_;
  // The child's own job object (none unless asked for): closing its last
  // handle, which this process's end does too, kills the child.
  OwnedHandle job_;
  const DWORD pid_;
  OwnedHandle out_;
  OwnedHandle stopEvent_;
  OwnedHandle readEvent_;
  std::mutex inputMu_;  // one write or close of the input pipe at a time
  OwnedHandle in_;      // our end of the child's stdin; none without one (guarded by inputMu_)
};

}  // namespace

Result<std::unique_ptr<Process>> Process::Start(ProcessOptions opts) {
  if (opts.executable.empty()) return Fail("start: no executable");
  std::error_code ec;
  std::string exe = PathToUTF8(std::filesystem::absolute(PathFromUTF8(opts.executable), ec));
  if (ec) exe = opts.executable;
  if (!opts.workDir.empty() && !internal::IsDir(opts.workDir)) {
    return Fail("start " + exe + ": working folder " + opts.workDir + " does not exist");
  }
  auto startError = [&](const Error& err) { return Fail(Wrap("start " + exe, err)); };

  OwnedHandle ours, theirs;
  if (Error err = MakeOutputPipe(ours, theirs)) return startError(err);
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  // The child's stdin: the read end of a pipe we keep writing to, or NUL.
  OwnedHandle nul, inOurs;
  if (opts.input) {
    HANDLE r = nullptr, w = nullptr;
    if (!CreatePipe(&r, &w, &inheritable, 0)) return startError(LastError("pipe"));
    nul.Reset(r);
    inOurs.Reset(w);
    if (!SetHandleInformation(w, HANDLE_FLAG_INHERIT, 0)) return startError(LastError("pipe"));
  } else {
    nul.Reset(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING,
                          0, nullptr));
    if (!nul.Valid()) return startError(LastError("open NUL"));
  }
  OwnedHandle stopEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  OwnedHandle readEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!stopEvent.Valid() || !readEvent.Valid()) return startError(LastError("event"));

  // The child inherits these two handles and nothing else, even when other
  // threads hold inheritable handles at this moment.
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attrBuf(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &size)) {
    return startError(LastError("attributes"));
  }
  HANDLE inherit[2] = {theirs.Get(), nul.Get()};
  if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                 sizeof inherit, nullptr, nullptr)) {
    Error err = LastError("attributes");
    DeleteProcThreadAttributeList(attrs);
    return startError(err);
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = nul.Get();
  si.StartupInfo.hStdOutput = theirs.Get();
  si.StartupInfo.hStdError = theirs.Get();
  si.lpAttributeList = attrs;

  std::wstring wexe = Widen(exe);
  std::wstring cmdLine = Widen(internal::BuildWindowsCommandLine(exe, opts.args));
  std::wstring wdir = Widen(opts.workDir);
  // A child bound to our life joins its job before it runs a single
  // instruction: created suspended, resumed once it is in the job.
  OwnedHandle job;
  if (opts.endWithParent) {
    job.Reset(CreateJobObjectW(nullptr, nullptr));
    if (!job.Valid()) {
      DeleteProcThreadAttributeList(attrs);
      return startError(LastError("job object"));
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job.Get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
      DeleteProcThreadAttributeList(attrs);
      return startError(LastError("job object"));
    }
  }

  PROCESS_INFORMATION pi{};
  DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  if (opts.endWithParent) flags |= CREATE_SUSPENDED;
  BOOL ok = CreateProcessW(wexe.c_str(), cmdLine.data(), nullptr, nullptr, TRUE, flags, nullptr,
                           wdir.empty() ? nullptr : wdir.c_str(), &si.StartupInfo, &pi);
  DWORD startErr = GetLastError();
  DeleteProcThreadAttributeList(attrs);
  theirs.Reset();  // only the child holds the write end now
  nul.Reset();
  if (!ok) return Fail(internal::PathError("start", exe, startErr));
  OwnedHandle process(pi.hProcess);
  OwnedHandle thread(pi.hThread);
  if (opts.endWithParent) {
    // A child that cannot join the job would outlive us: it never runs.
    if (!AssignProcessToJobObject(job.Get(), process.Get())) {
      Error err = LastError("job object");
      TerminateProcess(process.Get(), 1);
      WaitForSingleObject(process.Get(), INFINITE);
      return startError(err);
    }
    if (ResumeThread(thread.Get()) == static_cast<DWORD>(-1)) {
      Error err = LastError("resume");
      TerminateProcess(process.Get(), 1);
      WaitForSingleObject(process.Get(), INFINITE);
      return startError(err);
    }
  }
  thread.Reset();

  auto p = std::make_unique<WindowsProcess>(std::move(process), pi.dwProcessId, std::move(job),
                                            std::move(ours), std::move(stopEvent),
                                            std::move(readEvent), std::move(inOurs), std::move(opts.output));
  if (Error err = p->Begin()) return startError(err);  // the destructor kills it
  return std::unique_ptr<Process>(std::move(p));
}

Result<std::string> ProcessExecutablePath(int pid) {
  if (pid <= 0) return Fail("no process " + std::to_string(pid));
  OwnedHandle h(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (!h.Valid()) return Fail(Wrap("process " + std::to_string(pid), Error(SysErrorText(GetLastError()))));
  DWORD code = 0;
  if (GetExitCodeProcess(h.Get(), &code) && code != STILL_ACTIVE) {
    return Fail("process " + std::to_string(pid) + " has ended");
  }
  std::wstring buf(32768, L'\0');
  DWORD size = static_cast<DWORD>(buf.size());
  if (!QueryFullProcessImageNameW(h.Get(), 0, buf.data(), &size)) {
    return Fail(Wrap("executable of process " + std::to_string(pid), Error(SysErrorText(GetLastError()))));
  }
  buf.resize(size);
  return PathToUTF8(std::filesystem::path(buf));
}

Error KillProcessByID(int pid) {
  if (pid <= 0) return Error("kill: no process " + std::to_string(pid));
  OwnedHandle h(OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (!h.Valid()) {
    // No such process (any more).
    if (GetLastError() == ERROR_INVALID_PARAMETER) return {};
    return Wrap("kill", Error(SysErrorText(GetLastError())));
  }
  if (!TerminateProcess(h.Get(), 1)) {
    DWORD e = GetLastError();
    DWORD code = 0;
    if (GetExitCodeProcess(h.Get(), &code) && code != STILL_ACTIVE) return {};
    return Wrap("kill", Error(SysErrorText(e)));
  }
  return {};
}

}  // namespace quarlo::platform
