// DPAPI in user scope: no machine-wide flag, so only the same Windows account
// can open the data; never shows a dialog.
#include <windows.h>
#include <wincrypt.h>

#include <cstdint>
#include <string>

#include "base/text.h"
#include "platform/data_protection.h"

namespace quarlo::platform {
namespace {

std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(const wchar_t* w, int len) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, len, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, len, out.data(), n, nullptr, nullptr);
  return out;
}

void localFree(void* p) {
  if (p) LocalFree(p);
}

// The system's text for a Win32 error, English when the system has it so the
// text does not depend on the user's display language.
Error systemError(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  DWORD n = FormatMessageW(flags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                           reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  if (n == 0) {
    n = FormatMessageW(flags, nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  }
  std::string text = n ? TrimSpace(narrow(buf, static_cast<int>(n))) : std::string();
  localFree(buf);
  if (text.empty()) text = "Win32 error " + std::to_string(code);
  return Error(std::move(text));
}

DATA_BLOB bytesToBlob(std::string_view data) {
  DATA_BLOB blob{};
  if (!data.empty()) {
    blob.cbData = static_cast<DWORD>(data.size());
    blob.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(data.data()));
  }
  return blob;
}

std::string blobToBytes(const DATA_BLOB& blob) {
  if (!blob.pbData || blob.cbData == 0) return std::string();
  return std::string(reinterpret_cast<const char*>(blob.pbData), blob.cbData);
}

}  // namespace

Result<std::string> ProtectData(std::string_view plain, const DataProtectionOptions& opts) {
  if (plain.size() > UINT32_MAX) return fail("data too large");
  std::wstring description = widen(opts.description);
  DATA_BLOB in = bytesToBlob(plain);
  DATA_BLOB out{};
  BOOL ok = CryptProtectData(&in, description.empty() ? nullptr : description.c_str(), nullptr, nullptr, nullptr,
                             CRYPTPROTECT_UI_FORBIDDEN, &out);
  DWORD code = ok ? 0 : GetLastError();
  std::string result = ok ? blobToBytes(out) : std::string();
  localFree(out.pbData);
  if (!ok) return fail(systemError(code));
  return result;
}

Result<std::string> UnprotectData(std::string_view sealed, const DataProtectionOptions&) {
  if (sealed.size() > UINT32_MAX) return fail("data too large");
  DATA_BLOB in = bytesToBlob(sealed);
  DATA_BLOB out{};
  BOOL ok = CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out);
  DWORD code = ok ? 0 : GetLastError();
  std::string result = ok ? blobToBytes(out) : std::string();
  if (out.pbData && out.cbData) SecureZeroMemory(out.pbData, out.cbData);
  localFree(out.pbData);
  if (!ok) return fail(systemError(code));
  return result;
}

}  // namespace quarlo::platform
