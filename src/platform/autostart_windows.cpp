/*
 * Stores the logon command as a string value under a key in HKEY_CURRENT_USER, by default the Run
 * key, named kAutoStartName. RegKey closes every handle it receives, so each function can return
 * early without leaking. Reading opens the key read-only and never creates it. Writing and
 * removing go through CreateKey, so both create the key when it is missing. The text is widened to
 * UTF-16 for the registry and narrowed back on read, so a read returns what AutoStartCommand
 * produced.
 */
#include "platform/windows_util.h"

#include <cstring>
#include <vector>

#include "platform/autostart.h"
#include "platform/internal.h"

namespace quarlo::platform {
namespace {

constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// Owns one registry handle; copying is deleted so the handle is closed exactly once.
class RegKey {
 public:
  RegKey() = default;
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;
  ~RegKey() {
    if (h_) RegCloseKey(h_);
  }
  // Address for RegOpenKeyExW or RegCreateKeyExW to fill; call it only on an empty RegKey, or the
  // earlier handle is never closed.
  HKEY* Out() { return &h_; }
  HKEY Get() const { return h_; }

 private:
  HKEY h_ = nullptr;
};

std::wstring KeyPath(const AutoStartOptions& opts) {
  return opts.registryKey.empty() ? std::wstring(kRunKey) : internal::Widen(opts.registryKey);
}

// Widened once on first use and then shared.
const std::wstring& ValueName() {
  static const std::wstring name = internal::Widen(kAutoStartName);
  return name;
}

// Registry calls return their error code instead of setting the last error.
Error RegError(std::string_view op, LSTATUS code) {
  return Error(std::string(op) + ": " + internal::SysErrorText(static_cast<unsigned long>(code)));
}

// The key created when missing, open for reading and writing values.
Error CreateKey(const AutoStartOptions& opts, RegKey& key) {
  // Creates the key when absent and opens it with only value query and set rights.
  LSTATUS rc = RegCreateKeyExW(HKEY_CURRENT_USER, KeyPath(opts).c_str(), 0, nullptr, 0,
                               KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, key.Out(), nullptr);
  if (rc != ERROR_SUCCESS) return RegError("open autostart key", rc);
  return {};
}

}  // namespace

std::string AutoStartCommand(std::string_view executable, std::string_view arg) {
  // The path is quoted so spaces in it survive; the argument is appended as given, with no
  // escaping.
  return "\"" + std::string(executable) + "\" " + std::string(arg);
}

Result<std::string> ReadAutoStart(const AutoStartOptions& opts) {
  RegKey key;
  // Reading never creates the key.
  LSTATUS rc = RegOpenKeyExW(HKEY_CURRENT_USER, KeyPath(opts).c_str(), 0, KEY_QUERY_VALUE, key.Out());
  if (rc != ERROR_SUCCESS) return Fail(RegError("open autostart key", rc));
  // A first guess of 512 bytes; longer values are handled by the loop.
  std::vector<BYTE> data(512);
  DWORD type = 0;
  for (;;) {
    DWORD size = static_cast<DWORD>(data.size());
    rc = RegQueryValueExW(key.Get(), ValueName().c_str(), nullptr, &type, data.data(), &size);
    // On ERROR_MORE_DATA, `size` holds the bytes needed, and the retry gets room for one more wide
    // character in case the stored value lacks its terminator.
    if (rc == ERROR_MORE_DATA) {
      data.resize(size + sizeof(wchar_t));
      continue;
    }
    if (rc != ERROR_SUCCESS) return Fail(RegError("read autostart value", rc));
    // Keeps only the bytes actually returned, for example 82 for a 40-character command with its
    // terminator.
    data.resize(size);
    break;
  }
  if (type != REG_SZ && type != REG_EXPAND_SZ) return Fail("read autostart value: not a string");
  // An odd trailing byte is dropped by the division, so 82 bytes give 41 wide characters, and the
  // popped terminator leaves 40.
  std::wstring text(data.size() / sizeof(wchar_t), L'\0');
  std::memcpy(text.data(), data.data(), text.size() * sizeof(wchar_t));
  // The stored terminator (or several) is not part of the text.
  while (!text.empty() && text.back() == L'\0') text.pop_back();
  return internal::Narrow(text);
}

Error WriteAutoStart(std::string_view command, const AutoStartOptions& opts) {
  RegKey key;
  if (Error err = CreateKey(opts, key)) return err;
  std::wstring data = internal::Widen(command);
  LSTATUS rc = RegSetValueExW(key.Get(), ValueName().c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                              static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  if (rc != ERROR_SUCCESS) return RegError("write autostart value", rc);
  return {};
}

Error RemoveAutoStart(const AutoStartOptions& opts) {
  RegKey key;
  if (Error err = CreateKey(opts, key)) return err;
  LSTATUS rc = RegDeleteValueW(key.Get(), ValueName().c_str());
  // A value that is already absent reports ERROR_FILE_NOT_FOUND and counts as removed.
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return RegError("delete autostart value", rc);
  return {};
}

}  // namespace quarlo::platform
