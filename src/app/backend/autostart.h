// Starting the VPN with the system. The switch lives in two places kept in
// step: the system's autostart entry (the HKCU Run value on Windows, an XDG
// autostart desktop entry on Linux) and the two settings
// App.StartWithWindows and Connection.AutoConnectOnLaunch, always written
// together. The entry counts as enabled only when it holds exactly the
// command for this executable's current path with "--autostart".
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/autostart.h"
#include "settings/settings.h"

namespace quarlo::app {

// The switch the autostart entry starts the program with.
inline constexpr std::string_view kAutoStartSwitch = "--autostart";

struct AutoStartOptions {
  AutoStartOptions() = default;
  // The settings in `store`; on Linux the entry follows its folder too.
  AutoStartOptions(const settings::StoreOptions& store);  // NOLINT: converts on purpose

  settings::StoreOptions store;
  // Where the entry lives. An empty configDir takes the store's.
  platform::AutoStartOptions entry;
  // Empty: the running executable's path.
  std::function<Result<std::string>()> executablePath;
};

// The command the entry must hold: the quoted absolute executable path, one
// space, "--autostart".
Result<std::string> ExpectedAutoStartCommand(const AutoStartOptions& opts = {});

// Makes the entry match `enabled`: writes it when it is missing or differs,
// removes it when switched off (nothing there is success).
Error syncAutoStartSetting(bool enabled, const AutoStartOptions& opts = {});
// The entry exists and holds exactly the expected command.
bool isAutoStartEnabledInWindows(const AutoStartOptions& opts = {});
// An enabled entry switches both settings on; a missing one never switches
// them off. Runs first at start-up.
void syncAutoStartSettingsFromRegistry(const AutoStartOptions& opts = {});
// The bound GetStartVpnWithSystem and SetStartVpnWithSystem. Settings are
// read fresh from the file each time.
bool GetStartVpnWithSystem(const AutoStartOptions& opts = {});
Error SetStartVpnWithSystem(const AutoStartOptions& opts, bool enabled);

}  // namespace quarlo::app
