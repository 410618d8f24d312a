// The entry that makes the system start the program when the user logs on:
// the HKCU Run value on Windows, an XDG autostart desktop entry on Linux.
// The entry holds one command text; callers compare it byte for byte with
// AutoStartCommand() to tell whether it still starts this program.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quarlo::platform {

// The Run value's name, and the desktop entry's file name without ".desktop".
inline constexpr std::string_view kAutoStartName = "QuarloTun";

struct AutoStartOptions {
  // The user's configuration folder; empty: the OS's. On Linux the entry
  // lives in its "autostart" folder ($XDG_CONFIG_HOME/autostart, else
  // ~/.config/autostart). Windows keeps the entry in the registry.
  std::string configDir;
  // Windows only: the key under HKEY_CURRENT_USER. Empty: the Run key
  // "Software\Microsoft\Windows\CurrentVersion\Run".
  std::string registryKey;
};

// The command text the entry holds to start `executable` with `arg`: the
// quoted path, one space, the argument. On Linux this is the desktop entry's
// Exec value, so characters that the Exec syntax reserves (" ` $ \ %, and
// control characters) are escaped; ordinary paths come out unchanged.
std::string AutoStartCommand(std::string_view executable, std::string_view arg);

// The stored command text. An error when there is no entry, or it is not a
// string value (Windows: REG_SZ or REG_EXPAND_SZ) or not a desktop entry
// with an Exec key (Linux).
Result<std::string> ReadAutoStart(const AutoStartOptions& opts = {});
// Creates or replaces the entry (Windows: a REG_SZ value, creating the key
// when missing; Linux: the desktop entry, written atomically).
Error WriteAutoStart(std::string_view command, const AutoStartOptions& opts = {});
// Removes the entry; one that does not exist is success.
Error RemoveAutoStart(const AutoStartOptions& opts = {});

}  // namespace quarlo::platform
