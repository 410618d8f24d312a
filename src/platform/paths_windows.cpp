// windows.h (through windows_util.h) must come before shlobj.h.
#include "platform/windows_util.h"

#include <shlobj.h>

#include "platform/internal.h"
#include "platform/paths.h"

namespace quarlo::platform {

namespace internal {

// Converts in two calls: the first, with no buffer, returns the needed count of wide characters,
// and the second fills a string of exactly that size. Empty input and a failed size query both
// give an empty string.
std::wstring Widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

// Same two-step pattern, from UTF-16 to UTF-8. Lengths are explicit, so no terminator is counted
// or written.
std::string Narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0,
                              nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

std::string SysErrorText(unsigned long code) {
  wchar_t buf[512];
  DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  // English first: these texts end up in logs and in failure classification.
  DWORD n = FormatMessageW(flags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), buf,
                           ARRAYSIZE(buf), nullptr);
  // With no US English text for the code, retry with language 0 and let the system choose.
  if (n == 0) n = FormatMessageW(flags, nullptr, code, 0, buf, ARRAYSIZE(buf), nullptr);
  while (n > 0 && (buf[n - 1] == L'\n' || buf[n - 1] == L'\r' || buf[n - 1] == L' ')) --n;
  // A code for which both lookups give no text becomes "winapi error #" followed by the number,
  // e.g. "winapi error #1234".
  if (n == 0) return "winapi error #" + std::to_string(code);
  return Narrow(std::wstring_view(buf, n));
}

}  // namespace internal

Result<std::string> UserConfigDir() {
  // The environment first, so that a changed %APPDATA% (tests, portable
  // set-ups) wins over the profile's registered folder.
  std::string env = Getenv("APPDATA");
  if (!env.empty()) return internal::TrimTrailingSeparators(env);
  PWSTR path = nullptr;
  // The returned string is allocated for the caller and freed with CoTaskMemFree, on the failure
  // path too.
  HRESULT hr = SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &path);
  if (FAILED(hr)) {
    if (path) CoTaskMemFree(path);
    return Fail("%AppData% is not defined");
  }
  // Converted before the free, since Narrow reads this buffer.
  std::string out = internal::Narrow(path);
  CoTaskMemFree(path);
  return internal::TrimTrailingSeparators(out);
}

std::string TempDir() {
  wchar_t buf[MAX_PATH + 2];
  // On success GetTempPathW returns the length without the terminator. When the buffer is too
  // small it returns the size needed, so 0 and any result at or above the buffer size both take
  // the fixed fallback.
  DWORD n = GetTempPathW(ARRAYSIZE(buf), buf);
  if (n == 0 || n >= ARRAYSIZE(buf)) return "C:\\Windows\\Temp";
  // The result ends in a backslash, which is trimmed here.
  return internal::TrimTrailingSeparators(internal::Narrow(std::wstring_view(buf, n)));
}

Result<std::string> ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    // On truncation the returned count equals the buffer size, so the buffer doubles (260, 520,
    // ...) and the call repeats.
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return Fail(Wrap("executable path", Error(internal::SysErrorText(GetLastError()))));
    if (n < buf.size()) return internal::Narrow(std::wstring_view(buf.data(), n));
    buf.resize(buf.size() * 2);  // truncated
  }
}

std::filesystem::path PathFromUTF8(std::string_view utf8) {
  return std::filesystem::path(internal::Widen(utf8));
}

std::string PathToUTF8(const std::filesystem::path& p) { return internal::Narrow(p.native()); }

std::string Getenv(std::string_view name) {
  std::wstring wname = internal::Widen(name);
  std::wstring buf(256, L'\0');
  for (;;) {
    DWORD n = GetEnvironmentVariableW(wname.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    // 0 means the variable is unset, and also that its value is empty; both read as "".
    if (n == 0) return "";
    if (n < buf.size()) return internal::Narrow(std::wstring_view(buf.data(), n));
    // The loop repeats in case the value grows between the two calls.
    buf.resize(n);  // n is the size needed, with the terminator
  }
}

Error Setenv(std::string_view name, std::string_view value) {
  if (!SetEnvironmentVariableW(internal::Widen(name).c_str(), internal::Widen(value).c_str())) {
    return Wrap("setenv " + std::string(name), Error(internal::SysErrorText(GetLastError())));
  }
  return {};
}

Error Unsetenv(std::string_view name) {
  // A null value removes the variable.
  if (!SetEnvironmentVariableW(internal::Widen(name).c_str(), nullptr)) {
    DWORD code = GetLastError();
    // Removing a variable that is not set counts as success.
    if (code == ERROR_ENVVAR_NOT_FOUND) return {};
    return Wrap("unsetenv " + std::string(name), Error(internal::SysErrorText(code)));
  }
  return {};
}

}  // namespace quarlo::platform
