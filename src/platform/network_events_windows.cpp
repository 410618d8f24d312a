// clang-format off
#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <netioapi.h>
// clang-format on

#include "platform/network_events.h"

#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <mutex>
#include <utility>
#include <algorithm>

#include "base/log.h"
#include "base/task_group.h"
#include "platform/internal.h"
#include "platform/windows_util.h"

namespace quarlo::platform {
namespace {

using internal::ChangeNotes;
using internal::IsEngineInterface;
using internal::Narrow;
using internal::SysErrorText;
using internal::Widen;

// A change seen on a notification thread: gather it on the window's thread.
constexpr UINT kMsgChange = WM_APP + 1;
// Ends the watcher. WM_CLOSE is left alone: anyone may send it to any
// top-level window.
constexpr UINT kMsgStop = WM_APP + 2;
// Id of the single settle timer. The first change of a burst arms it, and when it fires Settled
// delivers everything gathered since, so a burst of notifications yields one NetworkChanged event.
constexpr UINT_PTR kSettleTimer = 1;

using RegisterSuspendResumeFn = HPOWERNOTIFY(WINAPI*)(HANDLE, DWORD);
using UnregisterSuspendResumeFn = BOOL(WINAPI*)(HPOWERNOTIFY);

// Gives the interface's alias as narrow text, or an empty string when the conversion fails;
// callers treat an empty result as an unknown alias. The zeroed buffer has room for the maximum
// length plus a terminator.
std::string AliasOf(const NET_LUID& luid) {
  wchar_t buf[IF_MAX_STRING_SIZE + 1] = {};
  if (ConvertInterfaceLuidToAlias(&luid, buf, IF_MAX_STRING_SIZE + 1) != NO_ERROR) return {};
  return Narrow(buf);
}

// Decided by interface type alone, so loopback is dropped before any alias lookup.
bool IsLoopback(const NET_LUID& luid) { return luid.Info.IfType == IF_TYPE_SOFTWARE_LOOPBACK; }

// A hidden window runs on its own thread. IP helper callbacks record notes under mu and post
// kMsgChange. The window procedure then arms the settle timer, and Settled hands the combined text
// to cb_ on the window's thread. Power broadcasts reach cb_ directly from the window procedure.
class WindowsWatcher final : public NetworkEventWatcher {
 public:
  WindowsWatcher(OsEventCallback cb, NetworkWatchOptions opts) : cb_(std::move(cb)), opts_(std::move(opts)) {}

  // The window and the notification handles belong to the window's thread, so the destructor only
  // posts kMsgStop; Wait then blocks until that thread's loop ends after WM_DESTROY. When Start
  // failed, hwnd_ is still null and the thread has already returned.
  ~WindowsWatcher() override {
    if (hwnd_) PostMessageW(hwnd_, kMsgStop, 0, 0);
    thread_.Wait();
  }

  // The promise lives on this stack, and get() blocks until Run calls set_value, so Run never
  // touches it afterwards. The result is the registration or window-creation error, or none once
  // the subscriptions are made.
  Error Start() {
    std::promise<Error> ready;
    auto started = ready.get_future();
    thread_.Go([this, &ready] { Run(ready); });
    return started.get();
  }

 private:
  static const wchar_t* ClassName() {
    static const std::wstring name = Widen(kOsEventWindowClass);
    return name.c_str();
  }

  // Registers the class once per process and counts an existing class as success. A failure stays
  // in the static, so every later call reports the same error without retrying.
  static Error RegisterWindowClass() {
    static std::once_flag once;
    static DWORD failure = 0;
    std::call_once(once, [] {
      WNDCLASSEXW wc{};
      wc.cbSize = sizeof wc;
      wc.lpfnWndProc = &WindowsWatcher::WndProc;
      wc.hInstance = GetModuleHandleW(nullptr);
      wc.lpszClassName = ClassName();
      if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) failure = GetLastError();
    });
    if (failure) return Error("register window class: " + SysErrorText(failure));
    return {};
  }

