#include <windows.h>
#include <shellapi.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "app/desktop/tray_facility.h"
#include "platform/windows_util.h"

namespace quarlo::app {
namespace {

using platform::internal::Narrow;
using platform::internal::Widen;

constexpr UINT kTrayMessage = WM_APP + 1;
constexpr UINT kIconID = 1;
constexpr wchar_t kWindowClass[] = L"QuarloTunTray";

std::string SysErrorMessage(DWORD code) {
  wchar_t buf[512];
  DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  DWORD n = FormatMessageW(flags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), buf, ARRAYSIZE(buf),
                           nullptr);
  if (n == 0) n = FormatMessageW(flags, nullptr, code, 0, buf, ARRAYSIZE(buf), nullptr);
  while (n > 0 && (buf[n - 1] == L'\n' || buf[n - 1] == L'\r' || buf[n - 1] == L' ' || buf[n - 1] == L'.')) --n;
  if (n == 0) return "winapi error #" + std::to_string(code);
  return Narrow(std::wstring_view(buf, n));
}

uint32_t ReadLE(const unsigned char* p, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The first image of an ICO file as an icon handle, or null.
HICON IconFromICO(std::span<const unsigned char> ico) {
  if (ico.size() < 6 + 16 || ReadLE(ico.data(), 2) != 0 || ReadLE(ico.data() + 2, 2) != 1 ||
      ReadLE(ico.data() + 4, 2) == 0) {
    return nullptr;
  }
  uint32_t size = ReadLE(ico.data() + 6 + 8, 4);
  uint32_t offset = ReadLE(ico.data() + 6 + 12, 4);
  if (offset > ico.size() || size > ico.size() - offset) return nullptr;
  return CreateIconFromResourceEx(const_cast<PBYTE>(ico.data() + offset), size, TRUE, 0x00030000, 0, 0,
                                  LR_DEFAULTCOLOR);
}

// The icon and a popup menu on a hidden window whose message loop is Run().
// Popup menus have no tooltips, so the items' tooltips are not shown.
class WindowsTray final : public TrayFacility {
 public:
  ~WindowsTray() override {
    if (icon_) DestroyIcon(icon_);
  }

  Error Run(Callbacks cb) override {
    HINSTANCE inst = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &WindowsTray::WndProc;
    wc.hInstance = inst;
    wc.lpszClassName = kWindowClass;
    if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      return Error("register tray window class: " + SysErrorMessage(GetLastError()));
    }
    // Sent to every top-level window when Explorer (re)starts: the icon
    // must then be added again.
    taskbarCreated_ = RegisterWindowMessageW(L"TaskbarCreated");
    // A top-level window (hidden) rather than a message-only one, which
    // would never see that broadcast.
    SetLastError(0);
    HWND hwnd = CreateWindowExW(0, kWindowClass, L"QuarloTun", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, inst,
                                this);
    if (!hwnd) {
      DWORD code = GetLastError();
      // Without a desktop to put it on (Wine with no display) no code is set.
      return Error("create tray window: " + (code ? SysErrorMessage(code) : std::string("no desktop")));
    }
    onClick_ = std::move(cb.onClick);
    bool quit;
    {
      std::lock_guard lock(mu);
      quit = quit_;
      if (!quit) hwnd_ = hwnd;
    }
    if (quit) {
      DestroyWindow(hwnd);
      onClick_ = nullptr;
      return {};
    }
    // Without a taskbar yet this fails; TaskbarCreated adds the icon later.
    Notify(NIM_ADD);
    if (cb.onReady) cb.onReady();
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    onClick_ = nullptr;
    return {};
  }

  void SetTooltip(std::string_view text) override {
    {
      std::lock_guard lock(mu);
      tip_ = Widen(text);
    }
    Notify(NIM_MODIFY);
  }

  int AddMenuItem(std::string_view title, std::string_view) override {
    std::lock_guard lock(mu);
    items_.push_back({Widen(title), false});
    return static_cast<int>(items_.size()) - 1;
  }

  void DisableMenuItem(int item) override {
    std::lock_guard lock(mu);
    if (item >= 0 && item < static_cast<int>(items_.size())) items_[item].disabled = true;
  }

  Error SetIconFromFile(std::string_view path) override {
    HICON icon = static_cast<HICON>(
        LoadImageW(nullptr, Widen(path).c_str(), IMAGE_ICON, 0, 0, LR_LOADFROMFILE | LR_DEFAULTSIZE));
    if (!icon) return Error("load icon " + std::string(path) + ": " + SysErrorMessage(GetLastError()));
    ReplaceIcon(icon);
    return {};
  }

  void SetIconFromBytes(std::span<const unsigned char> ico) override {
    if (HICON icon = IconFromICO(ico)) ReplaceIcon(icon);
  }

  Error ShowBalloon(std::string_view title, std::string_view text) override {
    std::lock_guard lock(mu);
    if (!hwnd_) return Error("show balloon: the tray is not running");
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd_;
    nid.uID = kIconID;
    nid.uFlags = NIF_INFO;
    nid.dwInfoFlags = NIIF_WARNING;
    CopyTruncated(nid.szInfoTitle, Widen(title));
    CopyTruncated(nid.szInfo, Widen(text));
    if (!Shell_NotifyIconW(NIM_MODIFY, &nid)) return Error("show balloon: the notification area refused it");
    return {};
  }

  void Quit() override {
    std::lock_guard lock(mu);
    quit_ = true;
    if (hwnd_) PostMessageW(hwnd_, WM_CLOSE, 0, 0);
  }

 private:
  struct Item {
    std::wstring title;
    bool disabled;
  };

  void ReplaceIcon(HICON icon) {
    HICON old;
    {
      std::lock_guard lock(mu);
      old = icon_;
      icon_ = icon;
      NotifyLocked(NIM_MODIFY);
    }
    if (old) DestroyIcon(old);
  }

  void Notify(DWORD message) {
    std::lock_guard lock(mu);
    NotifyLocked(message);
  }

  // Held under mu so that the icon handle stays valid during the call.
  void NotifyLocked(DWORD message) {
    if (!hwnd_) return;
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd_;
    nid.uID = kIconID;
    nid.uFlags = NIF_MESSAGE | NIF_TIP;
    nid.uCallbackMessage = kTrayMessage;
    if (icon_) {
      nid.uFlags |= NIF_ICON;
      nid.hIcon = icon_;
    }
    CopyTruncated(nid.szTip, tip_);
    Shell_NotifyIconW(message, &nid);
  }

  // Into one of NOTIFYICONDATAW's fixed fields, cut to fit.
  template <size_t N>
  static void CopyTruncated(wchar_t (&field)[N], const std::wstring& text) {
    size_t n = std::min(text.size(), N - 1);
    std::memcpy(field, text.data(), n * sizeof(wchar_t));
    field[n] = L'\0';
  }

  void ShowMenu(HWND hwnd) {
    HMENU menu = CreatePopupMenu();
    if (!menu) return;
    {
      std::lock_guard lock(mu);
      for (size_t i = 0; i < items_.size(); ++i) {
        UINT flags = MF_STRING | (items_[i].disabled ? MF_GRAYED : 0);
        AppendMenuW(menu, flags, i + 1, items_[i].title.c_str());
      }
    }
    POINT pt{};
    GetCursorPos(&pt);
    // Without the foreground the menu would not close when the user clicks
    // elsewhere; the WM_NULL afterwards is the documented companion.
    SetForegroundWindow(hwnd);
    TrackPopupMenu(menu, TPM_RIGHTBUTTON, pt.x, pt.y, 0, hwnd, nullptr);
    PostMessageW(hwnd, WM_NULL, 0, 0);
    DestroyMenu(menu);
  }

  void Click(int item) {
    {
      std::lock_guard lock(mu);
      if (item < 0 || item >= static_cast<int>(items_.size()) || items_[item].disabled) return;
    }
    if (onClick_) onClick_(item);
  }

  static LRESULT CALLBACK WndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_NCCREATE) {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lParam);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    auto* self = reinterpret_cast<WindowsTray*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!self) return DefWindowProcW(hwnd, msg, wParam, lParam);
    switch (msg) {
      case kTrayMessage:
        switch (LOWORD(lParam)) {
          case WM_LBUTTONUP:
          case WM_RBUTTONUP:
          case WM_CONTEXTMENU:
            self->ShowMenu(hwnd);
            return 0;
        }
        return 0;
      case WM_COMMAND:
        // Menu choices arrive with a zero high word and id = item + 1.
        if (HIWORD(wParam) == 0 && LOWORD(wParam) > 0) self->Click(LOWORD(wParam) - 1);
        return 0;
      case WM_CLOSE:
        DestroyWindow(hwnd);
        return 0;
      case WM_DESTROY: {
        std::lock_guard lock(self->mu);
        self->NotifyLocked(NIM_DELETE);
        self->hwnd_ = nullptr;
        PostQuitMessage(0);
        return 0;
      }
      default:
        if (msg == self->taskbarCreated_ && self->taskbarCreated_ != 0) {
          self->Notify(NIM_ADD);
          return 0;
        }
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
  }

  std::mutex mu;
  HWND hwnd_ = nullptr;  // guarded by mu; set while the window lives
  bool quit_ = false;    // guarded by mu
  std::wstring tip_;     // guarded by mu
  std::vector<Item> items_;  // guarded by mu
  HICON icon_ = nullptr;     // guarded by mu
  UINT taskbarCreated_ = 0;  // Run's thread only
  std::function<void(int)> onClick_;  // Run's thread only
};

}  // namespace

Result<std::unique_ptr<TrayFacility>> NewTrayFacility() {
  return std::unique_ptr<TrayFacility>(std::make_unique<WindowsTray>());
}

}  // namespace quarlo::app
