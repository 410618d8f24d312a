// Where the autostart tests keep their entry, per OS: a folder of the test's
// own on Linux, a key of its own under HKCU on Windows.
#pragma once

#include <string>

#include "platform/autostart.h"

namespace quarlo::platform::testing {

AutoStartOptions TestAutoStartLocation(const std::string& tempDir);
void DropTestAutoStartLocation(const AutoStartOptions& where);
// An entry that is there but holds no command: a non-string registry value,
// a desktop entry without Exec.
void PlantForeignAutoStart(const AutoStartOptions& where);

}  // namespace quarlo::platform::testing