  // The window is created here because its messages are dispatched only by the loop on the thread
  // that created it. The loop ends when GetMessageW returns 0 after PostQuitMessage, or a negative
  // value on error.
  void Run(std::promise<Error>& ready) {
    if (Error err = RegisterWindowClass()) {
      ready.set_value(err);
      return;
    }
    // A hidden top-level window: power broadcasts skip message-only ones.
    HWND hwnd = CreateWindowExW(0, ClassName(), L"QuarloTun", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                                GetModuleHandleW(nullptr), this);
    if (!hwnd) {
      ready.set_value(Error("create window: " + SysErrorText(GetLastError())));
      return;
    }
    // Set before the promise is fulfilled, so the destructor and Note see the handle once Start
    // has returned.
    hwnd_ = hwnd;
    subscribe();
    ready.set_value({});

    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }

  // Each subscription is optional: a failure is logged and its handle left null, and the watcher
  // runs with whatever sources it got. The suspend/resume function is looked up at run time; when
  // it is missing, the window gets only the broadcasts sent to it without asking.
  void subscribe() {
    // Machines with modern standby tell only windows that ask (Windows 8 on).
    HMODULE user32 = GetModuleHandleW(L"user32.dll");
    auto reg = user32 ? reinterpret_cast<RegisterSuspendResumeFn>(
                            reinterpret_cast<void*>(GetProcAddress(user32, "RegisterSuspendResumeNotification")))
                      : nullptr;
    if (reg) {
      power_ = reg(hwnd_, DEVICE_NOTIFY_WINDOW_HANDLE);
      if (!power_) Log("os events: suspend/resume registration failed: " + SysErrorText(GetLastError()));
    }
    // FALSE asks for no initial notification of existing rows; the callbacks also drop
    // MibInitialNotification. The callbacks run on system threads, which is why they report
    // through Note.
    DWORD rc = NotifyIpInterfaceChange(AF_UNSPEC, &WindowsWatcher::OnInterface, this, FALSE, &interfaces_);
    if (rc != NO_ERROR) {
      interfaces_ = nullptr;
      Log("os events: interface change notifications unavailable: " + SysErrorText(rc));
    }
    rc = NotifyRouteChange2(AF_UNSPEC, &WindowsWatcher::OnRoute, this, FALSE, &routes_);
    if (rc != NO_ERROR) {
      routes_ = nullptr;
      Log("os events: route change notifications unavailable: " + SysErrorText(rc));
    }
  }

  // On the window's thread. Cancelling waits for callbacks still running, so
  // none touches this object afterwards.
  void Unsubscribe() {
    if (interfaces_) CancelMibChangeNotify2(interfaces_);
    if (routes_) CancelMibChangeNotify2(routes_);
    // Nulled so that a repeated call does nothing.
    interfaces_ = routes_ = nullptr;
    if (power_) {
      HMODULE user32 = GetModuleHandleW(L"user32.dll");
      auto unreg = reinterpret_cast<UnregisterSuspendResumeFn>(
          reinterpret_cast<void*>(GetProcAddress(user32, "UnregisterSuspendResumeNotification")));
      if (unreg) unreg(power_);
      power_ = nullptr;
    }
  }

