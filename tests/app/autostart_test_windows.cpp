/*
 * Windows placement: each call gets its own Run key under HKCU, named by the process ID and a
 * process-wide serial. That way neither parallel test processes nor repeated fixtures share a key.
 * The foreign entry is a DWORD value, not a command string.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>

#include "autostart_test_util.h"
#include "platform/windows_util.h"

namespace quarlo::app::testing {

using platform::internal::Widen;

platform::AutoStartOptions TestAutoStartLocation(const std::string&) {
  static std::atomic<int> serial{0};
  platform::AutoStartOptions where;
  where.registryKey = "Software\\QuarloTunTests\\app-" + std::to_string(GetCurrentProcessId()) + "-" +
                      std::to_string(serial++) + "\\Run";
  return where;
}

void DropTestAutoStartLocation(const platform::AutoStartOptions& where) {
  // Cutting at the last backslash drops the trailing Run and leaves the per-test parent. The whole
  // tree under it is deleted, then the now-empty key itself.
  std::string key = where.registryKey.substr(0, where.registryKey.rfind('\\'));
  RegDeleteTreeW(HKEY_CURRENT_USER, Widen(key).c_str());
  RegDeleteKeyW(HKEY_CURRENT_USER, Widen(key).c_str());
}

void PlantForeignAutoStart(const platform::AutoStartOptions& where) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, Widen(where.registryKey).c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                            &key, nullptr),
            ERROR_SUCCESS);
  DWORD one = 1;
  LSTATUS rc = RegSetValueExW(key, L"QuarloTun", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one);
  RegCloseKey(key);
  ASSERT_EQ(rc, ERROR_SUCCESS);
}

}  // namespace quarlo::app::testing
