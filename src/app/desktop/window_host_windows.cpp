// The Windows window: the front end in an app-mode window of the installed
// Microsoft Edge on a fresh start address of the loopback transport (its
// ticket is good once, for a few seconds), with a profile folder of our own.
// The program runs elevated, and a browser must not: every browser is
// started through the desktop shell (Explorer's automation object), so it
// runs with the user's ordinary rights. Without Edge the default browser
// opens the address the same way; when the shell cannot start anything the
// log says so, and nothing is started from this process.
//
// The browser's top-level window is found by its class and title, then
// kept at the fixed size; centring and restoring go through Win32. Closing
// it leaves the program and the tray running; Show() starts it again.
#include <windows.h>
// After windows.h.
#include <exdisp.h>
#include <shellapi.h>
#include <shldisp.h>
#include <shlguid.h>
#include <shlobj.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "app/desktop/edge_window.h"
#include "app/desktop/window_host.h"
#include "base/log.h"
#include "platform/paths.h"
#include "platform/windows_util.h"
#include "settings/settings.h"

namespace quarlo::app {
namespace {

using platform::internal::Widen;

constexpr auto kWatchInterval = std::chrono::milliseconds(250);

template <class T>
struct ComPtr {
  T* p = nullptr;
  ComPtr() = default;
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ~ComPtr() {
    if (p) p->Release();
  }
  T** Put() { return &p; }
  T* operator->() const { return p; }
};

struct Bstr {
  BSTR s;
  explicit Bstr(const std::wstring& w) : s(SysAllocStringLen(w.data(), static_cast<UINT>(w.size()))) {}
  ~Bstr() { SysFreeString(s); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
};

// Starts `file` with `params` through the desktop's shell view, so it runs
// as the signed-in user without our elevation.
Error ShellExecuteUnelevated(const std::wstring& file, const std::wstring& params) {
  ComPtr<IShellWindows> windows;
  HRESULT hr = CoCreateInstance(CLSID_ShellWindows, nullptr, CLSCTX_LOCAL_SERVER, IID_IShellWindows,
                                reinterpret_cast<void**>(windows.Put()));
  if (FAILED(hr)) return Error("shell windows: " + std::to_string(hr));
  VARIANT loc;
  VariantInit(&loc);
  loc.vt = VT_I4;
  loc.lVal = CSIDL_DESKTOP;
  VARIANT empty;
  VariantInit(&empty);
  long hwnd = 0;
  ComPtr<IDispatch> desktop;
  hr = windows->FindWindowSW(&loc, &empty, SWC_DESKTOP, &hwnd, SWFO_NEEDDISPATCH, desktop.Put());
  if (hr != S_OK || !desktop.p) return Error("no desktop shell window");
  ComPtr<IServiceProvider> provider;
  if (FAILED(desktop->QueryInterface(IID_IServiceProvider, reinterpret_cast<void**>(provider.Put()))))
    return Error("desktop service provider");
  ComPtr<IShellBrowser> browser;
  if (FAILED(provider->QueryService(SID_STopLevelBrowser, IID_IShellBrowser, reinterpret_cast<void**>(browser.Put()))))
    return Error("desktop shell browser");
  ComPtr<IShellView> view;
  if (FAILED(browser->QueryActiveShellView(view.Put())) || !view.p) return Error("desktop shell view");
  ComPtr<IDispatch> background;
  if (FAILED(view->GetItemObject(SVGIO_BACKGROUND, IID_IDispatch, reinterpret_cast<void**>(background.Put()))))
    return Error("desktop view object");
  ComPtr<IShellFolderViewDual> folderView;
  if (FAILED(background->QueryInterface(IID_IShellFolderViewDual, reinterpret_cast<void**>(folderView.Put()))))
    return Error("desktop folder view");
  ComPtr<IDispatch> app;
  if (FAILED(folderView->get_Application(app.Put())) || !app.p) return Error("shell application");
  ComPtr<IShellDispatch2> shell;
  if (FAILED(app->QueryInterface(IID_IShellDispatch2, reinterpret_cast<void**>(shell.Put()))))
    return Error("shell dispatch");
  Bstr bfile(file), bparams(params), bverb(L"open");
  VARIANT args, dir, verb, show;
  VariantInit(&args);
  VariantInit(&dir);
  VariantInit(&verb);
  VariantInit(&show);
  args.vt = VT_BSTR;
  args.bstrVal = bparams.s;
  verb.vt = VT_BSTR;
  verb.bstrVal = bverb.s;
  show.vt = VT_I4;
  show.lVal = SW_SHOWNORMAL;
  hr = shell->ShellExecute(bfile.s, args, dir, verb, show);
  if (FAILED(hr)) return Error("shell execute: " + std::to_string(hr));
  return {};
}

bool FileExists(const std::wstring& path) {
  DWORD attrs = GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

std::wstring FindEdge() {
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    wchar_t buf[MAX_PATH * 2];
    DWORD size = sizeof(buf);
    if (RegGetValueW(root, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe", nullptr,
                     RRF_RT_REG_SZ, nullptr, buf, &size) == ERROR_SUCCESS &&
        FileExists(buf))
      return buf;
  }
  for (const char* var : {"ProgramFiles(x86)", "ProgramFiles", "LOCALAPPDATA"}) {
    std::string base = platform::Getenv(var);
    if (base.empty()) continue;
    std::wstring p = Widen(base) + L"\\Microsoft\\Edge\\Application\\msedge.exe";
    if (FileExists(p)) return p;
  }
  return {};
}

struct FindData {
  std::wstring title;
  HWND found = nullptr;
};

BOOL CALLBACK FindWindowCallback(HWND hwnd, LPARAM lp) {
  auto* fd = reinterpret_cast<FindData*>(lp);
  if (!IsWindowVisible(hwnd) || GetWindow(hwnd, GW_OWNER)) return TRUE;
  wchar_t cls[64];
  if (!GetClassNameW(hwnd, cls, 64) || std::wstring(cls) != L"Chrome_WidgetWin_1") return TRUE;
  wchar_t title[256];
  int n = GetWindowTextW(hwnd, title, 256);
  if (n <= 0 || std::wstring(title, n) != fd->title) return TRUE;
  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  HANDLE proc = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!proc) return TRUE;
  wchar_t image[MAX_PATH * 2];
  DWORD len = MAX_PATH * 2;
  bool edge = false;
  if (QueryFullProcessImageNameW(proc, 0, image, &len)) {
    std::wstring s(image, len);
    edge = s.size() >= 10 && _wcsicmp(s.c_str() + s.size() - 10, L"msedge.exe") == 0;
  }
  CloseHandle(proc);
  if (!edge) return TRUE;
  fd->found = hwnd;
  return FALSE;
}

Rect ToRect(const RECT& r) { return Rect{r.left, r.top, r.right, r.bottom}; }

class EdgeWindowHost final : public WindowHost {
 public:
  Error Run(const HostContent& content, const WindowOptions& opts) override {
    HRESULT co = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    newStartURL_ = content.newStartURL;
    tellUser_ = content.tellUser;
    opts_ = opts;
    edge_ = FindEdge();
    if (auto app = settings::AppDir(); app) profile_ = platform::JoinPath(*app, "browser-profile");
    {
      std::lock_guard lock(mu);
      if (!opts.startHidden) wantShow_ = true;
    }
    for (;;) {
      bool show, unminimise, centre;
      {
        std::unique_lock lock(mu);
        cv_.wait_for(lock, kWatchInterval, [&] { return quit_ || wantShow_ || wantUnminimise_ || wantCentre_; });
        if (quit_) break;
        show = std::exchange(wantShow_, false);
        unminimise = std::exchange(wantUnminimise_, false);
        centre = std::exchange(wantCentre_, false);
      }
      Tick(show, unminimise, centre);
    }
    if (SUCCEEDED(co)) CoUninitialize();
    return {};
  }

