// Where the autostart tests keep their entry, per OS: a folder of the test's
// own on Linux, a key of its own under HKCU on Windows, so that no test
// touches the user's real entry.
#pragma once

#include <string>

#include "platform/autostart.h"

namespace quarlo::app::testing {

platform::AutoStartOptions TestAutoStartLocation(const std::string& tempDir);
void DropTestAutoStartLocation(const platform::AutoStartOptions& where);
// An entry that is there but holds no command: a non-string registry value,
// a desktop entry without Exec.
void PlantForeignAutoStart(const platform::AutoStartOptions& where);

}  // namespace quarlo::app::testing
