/*
 * Linux placement for the autostart tests: the entry lives under the test's own temporary folder,
 * so there is nothing to drop. The foreign entry is a desktop file with no Exec line under
 * autostart/.
 */
#include <gtest/gtest.h>

#include "autostart_test_util.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace quarlo::app::testing {

platform::AutoStartOptions TestAutoStartLocation(const std::string& tempDir) {
  platform::AutoStartOptions where;
  where.configDir = tempDir;
  return where;
}

void DropTestAutoStartLocation(const platform::AutoStartOptions&) {}

void PlantForeignAutoStart(const platform::AutoStartOptions& where) {
  std::string dir = platform::JoinPath(where.configDir, "autostart");
  ASSERT_FALSE(platform::MkdirAllOwnerOnly(dir));
  ASSERT_FALSE(platform::WriteFileAtomic(platform::JoinPath(dir, "QuarloTun.desktop"),
                                         "[Desktop Entry]\nType=Application\nName=Something else\n"));
}

}  // namespace quarlo::app::testing
