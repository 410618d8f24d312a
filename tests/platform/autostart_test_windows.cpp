/*
 * Implements the Windows side of the autostart test helpers, where each location is a Run key of
 * its own under HKCU, and tests the QuarloTun Run value. ReadRaw and WriteRaw reach the registry
 * value directly, apart from the code under test, so the tests can check what WriteAutoStart
 * stored and can plant values it never wrote. The first test works on the real Run key and writes
 * back any value that was there before; the second uses a test location and ends with
 * DropTestAutoStartLocation.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <vector>

#include "autostart_test_util.h"
#include "platform/autostart.h"
#include "test_util.h"

namespace quarlo::platform {

namespace {

// Widens each byte to one wchar_t, which gives the right text only for ASCII input such as the
// keys TestAutoStartLocation builds.
std::wstring Ascii(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// Two passes: the call with a null buffer returns the needed length, and the second fills it.
// Because the length is given explicitly, no terminator is counted or written.
std::wstring Utf16(const std::string& utf8) {
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
  std::wstring out(size_t(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), out.data(), n);
  return out;
}

struct RawValue {
  DWORD type = 0;
  std::wstring text;  // without the terminator
};

// RRF_RT_ANY accepts a value of any type and RRF_NOEXPAND keeps REG_EXPAND_SZ text unexpanded. A
// missing key or value gives nullopt from the first call, which only asks for the size.
std::optional<RawValue> ReadRaw(const std::wstring& key) {
  DWORD type = 0, size = 0;
  if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), L"QuarloTun", RRF_RT_ANY | RRF_NOEXPAND, &type, nullptr, &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  // Two spare bytes leave room for one more wide character beyond the size the first call
  // reported.
  std::vector<BYTE> data(size + 2);
  if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), L"QuarloTun", RRF_RT_ANY | RRF_NOEXPAND, &type, data.data(),
                   &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  // The size is in bytes, so it is halved: "ab" stored with its terminator is 6 bytes, which gives
  // 3 characters and then "ab" once the trailing zero is stripped.
  RawValue v{type, std::wstring(reinterpret_cast<const wchar_t*>(data.data()), size / sizeof(wchar_t))};
  while (!v.text.empty() && v.text.back() == L'\0') v.text.pop_back();
  return v;
}

// The size written includes the terminator, (n + 1) * 2 bytes. The key is closed before the ASSERT
// so that a failure, which returns from this function, still releases the handle.
void WriteRaw(const std::wstring& key, DWORD type, const std::wstring& text) {
  HKEY h = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &h, nullptr),
            ERROR_SUCCESS);
  LSTATUS rc = RegSetValueExW(h, L"QuarloTun", 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                              DWORD((text.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(h);
  ASSERT_EQ(rc, ERROR_SUCCESS);
}

}  // namespace

namespace testing {

// tempDir is not used here. The process id keeps parallel test processes apart and the atomic
// counter keeps calls within one process apart; for example, pid 4242 on its first call gets
// Software\QuarloTunTests\platform-4242-0\Run.
AutoStartOptions TestAutoStartLocation(const std::string&) {
  static std::atomic<int> serial{0};
  AutoStartOptions where;
  where.registryKey = "Software\\QuarloTunTests\\platform-" + std::to_string(GetCurrentProcessId()) + "-" +
                      std::to_string(serial++) + "\\Run";
  return where;
}

void DropTestAutoStartLocation(const AutoStartOptions& where) {
  // Cuts "\Run" off to reach the per-test parent. RegDeleteTreeW empties it and RegDeleteKeyW then
  // removes the key itself.
  std::wstring key = Ascii(where.registryKey.substr(0, where.registryKey.rfind('\\')));
  RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str());
  RegDeleteKeyW(HKEY_CURRENT_USER, key.c_str());
}

void PlantForeignAutoStart(const AutoStartOptions& where) {
  HKEY h = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, Ascii(where.registryKey).c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                            nullptr, &h, nullptr),
            ERROR_SUCCESS);
  // Three binary bytes make a QuarloTun value that exists but holds no string command.
  BYTE bytes[] = {1, 2, 3};
  LSTATUS rc = RegSetValueExW(h, L"QuarloTun", 0, REG_BINARY, bytes, sizeof bytes);
  RegCloseKey(h);
  ASSERT_EQ(rc, ERROR_SUCCESS);
}

}  // namespace testing

namespace {

constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

TEST(AutoStartRunValue, IsAStringValueNamedQuarloTunUnderTheRunKey) {
  // The prefix's real Run value, put back afterwards.
  std::optional<RawValue> before = ReadRaw(kRunKey);
  std::string cmd = AutoStartCommand("C:\\Program Files\\QuarloTun\\quarlotun.exe", "--autostart");
  // The path contains a space, so it is quoted and the argument follows it.
  EXPECT_EQ(cmd, "\"C:\\Program Files\\QuarloTun\\quarlotun.exe\" --autostart");
  ASSERT_FALSE(WriteAutoStart(cmd));
  auto raw = ReadRaw(kRunKey);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->type, DWORD(REG_SZ));
  EXPECT_EQ(raw->text, Utf16(cmd));
  EXPECT_EQ(ReadAutoStart().value_or(""), cmd);
  ASSERT_FALSE(RemoveAutoStart());
  EXPECT_FALSE(ReadRaw(kRunKey).has_value());
  // Puts the earlier value back with its original type.
  if (before) WriteRaw(kRunKey, before->type, before->text);
}

TEST(AutoStartRunValue, KeepsNonASCIIPathsAndReadsExpandableStrings) {
  testing::TempFolder dir;
  AutoStartOptions where = testing::TestAutoStartLocation(dir.Path());
  std::string cmd = AutoStartCommand("C:\\Программы\\Quarlo Tun\\quarlotun.exe", "--autostart");
  ASSERT_FALSE(WriteAutoStart(cmd, where));
  auto raw = ReadRaw(Ascii(where.registryKey));
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->text, Utf16(cmd));
  EXPECT_EQ(ReadAutoStart(where).value_or(""), cmd);

  // Replaces the value with an expandable string; the read below must return it with
  // %ProgramFiles% left as written.
  WriteRaw(Ascii(where.registryKey), REG_EXPAND_SZ, L"\"%ProgramFiles%\\q.exe\" --autostart");
  EXPECT_EQ(ReadAutoStart(where).value_or(""), "\"%ProgramFiles%\\q.exe\" --autostart");
  testing::DropTestAutoStartLocation(where);
}

}  // namespace
}  // namespace quarlo::platform
