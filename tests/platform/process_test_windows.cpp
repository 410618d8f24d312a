#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/windows_util.h"
#include "test_util.h"

namespace quarlo::platform {
namespace {

// What a child or an elevated copy sees: the system's own parser splits the
// parameter string after the program name.
TEST(ProcessWindows, JoinedArgumentsRoundTripThroughCommandLineToArgvW) {
  const std::vector<std::string> args = {
      "--autostart", "--elevated", "", "two words", R"(say "hi")", R"(C:\Program Files\Quarlo\)",
      R"(a\"b)", R"(a\\"b)", R"(\\server\share\x)", "tab\tand\nnewline", "Привет", "trailing\\\\",
  };
  std::wstring line = L"quarlotun.exe " + internal::Widen(JoinWindowsArgs(args));
  int n = 0;
  LPWSTR* argv = CommandLineToArgvW(line.c_str(), &n);
  ASSERT_NE(argv, nullptr);
  std::vector<std::string> got;
  for (int i = 1; i < n; ++i) got.push_back(internal::Narrow(argv[i]));
  LocalFree(argv);
  EXPECT_EQ(got, args);
}

TEST(ProcessWindows, KilledChildExitsWithStatusOne) {
  auto p = testing::StartChild({"sleep", "60000"});
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  ASSERT_FALSE((*p)->Kill());
  auto err = testing::WaitWithin(**p);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), "exit status 1");
  EXPECT_EQ((*p)->ExitCode(), 1);
  EXPECT_EQ((*p)->TermSignal(), 0);
}

// An inheritable handle held elsewhere in the program must not reach the
// child: only its pipe and NUL are handed over.
TEST(ProcessWindows, OnlyThePipeIsInherited) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE ev = CreateEventW(&sa, TRUE, FALSE, nullptr);
  ASSERT_NE(ev, nullptr);
  auto p = testing::StartChild({"poke", std::to_string(reinterpret_cast<intptr_t>(ev))});
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  auto err = testing::WaitWithin(**p);
  ASSERT_TRUE(err.has_value());
  EXPECT_FALSE(*err) << err->Text();
  EXPECT_EQ(WaitForSingleObject(ev, 0), static_cast<DWORD>(WAIT_TIMEOUT))
      << "the child signalled a leaked handle";
  CloseHandle(ev);
}

}  // namespace
}  // namespace quarlo::platform
