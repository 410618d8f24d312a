// A file the engine still holds open: Windows refuses to delete it.
#include <windows.h>

#include <gtest/gtest.h>

#include "settings/settings.h"
#include "settings/store_fixture.h"

namespace quarlo::settings {
namespace {

using testing::TempConfig;

TEST(SettingsClearWindows, HeldFileInTheRuntimeFolderIsTolerated) {
  TempConfig cfg;
  cfg.Write("runtime/tunnel.log", "engine output");
  std::wstring log = platform::PathFromUTF8(cfg.Path("runtime/tunnel.log")).wstring();
  // Opened the way a running process keeps its log: no delete sharing.
  HANDLE held = CreateFileW(log.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);

  StoreOptions o = cfg.Options();
  int waits = 0;
  o.sleep = [&](Duration) { ++waits; };
  auto [s, err] = Clear(o);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(s, Default());
  EXPECT_EQ(waits, 20);
  EXPECT_TRUE(cfg.Exists("runtime/tunnel.log")) << "the held file stays behind";

  CloseHandle(held);
  waits = 0;
  EXPECT_FALSE(clearRuntimeArtifacts(o));
  EXPECT_EQ(waits, 0);
  EXPECT_FALSE(cfg.Exists("runtime"));
}

}  // namespace
}  // namespace quarlo::settings
