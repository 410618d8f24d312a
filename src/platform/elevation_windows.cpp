/*
 * Implements the Windows TUN privilege model, in which the process itself must be elevated.
 * IsProcessElevated queries the token's TokenElevation flag and treats any failure as not
 * elevated. ShellExecuteRunAs converts its arguments to UTF-16, loads shell32 only from the system
 * folder and launches the program with the runas verb without waiting. The Linux-only capability
 * and protected-copy functions return false, empty strings or fixed errors. ProcessArguments
 * rebuilds the arguments from the UTF-16 command line.
 */
#include <windows.h>
#include <shellapi.h>

#include <cstdint>

#include "platform/elevation.h"
#include "platform/internal.h"
#include "platform/windows_util.h"

namespace quarlo::platform {
namespace {

using internal::OwnedHandle;

// Go's UTF16PtrFromString refuses the same strings with the same word.
Result<std::wstring> Encode(std::string_view s) {
  // An embedded NUL would silently cut the wide string short at the API boundary, so such input is
  // refused instead.
  if (s.find('\0') != std::string_view::npos) return Fail("invalid argument");
  return internal::Widen(s);
}

}  // namespace

TunPrivilegeModel TunPrivileges() { return TunPrivilegeModel::ElevatedProcess; }

bool IsProcessElevated() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
  // OwnedHandle closes the token on every return path below.
  OwnedHandle token(raw);
  TOKEN_ELEVATION elevation{};
  DWORD got = 0;
  if (!GetTokenInformation(token.Get(), TokenElevation, &elevation, sizeof elevation, &got)) return false;
  return elevation.TokenIsElevated != 0;
}

Error ShellExecuteRunAs(std::string_view executable, std::string_view parameters) {
  auto verb = Encode("runas");
  if (!verb) return Wrap("encode verb", verb.error());
  auto file = Encode(executable);
  if (!file) return Wrap("encode executable path", file.error());
  auto params = Encode(parameters);
  if (!params) return Wrap("encode arguments", params.error());

  // Only the copy in the system folder: a shell32.dll planted beside the
  // program must never run with the rights we are about to ask for. The
  // module stays loaded; the shell may still use it after the call.
  HMODULE shell32 = LoadLibraryExW(L"shell32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!shell32) return Wrap("load shell32.dll", Error(internal::SysErrorText(GetLastError())));
  using ShellExecuteFn = HINSTANCE(WINAPI*)(HWND, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, INT);
  auto shellExecute = reinterpret_cast<ShellExecuteFn>(
      reinterpret_cast<void (*)()>(GetProcAddress(shell32, "ShellExecuteW")));
  if (!shellExecute) return Wrap("find ShellExecuteW", Error(internal::SysErrorText(GetLastError())));

  // The last error is cleared first so that a value left over from earlier calls is not mistaken
  // for the launch's own failure.
  SetLastError(0);
  HINSTANCE result = shellExecute(nullptr, verb->c_str(), file->c_str(), params->c_str(), nullptr, SW_SHOWNORMAL);
  DWORD lastError = GetLastError();
  auto code = reinterpret_cast<intptr_t>(result);
  // ShellExecuteW signals success with a value above 32; a value of 32 or less is an error code.
  if (code > 32) return {};
  // When the system set an error, its text is reported in preference to the bare shell code.
  if (lastError != 0) return Wrap("uac relaunch failed", Error(internal::SysErrorText(lastError)));
  return Error("uac relaunch failed with shell code " + std::to_string(code));
}

Result<bool> HasTunCapabilities(std::string_view) { return false; }

Result<bool> HasGuardCapability(std::string_view) { return false; }

Result<std::string> InstallProtectedGuard(std::string_view, std::string_view) {
  return Fail("the guard's helper is installed with the package on this system");
}

std::string ProtectedEngineFolder() { return {}; }

Result<std::string> InstallProtectedEngine(std::string_view, std::string_view) {
  return Fail("a protected engine copy is not used on this system");
}

std::string GroupNeededToRun(std::string_view) { return {}; }

std::string CurrentUserName() { return {}; }

std::vector<std::string> ProcessArguments(int argc, char** argv) {
  int n = 0;
  // Index 0 is the program name and is skipped on both paths; if the command line cannot be
  // parsed, the ANSI argv is used as it is.
  LPWSTR* wargv = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> out;
  if (!wargv) {
    for (int i = 1; i < argc; ++i) out.emplace_back(argv[i] ? argv[i] : "");
    return out;
  }
  for (int i = 1; i < n; ++i) out.push_back(internal::Narrow(wargv[i]));
  // CommandLineToArgvW returns a single allocation that must be released with LocalFree.
  LocalFree(wargv);
  return out;
}

}  // namespace quarlo::platform