  // The watcher pointer passed to CreateWindowExW is stored in the window's user data at
  // WM_NCCREATE. Messages that arrive before that, with no pointer yet, get default handling.
  static LRESULT CALLBACK WndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    auto* self = reinterpret_cast<WindowsWatcher*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!self) return DefWindowProcW(hwnd, msg, wp, lp);
    switch (msg) {
      case WM_POWERBROADCAST:
        if (wp == PBT_APMSUSPEND) {
          self->cb_({OsEventKind::Suspending, "going to sleep"});
        } else if (wp == PBT_APMRESUMEAUTOMATIC || wp == PBT_APMRESUMESUSPEND) {
          self->cb_({OsEventKind::Resumed, "resumed from sleep"});
        }
        // Every power broadcast is answered TRUE, including kinds other than suspend and resume.
        return TRUE;
      case kMsgChange:
        // Only the first change of a burst arms the timer; later ones just add to the notes. The
        // delay is raised to at least USER_TIMER_MINIMUM, so a settle of 0 becomes 10 ms while
        // 2000 ms stays 2000.
        if (!self->timerSet_) {
          auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(self->opts_.settle).count();
          SetTimer(hwnd, kSettleTimer, static_cast<UINT>(std::max<int64_t>(ms, USER_TIMER_MINIMUM)), nullptr);
          self->timerSet_ = true;
        }
        return 0;
      case WM_TIMER:
        if (wp == kSettleTimer) self->Settled();
        return 0;
      // Swallowed so that DefWindowProcW does not destroy the window; only kMsgStop ends the
      // watcher.
      case WM_CLOSE:
        return 0;
      case kMsgStop:
        // The timer goes first so Settled cannot run again. Unsubscribe waits for callbacks still
        // running, and only then does DestroyWindow lead to WM_DESTROY and the end of the loop.
        KillTimer(hwnd, kSettleTimer);
        self->Unsubscribe();
        DestroyWindow(hwnd);
        return 0;
      case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
      default:
        return DefWindowProcW(hwnd, msg, wp, lp);
    }
  }

  // The timer is killed and timerSet_ cleared. changePosted_ is cleared under the same lock as the
  // take, so a change noted after this point posts a fresh kMsgChange and arms a new timer. When
  // the notes yield empty text, nothing is reported.
  void Settled() {
    KillTimer(hwnd_, kSettleTimer);
    timerSet_ = false;
    std::string detail;
    {
      std::lock_guard lock(mu);
      detail = notes_.Take();
      changePosted_ = false;
    }
    if (!detail.empty()) cb_({OsEventKind::NetworkChanged, std::move(detail)});
  }

  // From the IP helper's threads.
  void Note(std::string text) {
    bool post = false;
    {
      std::lock_guard lock(mu);
      notes_.Add(std::move(text));
      // std::exchange lets only the first note since the last Settled post a message. For example,
      // three route changes in a row post once and end up in one event.
      post = !std::exchange(changePosted_, true);
    }
    if (post) PostMessageW(hwnd_, kMsgChange, 0, 0);
  }

  // The alias, or the one last seen for the same interface: a removed
  // interface has none any more.
  std::string AliasRemembered(const NET_LUID& luid) {
    // Several notification threads may call this at once, so the map is read and updated only
    // under mu.
    std::string alias = AliasOf(luid);
    std::lock_guard lock(mu);
    if (!alias.empty()) {
      // Keyed by the LUID's 64-bit value, so notifications that arrive after the interface is gone
      // can still show its name.
      aliases_[luid.Value] = alias;
      return alias;
    }
    auto it = aliases_.find(luid.Value);
    return it == aliases_.end() ? std::string() : it->second;
  }

  // Loopback is dropped before any lookup. Otherwise alias is filled for the caller's text, and
  // the interface is ignored when IsEngineInterface matches that alias against opts_.
  bool Ignored(const NET_LUID& luid, std::string& alias) {
    if (IsLoopback(luid)) return true;
    alias = AliasRemembered(luid);
    return IsEngineInterface(alias, opts_, true);
  }

  static const char* Verb(MIB_NOTIFICATION_TYPE type) {
    switch (type) {
      case MibAddInstance:
        return " added";
      case MibDeleteInstance:
        return " removed";
      default:
        return " changed";
    }
  }

  static void NETIOAPI_API_ OnInterface(PVOID ctx, PMIB_IPINTERFACE_ROW row, MIB_NOTIFICATION_TYPE type) {
    auto* self = static_cast<WindowsWatcher*>(ctx);
    // Null rows and the initial notification are dropped.
    if (!row || type == MibInitialNotification) return;
    std::string alias;
    if (self->Ignored(row->InterfaceLuid, alias)) return;
    // For example, an interface with alias Wi-Fi being added gives "interface Wi-Fi added"; an
    // unknown alias shows as "?".
    self->Note("interface " + (alias.empty() ? std::string("?") : alias) + Verb(type));
  }

  static void NETIOAPI_API_ OnRoute(PVOID ctx, PMIB_IPFORWARD_ROW2 row, MIB_NOTIFICATION_TYPE type) {
    auto* self = static_cast<WindowsWatcher*>(ctx);
    if (!row || type == MibInitialNotification) return;
    std::string alias;
    if (self->Ignored(row->InterfaceLuid, alias)) return;
    // A prefix length of 0 marks a default route in either family. For example, a default route
    // deleted on Ethernet reads "default route removed (Ethernet)".
    std::string what = row->DestinationPrefix.PrefixLength == 0 ? "default route" : "route";
    self->Note(what + Verb(type) + (alias.empty() ? "" : " (" + alias + ")"));
  }

  const OsEventCallback cb_;
  const NetworkWatchOptions opts_;
  HWND hwnd_ = nullptr;  // set before Start returns, then fixed

  // The window's thread only.
  HPOWERNOTIFY power_ = nullptr;
  // Null when not subscribed; Unsubscribe relies on this.
  HANDLE interfaces_ = nullptr;
  HANDLE routes_ = nullptr;
  // Whether the settle timer is armed, so kMsgChange arms it only once.
  bool timerSet_ = false;

  std::mutex mu;
  ChangeNotes notes_;                        // guarded by mu
  bool changePosted_ = false;                // guarded by mu
  std::map<uint64_t, std::string> aliases_;  // guarded by mu

  // Runs Run; the destructor waits on it.
  TaskGroup thread_;
};

}  // namespace

