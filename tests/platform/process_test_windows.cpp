#include <windows.h>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "test_util.h"

namespace quarlo::platform {
namespace {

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