  void Quit() override { Request([this] { quit_ = true; }); }
  void Unminimise() override { Request([this] { wantUnminimise_ = true; }); }
  void Show() override { Request([this] { wantShow_ = true; }); }
  void Center() override { Request([this] { wantCentre_ = true; }); }

 private:
  template <class Fn>
  void Request(Fn fn) {
    {
      std::lock_guard lock(mu);
      fn();
    }
    cv_.notify_all();
  }

  // On the Run thread only.
  void Tick(bool show, bool unminimise, bool centre) {
    if (hwnd_ && !IsWindow(hwnd_)) hwnd_ = nullptr;  // the user closed it
    if (!hwnd_ && launched_) hwnd_ = Find();
    if (show) {
      if (hwnd_) {
        ShowWindow(hwnd_, IsIconic(hwnd_) ? SW_RESTORE : SW_SHOW);
        SetForegroundWindow(hwnd_);
      } else if (!launched_ || launchedAt_ + std::chrono::seconds(10) < std::chrono::steady_clock::now()) {
        // Not open (or closed since): start it again. A launch still coming
        // up is given time rather than started twice.
        Launch();
      }
    }
    if (!hwnd_) return;
    if (unminimise && IsIconic(hwnd_)) ShowWindow(hwnd_, SW_RESTORE);
    KeepSize(centre || !placed_);
    placed_ = true;
  }

