#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include "app/startup.h"
#include "platform/elevation.h"

namespace quarlo::app {
namespace {

std::wstring widen(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string narrow(const std::wstring& s) {
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// What the elevated copy would see: the system's own parser splits the
// parameter string after the program name.
TEST(BuildWindowsCommandLineTest, RoundTripsThroughCommandLineToArgvW) {
  const std::vector<std::string> args = {
      "--autostart", "--elevated", "", "two words", R"(say "hi")", R"(C:\Program Files\Quarlo\)",
      R"(a\"b)", R"(a\\"b)", R"(\\server\share\x)", "tab\tand\nnewline", "Привет", "trailing\\\\",
  };
  std::wstring line = L"quarlotun.exe " + widen(buildWindowsCommandLine(args));
  int n = 0;
  LPWSTR* argv = CommandLineToArgvW(line.c_str(), &n);
  ASSERT_NE(argv, nullptr);
  std::vector<std::string> got;
  for (int i = 1; i < n; ++i) got.push_back(narrow(argv[i]));
  LocalFree(argv);
  EXPECT_EQ(got, args);
}

TEST(ShellExecuteRunAsTest, StringsWithANulAreRefusedBeforeAnythingRuns) {
  using namespace std::string_literals;
  EXPECT_EQ(platform::ShellExecuteRunAs("C:\\x\0y.exe"s, "\"--elevated\"").Text(),
            "encode executable path: invalid argument");
  EXPECT_EQ(platform::ShellExecuteRunAs("C:\\x.exe", "\"a\0b\""s).Text(), "encode arguments: invalid argument");
}

}  // namespace
}  // namespace quarlo::app