// Returns only once the window exists and the subscriptions are made. On failure the watcher is
// destroyed: its destructor posts nothing, because hwnd_ is null, and waits for the thread that
// has already ended.
Result<std::unique_ptr<NetworkEventWatcher>> StartNetworkEventWatcher(OsEventCallback onEvent,
                                                                      NetworkWatchOptions opts) {
  auto w = std::make_unique<WindowsWatcher>(std::move(onEvent), std::move(opts));
  if (Error err = w->Start()) return Fail(Wrap("watch network", err));
  return std::unique_ptr<NetworkEventWatcher>(std::move(w));
}

// Looks in the routing table of both families for a default route (prefix 0) on an interface that
// is neither loopback nor matched by IsEngineInterface. Failing to read the table gives false.
bool HasUsableDefaultRoute(const NetworkWatchOptions& opts) {
  PMIB_IPFORWARD_TABLE2 table = nullptr;
  DWORD rc = GetIpForwardTable2(AF_UNSPEC, &table);
  if (rc != NO_ERROR) {
    Log("os events: cannot read routes: " + SysErrorText(rc));
    return false;
  }
  bool found = false;
  for (ULONG i = 0; i < table->NumEntries && !found; ++i) {
    const MIB_IPFORWARD_ROW2& r = table->Table[i];
    if (r.DestinationPrefix.PrefixLength != 0 || IsLoopback(r.InterfaceLuid)) continue;
    if (IsEngineInterface(AliasOf(r.InterfaceLuid), opts, true)) continue;
    MIB_IF_ROW2 ifRow{};
    ifRow.InterfaceLuid = r.InterfaceLuid;
    // A route whose interface status cannot be read still counts; only a status read as something
    // other than up skips it.
    if (GetIfEntry2(&ifRow) == NO_ERROR && ifRow.OperStatus != IfOperStatusUp) continue;
    found = true;
  }
  // The table comes from GetIpForwardTable2, so it is freed with FreeMibTable after the scan.
  FreeMibTable(table);
  return found;
}

}  // namespace quarlo::platform