  HWND Find() {
    FindData fd{Widen(opts_.title)};
    EnumWindows(FindWindowCallback, reinterpret_cast<LPARAM>(&fd));
    if (fd.found) placed_ = false;
    return fd.found;
  }

  void KeepSize(bool centre) {
    if (IsIconic(hwnd_) || IsZoomed(hwnd_)) {
      if (IsZoomed(hwnd_)) ShowWindow(hwnd_, SW_RESTORE);
      return;
    }
    RECT r;
    if (!GetWindowRect(hwnd_, &r)) return;
    // The outer size that gives the page its fixed client area.
    RECT client;
    GetClientRect(hwnd_, &client);
    int w = opts_.width + (r.right - r.left) - client.right;
    int h = opts_.height + (r.bottom - r.top) - client.bottom;
    Rect want = WithSize(ToRect(r), w, h);
    if (centre) {
      MONITORINFO mi{};
      mi.cbSize = sizeof(mi);
      if (GetMonitorInfoW(MonitorFromWindow(hwnd_, MONITOR_DEFAULTTONEAREST), &mi))
        want = CentredIn(want, ToRect(mi.rcWork));
    }
    if (want.left == r.left && want.top == r.top && want.Width() == r.right - r.left &&
        want.Height() == r.bottom - r.top)
      return;
    SetWindowPos(hwnd_, nullptr, want.left, want.top, want.Width(), want.Height(),
                 SWP_NOZORDER | SWP_NOACTIVATE);
  }

  void Launch() {
    launched_ = true;
    launchedAt_ = std::chrono::steady_clock::now();
    // A ticket per start: the one before may have been used or run out.
    std::string url = newStartURL_();
    Error err;
    if (!edge_.empty()) {
      std::string params = EdgeAppArguments(url, profile_, opts_.width, opts_.height);
      err = ShellExecuteUnelevated(edge_, Widen(params));
      if (!err) return;
    }
    // No Edge, or it would not start: the default browser, also unelevated.
    Error fallback = ShellExecuteUnelevated(Widen(url), L"");
    if (!fallback) return;
    // Starting a browser from this (elevated) process would hand the user's
    // everyday browser our rights, so there is no further fallback. Without
    // a window the log is not enough: the tray tells the user too.
    Log(std::string(kNoWindowSentence) + " (" + (err ? err.Text() + "; " : std::string()) + fallback.Text() + ")");
    if (tellUser_) tellUser_(kNoWindowSentence);
  }

  std::mutex mu;
  std::condition_variable cv_;
  bool quit_ = false;            // guarded by mu
  bool wantShow_ = false;        // guarded by mu
  bool wantUnminimise_ = false;  // guarded by mu
  bool wantCentre_ = false;      // guarded by mu

  // The Run thread's own.
  std::function<std::string()> newStartURL_;
  std::function<void(std::string_view)> tellUser_;
  WindowOptions opts_;
  std::wstring edge_;
  std::string profile_;
  HWND hwnd_ = nullptr;
  bool launched_ = false;
  bool placed_ = false;
  std::chrono::steady_clock::time_point launchedAt_;
};

}  // namespace

std::unique_ptr<WindowHost> NewWindowHost() { return std::make_unique<EdgeWindowHost>(); }

}  // namespace quarlo::app
